// FsRestoreUnixObject: the post-open step that gives an item its owner and mode, and the
// file-system wrappers through which every call of the restore objects goes.
//
// The wrappers send every restored path through KyRestoreFs, whatever its length: the path is
// walked component by component, the last component is never followed, and no link that this
// restore created is traversed. Extent items leave the owner and mode of the file they belong to
// alone (those wrappers do nothing and report success).
//
// Reader thread only. The settings below are read by the first post-open step of the process.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <typeinfo>
#include <vector>

#include "FclIdentity.h"
#include "FclItemResult.h"
#include "FclRestoreCodes.h"
#include "FsRestoreFile.h"
#include "FsRestoreUnixObject.h"
#include "StaticUtils.h"
#include "events/EvEvent.h"
#include "foundation/FXPath.h"
#include "fs/KyFilePool.h"
#include "fs/KyItemEntry.h"
#include "fs/KyRestoreFs.h"
#include "fs/TempFsUTF.h"
#include "hsm/QXHSM.h"
#include "log/LogWriter.h"
#include "settings/KYPlatformInfo.h"

extern struct passwd uPwd;
extern std::string uName;
extern bool g_impersonated;
extern uid_t uid_orig;
extern gid_t gid_orig;

// Hook through which a host can drop an old resource fork (extended attribute).
int (*_fremovexattr_func)(int, const char*, int) = nullptr;

namespace {
const char kSection[] = "FileSystemAgent";
// Item flag of a container file of extents.
constexpr unsigned int kContainerFlag = 0x2000;

// Process-wide settings of the post-open step, read once.
bool checkRegistry = true;           // the settings are still to be read
bool ignoreEINVAL = false;           // chown failures with EINVAL are not errors
bool ignoreAnyChownErrors = false;   // no chown failure is an error (never while impersonating)
bool bUseSyncItemUserGroup = false;  // the sync path's owner is the item's owner
bool ibrixEnabled = false;           // IBRIX restore mode
bool restoreOnlyUserData = false;    // the restore user gets only what it may read
int nochown = 0;                     // lchown answered ENOSYS once: chown from then on

// The special bits go on at close, after the owner and the data: a chown, or a write by anyone
// but root, clears setuid and setgid.
constexpr unsigned int kSpecialBits = S_ISUID | S_ISGID | S_ISVTX;

void readSettingsOnce(bool syncRestore) {
  if (!checkRegistry) return;
  checkRegistry = false;
  KYPlatformInfo info;
  int value = 0;
  if (info.getNumber(kSection, "ignoreChownErrors", &value)) {
    if (value == 1) {
      ignoreEINVAL = true;
      KY_LOG(0, 0, "Registry set to %s", "ignore EINVAL errors.");
    } else if (value == 2 && !g_impersonated) {
      ignoreAnyChownErrors = true;
      KY_LOG(0, 0, "Registry set to %s", "ignore chown errors.");
    }
  }
  int syncOwner = 1;
  if (info.getNumber(kSection, "RestoreUserGroupForSync", &syncOwner)) {
    KY_LOG(0, 0, "Additional Setting [%s]/[%s]=[%lu] is set", kSection, "RestoreUserGroupForSync",
           static_cast<unsigned long>(syncOwner));
  }
  if (syncRestore && syncOwner == 1) bUseSyncItemUserGroup = true;
  value = 0;
  if (info.getNumber(kSection, "nIbrixEnabled", &value) && value != 0) {
    ibrixEnabled = true;
    KY_LOG(0, 0, "IBRIX restore enabled.");
  }
  if (g_impersonated) {
    value = 0;
    if (info.getNumber(kSection, "nRestoreOnlyUserData", &value) && value != 0) {
      KY_LOG(0, 0, "registry is set to restore only user data");
      restoreOnlyUserData = true;
    }
    KY_LOG(4, 0, "no. of groups user is part of [%d]", static_cast<int>(uGroups.size()));
  }
}

// Whether the restore user is in the group, by the groups impersonation set-up read for this job
// (the process keeps its own: each thread that works as the user takes the user's with its ids).
bool inGroupList(unsigned long long gid) {
  for (const gid_t group : uGroups) {
    if (static_cast<unsigned long long>(group) == gid) return true;
  }
  return false;
}

// Whether this thread's user (not root) may give the entry at `path` (not followed) the owner
// uid:gid, by chown(2)'s rule for an unprivileged user: the entry is its own, the owner stays
// itself, and the group is the entry's, the user's own or one of its groups. 0, or -1 with errno
// (EPERM when it may not). Changes nothing.
int userMayChown(const char* path, uid_t uid, gid_t gid) {
  struct stat st;
  if (KyRestoreFs::lstat(path, &st) != 0) return -1;
  const KyThreadIds ids = kyCurrentThreadIds();
  if (ids.euid == 0) return 0;
  const bool groupOk = gid == st.st_gid || gid == ids.egid || inGroupList(gid);
  if (st.st_uid == ids.euid && uid == ids.euid && groupOk) return 0;
  errno = EPERM;
  return -1;
}

}  // namespace

// ---- the post-open step ----------------------------------------------------------------------

int FsRestoreUnixObject::postOpenObject(IMPERSONATION_FLAG flag) {
  if (_postOpenObject(_handle, _filename.c_str(), flag) == 0) return 0;
  if (isFromHFS && !_skipAppleForks) {
    if (_fremovexattr_func != nullptr && _handle >= 0) {
      _fremovexattr_func(_handle, "com.apple.ResourceFork", 0);
    }
    if (_rsrchandle >= 0 && _postOpenObject(_rsrchandle, _rsrcname.c_str(), flag) == 0) return 0;
  }
  if (_factory) _isLustreDest = askDestinationIsInLustre(_filename);
  return 1;
}

