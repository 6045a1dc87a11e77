// FsRestoreFile: the restore object of one regular file, and the base of the Windows-stream and
// cache files and of the volume writer. It adds no members; it replaces the open and the close of
// the Unix object. Used by one thread at a time (the session's reader thread).
#pragma once

#include "FsRestoreUnixObject.h"

class FsRestoreFile : public FsRestoreUnixObject {
 public:
  FsRestoreFile(QXFileHeader* header, FsRestoreUnixObjectsFactory* factory);
  ~FsRestoreFile() override;

  int openObject() override;
  int closeObject() override;
};
