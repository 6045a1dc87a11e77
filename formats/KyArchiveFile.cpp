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

KyArchiveFile::Status KyArchiveFile::readAt(uint64_t offset) {
  if (m_fd < 0) {
    m_bytes.clear();
    m_error = "archive file not open";
    return Status::IoError;
  }
  if (offset == m_size) {
    m_bytes.clear();
    m_error = "end of archive file";
    return Status::End;
  }
  if (offset > m_size) {
    m_bytes.clear();
    m_error = "offset " + std::to_string(offset) + " beyond the end of " + m_path + " (" +
              std::to_string(m_size) + " bytes)";
    return Status::Short;
  }
  // Header and payload in one read: as much as the largest payload so far, which is what a run
  // of data buffers carries. The storage keeps its size between reads (only growing parts are ever
  // cleared), so the bytes are read into it without zeroing them first.
  const std::size_t guess = PL_BUFFER_HEADER_SIZE + m_lastPayload;
  const std::size_t first = static_cast<std::size_t>(std::min<uint64_t>(guess, m_size - offset));
  if (m_bytes.size() < std::max(first, PL_BUFFER_HEADER_SIZE)) {
    m_bytes.resize(std::max(first, PL_BUFFER_HEADER_SIZE));
  }
  long long got = readFully(offset, m_bytes.data(), first);
  if (got < 0) {
    m_bytes.clear();
    return Status::IoError;
  }
  if (static_cast<std::size_t>(got) < PL_BUFFER_HEADER_SIZE) {
    m_bytes.clear();
    m_error = "short buffer header at offset " + std::to_string(offset) + " of " + m_path;
    return Status::Short;
  }
  PipelineHeaderStatus hs = DecodePipelineBufferHeader(m_bytes.data(), &m_header);
  if (hs != PipelineHeaderStatus::Ok) {
    m_bytes.clear();
    m_error = std::string(PipelineHeaderStatusText(hs)) + " at offset " + std::to_string(offset) +
              " of " + m_path;
    return Status::BadHeader;
  }
  // A header that names another offset is either damaged or not where the seek thought: both
  // mean the bytes cannot be trusted as the buffer asked for.
  if (m_header.offset != offset) {
    m_bytes.clear();
    m_error = "buffer at offset " + std::to_string(offset) + " of " + m_path + " names offset " +
              std::to_string(m_header.offset);
    return Status::BadHeader;
  }
  const std::size_t whole = PL_BUFFER_HEADER_SIZE + m_header.length;
  const std::size_t have = static_cast<std::size_t>(got);
  if (have < whole) {
    if (m_bytes.size() < whole) m_bytes.resize(whole);
    const long long more = readFully(offset + have, m_bytes.data() + have, whole - have);
    if (more < 0) {
      m_bytes.clear();
      return Status::IoError;
    }
    got = static_cast<long long>(have) + more;
  }
  if (static_cast<uint64_t>(got) < whole) {
    const std::size_t payload = static_cast<std::size_t>(got) - PL_BUFFER_HEADER_SIZE;
    m_error = "short payload at offset " + std::to_string(offset) + " of " + m_path + ": " +
              std::to_string(payload) + " of " + std::to_string(m_header.length) + " bytes";
    m_bytes.clear();
    return Status::Short;
  }
  m_bytes.resize(whole);
  // The largest payload seen so far (up to 1 MiB): the short buffers between data runs do not
  // make the next data buffer take two reads.
  if (m_header.length > m_lastPayload) {
    m_lastPayload = std::min<std::size_t>(m_header.length, std::size_t(1) << 20);
  }
  // Known from here on even if the payload is damaged, so a reader may go on after it.
  m_next = offset + PL_BUFFER_HEADER_SIZE + m_header.length;
  uint32_t crc = Crc32c(m_bytes.data() + PL_BUFFER_HEADER_SIZE, m_header.length);
  if (crc != m_header.crc) {
    char text[96];
    std::snprintf(text, sizeof text, "CRC mismatch (stored %08X, computed %08X)", m_header.crc,
                  crc);
    m_error = std::string(text) + " at offset " + std::to_string(offset) + " of " + m_path;
    return Status::BadCrc;
  }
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
