// KyArchiveFile: one archive file of the storage folder, read buffer by buffer and checked.
//
// The storage server never hands on bytes it has not checked: every buffer read here has a
// well-formed header, the offset the header names is where it was found, the payload is all
// there and its CRC-32C matches. Anything else is reported as a read error with the offset it
// happened at, and the caller turns it into PL_FS_READ_ERR. Used by the stream thread of one
// storage connection only.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "PipelineBuffer.h"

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

  KyArchiveFile() = default;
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
  // nextOffset() is the offset of the buffer after it (also on BadCrc, whose header was sound).
  // On any other status error() says what was wrong.
  Status readAt(uint64_t offset);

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

 private:
  // pread of exactly `length` bytes; returns the bytes read (short at end of file), -1 on error.
  long long readFully(uint64_t offset, unsigned char* out, std::size_t length);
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
};
