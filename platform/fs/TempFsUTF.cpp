/*
 * Wraps path-based system calls so that they also work on paths longer than the kernel takes in
 * one call. Each path call first turns away null pointers, then tries the plain system call, and
 * only on ENAMETOOLONG hands the same arguments to the shared long-path walker. fopen_utf gets
 * there through open_utf. A failure leaves errno for the caller and its parts in a per-thread
 * record, from which KyFsLastError builds the text on demand.
 */
#include "fs/TempFsUTF.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fs/KyLongPathHandler.h"
#include "fs/KyRetryEintr.h"

namespace {

// This thread's last failure. Most failures are expected answers (a name that does not exist
// yet) whose text nobody reads: the parts are kept and the text is made when it is read.
struct LastError {
  std::string text;      // the text as last made
  bool pending = false;  // the parts below are newer than `text`
  std::string call;
  std::string path;
  int error = 0;
};
thread_local LastError t_lastError;

// True tells the caller to return its failure value at once: errno is EINVAL and the failure is
// already recorded.
bool nullPath(const char* call, const char* path) {
  if (path) return false;
  KyFsSetLastError(call, "(null)", EINVAL);
  errno = EINVAL;
  return true;
}

// The result of `plain`; on ENAMETOOLONG the result of `longer` (the long-path walk); a
// failure is recorded under `call`.
template <class Plain, class Long>
auto withLongPath(const char* call, const char* path, Plain plain, Long longer)
    -> decltype(plain()) {
  // `plain` must answer -1 on failure and nothing else, as both the EINTR retry and the fallback
  // test for exactly that. The walk's result is not retried here.
  auto rc = KyRetryEintr(plain);
  if (rc == -1 && errno == ENAMETOOLONG) rc = longer();
  // Passing errno on is enough, as KyFsSetLastError puts it back and the caller still finds the
  // cause there.
  if (rc == -1) KyFsSetLastError(call, path, errno);
  return rc;
}

KyLongPathHandler g_walker;  // stateless; used for the long-path fallback

}  // namespace

// Gives text such as "lstat(/a/b): No such file or directory". A later success does not clear it,
// so it means something only right after a failure. The reference is to this thread's own string,
// which changes when the text of a newer failure is made.
const std::string& KyFsLastError() {
  LastError& last = t_lastError;
  if (last.pending) {
    // strerror and the string building may change errno, and a caller may read the text before it
    // looks at errno.
    const int saved = errno;
    last.text = last.call + "(" + last.path + "): " + std::strerror(last.error);
    last.pending = false;
    errno = saved;
  }
  return last.text;
}

// Copies call and path, since the caller's buffers may be gone by the time the text is read. The
// code is kept as a number and turned into words only in KyFsLastError.
void KyFsSetLastError(const char* call, const char* path, int error) {
  const int saved = errno;
  LastError& last = t_lastError;
  last.call.assign(call ? call : "?");
  last.path.assign(path ? path : "(null)");
  last.error = error;
  last.pending = true;
  errno = saved;
}

int open_utf(const char* path, int flags, mode_t mode) {
  if (nullPath("open", path)) return -1;
  // The two KY_ bits are taken out before the flags reach the system call, and O_CLOEXEC is set
  // whether or not the caller asked for it.
  const int sysFlags = (flags & ~(KY_OPEN_UTF_LARGEFILE | KY_OPEN_UTF_CLOEXEC)) | O_CLOEXEC;
  return withLongPath(
      "open", path, [&] { return ::open(path, sysFlags, mode); },
      [&] { return g_walker.open_long(path, sysFlags, mode); });
}

FILE* fopen_utf(const char* path, const char* mode) {
  if (nullPath("fopen", path)) return nullptr;
  if (!mode || !*mode) {
    KyFsSetLastError("fopen", path, EINVAL);
    errno = EINVAL;
    return nullptr;
  }
  // The mode is turned into open flags here so that the open gets the long-path fallback. For
  // example, "w+x" becomes O_RDWR | O_CREAT | O_TRUNC | O_EXCL.
  int flags = 0;
  const bool plus = std::strchr(mode, '+') != nullptr;
  switch (mode[0]) {
    case 'r':
      flags = plus ? O_RDWR : O_RDONLY;
      break;
    case 'w':
      flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
      break;
    case 'a':
      flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
      break;
    default:
      KyFsSetLastError("fopen", path, EINVAL);
      errno = EINVAL;
      return nullptr;
  }
  if (std::strchr(mode, 'x')) flags |= O_EXCL;
  // A failure here is recorded under "open", not "fopen", because open_utf has already filled the
  // record.
  const int fd = open_utf(path, flags, 0666);
  if (fd < 0) return nullptr;
  // On success the stream owns the descriptor and fclose closes it. On failure it is still ours to
  // close, with errno saved first because close may overwrite it.
  FILE* stream = ::fdopen(fd, mode);
  if (!stream) {
    const int error = errno;
    ::close(fd);
    KyFsSetLastError("fopen", path, error);
    errno = error;
  }
  return stream;
}

