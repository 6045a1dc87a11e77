// A restartable restore through the session: the source-path handler makes the restart file, the
// host records progress in it while items are restored, the restore process is killed (at any
// moment, or right after a full destination ended the job), and the rerun of the job starts where
// the record says: the seek arrays of the items before it are not forwarded to the storage side.
//
// The items are counted into the session's statistics by the test, standing for the data path;
// the restore process is a child of the test process, so that it can really be killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "FSRMessageTypes.h"
#include "FSRRecords.h"
#include "FclRestore.h"
#include "FsRestoreArchive.h"
#include "FsRestoreRestart.h"
#include "FsRestoreStatistics.h"
#include "FsRestoreUnixObjectsFactory.h"
#include "KySessionHarness.h"
#include "KyTestEnv.h"
#include "KyWait.h"
#include "appsvc/TMMsgJobOption.h"
#include "log/LogWriter.h"

namespace {

constexpr long long kJob = 8080;
constexpr unsigned long kOstrel = 2;
constexpr unsigned long long kRestartable = 0x1;
constexpr unsigned long long kRestarted = 0x2;
constexpr unsigned long long kOutOfPlace = 0x8;
constexpr unsigned long long kItemBytes = 700000;  // two items pass the 1 MiB write interval

// The session of the file restore: its factory is the Unix objects factory, as in the host.
class FileRestoreSession : public FclRestore {
 public:
  FsRestoreObjectsFactory* createObjectsFactory(FSRSrcPath* table, int count, const char* destDir,
                                                unsigned long long options,
                                                std::map<unsigned long, std::string>&) override {
    return new FsRestoreUnixObjectsFactory(nullptr, table, count, const_cast<char*>(destDir),
                                           static_cast<unsigned long>(options), this);
  }
};

std::string jobXml() {
  TMMsg::JobOption option;
  option.setobject(0, TMMsg::JobOption::kRestoreOptions, TMMsg::RestoreOptions());
  std::string text;
  option.serialize(text);
  return text;
}

class RestartSessionTest : public KyPumpedSessionHarness {
 protected:
  void TearDown() override { session.reset(); }

  // A session of the job that has had its set-parameters and its one source path.
  FclRestore& prepareSession(unsigned long long options) {
    env.writeJobFile(kJob, {{"xmlOptions", jobXml()}});
    session.reset(new FileRestoreSession());
    FclRestore& s = *session;
    EXPECT_EQ(s.setUpForTest(controllerEnd.get(), storageEnd.get(), false), 1);
    s.m_initData = new FSRInitData();
    s.m_initData->jobId = kJob;
    s.m_initData->ostrelNumber = kOstrel;
    s.m_initData->appType = 29;
    s.m_initData->destMachine = strdup("destclient");
    s.m_initData->subclientName = strdup("default");
    connectJobClients(s, kJob);
    FSRSetParams params;
    params.destination = const_cast<char*>(m_dest.c_str());
    params.options = options;
    params.numSrcPaths = 1;
    s.OnMsgSetParams(&params);
    params.destination = nullptr;
    FSRSrcPath path;
    path.index = 0;
    path.path = const_cast<char*>("/data");
    s.OnMsgSrcPath(&path);
    path.path = nullptr;
    return s;
  }

  // Stands for the data path and the host: item `i` is restored, its result recorded, and the
  // host records it.
  static void restoreItem(FclRestore& s, int i) {
    const std::string name = "/data/f" + std::to_string(i);
    s.UpdateStatistics(name.c_str(), 0, kItemBytes, 0, nullptr);
    if (s.m_restart != nullptr) s.m_restart->updateRestartInfo(name.c_str());
  }