int FsRestoreUnixObject::_postOpenObject(KYHANDLE handle, const char* path,
                                         IMPERSONATION_FLAG flag) {
  int result = 1;
  bool readable = false;
  readSettingsOnce(askIsSyncRestore());
  _ibrixEnabled = ibrixEnabled;
  KY_LOG(3, 0,
         "_postOpenObject _dontRestore:%d _dontRestoreStubWithGUID:%d StubWithNoData=%d "
         "impersonate %d",
         _dontRestore, _dontRestoreStubWithGUID ? 1 : 0, _stubWithNoData ? 1 : 0,
         static_cast<int>(flag));
  const unsigned long options = _factory ? _factory->getOptions() : 0;
  if (_hardLink || (options & kOptHsmTriggered)) return 1;
  if (_dontRestore && !_dontRestoreStubWithGUID) return 1;
  if (IsItemExtent() && _openSpecialFile != 1) {
    if (!seekToExtentOffset()) {
      KY_LOG(-1, 0, "Failed to seek to file offset=%llu file=%s", _extentFileOffset,
             _filename.c_str());
      return 0;
    }
  }

  const unsigned int perm = holdBackModeBits(flag);
  chooseOwner(path, options);

  std::unique_ptr<KyScopedThreadIds> agent;  // the agent's ids around chown and chmod, if taken
  if (g_impersonated) {
    if (!checkRestoreUserAccess(perm, readable)) return 0;
    if (flag == IMPERSONATION_PRESERVE_OWNERSHIP) {
      // Another owner than the restore user takes the agent's ids, for this thread only and
      // until every way out of this function (an exception included).
      agent = std::make_unique<KyScopedThreadIds>(fclAgentIds());
      if (agent->error() != 0) {
        KY_LOG(-1, 0, "error [%d] impersonating to root user", agent->error());
      }
    }
  }

  if (!ownerFitsIds(path)) return 0;
  const uid_t uid = static_cast<uid_t>(_uid);
  const gid_t gid = static_cast<gid_t>(_gid);
  KY_LOG(3, 0, "%s uid=%u gid=%u mode=0x%X", path, uid, gid, _mode);

  if (handle == -1 && deferredEntry() && _filename == path &&
      (ignoreEINVAL || ignoreAnyChownErrors || readable || askDestinationIsNfs(_filename))) {
    // A failed chown may stand here: the file is made now, and its descriptor's steps below
    // decide, as for any file.
    if (!materialize()) return 0;
    handle = _handle;
  }
  if (handle == -1 && deferredEntry()) {
    // Kept for the one step that makes the file (a failure there fails the item).
    (void)_entry->setOwner(uid, gid);
    (void)_entry->setMode(static_cast<mode_t>(perm));
  } else if (handle == -1) {
    result = setOwnerAndModeByPath(path, uid, gid, perm, flag, readable);
    // The old entry's owner was only judged (the agent's ids are not taken for that flag).
    if (flag == IMPERSONATION_OVERWRITE_EXISTING && g_impersonated) return result;
  } else {
    result = setOwnerAndModeByDescriptor(handle, path, uid, gid, perm, readable);
  }

  if (agent) {
    if (const int error = agent->restore()) {
      KY_LOG(-1, 0, "error [%d] impersonating with user [%s] uid [%d] gid [%d]", error,
             uName.c_str(), static_cast<int>(uPwd.pw_uid), static_cast<int>(uPwd.pw_gid));
      *_events << error;
      _events->MajorEvent(kErrImpersonate, 0, 0);
      if (_factory) _factory->setErrCode(kErrImpersonate);
      return 0;
    }
  }
  return result;
}

unsigned int FsRestoreUnixObject::holdBackModeBits(IMPERSONATION_FLAG flag) {
  unsigned int perm = _mode & 07777;
  // Always held back to the close, whatever the setting says (see kSpecialBits).
  _heldBackModeBits = IsItemExtent() || S_ISLNK(_mode) ? 0 : (perm & kSpecialBits);
  // An owner the restore user is not: the agent's ids set those bits at close too.
  _heldBackAsAgent = flag == IMPERSONATION_PRESERVE_OWNERSHIP && g_impersonated;
  perm &= ~kSpecialBits;
  if (_ibrixEnabled) perm = (perm & ~0777u) | 0600;
  return perm;
}

void FsRestoreUnixObject::chooseOwner(const char* path, unsigned long options) {
  if (bUseSyncItemUserGroup) askCurrentUserAndGroup(_uid, _gid);
  if (_factory && (askIsVallowSyncRestore() || _factory->IsVallowRestore())) {
    _factory->GetRestoreDestinationUIDGID(_uid, _gid);
  }
  if (_factory && _factory->ShouldResetOwnershipForLaptop()) {
    if (options & kOptDestinationGiven) {
      _factory->GetRestoreDestinationUIDGID(_uid, _gid);
    } else if (askIsCrossMachineRestore()) {
      for (std::string top : _factory->topLevelDestPaths()) {
        if (top.empty()) top = "/";
        if (FXPath::IsAncestorOf(top, path, false)) {
          askUIDGIDForDestDir(top, _uid, _gid);
          KY_LOG(6, 0, "The path %s is descendant of %s, so using uid = [%u] and gid = [%u]", path,
                 top.c_str(), static_cast<unsigned>(_uid), static_cast<unsigned>(_gid));
          break;
        }
      }
    } else if (_factory->itemIsMapped()) {
      std::string parent, name;
      FXPath::SplitParentPath(path, parent, name);
      askPickUIDGIDFromDestDir(parent, _uid, _gid);
    }
  }
}

