// A writer on a file descriptor that somebody else opened: the restore objects hand it the
// descriptor of the item being restored. Used by one thread at a time.
#pragma once

#include <cstdint>

class QXFile {
 public:
  QXFile() = default;
  ~QXFile();
  QXFile(const QXFile&) = delete;
  QXFile& operator=(const QXFile&) = delete;

  // Takes the descriptors to read from and write to (-1: none). With `borrowed` non-zero they
  // stay the caller's and are never closed here; otherwise the destructor closes them.
  void setHandles(int readHandle, int writeHandle, int borrowed);

  // Writes all `length` bytes at the descriptor's position, retrying after signals and short
  // writes. Returns the bytes written: `length` on success, fewer when a write failed (its errno
  // is then getLastError()); without a write descriptor 0 with EBADF.
  int64_t write(const void* data, uint64_t length);

  // The errno of the last failed call, 0 after a success.
  int getLastError() const { return m_lastError; }

 private:
  void closeOwned();

  int m_readHandle = -1;   // descriptor reads go to
  int m_writeHandle = -1;  // descriptor writes go to
  bool m_borrowed = true;  // the descriptors belong to the caller
  int m_lastError = 0;     // errno of the last failed call
};
