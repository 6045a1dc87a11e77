// FsRestoreSymlink: the restore object of one symbolic link. The target arrives as the item's
// data, so the open only prepares, the data is collected, an optional header is kept, and the
// close makes the link, applies the kept header, the owner, and runs the Unix object's close.
// Used by one thread at a time (the session's reader thread).
#pragma once

#include <string>
#include <vector>

#include "FsRestoreUnixObject.h"

class FsRestoreSymlink : public FsRestoreUnixObject {
 public:
  FsRestoreSymlink(QXFileHeader* header, RestoreObjectHost* factory);
  ~FsRestoreSymlink() override;

  int openObject() override;
  int writeData(void* buffer, int length) override;
  int writeOptHeader(void* buffer, int length) override;
  int closeObject() override;

 private:
  std::string _linkTarget;           // collected from the data
  std::vector<char> _keptOptHeader;  // the last optional header, applied after the link exists
};