bool FsRestoreUnixObject::checkRestoreUserAccess(unsigned int perm, bool& readable) {
  if (static_cast<unsigned long long>(uPwd.pw_uid) == _uid) {
    if (restoreOnlyUserData && (perm & 0400) == 0) {
      KY_LOG(4, 0, "user [%lld] is the owner but has no read permission ",
             static_cast<long long>(_uid));
      if (_factory) _factory->setErrCode(kErrNoAccess);
      return false;
    }
    readable = true;
  } else if (!restoreOnlyUserData && (perm & 04)) {
    KY_LOG(4, 0, "read is allowed for others, ignoring all errors");
    readable = true;
  } else if (perm & 040) {
    KY_LOG(4, 0, "read is allowed for group, checking if user is part of group");
    if (static_cast<unsigned long long>(uPwd.pw_gid) == _gid) {
      KY_LOG(4, 0, "read is allowed for group, ignoring all errors");
      readable = true;
    } else if (inGroupList(_gid)) {
      KY_LOG(4, 0, "user is part of group where read is allowed, ignoring all errors");
      readable = true;
    }
  }
  if (!S_ISDIR(_mode) && !readable) {
    KY_LOG(4, 0, "user has no read permission [0%o] ", perm);
    if (_factory) _factory->setErrCode(kErrNoAccess);
    return false;
  }
  return true;
}

bool FsRestoreUnixObject::ownerFitsIds(const char* path) {
  // An id this system cannot hold would be cut (2^32 becomes root), and (uid_t)-1 means "leave
  // the owner": either way the item would not get its owner.
  constexpr unsigned long long kLargestId = static_cast<uid_t>(-1) - 1ULL;
  if (_uid > kLargestId || _gid > kLargestId) {
    KY_LOG(0, 0, "The owner %llu:%llu of [%s] does not fit this system's user and group ids", _uid,
           _gid, path);
    _fsError = "chown(" + _filename + "): the owner " + std::to_string(_uid) + ":" +
               std::to_string(_gid) + " does not fit this system's ids";
    if (_factory) _factory->setErrCode(kErrCloseFailure);
    errno = EOVERFLOW;
    return false;
  }
  return true;
}

bool FsRestoreUnixObject::chownTolerated(int error, bool readable, const char* einvalText,
                                         const char* anyText) {
  if (askDestinationIsNfs(_filename)) {
    KY_LOG(5, 0, "chown() error %d ignored on NFS filesystem", error);
    return true;
  }
  if (error == EINVAL && ignoreEINVAL) {
    KY_LOG(0, 0, einvalText, _uid, _gid);
    return true;
  }
  if (ignoreAnyChownErrors || readable) {
    KY_LOG(0, 0, anyText, error, _uid, _gid);
    return true;
  }
  return false;
}

int FsRestoreUnixObject::chownByPath(const char* path, uid_t uid, gid_t gid,
                                     IMPERSONATION_FLAG flag) {
  int rc;
  if (flag == IMPERSONATION_OVERWRITE_EXISTING && g_impersonated) {
    // The old entry is replaced, never changed: whether the restore user could give it the
    // backed-up owner is judged from what it is (as chown(2) would for that user), and the
    // new entry takes the owner through its own descriptor.
    rc = userMayChown(path, uid, gid);
  } else if (nochown == 0) {
    rc = lChownFile(path, uid, gid);
    if (rc != 0 && errno == ENOSYS) {
      nochown = 1;
      rc = ChownFile(path, uid, gid);
    }
  } else {
    rc = ChownFile(path, uid, gid);
  }
  return rc;
}

int FsRestoreUnixObject::setOwnerAndModeByPath(const char* path, uid_t uid, gid_t gid,
                                               unsigned int perm, IMPERSONATION_FLAG flag,
                                               bool readable) {
  int result = 1;
  if (KyDebugAppleDouble()) KY_LOG(0, 0, "lchown %s %u %u mode 0x%X", path, uid, gid, _mode);
  int rc = chownByPath(path, uid, gid, flag);
  const int error = rc == 0 ? 0 : errno;
  bool failed = rc != 0;
  if (failed &&
      chownTolerated(error, readable, "chown failed (EINVAL) when called with _uid:%llX _gid:%llX",
                     "chown failed (%d) when called with _uid:%llX _gid:%llX")) {
    failed = false;
  } else if (failed && error == ENOENT && _dontRestoreStubWithGUID) {
    KY_LOG(4, 0, "chown() error ENOENT ignored");
    failed = false;
  }
  if (flag == IMPERSONATION_OVERWRITE_EXISTING && g_impersonated) {
    if (failed) {
      KY_LOG(4, 0, " Returning form _postOpenObject [%d] while chown [%s] (uid %lu, gid %lu)",
             error, path, static_cast<unsigned long>(uid), static_cast<unsigned long>(gid));
      if (_factory) _factory->setErrCode(kErrCloseFailure);
      return 0;
    }
    KY_LOG(4, 0, " Returning form _postOpenObject without chmod file %s", path);
    _heldBackModeBits = 0;
    return result;
  }
  if (failed) {
    KY_LOG(-1, 0, "Error [%d] while chown [%s] (uid %lu, gid %lu)", error, path,
           static_cast<unsigned long>(uid), static_cast<unsigned long>(gid));
    failStep(kErrCloseFailure, "chown", error);
    result = 0;
    while (KyTrustedHookFileExists("/tmp/longpath.sleep")) {
      KY_LOG(0, 0, "Failed Attach Debugger.");
      ::sleep(2);
    }
  }
  rc = lChmodFile(path, static_cast<int>(perm));
  if (rc != 0 && errno == ENOSYS && !S_ISLNK(_mode)) {
    rc = ChmodFile(path, static_cast<int>(perm));
    const int chmodError = rc == 0 ? 0 : errno;
    if (rc != 0 && chmodError == ENOENT && _dontRestoreStubWithGUID) {
      KY_LOG(4, 0, "chmod() error ENOENT ignored");
    } else if (rc != 0 && !readable) {
      KY_LOG(-1, 0, "Error [%d] while chmod [%s] (mode %lu)", chmodError, path,
             static_cast<unsigned long>(_mode));
      failStep(kErrCloseFailure, "chmod", chmodError);
      result = 0;
    }
  }
  return result;
}

