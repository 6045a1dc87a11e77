// FsRestoreDirectory: makes the folder, sets its owner and mode and those of the parents the
// restore made for it; at close, hands the folder's times to the session's timestamp handler
// (writing the items below the folder would otherwise change its modification time again).
#include "FsRestoreDirectory.h"

#include <errno.h>
#include <sys/stat.h>

#include <string>

#include "ClExceptError.h"
#include "FclRestoreCodes.h"
#include "StaticUtils.h"
#include "appsvc/CRestoreTimestampHandler.h"
#include "appsvc/FileShareAutoMount.h"
#include "fs/KyItemEntry.h"
#include "fs/KyRestoreFs.h"
#include "log/LogWriter.h"

extern bool g_setACL;

namespace {
constexpr unsigned long kAppTypePostgres = 125;
// Longest folder name the timestamp handler's plain add takes in a distributed restore.
constexpr size_t kLongestShortPath = 1023;
bool bPrintOnce = false;
}  // namespace

FsRestoreDirectory::FsRestoreDirectory(QXFileHeader* header, RestoreObjectHost* factory)
    : FsRestoreUnixObject(header, factory) {}

FsRestoreDirectory::~FsRestoreDirectory() = default;

int FsRestoreDirectory::openObject() {
  if (_filename.empty()) {
    _dontRestore = 1;
    return 1;
  }
  if (!openCommonPart()) return 0;
  KY_LOG(2, 0, "_dontRestoreStubWithGUID %d", _dontRestoreStubWithGUID ? 1 : 0);
  if (_dontRestore || _dontRestoreStubWithGUID) return 1;

  // The folder, or the one already at its name. Anything else there (a link above all) is
  // replaced, never followed: the items below it would otherwise land wherever it points. The
  // owner, mode, ACLs and times then go through the folder's own descriptor.
  if (!createEntry(KyItemEntry::Folder, 0700)) {
    KY_LOG(0, 0, "Error [%d] while opening [%s]", errno, _filename.c_str());
    if (_factory) _factory->setErrCode(kErrStatFailed);
    return 0;
  }
  _handle = _entry->fd();
  // A cache-database restore lays its folders over folders of the destination (its top folder
  // may land on the destination itself): a folder that was there before keeps its owner, mode
  // and times, whatever the folder item says.
  _keptAsItIs = false;
  if (_entry->reused() && _factory && _factory->session() &&
      _factory->session()->IsCacheDBRestore()) {
    KY_LOG(2, 0, "The folder [%s] was there before the restore: its owner, mode and times stay",
           _filename.c_str());
    _keptAsItIs = true;
    return 1;
  }

  if (_factory &&
      (_factory->isWindowsCrossRestore(_sourceOS) || _factory->isNovellCrossRestore(_sourceOS))) {
    _uid = 0;
    _gid = 0;
    const bool workstation =
        _factory->session() && _factory->session()->isRunningOnPersonalWorstationClient();
    _mode = (_mode & ~0777u) | (workstation ? 0777u : 0700u);
  }

  IMPERSONATION_FLAG flag = IMPERSONATION_NONE;
  if (g_preserveOwnership) {
    if (_filename.size() > 1 && _filename.back() == '/') _filename.pop_back();
    // A folder this restore made, on the way to an earlier item or just now for this one, takes
    // its backed-up owner; one that was there before keeps what the restore user may give it.
    auto found = g_dirMap.find(_filename);
    const bool madeNow = !_entry->reused();
    if (found != g_dirMap.end() || madeNow) {
      if (found != g_dirMap.end()) g_dirMap.erase(found);
      flag = IMPERSONATION_PRESERVE_OWNERSHIP;
      g_setACL = true;
    } else {
      g_setACL = false;
    }
  }
  // A folder its owner may not write or search would refuse the items below it (a restore that
  // is not root's): its mode waits for its contents, as its times do.
  _deferredMode = 0;
  if ((_mode & 0300) != 0300) {
    _deferredMode = _mode & 07777;
    _mode |= 0700;
  }
  if (!postOpenObject(flag)) {
    KY_LOG(0, 0, "Error [%d] while post-opening [%s] (base class)", errno, _filename.c_str());
    if (_factory) _factory->setErrCode(kErrStatFailed);
    return 0;
  }

  RestoreObjectSession* session = _factory ? _factory->session() : nullptr;
  const unsigned long options = _factory ? _factory->getOptions() : 0;
  if (_factory && !askIsSyncRestore() && (!session || session->getAppType() != kAppTypePostgres) &&
      (!session || !session->IsCacheDBRestore()) && (options & kOptNdmp) == 0) {
    std::string dir;
    int sourceIndex = 0;
    if (_factory->isDirectChildDir(_filename.c_str(), dir, sourceIndex)) {
      _factory->resetMkdirPermOwnerGroup(dir, sourceIndex, static_cast<mode_t>(_mode & ~0xF000u),
                                         static_cast<uid_t>(_uid), static_cast<gid_t>(_gid));
    }
  } else if (!bPrintOnce) {
    bPrintOnce = true;
    KY_LOG(0, 0,
           "Not resetting permissons/ownership for sync restore or postgres log restores ....");
  }
  return 1;
}

