// The results file of a restore: opened and begun at set parameters, ended at restore end. The
// item lines between are written with the per-item results.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "FSRRecords.h"
#include "FclAppTypes.h"
#include "FclRestore.h"
#include "FclRestoreCodes.h"
#include "FclRestoreUNIX.h"
#include "FsRestoreRestart.h"
#include "archive/StoreResults.h"
#include "auto_lock.h"
#include "log/LogWriter.h"
#include "settings/KyPrivatePath.h"

namespace {
const char* const kSyncRestoreMarker = "syncrestore";

// Application types whose results file is written raw, by the session itself.
bool isByJobAppType(unsigned long appType) { return kyIsDatabaseAppType(appType); }

}  // namespace

int FclRestore::openResultsFile() {
  const unsigned long long job = logJobId();
  if (!m_storeResults) return 0;
  char line[128];
  const bool byJob = isByJobAppType(getAppType());
  if (byJob || isDistributedRestore()) {
    std::string path;
    if (m_storeResults->openRaw(RESULTS_FILE_RESTORE, path) != 0) {
      KY_LOG_ERROR(job, "Could not open file for restore results");
      delete m_storeResults;
      m_storeResults = nullptr;
    }
    if (!path.empty()) {
      if (m_rawResultsFile) std::fclose(m_rawResultsFile);
      // Never through a link planted in the job's folder.
      m_rawResultsFile = kyOpenPrivateFile(path, false, true);
      if (!m_rawResultsFile) {
        KY_LOG_ERROR(job, "Could not open file for restore results");
        delete m_storeResults;
        m_storeResults = nullptr;
      } else {
        m_rawResultsMode = 1;
        KY_LOG(3, job, "Setting rawMode to True");
      }
    }
    std::snprintf(line, sizeof line,
                  byJob ? "BeginIndexedRestore pid:%d" : "BeginDistributedRestore pid:%d",
                  static_cast<int>(getpid()));
    if (m_storeResults && m_rawResultsFile) {
      std::fprintf(m_rawResultsFile, "%s\n", line);
      std::fflush(m_rawResultsFile);
    }
  } else {
    if (m_storeResults->openFile(RESULTS_FILE_RESTORE, true, false) != 0) {
      KY_LOG_ERROR(job, "Could not open file for restore results");
      delete m_storeResults;
      m_storeResults = nullptr;
    }
    std::snprintf(line, sizeof line, "BeginIndexedRestore pid:%d", static_cast<int>(getpid()));
    if (m_storeResults && m_storeResults->putLine(line, true) != 0) {
      KY_LOG_ERROR(job, "Failed to save the restore result");
    }
  }

  // The sync-restore marker, made anew for every sync restore.
  const unsigned long long options = m_setParams ? m_setParams->options : 0;
  if (!(options & kOptNoResults) && IsSyncRestore() && m_storeResults) {
    const std::string directory = m_storeResults->getDirectory();
    if (!directory.empty()) {
      const std::string marker =
          directory + (directory.back() == '/' ? "" : "/") + kSyncRestoreMarker;
      unlink(marker.c_str());
      // Made anew: O_EXCL, so that nothing put there between the unlink and the open is used.
      FILE* file = kyOpenPrivateFile(marker, true);
      if (!file) {
        KY_LOG_ERROR(job, "Failed to create file '%s' to indicate SYNC_RESTORE", marker.c_str());
      } else {
        std::fclose(file);
      }
    }
  }
  return 1;
}

void FclRestore::flushResultsAndRestart() {
  if (m_rawResultsFile) std::fflush(m_rawResultsFile);
  // The restart record is written at most once a mebibyte; what was restored since must not be
  // restored again by the rerun.
  // Under the results lock, as every update of the record (the host's, at each result).
  auto_lock results(m_internal ? &m_internal->GetResultLock() : nullptr, true);
  if (m_restart && !m_restart->flush()) {
    KY_LOG_ERROR(logJobId(), "Could not write the restart information");
  }
}
