// Shared parts of the volume end-to-end tests: trees compared entry by entry, source volumes
// filled with files of every kind, and the fixture that backs a loop device up with kybackup and
// restores it with kyrestore.
#ifndef KY_TESTS_E2E_VOLUMEE2ESUPPORT_H
#define KY_TESTS_E2E_VOLUMEE2ESUPPORT_H

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "KyRestoreHost.h"
#include "KyTestEnv.h"
#include "LoopDevice.h"
#include "volume/KYVolume.h"

namespace kye2e {

constexpr long long kMiB = 1024LL * 1024;

// Everything compared for one entry of a tree.
struct Entry {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  off_t size = 0;
  ino_t ino = 0;
  nlink_t nlink = 0;
  long long mtimeNs = 0;
  long long atimeNs = 0;
  long long ctimeNs = 0;
  std::string target;                         // symbolic links
  std::map<std::string, std::string> xattrs;  // name -> value
  std::string content;                        // regular files
};

// A whole file in one read per megabyte ("" when it cannot be opened).
inline std::string slurp(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char chunk[1 << 20];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
    out.append(chunk, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

inline long long ns(const struct timespec& t) { return t.tv_sec * 1000000000LL + t.tv_nsec; }

inline std::map<std::string, std::string> readXattrs(const std::string& path) {
  std::map<std::string, std::string> out;
  char names[4096];
  ssize_t n = ::llistxattr(path.c_str(), names, sizeof names);
  for (ssize_t i = 0; n > 0 && i < n; i += static_cast<ssize_t>(std::strlen(names + i)) + 1) {
    char value[4096];
    ssize_t v = ::lgetxattr(path.c_str(), names + i, value, sizeof value);
    out[names + i] = v >= 0 ? std::string(value, static_cast<size_t>(v)) : "<unreadable>";
  }
  return out;
}

inline void walk(const std::string& root, const std::string& rel,
                 std::map<std::string, Entry>& out) {
  const std::string path = root + rel;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  Entry e;
  e.mode = st.st_mode;
  e.uid = st.st_uid;
  e.gid = st.st_gid;
  e.size = st.st_size;
  e.ino = st.st_ino;
  e.nlink = st.st_nlink;
  e.mtimeNs = ns(st.st_mtim);
  e.atimeNs = ns(st.st_atim);
  e.ctimeNs = ns(st.st_ctim);
  e.xattrs = readXattrs(path);
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    if (n > 0) e.target.assign(target, static_cast<size_t>(n));
  } else if (S_ISREG(st.st_mode)) {
    e.content = slurp(path);
  }
  out[rel.empty() ? "/" : rel] = e;
  if (!S_ISDIR(st.st_mode)) return;
  for (const std::string& name : KyTestEnv::folderNames(path)) walk(root, rel + "/" + name, out);
}

inline void writeFileBytes(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

inline void setTimes(const std::string& path, long long seconds, long nanos) {
  struct timespec t[2] = {{seconds - 100, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Pseudo-random bytes, eight per draw (the sanitizer builds fill megabytes of them).
inline std::string randomBytes(std::mt19937_64& rng, std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(&out[i], &v, std::min<std::size_t>(8, n - i));
  }
  return out;
}

// Offset of the first byte where two devices (or files) differ in their first `bytes` bytes;
// -1 when they are equal.
inline long long firstDifference(const std::string& a, const std::string& b, long long bytes) {
  const int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
  const int fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  long long result = fa < 0 || fb < 0 ? 0 : -1;
  std::vector<char> ba(1 << 20), bb(1 << 20);
  for (long long at = 0; result < 0 && at < bytes; at += static_cast<long long>(ba.size())) {
    const long long have = static_cast<long long>(ba.size());
    const std::size_t n = static_cast<std::size_t>(std::min<long long>(have, bytes - at));
    if (::pread(fa, ba.data(), n, at) != static_cast<ssize_t>(n) ||
        ::pread(fb, bb.data(), n, at) != static_cast<ssize_t>(n)) {
      result = at;
      break;
    }
    if (std::memcmp(ba.data(), bb.data(), n) != 0) {
      std::size_t i = 0;
      while (ba[i] == bb[i]) ++i;
      result = at + static_cast<long long>(i);
    }
  }
  if (fa >= 0) ::close(fa);
  if (fb >= 0) ::close(fb);
  return result;
}

// Small, large, sparse, hard-linked, symlinked files with owners, modes, times and xattrs.
inline void populate(const std::string& root, int smallFiles, std::size_t largeBytes) {
  std::mt19937_64 rng(20261218);
  for (int d = 0; d < 10; ++d) {
    const std::string dir = root + "/dir" + std::to_string(d);
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    for (int f = 0; f < smallFiles / 10; ++f) {
      const std::string path = dir + "/file" + std::to_string(f);
      writeFileBytes(path, randomBytes(rng, rng() % 9000));
      if (f % 7 == 0) {
        ASSERT_EQ(::chown(path.c_str(), 1000 + f, 2000 + d), 0);
      }
      if (f % 5 == 0) {
        ASSERT_EQ(::chmod(path.c_str(), f % 2 ? 0600 : 0751), 0);
      }
      if (f % 11 == 0) {
        const std::string v = "value-" + std::to_string(f);
        ASSERT_EQ(::setxattr(path.c_str(), "user.kytest", v.data(), v.size(), 0), 0);
      }
      setTimes(path, 1600000000 + f * 37, static_cast<long>(f) * 1000 + 7);
    }
  }
  const std::string big = root + "/big";
  ASSERT_EQ(::mkdir(big.c_str(), 0700), 0);
  for (int i = 0; i < 2; ++i) {
    writeFileBytes(big + "/large" + std::to_string(i),
                   randomBytes(rng, largeBytes + static_cast<std::size_t>(i) * 4097));
  }
  // A sparse file: data at its start, in its middle and at its end, holes between.
  {
    const std::string path = big + "/sparse";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
    ASSERT_GE(fd, 0);
    const std::string chunk(std::size_t{64} * 1024, 'S');
    ASSERT_EQ(::pwrite(fd, chunk.data(), chunk.size(), 0), static_cast<ssize_t>(chunk.size()));
    ASSERT_EQ(::pwrite(fd, chunk.data(), chunk.size(), 9 * kMiB),
              static_cast<ssize_t>(chunk.size()));
    ASSERT_EQ(::ftruncate(fd, 20 * kMiB), 0);
    ::close(fd);
  }
  const std::string links = root + "/links";
  ASSERT_EQ(::mkdir(links.c_str(), 0755), 0);
  ASSERT_EQ(::link((root + "/dir0/file1").c_str(), (links + "/hard1").c_str()), 0);
  ASSERT_EQ(::link((root + "/dir0/file1").c_str(), (links + "/hard1b").c_str()), 0);
  ASSERT_EQ(::link((big + "/large0").c_str(), (links + "/hardlarge").c_str()), 0);
  ASSERT_EQ(::symlink("../dir1/file2", (links + "/relative").c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent/target", (links + "/dangling").c_str()), 0);
  ASSERT_EQ(::symlink("../big", (links + "/todir").c_str()), 0);
  ASSERT_EQ(::lchown((links + "/relative").c_str(), 4321, 4321), 0);
  ASSERT_EQ(::mkfifo((links + "/fifo").c_str(), 0620), 0);
  setTimes(links + "/relative", 1500000000, 123456789);
  ASSERT_EQ(::chmod((root + "/dir2/file3").c_str(), 04755), 0);
  for (int d = 0; d < 10; ++d) setTimes(root + "/dir" + std::to_string(d), 1700000000 + d, 5);
}

class VolumeRestoreE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = LoopDevice::skipReason();
    if (!why.empty()) GTEST_SKIP() << why;
    if (runProgram({"mkfs.ext4", "-V"}) != 0) GTEST_SKIP() << "needs mkfs.ext4";
    if (runProgram({"fsck.ext4", "-V"}) != 0) GTEST_SKIP() << "needs fsck.ext4";
  }

  // A failed end-to-end run is diagnosed from the session's log: its last lines go to the output.
  void TearDown() override {
    if (!HasFailure()) return;
    const std::vector<std::string> log = KyTestEnv::readLines(env.logPath());
    const std::size_t from = log.size() > 60 ? log.size() - 60 : 0;
    for (std::size_t i = from; i < log.size(); ++i)
      std::fprintf(stderr, "log: %s\n", log[i].c_str());
  }

  // Makes the source volume (an image of `fsType` on a loop device, filled with files) and backs
  // it up into `archives`. A FAT volume gets folders and files only: it holds nothing else.
  void makeSourceAndBackUp(long long bytes, int smallFiles,
                           std::size_t largeBytes = std::size_t{64} * 1024,
                           const std::string& fsType = "ext4") {
    source.reset(new LoopDevice(env.path("source.img"), bytes));
    ASSERT_TRUE(source->error().empty()) << source->error();
    makeFileSystem(fsType, source->device());
    // A kernel without the file system still gets its (empty) image backed up and restored.
    if (KyIsKernelFileSystemType(fsType)) {
      TestMount mount(source->device(), env.path("srcmnt"), fsType);
      ASSERT_TRUE(mount.ok());
      if (fsType == "vfat") {
        populatePlain(env.path("srcmnt"), smallFiles, largeBytes);
      } else {
        populate(env.path("srcmnt"), smallFiles, largeBytes);
      }
    }
    std::string out;
    ASSERT_EQ(runProgram({KY_KYBACKUP_BIN, "volume", source->device(), "--out", archives()}, &out),
              0)
        << out;
  }

  // A new file system on `device`, with no discard: what the device held stays where the file
  // system does not write.
  static void makeFileSystem(const std::string& fsType, const std::string& device) {
    std::vector<std::string> argv;
    if (fsType == "xfs") {
      argv = {"mkfs.xfs", "-q", "-f", "-K", device};
    } else if (fsType == "vfat") {
      argv = {"mkfs.vfat", device};
    } else {
      argv = {"mkfs." + fsType, "-q", "-F", "-E", "nodiscard", device};
    }
    std::string out;
    ASSERT_EQ(runProgram(argv, &out), 0) << out;
  }

  // Folders and files of random bytes, for a file system that holds nothing else.
  static void populatePlain(const std::string& root, int smallFiles, std::size_t largeBytes) {
    std::mt19937_64 rng(20261219);
    for (int d = 0; d < 10; ++d) {
      const std::string dir = root + "/dir" + std::to_string(d);
      ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
      for (int f = 0; f < smallFiles / 10; ++f) {
        writeFileBytes(dir + "/file" + std::to_string(f), randomBytes(rng, rng() % 9000));
      }
    }
    writeFileBytes(root + "/large", randomBytes(rng, largeBytes));
  }

  std::string archives() const { return env.path("archives"); }

  // The library entry's options for a restore onto `dest`.
  KyRestoreHostOptions hostOptions(const std::string& dest) const {
    KyRestoreHostOptions o;
    o.archives = archives();
    o.dest = dest;
    o.volume = true;
    o.workDir = env.path("run");
    o.progress = 0;
    o.jobId = 4711;
    return o;
  }

  // Journal lines of a file that hold every one of `parts`.
  static std::vector<std::string> linesWith(const std::string& path,
                                            const std::vector<std::string>& parts) {
    std::vector<std::string> found;
    for (const std::string& line : KyTestEnv::readLines(path)) {
      bool all = true;
      for (const std::string& p : parts) all = all && line.find(p) != std::string::npos;
      if (all) found.push_back(line);
    }
    return found;
  }

  KyTestEnv env{2};                    // first made, last removed: every mount is gone by then
  std::unique_ptr<LoopDevice> source;  // the backed-up volume
};

}  // namespace kye2e

#endif  // KY_TESTS_E2E_VOLUMEE2ESUPPORT_H
