// The normal end of a restore: deferred folder times, totals, the end to the storage side, the
// partial-restore file, the end line of the results file and the final progress.
#include <unistd.h>

#include <boost/shared_ptr.hpp>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>

#include "FSRMessageTypes.h"
#include "FSRRecords.h"
#include "FclIdentity.h"
#include "FclRestore.h"
#include "FclRestoreCodes.h"
#include "FclRestoreUNIX.h"
#include "FsRestoreObjectsFactory.h"
#include "FsRestoreStatistics.h"
#include "SeekDecisionBase.h"
#include "appsvc/CRestoreTimestampHandler.h"
#include "archive/StoreResults.h"
#include "events/EvEvent.h"
#include "foundation/CZuError.h"
#include "jobs/KYJobClient.h"
#include "log/LogWriter.h"
#include "settings/KYPI_Focus.h"
#include "settings/KYPI_PlatformBase.h"
#include "settings/KyPrivatePath.h"

namespace {
constexpr unsigned long kAppTypeNoStorageEnd = 11;
constexpr unsigned long kAppTypeMySqlSnap = 104;

bool isIn(unsigned long value, std::initializer_list<unsigned long> list) {
  for (unsigned long v : list) {
    if (v == value) return true;
  }
  return false;
}

// Application types whose restore that restored nothing and failed something sets a cause.
bool failsWhenNothingRestored(unsigned long appType) {
  return isIn(appType, {17, 18, 19, 20, 21, 29, 36, 40, 48, 63, 64, 74, 134});
}

// Application types that get "PartialRestore.txt".
bool getsPartialRestoreFile(unsigned long appType) {
  return isIn(appType, {5, 22, 37, 61, 62, 80, 103, 135});
}

// Creates the job's sub-directory of the job-results directory (0 on success).
int CreateSubclientDir(const char* directory) {
  std::string why;
  if (kyMakePrivateDirectories(directory, &why)) return 0;
  KY_LOG_ERROR(0, "job-results folder refused: %s", why.c_str());
  return -1;
}

}  // namespace

void FclRestore::applyDeferredFolderTimes() {
  const unsigned long long job = logJobId();
  if (m_folderTimesApplied.exchange(true)) return;
  if (IsTimestampRestoreEnabled()) {
    // A distributed restore records its folders with its task id; they are set here as well.
    if (m_event) {
      m_event->Debug(__PRETTY_FUNCTION__, "Applying timestamps to the restored folders");
    }
    if (!InitializeRestoreTimestampHandler()) {
      KY_LOG_ERROR(job, "Cannot initialize RestoreTimestampHandler");
    } else {
      KY_LOG(2, job, "Setting the times of %zu restored folder(s)",
             GetRestoreTimestampHandler()->Count());
      // An impersonated restore sets them as its restore user, as it made them: a folder that
      // user may not change (one of root's at the destination) fails with its cause.
      const KyThreadIds user = fclRestoreUserIds();
      // Each folder's line: counted at its close, it is restored once its mode and times
      // are set, and failed (moved from the succeeded count) otherwise. Written as each is set,
      // so no outcome of every folder is kept.
      auto record = [this, job](const CTimestampOutcome& folder) {
        std::string name = folder.path;
        while (name.size() > 1 && name.back() == '/') name.pop_back();
        if (folder.error != 0) {
          KY_LOG_ERROR(job, "The mode or times of the folder '%s' could not be set: %s",
                       name.c_str(), std::strerror(folder.error));
          for (size_t i = 0; m_stats && i < folder.folders; ++i) m_stats->succeededItemFailed();
        }
        m_resultLineOnly = true;
        recordResultOffReader(name.c_str(),
                              folder.error == 0 ? 0 : static_cast<int>(kErrCloseFailure), 0, 0,
                              false, nullptr, std::string(), folder.reason);
        m_resultLineOnly = false;
      };
      CZuError error =
          GetRestoreTimestampHandler()->Apply(m_impersonating ? &user : nullptr, record);
      if (error.IsError()) {
        error.Push(KY_CODE_LOCATION, "Error applying timestamp: [%s]", error.AsString().c_str());
        KY_LOG_ERROR(job, "%s: %s", error.AsString(2).c_str(), error.AsString().c_str());
      } else if (m_event) {
        m_event->Debug(__PRETTY_FUNCTION__, "Successfully applied folder timestamps");
      }
    }
    boost::shared_ptr<CRestoreTimestampHandler>& handler = GetRestoreTimestampHandler();
    if (handler) {
      CZuError error = handler->Close();
      if (error.IsError()) {
        KY_LOG_ERROR(job, "Cannot close RestoreTimestampHandler : [%s]", error.AsString().c_str());
      }
    }
  }
}

