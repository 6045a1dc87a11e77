/*
 * Locates an application's index folder and copies the entries that pass the name, file kind and
 * time filters into a staging folder. GetIndexFiles walks the folder and hands each remaining
 * entry to copyFile. A failed copy does not end the walk, so the staging folder can hold the other
 * entries even when an error is returned.
 */
#include "archive/IndexFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log/LogWriter.h"
#include "settings/KYPI_Focus.h"
#include "settings/KYPI_PlatformBase.h"
#include "settings/KYPlatformInfo.h"

namespace {

// An empty pattern list matches nothing. With flags 0 a '*' also matches names that begin with a
// dot.
bool matchesAny(const std::string& name, const std::vector<std::string>& patterns) {
  for (const std::string& pattern : patterns) {
    if (::fnmatch(pattern.c_str(), name.c_str(), 0) == 0) return true;
  }
  return false;
}

// Copies one regular file; false (logged) on any failure.
bool copyFile(const std::string& from, const std::string& to) {
  // The caller's lstat saw a regular file; O_NOFOLLOW makes the open fail if a link has taken its
  // name since.
  const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) {
    KY_LOG_ERROR(0, "open(%s): %s", from.c_str(), std::strerror(errno));
    return false;
  }
  // Mode 0600 applies only to a file created here; one already there is emptied and keeps its
  // mode.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    KY_LOG_ERROR(0, "open(%s): %s", to.c_str(), std::strerror(errno));
    ::close(in);
    return false;
  }
  bool ok = true;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      KY_LOG_ERROR(0, "read(%s): %s", from.c_str(), std::strerror(errno));
      ok = false;
      break;
    }
    if (got == 0) break;
    // A write may take less than asked: if 40000 of 65536 bytes go out, the next turn writes the
    // remaining 25536.
    ssize_t done = 0;
    while (done < got) {
      const ssize_t put = ::write(out, buffer + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) {
        KY_LOG_ERROR(0, "write(%s): %s", to.c_str(), std::strerror(errno));
        ok = false;
        break;
      }
      done += put;
    }
    if (!ok) break;
  }
  ::close(in);
  // Some file systems report a write error only at close, so the copy counts as done only after
  // it.
  if (::close(out) != 0 && ok) {
    KY_LOG_ERROR(0, "close(%s): %s", to.c_str(), std::strerror(errno));
    ok = false;
  }
  return ok;
}

}  // namespace

std::string KyIndexFolder(unsigned long ostrelNumber, unsigned long appNumber) {
  std::string base;
  if (!KYPlatformInfo().getString("Index", "dIndexDir", base) || base.empty()) {
    base = KYPI_Helvane::getJobResultsDirectory(KYPI_Focus::getFocusClientName(true)) + "/Index";
  }
  return base + "/" + std::to_string(ostrelNumber) + "/" + std::to_string(appNumber);
}

int GetIndexFiles(const std::string& /*host*/, unsigned long ostrelNumber, unsigned long appNumber,
                  long pointInTime, int /*flags*/, int /*indexType*/, int /*reserved*/,
                  const std::string& stagingDir, const std::vector<std::string>& patterns,
                  void* /*context*/) {
  const std::string folder = KyIndexFolder(ostrelNumber, appNumber);
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    KY_LOG_ERROR(0, "opendir(%s): %s", folder.c_str(), std::strerror(errno));
    return KY_INDEX_ERR_NO_INDEX;
  }
  int result = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || !matchesAny(name, patterns)) continue;
    const std::string from = folder + "/" + name;
    struct stat st;
    if (::lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A time of 0 or less turns this filter off. With 1000, a file modified at 1000 is copied and
    // one at 1001 is passed over.
    if (pointInTime > 0 && st.st_mtime > pointInTime) continue;
    if (!copyFile(from, stagingDir + "/" + name)) result = KY_INDEX_ERR_COPY;
  }
  ::closedir(dir);
  return result;
}
