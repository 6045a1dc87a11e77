// The fatal-error path, the fatal receive path and the full-destination path.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "FsRestoreObject.h"
#include "SessionFixture.h"
#include "archive/StoreResults.h"
#include "events/EvEvent.h"
#include "foundation/KyClock.h"
#include "foundation/KyThread.h"
#include "jobs/KYJobClient.h"
#include "jobs/KYJobCtrlClient.h"
#include "log/LogWriter.h"

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The journal lines of one call, from a journal file.
std::vector<std::string> linesWith(const std::string& file, const std::string& call) {
  return KyTestEnv::callLines(file, call);
}

// An item being written, whose partial file the disk-full path may remove.
class PartialItem : public FsRestoreObject {
 public:
  explicit PartialItem(std::string path) : m_path(std::move(path)) {}
  std::string getTranslatedPathname() override { return m_path; }
  int closeObject() override {
    ++closes;
    return 1;
  }
  int closes = 0;  // closeObject calls

 private:
  std::string m_path;  // destination path of the item
};

// Runs the disk-full handler on a session set up by `prepare` and hands the session to `check`
// while it lives. The handler returns, with the job failed and the session's loops told to end.
void runDiskFull(CKyNetwork* controllerEnd, CKyNetwork* storageEnd,
                 const std::function<void(FclRestore&)>& prepare,
                 const std::function<void(FclRestore&)>& check = nullptr) {
  FclRestore session;
  ASSERT_EQ(session.setUpForTest(controllerEnd, storageEnd, false), 1);
  prepare(session);
  session.processDiskFullError();
  EXPECT_TRUE(session.destinationFull());
  EXPECT_EQ(session.m_jobFailed.load(), 1);
  EXPECT_EQ(session.m_processTerminate.load(), 1);
  EXPECT_EQ(session.m_readTerminate.load(), 1);
  EXPECT_EQ(session.m_restoreObject, nullptr) << "the item was left for the reader's end";
  EXPECT_NE(session.jobFailureReason().find("the destination is full"), std::string::npos)
      << session.jobFailureReason();
  if (check) check(session);
}

}  // namespace

using SessionFatalTest = SessionFixture;

TEST_F(SessionFatalTest, TwoThreadsRaisingTheFatalErrorSendOneStop) {
  FclRestore session;
  ASSERT_EQ(session.setUpForTest(controllerEnd.get(), storageEnd.get(), false), 1);
  std::snprintf(session.m_jobFailureReason, sizeof session.m_jobFailureReason,
                "Restore: destination unusable");
  std::atomic<int> ready{0};
  auto raise = [&] {
    ++ready;
    while (ready.load() < 2) {
    }
    session.terminateOnFatalError();
  };
  std::thread first(raise);
  std::thread second(raise);
  first.join();
  second.join();

  // A message behind the stops: when it arrives, every stop sent before it has arrived too.
  ASSERT_EQ(session.sendMsgToRestoreHead(FSR_MSG_READ_ALL), 1);
  ASSERT_TRUE(storage->waitForType(FSR_MSG_READ_ALL, 10000));
  EXPECT_EQ(storage->countOf(FSR_MSG_STOP), 1u);
  const std::vector<unsigned long> expected = {FSR_MSG_STOP, FSR_MSG_READ_ALL};
  EXPECT_EQ(storage->types(), expected);
  EXPECT_EQ(session.m_jobFailed.load(), 1);
  EXPECT_EQ(session.m_receiveTerminate.load(), 1);
  EXPECT_EQ(session.m_processTerminate.load(), 1);
  EXPECT_EQ(session.m_readTerminate.load(), 1);
  EXPECT_TRUE(session.IsStopMsgSent());
  EXPECT_EQ(LogCapture::count("Restore: Job Failure reason is Restore: destination unusable."), 2u);
  EXPECT_EQ(LogCapture::count("Sending FSR_MSG_STOP"), 1u);
  // Nothing goes to the controller from the fatal path itself.
  EXPECT_TRUE(controller->types().empty());
}

