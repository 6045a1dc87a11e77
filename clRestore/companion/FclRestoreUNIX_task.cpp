// The job's restore task object, made once and cached in the companion. Made on the host thread
// during initialisation; later read by handlers on the process and reader threads.
#include <unistd.h>

#include <boost/shared_ptr.hpp>
#include <new>
#include <string>

#include "FclRestore.h"
#include "FclRestoreUNIX.h"
#include "foundation/CZuError.h"
#include "foundation/FXErrorUtil.h"
#include "log/LogWriter.h"
#include "options/EvTask.h"
#include "options/KyJobFile.h"

namespace {
// Win32-style code of a task object that cannot be had.
constexpr int kErrNoTask = 14;
}  // namespace

CZuError FclRestoreUNIX::getRestoreTaskObject(long long jobId, boost::shared_ptr<EvRstTask>& task,
                                              bool fetchContent) {
  const unsigned long long logJob = m_owner ? m_owner->logJobId() : 0;
  if (m_restoreTask) {
    if (m_restoreTaskFetched || m_restoreTaskFetched == fetchContent) {
      KY_LOG(2, logJob, "Reusing cached EvRstTask with m_bFetchContent=%s",
             m_restoreTaskFetched ? "true" : "false");
      task = m_restoreTask;
      return CZuError::Success();
    }
    m_restoreTask.reset();
  }
  if (jobId < 1 && m_owner) jobId = m_owner->getJobID();

  KY_LOG(2, logJob, "Fetching EvRstTask with bFetchContent=%s", fetchContent ? "true" : "false");
  // The job services hold a job's task as its job file: a job without one has no task to fetch.
  const std::string jobFile = KyJobFile::pathFor(static_cast<unsigned long long>(jobId));
  if (jobId < 1 || ::access(jobFile.c_str(), R_OK) != 0) {
    return FXErrorUtil::ErrorWin32(KY_CODE_LOCATION, kErrNoTask,
                                   "Restore task of job %lld not found (job file [%s])", jobId,
                                   jobFile.c_str());
  }
  EvRstTask* made = new (std::nothrow) EvRstTask(jobId, 0, nullptr, false, fetchContent);
  if (!made) {
    return FXErrorUtil::ErrorWin32(KY_CODE_LOCATION, kErrNoTask,
                                   "Allocation has failed for Restore Task object");
  }
  m_restoreTask.reset(made);
  m_restoreTaskFetched = fetchContent;
  task = m_restoreTask;
  KY_LOG(2, logJob, "Fetching EvRstTask done with bFetchContent=%s",
         fetchContent ? "true" : "false");
  return CZuError::Success();
}
