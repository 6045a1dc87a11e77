// FsRestoreUnixObject: the file-system wrappers and the item operations of the general Unix
// restore. This build restores volume images only: the wrappers are plain system calls, and the
// open, data, optional-header and close steps of ordinary files, directories and links refuse the
// item with the open-failure code, so that nothing is reported as restored that was not.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include "FsRestoreUnixObject.h"
#include "FclRestoreCodes.h"
#include "FsRestoreUnixObjectsFactory.h"
#include "log/LogWriter.h"

namespace {
// Error code that writeData records when data arrives for an item that was not refused at open.
constexpr unsigned long kWriteFailure = 0x17000012;
}  // namespace

// Refuses the item: the failure code goes to the factory, if there is one, and _dontRestore is
// what the later steps read to pass over the item's data and to choose closeObject's result.
int FsRestoreUnixObject::openObject() {
  KY_LOG(-1, 0, "Restore of file-system item [%s] is not available in this build",
         _filename.c_str());
  if (_factory) _factory->setErrCode(kErrStatFailed);
  _dontRestore = 1;
  return 0;
}

// Answers 1 for a refused item, so its data is skipped and the code set by openObject stays in
// place. Any other item with a positive length records kWriteFailure and gets 0. The buffer is not
// read, which is why makeHole can pass null.
int FsRestoreUnixObject::writeData(void*, int length) {
  if (length <= 0 || _dontRestore) return 1;
  if (_factory) _factory->setErrCode(kWriteFailure);
  return 0;
}

int FsRestoreUnixObject::makeHole(int length) { return writeData(nullptr, length); }

int FsRestoreUnixObject::writeOptHeader(void*, int) { return 1; }

int FsRestoreUnixObject::closeObject() {
  if (_handle >= 0) {
    ::close(_handle);
    // Clearing the handle makes a second close harmless: the descriptor number may by then belong
    // to another file.
    _handle = -1;
  }
  return _dontRestore ? 1 : 0;
}

int FsRestoreUnixObject::postOpenObject(IMPERSONATION_FLAG flag) {
  return _postOpenObject(_handle, _filename.c_str(), flag);
}

// Needs an open handle; the next write through it then lands at the extent's place in the file.
bool FsRestoreUnixObject::seekToExtentOffset() {
  if (_handle < 0) return false;
  return ::lseek(_handle, static_cast<off_t>(_extentFileOffset), SEEK_SET) >= 0;
}

int FsRestoreUnixObject::SetFileExtentUtime(const std::string& path, utimbuf* times) {
  return Utime(path, times);
}

// Owners given as names are refused with ENOTSUP; the overload with numeric ids does the real
// chown.
int FsRestoreUnixObject::ChownFile(const std::string&, const std::string&, const std::string&) {
  errno = ENOTSUP;
  return -1;
}

int FsRestoreUnixObject::Unlink(const std::string& path) { return ::unlink(path.c_str()); }

// True when the file on disk is at least as new as the backed-up one: disk time 200 against _mtime
// 100 or 200 gives true, 50 gives false. A path that cannot be read gives false.
bool FsRestoreUnixObject::isArchiveOlder() {
  _statReturn = StatFile(_filename);
  return _statReturn == 0 && static_cast<unsigned long long>(_statBuf.st_mtime) >= _mtime;
}

int FsRestoreUnixObject::IsFileLocked() { return 0; }

// Loops because write may take fewer bytes than asked: of 100 bytes, a first write of 60 leaves 40
// to send from p + 60. Returns the full length, or -1 on error even if part was written.
int FsRestoreUnixObject::_writeData(KYHANDLE& handle, const char*, void* buffer, int length) {
  if (handle < 0 || length < 0) return -1;
  const char* p = static_cast<const char*>(buffer);
  int done = 0;
  while (done < length) {
    ssize_t n = ::write(handle, p + done, static_cast<size_t>(length - done));
    if (n < 0) {
      // A signal interrupted the call before anything was written, so the same range is tried
      // again.
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<int>(n);
  }
  return done;
}

int FsRestoreUnixObject::_postOpenObject(KYHANDLE handle, const char* path, IMPERSONATION_FLAG) {
  if (IsItemExtent()) return 1;  // extents never change the owner or mode of their file
  const unsigned int uid = static_cast<unsigned int>(_uid);
  const unsigned int gid = static_cast<unsigned int>(_gid);
  // The owner is set before the mode because a chown can clear the set-user-ID and set-group-ID
  // bits. Without a handle, lchown changes a link itself, not its target.
  int rc = handle >= 0 ? FChownFile(handle, uid, gid) : lChownFile(path, uid, gid);
  if (rc != 0) return 0;
  // The mask drops the file-type bits and keeps permissions with the set-ID and sticky bits:
  // 0100644 becomes 0644.
  rc = handle >= 0 ? FChmodFile(handle, static_cast<int>(_mode & 07777))
                     : ChmodFile(path, static_cast<int>(_mode & 07777));
  return rc == 0 ? 1 : 0;
}

// Creates each level from the top, the last component included: "/a/b" makes "/a", then "/a/b".
// Levels that exist are accepted, and an empty path succeeds with nothing made.
bool FsRestoreUnixObject::CreateDirsIteratively(const std::string& path) {
  std::string::size_type pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    std::string prefix = path.substr(0, pos);
    if (prefix.empty()) continue;
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

int FsRestoreUnixObject::ChmodFile(const std::string& path, int mode) {
  return ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

int FsRestoreUnixObject::lChmodFile(const std::string& path, int mode) {
  return ::fchmodat(AT_FDCWD, path.c_str(), static_cast<mode_t>(mode), AT_SYMLINK_NOFOLLOW);
}

// A _statReturn of 2 means not asked yet. The first answer, success or failure, is kept and
// returned for later calls whatever their path, until the field is 2 again.
int FsRestoreUnixObject::StatFile(const std::string& path) {
  if (_statReturn != 2) return _statReturn;
  if (::lstat(path.c_str(), &_statBuf) == 0) {
    _statReturn = 0;
  } else {
    _statErrno = errno;
    _statReturn = -1;
  }
  return _statReturn;
}

int FsRestoreUnixObject::lChownFile(const std::string& path, unsigned int uid, unsigned int gid) {
  return ::lchown(path.c_str(), uid, gid);
}

int FsRestoreUnixObject::ChownFile(const std::string& path, unsigned int uid, unsigned int gid) {
  return ::chown(path.c_str(), uid, gid);
}

// O_EXCL makes an existing name fail instead of being overwritten. Mode 0600 keeps other users out
// until _postOpenObject applies the backed-up mode.
bool FsRestoreUnixObject::OpenRestoreFile(const std::string& path, int& handle) {
  handle = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  return handle >= 0;
}

int FsRestoreUnixObject::FChmodFile(int handle, int mode) {
  return ::fchmod(handle, static_cast<mode_t>(mode));
}

int FsRestoreUnixObject::FChownFile(int handle, unsigned int uid, unsigned int gid) {
  return ::fchown(handle, uid, gid);
}

int FsRestoreUnixObject::Utime(const std::string& path, utimbuf* times) {
  return ::utime(path.c_str(), times);
}
