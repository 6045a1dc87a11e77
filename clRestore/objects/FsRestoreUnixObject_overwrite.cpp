// FsRestoreUnixObject: whether an item may be written at all (the job's overwrite options, the
// item kind and what exists at the destination), and, in a sync restore, whether an existing
// destination is replaced or the item goes to a conflict name beside it.
//
// Reader thread only. The function statics below are process-wide and written by the first item
// that needs them.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "FclRestoreCodes.h"
#include "FsRestoreInodeTable.h"
#include "FsRestoreOverwriteRule.h"
#include "FsRestoreUnixObject.h"
#include "fs/KyRestoreFs.h"
#include "hsm/QXHSM.h"
#include "log/LogWriter.h"
#include "settings/ApplicationId.h"

namespace {
constexpr unsigned long kNoResultAbsent = 99998;
constexpr unsigned long kNoResultExists = 99999;

// Items of this folder are never restored.
const char kProtectedFolderId[] = "{20d03aa2-7726-42d8-8381-fdda7a8a1c47}";
// Paths of this length or more go through the long-path handler.
constexpr std::string::size_type kLongPath = 1024;
// Longest name that still gets a conflict name.
constexpr std::string::size_type kConflictNameLimit = 200;

bool bChecked = false;            // the mount type of the destination was probed for stubs
std::string sSrcMachineName;      // source machine named in conflict names
bool bGetSrcMachineName = false;  // sSrcMachineName was fetched

std::string folderOf(const std::string& path) {
  const std::string::size_type slash = path.find_last_of('/');
  return (slash == std::string::npos ? std::string() : path.substr(0, slash)) + "/";
}

}  // namespace

