// FsRestoreFile: the restore object of one regular file, and the base of the Windows-stream and
// cache files and of the volume writer. It adds no members; it replaces the open and the close of
// the Unix object. Used by one thread at a time (the session's reader thread).
#pragma once

#include <cstddef>
#include <string>

#include "FsRestoreUnixObject.h"

// The AppleDouble side file of `path`: "._" and the name, in the same folder. False (nothing
// written) when the name does not fit `outSize` bytes or `path` names no file.
bool KY_DFMF_NAME(const char* path, char* out, size_t outSize);

class FsRestoreFile : public FsRestoreUnixObject {
 public:
  FsRestoreFile(QXFileHeader* header, RestoreObjectHost* factory);
  ~FsRestoreFile() override;

  int openObject() override;
  int closeObject() override;

  // Whether `path` is one of the backup's own deny-list files ("/etc/ky_backup_denylist",
  // "/etc/ky_backup_blacklist"), runs of '/' counted as one.
  static bool isDenyListFile(const std::string& path);

 private:
  // Names and opens the resource-fork side file of a Mac item; false with the code set.
  bool openResourceForkFile();
  // The open failed after something was opened: closes what is open through the interface (a
  // subclass's close runs), marks the item incomplete and keeps the open's code.
  void abandonOpen();
};
