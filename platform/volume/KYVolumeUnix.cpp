// The volume component on real Linux devices.
#include <blkid/blkid.h>
#include <dirent.h>
#include <fcntl.h>
#include <libmount/libmount.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "volume/KYVolume.h"

namespace {

std::atomic<unsigned long> g_blockSizeOverride{0};

struct TableDeleter {
  void operator()(libmnt_table* t) const { mnt_unref_table(t); }
};
using TablePtr = std::unique_ptr<libmnt_table, TableDeleter>;

struct IterDeleter {
  void operator()(libmnt_iter* i) const { mnt_free_iter(i); }
};
using IterPtr = std::unique_ptr<libmnt_iter, IterDeleter>;

// The mount table of this process, or null (errno set) when it cannot be read.
TablePtr readMountTable() { return TablePtr(mnt_new_table_from_file("/proc/self/mountinfo")); }

std::string str(const char* s) { return s ? std::string(s) : std::string(); }

// `path` made absolute with symbolic links resolved when it exists; trailing "/" removed.
std::string canonical(const std::string& path) {
  std::string p = path;
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    p = real;
    std::free(real);
  }
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// Splits an option text into mount(2) flags and the file-system data text. User-space options
// (nofail, _netdev, x-*...) are not for the kernel and are dropped.
void splitOptions(const std::string& options, unsigned long& flags, std::string& data) {
  flags = 0;
  data.clear();
  if (options.empty()) return;
  char* user = nullptr;
  char* vfs = nullptr;
  char* fs = nullptr;
  if (mnt_split_optstr(options.c_str(), &user, &vfs, &fs, 1, 0) != 0) {
    data = options;
    return;
  }
  if (vfs) mnt_optstr_get_flags(vfs, &flags, mnt_get_builtin_optmap(MNT_LINUX_MAP));
  std::stringstream in(str(fs));
  std::string opt;
  while (std::getline(in, opt, ',')) {
    if (opt.empty() || opt.compare(0, 2, "x-") == 0 || opt == "seclabel") continue;
    if (!data.empty()) data += ",";
    data += opt;
  }
  std::free(user);
  std::free(vfs);
  std::free(fs);
}

// The options of an option text, one by one, user-space ones (x-*, seclabel) left out.
std::vector<std::string> optionList(const std::string& options) {
  std::vector<std::string> out;
  std::stringstream in(options);
  std::string opt;
  while (std::getline(in, opt, ',')) {
    if (opt.empty() || opt.compare(0, 2, "x-") == 0 || opt == "seclabel") continue;
    out.push_back(opt);
  }
  return out;
}

// The devices in use as swap (/proc/swaps), by device number.
std::vector<dev_t> swapDevices() {
  std::vector<dev_t> out;
  std::ifstream in("/proc/swaps");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    const std::string path = line.substr(0, line.find_first_of(" \t"));
    struct stat st {};
    if (!path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
      out.push_back(st.st_rdev);
    }
  }
  return out;
}

// The names in a folder, "." and ".." left out; empty when it cannot be read.
std::vector<std::string> folderEntries(const std::string& path) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(path.c_str())) {
    while (const struct dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
        out.emplace_back(e->d_name);
      }
    }
    ::closedir(d);
  }
  return out;
}

// Why an exclusive open of the block device `device` (number `rdev`) is refused while no mount
// of it is in the table: it is swap, a partition of it is mounted or swap, or another device is
// built on it; "" when none of these is found.
std::string holderOf(const std::string& device, dev_t rdev) {
  const std::vector<dev_t> swaps = swapDevices();
  auto isSwap = [&](dev_t d) { return std::find(swaps.begin(), swaps.end(), d) != swaps.end(); };
  if (isSwap(rdev)) return device + " is in use as swap";
  const std::string sys =
      "/sys/dev/block/" + std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
  std::string partitions;
  for (const std::string& name : folderEntries(sys)) {
    if (::access((sys + "/" + name + "/partition").c_str(), F_OK) != 0) continue;
    const std::string part = "/dev/" + name;
    std::string use;
    for (const std::string& m : KyMountPointsOfDevice(part)) use += (use.empty() ? "" : ", ") + m;
    struct stat st {};
    if (!use.empty()) {
      use = "mounted at " + use;
    } else if (::stat(part.c_str(), &st) == 0 && isSwap(st.st_rdev)) {
      use = "in use as swap";
    }
    if (!use.empty()) partitions += (partitions.empty() ? "" : "; ") + part + ", " + use;
  }
  if (!partitions.empty()) return device + " holds a partition in use (" + partitions + ")";
  std::string holders;
  for (const std::string& name : folderEntries(sys + "/holders")) {
    holders += (holders.empty() ? "/dev/" : ", /dev/") + name;
  }
  if (!holders.empty()) return device + " is held by " + holders + ", which is built on it";
  return std::string();
}

}  // namespace

