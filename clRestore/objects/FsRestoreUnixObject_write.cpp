// FsRestoreUnixObject: the data chunks and hole records of one item turned into bytes on disk.
//
// writeData splits each chunk into the item's streams (the data fork; for Mac items also the
// resource fork and the attribute block), clips the data fork to the item's byte range and hands
// it to _writeData, which turns long zero runs into holes by seeking forward when hole punching
// is on, writes through the HSM layer for HSM-managed files, and writes device data through an
// aligned buffer. A file whose last step was a hole gets its size at close (finishDataAndModes).
//
// Reader thread only; the process-wide values below are per-item values or written once.
#include <errno.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

#include "FclRestoreCodes.h"
#include "FsRestoreUnixObject.h"
#include "fs/KyFilePool.h"
#include "fs/KyItemEntry.h"
#include "fs/KyRestoreFs.h"
#include "hsm/QXHSM.h"
#include "log/LogWriter.h"
#include "settings/KYPlatformInfo.h"

int (*_fsetxattr_func)(int, const char*, const void*, size_t, uint32_t, int) = nullptr;

namespace {

// The Lustre client's set-stripe request and its version-1 layout record.
constexpr unsigned long kLustreSetStripe = 0x4008669A;
constexpr uint32_t kLustreLayoutV1 = 0x0BD10BD0;

// Attribute bit of items that never get holes.
constexpr unsigned long long kAttrNoHoles = 1ULL << 63;

int giBlockSize = 1024;  // least bytes written at once while punching holes
bool bRead = false;      // giBlockSize was taken from the settings

// Staging area of device writes: 65,536 bytes starting on a 1,024-byte boundary, one per
// reader thread (each session has its own).
constexpr size_t kStagingSize = 65536;
alignas(1024) thread_local unsigned char g_staging[kStagingSize];

}  // namespace

void FsRestoreUnixObject::failStep(unsigned long code, const char* call, int error) {
  if (_factory) _factory->setErrCode(code);
  if (_fsError.empty() && call != nullptr) {
    _fsError = std::string(call) + "(" + _filename + "): " + std::strerror(error);
  }
}

void FsRestoreUnixObject::handleError(unsigned long code) {
  // A file whose data did not all arrive never gets setuid, setgid or sticky bits.
  _heldBackModeBits = 0;
  if (code == ENOSPC || code == EDQUOT) {
    KY_LOG(-1, 0, "Disk full error");
    if (_factory) _factory->setErrCode(kErrDiskFull);
  } else {
    KY_LOG(-1, 0, "Write data error = %ld", static_cast<long>(code));
    failStep(kErrWriteFailed, "write", static_cast<int>(code));
  }
}

long FsRestoreUnixObject::find_hole(char* buffer, long length) {
  long n = 0;
  while (n < length && (reinterpret_cast<uintptr_t>(buffer + n) & 7) != 0) {
    if (buffer[n] != 0) return n;
    ++n;
  }
  while (length - n >= 8) {
    uint64_t word;
    std::memcpy(&word, buffer + n, sizeof word);
    if (word != 0) break;
    n += 8;
  }
  while (n < length && buffer[n] == 0) ++n;
  return n;
}

long FsRestoreUnixObject::find_data(char* buffer, long length) {
  long n = 0;
  while (n < length && (reinterpret_cast<uintptr_t>(buffer + n) & 7) != 0) {
    if (buffer[n] == 0) return n;
    ++n;
  }
  while (length - n >= 8) {
    uint64_t word;
    std::memcpy(&word, buffer + n, sizeof word);
    if (word == 0) break;
    n += 8;
  }
  return n;
}

bool FsRestoreUnixObject::dropsData() const {
  return _dontRestore || _hardLink || _dontRestoreStubWithGUID || (isFromHFS & 0x5) == 0x5;
}

bool FsRestoreUnixObject::keepsDataDeferred(size_t length) const {
  // The data of a deferred file waits for the step that makes it, unless the write needs the
  // file now (a Lustre stripe, special handling, more data than a deferred file takes).
  return deferredEntry() && !(_isLustreDest && _lustreStripeNeeded) &&
         !(_factory && _factory->isSpecialHandlingRequired()) &&
         _entry->dataSize() + length <= KyFilePool::kLargestFile;
}

