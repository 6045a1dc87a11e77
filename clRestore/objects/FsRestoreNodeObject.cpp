// FsRestoreSpecial: FIFOs, sockets and device nodes. A node is made with mknod only where the
// settings allow it ("nCreateRawDeviceOnRestore" for devices and FIFOs, "nRestoreSockets" for
// sockets); an existing device node is reused. The node is made through the restored-path walk.
#include "FsRestoreNodeObject.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "FclRestoreCodes.h"
#include "StaticUtils.h"
#include "fs/KyItemEntry.h"
#include "fs/KyRestoreFs.h"
#include "log/LogWriter.h"
#include "settings/KYPlatformInfo.h"

namespace {
constexpr const char* kSection = "FileSystemAgent";
int iRestoreSockets = -1;  // "nRestoreSockets", read on the first socket of the process
}  // namespace

FsRestoreSpecial::FsRestoreSpecial(QXFileHeader* header, RestoreObjectHost* factory)
    : FsRestoreUnixObject(header, factory),
      _createRawDevice(factory != nullptr && factory->ShouldCreateRawDeviceOnRestore()) {}

FsRestoreSpecial::FsRestoreSpecial(const FsRestoreSpecial& other)
    : FsRestoreUnixObject(other),
      _createRawDevice(other._createRawDevice),
      _bufferSize(other._bufferSize > 0 ? other._bufferSize : 0),
      _blockSize(other._blockSize) {
  if (_bufferSize > 0) _buffer.reset(new (std::nothrow) char[_bufferSize]);
  if (_bufferSize > 0 && !_buffer) _bufferSize = -1;
}

FsRestoreSpecial::~FsRestoreSpecial() = default;

int FsRestoreSpecial::openObject() {
  const unsigned int type = _mode & S_IFMT;
  const bool socket = type == S_IFSOCK;
  if (socket) {
    if (iRestoreSockets == -1) {
      iRestoreSockets = 0;
      unsigned long value = 0;
      if (KYPlatformInfo().getNumber(kSection, "nRestoreSockets", &value) && value != 0) {
        KY_LOG(0, 0, "nRestoreSockets exists under %s with value [%lu]", kSection, value);
        iRestoreSockets = static_cast<int>(value);
      }
      KY_LOG(0, 0, "Sockets will be %s",
             iRestoreSockets == 0 ? "skipped from restore" : "restored");
    }
    if (iRestoreSockets == 0) {
      _dontRestore = 1;
      // A socket is made by the program that listens on it; a node made here would only stand
      // in the way of that program.
      _fsError = "a socket is not restored (the program that listens on it makes it; [" +
                 std::string(kSection) + "] nRestoreSockets 1 restores it as a node)";
      if (_factory) _factory->setErrCode(kErrSkipped);
      return 1;
    }
  }
  if (!openCommonPart()) return 0;
  KY_LOG(2, 0, "_dontRestoreStubWithGUID %d", _dontRestoreStubWithGUID ? 1 : 0);
  if (_dontRestore || _hardLink || _dontRestoreStubWithGUID) return 1;

  auto fail = [this](const char* format) {
    KY_LOG(0, 0, format, errno, _filename.c_str(), static_cast<unsigned long>(_mode),
           static_cast<unsigned long>(_rdev));
    if (_factory) _factory->setErrCode(kErrStatFailed);
    return 0;
  };
  const unsigned long options = _factory ? _factory->getOptions() : 0;
  _statReturn = KyRestoreFs::lstat(_filename.c_str(), &_statBuf) == 0 ? 0 : -1;
  // A symbolic link where the node goes is never used: whatever it points at is not ours.
  if (_statReturn == 0 && S_ISLNK(_statBuf.st_mode) && (options & kOptOverwrite) != 0 &&
      KyRestoreFs::unlink(_filename.c_str()) == 0) {
    _statReturn = -1;
  }
  const bool existingDevice =
      _statReturn == 0 && (S_ISCHR(_statBuf.st_mode) || S_ISBLK(_statBuf.st_mode));
  if (existingDevice) {
    KY_LOG(0, 0, "INFO: Reusing Exiting Device File [%s] mode=0%lo rdev=0%lo", _filename.c_str(),
           static_cast<unsigned long>(_statBuf.st_mode),
           static_cast<unsigned long>(_statBuf.st_rdev));
  } else {
    if (_statReturn == 0 && (options & kOptOverwrite) == 0) {
      KY_LOG(0, 0,
             "There is exiting non-device file '%s' exists and overwrite option not selected.",
             _filename.c_str());
      if (_fsError.empty()) {
        _fsError = "an entry that is not a device stands at " + _filename +
                   ", and a special file replaces one only with the overwrite option (0x4)";
      }
      if (_factory) _factory->setErrCode(kErrStatFailed);
      return 0;
    }
    if (_createRawDevice || (socket && iRestoreSockets != 0)) {
      KY_LOG(0, 0, "INFO: Creating Device File [%s] mode=0%lo rdev=X%lX ", _filename.c_str(),
             static_cast<unsigned long>(_mode), static_cast<unsigned long>(_rdev));
      // A new node, renamed over whatever is at its name at the close.
      if (!createEntry(KyItemEntry::Node, static_cast<mode_t>(_mode & (S_IFMT | 0777)), "",
                       static_cast<dev_t>(_rdev))) {
        return fail("Error [%d] while mknod [%s] mode 0%lo rdev=X%lX");
      }
      KY_LOG(0, 0, "INFO: Device File [%s] created with mode=0%lo rdev=X%lX ", _filename.c_str(),
             static_cast<unsigned long>(_mode), static_cast<unsigned long>(_rdev));
    } else {
      KY_LOG(3, 0, "device file '%s', mode=0%lo rdev=X%lX will not be created", _filename.c_str(),
             static_cast<unsigned long>(_mode), static_cast<unsigned long>(_rdev));
      if (_statReturn < 0) {
        KY_LOG(1, 0, "restore of device file '%s' will fail, since it does not exist",
               _filename.c_str());
        if (_factory) _factory->setErrCode(kErrStatFailed);
        return 0;
      }
      // What is there is used as the node only when it is a node of the item's kind: a file or
      // folder in the way is never taken for the FIFO or socket it is not.
      if ((_statBuf.st_mode & S_IFMT) != (_mode & S_IFMT)) {
        KY_LOG(0, 0, "'%s' is in the way of the special file and no node may be made there",
               _filename.c_str());
        if (_fsError.empty()) {
          _fsError = _filename +
                     " is in the way of the special file, and no node may be made "
                     "there (the setting nCreateRawDeviceOnRestore is off)";
        }
        if (_factory) _factory->setErrCode(kErrStatFailed);
        return 0;
      }
    }
  }
  KY_LOG(2, 0, "_dontRestoreStubWithGUID %d", _dontRestoreStubWithGUID ? 1 : 0);
  RestoreObjectSession* session = _factory ? _factory->session() : nullptr;
  // Only a device takes data: a FIFO or socket node holds none, and opening one to write would
  // wait for a reader (or hand the data to whoever reads it).
  const bool device = type == S_IFCHR || type == S_IFBLK;
  if (session && session->restoreDataInRawDevice() && device) {
    _openSpecialFile = 1;
  } else {
    KY_LOG(0, 0, "INFO: Data in the Device File [%s] mode=0%lo rdev=0%lo would not be restored.",
           _filename.c_str(), static_cast<unsigned long>(_mode), static_cast<unsigned long>(_rdev));
  }
  if (!postOpenObject(g_preserveOwnership ? IMPERSONATION_PRESERVE_OWNERSHIP
                                          : IMPERSONATION_NONE)) {
    KY_LOG(0, 0, "Error [%d] while post-opening [%s] (base class)", errno, _filename.c_str());
    if (_factory) _factory->setErrCode(kErrStatFailed);
    return 0;
  }
  return 1;
}

