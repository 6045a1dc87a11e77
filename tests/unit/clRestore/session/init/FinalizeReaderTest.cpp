// A reader thread that outlives finalisation's waits is told to stop, the pipeline is closed and
// the thread is joined: it ends through its own code, never by being killed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FsRestoreArchive.h"
#include "InitFixture.h"
#include "events/KyJournal.h"
#include "foundation/KyClock.h"
#include "foundation/KyThread.h"
#include "jobs/KYJobCtrlClient.h"
#include "log/LogWriter.h"

namespace {

// A clock on which every timed wait gives up after at most a real millisecond, so that the long
// waits for the reader thread pass at once.
class ImpatientClock : public ManualClock {
 public:
  bool waitFor(int64_t milliseconds, const std::function<bool(int64_t)>& waitReal) override {
    const bool held = waitReal(std::min<int64_t>(milliseconds, 1));
    if (!held) advance(milliseconds);
    return held;
  }
};

// Index of the first captured line containing `needle`; the number of lines when none does.
std::size_t lineOf(const std::string& needle) {
  const auto lines = LogCapture::lines();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].text.find(needle) != std::string::npos) return i;
  }
  return lines.size();
}

}  // namespace

// A session on both links with an archive-reader wrapper, as finalisation finds it at the end of
// a restore; the storage side is a recording peer.
class FinalizeReaderTest : public InitFixture {
 protected:
  void SetUp() override {
    InitFixture::SetUp();
    if (HasFatalFailure()) return;
    storage = KyPeerEnd::CreatePair<KyStorageRecorder>(storageEnd);
    ASSERT_TRUE(storage);
    session.reset(new FclRestore());
    ASSERT_EQ(session->setUpForTest(controllerEnd.get(), storageEnd.get(), false), 1);
    session->m_archive = new FsRestoreArchive(session->m_jobCtrlClient, nullptr, "");
    // Registered with the job manager, so that the end of the work is recorded.
    session->m_jobCtrlClient->Init2(kJobId, "control", 4, 4);
  }

  std::unique_ptr<CKyNetwork> storageEnd;      // the session's end of the storage link
  std::unique_ptr<KyStorageRecorder> storage;  // the storage side
};

TEST_F(FinalizeReaderTest, AReaderThatDoesNotEndIsToldToStopAndJoined) {
  // A reader that keeps running until it is told to stop, then ends by itself.
  std::atomic<int> endedBy{0};  // 1 once the body returned after seeing the flag
  struct Context {
    FclRestore* session;
    std::atomic<int>* endedBy;
  } context{session.get(), &endedBy};
  session->m_readerRunning = 1;
  session->m_readerThread = new KyThread();
  ASSERT_EQ(session->m_readerThread->start(
                [](void* p) {
                  auto* c = static_cast<Context*>(p);
                  while (c->session->m_readTerminate.load() == 0) std::this_thread::yield();
                  c->session->m_readerRunning = 0;
                  *c->endedBy = 1;
                  return 1;
                },
                &context),
            0);

  {
    ImpatientClock clock;
    ScopedKyClock useClock(&clock);
    LogCapture::clear();
    session->finalize();
  }

  EXPECT_EQ(endedBy.load(), 1) << "the reader ended through its own code";
  EXPECT_EQ(session->m_readTerminate.load(), 1);
  EXPECT_EQ(int(session->m_readerRunning), 0);
  if (session->m_readerThread) {
    EXPECT_FALSE(session->m_readerThread->isRunning());
  }
  const std::size_t told = lineOf("PL thread not finished. Will stop it.");
  const std::size_t closed = lineOf("Closing pipeline...");
  ASSERT_LT(told, LogCapture::lines().size());
  ASSERT_LT(closed, LogCapture::lines().size());
  EXPECT_LT(told, closed);
  // A reader that outlived every wait is no orderly end: the job fails with a reason, the
  // controller hears of no successful end, and the job manager is told the work is finished.
  EXPECT_EQ(session->m_jobFailed.load(), 1);
  EXPECT_EQ(session->jobFailureReason(),
            "Restore: the pipeline reader thread did not end in time; the restore is incomplete.");
  EXPECT_EQ(controller->countOf(FSR_MSG_RESTORE_END), 0u);
  const auto jobs = KyJournal::records(KY_JOURNAL_JOBS);
  ASSERT_FALSE(jobs.empty());
  EXPECT_EQ(jobs.back().call, "finishedWorkWithoutExit");
}

TEST_F(FinalizeReaderTest, AReaderStuckInAWriteForEverDoesNotHoldFinalisation) {
  // A reader blocked in a destination write that never returns (a hung mount): it does not look
  // at its terminate flag, and closing the pipeline does not wake it.
  struct Stuck {
    std::mutex lock;
    std::condition_variable wake;
    bool released = false;  // the test lets the "write" return
    bool inWrite = false;   // the reader is in its write
  } stuck;
  session->m_readerThread = new KyThread();
  session->m_readerRunning = 1;
  ASSERT_EQ(session->m_readerThread->start(
                [](void* p) {
                  auto* s = static_cast<Stuck*>(p);
                  std::unique_lock<std::mutex> hold(s->lock);
                  s->inWrite = true;
                  s->wake.notify_all();
                  s->wake.wait(hold, [s] { return s->released; });
                  return 0;
                },
                &stuck),
            0);
  {
    std::unique_lock<std::mutex> hold(stuck.lock);
    ASSERT_TRUE(stuck.wake.wait_for(hold, std::chrono::seconds(30), [&] { return stuck.inWrite; }));
  }

  auto finalized = std::async(std::launch::async, [&] {
    ImpatientClock clock;
    ScopedKyClock useClock(&clock);
    session->finalize();
  });
  const bool ended = finalized.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "finalisation waited for ever for a stuck reader";
  {
    // Whatever happened, the "write" returns now so that the test can end.
    std::lock_guard<std::mutex> hold(stuck.lock);
    stuck.released = true;
  }
  stuck.wake.notify_all();
  finalized.wait();

  EXPECT_EQ(session->m_jobFailed.load(), 1);
  EXPECT_EQ(session->jobFailureReason(),
            "Restore: the pipeline reader thread did not end in time; the restore is incomplete.");
  EXPECT_EQ(controller->countOf(FSR_MSG_RESTORE_END), 0u);
  EXPECT_TRUE(
      LogCapture::contains("The readPipeline thread still runs; it is left to end by itself"));
  const auto jobs = KyJournal::records(KY_JOURNAL_JOBS);
  ASSERT_FALSE(jobs.empty());
  EXPECT_EQ(jobs.back().call, "finishedWorkWithoutExit");
  // Once the write returned, the thread ends and the session is freed as usual.
  EXPECT_TRUE(session->m_readerThread->join(30000));
}

TEST_F(FinalizeReaderTest, AReaderThatEndedIsNotToldToStop) {
  session->m_readerThread = new KyThread();
  ASSERT_EQ(session->m_readerThread->start([](void*) { return 1; }, nullptr), 0);
  LogCapture::clear();
  session->finalize();
  EXPECT_EQ(session->m_readTerminate.load(), 0);
  EXPECT_FALSE(LogCapture::contains("PL thread not finished. Will stop it."));
  EXPECT_TRUE(LogCapture::contains("Closing pipeline..."));
}