void FclRestore::writeResultsEndLine() {
  const unsigned long long job = logJobId();
  if (m_resultsEndWritten.exchange(true)) return;
  if (m_storeResults) {
    char line[128];
    if (m_rawResultsMode == 0) {
      std::snprintf(line, sizeof line, "EndIndexedRestore pid:%d", static_cast<int>(getpid()));
      if (m_storeResults->putLine(line, false) != 0 || m_storeResults->closeFile() != 0) {
        KY_LOG_ERROR(job, "Failed to save the restore result");
      }
    } else if (m_rawResultsFile) {
      if (isDistributedRestore()) {
        std::snprintf(line, sizeof line, "EndDistributedRestore pid:%d",
                      static_cast<int>(getpid()));
      } else {
        std::snprintf(line, sizeof line, "EndRestoreByJob pid:%d MediaGrpId",
                      static_cast<int>(getpid()));
      }
      std::fprintf(m_rawResultsFile, "%s\n", line);
      if (std::fclose(m_rawResultsFile) != 0) {
        KY_LOG_ERROR(job, "Failed to save the restore result");
      }
      m_rawResultsFile = nullptr;
    }
  }
}

bool FclRestore::InitializeRestoreTimestampHandler() {
  boost::shared_ptr<CRestoreTimestampHandler>& slot = GetRestoreTimestampHandler();
  if (slot) return true;
  CRestoreTimestampHandler* handler = new (std::nothrow) CRestoreTimestampHandler(
      static_cast<unsigned long>(m_initData ? m_initData->ostrelNumber : 0), getJobID(),
      m_jobCtrlClient, m_storeResults);
  // Past its bound, the folders held wait in a spill file in the job's own folder.
  if (handler && m_storeResults) handler->SetSpill(m_storeResults->getDirectory());
  if (handler) slot.reset(handler);
  return static_cast<bool>(slot);
}

