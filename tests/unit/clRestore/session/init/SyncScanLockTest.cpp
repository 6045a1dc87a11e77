// The sync-scan lock of a sync restore that preserves modified destination files: taken at the
// initialisation, held until the shut-down, shared by every restore of the machine, and never
// left held by a job that failed.
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CSyncRestorePathMapper.h"
#include "FclRestoreCodes.h"
#include "InitFixture.h"
#include "foundation/KyClock.h"
#include "foundation/KyNamedMutex.h"
#include "log/LogWriter.h"
#include "msgfw/TMMsgMapFilePath.h"
#include "options/KyJobFile.h"

namespace {

std::string mapElement() {
  TMMsg::MapFilePath record;
  record.setstring(0, TMMsg::MapFilePath::kSourcePath, "/src");
  record.setstring(1, TMMsg::MapFilePath::kDestinationPath, "/dest");
  std::string text;
  record.serialize(text);
  return text;
}

class SyncScanLockTest : public InitFixture {
 protected:
  void SetUp() override {
    InitFixture::SetUp();
    const char* old = std::getenv("KY_LOCK_DIR");
    m_hadLockDir = old != nullptr;
    if (old) m_oldLockDir = old;
    ::setenv("KY_LOCK_DIR", env.path("locks").c_str(), 1);
  }
  void TearDown() override {
    second.reset();
    InitFixture::TearDown();
    if (m_hadLockDir) {
      ::setenv("KY_LOCK_DIR", m_oldLockDir.c_str(), 1);
    } else {
      ::unsetenv("KY_LOCK_DIR");
    }
  }

  // A sync job; `preserve` is the preserve-modified-files option.
  void writeSyncJob(bool preserve) {
    writeJobFile({{KyJobFile::jobOptionKey(CSyncRestorePathMapper::kOptSyncRestore), "1"},
                  {KyJobFile::jobOptionKey(CSyncRestorePathMapper::kOptPreserveModified),
                   preserve ? "1" : "0"},
                  {KyJobFile::jobOptionKey(kJobOptionPathMaps), mapElement()}});
  }

  // A second session of the same job on a controller link of its own.
  int initializeSecond() {
    secondController = KyPeerEnd::CreatePair<KyControllerPeer>(secondEnd);
    EXPECT_TRUE(secondController);
    second.reset(new FclRestore());
    EXPECT_TRUE(secondController->sendRecord(FSR_MSG_INIT_DATA, initData()));
    char text[] = "jobctrl-text";
    return second->initialize(secondEnd.get(), text, nullptr);
  }

  // Whether the machine-wide lock is free now (taken and given back at once). It waits 1 ms of
  // the real clock: a test clock installed here would also catch every wait that a running
  // session's threads start meanwhile, and its time never passes for them.
  bool lockIsFree() {
    KyNamedMutex probe(SXSyncName().c_str());
    const bool taken = probe.lock(1);
    if (taken) probe.unlock();
    return taken;
  }
  static std::string SXSyncName() { return "KySyncSubClient_0"; }
  // Whether the sync lock's time-out was given to the job as a pending cause.
  bool timeOutIsThePendingCause() {
    for (const KyJournalRecord& c : jobCalls("setPendingCause")) {
      if (c.id == 0x3E0000B6) return true;
    }
    return false;
  }

