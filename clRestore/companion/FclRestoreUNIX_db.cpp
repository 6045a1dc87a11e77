// The companion's database hook: the list of restored PostgreSQL log files, written for the
// database agent when the process thread ends.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "FclRestore.h"
#include "FclRestoreUNIX.h"
#include "foundation/FXString.h"
#include "log/LogWriter.h"
#include "settings/KYPI_Focus.h"
#include "settings/KYPI_PlatformBase.h"

namespace {
// A path as one line of the list: a line break or a backslash in it cannot end or garble a line.
std::string escapeLine(const std::string& path) {
  std::string out;
  for (char ch : path) {
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else {
      out += ch;
    }
  }
  return out;
}
}  // namespace

int FclRestoreUNIX::copyLogFilesList(long long jobId) {
  const unsigned long long job = m_owner ? m_owner->logJobId() : 0;
  const std::string folder =
      KYPI_Helvane::getJobResultsDirectory(KYPI_Focus::getFocusClientName(true)) +
      "/KY_JobResults/2/0/" + std::to_string(jobId);
  const std::string path =
      folder + FXString::Format("/%s_%ld", "postgresLog", static_cast<long>(jobId));
  KY_LOG(0, job, "Opening [%s] to write name of files restored", path.c_str());
  // The job's folder below the job results is made here when no one made it before; the list
  // itself never follows a link planted at its name.
  int fd = -1;
  if (kyMakeDirectories(folder, 0700)) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  FILE* file = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
  if (!file) {
    const int error = errno;
    if (fd >= 0) ::close(fd);
    KY_LOG_ERROR(job, "Failed to open file [%s] for write. Error:%d", path.c_str(), error);
    return -1;
  }
  bool written = true;
  for (const std::string& restored : m_restoredLogPaths) {
    KY_LOG(2, job, "Writing [%s]", restored.c_str());
    if (std::fprintf(file, "%s\n", escapeLine(restored).c_str()) < 0) written = false;
  }
  if (std::fclose(file) != 0) written = false;
  if (!written) {
    KY_LOG_ERROR(job, "Failed to write file [%s]. Error:%d", path.c_str(), errno);
    return -1;
  }
  return 0;
}
