// KYVIRestoreVolume: the block-aligned write path.
//
// Data is staged in 1 MiB slots (whole blocks, at least two) and a slot is handed to the write
// queue's thread only when it is full, so the device gets few large writes, and it gets them
// while the next slot fills. The fill slot's first byte always belongs at _currentOffset; when
// the session moves the offset somewhere the buffered bytes do not continue, they are handed
// over first at their own offset (a short block included), so no byte ever lands at another
// extent's offset. Writes are done in the order they are handed over.
//
// Data can also be received in place: reservePayload gives the memory in the fill slot where the
// next bytes belong, the caller receives them there, and commitPayload counts them after they
// were checked. Bytes received there but never committed are not data: they are overwritten or
// never handed over, so a payload that arrives damaged or cut writes nothing.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "KYVIRestoreVolume.h"
#include "KYVIWriteQueue.h"
#include "events/EvEvent.h"
#include "log/LogWriter.h"

namespace {

// Slots of the write queue: one filling, the others written or waiting to be.
constexpr std::size_t kWriteSlots = 4;

}  // namespace

std::atomic<bool> KYVIRestoreVolume::s_failWriteQueues{false};

std::string KYVIRestoreVolume::getLastWriteError() const {
  if (!_writeError.empty()) return _writeError;
  if (_queue && _queue->drain()) return std::string();
  if (_queue && _queue->failed()) {
    const KYVIWriteQueue::Failure f = _queue->failure();
    return f.error + " (" + std::to_string(f.length) + " bytes at offset " +
           std::to_string(f.offset) + ")";
  }
  return _volume ? std::string(_volume->GetErrorString()) : std::string();
}

int KYVIRestoreVolume::waitForWrites() {
  if (!_queue || _queue->drain()) return 1;
  const KYVIWriteQueue::Failure f = _queue->failure();
  if (!_writeFailed) {
    _events->debug("failed to write %llu bytes at offset %llu: %s", f.length, f.offset,
                   f.error.c_str());
  }
  _writeFailed = true;
  return 0;
}