KYVolume::~KYVolume() = default;

int KYVolume::isQXBFDevice(const std::string&) { return 0; }

void KYVolume::setError(const char* call, const std::string& path, int err) {
  _lastError = std::string(call) + "(" + path + "): " + std::strerror(err);
  _lastErrno = err;
}

KYVolumeUnix::KYVolumeUnix(const std::string& path) : _device(path) {}

KYVolumeUnix::~KYVolumeUnix() {
  if (_exclFd >= 0) ::close(_exclFd);
  if (_fd >= 0) ::close(_fd);
  if (_directFd >= 0) ::close(_directFd);
}

void KYVolumeUnix::SetDeviceName(const std::string& path) { _device = path; }

void KYVolumeUnix::OverrideBlockSize(unsigned long blockSize) { g_blockSizeOverride = blockSize; }

int KYVolumeUnix::Open() {
  if (_fd >= 0) return 1;
  int fd;
  do {
    fd = ::open(_device.c_str(), O_RDWR | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    setError("open", _device, errno);
    return 0;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !(S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode))) {
    int err = errno ? errno : ENOTBLK;
    ::close(fd);
    setError("open", _device, S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode) ? err : ENOTBLK);
    return 0;
  }
  // A read-only device opens for writing and fails every write: it is refused here, by name.
  int readOnly = 0;
  if (S_ISBLK(st.st_mode) && ::ioctl(fd, BLKROGET, &readOnly) == 0 && readOnly != 0) {
    ::close(fd);
    setErrorText("read-only: " + _device + " is a read-only device", EROFS);
    return 0;
  }
  // One restore per device: a second one finds the lock taken at once instead of writing over
  // the first.
  if (S_ISBLK(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    setErrorText("busy: another restore is writing to " + _device,
                 err == EWOULDBLOCK ? EBUSY : err);
    return 0;
  }
  _fd = fd;
  _writeFailed = false;
  // Large aligned writes skip the page cache, as a dd with oflag=direct would.
  if (S_ISBLK(st.st_mode)) _directFd = ::open(_device.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
  // The block size does not change while the device is open: asked once, not per write.
  _blockSize = 0;
  (void)GetBlockSize();
  return 1;
}

unsigned long KYVolumeUnix::GetBlockSize() {
  if (unsigned long forced = g_blockSizeOverride.load()) return forced;
  if (_fd >= 0 && _blockSize != 0) return _blockSize;
  if (_fd < 0) {
    setErrorText("block size of " + _device + ": device not open");
    return 0;
  }
  struct stat st {};
  if (::fstat(_fd, &st) != 0) {
    setError("fstat", _device, errno);
    return 0;
  }
  if (S_ISBLK(st.st_mode)) {
    int size = 0;
    if (::ioctl(_fd, BLKSSZGET, &size) != 0 || size <= 0) {
      setError("ioctl(BLKSSZGET)", _device, errno ? errno : EINVAL);
      return 0;
    }
    _blockSize = static_cast<unsigned long>(size);
    return _blockSize;
  }
  _blockSize = st.st_blksize > 0 ? static_cast<unsigned long>(st.st_blksize) : 512;
  return _blockSize;
}

int KYVolumeUnix::WriteBytes(unsigned long long offset, const void* buffer,
                             unsigned long long length, unsigned long long& written) {
  written = 0;
  if (_fd < 0) {
    setErrorText("write to " + _device + ": device not open");
    return 0;
  }
  const char* p = static_cast<const char*>(buffer);
  if (_holdBytes > 0) {
    if (!_holdStarted) {
      // The old file system's superblock goes before any new data lands.
      const std::vector<char> zeros(_held.size(), '\0');
      ssize_t n;
      do {
        n = ::pwrite(_fd, zeros.data(), zeros.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n != static_cast<ssize_t>(zeros.size()) || ::fdatasync(_fd) != 0) {
        setError("pwrite", _device, n < 0 ? errno : EIO);
        _writeFailed = true;
        return 0;
      }
      _holdStarted = true;
    }
    if (offset < _holdBytes) {
      const unsigned long long kept = std::min(length, _holdBytes - offset);
      std::memcpy(_held.data() + offset, p, static_cast<std::size_t>(kept));
      unsigned long long rest = 0;
      const int ok = kept == length ? 1 : WriteBytes(offset + kept, p + kept, length - kept, rest);
      written = kept + rest;
      return ok;
    }
  }
  constexpr unsigned long long kAlign = 4096;
  bool direct = _directFd >= 0 && length >= 65536 && offset % kAlign == 0 && length % kAlign == 0 &&
                reinterpret_cast<uintptr_t>(buffer) % kAlign == 0;
  while (written < length) {
    int fd = direct ? _directFd : _fd;
    ssize_t n = ::pwrite(fd, p + written, length - written, static_cast<off_t>(offset + written));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (direct && errno == EINVAL) {  // the device refuses direct I/O after all
        direct = false;
        continue;
      }
      setError("pwrite", _device, errno);
      _writeFailed = true;
      return 0;
    }
    if (n == 0) {
      setError("pwrite", _device, ENOSPC);
      _writeFailed = true;
      return 0;
    }
    written += static_cast<unsigned long long>(n);
    // Only data that went through the page cache still has to be flushed.
    if (!direct) _dirty = true;
    // A short direct write leaves the rest unaligned.
    if (direct && written % kAlign != 0) direct = false;
  }
  return 1;
}

int KYVolumeUnix::WriteHeldStart() {
  if (_holdBytes == 0 || !_holdStarted) return 1;
  if (_fd < 0) {
    setErrorText("write to " + _device + ": device not open");
    return 0;
  }
  ssize_t n;
  do {
    n = ::pwrite(_fd, _held.data(), _held.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(_held.size()) || ::fdatasync(_fd) != 0) {
    setError("pwrite", _device, n < 0 ? errno : EIO);
    _writeFailed = true;
    return 0;
  }
  _holdStarted = false;
  return 1;
}

int KYVolumeUnix::WriteBlocks(unsigned long long offset, unsigned long long blocks,
                              const void* buffer, unsigned long long& written) {
  written = 0;
  unsigned long blockSize = GetBlockSize();
  if (blockSize == 0) return 0;
  return WriteBytes(offset, buffer, blocks * blockSize, written);
}

int KYVolumeUnix::IsPendingIO() {
  if (_fd < 0 || !_dirty) return 0;
  int rc;
  do {
    rc = ::fdatasync(_fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    setError("fdatasync", _device, errno);
    _writeFailed = true;
  }
  _dirty = false;
  return 0;
}

bool KYVolumeUnix::GetDeviceInfo(void* record, std::size_t length) {
  if (record && length) std::memset(record, 0, length);
  setError("device information", _device, ENODEV);
  return false;
}

int KYVolumeUnix::SetChangeBitmaps(int, int) {
  setError("set change bitmaps", _device, ENODEV);
  return 0;
}

namespace {

// A record field: tab, line break and backslash escaped.
std::string recordField(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::string> recordFields(const std::string& line) {
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\t') {
      fields.emplace_back();
    } else if (line[i] == '\\' && i + 1 < line.size()) {
      const char e = line[++i];
      fields.back() += e == 't' ? '\t' : e == 'n' ? '\n' : e;
    } else {
      fields.back() += line[i];
    }
  }
  return fields;
}

const char* const kRecordHeader = "kyrestore mounts taken off 1";

// The kernel's sequence number of the medium in a block device (a loop device gets a new one at
// each attach), "" when the kernel does not say: a device name used again for another medium is
// not the device a record speaks of.
std::string diskSequence(const std::string& device) {
  struct stat st {};
  if (::stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::string();
  std::ifstream in("/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                   std::to_string(minor(st.st_rdev)) + "/diskseq");
  std::string seq;
  if (!(in >> seq)) return std::string();
  return seq;
}

}  // namespace

bool KYVolumeUnix::ReadMountRecord(const std::string& path, std::string& device,
                                   std::vector<SavedMount>& mounts) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0 && text.size() < (1u << 20);) {
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kRecordHeader) return false;
  if (!std::getline(in, line)) return false;
  std::vector<std::string> f = recordFields(line);
  if (f.size() != 3 || f[0] != "device" || f[1].empty()) return false;
  // A record of another medium under the same name (a loop device attached anew) is not this.
  if (!f[2].empty() && f[2] != diskSequence(f[1])) return false;
  device = f[1];
  mounts.clear();
  while (std::getline(in, line)) {
    f = recordFields(line);
    if (f.size() != 5 || f[0] != "mount" || f[1].empty()) return false;
    mounts.push_back({f[1], f[2], f[3], f[4].empty() ? "/" : f[4]});
  }
  return true;
}

void KYVolumeUnix::AdoptMounts(const std::vector<SavedMount>& mounts) {
  for (const SavedMount& m : mounts) {
    _unmounted.push_back(m);
    _hadMounts = true;
  }
}

int KYVolumeUnix::Lock() {
  struct stat st {};
  if (::stat(_device.c_str(), &st) != 0) {
    setError("stat", _device, errno);
    return 0;
  }
  if (!S_ISBLK(st.st_mode)) return 1;  // only block devices carry file systems
  TablePtr table = readMountTable();
  if (!table) {
    setError("read mount table", "/proc/self/mountinfo", errno ? errno : EIO);
    return 0;
  }
  std::vector<SavedMount> mounts;
  IterPtr it(mnt_new_iter(MNT_ITER_BACKWARD));  // newest first: stacked mounts come off in order
  libmnt_fs* fs = nullptr;
  while (mnt_table_next_fs(table.get(), it.get(), &fs) == 0) {
    if (mnt_fs_get_devno(fs) != st.st_rdev) continue;
    std::string options = str(mnt_fs_get_vfs_options(fs));
    std::string fsOptions = str(mnt_fs_get_fs_options(fs));
    if (!fsOptions.empty()) options += (options.empty() ? "" : ",") + fsOptions;
    std::string root = str(mnt_fs_get_root(fs));
    mounts.push_back({str(mnt_fs_get_target(fs)), str(mnt_fs_get_fstype(fs)), options,
                      root.empty() ? "/" : root});
  }
  if (!_recordPath.empty() && !mounts.empty()) {
    // Written whole before the first mount comes off: a run killed after it finds them there.
    std::string text = std::string(kRecordHeader) + "\ndevice\t" + recordField(_device) + "\t" +
                       recordField(diskSequence(_device)) + "\n";
    std::vector<SavedMount> all = _unmounted;
    all.insert(all.end(), mounts.begin(), mounts.end());
    for (const SavedMount& m : all) {
      text += "mount\t" + recordField(m.target) + "\t" + recordField(m.fsType) + "\t" +
              recordField(m.options) + "\t" + recordField(m.root) + "\n";
    }
    const std::string temporary = _recordPath + ".new";
    ::unlink(temporary.c_str());
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const bool ok = fd >= 0 &&
                    ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                    ::fsync(fd) == 0;
    const int err = errno;
    if (fd >= 0) ::close(fd);
    if (!ok || ::rename(temporary.c_str(), _recordPath.c_str()) != 0) {
      setError("record of the mounts in", _recordPath, ok ? errno : err);
      ::unlink(temporary.c_str());
      return 0;
    }
  }
  for (const SavedMount& m : mounts) {
    if (::umount2(m.target.c_str(), 0) != 0) {
      const int err = errno;
      if (err == EBUSY) {
        setErrorText("busy: " + _device + " is mounted at " + m.target + " and in use", err);
      } else {
        setError("umount", m.target, err);
      }
      return 0;
    }
    _unmounted.push_back(m);
    _hadMounts = true;
  }
  return 1;
}

int KYVolumeUnix::remount(const std::string* fsType, const std::string* mountOptions) {
  if (fsType && !KyIsKernelFileSystemType(*fsType)) {
    setErrorText("mount(" + _device + "): file-system type '" + *fsType +
                 "' is not one the kernel lists");
    return 0;
  }
  // Mounted back in the reverse order of the unmounts, so stacked mounts stack as before.
  while (!_unmounted.empty()) {
    const SavedMount& m = _unmounted.back();
    const std::string& type = fsType ? *fsType : m.fsType;
    unsigned long flags = 0;
    std::string data;
    splitOptions(mountOptions ? *mountOptions : m.options, flags, data);
    if (::mount(_device.c_str(), m.target.c_str(), type.c_str(), flags,
                data.empty() ? nullptr : data.c_str()) != 0) {
      setError("mount", _device + " on " + m.target, errno);
      return 0;
    }
    _unmounted.pop_back();
  }
  if (!_recordPath.empty()) ::unlink(_recordPath.c_str());
  return 1;
}

int KYVolumeUnix::Unlock() { return remount(nullptr, nullptr); }

int KYVolumeUnix::ClaimExclusive() {
  struct stat st {};
  if (_fd < 0 || ::fstat(_fd, &st) != 0) {
    setErrorText("claim of " + _device + ": device not open", EBADF);
    return 0;
  }
  if (!S_ISBLK(st.st_mode) || _exclFd >= 0) return 1;
  int fd;
  do {
    fd = ::open(_device.c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    if (err == EBUSY) {
      std::string where;
      for (const std::string& m : KyMountPointsOfDevice(_device)) where += " " + m;
      const std::string holder = where.empty() ? holderOf(_device, st.st_rdev) : std::string();
      setErrorText("busy: " + _device +
                       (!where.empty()   ? " is mounted at" + where + " and in use"
                        : holder.empty() ? std::string(" is held by another program")
                                         : " cannot be written: " + holder),
                   err);
    } else {
      setError("open(O_EXCL)", _device, err);
    }
    return 0;
  }
  _exclFd = fd;
  return 1;
}

void KYVolumeUnix::ReleaseExclusive() {
  if (_exclFd >= 0) ::close(_exclFd);
  _exclFd = -1;
}

int KYVolumeUnix::ZeroRange(unsigned long long offset, unsigned long long length) {
  if (_fd < 0) {
    setErrorText("zeroing " + _device + ": device not open", EBADF);
    return 0;
  }
  if (length == 0) return 1;
  // The kernel zeroes whole sectors; the odd bytes at either side are written.
  const unsigned long long first = (offset + 511) / 512 * 512;
  const unsigned long long end = offset + length;
  const unsigned long long last = end / 512 * 512;
  struct stat st {};
  bool zeroed = false;
  if (last > first && ::fstat(_fd, &st) == 0 && S_ISBLK(st.st_mode)) {
    // First the zero-out that may unmap (thin and sparse storage stay thin: a loop device
    // punches a hole in its file); it never falls back to writing. Then BLKZEROOUT, which keeps
    // the blocks allocated (a loop device allocates them in its file), and last written zeros.
    zeroed = ::fallocate(_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(first),
                         static_cast<off_t>(last - first)) == 0;
    if (!zeroed) {
      uint64_t range[2] = {first, last - first};
      zeroed = ::ioctl(_fd, BLKZEROOUT, range) == 0;
    }
  }
  auto writeZeros = [&](unsigned long long from, unsigned long long to) {
    static const std::vector<char> zeros(1 << 20, 0);
    while (from < to) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<unsigned long long>(zeros.size(), to - from));
      const ssize_t w = ::pwrite(_fd, zeros.data(), n, static_cast<off_t>(from));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        setError("pwrite(zeros)", _device, w < 0 ? errno : ENOSPC);
        _writeFailed = true;
        return false;
      }
      from += static_cast<unsigned long long>(w);
      _dirty = true;
    }
    return true;
  };
  if (zeroed) {
    return writeZeros(offset, std::min(first, end)) && writeZeros(std::max(last, offset), end) ? 1
                                                                                               : 0;
  }
  return writeZeros(offset, end) ? 1 : 0;
}

