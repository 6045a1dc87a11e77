// VolumeBackup writes the used blocks of a block device or image file as extent items of one
// volume, plus the block-device configuration item that a volume restore needs to remount it.
//
// The used blocks come from the allocation bitmap when the volume holds an ext2/3/4 file system
// (through libext2fs); otherwise every block that is not all zero counts as used. Extents are
// rounded out to the alignment and cut at the extent limit, so each extent item stays small
// enough to split archives at and to seek to.
//
// Runs on the caller's thread; uses one ArchiveWriter.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "ArchiveWriter.h"
#include "volume/BlockDeviceConfigReaderWriter.h"

namespace kybackup {

struct VolumeExtent {
  uint64_t offset = 0;  // byte offset on the volume
  uint64_t length = 0;  // bytes
  bool operator==(const VolumeExtent& o) const { return offset == o.offset && length == o.length; }
};

// What a scan of the volume found.
struct VolumeLayout {
  uint64_t volumeBytes = 0;  // size of the device or image
  std::string fsType;        // "ext4", "ext3", "ext2", the mount's type, or "" when not known
  bool fromBitmap = false;   // used blocks from the file system's allocation bitmap
  uint32_t blockSize = 0;    // file-system block size, or the scan granularity
  uint64_t totalBlocks = 0;  // blocks of that size on the volume
  uint64_t usedBlocks = 0;   // blocks found in use
  std::vector<VolumeExtent> extents;  // used ranges, sorted, not touching each other
};

struct VolumeBackupOptions {
  // Largest extent item (rounded down to the alignment).
  uint64_t maxExtentBytes = 16ull << 20;
  // Extents start and end on multiples of this (the volume's end excepted), so that a writer
  // with blocks of up to this size never needs a partial block.
  uint32_t alignment = 4096;
  // Read the ext2/3/4 allocation bitmap when the volume holds such a file system.
  bool useFileSystemBitmap = true;
  // Path of the block-device configuration item.
  std::string configItemPath = "/BlockDeviceConfig.kyf";
  // Source operating-system type written into every header (a Unix client).
  uint32_t osType = 25;
};

struct VolumeBackupResult {
  VolumeLayout layout;       // the scan
  std::string volumeName;    // the volume's name in the item paths (absolute device path)
  uint64_t extentItems = 0;  // extent items planned (all written when problems is 0)
  uint64_t dataBytes = 0;    // bytes of volume data planned
  uint64_t problems = 0;     // problems reported; the archive is incomplete when non-zero
};

// Used ranges from the ext2/3/4 allocation bitmap (the blocks before the first data block, and
// block 0, always count: they hold the boot sector and the superblock). Returns false with
// `error` set when the volume holds no such file system or it cannot be read.
bool ReadExtUsedExtents(const std::string& device, VolumeLayout& layout, std::string& error);

// Ranges of `granularity`-byte blocks that are not all zero, within the first `size` bytes of
// `fd` (holes of a sparse image are skipped without reading). Returns false with `error` on a
// read failure.
bool ReadNonZeroExtents(int fd, uint64_t size, uint32_t granularity, VolumeLayout& layout,
                        std::string& error);

// Rounds each range out to `alignment` (clamped to `volumeBytes`), merges ranges that then touch
// or overlap, and cuts them into pieces of at most `maxExtentBytes` (rounded down to the
// alignment, at least one alignment unit).
std::vector<VolumeExtent> AlignExtents(const std::vector<VolumeExtent>& extents, uint32_t alignment,
                                       uint64_t volumeBytes, uint64_t maxExtentBytes);

// The device record of the backed-up volume: its name, the mount point and options where it is
// mounted, its file-system type and the sizes and counts of the backup (docs/kybackup.md).
BackupDeviceInfo MakeDeviceInfo(const VolumeBackupResult& volume, const std::string& mountPoint,
                                const std::string& mountOptions, uint64_t rdev);

// The text of a block-device configuration file holding `devices`, written by the configuration
// writer through a private temporary file in `scratchDir`. Returns false with `error` set when
// the file cannot be written or read back.
bool DeviceConfigText(const std::vector<BackupDeviceInfo>& devices, const std::string& scratchDir,
                      std::string& text, std::string& error);

class VolumeBackup {
 public:
  VolumeBackup(ArchiveWriter& writer, std::ostream& diagnostics,
               VolumeBackupOptions options = VolumeBackupOptions());

  // Backs up `device` (a block device or an image file). Problems are reported on `diagnostics`
  // and counted; a failure to write the archive throws ArchiveWriterError.
  VolumeBackupResult run(const std::string& device);

 private:
  void report(const std::string& text);

  ArchiveWriter& writer_;        // where the items go
  std::ostream& diagnostics_;    // problem lines
  VolumeBackupOptions options_;  // extent limit, alignment, item names
  VolumeBackupResult result_;    // counts of the current run
};

}  // namespace kybackup
