// Prevent-overwrite check: a job may forbid restoring into a destination directory that already
// holds something, except when it is a restart of a run that put its own items there.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/shared_ptr.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "FSRRecords.h"
#include "FclIdentity.h"
#include "FclRestore.h"
#include "FclRestoreCodes.h"
#include "FclRestoreUNIX.h"
#include "archive/StoreResults.h"
#include "foundation/CZuError.h"
#include "foundation/KyIds.h"
#include "log/LogWriter.h"
#include "options/EvTask.h"
#include "settings/KyPrivatePath.h"

namespace {

constexpr unsigned int kJobOptionCanOverwrite = 120013;
const char* const kRestartMarker = "SkipPreventOverwriteOnRestart";

std::string markerPath(const std::string& directory) {
  if (directory.empty()) return std::string();
  return directory + (directory.back() == '/' ? "" : "/") + kRestartMarker;
}

}  // namespace

bool FclRestore::IsPreventOverwriteFailJob(const char* destDir) {
  const unsigned long long job = logJobId();

  // 1. The job's restore task. The companion may not hold one; the options are then read from
  // the job itself, so that an unreadable task never lets the check pass by itself.
  boost::shared_ptr<EvRstTask> task;
  CZuError error = m_internal->getRestoreTaskObject(getJobID(), task, false);
  if (error.IsError()) KY_LOG_ERROR(job, "%s", error.AsString().c_str());
  if (!task) task.reset(new EvRstTask(getJobID()));

  // 2. Sync and endpoint restores write into their own folders.
  if (IsVallowSyncRestore() || IsSyncRestore() || IsVallowRestore()) return false;

  // 3. A restarted job finds its own items.
  {
    StoreResults store(static_cast<unsigned int>(m_initData ? m_initData->ostrelNumber : 0),
                       getJobID(), true, nullptr);
    const std::string marker = markerPath(store.getDirectory());
    // Only a marker this restore made counts: a file or link planted there by someone else
    // would switch the check off.
    if (!marker.empty() && kyIsTrustedMarkerFile(marker)) {
      KY_LOG(0, job, "PreventOverwrite hook file %s is present. It is a restart job",
             marker.c_str());
      return false;
    }
  }

  // 4. Only a job that says it cannot overwrite is checked. A value that is there but cannot be
  // read as a number is taken as "cannot overwrite": the check then fails safe.
  int canOverwrite = -1;
  const int rc = task->getOptionInt(kJobOptionCanOverwrite, canOverwrite);
  KY_LOG(4, job, "Can overwrite = %d, retcode = %d", canOverwrite, rc);
  if (rc == KY_TASK_ERR_MALFORMED) {
    KY_LOG_ERROR(job, "Job option %u is not a number; overwriting is taken as forbidden",
                 kJobOptionCanOverwrite);
    canOverwrite = 0;
  } else if (rc != 0 || canOverwrite != 0) {
    return false;
  }

  // 5. and 6. The destination. Only a destination that is not there passes without a look; one
  // that cannot be read for any other reason fails the job rather than be overwritten unseen.
  const char* dir = destDir ? destDir : "";
  DIR* reader = opendir(dir);
  if (!reader) {
    const int why = errno;
    if (why == ENOENT) {
      KY_LOG(4, job, "destDir %s does not exist.", dir);
      return false;
    }
    if (why == EACCES) {
      KY_LOG_ERROR(job,
                   "Prevent restore overwrite is enabled. Permission denied on destDir %s. Fail "
                   "the restore.",
                   dir);
      return true;
    }
    KY_LOG_ERROR(job,
                 "Prevent restore overwrite is enabled. Cannot read destDir %s: %s. Fail the "
                 "restore.",
                 dir, std::strerror(why));
    return true;
  }
  int entries = 0;
  bool readFailed = false;
  while (entries < 3) {
    errno = 0;
    struct dirent* entry = readdir(reader);
    if (!entry) {
      readFailed = errno != 0;
      break;
    }
    ++entries;
  }
  closedir(reader);
  if (readFailed) {
    KY_LOG_ERROR(job,
                 "Prevent restore overwrite is enabled. Cannot read destDir %s. Fail the restore.",
                 dir);
    return true;
  }
  if (entries <= 2) {
    KY_LOG(4, job, "destDir %s is empty.", dir);
    return false;
  }
  KY_LOG_ERROR(
      job, "Prevent restore overwrite is enabled. destDir %s is not empty. Fail the restore.", dir);
  return true;
}

void FclRestore::CreateSkipPreventOverwriteOnRestartFile() {
  // At most one attempt per loaded library, whatever the number of sessions.
  static bool createHookFile = true;
  const unsigned long long options = m_setParams ? m_setParams->options : 0;
  if (!(options & kOptDestinationGiven) || !createHookFile ||
      (options & (kOptNoResults | kOptSynthFull))) {
    return;
  }
  createHookFile = false;
  if (IsVallowSyncRestore() || IsSyncRestore() || IsVallowRestore()) return;
  if (!m_storeResults) return;
  const std::string directory = m_storeResults->getDirectory();
  if (directory.empty()) {
    KY_LOG_ERROR(logJobId(), "Failed to get restore result directory");
    return;
  }
  const std::string marker = markerPath(directory);
  KY_LOG(4, logJobId(), "Creating hook file %s", marker.c_str());
  // The marker is the service's, in the service's job-results folder: made with its ids on
  // this thread for this call, whoever the items are written as.
  std::unique_ptr<KyScopedThreadIds> service;
  if (m_impersonating && kyCurrentThreadIds().euid != uid_orig) {
    service = std::make_unique<KyScopedThreadIds>(fclAgentIds());
    if (service->error() != 0) {
      KY_LOG_ERROR(logJobId(), "Failed to create hook file %s: switching to uid [%d] failed: %s",
                   marker.c_str(), static_cast<int>(uid_orig), std::strerror(service->error()));
      return;
    }
  }
  // O_EXCL and O_NOFOLLOW: a link planted at the marker's place is never written through; a
  // marker left by this job's earlier run stays as it is.
  FILE* file = kyOpenPrivateFile(marker, true);
  if (!file && errno == EEXIST && kyIsTrustedMarkerFile(marker)) return;
  if (!file) {
    KY_LOG_ERROR(logJobId(), "Failed to create hook file %s", marker.c_str());
    return;
  }
  std::fclose(file);
}