int KYVolumeUnix::remountOne(const SavedMount& m, const std::string& type, unsigned long flags,
                             const std::vector<std::string>& dataChoices) {
  // A mount of a sub-folder is a bind of that folder of the whole file system: from a place
  // where the whole is mounted again, or from a private mount made for the purpose.
  if (m.root != "/") {
    std::string from;
    for (const auto& done : _remounted) {
      if (done.second == "/") from = done.first;
    }
    std::string scratch;
    if (from.empty()) {
      char pattern[] = "/tmp/kyvolume-root.XXXXXX";
      if (::mkdtemp(pattern) == nullptr) {
        setError("mkdtemp", pattern, errno);
        return 0;
      }
      scratch = pattern;
      SavedMount whole = m;
      whole.root = "/";
      whole.target = scratch;
      if (remountOne(whole, type, flags & ~(MS_BIND), dataChoices) == 0) {
        ::rmdir(scratch.c_str());
        return 0;
      }
      _remounted.pop_back();  // the scratch mount is no place of the device's own
      from = scratch;
    }
    const std::string source = from + m.root;
    int rc = ::mount(source.c_str(), m.target.c_str(), nullptr, MS_BIND, nullptr);
    int err = errno;
    if (rc == 0 && (flags & (MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_NOATIME |
                             MS_NODIRATIME | MS_RELATIME)) != 0) {
      const unsigned long keep = flags & (MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC |
                                          MS_NOATIME | MS_NODIRATIME | MS_RELATIME);
      if (::mount(nullptr, m.target.c_str(), nullptr, MS_REMOUNT | MS_BIND | keep, nullptr) != 0) {
        err = errno;
        ::umount2(m.target.c_str(), MNT_DETACH);
        rc = -1;
      }
    }
    if (!scratch.empty()) {
      ::umount2(scratch.c_str(), MNT_DETACH);
      ::rmdir(scratch.c_str());
    }
    if (rc != 0) {
      setError("mount --bind", source + " on " + m.target, err);
      return 0;
    }
    _remounted.push_back({m.target, m.root});
    return 1;
  }
  int err = 0;
  for (const std::string& data : dataChoices) {
    if (::mount(_device.c_str(), m.target.c_str(), type.c_str(), flags,
                data.empty() ? nullptr : data.c_str()) == 0) {
      _remounted.push_back({m.target, "/"});
      return 1;
    }
    err = errno;
    if (!data.empty()) {
      _notes.push_back("mounting " + _device + " at " + m.target + " as " + type +
                       " with options '" + data + "' failed (" + std::strerror(err) + ")");
    }
  }
  setError("mount", _device + " on " + m.target + " as " + type, err);
  return 0;
}