int FsRestoreUnixObject::setOwnerAndModeByDescriptor(KYHANDLE handle, const char* path, uid_t uid,
                                                     gid_t gid, unsigned int perm, bool readable) {
  int result = 1;
  if (KyDebugAppleDouble()) KY_LOG(0, 0, "chown %s %u %u mode 0x%X", path, uid, gid, _mode);
  if (FChownFile(handle, uid, gid) != 0) {
    const int error = errno;
    if (!chownTolerated(error, readable,
                        "fchown failed (EINVAL) when called with _uid:%llX _gid:%llX",
                        "fchown failed (%d) when called with _uid:%llX _gid:%llX")) {
      KY_LOG(0, 0, "Error [%d] while fchown [%s] (uid %lu, gid %lu)", error, path,
             static_cast<unsigned long>(uid), static_cast<unsigned long>(gid));
      failStep(kErrCloseFailure, "fchown", error);
      result = 0;
    }
  }
  if (FChmodFile(handle, static_cast<int>(perm)) != 0 && !readable) {
    const int error = errno;
    KY_LOG(0, 0, "Error [%d] while fchmod [%s] (mode %lu)", error, path,
           static_cast<unsigned long>(_mode));
    failStep(kErrCloseFailure, "fchmod", error);
    result = 0;
  }
  return result;
}

bool FsRestoreUnixObject::seekToExtentOffset() {
  if (_handle == -1) {
    KY_LOG(-1, 0, "Error: Invalid file handle");
    return false;
  }
  if (KyRestoreFs::lseek(_handle, static_cast<off_t>(_extentFileOffset), SEEK_CUR) < 0) {
    KY_LOG(-1, 0, "Error: Seek to offset=%llu failed, error=%s", _extentFileOffset,
           std::strerror(errno));
    return false;
  }
  return true;
}

// ---- the end of the data step -----------------------------------------------------------------

int FsRestoreUnixObject::finishDataAndModes() {
  if (_dontRestore || _hardLink) return 1;
  if (_handle >= 0 && _lastWasHole && !_openSpecialFile) {
    const off_t end = KyRestoreFs::lseek(_handle, 0, SEEK_CUR);
    if (end < 0 || KyRestoreFs::ftruncate(_handle, end) != 0) {
      const int error = errno;
      KY_LOG(-1, 0, "Failed to set the size of [%s] after its last hole: %s", _filename.c_str(),
             std::strerror(error));
      handleError(static_cast<unsigned long>(error));
      return 0;
    }
    _lastWasHole = 0;
  }
  // In IBRIX mode the item was rw------- while it was written; its own mode goes on now.
  if (_heldBackModeBits != 0 || (_ibrixEnabled && !S_ISLNK(_mode) && !IsItemExtent())) {
    unsigned int perm = (_mode & 0777u) | _heldBackModeBits;
    // setuid and setgid only on the owner and group the backup had: after a chown failure that
    // was tolerated the item belongs to someone else (root, most often).
    if ((perm & (S_ISUID | S_ISGID)) != 0) {
      struct stat st;
      const int rc = _entry         ? _entry->stat(&st)
                     : _handle >= 0 ? ::fstat(_handle, &st)
                                    : KyRestoreFs::lstat(_filename.c_str(), &st);
      if (rc != 0 || static_cast<unsigned long long>(st.st_uid) != _uid ||
          static_cast<unsigned long long>(st.st_gid) != _gid) {
        KY_LOG(0, 0,
               "setuid/setgid of [%s] dropped: it belongs to %ld:%ld, not to the backed-up "
               "%llu:%llu",
               _filename.c_str(), rc == 0 ? static_cast<long>(st.st_uid) : -1L,
               rc == 0 ? static_cast<long>(st.st_gid) : -1L, _uid, _gid);
        perm &= ~static_cast<unsigned int>(S_ISUID | S_ISGID);
      }
    }
    std::unique_ptr<KyScopedThreadIds> agent;
    if (_heldBackAsAgent) {
      agent = std::make_unique<KyScopedThreadIds>(fclAgentIds());
      if (agent->error() != 0) {
        KY_LOG(-1, 0, "error [%d] impersonating to root user", agent->error());
      }
    }
    const int rc = _handle >= 0 ? FChmodFile(_handle, static_cast<int>(perm))
                                : lChmodFile(_filename, static_cast<int>(perm));
    const int chmodError = errno;
    if (const int error = agent ? agent->restore() : 0) {
      KY_LOG(-1, 0, "error [%d] impersonating with user [%s] uid [%d] gid [%d]", error,
             uName.c_str(), static_cast<int>(uPwd.pw_uid), static_cast<int>(uPwd.pw_gid));
      *_events << error;
      _events->MajorEvent(kErrImpersonate, 0, 0);
      if (_factory) _factory->setErrCode(kErrImpersonate);
      return 0;
    }
    errno = chmodError;
    if (rc != 0) {
      KY_LOG(-1, 0, "Error [%d] while fchmod [%s] (mode %lu)", errno, _filename.c_str(),
             static_cast<unsigned long>(_mode));
      if (_factory) _factory->setErrCode(kErrCloseFailure);
      return 0;
    }
    _heldBackModeBits = 0;
  }
  return 1;
}

