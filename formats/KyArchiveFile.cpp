#include "KyArchiveFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

KyArchiveFile::~KyArchiveFile() { close(); }

bool KyArchiveFile::open(const std::string& path) {
  close();
  int fd;
  do {
    // Without blocking: a FIFO put in the folder under an archive file's name would hold the
    // open until a writer came; it is refused below like any other file that is not regular.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    m_error = "open(" + path + "): " + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    m_error = "fstat(" + path + "): " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    m_error = "open(" + path + "): not a regular file";
    ::close(fd);
    return false;
  }
  m_fd = fd;
  m_path = path;
  m_size = static_cast<uint64_t>(st.st_size);
  m_error.clear();
  return true;
}

void KyArchiveFile::close() {
  if (m_fd >= 0) {
    ::close(m_fd);
    m_fd = -1;
  }
  m_size = 0;
  m_windowStart = 0;
  m_windowLength = 0;
  m_data = nullptr;
  m_dataLength = 0;
}

long long KyArchiveFile::readFully(uint64_t offset, unsigned char* out, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(m_fd, out + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      m_error = "pread(" + m_path + "): " + std::strerror(errno);
      return -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<long long>(done);
}

namespace {

// Read-ahead of a refill after a jump, and the most a refill reads ahead: a run of small items
// takes one pread per megabyte, an item far from the last one no more than it needs and a little.
constexpr std::size_t kFirstReadAhead = 128u << 10;
constexpr std::size_t kMaxReadAhead = 1u << 20;

}  // namespace

std::size_t KyArchiveFile::held(uint64_t offset) const {
  if (offset < m_windowStart || offset >= m_windowStart + m_windowLength) return 0;
  return static_cast<std::size_t>(m_windowStart + m_windowLength - offset);
}

bool KyArchiveFile::fill(uint64_t offset, std::size_t need) {
  const std::size_t keep = held(offset);
  if (keep >= need) return true;
  // Going on where the window ends (or inside it) is a sequential read: read further ahead.
  const bool goesOn =
      offset >= m_windowStart && offset <= m_windowStart + m_windowLength && m_windowLength > 0;
  m_readAhead = goesOn ? std::min(std::max(m_readAhead * 2, kFirstReadAhead), kMaxReadAhead)
                       : kFirstReadAhead;
  // As much as the read-ahead, but no further than the file's size at open; what the buffer
  // itself needs is asked for even past that (a file that grew reads on, a cut one reads short).
  const uint64_t toEnd = offset < m_size ? m_size - offset : 0;
  const std::size_t want =
      std::max(need, static_cast<std::size_t>(std::min<uint64_t>(m_readAhead, toEnd)));
  if (m_window.size() < want) {
    Bytes bigger(want);
    if (keep) std::memcpy(bigger.data(), m_window.data() + (offset - m_windowStart), keep);
    m_window.swap(bigger);
  } else if (keep && offset != m_windowStart) {
    std::memmove(m_window.data(), m_window.data() + (offset - m_windowStart), keep);
  }
  m_windowStart = offset;
  m_windowLength = keep;
  const long long got = readFully(offset + keep, m_window.data() + keep, want - keep);
  if (got < 0) {
    m_windowLength = 0;
    return false;
  }
  m_windowLength = keep + static_cast<std::size_t>(got);
  return true;
}

KyArchiveFile::Status KyArchiveFile::readAt(uint64_t offset) {
  m_data = nullptr;
  m_dataLength = 0;
  if (m_fd < 0) {
    m_error = "archive file not open";
    return Status::IoError;
  }
  if (offset == m_size) {
    m_error = "end of archive file";
    return Status::End;
  }
  if (offset > m_size) {
    m_error = "offset " + std::to_string(offset) + " beyond the end of " + m_path + " (" +
              std::to_string(m_size) + " bytes)";
    return Status::Short;
  }
  if (!fill(offset, PL_BUFFER_HEADER_SIZE)) return Status::IoError;
  if (held(offset) < PL_BUFFER_HEADER_SIZE) {
    m_error = "short buffer header at offset " + std::to_string(offset) + " of " + m_path;
    return Status::Short;
  }
  const unsigned char* at = m_window.data() + (offset - m_windowStart);
  PipelineHeaderStatus hs = DecodePipelineBufferHeader(at, &m_header);
  if (hs != PipelineHeaderStatus::Ok) {
    m_error = std::string(PipelineHeaderStatusText(hs)) + " at offset " + std::to_string(offset) +
              " of " + m_path;
    return Status::BadHeader;
  }
  // A header that names another offset is either damaged or not where the seek thought: both
  // mean the bytes cannot be trusted as the buffer asked for.
  if (m_header.offset != offset) {
    m_error = "buffer at offset " + std::to_string(offset) + " of " + m_path + " names offset " +
              std::to_string(m_header.offset);
    return Status::BadHeader;
  }
  const std::size_t whole = PL_BUFFER_HEADER_SIZE + m_header.length;
  if (!fill(offset, whole)) return Status::IoError;
  const std::size_t have = std::min(held(offset), whole);
  if (have < whole) {
    const std::size_t payload = have - PL_BUFFER_HEADER_SIZE;
    m_error = "short payload at offset " + std::to_string(offset) + " of " + m_path + ": " +
              std::to_string(payload) + " of " + std::to_string(m_header.length) + " bytes";
    return Status::Short;
  }
  at = m_window.data() + (offset - m_windowStart);
  // Known from here on even if the payload is damaged, so a reader may go on after it.
  m_next = offset + PL_BUFFER_HEADER_SIZE + m_header.length;
  uint32_t crc = Crc32c(at + PL_BUFFER_HEADER_SIZE, m_header.length);
  if (crc != m_header.crc) {
    char text[96];
    std::snprintf(text, sizeof text, "CRC mismatch (stored %08X, computed %08X)", m_header.crc,
                  crc);
    m_error = std::string(text) + " at offset " + std::to_string(offset) + " of " + m_path;
    return Status::BadCrc;
  }
  m_data = at;
  m_dataLength = whole;
  return Status::Ok;
}

uint64_t KyArchiveFile::resyncAfter(uint64_t offset) {
  // Scan in blocks for "KYPL" and accept the first candidate whose header is well formed and names
  // its own position; the offset field makes a false match in payload bytes very unlikely.
  constexpr std::size_t kBlock = 1 << 20;
  std::vector<unsigned char> block(kBlock + PL_BUFFER_HEADER_SIZE);
  uint64_t pos = offset + 1;
  while (pos + PL_BUFFER_HEADER_SIZE <= m_size) {
    long long got = readFully(pos, block.data(), block.size());
    if (got < static_cast<long long>(PL_BUFFER_HEADER_SIZE)) break;
    std::size_t limit = static_cast<std::size_t>(got) - PL_BUFFER_HEADER_SIZE + 1;
    for (std::size_t i = 0; i < limit; ++i) {
      if (block[i] != 'K' || std::memcmp(&block[i], "KYPL", 4) != 0) continue;
      PipelineBufferHeader h;
      if (DecodePipelineBufferHeader(&block[i], &h) == PipelineHeaderStatus::Ok &&
          h.offset == pos + i) {
        return pos + i;
      }
    }
    pos += limit;
  }
  return m_size;
}

const char* KyArchiveFile::statusText(Status status) {
  switch (status) {
    case Status::Ok:
      return "ok";
    case Status::End:
      return "end of file";
    case Status::Short:
      return "short file";
    case Status::BadHeader:
      return "bad buffer header";
    case Status::BadCrc:
      return "CRC mismatch";
    case Status::IoError:
      return "read failed";
  }
  return "unknown";
}
