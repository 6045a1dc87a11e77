// FsRestoreSymlink: the link is made at close, once its whole target has arrived. The link is
// made through the restored-path walk and recorded as made by this restore, so no later item
// is ever written through it.
#include "FsRestoreSymlink.h"

#include <errno.h>

#include <cstring>
#include <new>
#include <string>

#include "FclRestoreCodes.h"
#include "StaticUtils.h"
#include "fs/KyItemEntry.h"
#include "fs/KyRestoreFs.h"
#include "log/LogWriter.h"

namespace {
constexpr char kDevicePrefix[] = "///device/";
constexpr std::size_t kDevicePrefixLength = sizeof kDevicePrefix - 1;
}  // namespace

FsRestoreSymlink::FsRestoreSymlink(QXFileHeader* header, RestoreObjectHost* factory)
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
  // Made under a private name and renamed over whatever is at its name at the close; a folder
  // there is never removed for it (EISDIR).
  if (!createEntry(KyItemEntry::Symlink, 0777, _linkTarget)) {
    return fail("Error [%d] while symlink [%s]", _filename.c_str());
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