int FsRestoreUnixObject::closeHandle() {
  if (_handle < 0) return 1;
  const bool owned = _entry && _entry->fd() == _handle;
  const int rc = owned ? _entry->closeFd() : KyRestoreFs::close(_handle);
  const int error = errno;
  _handle = -1;
  if (rc != 0) {
    if (_fsError.empty()) {
      _fsError = owned ? _entry->lastError() : "close(" + _filename + "): " + std::strerror(error);
    }
    KY_LOG(-1, 0, "Error while closing [%s]: %s", _filename.c_str(), _fsError.c_str());
    if (_factory) _factory->setErrCode(error == ENOSPC ? kErrDiskFull : kErrCloseFailure);
    return 0;
  }
  return 1;
}

// The item's close: the HSM layer's last byte, the data's end and the held-back bits, the ACLs
// and attributes that follow the data, the Finder information, the descriptor (and the ufsdump
// rename), the side file of a Mac item, the factory's last word, then the times (through the HSM
// layer, or by path after the close so nothing moves them). A link gets its times on itself,
// never on its target. Every step runs even after an earlier one failed, except after a failed
// Finder information attribute or HSM time call, which end the close at once.
int FsRestoreUnixObject::closeObject() {
  if (KyDebugAppleDouble()) {
    KY_LOG(0, 0,
           "closeObject: _dontRestore %d _hardLink %d _dontRestoreStubWithGUID %d _statReturn %d",
           _dontRestore, _hardLink, _dontRestoreStubWithGUID ? 1 : 0, _statReturn);
  }
  if (_dontRestore || _hardLink || _dontRestoreStubWithGUID) return 1;
  int result = 1;
  if (deferredEntry() && !materializeForClose()) result = 0;
  // A file written through the HSM layer that ends in a hole gets its last byte there.
  if (_dmrEnabled && _transparentAccess && _lastWasHole && !writeLastByteThroughHsm()) result = 0;
  if (!finishDataAndModes()) result = 0;
  dropInheritedAcls();
  (void)ProcessACL(true);
  if (!writeFinderInfo()) return 0;
  // An item that failed on the way (its owner, its ACLs, a write) must not stand at its name
  // with the backed-up times: a later restore would take it for the backed-up copy and keep it.
  if (result == 0 || (_factory && FclItemResult::gravity(_factory->getErrCode()) >= 2)) {
    markIncomplete();
  }
  // An open data file takes its times through its descriptor, after its last byte: nothing
  // writes to it afterwards, and the path need not be walked again.
  bool timesSet = false;
  const struct timespec stamps[2] = {{static_cast<time_t>(_atime), 0},
                                     {static_cast<time_t>(_mtime), 0}};
  if (_handle >= 0 && !_openSpecialFile && !S_ISLNK(_mode) && !IsItemExtent()) {
    if (KyRestoreFs::futimens(_handle, stamps) == 0) {
      timesSet = true;
    } else if (!g_impersonated) {
      timesFailed("futimens(" + _filename + "): " + std::strerror(errno));
      result = 0;
      timesSet = true;
    }
  }
  const bool hadHandle = _handle >= 0;
  if (_entry) {
    // The times of an entry without a descriptor (a node, a link) relative to its folder; a
    // link's own, never its target's.
    if (!timesSet) {
      if (_entry->setTimes(stamps) != 0 && !g_impersonated) {
        timesFailed(_entry->lastError());
        result = 0;
      }
      timesSet = true;
    }
    // The last step: the entry closes its descriptor and goes to its name.
    result = commitOrDropEntry(result);
  }
  // A ufsdump-format file cannot be restored here: it is moved out of the way once closed.
  const bool closed = closeHandle() != 0;
  if (!closed || (hadHandle && _factory && _factory->isUfsDumpFile(_flags) && !ufsRestore())) {
    result = 0;
  }
  if (isFromHFS && _rsrchandle >= 0) result = closeSideFile(stamps, result);
  if (_factory) result = _factory->finalizeFile(result != 0) ? 1 : 0;
  if (S_ISLNK(_mode) || IsItemExtent()) return result;
  return setTimesAfterClose(timesSet, result);
}

bool FsRestoreUnixObject::materializeForClose() {
  // A deferred file is made in one go by the session's file threads, unless its close needs its
  // descriptor: ACLs, an inherited ACL to drop, a last hole, held-back bits, IBRIX's mode.
  const unsigned long options = _factory ? _factory->getOptions() : 0;
  const bool needsDescriptor =
      _aclHelper || _lastWasHole || _heldBackModeBits != 0 || _ibrixEnabled ||
      !_hfsStreams.empty() ||
      ((options & (kOptRestoreAcls | kOptAclOnly)) != 0 && _entry->folderHasDefaultAcl());
  return !needsDescriptor || materialize();
}

bool FsRestoreUnixObject::writeLastByteThroughHsm() {
  _lastWasHole = 0;
  _dmrObject = _dmrContext ? _dmrContext->getByFileName(_filename) : nullptr;
  if (_dmrObject == nullptr) {
    KY_LOG(-1, 0, "Failed to create DMR object for %sprobably we are not supporting it as DMR now.",
           _filename.c_str());
  } else if (_dmrObject->seekFileTrans(-1, 1) < 0) {
    KY_LOG(-1, 0, "seekFileTrans(%s, -1) failed: %s", realName().c_str(),
           _dmrObject->getLastError().c_str());
    if (_factory) _factory->setErrCode(kErrCloseFailure);
    return false;
  } else {
    const char nul = 0;
    if (_dmrObject->writeFileTrans(&nul, 1, 0) != 1) {
      KY_LOG(-1, 0, "writeFileTrans(%s, 1) failed: %s", realName().c_str(),
             _dmrObject->getLastError().c_str());
      if (_factory) _factory->setErrCode(kErrCloseFailure);
      return false;
    }
  }
  return true;
}

