// Sync restores on the companion's side: the sync-restore path mapper made at the init data, and
// the machine-wide sync-scan lock held from the initialisation to the shut-down of a sync
// restore that preserves modified destination files, so that no sync scan of this machine picks
// up the files that the restore is writing.
//
// Threads: CreateSyncPathMapper and lockSyncScan run on the host thread during initialisation,
// unLockSyncScan during the shut-down; the sync-lock guard serialises the release against the
// companion's destructor.
#include <new>
#include <string>

#include "CSyncRestorePathMapper.h"
#include "FclRestore.h"
#include "FclRestoreCodes.h"
#include "FclRestoreUNIX.h"
#include "appsvc/SXSyncMisc.h"
#include "auto_lock.h"
#include "foundation/CZuError.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/KyNamedMutex.h"
#include "foundation/KyProcessStop.h"
#include "log/LogWriter.h"
#include "settings/KYPlatformInfo.h"

namespace {

const char kSection[] = "FileSystemAgent";
// The time-out of the sync-scan lock is read under an empty key name first, then under this
// name (seconds).
const char kLockTimeoutKey[] = "nSyncScanLockTimeoutSeconds";
// No time-out is ever shorter.
constexpr unsigned long kMinLockTimeoutSeconds = 600;
// The wait without a setting: every wait is bounded, so a lock that another sync operation
// never gives back fails this job with its cause instead of holding it for ever.
constexpr unsigned long kDefaultLockTimeoutSeconds = 3600;

// Event message ids of the lock failures.
constexpr uint32_t kEvLockTimeout = 0x3E0000B6;

}  // namespace

CZuError FclRestoreUNIX::CreateSyncPathMapper(unsigned long jobId) {
  m_syncPathMapper = new (std::nothrow) CSyncRestorePathMapper(static_cast<long long>(jobId));
  if (!m_syncPathMapper) {
    return FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, -1,
                                   "Failed to instantiate CSyncRestorePathMapper, Memory Error!!!");
  }
  const int result = m_syncPathMapper->InitSyncRestore();
  if (result == -1) {
    delete m_syncPathMapper;
    m_syncPathMapper = nullptr;
    return FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, -1,
                                   "Critical error while initializing SYNC_RESTORE");
  }
  if (result == 1) {
    delete m_syncPathMapper;
    m_syncPathMapper = nullptr;
    return CZuError::Success();
  }
  if (result == 0) m_syncRestore = true;
  return CZuError::Success();
}

CZuError FclRestoreUNIX::lockSyncScan() {
  if (!m_syncPathMapper || !m_syncPathMapper->ShouldPreserveModifiedFiles()) {
    return CZuError::Success();
  }
  const std::string name = SXSyncMisc::syncSubClientMutexName(0);
  KyNamedMutex* lock = new (std::nothrow) KyNamedMutex(name.c_str());
  if (!lock) {
    return FXErrorUtil::ErrorEventMessage(KY_CODE_LOCATION, kErrAllocation,
                                          "unable allocate mutex object for sync lock");
  }
  {
    auto_lock guard(&m_syncLockGuard, true);
    delete m_syncScanLock;
    m_syncScanLock = lock;
  }
  if (!lock->isValid()) {
    return FXErrorUtil::ErrorEventMessage(KY_CODE_LOCATION, kErrAllocation,
                                          "unable allocate mutex object for sync lock: %s",
                                          lock->lastError().c_str());
  }

  KYPlatformInfo settings;
  unsigned long seconds = 0;
  const bool limited = settings.getNumber(kSection, "", &seconds) ||
                       settings.getNumber(kSection, kLockTimeoutKey, &seconds);
  if (limited) {
    if (seconds < kMinLockTimeoutSeconds) seconds = kMinLockTimeoutSeconds;
    KY_LOG(1, 0, "Timeout for sync lock set to %ld seconds", static_cast<long>(seconds));
  } else {
    seconds = kDefaultLockTimeoutSeconds;
    KY_LOG(1, 0, "Timeout for sync lock set to %ld seconds (the default)",
           static_cast<long>(seconds));
  }
  const bool acquired = lock->lock(seconds * 1000UL);
  if (!acquired && kyProcessStopRequested()) {
    return FXErrorUtil::ErrorEventMessage(KY_CODE_LOCATION, kEvLockTimeout,
                                          "stopped while another sync operation held the lock");
  }
  if (!acquired) {
    return FXErrorUtil::ErrorEventMessage(KY_CODE_LOCATION, kEvLockTimeout,
                                          "timeout: another sync operaton is running");
  }
  KY_LOG(0, 0, "Suspending Sync Scan Check");
  return CZuError::Success();
}

CZuError FclRestoreUNIX::unLockSyncScan() {
  if (!m_syncPathMapper || !m_syncPathMapper->ShouldPreserveModifiedFiles()) {
    return CZuError::Success();
  }
  auto_lock guard(&m_syncLockGuard, true);
  if (m_syncScanLock) {
    m_syncScanLock->unlock();
    delete m_syncScanLock;
    m_syncScanLock = nullptr;
    KY_LOG(0, 0, "Resuming Sync Scan Check");
  }
  return CZuError::Success();
}

bool FclRestoreUNIX::IsSyncScanLocked() {
  auto_lock guard(&m_syncLockGuard, true);
  return m_syncScanLock && m_syncScanLock->isLocked();
}
