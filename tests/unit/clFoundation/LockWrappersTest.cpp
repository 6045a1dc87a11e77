/*
 * Exercises the lock, flag and semaphore wrappers from two sides: what the owning thread sees and
 * what a second thread is refused. Helper threads do the refused attempts, because a recursive
 * lock would admit its own holder again. Time limits run on a manual clock that the test pushes
 * forward, so no test sits out a real timeout. The scoped holder is checked against a counting
 * resource instead of a real lock, which shows exactly which calls reach it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "FXCriticalSection.h"
#include "FXMutex.h"
#include "KyCriticalSection.h"
#include "KyMonitor.h"
#include "KySafeFlags.h"
#include "KySemaphore.h"
#include "auto_lock.h"
#include "foundation/KyClock.h"

TEST(KySafeFlagsTest, AChangeWakesTheWaiterAtOnce) {
  KySafeFlags running(1);
  std::atomic<bool> waiting{false};
  std::thread stopper([&] {
    while (!waiting) std::this_thread::yield();
    running = 0;
  });
  int waits = 0;
  {
    KyMonitorLock hold(&running);
    // Set with the monitor already held, so the stopper's write cannot start before this thread
    // owns the monitor.
    waiting = true;
    // A day per wait: only the broadcast of the change can end this loop in test time.
    while (int(running) != 0 && waits < 3) {
      running.wait(86400000);
      ++waits;
    }
  }
  stopper.join();
  EXPECT_EQ(int(running), 0);
  // Zero waits is also valid, when the first check already reads 0. A second wait would mean the
  // first one ended without the change.
  EXPECT_LE(waits, 1);
}

TEST(KySafeFlagsTest, WithoutAChangeTheWaitEndsAtItsLimit) {
  ManualClock clock(0);
  ScopedKyClock use(&clock);
  KySafeFlags running(1);
  std::atomic<bool> done{false};
  // Starts as the opposite of the expected result, so only the return value of the wait can make
  // the final check pass. It is read after the join, which orders the thread's write before the
  // read.
  bool woken = true;
  std::thread waiter([&] {
    KyMonitorLock hold(&running);
    woken = running.wait(1000);
    done = true;
  });
  while (!done) {
    // Advanced repeatedly and not once by 1000, because the waiter may not have begun its wait
    // when the first steps are made.
    clock.advance(100);
    std::this_thread::yield();
  }
  waiter.join();
  EXPECT_FALSE(woken);
  EXPECT_EQ(int(running), 1);
}

TEST(KySafeFlagsTest, CountsUpAndDown) {
  KySafeFlags reports(0);
  // The postfix forms return the value before the change: 0, 1, then 2, which leaves 1.
  EXPECT_EQ(reports++, 0);
  EXPECT_EQ(reports++, 1);
  EXPECT_EQ(reports--, 2);
  EXPECT_EQ(int(reports), 1);
}

TEST(KySemaphoreTest, CountsReleasesAndTimesOut) {
  ManualClock clock(0);
  ScopedKyClock use(&clock);
  KySemaphore slots(2);
  EXPECT_TRUE(slots.wait(1000));
  EXPECT_TRUE(slots.wait(1000));
  std::atomic<bool> done{false};
  bool taken = true;
  std::thread waiter([&] {
    // Both slots are gone by now, so this third wait can only run out.
    taken = slots.wait(1000);
    done = true;
  });
  while (!done) {
    clock.advance(100);
    std::this_thread::yield();
  }
  waiter.join();
  EXPECT_FALSE(taken);
  slots.release(1);
  // The clock no longer moves here, so the released slot has to be taken without waiting.
  EXPECT_TRUE(slots.wait(0));
}

TEST(KyCriticalSectionTest, LocksCountRecursionAndIgnoreNull) {
  KyCriticalSection cs;
  {
    KyCriticalSectionLock a(&cs);
    KyCriticalSectionLock b(&cs);  // recursive
    std::thread other([&] { EXPECT_FALSE(cs.enter(false)); });
    other.join();
  }
  // Entry from another thread shows that both nested holds were given back. The thread that
  // entered must also leave, or later attempts from elsewhere would be refused.
  std::thread free([&] {
    EXPECT_TRUE(cs.enter(false));
    cs.leave();
  });
  free.join();
  KyCriticalSectionLock none(nullptr);
  // A holder built on null takes the section it is given later, as the refused thread below shows.
  none.resetCriticalSection(&cs);
  std::thread held([&] { EXPECT_FALSE(cs.enter(false)); });
  held.join();
  none.resetCriticalSection(nullptr);
  EXPECT_TRUE(cs.enter(false));
  cs.leave();
  KyMonitorLock noMonitor(nullptr);
}

TEST(FXMutexTest, CountsRecursionAndOwner) {
  FXMutex m;
  EXPECT_EQ(m.GetOwnerThreadId(), 0u);
  m.Lock();
  EXPECT_TRUE(m.TryLock());
  EXPECT_EQ(m.GetLockCount(), 2);
  EXPECT_EQ(m.GetOwnerThreadId(), GetCurrentThreadId());
  // Two holds drop to one, so the owner stays recorded until the second unlock.
  EXPECT_EQ(m.Unlock(), 0);
  EXPECT_EQ(m.GetOwnerThreadId(), GetCurrentThreadId());  // still held once
  std::thread other([&] {
    // Held elsewhere: false at once even with a 5 s interval.
    EXPECT_FALSE(m.TryLock(CTimeInterval::FromSeconds(5)));
    EXPECT_NE(m.Unlock(), 0);  // not the owner: refused, count untouched
  });
  other.join();
  EXPECT_EQ(m.GetLockCount(), 1);
  EXPECT_EQ(m.Unlock(), 0);
  EXPECT_EQ(m.GetOwnerThreadId(), 0u);
  EXPECT_EQ(m.GetLockCount(), 0);
}

TEST(FXMutexTest, DestructorReleasesWhatTheDestroyingThreadHolds) {
  FXMutex* m = new FXMutex();
  m->Lock();
  m->Lock();
  delete m;  // unlocked twice first; destroying a held mutex would be an error
  FXMutex other;
  std::atomic<bool> locked{false}, release{false};
  std::thread holder([&] {
    other.Lock();
    locked = true;
    while (!release) std::this_thread::yield();
    other.Unlock();
  });
  while (!locked) std::this_thread::yield();
  EXPECT_FALSE(other.TryLock());
  // Must come before the join: the holder spins until it sees this flag, and the join would
  // otherwise never return.
  release = true;
  holder.join();
}

TEST(FXCriticalSectionTest, UnlockClearsTheOwnerEvenWhenStillHeld) {
  FXCriticalSection cs;
  cs.Lock();
  EXPECT_TRUE(cs.TryLock());
  EXPECT_EQ(cs.GetOwnerThreadId(), GetCurrentThreadId());
  EXPECT_EQ(cs.Unlock(), 0);
  // The owner reads 0 after the first of two unlocks although one hold remains, so an owner of 0
  // does not mean the section is free. The thread below is still refused.
  EXPECT_EQ(cs.GetOwnerThreadId(), 0u);
  std::thread other([&] { EXPECT_FALSE(cs.TryLock(CTimeInterval::FromSeconds(5))); });
  other.join();
  cs.Unlock();
  std::thread free([&] {
    EXPECT_TRUE(cs.TryLock());
    cs.Unlock();
  });
  free.join();
}

// Counts the calls that reach it.
class CountingResource : public FXLockableResource {
 public:
  bool TryLock() override { return true; }
  bool TryLock(CTimeInterval i) override { return FXLockableResource::TryLock(i); }
  bool Lock() override {
    // Counted before the outcome is decided, so failed attempts show up too.
    ++locks;
    return !failLock;
  }
  int Unlock() override {
    ++unlocks;
    return 0;
  }
  bool failLock = false;  // Lock() fails
  int locks = 0;
  int unlocks = 0;
};

TEST(AutoLockTest, AFailedLockIsSeenAndNeverUnlocked) {
  CountingResource r;
  r.failLock = true;
  {
    auto_lock held(&r, true);
    EXPECT_FALSE(held.IsHeld());
    EXPECT_FALSE(held.Lock());
    // One attempt came from the constructor and one from the explicit call; a failed lock may be
    // tried again.
    EXPECT_EQ(r.locks, 2);
  }
  // The holder never owned it: it must not release someone else's hold.
  EXPECT_EQ(r.unlocks, 0);
  r.failLock = false;
  auto_lock later(&r, false);
  EXPECT_TRUE(later.Lock());
  EXPECT_TRUE(later.IsHeld());
}

TEST(AutoLockTest, UnlocksOnlyWhatItLocked) {
  CountingResource r;
  { auto_lock idle(&r, false); }
  EXPECT_EQ(r.locks, 0);
  EXPECT_EQ(r.unlocks, 0);
  {
    auto_lock held(&r, true);
    held.Lock();  // already held: nothing
    EXPECT_EQ(r.locks, 1);
    held.Unlock();
    held.Unlock();
    EXPECT_EQ(r.unlocks, 1);
    // Locked again so that the destructor has a hold to give back, which brings both counts to 2.
    held.Lock();
  }
  EXPECT_EQ(r.locks, 2);
  EXPECT_EQ(r.unlocks, 2);
  // With no resource, construction, unlocking and destruction must all do nothing.
  auto_lock none(nullptr, true);
  none.Unlock();
}