bool FsRestoreUnixObject::ShouldRestoreFile() {
  const bool isDir = S_ISDIR(_mode);
  const unsigned long options = _factory ? _factory->getOptions() : 0;
  bool overwrite = (options & kOptOverwrite) != 0;
  const bool stubsOnly = _factory && _factory->getOverwriteStubsOnlyOption();
  RestoreObjectSession* session = _factory ? _factory->session() : nullptr;
  _removeOldFirst = false;

  if (_filename.size() >= kLongPath) {
    SetLongPathRestore();
  } else {
    _longPathHandler = nullptr;
  }
  if (IsItemExtent()) return true;

  if (_dmrEnabled && _dmrContext != nullptr) {
    if (_isStub && !bChecked && session != nullptr) {
      const std::string top =
          (options & kOptDestinationGiven) ? session->getDestPath() : folderOf(_filename);
      KY_LOG(3, 0, "Using toplevel directory - %s", top.c_str());
      QXHSMMntTab::Entry entry;
      if (QXHSMMntTab::find(top, entry)) {
        KY_LOG(3, 0, "MountType %s found", entry.type.c_str());
        if (session->IsLustreCopyToolEnabled() && entry.type == "lustre") {
          KY_LOG(0, 0, "Enabling lustre copy tool restores");
          _dmrContext->setuseDriver(4);
        } else if (entry.type == "fuse.glusterfs") {
          KY_LOG(0, 0, "Enabling Gluster xlator stub restores");
          _dmrContext->setuseDriver(5);
        }
      }
      bChecked = true;
    }
    if (stubsOnly) {
      _dmrObject = _dmrContext->getByFileName(_filename);
      if (_dmrObject == nullptr) {
        KY_LOG(-1, 0,
               "Error creating DMR object for %s, probably we are not supporting it as DMR now.",
               _filename.c_str());
      } else {
        overwrite = _dmrObject->isStub(_filename) == 1;
      }
    }
    if (_isStub && _dmrContext->getuseDriver() == 2 && !_dontRestoreStubWithGUID &&
        session != nullptr && isUnixFileSystemAppType(session->getAppType())) {
      if (options & kOptDestinationGiven) {
        const std::string destination = session->getDestPath();
        if (!destination.empty() && !session->isStubRestoreSupported(destination)) {
          _dontRestore = 1;
          _factory->setErrCode(kErrStubNotRestorable);
          KY_LOG(-1, 0, "Stub %s cannot be restored to %s. Skipping", _filename.c_str(),
                 destination.c_str());
          return false;
        }
      } else {
        QXHSMLowLevel* object = _dmrContext->getByFileName(_filename);
        QXHSMLowLevelDriverless* driverless = dynamic_cast<QXHSMLowLevelDriverless*>(object);
        if (driverless != nullptr &&
            driverless->isDMRFSforInPlaceRestore(folderOf(_filename)) == 0) {
          _dontRestore = 1;
          _factory->setErrCode(kErrStubNotRestorable);
          KY_LOG(-1, 0, "Stub %s cannot be restored. Skipping", _filename.c_str());
          return false;
        }
      }
    }
  }

  // In place, a stub that no stub object of the HSM layer takes would have its stub bytes
  // written over the live file as its content: it is refused. (Out of place its data fills the
  // new file.)
  if (_isStub && !_dontRestoreStubWithGUID && !isDir && !(options & kOptDestinationGiven) &&
      !(_dmrEnabled && _dmrContext != nullptr &&
        _dmrContext->getByFileName(folderOf(_filename)) != nullptr)) {
    _dontRestore = 1;
    _fsError =
        "refused in place: no HSM layer takes the stub, and its stub data would replace "
        "the file's content";
    if (_factory) _factory->setErrCode(kErrStubNotRestorable);
    KY_LOG(-1, 0, "Stub %s cannot be restored in place without an HSM layer. Skipping",
           _filename.c_str());
    return false;
  }
  if (askSiloJob()) overwrite = true;
  (void)StatFile(_filename);

  auto skip = [this](unsigned long code) {
    _dontRestore = 1;
    if (_factory) _factory->setErrCode(code);
    return false;
  };
  if (_filename.find(kProtectedFolderId) != std::string::npos) return skip(kNoResultExists);
  // The job's keep options, as the seek decision applies them before the item is sent for.
  FsOverwriteOptions job = FsOverwriteOptions::of(
      options, stubsOnly, _factory && _factory->getRestoreOnlyIfExistsOption(),
      _factory && _factory->getDoNotOverwriteOption(), askIsFileDeleteBeforeRestore());
  job.overwrite = overwrite;
  const struct stat* existing = _statReturn == 0 ? &_statBuf : nullptr;
  const FsOverwriteVerdict verdict =
      FsRestoreOverwriteDecision(job, isDir, existing, _mtime, _ctime);
  if (!isDir && existing != nullptr && FsRestoreLeftByCutRestore(*existing)) {
    KY_LOG(0, 0, "[%s] was left unfinished by a cut restore (mode %04o): it is replaced",
           _filename.c_str(), static_cast<unsigned>(existing->st_mode & 07777));
  }
  switch (verdict) {
    case FsOverwriteVerdict::KeepAbsent:
      return skip(_dontRestoreStubWithGUID ? kNoResultAbsent : kErrSkipped);
    case FsOverwriteVerdict::KeepExisting:
      return skip(_dontRestoreStubWithGUID ? kNoResultExists : kErrKeptExisting);
    case FsOverwriteVerdict::KeepNewer:
      if (_dontRestoreStubWithGUID) return skip(existing ? kNoResultExists : kNoResultAbsent);
      // Not a change of anyone's that the rule protects: the name takes its first name's file.
      if (!job.stubsOnly && relinksToItsFirstName(existing)) break;
      return skip(kErrNotOverwritten);
    case FsOverwriteVerdict::Restore:
      break;
  }
  _removeOldFirst = FsRestoreRemovesOldFirst(job, verdict, isDir, existing);
  if (askIsDontRestoreData() && _statReturn != 0) {
    _dontRestore = 1;
    if (_factory) _factory->setErrCode(kErrSkipped);
    KY_LOG(3, 0, "Skipping the file as it does not exists");
  }
  return true;
}

bool FsRestoreUnixObject::relinksToItsFirstName(const struct stat* existing) {
  if (existing == nullptr || !S_ISREG(_mode) || !S_ISREG(existing->st_mode) || !linksByInode() ||
      askIsSyncRestore() || static_cast<unsigned long long>(existing->st_mtime) != _mtime ||
      static_cast<unsigned long long>(existing->st_size) != _filesize) {
    return false;
  }
  const inode_val* entry = inodeTable()->find_inode(_inode, _dev, _mtime, _filesize);
  if (entry == nullptr || !firstNameWhole(*entry)) return false;
  struct stat first {};
  if (KyRestoreFs::lstatBeneath(entry->path, &first) != 0) return false;
  return S_ISREG(first.st_mode) && static_cast<unsigned long long>(first.st_mtime) == _mtime &&
         static_cast<unsigned long long>(first.st_size) == _filesize &&
         (first.st_dev != existing->st_dev || first.st_ino != existing->st_ino);
}

