// The session's threads against each other: running flags that a thread ending at once leaves
// clear, a second reader launch that ends the first, the bounded waits for a reader that never
// ends, and the order in which the destructor ends the threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "FsRestoreArchive.h"
#include "KYVIRestore.h"
#include "SessionFixture.h"
#include "foundation/KyClock.h"
#include "foundation/KyThread.h"
#include "log/LogWriter.h"

namespace {

// A clock on which every timed wait gives up after at most a real millisecond and every sleep
// passes at once, so that the long bounded waits for a thread pass quickly.
class ImpatientClock : public ManualClock {
 public:
  bool waitFor(int64_t milliseconds, const std::function<bool(int64_t)>& waitReal) override {
    const bool held = waitReal(std::min<int64_t>(milliseconds, 1));
    if (!held) advance(milliseconds);
    return held;
  }
};

// Holds the starter of every thread back until the new thread's body has returned: the worst
// order for a "running" flag stored after the start.
void holdStarterUntilBodyEnded(KyThread& thread) { thread.wait(30000); }

class SessionThreadsTest : public SessionFixture {
 protected:
  void TearDown() override { KyThread::setStartedHookForTest(nullptr); }
};

// A reader body that behaves as the real one on bounded reads: it looks at its terminate flag
// about once a millisecond and ends when it finds it set.
std::atomic<int> g_pollingReadersEnded{0};  // polling reader bodies that returned
int pollingReader(void* p) {
  auto* s = static_cast<FclRestore*>(p);
  while (s->m_readTerminate.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  s->m_readerRunning = 0;
  ++g_pollingReadersEnded;
  return 0;
}

// A reader body that never looks at its flag until the test lets it go (a write to a hung mount).
std::atomic<bool> g_stuckReleased{false};
int stuckReader(void*) {
  while (!g_stuckReleased.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 0;
}

}  // namespace

TEST_F(SessionThreadsTest, AThreadThatEndsAtOnceLeavesItsRunningFlagClear) {
  struct Row {
    const char* what;
    std::function<void(FclRestore&)> prepare;  // makes the body end at once
    std::function<int(FclRestore&)> launch;
    std::function<int(FclRestore&)> running;
    std::function<bool(FclRestore&)> waitForEnd;
  };
  const Row rows[] = {
      // A terminate already asked ends the reader before its first read.
      {"reader", [](FclRestore& s) { s.m_readTerminate = 1; },
       [](FclRestore& s) { return s.launchReadPipelineThread(FclRestore::readPipelineStatic); },
       [](FclRestore& s) { return int(s.m_readerRunning); },
       [](FclRestore& s) { return s.waitForPLThreadToDie(); }},
      // A terminate already asked ends the process thread in order at its first pass.
      {"process", [](FclRestore& s) { s.m_processTerminate = 1; },
       [](FclRestore& s) {
         return s.launchProcessRestoreMsgsThread(FclRestore::processRestoreMsgsStatic);
       },
       [](FclRestore& s) { return int(s.m_processRunning); },
       [](FclRestore& s) { return s.waitForPRThreadToDie(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FclRestore session;
    ASSERT_EQ(session.setUpForTest(controllerEnd.get(), storageEnd.get(), false), 1);
    session.m_archive = new FsRestoreArchive(session.m_jobCtrlClient, nullptr, "");
    row.prepare(session);
    KyThread::setStartedHookForTest(holdStarterUntilBodyEnded);
    ASSERT_EQ(row.launch(session), 1);
    KyThread::setStartedHookForTest(nullptr);
    EXPECT_EQ(row.running(session), 0) << "the flag outlived the thread";
    ManualClock clock;  // a wait that found the flag set would block until the test ends
    ScopedKyClock useClock(&clock);
    auto waited = std::async(std::launch::async, [&] { return row.waitForEnd(session); });
    if (waited.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      clock.advance(10000);  // lets a wait that did not find the flag clear end
      ADD_FAILURE() << "the wait for an ended thread took its whole time";
    }
    EXPECT_TRUE(waited.get());
  }
}

TEST_F(SessionThreadsTest, ASecondReaderLaunchEndsTheFirstAndJoinsIt) {
  FclRestore session;
  ASSERT_EQ(session.setUpForTest(controllerEnd.get(), storageEnd.get(), false), 1);
  g_pollingReadersEnded = 0;
  ASSERT_EQ(session.launchReadPipelineThread(pollingReader), 1);
  KyThread* first = session.m_readerThread;
  ASSERT_TRUE(first->isRunning());

  // A second open without a close between launches the next reader.
  auto second = std::async(std::launch::async,
                           [&] { return session.launchReadPipelineThread(pollingReader); });
  const bool answered = second.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!answered) session.m_readTerminate = 1;  // lets a launch blocked on the old reader go
  EXPECT_TRUE(answered) << "the second launch blocked on a reader that was never told to stop";
  EXPECT_EQ(second.get(), 1);
  // The old reader saw the request and ended before the new one took over its state.
  EXPECT_EQ(g_pollingReadersEnded.load(), 1) << "the old reader was never told to stop";
  // The new reader runs with its flag enabled again; the old one ended through its own code.
  EXPECT_EQ(session.m_readTerminate.load(), 0);
  EXPECT_NE(session.m_readerThread, nullptr);
  EXPECT_TRUE(session.m_readerThread->isRunning());
  EXPECT_EQ(int(session.m_readerRunning), 1);
  session.m_readTerminate = 1;
  EXPECT_TRUE(session.m_readerThread->join(30000));
}

TEST_F(SessionThreadsTest, ASecondReaderLaunchFailsWhileTheFirstIsStuck) {
  FclRestore session;
  ASSERT_EQ(session.setUpForTest(controllerEnd.get(), storageEnd.get(), false), 1);
  g_stuckReleased = false;
  ASSERT_EQ(session.launchReadPipelineThread(stuckReader), 1);
  KyThread* first = session.m_readerThread;
  {
    ImpatientClock clock;
    ScopedKyClock useClock(&clock);
    EXPECT_EQ(session.launchReadPipelineThread(pollingReader), 0);
  }
  // The stuck reader keeps its object: it is neither freed under it nor replaced.
  EXPECT_EQ(session.m_readerThread, first);
  EXPECT_TRUE(LogCapture::contains("did not end within 60000 ms; no new reader is started"));
  g_stuckReleased = true;
  EXPECT_TRUE(first->join(30000));
}

TEST_F(SessionThreadsTest, TheCloseWaitForAReaderThatNeverEndsIsBounded) {
  // Both sessions' close handlers wait for the reader; a reader stuck in a write never ends.
  struct Row {
    const char* what;
    std::function<FclRestore*()> make;
  };
  const Row rows[] = {
      {"file restore", [] { return new FclRestore(); }},
      {"volume image", [] { return new KYVIRestore(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::unique_ptr<FclRestore> session(row.make());
    ASSERT_EQ(session->setUpForTest(controllerEnd.get(), storageEnd.get(), false), 1);
    session->m_archiveOpen = 1;
    g_stuckReleased = false;
    ASSERT_EQ(session->launchReadPipelineThread(stuckReader), 1);

    auto closed = std::async(std::launch::async, [&] {
      ImpatientClock clock;
      ScopedKyClock useClock(&clock);
      return session->OnMsgCloseArchive();
    });
    const bool ended = closed.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!ended) session->m_processTerminate = 1;  // lets an unbounded wait go
    g_stuckReleased = true;
    EXPECT_TRUE(closed.get());
    EXPECT_TRUE(ended) << "the close waited for ever for a stuck reader";
    EXPECT_EQ(session->m_jobFailed.load(), 1);
    EXPECT_EQ(session->jobFailureReason(),
              "Restore: the pipeline reader thread did not end after the archive was closed.");
    EXPECT_TRUE(session->m_readerThread->join(30000));
  }
}

TEST_F(SessionThreadsTest, TheDestructorEndsTheProcessThreadBeforeTheReader) {
  // A process thread still running when the session ends may start a reader at any moment (an
  // open archive in its queue): it must be ended before the reader is joined, or that reader
  // would outlive the session.
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> launched{0};
    struct Context {
      FclRestore* session;
      std::atomic<int>* launched;
    };
    auto* session = new FclRestore();
    ASSERT_EQ(session->setUpForTest(controllerEnd.get(), storageEnd.get(), false), 1);
    Context context{session, &launched};
    // The "process thread": until told to end it keeps opening archives, as a queue of
    // open-archive messages would; after its flag it launches nothing.
    session->m_processThread = new KyThread();
    session->m_processRunning = 1;
    ASSERT_EQ(session->m_processThread->start(
                  [](void* p) {
                    auto* c = static_cast<Context*>(p);
                    while (c->session->m_processTerminate.load() == 0) {
                      c->session->m_readTerminate = 0;
                      if (c->session->launchReadPipelineThread(pollingReader)) ++*c->launched;
                      std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                    c->session->m_processRunning = 0;
                    return 1;
                  },
                  &context),
              0);
    ASSERT_TRUE(kyEventually([&] { return launched.load() >= 1; }));
    // The destructor must neither hang nor leave a reader running: with the reader joined
    // first, the process thread could start one more that nobody joins.
    auto destroyed = std::async(std::launch::async, [session] { delete session; });
    ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "round " << round;
    destroyed.get();
  }
}