void KYVIRestoreVolume::setCurrentOffset(unsigned long long offset) {
  _reservedAt = nullptr;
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

int KYVIRestoreVolume::acceptingData() {
  if (_volume == nullptr) {
    _events->debug("volume object is NULL");
    return 0;
  }
  if (_writeFailed || (_queue && _queue->failed())) {
    waitForWrites();
    _events->debug("buffered data of volume %s could not be written", logName().c_str());
    return 0;
  }
  return 1;
}

bool KYVIRestoreVolume::withinDevice(unsigned long length) {
  // Bytes past the device's end can never be written: refused before any of them is handed to
  // the writing thread.
  const unsigned long long end = _currentOffset + _bytesBuffered + length;
  if (_deviceBytes == 0 || end <= _deviceBytes) return true;
  _writeError = "the data runs to byte " + std::to_string(end) + ", past the end of " + _rawDevice +
                " (" + std::to_string(_deviceBytes) + " bytes)";
  _events->debug("failed to write %lu bytes at offset %llu: %s", length,
                 _currentOffset + _bytesBuffered, _writeError.c_str());
  _writeFailed = true;  // data of the volume is lost: the close fails too
  return false;
}

int KYVIRestoreVolume::writeData(void* data, int length) {
  const int written = writeSteps(data, length);
  // A write that failed on an open writer fails the writer: its data is lost, so later data is
  // refused, the close fails, and it is never opened again.
  if (written == 0 && _volume != nullptr) _failed = _writeFailed = true;
  return written;
}

int KYVIRestoreVolume::writeSteps(void* data, int length) {
  _reservedAt = nullptr;
  if (length <= 0) return 1;
  if (acceptingData() != 1) return 0;
  const char* p = static_cast<const char*>(data);
  unsigned long remaining = static_cast<unsigned long>(length);
  if (!withinDevice(remaining)) return 0;
  _bytesPassed += remaining;
  while (remaining > 0) {
    // A large page-aligned piece with nothing waiting before it goes to the device as it is: its
    // whole blocks need no copy. Only its remainder is staged. The caller's memory is not
    // ours once we return, so this write is done here, after the queued ones.
    if (_queue && _bytesBuffered == 0 && _blockSize != 0 && remaining >= _bufferSize &&
        reinterpret_cast<uintptr_t>(p) % 4096 == 0) {
      const unsigned long long written = writeWholeBlocks(p, remaining);
      if (written == 0) return 0;
      _currentOffset += written;
      p += written;
      remaining -= static_cast<unsigned long>(written);
      continue;
    }
    unsigned long taken = addDataToBuffer(p, remaining);
    if (taken == 0) return 0;
    p += taken;
    remaining -= taken;
    if (_bytesBuffered == _bufferSize && writeDataBuffer(false) != 1) {
      waitForWrites();
      return 0;
    }
  }
  return 1;
}

unsigned long long KYVIRestoreVolume::writeWholeBlocks(const char* p, unsigned long length) {
  if (waitForWrites() != 1) return 0;
  const unsigned long long blocks = length / _blockSize;
  unsigned long long written = 0;
  if (_volume->WriteBlocks(_currentOffset, blocks, p, written) == 1) return written;
  _writeError = std::string(_volume->GetErrorString()) + " (" +
                std::to_string(blocks * _blockSize) + " bytes at offset " +
                std::to_string(_currentOffset) + ")";
  _events->debug("failed to write %llu bytes at offset %llu: %s", blocks * _blockSize,
                 _currentOffset, _volume->GetErrorString());
  return 0;
}

int KYVIRestoreVolume::writeHeld(const char* data, unsigned long length,
                                 std::shared_ptr<const void> keep) {
  const int written = writeHeldSteps(data, length, std::move(keep));
  // As for writeData: a failed write fails the writer.
  if (written == 0 && _volume != nullptr) _failed = _writeFailed = true;
  return written;
}

int KYVIRestoreVolume::writeHeldSteps(const char* data, unsigned long length,
                                      std::shared_ptr<const void> keep) {
  _reservedAt = nullptr;
  if (length == 0) return 1;
  if (acceptingData() != 1 || !ensureQueue()) return 0;
  // Staged bytes that end inside a block: the first bytes of the data complete it (a copy).
  const unsigned long partial = static_cast<unsigned long>(_bytesBuffered % _blockSize);
  if (partial != 0) {
    const unsigned long fill = std::min<unsigned long>(length, _blockSize - partial);
    if (writeData(const_cast<char*>(data), static_cast<int>(fill)) != 1) return 0;
    data += fill;
    length -= fill;
  }
  // The whole blocks staged go first, so that the held ones follow them at the next offset.
  if (_bytesBuffered > 0 && writeDataBuffer(false) != 1) {
    waitForWrites();
    return 0;
  }
  const unsigned long long whole = length / _blockSize * _blockSize;
  if (whole == 0) return writeData(const_cast<char*>(data), static_cast<int>(length));
  if (!withinDevice(length)) return 0;
  if (!_queue->submitHeld(_currentOffset, data, static_cast<std::size_t>(whole), std::move(keep))) {
    waitForWrites();
    return 0;
  }
  _currentOffset += whole;
  _bytesInPlace += whole;
  if (whole == length) return 1;
  return writeData(const_cast<char*>(data + whole), static_cast<int>(length - whole));
}

bool KYVIRestoreVolume::ensureQueue() {
  if (_blockSize == 0) {
    if (_volume != nullptr) _blockSize = _volume->GetBlockSize();
    if (_blockSize == 0) {
      _writeError = "the block size of " + _rawDevice + " is not known";
      _events->debug("failed to get blocksize");
      return false;
    }
  }
  if (_queue) return true;
  if (_volume == nullptr) return false;
  // Two blocks at least and whole blocks always, so that a full slot goes to the device as it
  // is; large and page-aligned, so that the device gets few large writes that can bypass its
  // page cache.
  unsigned long long size = std::max({_minBufferSize, 2 * _blockSize, _preferredWriteSize});
  size = (size + _blockSize - 1) / _blockSize * _blockSize;
  auto queue = std::make_unique<KYVIWriteQueue>(*_volume, _blockSize,
                                                static_cast<std::size_t>(size), kWriteSlots);
  if (s_failWriteQueues.load() || !queue->ok()) {
    _writeError = "there was not enough memory for the write buffers (" +
                  std::to_string(size * kWriteSlots) + " bytes)";
    KY_LOG(1, 0, "memory allocation failed");
    return false;
  }
  _queue = std::move(queue);
  _buffer = _queue->fillSlot();
  _bufferSize = size;
  _bytesBuffered = 0;
  return true;
}

char* KYVIRestoreVolume::reservePayload(unsigned long length) {
  _reservedAt = nullptr;
  if (length == 0 || _volume == nullptr || _writeFailed || !ensureQueue() || _queue->failed()) {
    return nullptr;
  }
  // Only room in the fill slot: handing the slot over early to make room would wait for the
  // device, and the caller must not wait. Data that does not fit takes writeData's way.
  if (_bufferSize - _bytesBuffered < length) return nullptr;
  const unsigned long long end = _currentOffset + _bytesBuffered + length;
  if (_deviceBytes != 0 && end > _deviceBytes) return nullptr;  // writeData reports it
  _reservedAt = _buffer + _bytesBuffered;
  _reservedLength = length;
  return _reservedAt;
}

int KYVIRestoreVolume::commitPayload(const char* span, unsigned long length) {
  const bool reserved = span != nullptr && span == _reservedAt && length == _reservedLength;
  _reservedAt = nullptr;
  if (!reserved) {
    _writeError = "data received in place is not where the volume writer reserved room for it";
    _events->debug("%s (%lu bytes)", _writeError.c_str(), length);
    // Nothing was counted: the data that came before stands, and the caller fails the extent.
    if (_volume != nullptr) _failed = true;
    return 0;
  }
  if (acceptingData() != 1 || !withinDevice(length)) {
    if (_volume != nullptr) _failed = _writeFailed = true;
    return 0;
  }
  _bytesBuffered += length;
  _bytesInPlace += length;
  if (_bytesBuffered == _bufferSize && writeDataBuffer(false) != 1) {
    waitForWrites();
    _failed = _writeFailed = true;
    return 0;
  }
  return 1;
}

unsigned long KYVIRestoreVolume::addDataToBuffer(const char* data, unsigned long length) {
  if (!ensureQueue()) return 0;
  unsigned long long n = std::min<unsigned long long>(_bufferSize - _bytesBuffered, length);
  std::memcpy(_buffer + _bytesBuffered, data, n);
  _bytesBuffered += n;
  return static_cast<unsigned long>(n);
}

int KYVIRestoreVolume::writeDataBuffer(bool all) {
  _reservedAt = nullptr;
  if (!_queue || _volume == nullptr || _blockSize == 0) return 0;
  const unsigned long long whole = _bytesBuffered / _blockSize * _blockSize;
  const unsigned long long n = all ? _bytesBuffered : whole;
  if (n == 0) return 1;
  char* previous = _buffer;
  const bool handedOver = _queue->submit(_currentOffset, static_cast<std::size_t>(n));
  _buffer = _queue->fillSlot();
  if (!handedOver) {
    // Nothing was handed over: the bytes stay where they were, at their offset.
    if (_buffer != previous) std::memcpy(_buffer, previous, _bytesBuffered);
    return 0;
  }
  // A part block not handed over starts the next slot.
  if (_bytesBuffered > n) std::memcpy(_buffer, previous + n, _bytesBuffered - n);
  _bytesBuffered -= n;
  _currentOffset += n;
  return 1;
}
