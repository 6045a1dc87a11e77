// KYVIRestoreVolume: the block-aligned write path.
//
// Data is staged in a buffer of at least two blocks and reaches the device in whole blocks at
// the running offset. The buffer's first byte always belongs at _currentOffset; when the session
// moves the offset somewhere the buffered bytes do not continue, they are written first at their
// own offset (a short block included), so no byte ever lands at another extent's offset.
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "KYVIRestoreVolume.h"
#include "events/EvEvent.h"
#include "log/LogWriter.h"

void KYVIRestoreVolume::FreeBuffer::operator()(char* p) const { ::free(p); }

void KYVIRestoreVolume::setCurrentOffset(unsigned long long offset) {
  if (_bytesBuffered > 0 && offset != _currentOffset + _bytesBuffered) {
    if (writeDataBuffer(true) != 1) {
      // The offset stays with the bytes it belongs to; the next write reports the failure.
      _events->debug("failed to write %llu buffered bytes at offset %llu before moving to %llu",
                     _bytesBuffered, _currentOffset, offset);
      _writeFailed = true;
      return;
    }
  }
  if (_bytesBuffered == 0) _currentOffset = offset;
}

int KYVIRestoreVolume::writeData(void* data, int length) {
  if (length <= 0) return 1;
  if (_volume == nullptr) {
    _events->debug("volume object is NULL");
    return 0;
  }
  if (_writeFailed) {
    _events->debug("buffered data of volume %s could not be written", logName().c_str());
    return 0;
  }
  const char* p = static_cast<const char*>(data);
  unsigned long remaining = static_cast<unsigned long>(length);
  while (remaining > 0) {
    // A large page-aligned piece with nothing waiting before it goes to the device as it is: its
    // whole blocks need no copy. Only its remainder is staged.
    // (Only once the buffer exists: its size is what makes the piece hold whole blocks.)
    if (_buffer && _bytesBuffered == 0 && _blockSize != 0 && remaining >= _bufferSize &&
        reinterpret_cast<uintptr_t>(p) % 4096 == 0) {
      const unsigned long long blocks = remaining / _blockSize;
      unsigned long long written = 0;
      if (_volume->WriteBlocks(_currentOffset, blocks, p, written) != 1) {
        _events->debug("failed to write %llu bytes at offset %llu: %s", blocks * _blockSize,
                       _currentOffset, _volume->GetErrorString());
        return 0;
      }
      _currentOffset += written;
      p += written;
      remaining -= static_cast<unsigned long>(written);
      continue;
    }
    unsigned long taken = addDataToBuffer(p, remaining);
    if (taken == 0) return 0;
    p += taken;
    remaining -= taken;
    if (_bytesBuffered / _blockSize > 1 && writeDataBuffer(false) != 1) return 0;
  }
  return 1;
}

unsigned long KYVIRestoreVolume::addDataToBuffer(const char* data, unsigned long length) {
  if (_blockSize == 0) {
    if (_volume != nullptr) _blockSize = _volume->GetBlockSize();
    if (_blockSize == 0) {
      _events->debug("failed to get blocksize");
      return 0;
    }
  }
  if (!_buffer) {
    // Two blocks at least, so that a full buffer always holds whole blocks to write; large and
    // page-aligned, so that the device gets few large writes that can bypass its page cache.
    unsigned long long size = std::max({_minBufferSize, 2 * _blockSize, _preferredWriteSize});
    void* memory = nullptr;
    if (::posix_memalign(&memory, 4096, size) == 0) _buffer.reset(static_cast<char*>(memory));
    if (!_buffer) {
      KY_LOG(1, 0, "memory allocation failed");
      return 0;
    }
    _bufferSize = size;
    _bytesBuffered = 0;
  }
  unsigned long long n = std::min<unsigned long long>(_bufferSize - _bytesBuffered, length);
  std::memcpy(_buffer.get() + _bytesBuffered, data, n);
  _bytesBuffered += n;
  return static_cast<unsigned long>(n);
}

int KYVIRestoreVolume::writeDataBuffer(bool all) {
  if (!_buffer || _volume == nullptr || _blockSize == 0) return 0;
  const unsigned long long whole = _bytesBuffered / _blockSize * _blockSize;
  const unsigned long long n = all ? _bytesBuffered : whole;
  if (n == 0) return 1;
  unsigned long long written = 0;
  if (whole > 0 && _volume->WriteBlocks(_currentOffset, whole / _blockSize, _buffer.get(),
                                        written) != 1) {
    _events->debug("failed to write %llu bytes at offset %llu: %s", whole, _currentOffset,
                   _volume->GetErrorString());
    return 0;
  }
  if (n > whole) {
    // The final short block of the volume.
    unsigned long long tail = 0;
    if (_volume->WriteBytes(_currentOffset + whole, _buffer.get() + whole, n - whole, tail) != 1) {
      _events->debug("failed to write %llu bytes at offset %llu: %s", n - whole,
                     _currentOffset + whole, _volume->GetErrorString());
      return 0;
    }
  }
  std::memmove(_buffer.get(), _buffer.get() + n, _bytesBuffered - n);
  _bytesBuffered -= n;
  _currentOffset += n;
  return 1;
}