  // Runs the first run of the job in a child process that ends by `end` after `items` items;
  // returns its wait status.
  int runFirstRunInChild(int items, const std::function<void(FclRestore&)>& end) {
    const pid_t child = fork();
    if (child == 0) {
      FclRestore& s = prepareSession(kRestartable | kOutOfPlace);
      if (s.m_restart == nullptr) _exit(98);
      for (int i = 1; i <= items; ++i) restoreItem(s, i);
      end(s);
      _exit(99);  // `end` kills the process
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    return status;
  }

  std::string restartFile() const {
    return env.dir() + "/FileSystemAgent/RestoreRestart/" + std::to_string(kOstrel) + "/" +
           std::to_string(kJob) + "/RestartInfo";
  }

  std::string m_dest = env.path("restore");
};

TEST_F(RestartSessionTest, ARerunResumesFromTheRecordOfTheRunThatDied) {
  struct Case {
    const char* name;
    std::function<void(FclRestore&)> end;  // how the first run dies
    uint64_t recorded;                     // file number the rerun starts from
  };
  const Case cases[] = {
      // Killed: only what the last write recorded survives (written after items 2 and 4).
      {"killed", [](FclRestore&) { ::kill(::getpid(), SIGKILL); }, 4},
      // A full destination writes the latest state out at once: a process killed right after
      // it keeps all of it.
      {"disk full",
       [](FclRestore& s) {
         s.processDiskFullError();
         ::kill(::getpid(), SIGKILL);
       },
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(restartFile().c_str());
    const int status = runFirstRunInChild(5, c.end);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    const std::string bytes = KyTestEnv::readFile(restartFile());
    ASSERT_EQ(bytes.size(), FsRestoreRestart::kRecordSize);
    uint64_t number = 0;
    std::memcpy(&number, bytes.data(), 8);
    EXPECT_EQ(number, c.recorded);
    const std::string name = "/data/f" + std::to_string(c.recorded);
    EXPECT_EQ(std::string(bytes.c_str() + 8), name);

    // The rerun: restartable and restarted.
    LogCapture::clear();
    const size_t before = storage->countOf(FSR_MSG_SEEK_TO_OFFSET);
    FclRestore& s = prepareSession(kRestartable | kRestarted | kOutOfPlace);
    ASSERT_NE(s.m_restart, nullptr);
    EXPECT_EQ(s.m_restartFileNum, c.recorded);
    EXPECT_STREQ(s.m_restart->getRestartFileName(), name.c_str());
    s.m_archive->GetResourceConsumerId();
    s.m_archiveOpen = 1;
    FSRSeekArchive entry;
    FSRSeekArchiveArray array;
    array.count = 1;
    array.entries = &entry;
    for (uint64_t item = 1; item <= 6; ++item) {
      entry.offset = item * 4096;
      // Items before the recorded one were restored by the first run.
      EXPECT_EQ(s.OnMsgSeekToOffset(&array), item >= c.recorded) << item;
    }
    array.entries = nullptr;
    const size_t forwarded = 6 - (c.recorded - 1);
    EXPECT_TRUE(kyEventually(
        [&] { return storage->countOf(FSR_MSG_SEEK_TO_OFFSET) == before + forwarded; }, 10000));
    EXPECT_TRUE(LogCapture::contains("Current file number = " + std::to_string(c.recorded - 1) +
                                     " < restart file number = " + std::to_string(c.recorded)));
    session.reset();
  }
}

TEST_F(RestartSessionTest, ADamagedRecordIsNotTrustedByTheRerun) {
  env.writeFile(restartFile(), std::string(FsRestoreRestart::kRecordSize + 3, '\x7f'));
  FclRestore& s = prepareSession(kRestartable | kRestarted | kOutOfPlace);
  ASSERT_NE(s.m_restart, nullptr);
  EXPECT_EQ(s.m_restartFileNum, 0u);
  EXPECT_TRUE(LogCapture::contains("is damaged"));
}

TEST_F(RestartSessionTest, WithoutAnAgentDirectoryTheRestoreRunsWithoutRestartInformation) {
  env.setSetting("FileSystemAgent", "bFileSystemAgent", "false");
  FclRestore& s = prepareSession(kRestartable | kOutOfPlace);
  EXPECT_EQ(s.m_restart, nullptr);
  EXPECT_TRUE(LogCapture::contains("Could not initialize FsRestoreRestart object"));
  EXPECT_NE(s.m_factory, nullptr);
}

}  // namespace
