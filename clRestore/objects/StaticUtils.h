// StaticUtils: file helpers of the restore without state of their own. They make chains of
// missing folders (mode 0700, remembered for a later ownership pass and handed to the restore
// user of an impersonated restore), open the data file of an item with one retry after making
// its folders, open the image file of an extent item, and tell whether a destination can be
// written. Every call on a restored path goes through KyRestoreFs, so a link that the restore
// created is never traversed and the last component is never followed.
//
// None of these logs or sets an item code: callers read the result and errno. Used on the
// reader thread by the restore objects and on the process thread by the session's set-up; never
// concurrently.
#pragma once

class StaticUtils {
 public:
  // 1 when the whole path exists as a folder afterwards, 0 otherwise. `path` is changed during
  // the call and given back unchanged. Folders this call made are recorded in g_dirMap while
  // g_preserveOwnership is set, and given to the restore user while uName is set.
  static int createDirsIteratively(char* path);
  // The result of createDirsIteratively(path).
  static int openRestoreDirectory(char* path);
  // Opens `path` write-only, created or truncated (mode 0600); after ENOENT the parent folders
  // are made and the open tried once more. *descriptor is the open's result (-1 on failure).
  // Not for restored items: those are made through their entry (KyItemEntry), which never
  // truncates or writes through what stands at the name; these two opens take a path as given.
  static bool openRestoreFile(const char* path, int* descriptor);
  // As openRestoreFile, but an existing image is never truncated (its other extents stay);
  // `sync` adds synchronous data writes.
  static bool openImageRestoreFile(char* path, int* descriptor, bool sync);
  // True when `path`, or its nearest existing ancestor, cannot be written by the real ids.
  static bool isAccessDenied(char* path);
};
