#include "fs/KyLongPathHandler.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "foundation/KyThreadAnnotations.h"
#include "fs/KyRestoreFs.h"
#include "fs/KyRetryEintr.h"
#include "fs/ScopedFd.h"
#include "fs/TempFsUTF.h"

namespace {

KyAnnotatedMutex g_handlerLock;                                    // guards g_handler
KyLongPathHandler* g_handler GUARDED_BY(g_handlerLock) = nullptr;  // the process-wide handler

// Components of a path, without empty ones ("//a/" gives "a").
std::vector<std::string> components(const char* path) {
  std::vector<std::string> out;
  std::string current;
  for (const char* p = path; *p; ++p) {
    if (*p == '/') {
      if (!current.empty()) out.push_back(current);
      current.clear();
    } else {
      current += *p;
    }
  }
  if (!current.empty()) out.push_back(current);
  return out;
}

// -1 with errno and the failure text recorded.
int fail(const char* call, const char* path, int error) {
  KyFsSetLastError(call, path, error);
  errno = error;
  return -1;
}

// The folder of a path and its last component; records a failure under `call`.
struct Parent {
  ScopedFd fd;       // folder holding the last component
  std::string leaf;  // the last component
};

bool openParentOf(const char* call, const char* path, Parent& out, bool createMissing = false,
                  KyLongPathHandler::DirMap* dirMap = nullptr) {
  if (!path) {
    fail(call, path, EINVAL);
    return false;
  }
  out.fd.reset(KyLongPathHandler::openParent(path, out.leaf, createMissing, dirMap));
  if (!out.fd.valid()) {
    fail(call, path, errno);
    return false;
  }
  return true;
}

// Runs `at(dirfd, leaf)` on the last component of path; the result like the system call.
template <class At>
auto onLeaf(const char* call, const char* path, At at) -> decltype(at(0, "")) {
  Parent parent;
  if (!openParentOf(call, path, parent)) return -1;
  auto rc = KyRetryEintr([&] { return at(parent.fd.get(), parent.leaf.c_str()); });
  if (rc == -1) fail(call, path, errno);
  return rc;
}

}  // namespace

KyLongPathHandler* KyLongPathHandler::GetHandler() {
  KyMutexHold hold(g_handlerLock);
  if (!g_handler) g_handler = new (std::nothrow) KyLongPathHandler();
  return g_handler;
}

void KyLongPathHandler::ReleaseHandler() {
  KyMutexHold hold(g_handlerLock);
  delete g_handler;
  g_handler = nullptr;
}

// The walk of restored paths serves the long paths too: one walk, one set of link rules.
int KyLongPathHandler::openParent(const char* path, std::string& leaf, bool createMissing,
                                  DirMap* dirMap) {
  return KyRestoreFs::openParent(path, leaf, createMissing, dirMap);
}

bool KyLongPathHandler::CreateDirsIteratively_Long(const char* path, DirMap* dirMap) {
  Parent parent;
  if (!openParentOf("mkdir", path, parent, true, dirMap)) return false;
  if (::mkdirat(parent.fd.get(), parent.leaf.c_str(), 0700) == 0) {
    if (dirMap) {
      std::string full;
      for (const std::string& part : components(path)) full += "/" + part;
      if (path[0] != '/') full = "." + full;
      dirMap->insert(std::make_pair(full, true));
    }
    return true;
  }
  const int error = errno;
  struct stat st;
  if (::fstatat(parent.fd.get(), parent.leaf.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode)) {
    return true;
  }
  fail("mkdir", path, error == EEXIST ? ENOTDIR : error);
  return false;
}

int KyLongPathHandler::openRestoreFile_long(const char* path, DirMap* dirMap, bool create) {
  Parent parent;
  if (!openParentOf("open", path, parent, true, dirMap)) return -1;
  const int flags = O_WRONLY | O_CREAT | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC | (create ? O_TRUNC : 0);
  const int fd =
      KyRetryEintr([&] { return ::openat(parent.fd.get(), parent.leaf.c_str(), flags, 0600); });
  if (fd < 0) return fail("open", path, errno);
  return fd;
}

int KyLongPathHandler::open_long(const char* path, int flags, mode_t mode) {
  return onLeaf("open", path, [&](int dir, const char* leaf) {
    return ::openat(dir, leaf, flags | O_CLOEXEC, mode);
  });
}

