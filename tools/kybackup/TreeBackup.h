// TreeBackup writes a directory tree as archive items: per item a pre-header (with its hard-link
// group role), the file header, an optional header with ACLs and extended attributes when the
// item has any, data and hole buffers, and the end-of-file buffer. Directories come before their
// contents, entries of a directory in byte order of their names; symbolic links are stored, never
// followed.
//
// Runs on the caller's thread; uses one ArchiveWriter.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ArchiveWriter.h"

namespace kybackup {

struct TreeBackupOptions {
  // Payload bytes of one data buffer (at most kMaxDataPayload).
  size_t dataBufferBytes = kMaxDataPayload;
  // Source operating-system type written into every header (a Unix client).
  uint32_t osType = 25;
};

struct TreeBackupResult {
  uint64_t items = 0;      // items written
  uint64_t dataBytes = 0;  // data bytes written (holes not counted)
  uint64_t holeBytes = 0;  // bytes announced as holes
  uint64_t problems = 0;   // items skipped or written without some metadata
};

// The file header of an item in host order: type, owner, times, inode, links and `path` (at most
// kMaxHeaderName bytes are kept) from `st`, with `size` as the item's data size.
QXFileHeader FileHeaderFromStat(const struct stat& st, const std::string& path, uint64_t size,
                                uint32_t osType);

class TreeBackup {
 public:
  // `diagnostics` receives one line per problem ("kybackup: open(/a/b): Permission denied").
  TreeBackup(ArchiveWriter& writer, std::ostream& diagnostics,
             TreeBackupOptions options = TreeBackupOptions());

  // Leaves out the file or folder with this identity and everything below it (the archive
  // folder, when it lies inside the tree).
  void exclude(dev_t device, ino_t inode) { excluded_.insert({device, inode}); }

  // Backs up `source` and everything below it. Item problems are reported and counted and the
  // walk goes on; a failure to write the archive itself throws ArchiveWriterError.
  TreeBackupResult run(const std::string& source);

 private:
  void backupEntry(int dirFd, const std::string& name, const std::string& path);
  void report(const std::string& text);

  ArchiveWriter& writer_;                               // where the items go
  std::ostream& diagnostics_;                           // problem lines
  TreeBackupOptions options_;                           // buffer size, OS type
  TreeBackupResult result_;                             // counts of the current run
  std::set<std::pair<dev_t, ino_t>> excluded_;          // identities left out
  std::map<std::pair<dev_t, ino_t>, uint32_t> groups_;  // hard-link group id by identity
  uint32_t nextLinkId_ = 1;                             // id of the next hard-link group
  uint32_t lastGroupWritten_ = 0;  // group of the last item written with a role, 0 for none
  std::vector<uint8_t> buffer_;    // read buffer for file data
};

}  // namespace kybackup
