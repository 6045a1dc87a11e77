/*
 * Turns a block device or image file into archive items: one configuration item, then one item per
 * used extent. run() cleans the path, opens and sizes the volume, scans it with ReadExtUsedExtents
 * or, failing that, ReadNonZeroExtents, and shapes the ranges with AlignExtents before the first
 * item is begun. Both scanners build their ranges through AddRange, which needs them in ascending
 * order. The planned totals must be in result_ before the configuration item is built, because
 * that item records them. Failures go through report(), which counts them; a read error while
 * copying costs one extent, an earlier failure ends the run.
 */
#include "VolumeBackup.h"

#include <ext2fs/ext2fs.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "TreeBackup.h"
#include "volume/KyMntTab.h"

namespace kybackup {

namespace {

// Payload of an extent's data buffers: as large as the restore's write slot, so that each payload
// of an extent fills one (fewer frames, checks and system calls per MiB on both sides), and far
// below the format's limit.
constexpr size_t kVolumeDataPayload = size_t(1) << 20;

std::string SysText(const char* call, const std::string& path, int error) {
  return std::string(call) + "(" + path + "): " + strerror(error);
}

// Appends [offset, offset + length) to sorted ranges, merging with the last one when they touch.
void AddRange(std::vector<VolumeExtent>& extents, uint64_t offset, uint64_t length) {
  if (length == 0) return;
  // Only the last range is looked at, so callers must add in ascending order of offset. With {0,
  // 4096} stored, adding (4096, 4096) gives {0, 8192}, while adding (8192, 4096) starts a new
  // range.
  if (!extents.empty() && extents.back().offset + extents.back().length >= offset) {
    // The larger end wins, so a range that lies inside the last one does not shorten it.
    uint64_t end = std::max(extents.back().offset + extents.back().length, offset + length);
    extents.back().length = end - extents.back().offset;
    return;
  }
  extents.push_back({offset, length});
}

bool AllZero(const uint8_t* p, size_t n) {
  // Compare 8 bytes at a time; blocks are multiples of 8 except possibly the volume's tail.
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    // memcpy rather than a pointer cast: p need not be aligned for a uint64_t.
    memcpy(&v, p + i, 8);
    if (v != 0) return false;
  }
  for (; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// Where and how the device is mounted, from the mount table; all empty when it is not mounted.
struct MountInfo {
  std::string target;   // mount point
  std::string fsType;   // file-system type of the mount
  std::string options;  // mount options
};

// An unreadable mount table gives the same empty result as a device that is not mounted, so the
// mount details are optional to the backup.
MountInfo FindMount(dev_t rdev) {
  MountInfo info;
  std::vector<KyMntTab::Entry> mounts;
  if (KyMntTab::getAll(mounts).IsError()) return info;
  for (const KyMntTab::Entry& m : mounts) {
    if (m.devno == static_cast<uint64_t>(rdev)) {  // the first mount of the device
      info.target = m.mountDir;
      info.fsType = m.fsType;
      info.options = m.options;
      break;
    }
  }
  return info;
}

}  // namespace

// Opens the device by path with a libext2fs handle of its own, separate from the descriptor run()
// holds. The layout is touched only after both the superblock and the bitmap have been read, so a
// failure leaves it as it was and run() can fall back to the other scan.
bool ReadExtUsedExtents(const std::string& device, VolumeLayout& layout, std::string& error) {
  ext2_filsys fs = nullptr;
  errcode_t rc = ext2fs_open(device.c_str(), EXT2_FLAG_64BITS, 0, 0, unix_io_manager, &fs);
  if (rc != 0) {
    error = "ext2fs_open(" + device + "): " + error_message(rc);
    return false;
  }
  rc = ext2fs_read_block_bitmap(fs);
  if (rc != 0) {
    error = "ext2fs_read_block_bitmap(" + device + "): " + error_message(rc);
    // The handle is open from here on, so each way out has to free it.
    ext2fs_close_free(&fs);
    return false;
  }
  // This points into fs and is valid only until ext2fs_close_free below.
  const struct ext2_super_block* super = fs->super;
  uint64_t blockSize = fs->blocksize;
  blk64_t blocks = ext2fs_blocks_count(fs->super);
  blk64_t first = super->s_first_data_block;
  // The type is judged by feature bits, newest first: an ext4 volume normally has a journal too,
  // so testing for the journal first would label it ext3.
  if (super->s_feature_incompat & (EXT3_FEATURE_INCOMPAT_EXTENTS | EXT4_FEATURE_INCOMPAT_64BIT |
                                   EXT4_FEATURE_INCOMPAT_FLEX_BG)) {
    layout.fsType = "ext4";
  } else if (super->s_feature_compat & EXT3_FEATURE_COMPAT_HAS_JOURNAL) {
    layout.fsType = "ext3";
  } else {
    layout.fsType = "ext2";
  }
  layout.fromBitmap = true;
  layout.blockSize = static_cast<uint32_t>(blockSize);
  layout.totalBlocks = blocks;
  layout.extents.clear();
  layout.usedBlocks = 0;
  // The blocks before the first data block (the boot block of a 1 KiB-block file system) are not
  // in the bitmap but belong to the volume's start all the same.
  for (blk64_t b = 0; b < std::max<blk64_t>(first, 1) && b < blocks; ++b) {
    AddRange(layout.extents, b * blockSize, blockSize);
    ++layout.usedBlocks;
  }
  for (blk64_t b = std::max<blk64_t>(first, 1); b < blocks; ++b) {
    // Neighbouring used blocks collapse into one range in AddRange, while usedBlocks still counts
    // them singly: blocks 5, 6 and 9 in use give two ranges and a count of three.
    if (ext2fs_test_block_bitmap2(fs->block_map, b)) {
      AddRange(layout.extents, b * blockSize, blockSize);
      ++layout.usedBlocks;
    }
  }
  ext2fs_close_free(&fs);
  return true;
}

bool ReadNonZeroExtents(int fd, uint64_t size, uint32_t granularity, VolumeLayout& layout,
                        std::string& error) {
  // Guards the divisions below against zero.
  if (granularity == 0) granularity = 4096;
  layout.fromBitmap = false;
  layout.blockSize = granularity;
  // Rounds up, so a partial block at the end counts as a block: 10000 bytes at 4096 make 3.
  layout.totalBlocks = (size + granularity - 1) / granularity;
  layout.usedBlocks = 0;
  layout.extents.clear();
  // Read size: about 1 MiB, cut to whole blocks, or a single block when the granularity is larger
  // than that.
  const size_t chunk = std::max<size_t>(granularity, size_t(1) << 20) / granularity * granularity;
  std::vector<uint8_t> buffer(chunk);
  uint64_t pos = 0;
  bool sparseKnown = true;
  while (pos < size) {
    uint64_t end = size;
    if (sparseKnown) {
      // Holes of an image file read as zeros: skip them without reading. Block devices answer
      // with an error here and are read whole.
      off_t d = lseek(fd, static_cast<off_t>(pos), SEEK_DATA);
      // ENXIO means there is no data from pos to the end of the file: the rest is one hole and the
      // scan is complete.
      if (d < 0 && errno == ENXIO) break;
      if (d < 0) {
        sparseKnown = false;
      } else {
        // Data can begin inside a block when the granularity is coarser than the file's own
        // blocks, so the start is rounded down: with 65536, data at 69632 is read from 65536. The
        // max keeps pos from moving back over blocks already judged, which would count them twice.
        uint64_t start = static_cast<uint64_t>(d) / granularity * granularity;
        pos = std::max(pos, start);
        off_t h = lseek(fd, d, SEEK_HOLE);
        // The end of the file counts as a hole, so data that runs to the end gives h equal to the
        // file size. If the call fails, end stays at size and the rest is read.
        if (h >= 0) end = std::min<uint64_t>(size, static_cast<uint64_t>(h));
      }
    }
    while (pos < end) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(chunk, end - pos));
      // Keep reads block-aligned so each block is judged whole.
      if ((pos + want) % granularity != 0 && pos + want < size) {
        // Extends the read to the next block boundary, into the hole if need be, but not past the
        // volume. With a granularity of 65536, pos 0 and data ending at 69632, want becomes
        // 131072. pos therefore stays a multiple of the granularity until the volume's end.
        want = static_cast<size_t>(std::min<uint64_t>(
            size - pos, (pos + want + granularity - 1) / granularity * granularity - pos));
      }
      // The rounding above can ask for more than one chunk.
      if (want > buffer.size()) buffer.resize(want);
      size_t got = 0;
      // pread may return less than asked; blocks are judged only once the whole piece is in the
      // buffer.
      while (got < want) {
        ssize_t n = pread(fd, buffer.data() + got, want - got, static_cast<off_t>(pos + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          error = "read at " + std::to_string(pos + got) + ": " + strerror(errno);
          return false;
        }
        // The volume ended before the size the caller gave. Without this exit the loop would never
        // finish, since got would stop growing.
        if (n == 0) {
          error = "unexpected end of volume at " + std::to_string(pos + got);
          return false;
        }
        got += static_cast<size_t>(n);
      }
      for (size_t off = 0; off < want; off += granularity) {
        // Only the volume's last block can be shorter than the granularity.
        size_t n = std::min<size_t>(granularity, want - off);
        if (!AllZero(buffer.data() + off, n)) {
          AddRange(layout.extents, pos + off, n);
          ++layout.usedBlocks;
        }
      }
      pos += want;
    }
  }
  return true;
}

std::vector<VolumeExtent> AlignExtents(const std::vector<VolumeExtent>& extents, uint32_t alignment,
                                       uint64_t volumeBytes, uint64_t maxExtentBytes) {
  if (alignment == 0) alignment = 1;
  std::vector<VolumeExtent> merged;
  for (const VolumeExtent& e : extents) {
    if (e.length == 0 || e.offset >= volumeBytes) continue;
    // With alignment 4096 and a volume of 10000 bytes, {5000, 4500} starts at 4096; its end, 9500,
    // rounds up to 12288 and is clamped to 10000, giving {4096, 5904}. The input must be sorted,
    // as AddRange merges only with the last range.
    uint64_t start = e.offset / alignment * alignment;
    uint64_t end = std::min(e.offset + e.length, volumeBytes);
    end = std::min((end + alignment - 1) / alignment * alignment, volumeBytes);
    AddRange(merged, start, end - start);
  }
  // A limit of 10000 at alignment 4096 becomes 8192, and one below the alignment becomes 4096. It
  // must not reach zero, or the cutting loop below would not advance.
  uint64_t limit = std::max<uint64_t>(maxExtentBytes / alignment * alignment, alignment);
  std::vector<VolumeExtent> out;
  for (const VolumeExtent& e : merged) {
    // Cutting comes after merging, so pieces of one range may touch: 20480 bytes at a limit of
    // 8192 give 8192, 8192 and 4096.
    for (uint64_t off = 0; off < e.length; off += limit) {
      out.push_back({e.offset + off, std::min(limit, e.length - off)});
    }
  }
  return out;
}

// The item and byte totals are taken from `volume` as they stand, so they must be filled in before
// the call.
BackupDeviceInfo MakeDeviceInfo(const VolumeBackupResult& volume, const std::string& mountPoint,
                                const std::string& mountOptions, uint64_t rdev) {
  const VolumeLayout& l = volume.layout;
  BackupDeviceInfo info;
  info.m_enabled = 1;
  info.m_sourceVolName = volume.volumeName;
  info.m_secondName = mountPoint;
  info.m_fsType = l.fsType;
  info.m_mountOpts = mountOptions;
  // The meaning of each number is its position, so the order must not change. An rdev of 0, which
  // run() passes for an image file, leaves the device numbers 0.
  uint64_t numbers[BackupDeviceInfo::kNumbers] = {
      l.volumeBytes,
      l.blockSize,
      l.totalBlocks,
      l.usedBlocks,
      volume.extentItems,
      volume.dataBytes,
      rdev ? static_cast<uint64_t>(major(rdev)) : 0,
      rdev ? static_cast<uint64_t>(minor(rdev)) : 0,
      l.fromBitmap ? 1u : 0u,
      0,
      0,
  };
  for (int i = 0; i < BackupDeviceInfo::kNumbers; ++i) info.m_numbers[i] = numbers[i];
  info.m_lastNumber = 1;
  return info;
}

bool DeviceConfigText(const std::vector<BackupDeviceInfo>& devices, const std::string& scratchDir,
                      std::string& text, std::string& error) {
  std::string pattern = scratchDir + "/.BlockDeviceConfig.XXXXXX";
  // mkstemp writes the chosen name over the X characters, so it needs a writable, NUL-terminated
  // buffer.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // A private name: an existing file or link in the folder cannot redirect the write.
  int fd = ::mkstemp(name.data());
  if (fd < 0) {
    error = SysText("mkstemp", pattern, errno);
    return false;
  }
  ::close(fd);
  std::string path = name.data();
  BlockDeviceConfigReaderWriter config;
  CZuError rc = config.InitWrite(path);
  for (size_t i = 0; !rc.IsError() && i < devices.size(); ++i) {
    rc = config.WriteBackupDevice(devices[i]);
  }
  // Close runs even after a failed write. Its result counts only when the writes succeeded, so the
  // first error is the one reported.
  CZuError closed = config.Close();
  if (!rc.IsError()) rc = closed;
  bool ok = !rc.IsError();
  if (!ok) {
    error = rc.AsString(2);
  } else {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    if (!in.good() && !in.eof()) {
      error = SysText("read", path, errno);
      ok = false;
    }
    text = all.str();
  }
  ::unlink(path.c_str());
  return ok;
}

VolumeBackup::VolumeBackup(ArchiveWriter& writer, std::ostream& diagnostics,
                           VolumeBackupOptions options)
    : writer_(writer), diagnostics_(diagnostics), options_(std::move(options)) {
  // Later divisions and the scan granularity rely on a non-zero alignment.
  if (options_.alignment == 0) options_.alignment = 4096;
}

void VolumeBackup::report(const std::string& text) {
  diagnostics_ << "kybackup: " << text << "\n";
  ++result_.problems;
}

VolumeBackupResult VolumeBackup::run(const std::string& device) {
  // Starts each run from zero, so one object can be used again without carrying over old counts.
  result_ = VolumeBackupResult();
  if (device.empty()) {
    report("empty device path");
    return result_;
  }
  std::string name = device;
  // Item names need an absolute path: "disk.img" given in /work becomes /work/disk.img.
  if (name[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
      report(SysText("getcwd", device, errno));
      return result_;
    }
    name = std::string(cwd) + "/" + name;
  }
  // Lexically clean: no empty or "." components, no trailing "/". The name stays as given
  // otherwise (a link such as /dev/mapper/vg-lv keeps its own name).
  {
    std::string clean;
    size_t i = 0;
    // Rebuilds the path from its parts: "/dev//./sda/" becomes "/dev/sda". A ".." part is kept,
    // because dropping it lexically could name another file where links are involved.
    while (i < name.size()) {
      size_t j = name.find('/', i);
      if (j == std::string::npos) j = name.size();
      std::string part = name.substr(i, j - i);
      if (!part.empty() && part != ".") clean += "/" + part;
      i = j + 1;
    }
    name = clean.empty() ? "/" : clean;
  }
  result_.volumeName = name;
  const std::string extentPrefix = name + "/extent_";
  // The 16 is the number of hex digits the extent suffix adds. Checking here refuses a long path
  // before any item is begun.
  if (extentPrefix.size() + 16 > kMaxHeaderName) {
    report("device path too long for the item names: " + name);
    return result_;
  }

  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    report(SysText("open", name, errno));
    return result_;
  }
  // Closes the descriptor on each of the many returns below, and when the writer throws.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (fstat(fd, &st) != 0) {
    report(SysText("fstat", name, errno));
    return result_;
  }
  VolumeLayout& layout = result_.layout;
  if (S_ISBLK(st.st_mode)) {
    uint64_t bytes = 0;
    // st_size is not the capacity of a block device, so the kernel is asked for it.
    if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
      report(SysText("ioctl(BLKGETSIZE64)", name, errno));
      return result_;
    }
    layout.volumeBytes = bytes;
  } else if (S_ISREG(st.st_mode)) {
    layout.volumeBytes = static_cast<uint64_t>(st.st_size);
  } else {
    report("not a block device or image file: " + name);
    return result_;
  }

  std::string why;
  bool scanned = false;
  if (options_.useFileSystemBitmap) {
    scanned = ReadExtUsedExtents(name, layout, why);
    uint64_t fsBytes = layout.totalBlocks * layout.blockSize;
    if (scanned && fsBytes > layout.volumeBytes) {
      // Counted as a problem, but the run goes on: AlignExtents drops or clips whatever lies past
      // the volume's end.
      report("file system of " + std::to_string(fsBytes) + " bytes is larger than its volume " +
             name + " of " + std::to_string(layout.volumeBytes) + " bytes");
    }
  }
  // A failed bitmap read is not reported, since the volume may simply hold something else; `why`
  // is reused by the scan that replaces it.
  if (!scanned) {
    layout.fsType.clear();
    if (!ReadNonZeroExtents(fd, layout.volumeBytes, options_.alignment, layout, why)) {
      report("scan of " + name + " failed: " + why);
      return result_;
    }
  }
  std::vector<VolumeExtent> extents =
      AlignExtents(layout.extents, options_.alignment, layout.volumeBytes, options_.maxExtentBytes);

  MountInfo mount;
  if (S_ISBLK(st.st_mode)) mount = FindMount(st.st_rdev);
  // A type found in the superblock takes precedence; the mount table only fills a gap.
  if (!mount.fsType.empty() && layout.fsType.empty()) layout.fsType = mount.fsType;
  // The added commas make "rw" match as a whole option, also at either end of the list:
  // "rw,relatime" is searched as ",rw,relatime,". With no mount the text is ",," and nothing
  // matches.
  if (("," + mount.options + ",").find(",rw,") != std::string::npos) {
    // Not a failure: a quiet file system gives a usable image, but nothing here can tell.
    diagnostics_ << "kybackup: warning: " << name << " is mounted read-write at " << mount.target
                 << "; blocks may change while they are read\n";
  }

  // The configuration item first: a restore has it before any volume is closed.
  result_.extentItems = extents.size();
  for (const VolumeExtent& e : extents) result_.dataBytes += e.length;
  std::string config;
  if (!DeviceConfigText({MakeDeviceInfo(result_, mount.target, mount.options,
                                        S_ISBLK(st.st_mode) ? st.st_rdev : 0)},
                        writer_.dir(), config, why)) {
    report("device configuration of " + name + ": " + why);
    return result_;
  }
  time_t now = time(nullptr);
  {
    struct stat item = st;
    // The copied stat describes the device node; the item has to look like a plain file, or its
    // header would announce a block device.
    item.st_mode = S_IFREG | 0600;
    item.st_nlink = 1;
    item.st_mtime = item.st_ctime = item.st_atime = now;
    QXFileHeader header =
        FileHeaderFromStat(item, options_.configItemPath, config.size(), options_.osType);
    // The expected size covers three framed buffers: the file header, the text and the end marker.
    writer_.beginItem(options_.configItemPath, S_IFREG | 0600, config.size(),
                      3 * PL_BUFFER_HEADER_SIZE + QX_FILE_HEADER_SIZE + config.size());
    writer_.appendFileHeader(header);
    writer_.appendData(config.data(), config.size());
    writer_.appendEof();
    writer_.endItem();
  }

  uint64_t written = 0;
  uint64_t items = 0;
  std::vector<uint8_t> buffer(kVolumeDataPayload);
  for (const VolumeExtent& e : extents) {
    char suffix[24];
    // Zero-padded to a fixed width, so names sort in volume order: an offset of 1 MiB gives
    // extent_0000000000100000.
    snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(e.offset));
    std::string path = extentPrefix + suffix;
    struct stat item = st;
    item.st_mode = S_IFREG | 0600;
    item.st_nlink = 1;
    item.st_mtime = item.st_ctime = item.st_atime = now;
    // Every extent names the whole volume's size: the restore checks the destination against
    // it.
    QXFileHeader header = FileHeaderFromStat(item, path, layout.volumeBytes, options_.osType);
    // The header's size is the whole volume's, so this offset is what places the extent's data.
    header.h_offset = e.offset;
    // Two buffer headers for the file header and end marker, plus those of the data. The division
    // plus one covers a partial last payload: 1.5 MiB gives 2. For an exact multiple it is one too
    // many, and short reads can need more.
    uint64_t expected = 2 * PL_BUFFER_HEADER_SIZE + QX_FILE_HEADER_SIZE + e.length +
                        (e.length / kVolumeDataPayload + 1) * PL_BUFFER_HEADER_SIZE;
    writer_.beginItem(path, S_IFREG | 0600, e.length, expected);
    writer_.appendFileHeader(header);
    bool failed = false;
    for (uint64_t done = 0; done < e.length && !failed;) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), e.length - done));
      ssize_t n = pread(fd, buffer.data(), want, static_cast<off_t>(e.offset + done));
      // Nothing was consumed, so the same range is read again.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        report(n < 0 ? SysText("read", name + " at " + std::to_string(e.offset + done), errno)
                     : "unexpected end of " + name + " at " + std::to_string(e.offset + done));
        failed = true;
        break;
      }
      // A short read is one buffer of its own: payloads need not be of one size.
      writer_.appendBuffer(PL_DATA, buffer.data(), static_cast<size_t>(n));
      done += static_cast<uint64_t>(n);
    }
    if (failed) {
      // The item already begun is given up and the loop moves to the next extent, so one
      // unreadable area does not cost the rest of the volume.
      writer_.abortItem();
      continue;
    }
    writer_.appendEof();
    writer_.endItem();
    written += e.length;
    ++items;
  }
  // Adds one closing line, and one more problem, on top of those reported for the single extents.
  if (items != result_.extentItems) {
    report("volume " + name + " backed up incompletely: " + std::to_string(items) + " of " +
           std::to_string(result_.extentItems) + " extents (" + std::to_string(written) +
           " bytes written)");
  }
  return result_;
}

}  // namespace kybackup
