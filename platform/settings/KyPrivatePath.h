// Folders and files that the restore keeps for itself in shared places (the job-results tree
// under /var/tmp by default): made private, and never reached through a link someone planted.
#ifndef KY_PLATFORM_SETTINGS_KYPRIVATEPATH_H
#define KY_PLATFORM_SETTINGS_KYPRIVATEPATH_H

#include <cstdio>
#include <string>

// Makes `path` and every missing ancestor with mode 0700. Each ancestor that exists must be a
// folder owned by root or the effective user; one that others may write must carry the sticky
// bit (as /tmp and /var/tmp do). The folder itself, made now or found, must be a real folder
// (not a link), owned by the effective user and writable by nobody else. True when it is; false
// with `why` set otherwise (nothing is changed in a folder that fails the check). Any thread.
bool kyMakePrivateDirectories(const std::string& path, std::string* why);

// Opens `path` for writing (with reading too when `readToo`), mode 0600, truncated. The last
// component is never followed when it is a link (O_NOFOLLOW). With `exclusive` the file must
// not exist (O_EXCL): a leftover is removed by the caller first when that is meant. Null with
// errno set on failure. Any thread.
std::FILE* kyOpenPrivateFile(const std::string& path, bool exclusive, bool readToo = false);

// Whether `path` is a regular file (not a link) owned by the effective user or by root and not
// writable by others: only such a marker file counts. Any thread.
bool kyIsTrustedMarkerFile(const std::string& path);

#endif  // KY_PLATFORM_SETTINGS_KYPRIVATEPATH_H
