// FsRestoreSymlink: the link is made at close, once its whole target has arrived. The link is
// made through the restored-path walk and recorded as made by this restore, so no later item
// is ever written through it.
#include "FsRestoreSymlink.h"

#include <errno.h>

#include <cstring>
#include <new>
#include <string>

#include "FclRestoreCodes.h"
#include "FsRestoreUnixObjectsFactory.h"
#include "StaticUtils.h"
#include "fs/CZuDirectory.h"
#include "fs/KyRestoreFs.h"
#include "log/LogWriter.h"

namespace {
constexpr char kDevicePrefix[] = "///device/";
constexpr std::size_t kDevicePrefixLength = sizeof kDevicePrefix - 1;
}  // namespace

FsRestoreSymlink::FsRestoreSymlink(QXFileHeader* header, FsRestoreUnixObjectsFactory* factory)
    : FsRestoreUnixObject(header, factory) {}

FsRestoreSymlink::~FsRestoreSymlink() = default;

int FsRestoreSymlink::openObject() {
  _linkTarget.clear();
  return openCommonPart();
}

int FsRestoreSymlink::writeData(void* buffer, int length) {
  if (buffer == nullptr || length <= 0) return 1;
  const char* data = static_cast<const char*>(buffer);
  const std::size_t size = static_cast<std::size_t>(length);
  if (size >= kDevicePrefixLength && std::memcmp(data, kDevicePrefix, kDevicePrefixLength) == 0) {
    _linkTarget.append(data + kDevicePrefixLength, size - kDevicePrefixLength);
  } else {
    _linkTarget.append(data, size);
  }
  return 1;
}

int FsRestoreSymlink::writeOptHeader(void* buffer, int length) {
  const int kept = length > 0 ? length : 0;
  if (KyDebugAppleDouble()) KY_LOG(0, 0, "data:%p len:%d(%d)", buffer, length, kept);
  if (kept > 0 && buffer != nullptr) {
    try {
      const char* data = static_cast<const char*>(buffer);
      _keptOptHeader.assign(data, data + kept);
    } catch (const std::bad_alloc&) {
      KY_LOG(-1, 0, "memory allocation error (%d bytes)", length);
      if (_factory) _factory->setErrCode(kErrNoMemory);
      return 0;
    }
  }
  return 1;
}

int FsRestoreSymlink::closeObject() {
  KY_LOG(2, 0, "_dontRestoreStubWithGUID %d", _dontRestoreStubWithGUID ? 1 : 0);
  if (_dontRestore || _hardLink || _dontRestoreStubWithGUID) return 1;
  KY_LOG(2, 0, "creating symlink... %s -> %s", _filename.c_str(), _linkTarget.c_str());
  auto fail = [this](const char* format, const char* what) {
    KY_LOG(0, 0, format, errno, what);
    if (_factory) _factory->setErrCode(kErrStatFailed);
    return 0;
  };
  // A target with a NUL byte cannot be a link's target; it would be cut silently.
  if (_linkTarget.find('\0') != std::string::npos || _linkTarget.empty()) {
    errno = EINVAL;
    return fail("Error [%d] while symlink [%s]", _filename.c_str());
  }
  const unsigned long options = _factory ? _factory->getOptions() : 0;
  for (int attempt = 0;; ++attempt) {
    if (KyRestoreFs::symlink(_linkTarget.c_str(), _filename.c_str()) == 0) break;
    const int error = errno;
    if (attempt == 1) {
      return fail("Error [%d] after creating ancestors of symlink [%s]", _filename.c_str());
    }
    if (error == ENOENT) {
      const std::size_t slash = _filename.rfind('/');
      if (slash == std::string::npos) return fail("Bad symlink path [%s]", _filename.c_str());
      std::string parent = slash == 0 ? std::string("/") : _filename.substr(0, slash);
      if (StaticUtils::createDirsIteratively(&parent[0]) != 1) {
        return fail("Error [%d] while creating ancestors of symlink [%s]", _filename.c_str());
      }
    } else if (error == EEXIST) {
      if (KyRestoreFs::unlink(_filename.c_str()) == 0) continue;
      if ((options & kOptOverwrite) == 0) {
        return fail("Error [%d] while unlinking [%s], and Unconditional Overwrite not selected",
                    _filename.c_str());
      }
      CZuError removed = CZuDirectory::Remove(_filename.c_str(), true, false);
      if (removed.IsError()) {
        KY_LOG(0, 0, "Error [%s] while unlinking [%s], even tried rmdir",
               removed.AsString().c_str(), _filename.c_str());
        if (_factory) _factory->setErrCode(kErrStatFailed);
        return 0;
      }
    } else {
      errno = error;
      return fail("Error [%d] while symlink [%s]", _filename.c_str());
    }
  }
  if (!_keptOptHeader.empty() &&
      !FsRestoreUnixObject::writeOptHeader(_keptOptHeader.data(),
                                           static_cast<int>(_keptOptHeader.size()))) {
    return 0;
  }
  if (!postOpenObject(g_preserveOwnership ? IMPERSONATION_PRESERVE_OWNERSHIP
                                          : IMPERSONATION_NONE)) {
    KY_LOG(0, 0, "Error [%d] while post-opening [%s] (base class)", errno, _filename.c_str());
    if (_factory) _factory->setErrCode(kErrStatFailed);
    return 0;
  }
  return FsRestoreUnixObject::closeObject();
}
