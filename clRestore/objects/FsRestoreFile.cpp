// FsRestoreFile: the regular-file object. Its open refuses the backup's own deny-list files, runs
// the Unix object's open (decisions, hard links, parent folders), then the HSM transparent open,
// the impersonation step, the open of the data file, the Mac resource-fork side file, the mode
// and owner of the folders the restore made above the file, and the owner and mode step. Its
// close runs the Unix object's close, then the HSM close, finish and stub steps.
#include "FsRestoreFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "FclRestoreCodes.h"
#include "fs/KyItemEntry.h"
#include "fs/KyRestoreFs.h"
#include "hsm/QXHSM.h"
#include "log/LogWriter.h"

extern bool g_impersonated;

namespace {

constexpr unsigned long kAppTypePostgres = 125;
// Code the transparent write finishes with as kept, like success.
constexpr unsigned long kCodeProtectedFolder = 99999;
// The open flags and mode of the transparent open and of the side file.
constexpr int kTransparentFlags = O_WRONLY | O_CREAT | O_TRUNC;
constexpr mode_t kPrivateMode = 0600;

const char* const kDenyListFiles[] = {"/etc/ky_backup_blacklist", "/etc/ky_backup_denylist"};

bool endsWith(const std::string& text, const char* tail) {
  const size_t n = std::strlen(tail);
  return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

bool bPrintOnce = false;  // the "not resetting" line was logged

// Paths the open of every file fills and drops, kept per thread with their room so that an open
// allocates none of them. Each is set afresh before every use.
struct OpenScratch {
  std::string asFile;  // the file's name with a trailing '/', as the folder check asks it
  std::string topDir;  // the top folder the folder check answers with
};
thread_local OpenScratch t_openScratch;

}  // namespace

bool FsRestoreFile::isDenyListFile(const std::string& path) {
  if (!endsWith(path, "ky_backup_denylist") && !endsWith(path, "ky_backup_blacklist")) {
    return false;
  }
  std::string copy = path;
  for (bool replaced = true; replaced;) {
    replaced = false;
    for (size_t at = copy.find("//"); at != std::string::npos; at = copy.find("//", at)) {
      copy.erase(at, 1);
      replaced = true;
    }
  }
  for (const char* protectedFile : kDenyListFiles) {
    if (path == protectedFile || copy == protectedFile) return true;
  }
  return false;
}

bool KY_DFMF_NAME(const char* path, char* out, size_t outSize) {
  const std::string name = path != nullptr ? path : "";
  const size_t slash = name.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  const std::string side = folder + "._" + base;
  if (base.empty() || side.size() + 1 > outSize) return false;
  std::memcpy(out, side.c_str(), side.size() + 1);
  return true;
}

FsRestoreFile::FsRestoreFile(QXFileHeader* header, RestoreObjectHost* factory)
    : FsRestoreUnixObject(header, factory) {}

FsRestoreFile::~FsRestoreFile() = default;

int FsRestoreFile::openObject() {
  // 1. The backup's own configuration files are never restored.
  if (isDenyListFile(_filename)) {
    if (_factory) _factory->setErrCode(kErrKeptExisting);
    KY_LOG(1, 0, "skipping denylist file %s", _filename.c_str());
    _dontRestore = 1;
    return 0;
  }
  // 2.
  if (!openCommonPart()) return 0;
  auto postOpenFailed = [this]() {
    if (_factory) _factory->setErrCode(kErrStatFailed);
  };
  // 3. A data-less stub that is not written still gets its owner and mode.
  if (_dontRestoreStubWithGUID && !_dontRestore && !postOpenObject(IMPERSONATION_NONE)) {
    KY_LOG(0, 0, "Error [%d] while post-opening [%s] (base class)", errno, _filename.c_str());
    postOpenFailed();
    return 0;
  }
  // 4. and 5. The base file of a hard-link group is written whatever the decision said.
  RestoreObjectSession* session = _factory ? _factory->session() : nullptr;
  const bool baseFile = session != nullptr && session->IsHlinkBaseFile();
  if ((_dontRestore || _hardLink || _dontRestoreStubWithGUID) && !baseFile) return 1;
  if (baseFile) {
    KY_LOG(4, 0, "setting dontRestore to false for HL base file");
    _dontRestore = 0;
  }

  // 6. and 7. The HSM layer takes the data of an existing stub in an HSM-managed folder.
  _transparentAccess = false;
  if (_dmrEnabled && _dmrContext != nullptr) {
    // The folder above the file ("/" when nothing is left), cut from the name in one copy.
    const size_t slash = _filename.rfind('/');
    const std::string parent =
        slash == std::string::npos || slash == 0 ? std::string("/") : _filename.substr(0, slash);
    _dmrObject = _dmrContext->getByFileName(parent);
    if (_dmrObject == nullptr) {
      KY_LOG(3, 0,
             "Error creating DMR object for %s, Probably we are not supporting it as DMR now.",
             parent.c_str());
    } else if (_dmrObject->isDirectory(parent) > 0 && _dmrObject->isStub(_filename) > 0) {
      if (_dmrObject->openFileTrans(_filename, kTransparentFlags, kPrivateMode) == 0) {
        _transparentAccess = true;
      } else {
        const int error = _dmrObject->getLastErrno();
        const bool quiet = (error == ENXIO && !_isStub) || error == EINTR;
        if (!quiet) {
          KY_LOG(-1, 0, "Failed to get transparent access to file \"%s\": %s", _filename.c_str(),
                 _dmrObject->getLastError().c_str());
          if (_factory) _factory->setErrCode(kErrStatFailed);
          return 0;
        }
      }
    }
  }

  // 8.
  bool newUnderImpersonation = false;
  if (g_impersonated) {
    KY_LOG(4, 0, "impersonated user, calling postOpenObject");
    struct stat st;
    if (KyRestoreFs::lstat(_filename.c_str(), &st) == 0) {
      if (!postOpenObject(IMPERSONATION_OVERWRITE_EXISTING)) {
        KY_LOG(4, 0, "Error while post-opening [%s]", _filename.c_str());
        postOpenFailed();
        return 0;
      }
    } else {
      newUnderImpersonation = true;
    }
    KY_LOG(4, 0, "For impersonated user open the file. impersonatedUserNewFile = %d",
           newUnderImpersonation ? 1 : 0);
  }
  // 9.
  if (!_transparentAccess && !askIsDontRestoreData() && !OpenRestoreFile(_filename, _handle)) {
    const int error = errno;
    if (error == ETXTBSY) {
      KY_LOG(0, 0, "Error [%d] while opening [%s] Text File Busy", error, _filename.c_str());
      if (_factory) _factory->setErrCode(kErrTextBusy);
    } else {
      KY_LOG(0, 0, "Error [%d] while opening [%s]", error, _filename.c_str());
      if (_factory) _factory->setErrCode(kErrStatFailed);
    }
    return 0;
  }
  // 10. The Mac resource fork and attribute block go to an AppleDouble side file.
  if (isFromHFS && hfsRsrcSize != 0 && !_skipAppleForks && !openResourceForkFile()) {
    abandonOpen();
    return 0;
  }
  // 11. The folders the restore made above the file get its mode (with owner and group search
  // permission) and owner.
  const unsigned long options = _factory ? _factory->getOptions() : 0;
  if (_factory && !askIsSyncRestore() && (!session || session->getAppType() != kAppTypePostgres) &&
      (!session || !session->IsCacheDBRestore()) && (options & kOptNdmp) == 0) {
    // Empty as a new string would be: the check may leave it as it is.
    std::string& dir = t_openScratch.topDir;
    dir.clear();
    int sourceIndex = 0;
    // A file is asked about with a trailing '/'.
    std::string& asFile = t_openScratch.asFile;
    asFile.assign(_filename);
    asFile += '/';
    if (_factory->isDirectChildDir(asFile.c_str(), dir, sourceIndex)) {
      _factory->resetMkdirPermOwnerGroup(dir, sourceIndex,
                                         static_cast<mode_t>((_mode & ~0xF048u) | 0x48u),
                                         static_cast<uid_t>(_uid), static_cast<gid_t>(_gid));
    }
  } else if (!bPrintOnce) {
    bPrintOnce = true;
    KY_LOG(0, 0,
           "Not resetting permissons/ownership for sync restore or postgres log restores....");
  }
  // 12. and 13.
  const IMPERSONATION_FLAG flag = g_preserveOwnership && newUnderImpersonation
                                      ? IMPERSONATION_PRESERVE_OWNERSHIP
                                      : IMPERSONATION_NONE;
  if (postOpenObject(flag)) return 1;
  KY_LOG(0, 0, "Error [%d] while post-opening [%s] (base class)", errno, _filename.c_str());
  postOpenFailed();
  if (newUnderImpersonation) {
    KY_LOG(4, 0, "Unlink opened file %s", _filename.c_str());
    (void)KyRestoreFs::unlink(_filename.c_str());
  }
  abandonOpen();
  return 0;
}

bool FsRestoreFile::openResourceForkFile() {
  char sideName[1280];
  if (!KY_DFMF_NAME(_filename.c_str(), sideName, sizeof sideName)) {
    KY_LOG(0, 0, "Error [%d] while open resource fork [%s] (base class)", ENAMETOOLONG,
           _filename.c_str());
    if (_factory) _factory->setErrCode(kErrStatFailed);
    return false;
  }
  _rsrcname = sideName;
  if (KyDebugAppleDouble()) KY_LOG(0, 0, "Resource for file is '%s'", _rsrcname.c_str());
  // Made as the data file is: a new file, put at its name over whatever is there at the close.
  auto entry = std::make_shared<KyItemEntry>();
  KyItemEntry::Spec spec;
  spec.kind = KyItemEntry::File;
  spec.mode = kPrivateMode;
  spec.dirMap = g_preserveOwnership ? &g_dirMap : nullptr;
  if (entry->create(_rsrcname, spec) != 0) {
    const int error = errno;
    _fsError = entry->lastError();
    KY_LOG(0, 0, "Error [%d] while open resource fork [%s] (base class): %s", error,
           _rsrcname.c_str(), _fsError.c_str());
    if (_factory) _factory->setErrCode(kErrStatFailed);
    errno = error;
    return false;
  }
  _rsrcEntry = entry;
  _rsrchandle = entry->fd();
  return prepareSideFile();
}

void FsRestoreFile::abandonOpen() {
  _heldBackModeBits = 0;  // an item whose open failed never gets setuid or setgid bits
  markIncomplete();
  // The open's reason stays the item's: the close's failure comes after it (FclItemResult.h).
  closeObject();
}

int FsRestoreFile::closeObject() {
  // 1.
  if (!FsRestoreUnixObject::closeObject()) {
    KY_LOG(0, 0, "Error [%d] while closing [%s] (base class)", errno, _filename.c_str());
    if (_factory) _factory->setErrCode(kErrCloseFailure);
    return 0;
  }
  // 2. and 3.
  KY_LOG(
      3, 0,
      "FileName = [%s] : DontRestoreStubWithGUID = [%d], StubWithNoData = [%d], Hardlink = [%s] ",
      _filename.c_str(), _dontRestoreStubWithGUID ? 1 : 0, IsStubWithNoData() ? 1 : 0,
      _hardLink ? "yes" : "no");
  if (_dontRestore || _dontRestoreStubWithGUID || _hardLink) return 1;
  // 4. The HSM layer's part of the close.
  if (!_dmrEnabled || _dmrContext == nullptr) return 1;
  _dmrObject = _dmrContext->getByFileName(_filename);
  if (_dmrObject == nullptr) {
    KY_LOG(3, 0, "Error creating DMR object for %s, Probably we are not supporting as DMR now.",
           _filename.c_str());
    return 1;
  }
  auto hsmFailed = [this](int level) {
    KY_LOG(level, 0, "%s", _dmrObject->getLastError().c_str());
    if (_factory) _factory->setErrCode(kErrCloseFailure);
    return 0;
  };
  if (_transparentAccess) {
    if (_dmrObject->closeFileTrans() < 0) {
      KY_LOG(0, 0, "Error [%s] while closing [%s] (base class)", _dmrObject->getLastError().c_str(),
             _filename.c_str());
      if (_factory) _factory->setErrCode(kErrCloseFailure);
      return 0;
    }
    _transparentAccess = false;
    if (!_isStub) {
      const unsigned long code = _factory ? _factory->getErrCode() : 0;
      std::vector<int64_t> values;
      if (_dmrObject->finish(_filename, code == 0 || code == kCodeProtectedFolder, values) != 0) {
        return hsmFailed(-1);
      }
    }
  }
  if (_isStub) {
    _stubData.resize(KY_HSM_STUB_BYTES, 0);
    if (!askIsDontRestoreData()) {
      if (_dmrObject->storeStub(_filename, _stubData) < 0) return hsmFailed(-1);
      if (_dmrObject->setAMCTime(_filename, _atime, _mtime, _ctime) < 0) return hsmFailed(-1);
    }
  }
  return 1;
}
