// FsRestoreUnixCacheFile: the regular file of a cache-database restore. It restores as the
// regular file does and, once opened, gives the folders that the restore created above it the
// owner and mode judged from its cache path, as the cache directory does for folders. Used by one
// thread at a time (the session's reader thread).
#pragma once

#include <string>

#include "FsRestoreFile.h"

class FsRestoreUnixCacheFile : public FsRestoreFile {
 public:
  FsRestoreUnixCacheFile(QXFileHeader* header, RestoreObjectHost* factory);
  ~FsRestoreUnixCacheFile() override;

  int openObject() override;
  // Recomputes the destination from `path`; in a cache-database restore `path` is kept as the
  // cache path.
  void resetFilePath(const std::string& path, QXFileHeader* header, int unused) override;

 private:
  std::string _cachePath;  // empty unless set by resetFilePath in a cache-database restore
};
