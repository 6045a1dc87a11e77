// A sync restore end to end: the sync map comes from the job file the controller writes, the
// session takes the machine-wide sync-scan lock for the restore and gives it back when the job
// ends, also when it fails.
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "VolumeE2ESupport.h"
#include "foundation/KyClock.h"
#include "foundation/KyNamedMutex.h"
#include "log/LogWriter.h"
#include "msgfw/TMMsgMapFilePath.h"
#include "options/KyJobFile.h"

namespace {

using kye2e::kMiB;
using kye2e::VolumeRestoreE2E;

class SyncRestoreE2E : public VolumeRestoreE2E {
 protected:
  void SetUp() override {
    VolumeRestoreE2E::SetUp();
    if (IsSkipped()) return;
    const char* old = std::getenv("KY_LOCK_DIR");
    m_hadLockDir = old != nullptr;
    if (old) m_oldLockDir = old;
    ::setenv("KY_LOCK_DIR", env.path("locks").c_str(), 1);
  }
  void TearDown() override {
    VolumeRestoreE2E::TearDown();
    if (m_hadLockDir) {
      ::setenv("KY_LOCK_DIR", m_oldLockDir.c_str(), 1);
    } else {
      ::unsetenv("KY_LOCK_DIR");
    }
  }

  // The job-file lines of a sync restore that preserves modified files.
  static std::vector<std::pair<std::string, std::string>> syncJobOptions() {
    TMMsg::MapFilePath record;
    record.setstring(0, TMMsg::MapFilePath::kSourcePath, "c:\\data\\");
    record.setstring(1, TMMsg::MapFilePath::kDestinationPath, "/restore/data");
    std::string element;
    record.serialize(element);
    return {{KyJobFile::jobOptionKey(0x1686915F), "1"},
            {KyJobFile::jobOptionKey(0x17F79268), "1"},
            {KyJobFile::jobOptionKey(0x5E93EA78), element}};
  }

  // Whether the machine-wide sync-scan lock is free now.
  static bool lockIsFree() {
    ManualClock clock;
    ScopedKyClock use(&clock);
    KyNamedMutex probe("KySyncSubClient_0");
    const bool taken = probe.lock(1);
    if (taken) probe.unlock();
    return taken;
  }

  std::string m_oldLockDir;
  bool m_hadLockDir = false;
};

TEST_F(SyncRestoreE2E, AFailedSyncRestoreReadsItsMapAndGivesTheLockBack) {
  makeSourceAndBackUp(64 * kMiB, 100);
  LoopDevice dest(env.path("dest.img"), 64 * kMiB);
  ASSERT_TRUE(dest.error().empty()) << dest.error();

  KyRestoreHost host(hostOptions(dest.device()));
  host.onRequest = [](KyRestoreRequest& request) {
    for (auto& line : syncJobOptions()) request.jobOptions.push_back(line);
    request.seekBatch = 2;
    request.stopAfterSeekArrays = 1;
  };
  const KyRestoreHostResult r = host.run(nullptr, nullptr);
  EXPECT_TRUE(r.outcome.stopSent);
  EXPECT_FALSE(r.jobSucceeded);
  EXPECT_TRUE(LogCapture::contains("SYNC_RESTORE initialized."));
  EXPECT_TRUE(LogCapture::contains("Source=/C:/data, Dest=/restore/data pushed"));
  EXPECT_TRUE(LogCapture::contains("Suspending Sync Scan Check"));
  EXPECT_TRUE(LogCapture::contains("Resuming Sync Scan Check"));
  EXPECT_TRUE(lockIsFree());
}

}  // namespace