int FsRestoreSpecial::addDataToBuffer(const char* data, int length) {
  if (!_buffer) {
    if (_bufferSize < 0) return -1;
    _blockSize = (_statReturn == 0 && _statBuf.st_blksize > 0)
                     ? static_cast<int>(_statBuf.st_blksize)
                     : 4096;
    const int size = std::max(defaultBufSize, _blockSize);
    _buffer.reset(new (std::nothrow) char[size]);
    if (!_buffer) {
      _bufferSize = -1;
      return -1;
    }
    _bufferSize = size;
  }
  const int taken = std::min(length, _bufferSize - _bytesInBuffer);
  if (taken > 0) std::memcpy(_buffer.get() + _bytesInBuffer, data, static_cast<std::size_t>(taken));
  _bytesInBuffer += taken > 0 ? taken : 0;
  return taken > 0 ? taken : 0;
}

int FsRestoreSpecial::writeDataBuffer(bool final) {
  if (!_buffer) return 0;
  int count = _bytesInBuffer;
  if (!final) count &= -_blockSize;
  if (count <= 0) return 1;
  const int result = FsRestoreUnixObject::writeData(_buffer.get(), count);
  if (!result) return result;
  std::memmove(_buffer.get(), _buffer.get() + count,
               static_cast<std::size_t>(_bytesInBuffer - count));
  _bytesInBuffer -= count;
  return result;
}

int FsRestoreSpecial::writeData(void* buffer, int length) {
  const char* data = static_cast<const char*>(buffer);
  int result = 1;
  while (result && length > 0) {
    const int taken = addDataToBuffer(data, length);
    if (taken < 0) return 0;
    data += taken;
    length -= taken;
    if (_bytesInBuffer >= _blockSize) result = writeDataBuffer(false);
  }
  return result;
}

int FsRestoreSpecial::closeObject() {
  int written = 1;
  if (_bytesInBuffer > 0) written = writeDataBuffer(true);
  if (!FsRestoreUnixObject::closeObject()) return 0;
  return written;
}
