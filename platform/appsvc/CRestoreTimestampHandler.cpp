#include "appsvc/CRestoreTimestampHandler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fs/KyRestoreFs.h"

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
    // Through the restored-path walk: a link this restore made on the way (a folder replaced
    // by a link later in the stream) is never followed, so no time outside it changes.
    struct utimbuf times;
    times.actime = static_cast<time_t>(entry.accessSeconds);
    times.modtime = static_cast<time_t>(entry.modifySeconds);
    if (KyRestoreFs::utime(entry.path.c_str(), &times) != 0 && !first.IsError()) {
      const int error = errno;
      first = CZuError(-1, CZuError::KIND_ERRNO, error, KY_CODE_LOCATION,
                       "utimensat(" + entry.path + "): " + std::strerror(error));
    }
  }
  m_entries.clear();
  return first;
}

CZuError CRestoreTimestampHandler::Close() { return CZuError::Success(); }