bool FsRestoreUnixObject::takesReceivedData(size_t length) const {
  return !dropsData() && length != 0 && keepsDataDeferred(length);
}

bool FsRestoreUnixObject::dataInPlace(const void* data, size_t length,
                                      const std::shared_ptr<const void>& keep) {
  return takesReceivedData(length) &&
         _entry->keepDataInPlace(static_cast<const char*>(data), length, keep);
}

int FsRestoreUnixObject::writeData(void* data, int length) {
  // Data wholly past the item's byte range writes nothing: a hole before it still ends the file.
  if (fileRange.end <= 0 || fileRange.passed < fileRange.end) _lastWasHole = 0;
  if (dropsData()) return 1;
  if (length < 0 || (length > 0 && data == nullptr)) {
    handleError(EINVAL);
    return 0;
  }
  if (deferredEntry()) {
    if (keepsDataDeferred(static_cast<size_t>(length))) {
      if (length > 0) _entry->appendData(data, static_cast<size_t>(length));
      return 1;
    }
    if (!materialize()) return 0;
  }
  char* bytes = static_cast<char*>(data);

  if (_factory && _factory->session() && _isLustreDest && _lustreStripeNeeded &&
      !_lustreStripeDone && !S_ISDIR(_mode) && !S_ISLNK(_mode)) {
    unsigned char record[48] = {};
    const uint16_t stripeCount = 1;
    std::memcpy(record, &kLustreLayoutV1, sizeof kLustreLayoutV1);
    std::memcpy(record + 28, &stripeCount, sizeof stripeCount);
    if (::ioctl(_handle, kLustreSetStripe, record) == 0) {
      KY_LOG(6, 0, "ioctl setstripe for %s successful", _filename.c_str());
    } else if (errno == EEXIST) {
      KY_LOG(6, 0, "ioctl setstripe for %s failed due to %d", _filename.c_str(), errno);
    } else {
      KY_LOG(0, 0, "ioctl setstripe for %s failed due to %d", _filename.c_str(), errno);
    }
    _lustreStripeDone = true;
  }

  long long remain = length;
  if (_factory && _factory->isSpecialHandlingRequired()) {
    void* handed = data;
    const long long rc = _factory->writeToDataHandler(_handle, &handed, remain);
    if (rc == 0) return 1;
    if (rc < 0) {
      KY_LOG(-1, 0, "Error while buffering Oracle OS & platform blocks ");
      return 0;
    }
    bytes = static_cast<char*>(handed);
    length = static_cast<int>(remain);
  }
  if (KyDebugAppleDouble()) KY_LOG(0, 0, "remain-1:%lld ", remain);

  if (_openSpecialFile || hfsRsrcSize + hfsAttrSize == 0) hfsDataSize = length;
  long long pos = 0;
  if (remain > 0 && hfsDataSize > 0) {
    const long long start = fileRange.start;
    const long long end = fileRange.end;
    const long long current = fileRange.passed;
    long long n = std::min(remain, hfsDataSize);
    long long skip = 0;
    long long consumed = 0;
    if (KyDebugAppleDouble()) KY_LOG(0, 0, "Write data fork for '%s':%lld", _filename.c_str(), n);
    if (current <= start) {
      skip = std::max(0LL, start - current);
      n = std::max(0LL, n - skip);
      consumed = pos = n > 0 ? skip : std::min(remain, hfsDataSize);
    }
    if (end > 0 && end - (current + skip) < n) {
      n = std::max(0LL, std::min(n, end - (current + skip)));
    }
    if (n > 0) {
      const int written = _writeData(_handle, _filename.c_str(), bytes + pos, static_cast<int>(n));
      if (written != n) {
        const int error = errno;
        KY_LOG(-1, 0, "write [%s] toWrite %lld Written %d errno %d.", _filename.c_str(), n, written,
               error);
        handleError(written < 0 ? static_cast<unsigned long>(error)
                                : static_cast<unsigned long>(-static_cast<long>(written)));
        return 0;
      }
      if (KyDebugAppleDouble()) {
        KY_LOG(0, 0, "write toWrite:%lld range(%lld,%lld) offset:%lld written:%d", n, current, end,
               pos, written);
      }
      consumed += written;
      pos += written;
    } else if (KyDebugAppleDouble()) {
      KY_LOG(0, 0, "write skipped toWrite:%lld range(%lld,%lld) offset:%lld", n, current, end, pos);
    }
    if (pos < length) {
      if (hfsDataSize < length && hfsRsrcSize + hfsAttrSize != 0) {
        consumed += hfsDataSize - pos;
        pos = hfsDataSize;
      } else {
        consumed += length - pos;
        pos = length;
      }
    }
    hfsDataSize -= consumed;
    remain -= consumed;
    fileRange.passed += consumed;
  }
  if (KyDebugAppleDouble()) KY_LOG(0, 0, "remain-2:%lld ", remain);

  if (isFromHFS != 0 && remain > 0 && hfsRsrcSize > 0) {
    const long long n = std::min(remain, hfsRsrcSize);
    if (_fsetxattr_func != nullptr) {
      if (KyDebugAppleDouble()) {
        KY_LOG(0, 0, "Write rsrc fork for '%s' offset:%d data size:%d", _filename.c_str(),
               lastOffset, static_cast<int>(n));
      }
      const int rc = _fsetxattr_func(_handle, "com.apple.ResourceFork", bytes + pos,
                                     static_cast<size_t>(n), static_cast<uint32_t>(lastOffset), 0);
      if (rc != 0 && errno == EAGAIN) {
        if (KyDebugAppleDouble()) KY_LOG(0, 0, "setxattr return EAGAIN. will ignore it.");
      } else if (rc != 0) {
        const int error = errno;
        KY_LOG(-1, 0,
               "failed to write resource data for '%s' (fd=%d. toWrite %lld Written %d errno %d.",
               _filename.c_str(), _handle, n, rc, error);
        handleError(rc < 0 ? static_cast<unsigned long>(error)
                           : static_cast<unsigned long>(-static_cast<long>(rc)));
        return 0;
      }
      lastOffset += static_cast<int>(n);
    } else if (_rsrchandle >= 0 && _rsrcForkStart >= 0) {
      // Into its place in the side file as it arrives: a fork of any size takes no memory.
      if (KyDebugAppleDouble()) {
        KY_LOG(0, 0, "Collect rsrc fork for '%s':%lld", _rsrcname.c_str(), n);
      }
      if (!writeSideFileFork(bytes + pos, n)) return 0;
    } else if (KyDebugAppleDouble()) {
      // No side file (the job skips Apple forks): the fork is taken and dropped.
      KY_LOG(0, 0, "Dropped rsrc fork for '%s':%lld", _filename.c_str(), n);
    }
    hfsRsrcSize -= n;
    remain -= n;
    pos += n;
  }
  if (KyDebugAppleDouble())
    KY_LOG(0, 0, "remain-3:%lld hfsAttrSize:%d", remain, static_cast<int>(hfsAttrSize));

  if (isFromHFS != 0 && remain > 0 && hfsAttrSize > 0) {
    const long long n = std::min(remain, hfsAttrSize);
    if (KyDebugAppleDouble())
      KY_LOG(0, 0, "Write HFS attributes for '%s':%lld", _filename.c_str(), n);
    std::shared_ptr<std::stringstream>& stream = _hfsStreams[HFS_ATTRIBUTE_BLOCK];
    if (!stream) stream = std::make_shared<std::stringstream>();
    stream->write(bytes + pos, static_cast<std::streamsize>(n));
    hfsAttrSize -= n;
    remain -= n;
    pos += n;
  }
  if (KyDebugAppleDouble()) KY_LOG(0, 0, "remain-4:%lld ", remain);

  if (remain != 0 || pos != length) {
    KY_LOG(-1, 0, "write [%s (hfs data+rsrc+attr)] offset %lld remains %lld data size %lld.",
           _filename.c_str(), pos, remain, static_cast<long long>(length));
    handleError(EIO);
    return 0;
  }
  return 1;
}