int KyLongPathHandler::lstat_long(const char* path, struct stat* st) {
  return onLeaf("lstat", path, [&](int dir, const char* leaf) {
    return ::fstatat(dir, leaf, st, AT_SYMLINK_NOFOLLOW);
  });
}

int KyLongPathHandler::stat_long(const char* path, struct stat* st) {
  return onLeaf("stat", path,
                [&](int dir, const char* leaf) { return ::fstatat(dir, leaf, st, 0); });
}

int KyLongPathHandler::chmod_long(const char* path, mode_t mode) {
  return onLeaf("chmod", path,
                [&](int dir, const char* leaf) { return ::fchmodat(dir, leaf, mode, 0); });
}

int KyLongPathHandler::chown_long(const char* path, uid_t uid, gid_t gid) {
  return onLeaf("chown", path,
                [&](int dir, const char* leaf) { return ::fchownat(dir, leaf, uid, gid, 0); });
}

int KyLongPathHandler::lchown_long(const char* path, uid_t uid, gid_t gid) {
  return onLeaf("lchown", path, [&](int dir, const char* leaf) {
    return ::fchownat(dir, leaf, uid, gid, AT_SYMLINK_NOFOLLOW);
  });
}

int KyLongPathHandler::utime_long(const char* path, const struct utimbuf* times) {
  return onLeaf("utime", path, [&](int dir, const char* leaf) {
    if (!times) return ::utimensat(dir, leaf, nullptr, 0);
    struct timespec ts[2];
    ts[0].tv_sec = times->actime;
    ts[0].tv_nsec = 0;
    ts[1].tv_sec = times->modtime;
    ts[1].tv_nsec = 0;
    return ::utimensat(dir, leaf, ts, 0);
  });
}

int KyLongPathHandler::unlink_long(const char* path) {
  return onLeaf("unlink", path,
                [&](int dir, const char* leaf) { return ::unlinkat(dir, leaf, 0); });
}

int KyLongPathHandler::rmdir_long(const char* path) {
  return onLeaf("rmdir", path,
                [&](int dir, const char* leaf) { return ::unlinkat(dir, leaf, AT_REMOVEDIR); });
}

int KyLongPathHandler::mkdir_long(const char* path, mode_t mode) {
  return onLeaf("mkdir", path,
                [&](int dir, const char* leaf) { return ::mkdirat(dir, leaf, mode); });
}

int KyLongPathHandler::access_long(const char* path, int mode) {
  return onLeaf("access", path,
                [&](int dir, const char* leaf) { return ::faccessat(dir, leaf, mode, 0); });
}

ssize_t KyLongPathHandler::readlink_long(const char* path, char* buffer, size_t size) {
  return onLeaf("readlink", path,
                [&](int dir, const char* leaf) { return ::readlinkat(dir, leaf, buffer, size); });
}

int KyLongPathHandler::symlink_long(const char* target, const char* path) {
  if (!target) return fail("symlink", path, EINVAL);
  return onLeaf("symlink", path,
                [&](int dir, const char* leaf) { return ::symlinkat(target, dir, leaf); });
}

int KyLongPathHandler::link_long(const char* from, const char* to) {
  Parent source, dest;
  if (!openParentOf("link", from, source) || !openParentOf("link", to, dest)) return -1;
  const int rc = KyRetryEintr([&] {
    return ::linkat(source.fd.get(), source.leaf.c_str(), dest.fd.get(), dest.leaf.c_str(), 0);
  });
  return rc == 0 ? 0 : fail("link", to, errno);
}

int KyLongPathHandler::rename_long(const char* from, const char* to) {
  Parent source, dest;
  if (!openParentOf("rename", from, source) || !openParentOf("rename", to, dest)) return -1;
  const int rc = KyRetryEintr([&] {
    return ::renameat(source.fd.get(), source.leaf.c_str(), dest.fd.get(), dest.leaf.c_str());
  });
  return rc == 0 ? 0 : fail("rename", from, errno);
}

int KyLongPathHandler::chdir_long(const char* path) {
  Parent parent;
  if (!openParentOf("chdir", path, parent)) return -1;
  ScopedFd dir(KyRetryEintr([&] {
    return ::openat(parent.fd.get(), parent.leaf.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }));
  if (!dir.valid()) return fail("chdir", path, errno);
  return ::fchdir(dir.get()) == 0 ? 0 : fail("chdir", path, errno);
}