bool FclRestore::OnMsgRestoreEnd() {
  const unsigned long long job = logJobId();
  const unsigned long appType = getAppType();
  // Every archive is closed and its reader gone: an item still open never got its end of file,
  // and its result must reach the results file, which this step closes.
  if (int(m_readerRunning) == 0) {
    // The reader ended: the state of its last item is this thread's now.
    kyReaderThread.assertOnThread();
    closeItemLeftOpen(true);
    // So is a container file whose extents did not all come.
    failUnfinishedContainers();
    // And every item asked for that no archive brought.
    failItemsNotStreamed(UINT64_MAX, kErrNotInStream, "no archive brought it");
  }
  const unsigned long long succeeded = m_stats ? m_stats->getNumFilesSucceeded() : 0;
  const unsigned long long skipped = m_stats ? m_stats->getNumFilesSkipped() : 0;
  const unsigned long long failed = m_stats ? m_stats->getNumFilesFailed() : 0;

  // 1.
  if (m_internal->IsFsBlockLevelLiveRestore() || isDistributedRestore()) {
    if (m_initData) m_initData->numFiles = succeeded + skipped + failed;
    if (appType == kAppTypeMySqlSnap) {
      KY_LOG(0, job, " MySql Snap stop operation ");
      OnMsgJobEnd(nullptr);
    }
  }

  // 2. Deferred folder times.
  applyDeferredFolderTimes();
  // After a stop, the items of the archive files it kept from being read were never asked for:
  // they were not reached either (after the folders, which get their results above).
  if (m_stopReceived != 0 && int(m_readerRunning) == 0) {
    recordItemsNeverAsked(kErrStoppedBefore, "");
  }

  // 3. Totals.
  const char* subclient =
      (m_initData && m_initData->subclientName) ? m_initData->subclientName : "";
  KY_LOG(0, job, "Restore on client [%s] subclient [%s] completed...",
         m_clientHostName ? m_clientHostName : "", subclient);
  KY_LOG(0, job, "File Statistics: Total [%ld], Succeeded [%ld], Skipped [%ld] Failed [%ld]",
         static_cast<long>(m_initData ? m_initData->numFiles : 0), static_cast<long>(succeeded),
         static_cast<long>(skipped), static_cast<long>(failed));
  KY_LOG(0, job, "Byte Statistics: Total [%lld], Succeeded [%lld], Failed [%lld]",
         static_cast<long long>(m_stats ? m_stats->getNumBytes() : 0),
         static_cast<long long>(m_stats ? m_stats->getNumBytesSucceeded() : 0),
         static_cast<long long>(m_stats ? m_stats->getNumBytesFailed() : 0));

  // 4. The end to the storage side.
  KY_LOG(0, job, "sending FSR_MSG_RESTORE_END to FSRestoreHead");
  if (m_seekDecision) m_seekDecision->printStats();
  if (appType != kAppTypeNoStorageEnd) sendMsgToRestoreHead(FSR_MSG_RESTORE_END);

  // 5. An application restore that restored nothing (not for want of an archive file that
  // could not be opened, which its event said).
  if (failsWhenNothingRestored(appType) && succeeded == 0 && failed != 0 && !m_archiveNotOpened) {
    KY_LOG(4, job, "setting JPR for failure");
    if (m_jobClientReady && m_rstJobClient && getGreenplumRestoreOption() == 0) {
      m_rstJobClient->setPendingCause(kErrNothingRestored, nullptr, false, 300);
    }
  }

  // 6. The partial-restore file.
  if (getsPartialRestoreFile(appType)) {
    char directory[1025];
    char fileName[1025];
    std::memset(directory, 0, sizeof directory);
    std::memset(fileName, 0, sizeof fileName);
    const std::string client =
        m_clientName.empty() ? KYPI_Focus::getFocusClientName(true) : m_clientName;
    const std::string results = KYPI_Helvane::getJobResultsDirectory(client);
    const int length = std::snprintf(directory, sizeof directory,
                                     "%s%sKY_JobResults%s%ld%s0%s%lld%s", results.c_str(), "/", "/",
                                     static_cast<long>(m_initData ? m_initData->ostrelNumber : 0),
                                     "/", "/", static_cast<long long>(getJobID()), "/");
    if (!results.empty() && length > 0 && static_cast<size_t>(length) < sizeof directory &&
        CreateSubclientDir(directory) == 0) {
      const int nameLength =
          std::snprintf(fileName, sizeof fileName, "%sPartialRestore.txt", directory);
      // Written anew for the job, never through a link left in its folder.
      if (nameLength > 0 && static_cast<size_t>(nameLength) < sizeof fileName) unlink(fileName);
      FILE* file = (nameLength > 0 && static_cast<size_t>(nameLength) < sizeof fileName)
                       ? kyOpenPrivateFile(fileName, true, true)
                       : nullptr;
      if (file) {
        std::fprintf(
            file, "%llu %llu %ld\n",
            static_cast<unsigned long long>(m_stats ? m_stats->getNumBytesSucceeded() : 0),
            static_cast<unsigned long long>(m_stats ? m_stats->getNumCompBytesSucceeded() : 0),
            static_cast<long>(succeeded));
        std::fclose(file);
        KY_LOG(4, job, "Created the file <%s>", fileName);
      }
    }
  }

  // 7. Indexed results: the end line, a reboot request and the final progress.
  if (m_factory && (m_factory->getOptions() & kOptIndexedResults)) {
    const bool reboot = m_factory->isReboot() != 0;
    if (reboot) {
      KY_LOG(0, job, "Reboot [%s] to complete restoration of locked files",
             m_clientHostName ? m_clientHostName : "");
    }
    writeResultsEndLine();
    if (reboot) sendMsgToFIR(FSR_MSG_REBOOT_NEEDED);
    updateRestoreProgress(1);
  }

  // 8.
  terminateReceiveMsgsThread();
  terminateProcessMsgsThread();
  return true;
}
