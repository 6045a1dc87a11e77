// FsRestoreDirectory: the restore object of one folder. Its open makes the folder (and missing
// parents) and sets its owner and mode; its close runs the Unix object's close and records the
// folder's times with the session's timestamp handler, which sets them once everything below
// the folder is restored. Used by one thread at a time (the session's reader thread).
#pragma once

#include <string>

#include "FsRestoreUnixObject.h"

class FsRestoreDirectory : public FsRestoreUnixObject {
 public:
  FsRestoreDirectory(QXFileHeader* header, RestoreObjectHost* factory);
  ~FsRestoreDirectory() override;

  int openObject() override;
  int closeObject() override;

 private:
  // The folder's own permission bits when they would stop the restore's writes below it (its
  // owner may not write or search it): it is made with owner access added, and these bits are
  // set after its contents, with its times. 0: none wait.
  unsigned int _deferredMode = 0;
  // A folder of the destination that a cache-database restore lays its folder over: it keeps
  // its own owner, mode and times.
  bool _keptAsItIs = false;
};

// FsRestoreUnixCacheDirectory: the folder of a cache-database restore. It restores as the folder
// does and, once opened, gives the folders that the restore created above it its owner and mode,
// judged from its cache path (the path the session gave it) rather than its destination.
class FsRestoreUnixCacheDirectory : public FsRestoreDirectory {
 public:
  FsRestoreUnixCacheDirectory(QXFileHeader* header, RestoreObjectHost* factory);
  ~FsRestoreUnixCacheDirectory() override;

  int openObject() override;
  // Recomputes the destination from `path`; in a cache-database restore `path` is kept as the
  // cache path.
  void resetFilePath(const std::string& path, QXFileHeader* header, int unused) override;

 private:
  std::string _cachePath;  // empty unless set by resetFilePath in a cache-database restore
};
