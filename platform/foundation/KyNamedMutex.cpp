/*
 * Turns a lock name into a file path and holds an exclusive flock on that file. The constructor
 * makes the folder and opens the file once; locking and unlocking then work on that descriptor,
 * and a failure leaves its text in the object.
 */
#include "foundation/KyNamedMutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/KyClock.h"
#include "foundation/KyProcessStop.h"

namespace {

std::string lockFolder() {
  const char* dir = ::getenv("KY_LOCK_DIR");
  return (dir && *dir) ? dir : "/var/lib/kyrestore/locks";
}

// mkdir -p with mode 0700 for the folders it creates.
void makeFolders(const std::string& path) {
  // Starting at 1 skips the root slash: "/a/b" makes "/a", then "/a/b". Results are ignored
  // because an existing folder fails too; a missing one shows when the lock file is opened.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos == path.size() || path[pos] == '/') {
      ::mkdir(path.substr(0, pos).c_str(), 0700);
    }
  }
}

// A name from the outside becomes one safe file name component.
std::string fileNameFor(const char* name) {
  std::string out;
  for (const char* p = name ? name : ""; *p; ++p) {
    const char c = *p;
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-' || c == '.';
    out += plain ? c : '_';
  }
  // A null or empty name gives "_.lock", and ".x" gives "_.x.lock".
  if (out.empty() || out[0] == '.') out.insert(0, "_");
  return out + ".lock";
}

}  // namespace

KyNamedMutex::KyNamedMutex(const char* name) {
  const std::string folder = lockFolder();
  makeFolders(folder);
  m_path = folder + "/" + fileNameFor(name);
  do {
    // O_CLOEXEC keeps the descriptor, and the lock tied to it, out of programs this process
    // executes.
    m_fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (m_fd < 0 && errno == EINTR);
  if (m_fd < 0) m_error = "open(" + m_path + "): " + std::strerror(errno);
}

KyNamedMutex::~KyNamedMutex() {
  unlock();
  if (m_fd >= 0) ::close(m_fd);
}

bool KyNamedMutex::tryOnce() {
  if (m_held) return true;
  if (m_fd < 0) return false;
  if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0) {
    m_held = true;
    return true;
  }
  // Another holder or a signal is an ordinary miss and leaves the error text alone.
  if (errno != EWOULDBLOCK && errno != EINTR) {
    m_error = "flock(" + m_path + "): " + std::strerror(errno);
  }
  return false;
}

bool KyNamedMutex::lock() {
  if (m_held) return true;
  if (m_fd < 0) return false;
  int rc;
  do {
    rc = ::flock(m_fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    m_error = "flock(" + m_path + "): " + std::strerror(errno);
    return false;
  }
  m_held = true;
  return true;
}

bool KyNamedMutex::lock(unsigned long milliseconds) {
  // One attempt precedes the deadline, so a limit of 0 still tries once.
  if (tryOnce()) return true;
  if (m_fd < 0) return false;
  // flock has no timed form: poll, on the injectable clock, in short steps.
  KyClock& clock = KyClock::instance();
  const int64_t deadline = clock.nowMilliseconds() + static_cast<int64_t>(milliseconds);
  while (clock.nowMilliseconds() < deadline) {
    // A stop of the process (the host's first signal) ends the wait.
    if (kyProcessStopRequested()) {
      m_error = "the wait for " + m_path + " was stopped";
      return false;
    }
    // The last sleep is cut to the time left: a limit of 120 ms sleeps about 50, 50 and 20, each
    // followed by an attempt.
    clock.sleepMilliseconds(std::min<int64_t>(50, deadline - clock.nowMilliseconds()));
    if (tryOnce()) return true;
  }
  return false;
}

bool KyNamedMutex::unlock() {
  if (!m_held) return false;
  ::flock(m_fd, LOCK_UN);
  m_held = false;
  return true;
}