int KYVolumeUnix::Remount(const std::string& configType, const std::string& configOptions,
                          bool readOnly) {
  _notes.clear();
  _remounted.clear();
  if (_unmounted.empty()) return 1;
  const std::string probed = KyProbeFileSystemType(_device);
  if (probed.empty() || !KyIsKernelFileSystemType(probed)) {
    setErrorText("mount(" + _device + "): the device holds no file system that can be mounted" +
                     (probed.empty() ? std::string() : " (" + probed + ")"),
                 EINVAL);
    return 0;
  }
  const bool configFits = !configType.empty() && configType == probed;
  if (!configType.empty() && !configFits) {
    _notes.push_back("the backup names file-system type '" + configType + "' but " + _device +
                     " holds " + probed + "; mounted as " + probed);
  }
  // The backup's options are only compared: the destination is this machine's, and its mounts
  // come back with the flags and options they had when the restore took them off. What the
  // backup names and the destination did not have is said, never used.
  if (configFits && !configOptions.empty()) {
    std::vector<std::string> own;
    for (const SavedMount& m : _unmounted) {
      for (const std::string& opt : optionList(m.options)) own.push_back(opt);
    }
    std::string notUsed;
    for (const std::string& opt : optionList(configOptions)) {
      if (std::find(own.begin(), own.end(), opt) == own.end()) {
        notUsed += (notUsed.empty() ? "" : ",") + opt;
      }
    }
    if (!notUsed.empty()) {
      _notes.push_back("the backup's mount options " + notUsed + " were not used: " + _device +
                       " came back with the options it had before the restore (" +
                       _unmounted.back().options + ")");
    }
  }
  // Mounted back in the reverse order of the unmounts, so stacked mounts stack as before.
  while (!_unmounted.empty()) {
    const SavedMount m = _unmounted.back();
    unsigned long flags = 0;
    std::string savedData;
    splitOptions(m.options, flags, savedData);
    // The mount's own flags, and nothing that makes a mount a bind, a move or a remount.
    constexpr unsigned long kMountFlags = MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC |
                                          MS_SYNCHRONOUS | MS_DIRSYNC | MS_NOATIME | MS_NODIRATIME |
                                          MS_RELATIME | MS_STRICTATIME | MS_LAZYTIME | MS_MANDLOCK;
    flags &= kMountFlags;
    if (readOnly) flags |= MS_RDONLY;
    std::vector<std::string> choices;
    if (m.fsType == probed && !savedData.empty()) choices.push_back(savedData);
    choices.push_back("");
    if (remountOne(m, probed, flags, choices) == 0) return 0;
    _unmounted.pop_back();
  }
  if (!_recordPath.empty()) ::unlink(_recordPath.c_str());
  return 1;
}