int lstat_utf(const char* path, struct stat* st) {
  if (nullPath("lstat", path)) return -1;
  return withLongPath(
      "lstat", path, [&] { return ::lstat(path, st); },
      [&] { return g_walker.lstat_long(path, st); });
}

int stat_utf(const char* path, struct stat* st) {
  if (nullPath("stat", path)) return -1;
  return withLongPath(
      "stat", path, [&] { return ::stat(path, st); }, [&] { return g_walker.stat_long(path, st); });
}

int unlink_utf(const char* path) {
  if (nullPath("unlink", path)) return -1;
  return withLongPath(
      "unlink", path, [&] { return ::unlink(path); }, [&] { return g_walker.unlink_long(path); });
}

int rmdir_utf(const char* path) {
  if (nullPath("rmdir", path)) return -1;
  return withLongPath(
      "rmdir", path, [&] { return ::rmdir(path); }, [&] { return g_walker.rmdir_long(path); });
}

int rename_utf(const char* from, const char* to) {
  if (nullPath("rename", from) || nullPath("rename", to)) return -1;
  // The record names only `from`, even when the cause lies with `to`.
  return withLongPath(
      "rename", from, [&] { return ::rename(from, to); },
      [&] { return g_walker.rename_long(from, to); });
}

int chmod_utf(const char* path, mode_t mode) {
  if (nullPath("chmod", path)) return -1;
  return withLongPath(
      "chmod", path, [&] { return ::chmod(path, mode); },
      [&] { return g_walker.chmod_long(path, mode); });
}

int lchmod_utf(const char* path, mode_t mode) {
  if (nullPath("lchmod", path)) return -1;
  // Long paths: chmod_long never follows a final link either (it checks the type first).
  return withLongPath(
      "lchmod", path, [&] { return ::fchmodat(AT_FDCWD, path, mode, AT_SYMLINK_NOFOLLOW); },
      [&] {
        // Looking at the type first gives a link the answer EOPNOTSUPP. When the look itself
        // fails, its errno passes through and is recorded under "lchmod".
        struct stat st;
        if (g_walker.lstat_long(path, &st) != 0) return -1;
        if (S_ISLNK(st.st_mode)) {
          errno = EOPNOTSUPP;
          return -1;
        }
        return g_walker.chmod_long(path, mode);
      });
}

int chown_utf(const char* path, uid_t uid, gid_t gid) {
  if (nullPath("chown", path)) return -1;
  return withLongPath(
      "chown", path, [&] { return ::chown(path, uid, gid); },
      [&] { return g_walker.chown_long(path, uid, gid); });
}

int lchown_utf(const char* path, uid_t uid, gid_t gid) {
  if (nullPath("lchown", path)) return -1;
  return withLongPath(
      "lchown", path, [&] { return ::lchown(path, uid, gid); },
      [&] { return g_walker.lchown_long(path, uid, gid); });
}

// A failure is recorded under the new name `path`, also when it is `target` that does not exist.
int link_utf(const char* target, const char* path) {
  if (nullPath("link", target) || nullPath("link", path)) return -1;
  return withLongPath(
      "link", path, [&] { return ::link(target, path); },
      [&] { return g_walker.link_long(target, path); });
}

// `target` is stored as text and need not exist; a relative one is resolved from the folder
// holding the link.
int symlink_utf(const char* target, const char* path) {
  if (nullPath("symlink", target) || nullPath("symlink", path)) return -1;
  return withLongPath(
      "symlink", path, [&] { return ::symlink(target, path); },
      [&] { return g_walker.symlink_long(target, path); });
}

int mkdir_utf(const char* path, mode_t mode) {
  if (nullPath("mkdir", path)) return -1;
  return withLongPath(
      "mkdir", path, [&] { return ::mkdir(path, mode); },
      [&] { return g_walker.mkdir_long(path, mode); });
}

// access(2) checks with the real user and group ids, not the effective ones, and follows a last
// link.
int access_utf(const char* path, int mode) {
  if (nullPath("access", path)) return -1;
  return withLongPath(
      "access", path, [&] { return ::access(path, mode); },
      [&] { return g_walker.access_long(path, mode); });
}

int utime_utf(const char* path, const struct utimbuf* times) {
  if (nullPath("utime", path)) return -1;
  return withLongPath(
      "utime", path, [&] { return ::utime(path, times); },
      [&] { return g_walker.utime_long(path, times); });
}

// The result is a byte count, and readlink(2) adds no terminating NUL. A target that does not fit
// is cut without an error: "/data" into 4 bytes gives "/dat" and 4, so a count equal to `size` may
// mean a cut target.
ssize_t readlink_utf(const char* path, char* buffer, size_t size) {
  if (nullPath("readlink", path)) return -1;
  return withLongPath(
      "readlink", path, [&] { return ::readlink(path, buffer, size); },
      [&] { return g_walker.readlink_long(path, buffer, size); });
}
