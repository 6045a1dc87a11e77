#include "fs/QXFile.h"

#include <unistd.h>

#include <cerrno>

#include "fs/KyRetryEintr.h"

QXFile::~QXFile() { closeOwned(); }

void QXFile::closeOwned() {
  if (m_borrowed) return;
  if (m_readHandle >= 0) ::close(m_readHandle);
  if (m_writeHandle >= 0 && m_writeHandle != m_readHandle) ::close(m_writeHandle);
  m_readHandle = m_writeHandle = -1;
}

void QXFile::setHandles(int readHandle, int writeHandle, int borrowed) {
  closeOwned();
  m_readHandle = readHandle;
  m_writeHandle = writeHandle;
  m_borrowed = borrowed != 0;
  m_lastError = 0;
}

int64_t QXFile::write(const void* data, uint64_t length) {
  if (m_writeHandle < 0) {
    m_lastError = EBADF;
    return 0;
  }
  const char* next = static_cast<const char*>(data);
  uint64_t done = 0;
  while (done < length) {
    const ssize_t n =
        KyRetryEintr([&] { return ::write(m_writeHandle, next + done, length - done); });
    if (n < 0) {
      m_lastError = errno;
      return static_cast<int64_t>(done);
    }
    if (n == 0) {
      // A device that takes nothing and reports no error would loop for ever.
      m_lastError = EIO;
      return static_cast<int64_t>(done);
    }
    done += static_cast<uint64_t>(n);
  }
  m_lastError = 0;
  return static_cast<int64_t>(done);
}
