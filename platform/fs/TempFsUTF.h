// Path-safe wrappers of the POSIX path calls. Each answers exactly like the system call of the
// same name (0, a descriptor or a length on success; -1 with errno on failure), with these
// differences:
//   - a null path fails with EINVAL instead of crashing;
//   - EINTR is retried;
//   - a path the kernel refuses as too long (ENAMETOOLONG) is retried component by component
//     through KyLongPathHandler;
//   - every descriptor is opened close-on-exec;
//   - after a failure KyFsLastError() gives "call(path): reason", e.g.
//     "open(/r/a): Permission denied" (per thread).
// The same functions are reachable as TempFsUTF::lstat_utf and so on. Any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <utime.h>

#include <cstdio>
#include <string>

// Bits of open_utf's flags that belong to the wrapper and are removed before open(2):
// 0x2000 large file (offsets are always 64-bit here) and 0x1000000 close-on-exec (always on).
constexpr int KY_OPEN_UTF_LARGEFILE = 0x2000;
constexpr int KY_OPEN_UTF_CLOEXEC = 0x1000000;

int open_utf(const char* path, int flags, mode_t mode = 0);
// fopen(3); the stream's descriptor is close-on-exec.
FILE* fopen_utf(const char* path, const char* mode);
int lstat_utf(const char* path, struct stat* st);
int stat_utf(const char* path, struct stat* st);
int unlink_utf(const char* path);
int rename_utf(const char* from, const char* to);
int chmod_utf(const char* path, mode_t mode);
// The mode of the entry itself: a symbolic link answers EOPNOTSUPP (Linux has no link modes).
int lchmod_utf(const char* path, mode_t mode);
int chown_utf(const char* path, uid_t uid, gid_t gid);
int lchown_utf(const char* path, uid_t uid, gid_t gid);
int link_utf(const char* target, const char* path);
int symlink_utf(const char* target, const char* path);
int mkdir_utf(const char* path, mode_t mode);
int rmdir_utf(const char* path);
int access_utf(const char* path, int mode);
// null times means now.
int utime_utf(const char* path, const struct utimbuf* times);
ssize_t readlink_utf(const char* path, char* buffer, size_t size);

// "call(path): reason" of the last failed wrapper call on this thread ("" when none yet).
const std::string& KyFsLastError();
// Records a failure text for KyFsLastError(); keeps errno. Used by the long-path layer.
void KyFsSetLastError(const char* call, const char* path, int error);

namespace TempFsUTF {
using ::access_utf;
using ::chmod_utf;
using ::chown_utf;
using ::fopen_utf;
using ::lchmod_utf;
using ::lchown_utf;
using ::link_utf;
using ::lstat_utf;
using ::mkdir_utf;
using ::open_utf;
using ::readlink_utf;
using ::rename_utf;
using ::rmdir_utf;
using ::stat_utf;
using ::symlink_utf;
using ::unlink_utf;
using ::utime_utf;
}  // namespace TempFsUTF
