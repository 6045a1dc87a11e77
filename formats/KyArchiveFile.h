// KyArchiveFile: one archive file of the storage folder, read buffer by buffer and checked.
//
// The storage server never hands on bytes it has not checked: every buffer read here has a
// well-formed header, the offset the header names is where it was found, the payload is all
// there and its CRC-32C matches. Anything else is reported as a read error with the offset it
// happened at, and the caller turns it into PL_FS_READ_ERR.
//
// Opened with the read-ahead on (the storage server's streams), a thread of the object reads and
// checks the buffers that follow the last one asked for while the caller sends it: a part of the
// file at a time, a few of them ahead at most (KyArchiveReadAhead). A readAt gives what it would
// give without the read-ahead, byte for byte and with the same status and text, wherever the
// buffer came from. One caller thread uses the object (open, readAt, resyncAfter, close); the
// read-ahead thread is started by the first readAt that reads and is joined by close, open of
// another file and the destructor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "PipelineBuffer.h"

class KyArchiveReadAhead;

class KyArchiveFile {
 public:
  enum class Status {
    Ok,         // a checked buffer is in the object
    End,        // the file ends exactly at the offset: no more buffers
    Short,      // the file ends inside a header or a payload
    BadHeader,  // no well-formed header at the offset (magic, reserved bytes, length, offset)
    BadCrc,     // the payload's CRC-32C does not match its header
    IoError,    // the read itself failed
  };

  // Whether the buffers after the one asked for are read ahead on a thread of the object.
  enum class ReadAhead {
    Off,  // each readAt reads what it needs (a look at a few buffers of an item)
    On,   // a stream through the file: its next parts are read and checked ahead
  };

  explicit KyArchiveFile(ReadAhead readAhead = ReadAhead::Off);
  ~KyArchiveFile();
  KyArchiveFile(const KyArchiveFile&) = delete;
  KyArchiveFile& operator=(const KyArchiveFile&) = delete;

  // Opens the file for reading. False with error() set when it cannot be opened or is not a
  // regular file.
  bool open(const std::string& path);
  void close();
  bool isOpen() const { return m_fd >= 0; }
  const std::string& path() const { return m_path; }
  uint64_t size() const { return m_size; }

  // Reads and checks the buffer at `offset`. On Ok, header(), data() and length() describe it and
  // nextOffset() is the offset of the buffer after it (header() and nextOffset() also on BadCrc,
  // whose header was sound). On any other status error() says what was wrong.
  Status readAt(uint64_t offset);

  // Keeps the buffer of the last Ok read: its bytes stay where data() gave them, unchanged, until
  // releaseKept() or close(), not only until the next readAt; so a caller can send several
  // buffers at once without copying them first.
  void keep();
  // Stores of bytes held only for buffers kept: a caller that keeps buffers releases them before
  // this grows, since each may be as large as a part of the read-ahead.
  std::size_t keptStores() const;
  // The buffers read so far are no longer kept: their bytes may be read over.
  void releaseKept();

  // After a damaged header: the offset of the next place after `offset` that holds a well-formed
  // header naming its own offset, or size() when there is none. Lets a sequential read go on
  // with the items after the damage.
  uint64_t resyncAfter(uint64_t offset);

  const PipelineBufferHeader& header() const { return m_header; }
  // Bytes whose growth leaves the new part as it is: every byte is read into before it is used.
  template <class T>
  struct UninitialisedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
      using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) {}
    template <class U>
    void construct(U* p) {
      ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  };
  using Bytes = std::vector<unsigned char, UninitialisedAllocator<unsigned char>>;
  // The whole buffer of the last Ok read as stored: 96-byte header, then the payload. Valid until
  // the next readAt or close.
  const unsigned char* data() const { return m_data; }
  std::size_t length() const { return m_dataLength; }
  uint64_t nextOffset() const { return m_next; }
  const std::string& error() const { return m_error; }

  static const char* statusText(Status status);

  // What the checks of one buffer found (the buffer's own bytes aside).
  struct Found {
    Status status = Status::Ok;   // as readAt returns it
    PipelineBufferHeader header;  // Ok, BadCrc: the buffer's header
    bool nextKnown = false;       // Ok, BadCrc: `next` holds the offset after the buffer
    uint64_t next = 0;            // offset after the buffer
    std::size_t length = 0;       // Ok: header and payload bytes
    std::string error;            // other than Ok: what was wrong
  };
  // Bytes of the file from one offset on, read as the checks need them.
  class Source {
   public:
    virtual ~Source() = default;
    // Makes at least `need` bytes from the offset available, fewer where the file ends there;
    // false when a read failed, with `error` set.
    virtual bool fill(std::size_t need, std::string& error) = 0;
    // The bytes available from the offset, and how many.
    virtual const unsigned char* bytes() const = 0;
    virtual std::size_t held() const = 0;
  };
  // The checks of the buffer at `offset` of the file at `path` of `size` bytes, the same for a
  // direct read and the read-ahead: `found` says what they found, and on Ok the buffer's bytes
  // are the first found.length of source.bytes().
  static void check(const std::string& path, uint64_t size, uint64_t offset, Source& source,
                    Found& found);
  // Whether `held` bytes at `bytes` hold a whole buffer: a well-formed header and all of its
  // payload (a header that does not decode is not whole).
  static bool holdsWholeBuffer(const unsigned char* bytes, std::size_t held);
  // pread of exactly `length` bytes of `fd` (the file at `path`); the bytes read (short at end
  // of file), or -1 with `error` set when the read failed.
  static long long readFully(int fd, const std::string& path, uint64_t offset, unsigned char* out,
                             std::size_t length, std::string& error);

 private:
  class WindowSource;
  // readAt without the read-ahead: the buffer read from the window, the window filled as needed.
  Status readDirect(uint64_t offset);
  // Takes what a check found: header, next offset, error text and status.
  Status take(const Found& found);
  // Makes the window hold at least `need` bytes from `offset` (fewer where the file ends there):
  // what it already holds from there is kept, the rest read with one pread of at least the
  // read-ahead. False on a failed read (error() set).
  bool fill(uint64_t offset, std::size_t need);
  // Bytes of the window from `offset` on (0 when the window does not hold `offset`).
  std::size_t held(uint64_t offset) const;

  int m_fd = -1;                  // the open file, -1 when closed
  std::string m_path;             // path of the open file
  uint64_t m_size = 0;            // size at open time
  PipelineBufferHeader m_header;  // header of the last buffer read
  // The window: bytes of the file from m_windowStart, m_windowLength of them. Buffers are read
  // out of it, so that a run of small buffers takes one pread, not one each.
  Bytes m_window;
  uint64_t m_windowStart = 0;
  std::size_t m_windowLength = 0;
  // Bytes one refill reads at least: small after a jump (an item far from the last), doubled
  // on every refill that goes on where the window ended, up to kMaxReadAhead.
  std::size_t m_readAhead = 0;
  const unsigned char* m_data = nullptr;  // the last Ok buffer, in the window
  std::size_t m_dataLength = 0;           // its header and payload bytes
  uint64_t m_next = 0;                    // offset after the last buffer read
  std::string m_error;                    // text of the last failure
  const ReadAhead m_readAheadMode;        // whether the file is read ahead
  bool m_dataInWindow = false;            // m_data lies in m_window (else in the read-ahead)
  bool m_windowKept = false;              // a kept buffer lies in m_window
  std::vector<Bytes> m_keptWindows;       // windows replaced while they held kept buffers
  // The read-ahead of the open file (ReadAhead::On): made at the first read, ended at close.
  std::unique_ptr<KyArchiveReadAhead> m_ahead;
};
