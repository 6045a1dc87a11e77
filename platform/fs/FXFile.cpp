/*
 * Removes, copies and examines files, and removes whole folder trees. RemoveFolder checks the top
 * folder and records its device, then removeContents recurses below it, passing non-folders to the
 * caller's walker or to RemoveFile; it carries on after a failure and keeps the first error. A
 * walker receives a CFileData, which runs its lstat only when first asked for information. The
 * copy moves data in blocks between two descriptors and sets the final permissions last.
 */
#include "fs/FXFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "foundation/FXErrorUtil.h"
#include "fs/CZuDirectory.h"
#include "fs/ScopedFd.h"
#include "fs/TempFsUTF.h"

namespace {

CZuError errnoError(const FXCodeLocation& where, const char* call, const char* path, int error) {
  return FXErrorUtil::ErrorErrNo(where, error, "%s(%s): %s", call, path ? path : "(null)",
                                 std::strerror(error));
}

// Adds a slash only where needed: "/" and "a" give "/a", "/x" and "a" give "/x/a", and an empty
// folder gives the bare name.
std::string joined(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Removes what is under `folder` (already known to be a folder, on file system `device`);
// returns the first error. A folder of another file system mounted inside is left whole (EXDEV).
CZuError removeContents(const std::string& folder, const FVBasePtr& context,
                        FXFile::RemoveWalker walker, dev_t device) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return errnoError(KY_CODE_LOCATION, "opendir", folder.c_str(), errno);
  // The names are collected and the stream closed before anything is removed, so the deletions
  // cannot disturb the reading and recursion holds no descriptors open.
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.push_back(e->d_name);
  }
  ::closedir(dir);
  CZuError first;
  for (const std::string& name : names) {
    const std::string path = joined(folder, name);
    struct stat st;
    if (lstat_utf(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      if (!first.IsError()) first = errnoError(KY_CODE_LOCATION, "lstat", path.c_str(), errno);
      continue;
    }
    CZuError result;
    // Compared with the device of the top folder, which is passed down unchanged through every
    // level.
    if (S_ISDIR(st.st_mode) && st.st_dev != device) {
      result = errnoError(KY_CODE_LOCATION, "rmdir", path.c_str(), EXDEV);
    } else if (S_ISDIR(st.st_mode)) {
      result = removeContents(path, context, walker, device);
      // Tried even after an error below, since the folder may be empty by now. Its own failure is
      // reported only when the contents gave none; otherwise ENOTEMPTY would hide the real cause.
      if (::rmdir(path.c_str()) != 0 && !result.IsError()) {
        result = errnoError(KY_CODE_LOCATION, "rmdir", path.c_str(), errno);
      }
    } else if (walker) {
      FXFile::CFileDataPtr entry(new FXFile::CFileData(folder, name));
      result = walker(path.c_str(), entry, context);
    } else {
      result = FXFile::RemoveFile(path.c_str());
    }
    // Only the first error is kept, but the loop goes on so that as much as possible is removed.
    if (result.IsError() && !first.IsError()) first = result;
  }
  return first;
}

}  // namespace

FXFile::CFileData::CFileData(const std::string& folder, const std::string& name)
    : m_path(joined(folder, name)), m_name(name) {}

FXFile::CFileData::CFileData(const std::string& path) : m_path(path) {
  // "/a/b.txt" gives "b.txt", a path without a slash is its own name, and a path ending in a slash
  // gives an empty name.
  const size_t at = path.find_last_of('/');
  m_name = at == std::string::npos ? path : path.substr(at + 1);
}

void FXFile::CFileData::getFileInfo() const {
  if (m_fetched) return;
  // Set before the lstat, so a failure is remembered too and a file created later is not noticed
  // by this object.
  m_fetched = true;
  std::memset(&m_stat, 0, sizeof m_stat);
  m_errno = lstat_utf(m_path.c_str(), &m_stat) == 0 ? 0 : errno;
}

bool FXFile::CFileData::hasFileInfo() const {
  getFileInfo();
  return m_errno == 0;
}

int FXFile::CFileData::getFileInfoErrno() const {
  getFileInfo();
  return m_errno;
}

// hasFileInfo must come first: it is what fills m_stat.
bool FXFile::CFileData::isDirectory() const { return hasFileInfo() && S_ISDIR(m_stat.st_mode); }