int FsRestoreDirectory::closeObject() {
  if (_keptAsItIs) {
    // Nothing of the item goes on the folder: its descriptor is closed, nothing more.
    int kept = commitOrDropEntry(1);
    if (closeHandle() == 0) kept = 0;
    return kept;
  }
  const int result = FsRestoreUnixObject::closeObject();
  if (_dontRestore || _dontRestoreStubWithGUID) return result;
  RestoreObjectSession* session = _factory ? _factory->session() : nullptr;
  // Without a later step the waiting mode is set now.
  auto modeNow = [&]() {
    if (_deferredMode == 0) return result;
    if (KyRestoreFs::lchmod(_filename.c_str(), _deferredMode) != 0) {
      KY_LOG(-1, 0, "Error [%d] while chmod [%s] (mode %o)", errno, _filename.c_str(),
             _deferredMode);
      if (_factory) _factory->setErrCode(kErrCloseFailure);
      return 0;
    }
    return result;
  };
  if (!session || !session->IsTimestampRestoreEnabled()) return modeNow();
  const unsigned long code = _factory->getErrCode();
  if (code != 0 && code != kResultRestored) return modeNow();
  if (!session->InitializeRestoreTimestampHandler()) {
    KY_LOG(-1, 0, "Cannot initialize RestoreTimestampHandler");
    return modeNow();
  }
  CTimestampData record;
  record.path = getTranslatedPathname();
  if (FileShareAutoMountManager* manager = session->GetAutoMountManager()) {
    std::string untranslated;
    if (!manager->unTranslatePath(record.path, untranslated).IsError()) {
      KY_LOG(7, 0, "unTranslated [%s] to [%s]", record.path.c_str(), untranslated.c_str());
      record.reportPath = untranslated;
    }
  }
  record.modifySeconds = _mtime;
  // An access time of 0 is none: the folder keeps the access time it has.
  record.accessKnown = _atime != 0;
  record.accessSeconds = _atime;
  record.mode = _deferredMode;
  // A folder the restore made and gave its backed-up owner with the service's ids takes its
  // waiting mode with them; any other folder with the restore user's ids (the restore end).
  record.asService = _heldBackAsAgent;
  record.serviceOwner = _uid;
  CZuError added;
  if (!session->isDistributedRestore()) {
    added = session->GetRestoreTimestampHandler()->Add(record);
  } else if (!session->IsDistributedTimestampRestore()) {
    const int task = session->GetMultiNodeTaskId();
    added = record.path.size() > kLongestShortPath
                ? session->GetRestoreTimestampHandler()->AddLongpath(record, task)
                : session->GetRestoreTimestampHandler()->Add(record, task);
  } else {
    return modeNow();  // the distributed timestamp phase records nothing
  }
  if (added.IsError()) {
    KY_LOG(-1, 0, "Error [%s] encountered, while trying to add timestamp for [%s]",
           added.AsString().c_str(), record.path.c_str());
    return modeNow();
  }
  // The folder counts where it stands in the stream (a restart record counts it), but its line
  // waits for its mode and times: the restore end writes it.
  session->SetSkipAddtoRestoreStatus(true);
  return result;
}

FsRestoreUnixCacheDirectory::FsRestoreUnixCacheDirectory(QXFileHeader* header,
                                                         RestoreObjectHost* factory)
    : FsRestoreDirectory(header, factory) {}

FsRestoreUnixCacheDirectory::~FsRestoreUnixCacheDirectory() = default;

void FsRestoreUnixCacheDirectory::resetFilePath(const std::string& path, QXFileHeader* header,
                                                int) {
  if (!_factory) return;
  if (!_factory->preapreFileName(path.c_str(), _filename, _realName, header)) {
    throw RestoreObjectHost::emptyTranslation(path);
  }
  if (_factory->session() && _factory->session()->IsCacheDBRestore()) _cachePath = path;
}

int FsRestoreUnixCacheDirectory::openObject() {
  const int opened = FsRestoreDirectory::openObject();
  if (opened && _factory && !_factory->IsSyncRestore() && !_cachePath.empty()) {
    std::string dir;
    int sourceIndex = 0;
    if (_factory->isDirectChildDir(_cachePath.c_str(), dir, sourceIndex, _filename.c_str())) {
      _factory->resetMkdirPermOwnerGroup(dir, sourceIndex, static_cast<mode_t>(_mode & ~0xF000u),
                                         static_cast<uid_t>(_uid), static_cast<gid_t>(_gid));
    }
  }
  return opened;
}