bool FsRestoreUnixObject::isArchiveOlder() {
  _statReturn = StatFile(_filename);
  return _statReturn == 0 && FsRestoreExistingIsAsNew(_statBuf, _mtime, _ctime);
}

bool FsRestoreUnixObject::isSyncObjectOlder() {
  _statReturn = StatFile(_filename);
  if (_statReturn != 0) return false;
  return static_cast<unsigned long long>(askLastSyncBackupTime()) <=
         static_cast<unsigned long long>(_statBuf.st_mtime);
}

namespace {

// The lstat of an object's destination, made only while it has not been made (2).
void statOnce(const std::string& path, int& statReturn, int& statErrno, struct stat& statBuf) {
  if (statReturn != 2) return;
  statReturn = KyRestoreFs::lstatBeneath(path, &statBuf) == 0 ? 0 : -1;
  statErrno = statReturn == 0 ? 0 : errno;
}

}  // namespace

int FsRestoreUnixObject::IsFileLocked() {
  statOnce(_filename, _statReturn, _statErrno, _statBuf);
  if (_statReturn != 0) return 0;
  const int fd = KyRestoreFs::open(_filename.c_str(), O_RDWR, 0);
  if (fd < 0) return 0;
  const int rc = ::lockf(fd, F_TEST, 0);
  const int error = errno;
  ::close(fd);
  if (rc != 0 && (error == EACCES || error == EAGAIN)) {
    KY_LOG(7, 0, "%s is locked", _filename.c_str());
    return 1;
  }
  return 0;
}

int FsRestoreUnixObject::ShouldRestoreSyncItem(bool isDir) {
  statOnce(_filename, _statReturn, _statErrno, _statBuf);
  if (_statReturn != 0) return 1;
  const bool destIsDir = S_ISDIR(_statBuf.st_mode);
  const bool conflictName = _filename.find("kyconflict") != std::string::npos;
  if (isDir && !destIsDir) {
    KY_LOG(0, 0, "Restoring Directory and Exists as File, skipping restore of %s",
           _filename.c_str());
    return 0;
  }
  if (!isDir && destIsDir) {
    if (conflictName) return 0;
    KY_LOG(7, 0, "Restoring File %s, and it exists as Directory, will be restored as 'kyconflict'",
           _filename.c_str());
  } else if (!conflictName && !isDir && askShouldPreserveModifiedFilesForSync() &&
             isSyncObjectOlder()) {
    KY_LOG(0, 0, "File[%s] is not backed up yet, will be restored as kyconflict",
           _filename.c_str());
  } else {
    if (IsFileLocked() == 0) return 1;
    if (conflictName) return 0;
    KY_LOG(0, 0, "[%s] is locked, will be restored as kyconflict", _filename.c_str());
  }
  if (CanCreateKyConflictFile() == 0) return 0;
  _statReturn = 2;
  return ShouldRestoreSyncItem(isDir);
}

int FsRestoreUnixObject::CanCreateKyConflictFile() {
  if (!bGetSrcMachineName) {
    sSrcMachineName = askSourceMachineName();
    bGetSrcMachineName = true;
  }
  if (_filename.size() > kConflictNameLimit) return 0;
  // The extension is that of the item's own name: a dot in a folder of the path would move the
  // conflict copy into another folder, possibly outside the destination.
  const std::string::size_type slash = _filename.find_last_of('/');
  std::string::size_type dot = _filename.find_last_of('.');
  if (dot != std::string::npos && slash != std::string::npos && dot < slash)
    dot = std::string::npos;
  std::string renamed;
  if (dot == std::string::npos) {
    renamed = _filename + ".[" + sSrcMachineName + "].kyconflict";
  } else {
    renamed = _filename.substr(0, dot) + ".[" + sSrcMachineName + "].kyconflict." +
              _filename.substr(dot + 1);
  }
  KY_LOG(0, 0, "[%s] is being restored as [%s]", _filename.c_str(), renamed.c_str());
  _filename = renamed;
  return 1;
}