CTimeStamp FXFile::CFileData::getLastWriteTime() const {
  if (!hasFileInfo()) return CTimeStamp();
  return CTimeStamp::FromUnixTime(static_cast<long long>(m_stat.st_mtime));
}

CZuError FXFile::RemoveFolder(const char* folder, const FVBasePtr& context, RemoveWalker walker,
                              unsigned /*flags*/) {
  if (!folder || !*folder) return errnoError(KY_CODE_LOCATION, "rmdir", folder, EINVAL);
  struct stat st;
  // lstat, so a symbolic link to a folder is refused with ENOTDIR instead of having its target
  // emptied.
  if (lstat_utf(folder, &st) != 0) return errnoError(KY_CODE_LOCATION, "lstat", folder, errno);
  if (!S_ISDIR(st.st_mode)) return errnoError(KY_CODE_LOCATION, "rmdir", folder, ENOTDIR);
  CZuError result = removeContents(folder, context, walker, st.st_dev);
  if (rmdir_utf(folder) != 0 && !result.IsError()) {
    result = errnoError(KY_CODE_LOCATION, "rmdir", folder, errno);
  }
  return result;
}

CZuError FXFile::RemoveFile(const char* path) {
  if (unlink_utf(path) != 0) return errnoError(KY_CODE_LOCATION, "unlink", path, errno);
  return CZuError::Success();
}

CZuError FXFile::GetFileTimes(const char* path, CTimeStamp* change, CTimeStamp* modification,
                              CTimeStamp* access) {
  struct stat st;
  if (lstat_utf(path, &st) != 0) return errnoError(KY_CODE_LOCATION, "lstat", path, errno);
  if (change) *change = CTimeStamp::FromUnixTime(static_cast<long long>(st.st_ctime));
  if (modification) *modification = CTimeStamp::FromUnixTime(static_cast<long long>(st.st_mtime));
  if (access) *access = CTimeStamp::FromUnixTime(static_cast<long long>(st.st_atime));
  return CZuError::Success();
}

CZuError FXFile::CreateFoldersIteratively(const char* path) {
  return CZuDirectory::Create(path, true);
}

CZuError FXFile::KYCopyFile(const char* from, const char* to) {
  ScopedFd source(open_utf(from, O_RDONLY));
  if (!source) return errnoError(KY_CODE_LOCATION, "open", from, errno);
  struct stat st;
  // Asks the open descriptor, not the path, so the file checked here is the one that is read even
  // if the name is replaced meanwhile.
  if (::fstat(source.get(), &st) != 0) return errnoError(KY_CODE_LOCATION, "fstat", from, errno);
  if (!S_ISREG(st.st_mode)) return errnoError(KY_CODE_LOCATION, "open", from, EINVAL);
  // A new file starts as 0600, so others cannot open it while the copy is incomplete; an existing
  // file keeps its mode until the fchmod. A failure after this point leaves the partial copy at
  // `to`.
  ScopedFd dest(open_utf(to, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600));
  if (!dest) return errnoError(KY_CODE_LOCATION, "open", to, errno);
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t got;
    do {
      got = ::read(source.get(), buffer.data(), buffer.size());
    } while (got < 0 && errno == EINTR);
    if (got < 0) return errnoError(KY_CODE_LOCATION, "read", from, errno);
    if (got == 0) break;
    // write may take less than asked. If it accepts 40000 of 65536 bytes, done becomes 40000 and
    // the next call offers the remaining 25536.
    for (ssize_t done = 0; done < got;) {
      const ssize_t put =
          ::write(dest.get(), buffer.data() + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return errnoError(KY_CODE_LOCATION, "write", to, errno);
      done += put;
    }
  }
  // fchmod is not subject to the umask, unlike the mode given to open. A source of 04757 yields
  // 0755: the set-user-id bit and write access for others are dropped.
  if (::fchmod(dest.get(), st.st_mode & 0775) != 0) {
    return errnoError(KY_CODE_LOCATION, "fchmod", to, errno);
  }
  // Closed by hand because some file systems report a failed write only here; release keeps the
  // ScopedFd from closing the descriptor again.
  if (::close(dest.release()) != 0) return errnoError(KY_CODE_LOCATION, "close", to, errno);
  return CZuError::Success();
}
