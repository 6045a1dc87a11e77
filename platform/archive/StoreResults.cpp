#include "archive/StoreResults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log/LogWriter.h"
#include "settings/KYPI_Focus.h"
#include "settings/KYPI_PlatformBase.h"
#include "settings/KyPrivatePath.h"

namespace {

// mkdir that accepts an existing directory (but not a symlink or a file in its place).
// The folder is made private; an existing one counts only when it is ours and nobody else's to
// write (a folder planted there could redirect the results and markers).
bool makeDirectory(const std::string& path, mode_t /*mode*/) {
  std::string why;
  if (kyMakePrivateDirectories(path, &why)) return true;
  KY_LOG_ERROR(0, "results folder %s refused: %s", path.c_str(), why.c_str());
  return false;
}

// Escapes line feeds and carriage returns so that one item is one line of the file: appended
// to `out`, the text between them a span at a time (a line is written for every item).
void appendEscaped(std::string& out, const char* line) {
  for (;;) {
    const size_t plain = std::strcspn(line, "\n\r");
    out.append(line, plain);
    line += plain;
    if (*line == '\0') return;
    out += *line == '\n' ? "\\n" : "\\r";
    ++line;
  }
}

}  // namespace

StoreResults::StoreResults(unsigned int ostrelNumber, long long jobId, bool /*restore*/,
                           const char* /*name*/)
    : m_ostrelNumber(ostrelNumber), m_jobId(jobId) {}

StoreResults::~StoreResults() {
  KyMutexHold hold(m_lock);
  if (m_file) {
    std::fclose(m_file);
    m_file = nullptr;
  }
}

std::string StoreResults::getDirectory() {
  KyMutexHold hold(m_lock);
  if (!m_directory.empty()) return m_directory;
  std::string base = KYPI_Helvane::getJobResultsDirectory(KYPI_Focus::getFocusClientName(true));
  if (base.empty()) {
    KY_LOG_ERROR(m_jobId, "No job-results directory: %s",
                 KYPI_PlatformBase::getLastErrorText().c_str());
    return std::string();
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // The job's folder holds results and restart markers: for the restore user alone.
  std::string ostrel = base + "/" + std::to_string(m_ostrelNumber);
  std::string job = ostrel + "/" + std::to_string(m_jobId);
  if (!makeDirectory(ostrel, 0700) || !makeDirectory(job, 0700)) return std::string();
  m_directory = job;
  return m_directory;
}

std::string StoreResults::getFilePath() {
  std::string dir = getDirectory();
  if (dir.empty()) return std::string();
  return dir + "/" + STORE_RESULTS_FILE_NAME;
}

int StoreResults::openFile(ResultsFile kind, bool create, bool append) {
  if (kind != RESULTS_FILE_RESTORE) {
    KY_LOG_ERROR(m_jobId, "Results file kind %d is not kept by this store", static_cast<int>(kind));
    return 1;
  }
  std::string path = getFilePath();
  if (path.empty()) return 1;
  KyMutexHold hold(m_lock);
  if (m_file) {
    std::fclose(m_file);
    m_file = nullptr;
  }
  int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC);
  if (create) flags |= O_CREAT;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    KY_LOG_ERROR(m_jobId, "open(%s): %s", path.c_str(), std::strerror(errno));
    return 1;
  }
  m_file = ::fdopen(fd, append ? "a" : "w");
  if (!m_file) {
    KY_LOG_ERROR(m_jobId, "fdopen(%s): %s", path.c_str(), std::strerror(errno));
    ::close(fd);
    return 1;
  }
  return 0;
}

int StoreResults::openRaw(ResultsFile kind, std::string& path) {
  if (kind != RESULTS_FILE_RESTORE) {
    KY_LOG_ERROR(m_jobId, "Results file kind %d is not kept by this store", static_cast<int>(kind));
    return 1;
  }
  path = getFilePath();
  return path.empty() ? 1 : 0;
}

int StoreResults::writeLocked(bool flush) {
  if (!m_file) {
    KY_LOG_ERROR(m_jobId, "Results file is not open");
    return 1;
  }
  // The line and its line feed in one write.
  m_text += '\n';
  if (std::fwrite(m_text.data(), 1, m_text.size(), m_file) != m_text.size() ||
      (flush && std::fflush(m_file) != 0)) {
    KY_LOG_ERROR(m_jobId, "write(%s/%s): %s", m_directory.c_str(), STORE_RESULTS_FILE_NAME,
                 std::strerror(errno));
    return 1;
  }
  return 0;
}

int StoreResults::putLine(const char* line, bool flush) {
  if (!line) return 1;
  KyMutexHold hold(m_lock);
  m_text.clear();
  appendEscaped(m_text, line);
  return writeLocked(flush);
}

int StoreResults::setRestoreStatusOnObject(const char* line, int status, bool flush) {
  if (!line) return 1;
  KyMutexHold hold(m_lock);
  // Built in the store's own buffer, which keeps its room from one line to the next.
  m_text.clear();
  appendEscaped(m_text, line);
  m_text += ' ';
  m_text += std::to_string(status);
  return writeLocked(flush);
}

int StoreResults::flush() {
  KyMutexHold hold(m_lock);
  if (!m_file) return 1;
  if (std::fflush(m_file) != 0) {
    KY_LOG_ERROR(m_jobId, "flush(%s/%s): %s", m_directory.c_str(), STORE_RESULTS_FILE_NAME,
                 std::strerror(errno));
    return 1;
  }
  return 0;
}

int StoreResults::closeFile() {
  KyMutexHold hold(m_lock);
  if (!m_file) return 1;
  int rc = std::fclose(m_file);
  m_file = nullptr;
  if (rc != 0) {
    KY_LOG_ERROR(m_jobId, "close(%s/%s): %s", m_directory.c_str(), STORE_RESULTS_FILE_NAME,
                 std::strerror(errno));
    return 1;
  }
  return 0;
}
