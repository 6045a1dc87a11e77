// Volume component: one destination device of a volume-image restore.
//
// KYVolumeUnix works on real Linux block and character devices. Locking a volume unmounts every
// mount of its device (read from the mount table), and unlocking mounts it again where it was.
// There is no change-tracking filter driver on this system: filter devices ("/dev/qxbf/...") and
// raw devices ("/dev/raw/raw...") are recognised by their paths, `isQXBFDevice` is always false
// and the bitmap and device-information calls fail cleanly.
//
// A component is used by one thread at a time (the thread that opened it).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

// Path fragments that mark the two device kinds the suite's drivers provide.
constexpr const char* KY_RAW_DEVICE_PREFIX = "/dev/raw/raw";
constexpr const char* KY_QXBF_DEVICE_PREFIX = "/dev/qxbf/qxbf";
constexpr const char* KY_QXBF_CONTROL_DEVICE = "/dev/qxbf/ctrl";

// Size of the device-information record of the filter driver.
constexpr std::size_t KY_VOLUME_INFO_RECORD_SIZE = 1136;

class KYVolume {
 public:
  virtual ~KYVolume();

  // Text of the last error of this component ("open(/dev/x): Permission denied"), "" when none.
  const char* GetErrorString() const { return _lastError.c_str(); }
  // errno of the last failed call (0 when the failure had none).
  int GetLastErrno() const { return _lastErrno; }

  // 1 for a device path of the change-tracking filter driver. No such driver exists here, so the
  // answer is always 0, whatever the path.
  static int isQXBFDevice(const std::string& path);

 protected:
  // Records "call(path): strerror(err)" as the last error.
  void setError(const char* call, const std::string& path, int err);
  void setErrorText(const std::string& text, int err = 0) {
    _lastError = text;
    _lastErrno = err;
  }

 private:
  std::string _lastError;  // text of the last failure, for log lines of the caller
  int _lastErrno = 0;      // errno of the last failure
};

class KYVolumeUnix : public KYVolume {
 public:
  // A component bound to `path`; nothing is opened yet.
  explicit KYVolumeUnix(const std::string& path);
  ~KYVolumeUnix() override;

  KYVolumeUnix(const KYVolumeUnix&) = delete;
  KYVolumeUnix& operator=(const KYVolumeUnix&) = delete;

  // Names the device the later calls work on (the path given at construction until then).
  void SetDeviceName(const std::string& path);
  const std::string& GetDeviceName() const { return _device; }

  // Opens the device for reading and writing. 1 on success, 0 on failure (error text set; a
  // filter or raw device path that does not exist fails here).
  int Open();

  // Lock and unmount ("freeze"): unmounts every mount of the device, deepest first, and remembers
  // each mount point with its type and options. Non-zero on success, also when nothing was
  // mounted; 0 when an unmount failed (the mounts already undone stay unmounted, remembered).
  int Lock();

  // Plain unlock: mounts the device again at every remembered mount point with the type and
  // options it had. Non-zero on success (also when nothing was remembered), 0 on failure.
  int Unlock();

  // Unlock with the type and options of the backup: mounts the device again at every remembered
  // mount point with that type (it must be one that /proc/filesystems lists) and those options,
  // through mount(2). Non-zero on success, 0 on failure.
  int Unlock(const std::string& fsType, const std::string& mountOptions);

  // The remount of a restored volume: every mount that Lock took off comes back at its place and
  // with its own root (a bind mount of a sub-folder stays one), with the type of the file system
  // the device holds now (probed; `configType` only where it is that type), and the flags and
  // file-system options the mount had when Lock took it off (`readOnly` adds ro; options the
  // type no longer accepts are dropped). `configOptions`, the backup's, are never used: those
  // the destination did not have are named in a note. Non-zero when every mount is back; 0 with
  // the error text naming the mount that is not. What was changed or ignored on the way is in
  // GetRemountNotes.
  int Remount(const std::string& configType, const std::string& configOptions, bool readOnly);
  // Why the remount did not go exactly as the configuration asked, one text each.
  const std::vector<std::string>& GetRemountNotes() const { return _notes; }

  // Takes the device for this component alone: a lock that a second restore of the same device
  // finds taken (Open takes it), and an exclusive open (O_EXCL) that the kernel refuses while the
  // device is mounted or held by another program. 1 on success (also for a character device),
  // 0 with the cause in the error text.
  int ClaimExclusive();
  // Gives up the exclusive open (the file-system check and the mount need the device), keeping
  // the lock against a second restore until the component is destroyed.
  void ReleaseExclusive();

  // Makes `length` bytes at `offset` read as zeros: the unmapping zero-out of a block device
  // (fallocate punching a hole, so thin storage stays thin), else BLKZEROOUT, else written
  // zeros. 1 on success, 0 on failure (error text set, counted as a write error).
  int ZeroRange(unsigned long long offset, unsigned long long length);

  // Writes `blocks` whole blocks from `buffer` at byte `offset`. 1 on success with `written` the
  // bytes written, 0 on failure (`written` is what reached the device before the failure).
  int WriteBlocks(unsigned long long offset, unsigned long long blocks, const void* buffer,
                  unsigned long long& written);

  // Writes `length` bytes at `offset` whatever the block size (the final short block of a
  // volume). Large writes whose buffer, offset and length are 4096-aligned bypass the page cache
  // (O_DIRECT) on block devices; the others go through it. 1 on success, 0 on failure.
  int WriteBytes(unsigned long long offset, const void* buffer, unsigned long long length,
                 unsigned long long& written);

  // Block size in bytes: the logical sector size of a block device (BLKSSZGET), the preferred I/O
  // size of a character device, asked once at Open. 0 on failure or before Open.
  unsigned long GetBlockSize();