bool FsRestoreUnixObject::writeFinderInfo() {
  // The Finder information as the data file's attribute, through the host's hook.
  auto attributes = _hfsStreams.find(HFS_ATTRIBUTE_BLOCK);
  if ((isFromHFS & 0x8) == 0 && _fsetxattr_func != nullptr && _handle >= 0 &&
      attributes != _hfsStreams.end() && attributes->second) {
    char block[KY_HFS_ATTR_BLOCK_SIZE] = {};
    attributes->second->seekg(0);
    attributes->second->read(block, sizeof block);
    attributes->second->clear();
    const int rc = _fsetxattr_func(_handle, "com.apple.FinderInfo", block + 60, 32, 0, 0);
    if (rc != 0 && errno == EAGAIN) {
      if (KyDebugAppleDouble()) KY_LOG(0, 0, "setxattr return EAGAIN. will ignore it.");
    } else if (rc != 0) {
      const int error = errno;
      KY_LOG(-1, 0, "failed to write Finder Info data for '%s'. toWrite %lu ret %d errno %d.",
             _filename.c_str(), 32UL, rc, error);
      handleError(rc < 0 ? static_cast<unsigned long>(error)
                         : static_cast<unsigned long>(-static_cast<long>(rc)));
      // Nothing stays open behind the failed item.
      (void)closeHandle();
      dropSideFile();
      return false;
    } else if (KyDebugAppleDouble()) {
      KY_LOG(0, 0, "written %lu bytes for %d", 32UL, 9);
    }
  }
  return true;
}

void FsRestoreUnixObject::timesFailed(const std::string& reason) {
  KY_LOG(0, 0, "Error while updating file times: %s", reason.c_str());
  if (_fsError.empty()) _fsError = reason;
  if (_factory) _factory->setErrCode(kErrCloseFailure);
}

int FsRestoreUnixObject::closeSideFile(const struct timespec stamps[2], int result) {
  // The side file of a Mac item: its entries around the resource fork, its times, its close.
  // It goes to its name after its last step, only when the item succeeded.
  if (!finishSideFile()) result = 0;
  if (KyRestoreFs::futimens(_rsrchandle, stamps) != 0 && !g_impersonated) {
    timesFailed(std::string("futimens(") + _rsrcname + "): " + std::strerror(errno));
    result = 0;
  }
  const unsigned long code = _factory ? _factory->getErrCode() : 0;
  if (!_rsrcEntry) {
    result = 0;
  } else if (result == 0 || _incomplete || (code != 0 && code != kResultRestored)) {
    _rsrcEntry->abandon();
  } else if (_rsrcEntry->commit() != 0) {
    const int error = errno;
    _fsError = _rsrcEntry->lastError();
    KY_LOG(0, 0, "Cannot put [%s] at its name: %s", _rsrcname.c_str(), _fsError.c_str());
    if (_factory) _factory->setErrCode(error == ENOSPC ? kErrDiskFull : kErrCloseFailure);
    result = 0;
  }
  // The commit has closed the descriptor; an abandoned side file's close says nothing.
  if (_rsrcEntry && _rsrcEntry->closeFd() != 0) {
    if (_fsError.empty()) _fsError = _rsrcEntry->lastError();
    KY_LOG(0, 0, "Error [%d] while closing [%s (rsrc)]", errno, realName().c_str());
    if (_factory) _factory->setErrCode(kErrCloseFailure);
    result = 0;
  }
  _rsrcEntry.reset();
  _rsrchandle = -1;
  return result;
}

int FsRestoreUnixObject::setTimesAfterClose(bool timesSet, int result) {
  if (_dmrEnabled && _dmrContext != nullptr) {
    _dmrObject = _dmrContext->getByFileName(_filename);
    if (_dmrObject == nullptr) {
      // Every item of a driverless HSM layer answers so: a debug line, not one per item.
      KY_LOG(3, 0,
             "Failed to create DMR object for %s, Probably we are not supporting it as DMR now.",
             _filename.c_str());
    }
  }
  // Data written through the HSM layer takes its times there.
  if (_dmrEnabled && _transparentAccess && !_isStub && _dmrObject != nullptr) {
    if (_dmrObject->setAMCTime(_filename, _atime, _mtime, _ctime) < 0) {
      KY_LOG(0, 0, "setAMCTime() failed on %s with error: %s", _filename.c_str(),
             _dmrObject->getLastError().c_str());
      if (_factory) _factory->setErrCode(kErrCloseFailure);
      return 0;
    }
    return result;
  }
  if (timesSet) return result;
  utimbuf times;
  times.actime = static_cast<time_t>(_atime);
  times.modtime = static_cast<time_t>(_mtime);
  if (Utime(_filename, &times) != 0 && !g_impersonated) {
    timesFailed(KyFsLastError());
    result = 0;
  }
  return result;
}

void FsRestoreUnixObject::markIncomplete() {
  _mtime = 0;
  _incomplete = true;
}

bool FsRestoreUnixObject::createEntry(int kind, mode_t mode, const std::string& target,
                                      dev_t device, bool knownAbsent, bool deferred) {
  auto entry = std::make_shared<KyItemEntry>();
  KyItemEntry::Spec spec;
  spec.kind = static_cast<KyItemEntry::Kind>(kind);
  spec.mode = mode;
  spec.target = target;
  spec.device = device;
  spec.knownAbsent = knownAbsent;
  spec.deferred = deferred;
  spec.dirMap = g_preserveOwnership ? &g_dirMap : nullptr;
  if (entry->create(_filename, spec) != 0) {
    const int error = errno;
    _fsError = entry->lastError();
    KY_LOG(0, 0, "Cannot put [%s] on disk: %s", _filename.c_str(), _fsError.c_str());
    errno = error;
    return false;
  }
  // A deferred file's data is kept in one piece of the size the header announces.
  if (deferred && _filesize > 0) {
    entry->reserveData(
        static_cast<size_t>(std::min<unsigned long long>(_filesize, KyFilePool::kLargestFile)));
  }
  _entry = entry;
  return true;
}

