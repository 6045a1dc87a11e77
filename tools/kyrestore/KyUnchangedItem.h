// KyUnchangedItemAt: whether a destination already holds, unchanged, the item a catalogue line
// names, so that a rerun or an in-place restore that keeps it counts it as already restored.
// Any thread; no state.
#pragma once

#include <cstdint>
#include <string>

#include "Catalogue.h"

// Whether `path` names, below the folder `root`, through folders only (no link followed on the
// way or at the end), the item `entry` of the archive folder `archives` as it was backed up:
// - of the same kind, owner, group and mode as the item's header in its archive file (which must
//   be there and name the line's path, unless its long-path flag says an index header holds it);
// - a regular file: of the catalogue's size, last modified at the catalogue's time;
// - a symbolic link, FIFO, character or block device: with the same link target (string equal)
//   or device numbers, and, except for a link, the header's modification time.
// False for anything else, for a catalogue line without a modification time, and when the
// item's header cannot be read or names another path.
bool KyUnchangedItemAt(const std::string& root, const std::string& path,
                       const std::string& archives, const kybackup::CatalogueEntry& entry);

// What the backup recorded of an item in its header (and, for a link, its data).
struct KyBackedUpHeader {
  uint64_t mode = 0;
  uint64_t uid = 0;
  uint64_t gid = 0;
  uint64_t mtime = 0;
  uint64_t size = 0;  // h_size: the data's size (for a volume extent, the whole volume's)
  uint32_t atime = 0;
  uint32_t rdev = 0;
  std::string target;  // links only
};

// Reads the item at the catalogue line's offset: its header (which must name the line's path,
// unless its long-path flag says an index header holds the path)
// and, for a link, its target (the buffers up to its end of file). False when the buffers are
// not there as a backup writes them.
bool KyReadBackedUpHeader(const std::string& archives, const kybackup::CatalogueEntry& entry,
                          KyBackedUpHeader& header);

// Opens the folder that holds `path` below `root`, with no link followed, and sets `leaf` to the
// last name; -1 with errno set when `path` is not below `root` (EINVAL) or a folder on the way
// is missing (ENOENT) or not a folder. The walk starts at `rootFd` (a descriptor of `root`
// taken at the run's start) when one is given, so a `root` renamed since is still the one
// walked; at `root` opened by its path otherwise.
int KyOpenHoldingFolder(const std::string& root, const std::string& path, std::string& leaf,
                        int rootFd = -1);
