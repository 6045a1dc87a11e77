/*
 * Checks the clock that can be swapped for a manual one, and the semaphore whose timed waits run
 * on it. ScopedKyClock installs a ManualClock for a scope; sleeps then move its time at once,
 * while a timed wait ends by a release or by another thread advancing the clock. That lets a wait
 * of three minutes be tested quickly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "foundation/KyClock.h"
#include "foundation/KySemaphoreH.h"

TEST(ManualClockTest, TimeMovesOnlyByAdvanceAndSleep) {
  ManualClock clock(5000);
  EXPECT_EQ(clock.nowMilliseconds(), 5000);
  EXPECT_EQ(clock.nowSeconds(), 5);
  clock.advance(1500);
  EXPECT_EQ(clock.nowMilliseconds(), 6500);
  clock.advance(-100);  // time never goes back
  EXPECT_EQ(clock.nowMilliseconds(), 6500);
  clock.sleepMilliseconds(1000);
  // A sleep of zero adds no time but is still counted, hence two sleeps and 1000 ms slept.
  clock.sleepMilliseconds(0);
  EXPECT_EQ(clock.nowMilliseconds(), 7500);
  EXPECT_EQ(clock.sleepCount(), 2);
  EXPECT_EQ(clock.sleptMilliseconds(), 1000);
}

TEST(ManualClockTest, ZusleepGoesThroughTheInstalledClock) {
  ManualClock clock(0);
  {
    ScopedKyClock use(&clock);
    EXPECT_EQ(&KyClock::instance(), &clock);
    ZUSLEEP_InTeRnAl(1000);
    ZUSLEEP(250);
  }
  EXPECT_NE(&KyClock::instance(), &clock);
  EXPECT_EQ(clock.nowMilliseconds(), 1250);
  EXPECT_EQ(clock.sleepCount(), 2);
}

TEST(ManualClockTest, TimedWaitEndsOnlyWhenTheTestAdvancesPastTheDeadline) {
  ManualClock clock(0);
  ScopedKyClock use(&clock);
  KySemaphoreH sem(0);
  std::atomic<int> result{-1};
  std::atomic<int64_t> started{-1}, ended{-1};
  std::thread waiter([&] {
    started = clock.nowMilliseconds();
    result = sem.wait(180000) ? 1 : 0;
    ended = clock.nowMilliseconds();
  });
  // The waiter may read its start time after some advances, so the clock is pushed until a result
  // appears and only the difference is checked.
  while (result.load() == -1) {
    clock.advance(1000);
    std::this_thread::yield();
  }
  // The waiter stores its end time after the result, so that value may be read only after the
  // join.
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_GE(ended.load() - started.load(), 180000);
}

TEST(ManualClockTest, TimedWaitSeesTheConditionWithoutAnyAdvance) {
  ManualClock clock(0);
  ScopedKyClock use(&clock);
  KySemaphoreH sem(0);
  std::thread releaser([&] { sem.release(1); });
  EXPECT_TRUE(sem.wait(1000));
  releaser.join();
  EXPECT_EQ(clock.nowMilliseconds(), 0);
}

TEST(SystemClockTest, ZeroTimeoutChecksOnce) {
  KySemaphoreH sem(1);
  EXPECT_TRUE(sem.wait(0));
  EXPECT_FALSE(sem.wait(0));
  sem.release(3);
  EXPECT_EQ(sem.count(), 3);
  // Zero and negative releases leave the count at 3.
  sem.release(0);
  sem.release(-2);
  EXPECT_EQ(sem.count(), 3);
}
