// Path calls for paths too long for the kernel's single-call limit (destination paths of 1024
// characters or more): the path is walked component by component with openat(2) and friends,
// and the call is made on the last component relative to its folder. Intermediate symbolic links
// are followed like the plain calls follow them, except one the running restore created
// (KyRestoreFs), which fails the call with ELOOP.
//
// Every call answers like the system call of the same name: 0 (or a descriptor, or a length) on
// success, -1 with errno on failure; KyFsLastError() then names the call, the path and the
// reason. Stateless apart from the process-wide instance: any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <utime.h>

#include <map>
#include <string>

class KyLongPathHandler {
 public:
  // Directories the restore created: path -> true (an existing entry keeps its value).
  typedef std::map<std::string, bool> DirMap;

  KyLongPathHandler() = default;

  // The process-wide handler, made on first use; null only when it cannot be allocated.
  static KyLongPathHandler* GetHandler();
  // Destroys the process-wide handler; a later GetHandler() makes a new one.
  static void ReleaseHandler();

  // Creates `path` and every missing ancestor (mode 0700 each), recording each directory it
  // created in `dirMap` when given. True when `path` is a directory afterwards.
  bool CreateDirsIteratively_Long(const char* path, DirMap* dirMap);
  // Opens a file to restore into, write-only, creating its missing parents first. create true:
  // created or truncated; create false (extent items): created when missing, never truncated, so
  // the other extents stay. The last component is never followed when it is a symbolic link.
  // A descriptor, or -1 with errno.
  int openRestoreFile_long(const char* path, DirMap* dirMap, bool create);

  int open_long(const char* path, int flags, mode_t mode);
  int lstat_long(const char* path, struct stat* st);
  int stat_long(const char* path, struct stat* st);
  int chmod_long(const char* path, mode_t mode);
  int chown_long(const char* path, uid_t uid, gid_t gid);
  int lchown_long(const char* path, uid_t uid, gid_t gid);
  // Sets access and modification times; null times means now.
  int utime_long(const char* path, const struct utimbuf* times);
  int unlink_long(const char* path);
  int rmdir_long(const char* path);
  int mkdir_long(const char* path, mode_t mode);
  int access_long(const char* path, int mode);
  ssize_t readlink_long(const char* path, char* buffer, size_t size);
  int symlink_long(const char* target, const char* path);
  int link_long(const char* from, const char* to);
  int rename_long(const char* from, const char* to);
  int chdir_long(const char* path);

  // Opens the folder holding the last component of `path` (O_PATH) and gives that component in
  // `leaf` ("." for "/"). With createMissing the missing folders are made (0700) and recorded
  // in dirMap. A descriptor, or -1 with errno.
  static int openParent(const char* path, std::string& leaf, bool createMissing, DirMap* dirMap);
};