  // Filter-driver device information into a zero-filled record of KY_VOLUME_INFO_RECORD_SIZE
  // bytes. Always false here: there is no filter driver.
  bool GetDeviceInfo(void* record, std::size_t length);

  // Filter-driver change bitmaps (mode 0 incremental, 1 full). Always 0 here.
  int SetChangeBitmaps(int mode, int flags);

  // 1 while written data has not reached the device. The first call after writes through the
  // page cache flushes them (fdatasync) and answers 0 once they are on the device (direct writes
  // are there when they return, as with dd oflag=direct); a failed flush is kept as the error.
  int IsPendingIO();

  // True when a write or flush failed since the component was opened.
  bool HadWriteError() const { return _writeFailed; }

  // True once Lock has unmounted at least one mount of the device.
  bool HadMounts() const { return _hadMounts; }

  // Mount points that Lock unmounted and Unlock has not yet mounted again.
  std::vector<std::string> GetUnmountedMountPoints() const;

  // Test seam: a block size that every component reports instead of the kernel's (0 = off).
  static void OverrideBlockSize(unsigned long blockSize);

  // A mount that Lock took off (or a run before took off and did not put back).
  struct SavedMount {
    std::string target;   // where the device was mounted
    std::string fsType;   // its file-system type then
    std::string options;  // its options then (vfs and fs options, comma-separated)
    std::string root;     // the folder of the file system mounted there ("/" for the whole)
  };

  // Lock writes, before it takes the first mount off, every mount it takes off (and those given
  // to AdoptMounts) into `path` (a new file, 0600, renamed into place); once every one is back
  // (Remount, Unlock) the record is removed. "" (the default): no record.
  void SetMountRecord(const std::string& path) { _recordPath = path; }
  // Reads a record of SetMountRecord: the device and the mounts taken off. False when there is
  // none, it is not one, or the device now holds another medium than the record's (the kernel's
  // disk sequence number differs: a loop device attached anew under the same name).
  static bool ReadMountRecord(const std::string& path, std::string& device,
                              std::vector<SavedMount>& mounts);
  // Mounts of this device that a run before took off and did not put back: they count as taken
  // off by this component, so Remount and Unlock put them back.
  void AdoptMounts(const std::vector<SavedMount>& mounts);

  // The first `bytes` of the device (where its file system's primary superblock lies) are
  // written last: from the first write on they read as zeros on the device, so a restore that
  // is cut leaves no superblock that passes it as whole, and what the writes give for them is
  // kept until WriteHeldStart. Before the first write; 0 turns it off.
  void HoldStart(unsigned long long bytes) {
    _holdBytes = bytes;
    _held.assign(static_cast<std::size_t>(bytes), '\0');
  }
  // Writes the kept first bytes and flushes them. 1 on success (also when nothing was held), 0
  // with the error set.
  int WriteHeldStart();

 private:
  int remountOne(const SavedMount& m, const std::string& type, unsigned long flags,
                 const std::vector<std::string>& dataChoices);

  int remount(const std::string* fsType, const std::string* mountOptions);

  std::string _device;                 // device the calls work on
  int _fd = -1;                        // descriptor of the open device, -1 when closed
  int _directFd = -1;                  // the device opened with O_DIRECT, -1 when not possible
  unsigned long _blockSize = 0;        // asked once at Open (0 until then, or when it failed)
  bool _dirty = false;                 // written since the last flush
  bool _writeFailed = false;           // a write or flush failed
  bool _hadMounts = false;             // Lock unmounted something
  std::vector<SavedMount> _unmounted;  // mounts undone by Lock, in the order they were undone
  std::vector<std::string> _notes;     // what the last Remount changed or ignored
  std::vector<std::pair<std::string, std::string>> _remounted;  // root "/" mounts back: target
  int _exclFd = -1;                   // the exclusive open of a block device, -1 when none
  std::string _recordPath;            // where Lock records the mounts it takes off ("" none)
  unsigned long long _holdBytes = 0;  // the first bytes written last (0: none)
  std::vector<char> _held;            // what the writes gave for them
  bool _holdStarted = false;          // the device's first bytes were zeroed by the first write
};

// The type of the file system on `device` as libblkid finds it ("ext4", "xfs", "vfat"), "" when
// it holds none that is recognised (or cannot be read).
std::string KyProbeFileSystemType(const std::string& device);

// Size of a block device in 512-byte sectors from the kernel (BLKGETSIZE64, then BLKGETSIZE);
// 0 when it cannot be read.
long getRawSize(const char* device);

// Size of a device in bytes. 1 on success with `sizeBytes` set; 0 on failure. `first` gets the
// size in 512-byte sectors.
int GetDeviceSize_Internal(const std::string& device, unsigned long long& first,
                           unsigned long long& sizeBytes);

// The device of the file system mounted exactly at `path` (the topmost mount there), or "".
std::string getrawdev(const std::string& path);

// Mount points at which the block device `device` is mounted now (by device number), in mount
// table order; empty when it is not mounted or is not a block device.
std::vector<std::string> KyMountPointsOfDevice(const std::string& device);

// True when `fsType` is a file-system type that the kernel lists in /proc/filesystems.
bool KyIsKernelFileSystemType(const std::string& fsType);

// Flushes and drops the kernel's buffer cache of a device (BLKFLSBUF). -1 when the device cannot
// be opened read-write; otherwise the result of the control call (0 on success).
int KyFlushBufferCache(const std::string& device);

// Asks the filter driver's control device for the block device under the filter device with
// minor number `minor`. False when the control device cannot be opened (always the case here:
// there is no filter driver); otherwise true with `ioctlResult` the call's result and, when it
// is 0, `underlying` the device path the driver returned.
bool KyQxbfUnderlyingDevice(unsigned int minor, std::string& underlying, int& ioctlResult);
