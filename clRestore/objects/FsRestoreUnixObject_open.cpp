// FsRestoreUnixObject: the common first half of opening every Unix item. It takes the overwrite
// and sync decisions, renames the item to a sync-conflict name when needed, re-creates hard links
// between items that shared an inode at backup time (through the job's inode table), and, with
// the DMR stub layer, prepares the parent folder and the stub watch. The subclasses then create
// the file, folder, link or device themselves.
//
// Reader thread only.
#include <errno.h>

#include <cstring>
#include <string>
#include <utility>

#include "FclRestoreCodes.h"
#include "FsRestoreInodeTable.h"
#include "FsRestoreUnixObject.h"
#include "StaticUtils.h"
#include "foundation/FXString.h"
#include "fs/KyFilePool.h"
#include "fs/KyItemEntry.h"
#include "fs/KyRestoreFs.h"
#include "hsm/QXHSM.h"
#include "log/LogWriter.h"
#include "settings/KYPI_Focus.h"

namespace {
constexpr unsigned long kAppTypeMySql = 104;

bool hasConflictName(const std::string& name) {
  return name.find("kyconflict") != std::string::npos;
}

// The folder that holds `path`: "/" when nothing is left, without a trailing '/'.
std::string parentFolder(const std::string& path) {
  std::string parent = path;
  // A folder's name ends in '/': its parent is above it, not the folder itself.
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  TrimRightSegment(parent, "/");
  if (parent.empty()) parent = "/";
  if (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  return parent;
}

}  // namespace

bool FsRestoreUnixObject::linksByInode() {
  const unsigned long options = _factory ? _factory->getOptions() : 0;
  return inodeTable() != nullptr && _nlink >= 2 && !S_ISDIR(_mode) &&
         (options & kOptHsmTriggered) == 0 && !_factory->isWindowsCrossRestore(_sourceOS) &&
         !_factory->isNovellCrossRestore(_sourceOS) && (options & kOptNoResults) == 0;
}

void FsRestoreUnixObject::keepAsLinkTarget() {
  // A file of several names that is kept because the destination is not older (a rerun into a
  // destination that holds it) is still the file its later names link to; without it they
  // would each be restored as a copy of their own. Only the backup's copy qualifies, as for a
  // leader kept in a hard-link group: a regular file found there (no link followed) with the
  // backed-up size and modification time, and fewer names than the backup gave the file. A
  // newer file, or one with as many names (a name planted for a file outside the destination,
  // say), must not gain the later names: they are restored as files of their own.
  if (!S_ISREG(_mode) || !linksByInode() || !_factory ||
      _factory->getErrCode() != kErrNotOverwritten || _statReturn != 0 ||
      !S_ISREG(_statBuf.st_mode) || static_cast<unsigned long long>(_statBuf.st_mtime) != _mtime ||
      static_cast<unsigned long long>(_statBuf.st_size) != _filesize ||
      (_nlink > 1 && _statBuf.st_nlink >= _nlink)) {
    return;
  }
  FsRestoreInodeTable* table = inodeTable();
  if (table->find_inode_file(_inode, _dev, _mtime, _filesize) != nullptr) return;
  std::string recorded = _filename;
  if (askIsSyncRestore() && !hasConflictName(_filename)) {
    ConvertPathFromStagingPath(_filename, recorded);
  }
  KY_LOG(5, 0, "Kept [%s] stands for inode[%lld], device[%d]", recorded.c_str(),
         static_cast<long long>(_inode), static_cast<int>(_dev));
  if (table->add_inode(_inode, recorded.c_str(), _dev, _mtime, _filesize) < 0) {
    KY_LOG(-1, 0, "add_inode %lld failed for [%s].", static_cast<long long>(_inode),
           recorded.c_str());
    return;
  }
  if (inode_val* kept = table->find_inode(_inode, _dev, _mtime, _filesize)) {
    kept->state = inode_val::State::Whole;
  }
}

bool FsRestoreUnixObject::firstNameWhole(const inode_val& first) {
  if (first.outcome) {
    RestoreObjectSession* session = _factory ? _factory->session() : nullptr;
    if (session != nullptr) session->waitForHandedFile(*first.outcome);
    return first.outcome->done() && first.outcome->error() == 0;
  }
  return first.state == inode_val::State::Whole;
}

void FsRestoreUnixObject::firstNameEnded(bool whole,
                                         std::shared_ptr<const KyFilePool::Outcome> outcome) {
  if (_inodeEntry == nullptr) return;
  _inodeEntry->outcome = std::move(outcome);
  _inodeEntry->state = whole ? inode_val::State::Whole : inode_val::State::Failed;
  _inodeEntry = nullptr;
}

int FsRestoreUnixObject::openCommonPart() {
  if (FsRestoreUnixObject::openObject()) return 1;
  const int error = errno;
  KY_LOG(0, 0, "Error [%d] while opening [%s] (base class)", error, _filename.c_str());
  if (_factory) _factory->setErrCode(error == ENOSPC ? kErrDiskFull : kErrStatFailed);
  return 0;
}

int FsRestoreUnixObject::openObject() {
  const bool isDir = S_ISDIR(_mode);
  // A file of the same name handed to the session's file threads is on disk before this item
  // looks at its name.
  if (RestoreObjectSession* session = _factory ? _factory->session() : nullptr) {
    KyFilePool* pool = session->filePool();
    if (pool != nullptr && pool->holds(_filename)) pool->waitAll();
  }
  if (IsItemExtent() && !_translatedPathForExtentRestore.empty()) {
    _filename = _translatedPathForExtentRestore;
  }
  // A sync restore that renames the item runs the decisions once more for the new name.
  for (int pass = 0; pass < 2; ++pass) {
    if (!ShouldRestoreFile()) {
      keepAsLinkTarget();
      return 1;
    }
    if (!askIsSyncRestore()) break;
    // Only a sync restore may rename the item below; the decisions above leave the name as it
    // was, so the copy is taken here, not for every item.
    const std::string entryName = _filename;
    // A conflict name is one a sync restore gave; in any other restore it is a plain name.
    if (hasConflictName(_filename)) {
      if (_factory) _factory->setErrCode(kResultConflictName);
      KY_LOG(3, 0, "Skipping Sync-Conflict Test for %s, already done!", _filename.c_str());
      break;
    }
    if (ShouldRestoreSyncItem(isDir) == 0) {
      if (_factory) _factory->setErrCode(kErrNotOverwritten);
      _dontRestore = 1;
      _filename = entryName;
      return 1;
    }
    if (isDir || !hasConflictName(_filename)) break;
  }
  // A folder on the item's way that cannot be passed beneath the destination (a link, a file)
  // fails the item now, before anything of it is made.
  if (_statReturn == -1 && (_statErrno == ELOOP || _statErrno == ENOTDIR)) {
    _fsError = KyRestoreFs::InTheWay(_filename);
    if (_fsError.empty()) _fsError = "lstat(" + _filename + "): " + std::strerror(_statErrno);
    KY_LOG(0, 0, "Cannot reach [%s]: %s", _filename.c_str(), _fsError.c_str());
    if (_factory) _factory->setErrCode(kErrStatFailed);
    errno = _statErrno;
    return 0;
  }
  if (!hasConflictName(_filename)) {
    std::string staged;
    if (ConvertPathToStagingPath(_filename, staged)) _filename = std::move(staged);
  }

  _hardLink = 0;
  FsRestoreInodeTable* table = inodeTable();
  if (linksByInode()) {
    inode_val* first = table->find_inode(_inode, _dev, _mtime, _filesize);
    if (first == nullptr && !table->spillError().empty()) {
      // Whether an earlier name of this file was restored is not known: the item fails rather
      // than stand as a copy of its own where the backup holds one file.
      _fsError = "its hard link to an earlier name is not known: " + table->spillError();
      KY_LOG(0, 0, "Cannot restore [%s]: %s", _filename.c_str(), _fsError.c_str());
      if (_factory) _factory->setErrCode(kErrStatFailed);
      errno = EIO;
      return 0;
    }
    if (first != nullptr && firstNameWhole(*first)) {
      const std::string target = first->path;
      KY_LOG(7, 0, "Link found for %s :  [ %s ]", _filename.c_str(), target.c_str());
      if (!makeHardLink(target)) return 0;
      KY_LOG(5, 0, "Hard-linked [ %s ] to [ %s ]", _filename.c_str(), target.c_str());
      _hardLink = 1;
      return 1;
    }
    std::string recorded = _filename;
    if (askIsSyncRestore() && !hasConflictName(_filename)) {
      ConvertPathFromStagingPath(_filename, recorded);
    }
    if (first != nullptr) {
      // The first name was not restored whole by this job: what stands at its name (an older
      // file, or nothing) is not the backed-up file. This name is restored from its own data
      // and stands for the file for the names after it.
      KY_LOG(3, 0, "[%s] is not restored whole; [%s] is restored from its own data",
             first->path.c_str(), recorded.c_str());
      first->path = recorded;
      first->state = inode_val::State::Pending;
      first->outcome.reset();
    } else {
      KY_LOG(5, 0, "Adding filepath[%s], inode[%d], device[%d]", recorded.c_str(),
             static_cast<int>(_inode), static_cast<int>(_dev));
      if (table->add_inode(_inode, recorded.c_str(), _dev, _mtime, _filesize) < 0) {
        KY_LOG(-1, 0, "add_inode %lld failed for [%s].", static_cast<long long>(_inode),
               recorded.c_str());
        if (_factory) _factory->setErrCode(kErrStatFailed);
        return 0;
      }
      first = table->find_inode(_inode, _dev, _mtime, _filesize);
    }
    _inodeEntry = first;
  }

  const unsigned int type = _mode & S_IFMT;
  if (type == S_IFCHR || type == S_IFBLK || !_dmrEnabled) return 1;
  // The stub layer needs the parent folder of a stub (to watch it) and of a MySQL item; every
  // other item's folders are made by its own create step.
  if (!_isStub && _archFileAppType != kAppTypeMySql) return 1;

  const std::string parent = parentFolder(_filename);
  if (_archFileAppType == kAppTypeMySql) {
    struct stat st;
    if (KyRestoreFs::lstat(parent.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      KY_LOG(-1, 0, " Symlink Path exists [%s] ", parent.c_str());
      if (KyRestoreFs::unlink(parent.c_str()) != 0) {
        KY_LOG(-1, 0, " Failed to remove mysql directory  [%d]", errno);
        if (_factory) _factory->setErrCode(kErrStatFailed);
        return 0;
      }
    }
  }
  if (!CreateDirsIteratively(parent)) {
    KY_LOG(-1, 0, "Failed to create directory %s", parent.c_str());
    if (_factory) _factory->setErrCode(kErrStatFailed);
    return 0;
  }
  if (_isStub && !_dontRestoreStubWithGUID && _dmrContext != nullptr) {
    _stubData.clear();
    _dmrObject = _dmrContext->getByFileName(parent);
    if (_dmrObject == nullptr) {
      KY_LOG(-1, 0,
             "Error creating DMR object for %s, probably we are not supporting it as DMR now.",
             parent.c_str());
      return 1;
    }
    if (_dmrObject->isWatched(parent) <= 0) {
      QXHSMMigratedDirTrees trees(true, KYPI_Focus::getFocusClientName(true));
      std::string root = parent;
      const bool notMigrated = !trees.wasDirMigrated(parent, &root);
      if (notMigrated && trees.wasAnySubDirMigrated(parent)) {
        KY_LOG(0, 0,
               "Can't restore stub to directory %s, which subdirectory has already been migrated.",
               parent.c_str());
        if (_factory) _factory->setErrCode(kErrStatFailed);
        return 0;
      }
      if (_dmrObject->startWatch(root) < 0) {
        KY_LOG(-1, 0, "Failed to start watching on %s: %s", root.c_str(),
               _dmrObject->getLastError().c_str());
        if (_factory) _factory->setErrCode(kErrStatFailed);
        return 0;
      }
      if (notMigrated) trees.addTree(root);
    }
    _stubToLayer = true;
  }
  return 1;
}

bool FsRestoreUnixObject::makeHardLink(const std::string& target) {
  // Through the one create-or-replace step: another entry at the name is replaced, a name that
  // already is the same file stays.
  if (createEntry(KyItemEntry::HardLink, 0, target) && _entry->commit() == 0) {
    _entry.reset();
    return true;
  }
  if (_entry) _fsError = _entry->lastError();
  KY_LOG(-1, 0, "link(%s, %s) failed: %s", target.c_str(), _filename.c_str(), _fsError.c_str());
  _entry.reset();
  if (_factory) _factory->setErrCode(kErrStatFailed);
  return false;
}
