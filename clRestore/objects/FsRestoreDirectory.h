// FsRestoreDirectory: the restore object of one folder. Its open makes the folder (and missing
// parents) and sets its owner and mode; its close runs the Unix object's close and records the
// folder's times with the session's timestamp handler, which sets them once everything below
// the folder is restored. Used by one thread at a time (the session's reader thread).
#pragma once

#include "FsRestoreUnixObject.h"

class FsRestoreDirectory : public FsRestoreUnixObject {
 public:
  FsRestoreDirectory(QXFileHeader* header, FsRestoreUnixObjectsFactory* factory);
  ~FsRestoreDirectory() override;

  int openObject() override;
  int closeObject() override;
};