  ManualClock m_clock;  // the clock of the second initialisations; outlives both sessions
  std::unique_ptr<CKyNetwork> secondEnd;
  std::unique_ptr<KyControllerPeer> secondController;
  std::unique_ptr<FclRestore> second;
  std::string m_oldLockDir;
  bool m_hadLockDir = false;
};

// The first restore holds the lock; a second one with a time-out fails its initialisation with
// the time-out's event and pending cause; after the first ends, the lock is free again.
TEST_F(SyncScanLockTest, ASecondSyncRestoreFailsAfterItsTimeOut) {
  writeSyncJob(true);
  ASSERT_EQ(initialize(initData()), 1);
  EXPECT_TRUE(session->IsSyncRestore());
  EXPECT_TRUE(session->m_internal->IsSyncScanLocked());
  EXPECT_TRUE(LogCapture::contains("Suspending Sync Scan Check"));
  EXPECT_FALSE(lockIsFree());

  env.setSetting("FileSystemAgent", "nSyncScanLockTimeoutSeconds", "30");
  {
    // The 600 s of the shortest time-out pass at once. The clock is the fixture's: the first
    // session's threads may still be inside one of its waits when this scope ends.
    ScopedKyClock use(&m_clock);
    EXPECT_EQ(initializeSecond(), 0);
  }
  EXPECT_TRUE(LogCapture::contains("Timeout for sync lock set to 600 seconds"));
  EXPECT_TRUE(LogCapture::contains("timeout: another sync operaton is running"));
  bool evented = false;
  for (const KyJournalRecord& e : events()) {
    if (e.id == 0x3E0000B6 && e.severity == "minor") evented = true;
  }
  EXPECT_TRUE(evented);
  EXPECT_TRUE(timeOutIsThePendingCause());
  // The failed second restore gives up what it never held; the first still holds the lock.
  second.reset();
  EXPECT_FALSE(lockIsFree());
  // A time-out above the shortest is taken as it is.
  env.setSetting("FileSystemAgent", "nSyncScanLockTimeoutSeconds", "900");
  {
    ScopedKyClock use(&m_clock);
    EXPECT_EQ(initializeSecond(), 0);
  }
  EXPECT_TRUE(LogCapture::contains("Timeout for sync lock set to 900 seconds"));
  second.reset();

  ASSERT_TRUE(runReceiveLoopUntilEnd({FSR_MSG_RESTORE_END}));
  session->finalize();
  EXPECT_TRUE(LogCapture::contains("Resuming Sync Scan Check"));
  EXPECT_TRUE(lockIsFree());
}

// Without a setting the wait still has a bound: a second restore whose lock is never given back
// fails after the default hour with the time-out's cause, while the first holds the lock.
TEST_F(SyncScanLockTest, WithoutASettingTheWaitEndsAfterTheDefaultBound) {
  writeSyncJob(true);
  ASSERT_EQ(initialize(initData()), 1);
  {
    ScopedKyClock use(&m_clock);
    EXPECT_EQ(initializeSecond(), 0);
  }
  EXPECT_TRUE(LogCapture::contains("Timeout for sync lock set to 3600 seconds (the default)"));
  EXPECT_TRUE(LogCapture::contains("timeout: another sync operaton is running"));
  EXPECT_TRUE(timeOutIsThePendingCause());
  second.reset();
  EXPECT_FALSE(lockIsFree());
  ASSERT_TRUE(runReceiveLoopUntilEnd({FSR_MSG_RESTORE_END}));
  session->finalize();
  EXPECT_TRUE(lockIsFree());
}

// Within that bound the second restore waits until the first has ended.
TEST_F(SyncScanLockTest, ASecondSyncRestoreWaitsForTheFirstWithinTheDefaultBound) {
  writeSyncJob(true);
  ASSERT_EQ(initialize(initData()), 1);
  auto waiting = std::async(std::launch::async, [this] { return initializeSecond(); });
  EXPECT_NE(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  ASSERT_TRUE(runReceiveLoopUntilEnd({FSR_MSG_RESTORE_END}));
  session->finalize();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), 1);
  EXPECT_TRUE(second->m_internal->IsSyncScanLocked());
}

// A job that fails (a stop) still releases the lock at its shut-down, and a session that ends
// without a shut-down releases it when it is destroyed.
TEST_F(SyncScanLockTest, AFailedJobNeverLeavesTheLockHeld) {
  writeSyncJob(true);
  ASSERT_EQ(initialize(initData()), 1);
  ASSERT_TRUE(runReceiveLoopUntilEnd({FSR_MSG_STOP, FSR_MSG_RESTORE_END}));
  session->finalize();
  EXPECT_TRUE(LogCapture::contains("Restore failed"));
  EXPECT_TRUE(lockIsFree());

  ASSERT_EQ(initializeSecond(), 1);
  EXPECT_FALSE(lockIsFree());
  second.reset();  // no receive loop, no finalize: the host gave up on the job
  EXPECT_TRUE(lockIsFree());
}

// A sync restore that overwrites modified files takes no lock; a restore that is no sync
// restore keeps no mapper.
TEST_F(SyncScanLockTest, OnlyPreservingSyncRestoresTakeTheLock) {
  writeSyncJob(false);
  ASSERT_EQ(initialize(initData()), 1);
  EXPECT_TRUE(session->IsSyncRestore());
  EXPECT_FALSE(session->m_internal->IsSyncScanLocked());
  EXPECT_TRUE(lockIsFree());
  EXPECT_FALSE(session->m_internal->unLockSyncScan().IsError());

  writeJobFile();
  ASSERT_EQ(initializeSecond(), 1);
  EXPECT_FALSE(second->IsSyncRestore());
  EXPECT_EQ(second->GetSyncPathMapper(), nullptr);
  EXPECT_TRUE(LogCapture::contains("This restore is not a SYNC_RESTORE"));
}

// A sync option that cannot be read fails the initialisation with the critical error.
TEST_F(SyncScanLockTest, AnUnreadableSyncOptionFailsTheInitialisation) {
  writeJobFile({{KyJobFile::jobOptionKey(CSyncRestorePathMapper::kOptSyncRestore), "perhaps"}});
  EXPECT_EQ(initialize(initData()), 0);
  EXPECT_TRUE(LogCapture::contains("Critical error while initializing SYNC_RESTORE"));
  EXPECT_EQ(session->GetSyncPathMapper(), nullptr);
}

}  // namespace