TEST_F(SessionFatalTest, ABrokenControllerLinkEndsTheReceiveLoopThroughTheFatalPath) {
  struct Case {
    const char* name;                  // what the controller does
    std::vector<unsigned char> bytes;  // raw bytes it writes first (none: just closes)
  };
  const std::vector<Case> cases = {
      {"disconnects", {}},
      // A frame announcing a body over the 16 MiB limit.
      {"oversize frame", {0x18, 0x00, 0x00, 0x02, 0x7F, 0xFF, 0xFF, 0xFF}},
      // A frame cut off after 4 of its 100 body bytes.
      {"truncated frame", {0x18, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x64, 1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<CKyNetwork> sessionController, sessionStorage;
    auto peer = KyPeerEnd::CreatePair<KyControllerPeer>(sessionController);
    auto head = KyPeerEnd::CreatePair<KyStorageRecorder>(sessionStorage);
    ASSERT_TRUE(peer && head);
    FclRestore::suddenExitFlag = false;
    LogCapture::clear();
    {
      FclRestore session;
      ASSERT_EQ(session.setUpForTest(sessionController.get(), sessionStorage.get(), false), 1);
      // A running process thread, so that the end shows it is not left behind.
      session.m_processThread = new KyThread();
      FclRestore* self = &session;
      ASSERT_EQ(session.m_processThread->start(
                    [](void* s) {
                      FclRestore* owner = static_cast<FclRestore*>(s);
                      while (owner->m_processTerminate.load() == 0)
                        KyClock::instance().sleepMilliseconds(10);
                      return 1;
                    },
                    self),
                0);
      startReceiveLoop(session);
      if (!c.bytes.empty()) {
        ASSERT_TRUE(peer->sendBytes(c.bytes.data(), c.bytes.size()));
      }
      peer->disconnect();
      ASSERT_TRUE(receiveLoopEnded());
      EXPECT_FALSE(session.m_processThread->isRunning());
      EXPECT_TRUE(LogCapture::contains("from CKyNetwork::ReceiveXDRMessage."));
      EXPECT_TRUE(LogCapture::contains("Finishing restore"));
      EXPECT_TRUE(LogCapture::contains("Exiting the receiveRestoreMsgs thread..."));
      EXPECT_TRUE(FclRestore::suddenExitFlag.load());
      EXPECT_EQ(session.m_jobFailed.load(), 1);
      EXPECT_TRUE(head->waitForType(FSR_MSG_STOP, 10000));
      EXPECT_EQ(head->countOf(FSR_MSG_STOP), 1u);
    }
  }
  FclRestore::suddenExitFlag = false;
}

TEST_F(SessionFatalTest, AFullDestinationEndsTheJobAfterFlushingResults) {
  const std::string partial = env.path("dest/big.bin");
  env.writeFile(partial, "half written");
  const std::string results = env.path("results.txt");
  char host[256] = "UNKNOWN";
  ASSERT_EQ(gethostname(host, sizeof host), 0);

  ASSERT_NO_FATAL_FAILURE(runDiskFull(
      controllerEnd.get(), storageEnd.get(),
      [&](FclRestore& session) {
        session.m_initData = new FSRInitData();
        session.m_initData->jobId = 77;
        session.m_event->setJobId(77);
        session.m_jobCtrlClient->Init2(77, "control", 4, 4);
        if (session.m_rstJobClient->init("control", 77, 4, false, nullptr)) {
          session.m_jobClientReady = 1;
        }
        session.m_srcPaths = new FSRSrcPath[1];
        session.m_srcPaths[0].path = const_cast<char*>("/data/big.bin");
        session.m_restoreObject = new PartialItem(partial);
        session.m_rawResultsFile = std::fopen(results.c_str(), "w");
        // Buffered, not yet written: the handler writes it out.
        std::fputs("/data/small.bin|restored\n", session.m_rawResultsFile);
      },
      [&](FclRestore& session) {
        // Written while the session still runs: a process killed from here on keeps it.
        EXPECT_EQ(KyTestEnv::readFile(results).rfind("/data/small.bin|restored\n", 0), 0u);
        EXPECT_EQ(session.destinationFullAt(), partial);
        // The table is the test's (the session frees only tables its handlers made).
        delete[] session.m_srcPaths;
        session.m_srcPaths = nullptr;
      }));

  EXPECT_FALSE(exists(partial));
  // The controller hears of the end as of any fatal error, the storage side gets one stop.
  EXPECT_TRUE(controller->waitForType(FSR_MSG_FATAL_RESTORE_ERROR, 10000));
  EXPECT_TRUE(storage->waitForType(FSR_MSG_STOP, 10000));
  EXPECT_EQ(storage->countOf(FSR_MSG_STOP), 1u);

  const auto causes = linesWith(env.jobJournalPath(), "setPendingCause");
  ASSERT_EQ(causes.size(), 1u);
  EXPECT_NE(causes[0].find("\"idHex\":\"0x17000046\""), std::string::npos) << causes[0];
  EXPECT_NE(causes[0].find("{\"kind\":11,\"text\":\"/data/big.bin\"},{\"kind\":11,\"text\":\"" +
                           std::string(host) + "\"}"),
            std::string::npos)
      << causes[0];
  // The job manager hears that the work is finished from finalisation, as after any other end.
  EXPECT_TRUE(linesWith(env.jobJournalPath(), "finishedWorkWithoutExit").empty());
  const auto events = linesWith(env.eventJournalPath(), "event");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("\"idHex\":\"0x17000046\""), std::string::npos) << events[0];
  EXPECT_NE(events[0].find("\"severity\":\"critical\""), std::string::npos) << events[0];
  EXPECT_NE(events[0].find("{\"kind\":11,\"text\":\"/data/big.bin\"}"), std::string::npos);
}

TEST_F(SessionFatalTest, AFullDestinationInAValidateOnlyRestoreRemovesNothing) {
  const std::string partial = env.path("dest/kept.bin");
  env.writeFile(partial, "validate only");
  ASSERT_NO_FATAL_FAILURE(
      runDiskFull(controllerEnd.get(), storageEnd.get(), [&](FclRestore& session) {
        // Without a ready job client and without source paths the handler still ends the job.
        session.m_removePartialFile = false;
        session.m_restoreObject = new PartialItem(partial);
      }));
  EXPECT_TRUE(exists(partial));
  EXPECT_TRUE(linesWith(env.jobJournalPath(), "setPendingCause").empty());
}

TEST_F(SessionFatalTest, AFullDestinationKeepsTheLinesOfTheResultsStore) {
  // In store mode the item results go through the results store unflushed; the disk-full path
  // writes them out at once.
  ASSERT_NO_FATAL_FAILURE(runDiskFull(
      controllerEnd.get(), storageEnd.get(),
      [](FclRestore& session) {
        session.m_storeResults = new StoreResults(2, 78, true, nullptr);
        ASSERT_EQ(session.m_storeResults->openFile(RESULTS_FILE_RESTORE, true, false), 0);
        session.m_storeResults->setRestoreStatusOnObject("/data/done.bin", 1, false);
      },
      [&](FclRestore&) {
        EXPECT_EQ(KyTestEnv::readLines(env.jobResultsDir() + "/2/78/restore.out"),
                  std::vector<std::string>{"/data/done.bin 1"});
      }));
}
