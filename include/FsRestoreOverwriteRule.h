// The overwrite rule, in one place for the restore objects, the seek decisions and the members
// of hard-link groups: an existing entry is as new as the backup copy (and so kept unless the
// job overwrites unconditionally) when its modification time is at or after the backup's, and
// its status-change time too where the backup gives one (0: not compared). The other keep
// options (overwrite nothing, only existing items, stubs only) are applied around it by each
// caller.
#pragma once

#include <sys/stat.h>

inline bool FsRestoreExistingIsAsNew(const struct stat& existing, unsigned long long mtime,
                                     unsigned long long ctime) {
  return static_cast<unsigned long long>(existing.st_mtime) >= mtime &&
         (ctime == 0 || static_cast<unsigned long long>(existing.st_ctime) >= ctime);
}
