#include "KyArchiveFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "KyArchiveReadAhead.h"

KyArchiveFile::KyArchiveFile(ReadAhead readAhead) : m_readAheadMode(readAhead) {}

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
  // The read-ahead thread reads the descriptor: it is joined before the descriptor goes.
  m_ahead.reset();
  m_keptWindows.clear();
  m_windowKept = false;
  if (m_fd >= 0) {
    ::close(m_fd);
    m_fd = -1;
  }
  m_size = 0;
  m_windowStart = 0;
  m_windowLength = 0;
  m_data = nullptr;
  m_dataLength = 0;
  m_dataInWindow = false;
}

long long KyArchiveFile::readFully(int fd, const std::string& path, uint64_t offset,
                                   unsigned char* out, std::size_t length, std::string& error) {
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      error = "pread(" + path + "): " + std::strerror(errno);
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
  if (m_windowKept && !(keep != 0 && offset == m_windowStart && m_window.size() >= want)) {
    // A kept buffer lies in the window and this refill would move or read over it: the window
    // goes on in new storage, and the old one stays as it is until the buffer is released.
    Bytes fresh(std::max(want, m_window.size()));
    if (keep) std::memcpy(fresh.data(), m_window.data() + (offset - m_windowStart), keep);
    m_keptWindows.push_back(std::move(m_window));
    m_window.swap(fresh);
    m_windowKept = false;
  } else if (m_window.size() < want) {
    Bytes bigger(want);
    if (keep) std::memcpy(bigger.data(), m_window.data() + (offset - m_windowStart), keep);
    m_window.swap(bigger);
  } else if (keep && offset != m_windowStart) {
    std::memmove(m_window.data(), m_window.data() + (offset - m_windowStart), keep);
  }
  m_windowStart = offset;
  m_windowLength = keep;
  const long long got =
      readFully(m_fd, m_path, offset + keep, m_window.data() + keep, want - keep, m_error);
  if (got < 0) {
    m_windowLength = 0;
    return false;
  }
  m_windowLength = keep + static_cast<std::size_t>(got);
  return true;
}

// The window from one offset on, as the checks see it.
class KyArchiveFile::WindowSource : public KyArchiveFile::Source {
 public:
  WindowSource(KyArchiveFile& file, uint64_t offset) : m_file(file), m_offset(offset) {}
  bool fill(std::size_t need, std::string& error) override {
    if (m_file.fill(m_offset, need)) return true;
    error = m_file.m_error;
    return false;
  }
  const unsigned char* bytes() const override {
    return m_file.m_window.data() + (m_offset - m_file.m_windowStart);
  }
  std::size_t held() const override { return m_file.held(m_offset); }

 private:
  KyArchiveFile& m_file;    // the file whose window it is
  const uint64_t m_offset;  // where the buffer is
};

void KyArchiveFile::check(const std::string& path, uint64_t size, uint64_t offset, Source& source,
                          Found& found) {
  found = Found();
  if (offset == size) {
    found.status = Status::End;
    found.error = "end of archive file";
    return;
  }
  if (offset > size) {
    found.status = Status::Short;
    found.error = "offset " + std::to_string(offset) + " beyond the end of " + path + " (" +
                  std::to_string(size) + " bytes)";
    return;
  }
  if (!source.fill(PL_BUFFER_HEADER_SIZE, found.error)) {
    found.status = Status::IoError;
    return;
  }
  if (source.held() < PL_BUFFER_HEADER_SIZE) {
    found.status = Status::Short;
    found.error = "short buffer header at offset " + std::to_string(offset) + " of " + path;
    return;
  }
  PipelineHeaderStatus hs = DecodePipelineBufferHeader(source.bytes(), &found.header);
  if (hs != PipelineHeaderStatus::Ok) {
    found.status = Status::BadHeader;
    found.error = std::string(PipelineHeaderStatusText(hs)) + " at offset " +
                  std::to_string(offset) + " of " + path;
    return;
  }
  // A header that names another offset is either damaged or not where the seek thought: both
  // mean the bytes cannot be trusted as the buffer asked for.
  if (found.header.offset != offset) {
    found.status = Status::BadHeader;
    found.error = "buffer at offset " + std::to_string(offset) + " of " + path + " names offset " +
                  std::to_string(found.header.offset);
    return;
  }
  const std::size_t whole = PL_BUFFER_HEADER_SIZE + found.header.length;
  if (!source.fill(whole, found.error)) {
    found.status = Status::IoError;
    return;
  }
  const std::size_t have = std::min(source.held(), whole);
  if (have < whole) {
    const std::size_t payload = have - PL_BUFFER_HEADER_SIZE;
    found.status = Status::Short;
    found.error = "short payload at offset " + std::to_string(offset) + " of " + path + ": " +
                  std::to_string(payload) + " of " + std::to_string(found.header.length) + " bytes";
    return;
  }
  // Known from here on even if the payload is damaged, so a reader may go on after it.
  found.nextKnown = true;
  found.next = offset + whole;
  const unsigned char* at = source.bytes();
  uint32_t crc = Crc32c(at + PL_BUFFER_HEADER_SIZE, found.header.length);
  if (crc != found.header.crc) {
    char text[96];
    std::snprintf(text, sizeof text, "CRC mismatch (stored %08X, computed %08X)", found.header.crc,
                  crc);
    found.status = Status::BadCrc;
    found.error = std::string(text) + " at offset " + std::to_string(offset) + " of " + path;
    return;
  }
  found.status = Status::Ok;
  found.length = whole;
}