int FsRestoreUnixObject::_writeData(KYHANDLE& handle, const char* path, void* data, int length) {
  KY_LOG(5, 0, "handle:%d filename:%s len:%d _dontRestoreStubWithGUID:%d", handle, path, length,
         _dontRestoreStubWithGUID ? 1 : 0);
  _lastWasHole = 0;
  if (_dontRestore || _hardLink || _dontRestoreStubWithGUID) return length;
  if (length <= 0) return length < 0 ? (errno = EINVAL, -1) : 0;
  const char* bytes = static_cast<const char*>(data);

  // Only a stub object of the HSM layer takes a stub's data; without one the stub is restored
  // from its data like any file, so nothing at its name is ever left empty.
  // The layer keeps the first KY_HSM_STUB_BYTES of a stub: no more is held.
  if (_dmrEnabled && _isStub && _stubToLayer) {
    const size_t room = KY_HSM_STUB_BYTES - std::min(_stubData.size(), KY_HSM_STUB_BYTES);
    _stubData.insert(_stubData.end(), bytes, bytes + std::min(room, static_cast<size_t>(length)));
    return length;
  }
  if (_dmrEnabled && _transparentAccess) {
    _dmrObject = _dmrContext ? _dmrContext->getByFileName(path) : nullptr;
    if (_dmrObject == nullptr) {
      KY_LOG(-1, 0,
             "Failed to create DMR object for %s, probably we are not supporting it as DMR now.",
             path);
      return length;
    }
    const int written = _dmrObject->writeFileTrans(data, length, 0);
    if (written != length) {
      KY_LOG(-1, 0, "Failed to write %d bytes to %s: %s", length, path,
             _dmrObject->getLastError().c_str());
      handleError(_dmrObject->getLastErrno() == 5 ? ENOSPC : EIO);
      errno = _dmrObject->getLastErrno();
      return -1;
    }
    return length;
  }

  if (_openSpecialFile && handle == -1) {
    if (!OpenRestoreFile(path, handle)) {
      const int error = errno;
      if (error == ETXTBSY) {
        KY_LOG(-1, 0, "Error [%d] while opening [%s] Text File Busy", error, path);
        if (_factory) _factory->setErrCode(kErrTextBusy);
      } else {
        KY_LOG(-1, 0, "Error [%d] while opening [%s]", error, path);
        if (_factory) _factory->setErrCode(kErrStatFailed);
      }
      errno = error;
      return -1;
    }
    if (IsItemExtent() && !seekToExtentOffset()) {
      KY_LOG(-1, 0, "Failed to seek to file offset=%llu file=%s", _extentFileOffset,
             _filename.c_str());
      return -1;
    }
  }
  if (handle == -1) return length;

  // One write of `count` bytes; on a shortfall the code is set and errno kept.
  auto writeAll = [&](const char* from, int count, const char* text) {
    ssize_t written;
    if (_openSpecialFile) {
      written = 0;
      while (written < count) {
        const size_t part = std::min(kStagingSize, static_cast<size_t>(count - written));
        std::memcpy(g_staging, from + written, part);
        const ssize_t n = KyRestoreFs::write(handle, g_staging, part);
        if (n < 0) {
          written = -1;  // the errno tells why; the bytes before it stay written
          break;
        }
        written += n;
        if (static_cast<size_t>(n) < part) break;
      }
    } else {
      // Where an old entry is replaced, the position before the write tells how much of it
      // went in before a full disk stopped it.
      const bool replacing = _entry && _entry->fd() == handle && _entry->replacesExisting();
      const off_t before = replacing ? KyRestoreFs::lseek(handle, 0, SEEK_CUR) : -1;
      written = KyRestoreFs::write(handle, from, static_cast<size_t>(count));
      if (written < 0 && errno == ENOSPC && before >= 0 && _entry->dropOldForRoom()) {
        // No room for both the old and the new copy: the old name goes (its blocks with it,
        // unless another name holds them), and the write is tried once more.
        KY_LOG(0, 0, "No room for both the old and the new [%s]: the old one was removed first",
               path);
        const off_t reached = KyRestoreFs::lseek(handle, 0, SEEK_CUR);
        const ssize_t done = reached >= before ? static_cast<ssize_t>(reached - before) : 0;
        const ssize_t rest =
            KyRestoreFs::write(handle, from + done, static_cast<size_t>(count - done));
        written = rest < 0 ? -1 : done + rest;
      }
    }
    if (written == count) return true;
    const int error = errno;
    KY_LOG(-1, 0, text, path, count, static_cast<int>(written), error);
    handleError(written < 0 ? static_cast<unsigned long>(error)
                            : static_cast<unsigned long>(-static_cast<long>(written)));
    errno = written < 0 ? error : EIO;
    return false;
  };

  if (_createHoles == 0) {
    _lastWasHole = 0;
    return writeAll(bytes, length, "write [%s] len %d returns %d, errno %d.") ? length : -1;
  }

  if (!bRead) {
    KY_LOG(0, 0, "Will create hole if found in PL_DATA of size >= %d bytes", _minHoleSize);
    int blockSize = 0;
    if (KYPlatformInfo().getNumber("Pranix", "nBlockSize", &blockSize) && blockSize > 1024) {
      giBlockSize = blockSize;
    }
    bRead = true;
  }
  long pos = 0;
  long left = length;
  _lastWasHole = 0;
  const bool holesAllowed = (_attributes & kAttrNoHoles) == 0;
  char* base = const_cast<char*>(bytes);
  while (left > 0) {
    const long hole = find_hole(base + pos, left);
    long done;
    if (holesAllowed && left >= _minHoleSize && hole >= _minHoleSize) {
      KY_LOG(3, 0, "creating hole of [%d] len, minHoleSize=[%d] file=[%s]", static_cast<int>(hole),
             _minHoleSize, path);
      if (KyRestoreFs::lseek(handle, static_cast<off_t>(hole), SEEK_CUR) >= 0) {
        _lastWasHole = 1;
      } else {
        KY_LOG(-1, 0, "Seek failed error=[%s], writing to file=[%s]", std::strerror(errno), path);
        if (!writeAll(base + pos, static_cast<int>(hole),
                      "write2 [%s] len %d returns %d, errno %d.")) {
          return -1;
        }
        _lastWasHole = 0;
      }
      done = hole;
    } else {
      long toWrite = left;
      if (holesAllowed && left >= _minHoleSize) {
        const long dataSize = find_data(base + pos + hole, left - hole);
        toWrite = hole + dataSize;
        if (toWrite < giBlockSize) {
          KY_LOG(3, 0, "toWrite<blocksize (%d<%d)", static_cast<int>(toWrite), giBlockSize);
          toWrite = std::min(static_cast<long>(giBlockSize), left);
        }
        KY_LOG(3, 0, "write1 %d data data_size[%d] hole_size[%d] file=[%s] size=[%d]",
               static_cast<int>(toWrite), static_cast<int>(dataSize), static_cast<int>(hole), path,
               static_cast<int>(left));
      }
      if (!writeAll(base + pos, static_cast<int>(toWrite),
                    "write1 [%s] len %d returns %d, errno %d.")) {
        return -1;
      }
      _lastWasHole = 0;
      done = toWrite;
    }
    pos += done;
    left -= done;
  }
  return length;
}

