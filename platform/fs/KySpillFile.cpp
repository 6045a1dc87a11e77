/*
 * Keeps bytes in an exclusively created file that grows only at its end and is read back at any
 * offset. A successful create sets the descriptor, path and end that the other calls rely on;
 * append moves the end forward and remove resets all three. Reads and writes pass explicit
 * offsets, so the descriptor's own position plays no part.
 */
#include "fs/KySpillFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "fs/KyRetryEintr.h"

namespace {

// Names made by this process so far: two spill files of one process never share a name.
std::atomic<unsigned> g_serial{0};

// A count of 0 is no error and leaves errno unset, so the fixed text `none` stands in for it.
std::string cause(ssize_t rc, const char* none) { return rc < 0 ? std::strerror(errno) : none; }

}  // namespace

KySpillFile::~KySpillFile() {
  std::string why;
  (void)remove(why);
}

bool KySpillFile::create(const std::string& folder, const char* stem, std::string& tried,
                         std::string& why) {
  // Only EEXIST is worth another try: the serial moves on at each attempt, so the next name
  // differs.
  for (int attempt = 0; attempt < 100; ++attempt) {
    tried =
        folder + "/" + stem + "." + std::to_string(::getpid()) + "." + std::to_string(g_serial++);
    m_fd = KyRetryEintr([&] {
      return ::open(tried.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
    if (m_fd >= 0) {
      m_path = tried;
      m_end = 0;
      return true;
    }
    if (errno != EEXIST) {
      why = std::strerror(errno);
      return false;
    }
  }
  tried.clear();
  why = "every name tried is taken";
  return false;
}

bool KySpillFile::append(const std::string& bytes, std::string& why) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = KyRetryEintr([&] {
      return ::pwrite(m_fd, bytes.data() + done, bytes.size() - done,
                      static_cast<off_t>(m_end + done));
    });
    if (wrote <= 0) {
      why = cause(wrote, "nothing written");
      return false;
    }
    done += static_cast<size_t>(wrote);
  }
  // Moved only once all bytes are in. If 30 of 50 bytes land at end 100 and the next write fails,
  // the end stays 100 and the next append overwrites those 30.
  m_end += bytes.size();
  return true;
}

bool KySpillFile::readAt(void* out, size_t size, uint64_t at, std::string& why) const {
  char* into = static_cast<char*>(out);
  size_t done = 0;
  while (done < size) {
    const ssize_t got = KyRetryEintr(
        [&] { return ::pread(m_fd, into + done, size - done, static_cast<off_t>(at + done)); });
    if (got <= 0) {
      why = got < 0 ? std::string("read: ") + std::strerror(errno) : "the file ends early";
      return false;
    }
    done += static_cast<size_t>(got);
  }
  return true;
}

bool KySpillFile::remove(std::string& why) {
  if (m_fd >= 0) {
    ::close(m_fd);
    m_fd = -1;
  }
  m_end = 0;
  if (m_path.empty()) return true;
  const bool removed = ::unlink(m_path.c_str()) == 0 || errno == ENOENT;
  if (!removed) why = std::strerror(errno);
  // Forgotten even when the unlink failed, so the destructor does not try again.
  m_path.clear();
  return removed;
}

uint32_t KySpillFile::checksum(const void* data, size_t size) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  // An empty input returns this starting value; the multiplication wraps modulo 2^32.
  uint32_t hash = 2166136261U;
  for (size_t i = 0; i < size; ++i) {
    hash ^= bytes[i];
    hash *= 16777619U;
  }
  return hash;
}