int FsRestoreUnixObject::commitOrDropEntry(int result) {
  if (!_entry || _entry->committed()) return result;
  const unsigned long code = _factory ? _factory->getErrCode() : 0;
  const bool codeOk = code == 0 || code == kResultRestored;
  if (result == 0 || _incomplete || !codeOk) {
    // The item failed: its new entry goes, the old one (if any) stays as it was.
    if (_handle >= 0 && _entry->fd() == _handle) _handle = -1;
    _entry->abandon();
    return result;
  }
  // A container file of extents stays off its name until its last extent: the session keeps
  // its entry (and its descriptor, which an unnamed file needs), and the extents write into it.
  RestoreObjectSession* session = _factory ? _factory->session() : nullptr;
  if ((_flags & kContainerFlag) && session) {
    if (_handle >= 0 && _entry->fd() == _handle) _handle = -1;
    session->keepExtentContainer(_filename, _entry);
    _entry.reset();
    return result;
  }
  if (_entry->deferred()) {
    // The session hands it to its file threads once the item's result is known.
    _entryForSession = true;
    return result;
  }
  const bool ownsHandle = _handle >= 0 && _entry->fd() == _handle;
  const int rc = _entry->commit();
  // The commit has closed the entry's descriptor, whatever its answer.
  if (ownsHandle) _handle = -1;
  if (rc != 0) {
    const int error = errno;
    _fsError = _entry->lastError();
    KY_LOG(0, 0, "Cannot put [%s] at its name: %s", _filename.c_str(), _fsError.c_str());
    _entry->abandon();
    if (_factory) _factory->setErrCode(error == ENOSPC ? kErrDiskFull : kErrCloseFailure);
    return 0;
  }
  return result;
}

bool FsRestoreUnixObject::deferredEntry() const { return _entry && _entry->deferred(); }

bool FsRestoreUnixObject::poolable() {
  RestoreObjectSession* session = _factory ? _factory->session() : nullptr;
  if (session == nullptr || session->filePoolForItem(_nlink > 1) == nullptr) return false;
  const unsigned long options = _factory->getOptions();
  // The plain file object only: the others write through their descriptor in ways of their
  // own (a Windows stream's parser, a cache or index file).
  return typeid(*this) == typeid(FsRestoreFile) && S_ISREG(_mode) && (_mode & kSpecialBits) == 0 &&
         _filesize <= KyFilePool::kLargestFile && _statReturn == -1 && _statErrno == ENOENT &&
         !g_impersonated && !_transparentAccess && !_isStub && !_dontRestoreStubWithGUID &&
         isFromHFS == 0 && !IsItemExtent() && _openSpecialFile == 0 &&
         _longPathHandler == nullptr && _createHoles == 0 && !_aclHelper && fileRange.start == 0 &&
         fileRange.end <= 0 && (_flags & kContainerFlag) == 0 &&
         (options & kOptHsmTriggered) == 0 && !askIsSyncRestore() && !askIsDontRestoreData() &&
         !_factory->isSpecialHandlingRequired();
}

bool FsRestoreUnixObject::materialize() {
  if (!deferredEntry()) return true;
  if (_entry->realize() != 0) {
    const int error = errno;
    _fsError = _entry->lastError();
    KY_LOG(0, 0, "Cannot put [%s] on disk: %s", _filename.c_str(), _fsError.c_str());
    if (_factory)
      _factory->setErrCode(error == ENOSPC || error == EDQUOT ? kErrDiskFull : kErrCloseFailure);
    errno = error;
    return false;
  }
  _handle = _entry->fd();
  return true;
}

std::shared_ptr<KyItemEntry> FsRestoreUnixObject::takeDeferredEntry() {
  if (!_entryForSession) return nullptr;
  _entryForSession = false;
  std::shared_ptr<KyItemEntry> entry = std::move(_entry);
  _entry.reset();
  return entry;
}

void FsRestoreUnixObject::dropSideFile() {
  if (_rsrcEntry) {
    _rsrcEntry->abandon();
    (void)_rsrcEntry->closeFd();
    _rsrcEntry.reset();
  } else if (_rsrchandle >= 0) {
    ::close(_rsrchandle);
  }
  _rsrchandle = -1;
}

std::string FsRestoreUnixObject::entryPath() const {
  return _entry ? _entry->procPath() : _filename;
}

// ---- wrappers -------------------------------------------------------------------------------
// The owner, mode and time calls act on the item's own entry when it made one. Without one the
// item changes what already stands at its name on purpose (a device node it keeps and writes
// into, the file of a restore of attributes without data): by path then, through the walk of
// KyRestoreFs, which never traverses a link this restore made ("l" calls act on a link itself).

int FsRestoreUnixObject::SetFileExtentUtime(const std::string& path, utimbuf* times) {
  return Utime(path, times);
}

int FsRestoreUnixObject::ChownFile(const std::string&, const std::string&, const std::string&) {
  errno = ENOTSUP;
  return -1;
}

int FsRestoreUnixObject::Unlink(const std::string& path) {
  return KyRestoreFs::unlink(path.c_str());
}

