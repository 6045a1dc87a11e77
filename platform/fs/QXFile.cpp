#include "fs/QXFile.h"

#include <unistd.h>

#include <cerrno>

#include "fs/KyRestoreFs.h"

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
  // Through the restored-path calls (and their fault seam): all of it, retried after EINTR and
  // short counts.
  const ssize_t done = KyRestoreFs::write(m_writeHandle, data, length);
  if (done < 0) {
    m_lastError = errno;
    return 0;
  }
  if (static_cast<uint64_t>(done) < length) {
    // A device that takes nothing and reports no error would loop for ever.
    m_lastError = EIO;
    return done;
  }
  m_lastError = 0;
  return static_cast<int64_t>(done);
}
