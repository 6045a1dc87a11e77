/*
 * Lists, walks, removes and creates folders through POSIX calls, reporting failures as CZuError
 * values that carry an errno. A listing owns one DIR stream: Open starts it, GetEntry hands out
 * one entry per call, and Close or the destructor ends it. Walking and removal recurse with a
 * fresh listing per folder; the walk keeps the parents' streams open while it descends, whereas
 * removal reads a folder to its end and closes it first. The read fault is one process-wide value
 * and also affects listings already open.
 */
#include "fs/CZuDirectory.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "foundation/FXErrorUtil.h"
#include "fs/FXFile.h"
#include "fs/TempFsUTF.h"

namespace {

// The test fault of GetEntry (0: none).
std::atomic<int> g_readFault{0};

// The error number is passed in rather than read here, because building the message may itself
// change errno.
CZuError errnoError(const FXCodeLocation& where, const char* call, const std::string& path,
                    int error) {
  return FXErrorUtil::ErrorErrNo(where, error, "%s(%s): %s", call, path.c_str(),
                                 std::strerror(error));
}

std::string joined(const std::string& folder, const char* name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

CZuError walk(const std::string& folder, CZuDirectory::WalkCallback callback, void* context) {
  CZuDirectory listing;
  CZuError error = listing.Open(folder.c_str(), nullptr);
  if (error.IsError()) return error;
  SZuDirEntry entry;
  for (;;) {
    bool done = false;
    error = listing.GetEntry(entry, done);
    if (done) return CZuError::Success();
    if (error.IsError()) return error;
    error = callback(folder.c_str(), entry.name.c_str(), entry.isDirectory, context);
    if (error.IsError()) return error;
    // isDirectory comes from lstat, so a link to a folder is reported but not entered; a link
    // pointing back up the tree cannot make the walk loop.
    if (entry.isDirectory) {
      error = walk(entry.path, callback, context);
      if (error.IsError()) return error;
    }
  }
}

}  // namespace

CZuDirectory::~CZuDirectory() { Close(); }

void CZuDirectory::Close() {
  if (m_dir) ::closedir(m_dir);
  // Cleared so that a second Close, or the destructor after Close, does not close the stream
  // twice.
  m_dir = nullptr;
}

CZuError CZuDirectory::Open(const char* folder, const char* pattern) {
  Close();
  if (!folder || !*folder) return errnoError(KY_CODE_LOCATION, "opendir", "(null)", EINVAL);
  m_folder = folder;
  // "*" is stored as the empty pattern, which lets GetEntry skip fnmatch altogether.
  m_pattern = (pattern && std::strcmp(pattern, "*") != 0) ? pattern : "";
  m_dir = ::opendir(folder);
  if (!m_dir) return errnoError(KY_CODE_LOCATION, "opendir", m_folder, errno);
  return CZuError::Success();
}

void CZuDirectory::setReadFault(int error) { g_readFault.store(error); }

CZuError CZuDirectory::GetEntry(SZuDirEntry& entry, bool& done) {
  done = false;
  if (!m_dir) {
    done = true;
    return errnoError(KY_CODE_LOCATION, "readdir", m_folder, EBADF);
  }
  if (const int fault = g_readFault.load()) {
    done = true;
    return errnoError(KY_CODE_LOCATION, "readdir", m_folder, fault);
  }
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it must
    // be zero just before the call.
    errno = 0;
    struct dirent* e = ::readdir(m_dir);
    if (!e) {
      done = true;
      return errno ? errnoError(KY_CODE_LOCATION, "readdir", m_folder, errno) : CZuError::Success();
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // With flags 0 a "*" also matches a leading dot, so "*.txt" lists ".a.txt".
    if (!m_pattern.empty() && ::fnmatch(m_pattern.c_str(), e->d_name, 0) != 0) continue;
    entry.name = e->d_name;
    entry.path = joined(m_folder, e->d_name);
    struct stat st;
    // On failure name and path are already filled in and done stays false, so the caller can tell
    // which entry failed and ask for the next one.
    if (lstat_utf(entry.path.c_str(), &st) != 0) {
      entry.isDirectory = false;
      return errnoError(KY_CODE_LOCATION, "lstat", entry.path, errno);
    }
    entry.isDirectory = S_ISDIR(st.st_mode);
    return CZuError::Success();
  }
}

CZuError CZuDirectory::Walk(const char* folder, WalkCallback callback, void* context) {
  if (!folder || !*folder || !callback)
    return errnoError(KY_CODE_LOCATION, "opendir", "(null)", EINVAL);
  return walk(folder, callback, context);
}

namespace {

// Removes `path` as CZuDirectory::Remove does, never below a folder of another file system than
// `device` (a file system mounted inside the tree is left whole: EXDEV).
CZuError removeOnDevice(const char* path, bool recursive, bool contentsOnly, dev_t device,
                        bool top) {
  struct stat st;
  if (lstat_utf(path, &st) != 0) return errnoError(KY_CODE_LOCATION, "lstat", path, errno);
  if (!S_ISDIR(st.st_mode)) return FXFile::RemoveFile(path);
  // The top call has no parent to compare with, so its device argument is unused; deeper calls get
  // the device of the folder that holds them.
  if (!top && st.st_dev != device) return errnoError(KY_CODE_LOCATION, "rmdir", path, EXDEV);
  if (recursive) {
    // Remove everything below, then (unless asked to keep it) the folder itself.
    CZuDirectory listing;
    CZuError error = listing.Open(path, nullptr);
    if (error.IsError()) return error;
    std::vector<SZuDirEntry> entries;
    SZuDirEntry entry;
    for (;;) {
      bool done = false;
      error = listing.GetEntry(entry, done);
      if (done) break;
      if (error.IsError()) return error;
      entries.push_back(entry);
    }
    // Closed before recursing, so a deep tree does not hold one descriptor per level, and nothing
    // is deleted while the stream is being read.
    listing.Close();
    for (const SZuDirEntry& e : entries) {
      // Subfolders go completely, even when contentsOnly keeps the top one. The first error ends
      // the removal and leaves the remaining entries in place.
      error = removeOnDevice(e.path.c_str(), true, false, st.st_dev, false);
      if (error.IsError()) return error;
    }
  }
  if (contentsOnly) return CZuError::Success();
  if (rmdir_utf(path) != 0) return errnoError(KY_CODE_LOCATION, "rmdir", path, errno);
  return CZuError::Success();
}

}  // namespace

CZuError CZuDirectory::Remove(const char* path, bool recursive, bool contentsOnly) {
  if (!path || !*path) return errnoError(KY_CODE_LOCATION, "rmdir", "(null)", EINVAL);
  return removeOnDevice(path, recursive, contentsOnly, 0, true);
}

CZuError CZuDirectory::Create(const char* path, bool recursive) {
  if (!path || !*path) return errnoError(KY_CODE_LOCATION, "mkdir", "(null)", EINVAL);
  const std::string full = path;
  std::vector<size_t> ends;  // ends of the prefixes to create, outermost first
  if (recursive) {
    // Starts at 1 so that a leading "/" is not a prefix of its own; repeated slashes count once.
    // "/a//b/c" gives the ends 2, 5 and finally 7: "/a", "/a//b", "/a//b/c".
    for (size_t i = 1; i < full.size(); ++i) {
      if (full[i] == '/' && full[i - 1] != '/') ends.push_back(i);
    }
  }
  ends.push_back(full.size());
  for (size_t end : ends) {
    const std::string prefix = full.substr(0, end);
    if (mkdir_utf(prefix.c_str(), 0700) == 0) continue;
    // Saved because the stat below overwrites errno. Trying mkdir first and looking afterwards
    // also accepts a folder that another process made in between.
    const int error = errno;
    struct stat st;
    // stat follows links, so a link to a folder counts as an existing folder.
    if (stat_utf(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return errnoError(KY_CODE_LOCATION, "mkdir", prefix, ENOTDIR);
    }
    return errnoError(KY_CODE_LOCATION, "mkdir", prefix, error);
  }
  return CZuError::Success();
}