int FsRestoreUnixObject::makeHole(int length) {
  if (_dontRestore || _hardLink || _dontRestoreStubWithGUID) return 1;
  if (!materialize()) return 0;
  if (_dmrEnabled && _isStub && _stubToLayer) {
    const size_t room = KY_HSM_STUB_BYTES - std::min(_stubData.size(), KY_HSM_STUB_BYTES);
    _stubData.insert(_stubData.end(),
                     std::min(room, static_cast<size_t>(static_cast<unsigned int>(length))), 0);
    _lastWasHole = 0;
    return 1;
  }
  if (_dmrEnabled && _transparentAccess) {
    _dmrObject = _dmrContext ? _dmrContext->getByFileName(_filename) : nullptr;
    if (_dmrObject == nullptr) {
      KY_LOG(-1, 0,
             "Error creating DMR object for %s, probably we are not supporting it as DMR now.",
             _filename.c_str());
    } else if (_dmrObject->seekFileTrans(length, 1) < 0) {
      KY_LOG(-1, 0, "seekFileTrans(%s, %u) failed: %s", _filename.c_str(),
             static_cast<unsigned int>(length), _dmrObject->getLastError().c_str());
      handleError(EIO);
      return 0;
    }
    _lastWasHole = 1;
    return 1;
  }
  if (_handle == -1) return 1;
  KY_LOG(3, 0, "Creating hole of size=[%u] file=[%s]", static_cast<unsigned int>(length),
         _filename.c_str());
  const off_t step = static_cast<off_t>(static_cast<unsigned int>(length));
  if (KyRestoreFs::lseek(_handle, step, SEEK_CUR) >= 0) {
    _lastWasHole = 1;
    return 1;
  }
  const int error = errno;
  KY_LOG(-1, 0, "seek(%s, %u) failed: %s", _filename.c_str(), static_cast<unsigned int>(length),
         std::strerror(error));
  handleError(static_cast<unsigned long>(error));
  return 0;
}
