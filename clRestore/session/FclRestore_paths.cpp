// Source and destination paths: the source-path table, its order, and the objects factory built
// when the last source path has arrived.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CSyncRestorePathMapper.h"
#include "ClExceptError.h"
#include "FSRMessageTypes.h"
#include "FSRRecords.h"
#include "FclRestore.h"
#include "FclRestoreCodes.h"
#include "FclRestoreUNIX.h"
#include "FsRestoreInodeTable.h"
#include "FsRestoreObjectsFactory.h"
#include "FsRestoreRestart.h"
#include "FsRestoreStatistics.h"
#include "FsRestoreUnixObjectsFactory.h"
#include "archive/StoreResults.h"
#include "events/EvEvent.h"
#include "foundation/CZuError.h"
#include "foundation/FXPath.h"
#include "foundation/FXString.h"
#include "jobs/KYJobClient.h"
#include "log/LogWriter.h"

namespace {

constexpr unsigned long kAppTypePostgres = 125;
const char* const kCacheDbMoniker = "/%CACHEDB%";
const char* const kCacheDbPrefix = "/%CACHEDB%/";
const char* const kSiloMarker = "\\KY_SIDB\\";

void freeTable(FSRSrcPath* table, std::size_t count) {
  if (!table) return;
  for (std::size_t i = 0; i < count; ++i) std::free(table[i].path);
  std::free(table);
}

}  // namespace

FclRestore::SrcPathTableOwner::~SrcPathTableOwner() { freeTable(table, count); }

void FclRestore::SrcPathTableOwner::reset(FSRSrcPath* newTable, std::size_t newCount) {
  freeTable(table, count);
  table = newTable;
  count = newTable ? newCount : 0;
}

std::size_t FclRestore::heldSrcPathCount() const {
  if (m_srcPaths == nullptr) return 0;
  if (m_srcPaths == m_srcPathsOwned.table) return m_srcPathsOwned.count;
  if (m_factory != nullptr && m_srcPaths == m_factory->getSrcPaths()) {
    return static_cast<std::size_t>(std::max(0, m_factory->getNumSrcPaths()));
  }
  return 0;
}

FSRSrcPath* FclRestore::SrcPathTableOwner::release() {
  FSRSrcPath* out = table;
  table = nullptr;
  count = 0;
  return out;
}

void FclRestore::sortPathnames(FSRSrcPath* table) {
  m_caseSensitive = true;
  if (!table || !m_setParams) return;
  // The factory finds an item's source path by a component-wise binary search; a byte-wise order
  // would hide entries from it (docs/path-translation.md), so the table is put in its order.
  std::qsort(table, static_cast<std::size_t>(m_setParams->numSrcPaths), sizeof(FSRSrcPath),
             FsRestoreUnixObjectsFactory::sortCmpFunc);
}

void FclRestore::sortPathnamesCase(FSRSrcPath* table) {
  m_caseSensitive = false;
  if (!table || !m_setParams) return;
  std::qsort(table, static_cast<std::size_t>(m_setParams->numSrcPaths), sizeof(FSRSrcPath),
             FsRestoreUnixObjectsFactory::sortCmpFuncCase);
}

bool FclRestore::OnMsgDestPath(FSRDestPath* path) {
  if (!path) return false;
  m_destPathsById[static_cast<unsigned long>(path->destId)] = path->path ? path->path : "";
  return true;
}

