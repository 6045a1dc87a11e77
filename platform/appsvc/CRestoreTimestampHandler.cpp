#include "appsvc/CRestoreTimestampHandler.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

CRestoreTimestampHandler::CRestoreTimestampHandler(unsigned long ostrelNumber, long long jobId,
                                                   KYJobCtrlClient* jobCtrlClient,
                                                   StoreResults* store)
    : m_ostrelNumber(ostrelNumber),
      m_jobId(jobId),
      m_jobCtrlClient(jobCtrlClient),
      m_store(store) {}

CZuError CRestoreTimestampHandler::Apply() {
  std::vector<CTimestampData> order = m_entries;
  // A folder's time is set after its sub-folders', which would otherwise change it again.
  std::stable_sort(order.begin(), order.end(),
                   [](const CTimestampData& a, const CTimestampData& b) {
                     return a.path.size() > b.path.size();
                   });
  CZuError first;
  for (const CTimestampData& entry : order) {
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(entry.accessSeconds);
    times[0].tv_nsec = entry.accessNanoseconds;
    times[1].tv_sec = static_cast<time_t>(entry.modifySeconds);
    times[1].tv_nsec = entry.modifyNanoseconds;
    if (utimensat(AT_FDCWD, entry.path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0 &&
        !first.IsError()) {
      const int error = errno;
      first = CZuError(-1, CZuError::KIND_ERRNO, error, KY_CODE_LOCATION,
                       "utimensat(" + entry.path + "): " + std::strerror(error));
    }
  }
  return first;
}

CZuError CRestoreTimestampHandler::Close() {
  m_entries.clear();
  return CZuError::Success();
}