bool FsRestoreUnixObject::CreateDirsIteratively(const std::string& path) {
  std::string copy = path;
  if (copy.empty()) return false;
  return StaticUtils::createDirsIteratively(&copy[0]) == 1;
}

int FsRestoreUnixObject::ChmodFile(const std::string& path, int mode) {
  if (IsItemExtent()) return 0;
  if (_entry && path == _filename) return _entry->setMode(static_cast<mode_t>(mode));
  return KyRestoreFs::chmod(path.c_str(), static_cast<mode_t>(mode));
}

int FsRestoreUnixObject::lChmodFile(const std::string& path, int mode) {
  if (IsItemExtent()) return 0;
  if (_entry && path == _filename) return _entry->setMode(static_cast<mode_t>(mode));
  return KyRestoreFs::lchmod(path.c_str(), static_cast<mode_t>(mode));
}

int FsRestoreUnixObject::StatFile(const std::string& path) {
  if (_statReturn != 2) return _statReturn;
  // A name in a folder this job made, and not made by it since, is not there.
  if (KyRestoreFs::KnownAbsent(path)) {
    _statErrno = ENOENT;
    _statReturn = -1;
    return -1;
  }
  if (KyRestoreFs::lstatBeneath(path, &_statBuf) == 0) {
    _statReturn = 0;
  } else {
    _statErrno = errno;
    _statReturn = -1;
  }
  return _statReturn;
}

int FsRestoreUnixObject::lChownFile(const std::string& path, unsigned int uid, unsigned int gid) {
  if (IsItemExtent()) return 0;
  if (_entry && path == _filename) return _entry->setOwner(uid, gid);
  return KyRestoreFs::lchown(path.c_str(), uid, gid);
}

int FsRestoreUnixObject::ChownFile(const std::string& path, unsigned int uid, unsigned int gid) {
  if (IsItemExtent()) return 0;
  if (_entry && path == _filename) return _entry->setOwner(uid, gid);
  return KyRestoreFs::chown(path.c_str(), uid, gid);
}

bool FsRestoreUnixObject::OpenRestoreFile(const std::string& path, int& handle) {
  handle = -1;
  // A device that takes the item's data is opened as it stands (see openDeviceForData): the
  // delete-before-restore rule does not take away the node the data goes into.
  if (_openSpecialFile && !IsItemExtent()) return openDeviceForData(path, handle);
  if (_removeOldFirst) (void)KyRestoreFs::unlink(path.c_str());
  if (IsItemExtent()) {
    // An extent goes into the container file that its item made, through that file's own
    // descriptor: the name is never opened again (what stands there may not be the restore's).
    RestoreObjectSession* session = _factory ? _factory->session() : nullptr;
    const std::shared_ptr<KyItemEntry> container =
        session ? session->extentContainer(path) : nullptr;
    errno = ENOENT;
    handle = container && container->fd() >= 0 ? ::fcntl(container->fd(), F_DUPFD_CLOEXEC, 0) : -1;
    // The extent's offset is taken from the start of the file, as from a file just opened (the
    // copy shares its position with the container's descriptor).
    if (handle >= 0 && ::lseek(handle, 0, SEEK_SET) != 0) {
      ::close(handle);
      handle = -1;
    }
    if (handle < 0) {
      _fsError = "open(" + path + "): " + std::strerror(errno);
      return false;
    }
    return true;
  }
  // A data file is only ever the item's own, made through its entry.
  if (path != _filename) {
    _fsError = "open(" + path + "): not the item's own name";
    errno = EINVAL;
    return false;
  }
  // A new file, put at its name over whatever is there only at the close (see KyItemEntry):
  // an existing file, a planted hard link or a link at the name is replaced, never written
  // through, and a failed item leaves the old entry as it was.
  if (!createEntry(KyItemEntry::File, 0600, std::string(), 0,
                   _statReturn == -1 && _statErrno == ENOENT, poolable())) {
    return false;
  }
  handle = _entry->fd();
  return true;
}

bool FsRestoreUnixObject::openDeviceForData(const std::string& path, int& handle) {
  // The node this item made, under its private name until the close.
  if (_entry) {
    handle = _entry->openDevice();
    if (handle < 0) {
      const int error = errno;
      _fsError = _entry->lastError();
      errno = error;
      return false;
    }
    return true;
  }
  // The device node that stood at the item's name (openObject chose to reuse it): opened beneath
  // the destination's descriptor without following a link, nothing created or truncated.
  std::string leaf;
  const int dir = KyRestoreFs::openParentBeneath(path, leaf);
  int error = errno;
  if (dir >= 0) {
    handle = ::openat(dir, leaf.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    error = errno;
    ::close(dir);
  }
  struct stat st;
  if (handle >= 0 && ::fstat(handle, &st) == 0 && !S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode)) {
    error = ENODEV;
  } else if (handle >= 0) {
    return true;
  }
  if (handle >= 0) ::close(handle);
  handle = -1;
  _fsError = "open(" + path + "): " + std::strerror(error);
  errno = error;
  return false;
}

int FsRestoreUnixObject::FChmodFile(int handle, int mode) {
  if (IsItemExtent()) return 0;
  return KyRestoreFs::fchmod(handle, static_cast<mode_t>(mode));
}

int FsRestoreUnixObject::FChownFile(int handle, unsigned int uid, unsigned int gid) {
  if (IsItemExtent()) return 0;
  return KyRestoreFs::fchown(handle, uid, gid);
}

int FsRestoreUnixObject::Utime(const std::string& path, utimbuf* times) {
  if (_entry && path == _filename && times) {
    const struct timespec stamps[2] = {{times->actime, 0}, {times->modtime, 0}};
    return _entry->setTimes(stamps);
  }
  return KyRestoreFs::utime(path.c_str(), times);
}
