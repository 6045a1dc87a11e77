#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "KyTempFolder.h"
#include "foundation/KyClock.h"
#include "foundation/KyCriticalSectionH.h"
#include "foundation/KyMonitorH.h"
#include "foundation/KyMutex.h"
#include "foundation/KyNamedMutex.h"
#include "foundation/KyProcessStop.h"
#include "foundation/KyThread.h"

TEST(KyMutexTest, ReturnsCodesForMisuse) {
  KyMutex m;
  EXPECT_EQ(m.lock(), 0);
  EXPECT_EQ(m.lock(), EDEADLK);  // not recursive: a second lock by the holder is refused
  std::thread other([&] {
    EXPECT_EQ(m.trylock(), EBUSY);
    EXPECT_EQ(m.unlock(), EPERM);
  });
  other.join();
  EXPECT_EQ(m.unlock(), 0);
  EXPECT_EQ(m.unlock(), EPERM);
}

// The guard releases exactly once: early through unlock() (whose result the caller checks), or
// at the end of the scope; a guard whose lock failed never unlocks.
TEST(KyMutexGuardTest, ReleasesOnceEarlyOrAtScopeEnd) {
  KyMutex m;
  {
    KyMutexGuard hold(m);
    ASSERT_TRUE(hold.locked());
    EXPECT_EQ(m.trylock(), EBUSY);  // held
    EXPECT_EQ(hold.unlock(), 0);
    EXPECT_EQ(hold.unlock(), 0);  // nothing more to release
    EXPECT_EQ(m.trylock(), 0);    // free again: the destructor must not release this hold
  }
  EXPECT_EQ(m.unlock(), 0);
  {
    KyMutexGuard hold(m);
    ASSERT_TRUE(hold.locked());
  }
  EXPECT_EQ(m.trylock(), 0);  // released at the end of the scope
  {
    KyMutexGuard second(m);  // a second lock by the holder is refused
    EXPECT_FALSE(second.locked());
    EXPECT_EQ(second.result(), EDEADLK);
    EXPECT_EQ(second.unlock(), 0);
  }
  EXPECT_EQ(m.unlock(), 0);  // the failed guard left the first hold alone
}

TEST(KyCriticalSectionHTest, RecursiveForTheOwnerOnly) {
  KyCriticalSectionH cs;
  EXPECT_TRUE(cs.enter(true));
  EXPECT_TRUE(cs.enter(false));
  std::thread other([&] { EXPECT_FALSE(cs.enter(false)); });
  other.join();
  cs.leave();
  std::thread still([&] { EXPECT_FALSE(cs.enter(false)); });
  still.join();
  cs.leave();
  std::thread free([&] {
    EXPECT_TRUE(cs.enter(false));
    cs.leave();
  });
  free.join();
}

TEST(KyMonitorHTest, WaitGivesUpEveryLevelAndRestoresIt) {
  KyMonitorH mon;
  ManualClock clock(0);
  ScopedKyClock use(&clock);
  std::atomic<bool> ready{false};
  bool woken = false;
  std::thread waiter([&] {
    mon.enter();
    mon.enter();  // held twice: wait must still let the broadcaster in
    ready = true;
    woken = mon.wait(1000);
    mon.leave();
    mon.leave();
  });
  while (!ready) std::this_thread::yield();
  mon.enter();  // only possible while the waiter waits
  mon.broadcast();
  mon.leave();
  waiter.join();
  EXPECT_TRUE(woken);
  EXPECT_FALSE(mon.wait(10));  // not the owner: false at once
}

TEST(KyThreadTest, RunsJoinsAndReportsTheResult) {
  KyThread t;
  EXPECT_TRUE(t.wait(0));  // never started
  static std::atomic<int> seen{0};
  static int five = 5;
  ASSERT_EQ(t.start(
                [](void* arg) -> int {
                  seen = *static_cast<int*>(arg);
                  return 7;
                },
                &five),
            0);
  EXPECT_TRUE(t.wait(60000));
  EXPECT_EQ(t.exitCode(), 7);
  EXPECT_EQ(seen.load(), 5);
  EXPECT_FALSE(t.isRunning());
  EXPECT_EQ(t.start([](void*) -> int { return 0; }, nullptr), EINVAL);  // one start per object
  EXPECT_EQ(t.suspendThread(), ENOTSUP);
  EXPECT_STRNE(t.getLastError(), "");
  EXPECT_EQ(t.terminateThread(), 0);  // already ended: joined
}

TEST(KyThreadTest, AnExceptionEndsTheBodyWithMinusOne) {
  KyThread t;
  ASSERT_EQ(t.start([](void*) -> int { throw std::runtime_error("x"); }, nullptr), 0);
  EXPECT_TRUE(t.wait(60000));
  EXPECT_EQ(t.exitCode(), -1);
}

// Each test gets a private lock folder inside its temporary folder.
class KyNamedMutexTest : public KyTempFolderTest {
 protected:
  KyNamedMutexTest() : KyTempFolderTest("kylock") {}
  void SetUp() override {
    KyTempFolderTest::SetUp();
    if (HasFatalFailure()) return;
    ::setenv("KY_LOCK_DIR", (m_dir + "/locks").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("KY_LOCK_DIR");
    KyTempFolderTest::TearDown();
  }
};

// A stop of the process (the host's first signal) ends a wait for the lock that another holder
// keeps: the waiting thread gives up at once instead of waiting out its hour. Should the stop be
// missed, the holder lets go after a while and the waiter's success fails the test.
TEST_F(KyNamedMutexTest, AStopOfTheProcessEndsTheWait) {
  KyNamedMutex holder("sync");
  ASSERT_TRUE(holder.lock(0));
  std::promise<void> waiting;
  std::future<bool> waited = std::async(std::launch::async, [&] {
    KyNamedMutex waiter("sync");
    waiting.set_value();
    return waiter.lock(3600UL * 1000);
  });
  waiting.get_future().wait();
  kyRequestProcessStop();
  const bool ended = waited.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  holder.unlock();
  EXPECT_TRUE(ended) << "the stop did not end the wait";
  EXPECT_FALSE(waited.get()) << "the waiter took the lock instead of stopping";
  kyClearProcessStop();
}

TEST_F(KyNamedMutexTest, ExcludesAnotherHolderUntilReleased) {
  KyNamedMutex a("sync/lock 1");
  KyNamedMutex b("sync/lock 1");
  ASSERT_TRUE(a.isValid()) << a.lastError();
  EXPECT_EQ(a.path(), m_dir + "/locks/sync_lock_1.lock");  // a name never leaves the folder
  EXPECT_TRUE(a.lock(0));
  EXPECT_TRUE(a.lock(0));  // the holder again

  ManualClock clock(0);
  ScopedKyClock use(&clock);
  EXPECT_FALSE(b.lock(600000));  // times out on the manual clock, in no real time
  EXPECT_GE(clock.nowMilliseconds(), 600000);
  EXPECT_TRUE(a.unlock());
  EXPECT_TRUE(b.lock(0));
  EXPECT_FALSE(a.lock(0));
}