bool KyArchiveFile::holdsWholeBuffer(const unsigned char* bytes, std::size_t held) {
  PipelineBufferHeader h;
  return held >= PL_BUFFER_HEADER_SIZE &&
         DecodePipelineBufferHeader(bytes, &h) == PipelineHeaderStatus::Ok &&
         held - PL_BUFFER_HEADER_SIZE >= h.length;
}

KyArchiveFile::Status KyArchiveFile::take(const Found& found) {
  if (found.status == Status::Ok || found.status == Status::BadCrc) m_header = found.header;
  if (found.nextKnown) m_next = found.next;
  if (found.status != Status::Ok) m_error = found.error;
  return found.status;
}

KyArchiveFile::Status KyArchiveFile::readDirect(uint64_t offset) {
  WindowSource source(*this, offset);
  Found found;
  check(m_path, m_size, offset, source, found);
  if (found.status == Status::Ok) {
    m_data = source.bytes();
    m_dataLength = found.length;
    m_dataInWindow = true;
  }
  return take(found);
}

void KyArchiveFile::keep() {
  if (!m_data) return;
  if (m_dataInWindow) {
    m_windowKept = true;
  } else if (m_ahead) {
    m_ahead->keepTaken();
  }
}

std::size_t KyArchiveFile::keptStores() const {
  return m_keptWindows.size() + (m_ahead ? m_ahead->keptStores() : 0);
}

void KyArchiveFile::releaseKept() {
  m_keptWindows.clear();
  m_windowKept = false;
  if (m_ahead) m_ahead->releaseKept();
}

KyArchiveFile::Status KyArchiveFile::readAt(uint64_t offset) {
  m_data = nullptr;
  m_dataLength = 0;
  m_dataInWindow = false;
  if (m_fd < 0) {
    m_error = "archive file not open";
    return Status::IoError;
  }
  if (m_readAheadMode == ReadAhead::Off) return readDirect(offset);
  if (!m_ahead) {
    auto ahead = std::make_unique<KyArchiveReadAhead>(m_fd, m_path, m_size);
    // Without a thread (none could be started) the file is read directly, as with Off.
    if (!ahead->start()) return readDirect(offset);
    m_ahead = std::move(ahead);
  }
  const Found* found = nullptr;
  KyArchiveReadAhead::Taken taken = m_ahead->take(offset, false, &found, &m_data);
  if (taken == KyArchiveReadAhead::Taken::Pending && held(offset) != 0 &&
      holdsWholeBuffer(m_window.data() + (offset - m_windowStart), held(offset))) {
    // The window holds the buffer already (a run of small ones read with the last jump): no
    // need to wait for the read-ahead, which goes on behind it.
    return readDirect(offset);
  }
  if (taken == KyArchiveReadAhead::Taken::Pending) {
    taken = m_ahead->take(offset, true, &found, &m_data);
  }
  if (taken == KyArchiveReadAhead::Taken::Hit) {
    if (found->status == Status::Ok) m_dataLength = found->length;
    return take(*found);
  }
  // Not where the read-ahead was going (a jump, or the first read): read it here, and let the
  // read-ahead go on after it.
  const Status status = readDirect(offset);
  if (status == Status::Ok || status == Status::BadCrc) {
    m_ahead->restart(m_next);
  } else {
    m_ahead->cancel();
  }
  return status;
}

uint64_t KyArchiveFile::resyncAfter(uint64_t offset) {
  // Scan in blocks for "KYPL" and accept the first candidate whose header is well formed and names
  // its own position; the offset field makes a false match in payload bytes very unlikely.
  constexpr std::size_t kBlock = 1 << 20;
  std::vector<unsigned char> block(kBlock + PL_BUFFER_HEADER_SIZE);
  uint64_t pos = offset + 1;
  while (pos + PL_BUFFER_HEADER_SIZE <= m_size) {
    long long got = readFully(m_fd, m_path, pos, block.data(), block.size(), m_error);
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
