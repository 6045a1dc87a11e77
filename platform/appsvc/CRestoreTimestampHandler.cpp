#include "appsvc/CRestoreTimestampHandler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "fs/KyRestoreFs.h"
#include "fs/ScopedFd.h"

CRestoreTimestampHandler::CRestoreTimestampHandler(unsigned long ostrelNumber, long long jobId,
                                                   KYJobCtrlClient* jobCtrlClient,
                                                   StoreResults* store)
    : m_ostrelNumber(ostrelNumber),
      m_jobId(jobId),
      m_jobCtrlClient(jobCtrlClient),
      m_store(store) {}

bool CRestoreTimestampHandler::HowAdded(const std::string& path, int& taskId,
                                        bool& longPath) const {
  for (const Entry& entry : m_entries) {
    if (entry.data.path != path) continue;
    taskId = entry.taskId;
    longPath = entry.longPath;
    return true;
  }
  return false;
}

CZuError CRestoreTimestampHandler::Apply(const KyThreadIds* user) {
  std::vector<Entry> order = m_entries;
  // A folder's time is set after its sub-folders', which would otherwise change it again.
  std::stable_sort(order.begin(), order.end(), [](const Entry& a, const Entry& b) {
    return a.data.path.size() > b.data.path.size();
  });
  CZuError first;
  for (const Entry& stored : order) {
    const CTimestampData& entry = stored.data;
    // Through the restored-path walk: a link this restore made on the way (a folder replaced
    // by a link later in the stream) is never followed, so no time outside it changes.
    CTimestampOutcome outcome;
    outcome.path = entry.reportPath.empty() ? entry.path : entry.reportPath;
    std::string call;
    std::unique_ptr<KyScopedThreadIds> identity;
    if (user != nullptr && !entry.asService) {
      identity = std::make_unique<KyScopedThreadIds>(*user);
      if (identity->error() != 0) {
        outcome.error = identity->error();
        outcome.reason = "switching to the restore user (uid " + std::to_string(user->euid) +
                         ") for " + entry.path + ": " + std::strerror(outcome.error);
        if (!first.IsError()) {
          first =
              CZuError(-1, CZuError::KIND_ERRNO, outcome.error, KY_CODE_LOCATION, outcome.reason);
        }
        m_outcomes.push_back(outcome);
        continue;
      }
    }
    if (user != nullptr && entry.asService) {
      // A folder the restore made and gave its owner with the service's ids: set through its
      // own descriptor, and only while it still belongs to that owner (a folder of anyone else
      // renamed into its place meanwhile is left as it is).
      ScopedFd dir(KyRestoreFs::openDirectory(entry.path.c_str()));
      struct stat now;
      struct timespec stamps[2] = {{static_cast<time_t>(entry.accessSeconds), 0},
                                   {static_cast<time_t>(entry.modifySeconds), 0}};
      if (!entry.accessKnown) stamps[0].tv_nsec = UTIME_OMIT;
      if (!dir.valid() || ::fstat(dir.get(), &now) != 0) {
        outcome.error = errno;
        call = "open(";
      } else if (static_cast<unsigned long long>(now.st_uid) != entry.serviceOwner) {
        outcome.error = EPERM;
        outcome.reason = entry.path + ": not the folder this restore made (it belongs to uid " +
                         std::to_string(now.st_uid) + "): left as it is";
      } else if (entry.mode != 0 && KyRestoreFs::fchmod(dir.get(), entry.mode) != 0) {
        outcome.error = errno;
        call = "chmod(";
      } else if (KyRestoreFs::futimens(dir.get(), stamps) != 0) {
        outcome.error = errno;
        call = "utimensat(";
      }
    } else {
      if (entry.mode != 0 && KyRestoreFs::lchmod(entry.path.c_str(), entry.mode) != 0) {
        outcome.error = errno;
        call = "chmod(";
      }
      struct utimbuf times;
      times.actime = static_cast<time_t>(entry.accessSeconds);
      times.modtime = static_cast<time_t>(entry.modifySeconds);
      struct stat st;
      // A folder whose mode failed does not take the backed-up times: a later restore must not
      // take it for the backed-up folder.
      bool ok = outcome.error == 0;
      if (ok && !entry.accessKnown) {
        // No access time in the backup: the folder keeps the one it has.
        ok = KyRestoreFs::lstat(entry.path.c_str(), &st) == 0;
        if (ok) times.actime = st.st_atime;
      }
      if (ok) ok = KyRestoreFs::utime(entry.path.c_str(), &times) == 0;
      if (!ok && outcome.error == 0) {
        outcome.error = errno;
        call = "utimensat(";
      }
    }
    if (identity) {
      const int back = identity->restore();
      if (back != 0 && outcome.error == 0) {
        outcome.error = back;
        call = "switching back from the restore user (";
      }
    }
    if (outcome.error != 0 && outcome.reason.empty())
      outcome.reason = call + entry.path + "): " + std::strerror(outcome.error);
    if (outcome.error != 0 && !first.IsError()) {
      first = CZuError(-1, CZuError::KIND_ERRNO, outcome.error, KY_CODE_LOCATION, outcome.reason);
    }
    m_outcomes.push_back(outcome);
  }
  m_entries.clear();
  return first;
}

std::vector<CTimestampOutcome> CRestoreTimestampHandler::TakeOutcomes() {
  std::vector<CTimestampOutcome> out;
  out.swap(m_outcomes);
  return out;
}

CZuError CRestoreTimestampHandler::Close() { return CZuError::Success(); }