int KYVolumeUnix::Unlock(const std::string& fsType, const std::string& mountOptions) {
  return remount(&fsType, &mountOptions);
}

std::vector<std::string> KYVolumeUnix::GetUnmountedMountPoints() const {
  std::vector<std::string> out;
  for (const SavedMount& m : _unmounted) out.push_back(m.target);
  return out;
}

long getRawSize(const char* device) {
  int fd = ::open(device, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  long result = 0;
  unsigned long long bytes = 0;
  unsigned long sectors = 0;
  if (::ioctl(fd, BLKGETSIZE64, &bytes) == 0) {
    result = static_cast<long>(bytes / 512);
  } else if (::ioctl(fd, BLKGETSIZE, &sectors) == 0) {
    result = static_cast<long>(sectors);
  }
  ::close(fd);
  return result;
}

int GetDeviceSize_Internal(const std::string& device, unsigned long long& first,
                           unsigned long long& sizeBytes) {
  int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  unsigned long long bytes = 0;
  int ok = ::ioctl(fd, BLKGETSIZE64, &bytes) == 0 ? 1 : 0;
  ::close(fd);
  if (!ok) return 0;
  first = bytes / 512;
  sizeBytes = bytes;
  return 1;
}

std::string getrawdev(const std::string& path) {
  if (path.empty()) return std::string();
  std::string target = canonical(path);
  TablePtr table = readMountTable();
  if (!table) return std::string();
  IterPtr it(mnt_new_iter(MNT_ITER_BACKWARD));  // the topmost mount at a path is the last one
  libmnt_fs* fs = nullptr;
  while (mnt_table_next_fs(table.get(), it.get(), &fs) == 0) {
    if (str(mnt_fs_get_target(fs)) == target) {
      std::string source = str(mnt_fs_get_srcpath(fs));
      return source.compare(0, 5, "/dev/") == 0 ? source : std::string();
    }
  }
  return std::string();
}

std::vector<std::string> KyMountPointsOfDevice(const std::string& device) {
  std::vector<std::string> out;
  struct stat st {};
  if (::stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return out;
  TablePtr table = readMountTable();
  if (!table) return out;
  IterPtr it(mnt_new_iter(MNT_ITER_FORWARD));
  libmnt_fs* fs = nullptr;
  while (mnt_table_next_fs(table.get(), it.get(), &fs) == 0) {
    if (mnt_fs_get_devno(fs) == st.st_rdev) out.push_back(str(mnt_fs_get_target(fs)));
  }
  return out;
}

std::string KyProbeFileSystemType(const std::string& device) {
  blkid_probe probe = blkid_new_probe_from_filename(device.c_str());
  if (probe == nullptr) return std::string();
  blkid_probe_enable_superblocks(probe, 1);
  blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_TYPE);
  std::string type;
  const char* value = nullptr;
  if (blkid_do_safeprobe(probe) == 0 &&
      blkid_probe_lookup_value(probe, "TYPE", &value, nullptr) == 0 && value != nullptr) {
    type = value;
  }
  blkid_free_probe(probe);
  return type;
}

bool KyIsKernelFileSystemType(const std::string& fsType) {
  if (fsType.empty() || fsType.find_first_of(" \t\n,") != std::string::npos) return false;
  std::ifstream in("/proc/filesystems");
  std::string line;
  while (std::getline(in, line)) {
    // Lines are "nodev\tname" or "\tname".
    std::string::size_type tab = line.rfind('\t');
    std::string name = tab == std::string::npos ? line : line.substr(tab + 1);
    if (name == fsType) return true;
  }
  return false;
}

int KyFlushBufferCache(const std::string& device) {
  int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = ::ioctl(fd, BLKFLSBUF, 0);
  ::close(fd);
  return rc;
}

bool KyQxbfUnderlyingDevice(unsigned int minor, std::string& underlying, int& ioctlResult) {
  constexpr unsigned long kQxbfGetUnderlying = 0xD9084307UL;  // read-write, 'C', 7, 6408 bytes
  constexpr std::size_t kRecordSize = 6408;
  constexpr std::size_t kPathOffset = 63;
  int fd = ::open(KY_QXBF_CONTROL_DEVICE, O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<char> record(kRecordSize, 0);
  std::memcpy(record.data(), &minor, sizeof minor);
  ioctlResult = ::ioctl(fd, kQxbfGetUnderlying, record.data());
  ::close(fd);
  if (ioctlResult == 0) {
    record[kRecordSize - 1] = '\0';
    underlying = record.data() + kPathOffset;
  }
  return true;
}