bool FclRestore::OnMsgSrcPath(FSRSrcPath* msg) {
  const unsigned long long job = logJobId();
  if (!msg) return false;
  const int index = static_cast<int32_t>(static_cast<uint32_t>(msg->index & 0xFFFFFFFFu));
  const char* text = msg->path;

  // The table is sized by set parameters and handed to the factory at the last entry: an entry
  // that does not fit it, or that comes too late, must not be written anywhere.
  const char* refusal = nullptr;
  if (m_factory) {
    refusal = "arrived after the objects factory was built";
  } else if (!m_srcPaths || m_srcPaths != m_srcPathsOwned.table || !m_setParams) {
    refusal = "arrived without a source-path table";
  } else if (index < 0 || static_cast<std::size_t>(index) >= m_srcPathsOwned.count) {
    refusal = "has an index outside the source-path table";
  } else if (!text) {
    refusal = "has no path";
  }
  if (refusal) {
    KY_LOG_ERROR(job, "Source path [%s] with index %d %s (%llu entries); rejected",
                 text ? text : "", index, refusal,
                 static_cast<unsigned long long>(m_srcPathsOwned.count));
    sendMsgToFIR(FSR_MSG_FAILURE);
    return false;
  }

  // 1. Cache-DB moniker.
  if (!m_internal->IsCacheDBRestore()) {
    if (FXPath::IsSamePathAs(text, kCacheDbMoniker)) {
      m_internal->SetCacheDBRestore(true);
      KY_LOG(0, job, "srcPath matches Cache DB Moniker, this IS FULL Cache DB Restore");
    } else if (FXString::CompareLeftNoCase(text, kCacheDbPrefix) == 0) {
      m_internal->SetCacheDBRestore(true);
      KY_LOG(0, job, "Found CACHEDB MONIKER in srcPath, this IS PARTIAL Cache DB Restore");
    }
  }
  // 2. Database paths of a restore from a multiplexed backup.
  if (isDBRestoreFromMultiplexedBackup()) getDBPathRestoreList().push_back(text);

  // 3. and 4. The working path.
  const bool syncRestore = m_internal->IsSyncRestore();
  std::string working;
  if (syncRestore && GetSyncPathMapper()) {
    working = GetSyncPathMapper()->InitSrcPath(text);
  } else {
    working = text;
  }
  if (text[0] != '/' && !syncRestore) {
    windowsPathToUnixPath(text, working, m_setParams->options);
  }
  // 5. The endpoint sync proxy connection always answers success: nothing to do here.

  // 6. Owner of restored items.
  const char* destDir = m_setParams->destination ? m_setParams->destination : "";
  const bool takeOwnerFromDest =
      IsVallowRestore() ||
      (isRunningOnPersonalWorstationClient() && (m_setParams->options & kOptDestinationGiven) &&
       !IsVallowRestore() && !syncRestore && !IsVallowSyncRestore());
  if (takeOwnerFromDest) {
    unsigned long long uid = 0;
    unsigned long long gid = 0;
    m_internal->GetRestoreDestinationUIDGID(uid, gid);
    m_internal->PickUIDGIDFromDestDir(destDir, uid, gid);
    m_internal->SetRestoreDestinationUIDGID(uid, gid);
  }

  // 7. The entry. A repeated index replaces the earlier path.
  FSRSrcPath& entry = m_srcPaths[index];
  std::free(entry.path);
  entry.path = nullptr;
  if (m_internal->IsRefCopyRestore()) {
    std::string refCopy;
    m_internal->GetRefCopyPath(working.c_str(), refCopy);
    entry.path = myStrdup(refCopy.c_str());
    msg->stripLevel = 0;
    entry.stripLevel = 0;
  } else {
    entry.path = myStrdup(working.c_str());
    entry.stripLevel = msg->stripLevel;
  }
  // 8. Silo paths keep the marker folder in Unix form.
  if (GetSiloJobFlag() && entry.path && std::strstr(entry.path, kSiloMarker)) {
    for (char* p = entry.path; *p; ++p) {
      if (*p == '\\') *p = '/';
    }
    KY_LOG(0, job, "Converted [%s] to [%s]", text, entry.path);
  }
  // 9. PostgreSQL restores strip one level more.
  if (getAppType() == kAppTypePostgres) {
    KY_LOG(0, job, "PostGres src path index %d | path %s", index, entry.path ? entry.path : "");
    entry.stripLevel = msg->stripLevel + 1;
  }
  // 10. and 11.
  entry.index = static_cast<uint64_t>(static_cast<int64_t>(index));
  KY_LOG(0, job, "Strip Level = %lu Source Path = %s", static_cast<unsigned long>(msg->stripLevel),
         entry.path ? entry.path : "");

  // 12. The last entry builds the factory.
  if (m_setParams->numSrcPaths != m_srcPathsOwned.count ||
      static_cast<unsigned long long>(index) != m_setParams->numSrcPaths - 1) {
    return true;
  }
  if (!IsAutoScaleIndexRestore()) sortPathnames(m_srcPaths);

  const int count = static_cast<int>(m_srcPathsOwned.count);
  FSRSrcPath* table = m_srcPathsOwned.release();
  try {
    m_factory = createObjectsFactory(table, count, destDir, m_setParams->options, m_destPathsById);
    // Past its bound, the hard-link first names held wait in a spill file in the job's folder.
    auto* unixFactory = dynamic_cast<FsRestoreUnixObjectsFactory*>(m_factory);
    if (unixFactory != nullptr && m_storeResults) {
      unixFactory->inodeTable()->setSpill(m_storeResults->getDirectory());
    }
    if (!m_factory) {
      // The hook took nothing over: the table stays the session's.
      m_srcPathsOwned.table = table;
      m_srcPathsOwned.count = static_cast<std::size_t>(count);
    }
    const char* reserved = m_initData ? m_initData->reserved : nullptr;
    if (m_factory && reserved) {
      FsRestoreObjectsFactory::RestoreStart start;
      start.reservedOptions = reserved;
      start.jobId = getJobID();
      start.logJob = job;
      start.distributedCopy = IsVLRBackupCopyMultiStreamRestore();
      if (start.distributedCopy) {
        start.rawDeviceMapping = m_internal->GetBackupCopyRawDeviceNameMapping();
        start.deviceConfigFile = m_internal->GetBlockDeviceConfigFile();
      }
      if (!m_factory->checkBeforeRestore(start)) {
        const std::string cause = m_factory->checkFailureCause();
        const std::string reason =
            "Restore: SizeCheck failed" + std::string(cause.empty() ? " " : ": ") + cause;
        failJob(reason.c_str(), kErrSizeCheckFailed, JobStop::ByCaller);
        sendMsgToFIR(FSR_MSG_FAILURE);
        terminateOnFatalError();
        return false;
      }
    }
  } catch (const ClExceptError& error) {
    if (m_event) m_event->CriticalEvent(static_cast<unsigned int>(error.getErrCode()), job);
    KY_LOG_ERROR(job,
                 "Exception error in FsRestoreUnixObjectsFactory constructo, Error code = [%lx], "
                 "subcode = [%lx]",
                 static_cast<unsigned long>(static_cast<unsigned int>(error.getErrCode())),
                 static_cast<unsigned long>(static_cast<unsigned int>(error.getErrSubcode())));
    failJob(
        "Restore: an exception occurred in FsRestoreUnixObjectsFactory constructor. "
        "Please contact Veltrane support.",
        kErrFactoryException, JobStop::ByCaller);
    // A factory whose construction threw has freed the table it was given; a built one frees
    // it with itself. Either way the session keeps no pointer into it.
    delete m_factory;
    m_factory = nullptr;
    if (m_srcPathsOwned.table != m_srcPaths) m_srcPaths = nullptr;
    return false;
  }

  if (!m_factory) {
    if (m_event) m_event->CriticalEvent(kErrAllocation, job);
    KY_LOG_ERROR(job, "Could not alloc memory for FsRestoreUnixObjectsFactory object");
    failJob("Restore: Insufficient memory for process execution.", kErrAllocation,
            JobStop::ByCaller);
    return false;
  }

  if (m_setParams->options & kOptKeepRestartInfo) {
    FsRestoreRestart* restart = new FsRestoreRestart();
    if (!restart->init(m_initData ? m_initData->ostrelNumber : 0, getJobID(), &m_restartCounters)) {
      if (m_event) m_event->MajorEvent(kEvRestartNotInitialised, job);
      // The restore goes on without restart information; the log says why.
      KY_LOG_ERROR(job, "Could not initialize FsRestoreRestart object: %s",
                   restart->getFailure().c_str());
      delete restart;
      return false;
    }
    delete m_restart;
    m_restart = restart;
    m_restartFileNum = m_restart->getRestartFileNum();
  }

  CZuError mounted = m_internal->MountShares(m_srcPaths, count, nullptr, m_rstJobClient);
  if (mounted.IsError()) {
    char reason[2048];
    std::snprintf(reason, sizeof reason, " [%s] [%s]",
                  ShouldAutoMountShare() ? "Source" : "Destination", mounted.AsString(2).c_str());
    KY_LOG_ERROR(job, "%s", reason);
    if (m_rstJobClient) {
      *m_rstJobClient << static_cast<const char*>(reason);
      m_rstJobClient->setPendingCauseAndEvent(kErrShareNotMounted, 9, nullptr, false, 300);
    }
    terminateOnFatalError();
    m_jobFailed = 1;
    return false;
  }
  return true;
}
