// Restore-object steps through real restores (the kyrestore host over real sockets): Mac items
// with their resource fork and Finder information, read back from the restored tree; the HSM
// branches through the stand-in filter driver; the folders of a cache-database restore.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ArchiveWriter.h"
#include "KyRestoreHost.h"
#include "KyTestEnv.h"
#include "QXFileHeader.h"
#include "hsm/QXHSM.h"

// The host's hook for Mac attributes (exported by the library).
extern int (*_fsetxattr_func)(int, const char*, const void*, size_t, uint32_t, int);

namespace {

constexpr unsigned long long kOptions = 0x20 | 0x80;
constexpr unsigned long long kOptSparse = 0x2000000;
constexpr uint64_t kWhen = 1600000000;
constexpr size_t kAttrBlock = 92;

// One item of a hand-made stream.
struct Item {
  Item(std::string p, uint32_t m = 0100644, std::string d = std::string(), uint64_t hole = 0,
       uint32_t f = 0, uint32_t hfs = 0, uint64_t fork = 0)
      : path(std::move(p)),
        mode(m),
        data(std::move(d)),
        trailingHole(hole),
        flags(f),
        hfsWord(hfs),
        dataFork(fork) {}
  std::string path;
  uint32_t mode;
  std::string data;       // the whole stream of the item (a Mac item's forks and block)
  uint64_t trailingHole;  // a hole after the data
  uint32_t flags;         // header flags (0x4 stub)
  uint32_t hfsWord;       // non-zero: a Mac item whose data fork is `dataFork` bytes
  uint64_t dataFork;
  std::string longPath;  // an index header naming the item's real path ("" none)
  uint32_t uid = 0;      // owner of the header
  uint32_t gid = 0;
};

void writeStream(const std::string& dir, const std::vector<Item>& items) {
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  kybackup::ArchiveWriter writer(dir, kybackup::ArchiveWriterOptions());
  for (const Item& item : items) {
    QXFileHeader h;
    h.h_version = 1;
    h.h_osType = 25;
    h.h_nlink = 1;
    h.h_mode = item.mode;
    h.h_size = item.data.size() + item.trailingHole;
    h.h_mtime = h.h_ctime = h.h_atime = kWhen;
    h.h_flags = item.flags;
    h.h_uid = item.uid;
    h.h_gid = item.gid;
    if (item.hfsWord != 0) {
      std::memcpy(h.h_hfs, &item.hfsWord, sizeof item.hfsWord);
      h.h_offset = item.dataFork;
    }
    h.h_namelen = uint32_t(item.path.size() + 1);
    std::snprintf(h.h_filename, sizeof h.h_filename, "%s", item.path.c_str());
    writer.beginItem(item.path, item.mode, h.h_size);
    writer.appendFileHeader(h);
    if (!item.longPath.empty()) {
      writer.appendIndexHeader({{kybackup::kIdxLongPath, item.longPath}});
    }
    if (!item.data.empty()) writer.appendData(item.data.data(), item.data.size());
    if (item.trailingHole > 0) writer.appendHole(item.trailingHole);
    writer.appendEof();
    writer.endItem();
  }
  writer.finish();
}

uint32_t be32(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4 && at + i < bytes.size(); ++i) {
    v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return v;
}

// The entries of an AppleDouble file by id ("" for a file that is not one).
std::map<uint32_t, std::string> appleDoubleEntries(const std::string& file) {
  std::map<uint32_t, std::string> out;
  if (file.size() < 26 || be32(file, 0) != 0x00051607u || be32(file, 4) != 0x00020000u) return out;
  const size_t n =
      (static_cast<unsigned char>(file[24]) << 8) | static_cast<unsigned char>(file[25]);
  for (size_t i = 0; i < n; ++i) {
    const size_t at = 26 + 12 * i;
    const uint32_t offset = be32(file, at + 4);
    const uint32_t length = be32(file, at + 8);
    if (offset + length <= file.size()) out[be32(file, at)] = file.substr(offset, length);
  }
  return out;
}

std::string attributeOf(const std::string& path, const char* name) {
  std::vector<char> value(1 << 20);
  const ssize_t n = ::lgetxattr(path.c_str(), name, value.data(), value.size());
  return n < 0 ? std::string("<none>") : std::string(value.data(), static_cast<size_t>(n));
}

// A host hook that keeps the Mac attributes as user attributes of the data file.
int keepAsUserAttribute(int fd, const char* name, const void* value, size_t size, uint32_t position,
                        int) {
  const std::string key = std::string("user.") + name;
  std::vector<char> kept(1 << 20);
  ssize_t have = ::fgetxattr(fd, key.c_str(), kept.data(), kept.size());
  std::string whole = have > 0 ? std::string(kept.data(), static_cast<size_t>(have)) : "";
  if (whole.size() < position + size) whole.resize(position + size);
  whole.replace(position, size, static_cast<const char*>(value), size);
  return ::fsetxattr(fd, key.c_str(), whole.data(), whole.size(), 0);
}

class ObjectStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (owners, trusted attributes)";
    char buffer[PATH_MAX];
    base = ::realpath(env.dir().c_str(), buffer) ? std::string(buffer) : env.dir();
  }
  void TearDown() override {
    _fsetxattr_func = nullptr;
    QXHSMStandInDriver::uninstall();
  }
  KyRestoreHostResult restore(const std::string& archives, const std::string& dest,
                              unsigned long long options = kOptions, int run = 0,
                              const std::vector<std::string>& sources = {}) {
    KyRestoreHostOptions o;
    o.sources = sources;
    o.archives = archives;
    o.dest = dest;
    o.workDir = env.path("run" + std::to_string(run));
    o.progress = 0;
    o.jobId = 7700 + run;
    o.options = options;
    return KyRestoreHost(o).run(nullptr, stderr);
  }
  static std::string pattern(size_t length, char seed) {
    std::string out(length, '\0');
    for (size_t i = 0; i < length; ++i) out[i] = static_cast<char>(seed + i * 7 % 251);
    return out;
  }

  KyTestEnv env{5};  // level 5: the folder objects' path checks are logged
  std::string base;
};

TEST_F(ObjectStepsTest, MacItemsComeBackWithTheirResourceForkAndFinderInformation) {
  std::string block(kAttrBlock, '\0');
  for (size_t i = 0; i < kAttrBlock; ++i) block[i] = static_cast<char>(0x40 + i);
  const std::string dataFork = pattern(5000, 'd');
  const std::string fork = pattern(150000, 'r');  // across several data buffers
  writeStream(env.path("archives"),
              {{"/mac/doc", 0100644, dataFork + fork + block, 0, 0, 1, dataFork.size()},
               {"/mac/finder-only", 0100600, "xy" + block, 0, 0, 1, 2}});
  if (HasFatalFailure()) return;

  // Without the host's hook the side file holds fork and Finder information. A hard link to a
  // file outside the destination planted at the side file's name is replaced, never written
  // through.
  const std::string dest = base + "/restored";
  const std::string outside = base + "/outside";
  env.writeFile(outside, "outside");
  ASSERT_EQ(::chmod(outside.c_str(), 0600), 0);
  ASSERT_EQ(std::system(("mkdir -p '" + dest + "/mac'").c_str()), 0);
  ASSERT_EQ(::link(outside.c_str(), (dest + "/mac/._doc").c_str()), 0);
  KyRestoreHostResult result = restore(env.path("archives"), dest);
  EXPECT_EQ(KyTestEnv::readFile(outside), "outside");
  struct stat outsideSt;
  ASSERT_EQ(::lstat(outside.c_str(), &outsideSt), 0);
  EXPECT_EQ(outsideSt.st_mode & 07777, 0600u);
  EXPECT_EQ(outsideSt.st_nlink, 1u);
  ASSERT_EQ(result.exitStatus, 0) << result.error;
  EXPECT_TRUE(result.failedItems.empty()) << result.failedItems.front();
  EXPECT_EQ(KyTestEnv::readFile(dest + "/mac/doc"), dataFork);
  std::map<uint32_t, std::string> entries =
      appleDoubleEntries(KyTestEnv::readFile(dest + "/mac/._doc"));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[9], block.substr(60, 32));
  EXPECT_TRUE(entries[2] == fork) << "resource fork of " << entries[2].size() << " bytes";
  EXPECT_EQ(entries[0x80000001], block.substr(0, 60));
  struct stat st;
  ASSERT_EQ(::lstat((dest + "/mac/._doc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, static_cast<time_t>(kWhen));
  // A Mac item without a resource fork has no side file.
  EXPECT_EQ(KyTestEnv::readFile(dest + "/mac/finder-only"), "xy");
  EXPECT_NE(::lstat((dest + "/mac/._finder-only").c_str(), &st), 0);

  // With the hook, the fork and the Finder information become the data file's attributes (a
  // fork small enough for one: the file system bounds their size).
  const std::string small = pattern(1500, 's');
  writeStream(env.path("archives2"),
              {{"/mac/doc", 0100644, dataFork + small + block, 0, 0, 1, dataFork.size()},
               {"/mac/finder-only", 0100600, "xy" + block, 0, 0, 1, 2}});
  if (HasFatalFailure()) return;
  _fsetxattr_func = keepAsUserAttribute;
  const std::string hooked = base + "/hooked";
  result = restore(env.path("archives2"), hooked, kOptions, 1);
  ASSERT_EQ(result.exitStatus, 0) << result.error;
  EXPECT_EQ(attributeOf(hooked + "/mac/doc", "user.com.apple.ResourceFork"), small);
  EXPECT_EQ(attributeOf(hooked + "/mac/doc", "user.com.apple.FinderInfo"), block.substr(60, 32));
  EXPECT_EQ(attributeOf(hooked + "/mac/finder-only", "user.com.apple.FinderInfo"),
            block.substr(60, 32));
  entries = appleDoubleEntries(KyTestEnv::readFile(hooked + "/mac/._doc"));
  EXPECT_EQ(entries.count(2), 0u) << "the fork is in the attribute, not the side file";
}

// The stand-in filter driver manages the destination: data restored over an existing stub goes
// through the transparent calls (its trailing hole too) and the stub becomes the data; a stub
// item is stored as a stub. Failures of the driver's calls fail the item or fall back.
TEST_F(ObjectStepsTest, TheHsmBranchesRunThroughTheStandInDriver) {
  const std::string data = pattern(3000, 'h');
  writeStream(env.path("archives"), {{"/hsm/over", 0100644, data, 8192},
                                     {"/hsm/stub", 0100644, "stub-bytes", 0, 0x4},
                                     {"/hsm/long-stub", 0100644, pattern(5000, 'l'), 0, 0x4}});
  if (HasFatalFailure()) return;

  struct Case {
    const char* operation;  // armed to fail once ("" none)
    int error;
    bool restored;
  };
  const Case cases[] = {
      {"", 0, true},
      {"openFileTrans", EINTR, true},  // quiet: the ordinary open takes over
      {"openFileTrans", EACCES, false},
      {"writeFileTrans", EPERM, false},  // (the HSM layer's 5 means a full destination)
      {"setAMCTime", EIO, false},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " " + std::to_string(c.error));
    const std::string dest = base + "/hsm-dest" + std::to_string(run);
    ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dest + "/hsm").c_str(), 0755), 0);
    // An old stub where the data goes.
    const std::string over = dest + "/hsm/over";
    env.writeFile(over, "");
    ASSERT_EQ(::setxattr(over.c_str(), QXHSMStandInDriver::stubAttribute(), "old", 3, 0), 0);
    struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, over.c_str(), old, 0), 0);
    ASSERT_TRUE(QXHSMStandInDriver::install(dest));
    if (*c.operation) QXHSMStandInDriver::failNext(c.operation, c.error);

    const KyRestoreHostResult result =
        restore(env.path("archives"), dest, kOptions | kOptSparse, ++run);
    EXPECT_EQ(result.exitStatus == 0, c.restored) << result.error;
    if (c.restored) {
      EXPECT_EQ(KyTestEnv::readFile(over), data + std::string(8192, '\0'));
      struct stat st;
      ASSERT_EQ(::lstat(over.c_str(), &st), 0);
      EXPECT_EQ(st.st_mtime, static_cast<time_t>(kWhen));
      const std::string stub = attributeOf(dest + "/hsm/stub", QXHSMStandInDriver::stubAttribute());
      EXPECT_EQ(stub, "stub-bytes" + std::string(1024 - 10, '\0'));
      // A stub keeps its first 1024 bytes, and no more is held.
      EXPECT_EQ(attributeOf(dest + "/hsm/long-stub", QXHSMStandInDriver::stubAttribute()),
                pattern(1024, 'l'));
      EXPECT_GE(QXHSMStandInDriver::calls("storeStub"), 1);
      EXPECT_GE(QXHSMStandInDriver::calls("startWatch"), 1);
    } else {
      ASSERT_EQ(result.failedItems.size(), 1u);
      EXPECT_NE(result.failedItems.front().find("/hsm/over"), std::string::npos)
          << result.failedItems.front();
    }
    if (!*c.operation) {
      // The transparent route: the data written through the driver, the trailing hole's last
      // byte too, the times set there, and the stub turned into the data.
      EXPECT_EQ(attributeOf(over, QXHSMStandInDriver::stubAttribute()), "<none>");
      EXPECT_EQ(QXHSMStandInDriver::calls("openFileTrans"), 1);
      EXPECT_GE(QXHSMStandInDriver::calls("writeFileTrans"), 2);
      EXPECT_GE(QXHSMStandInDriver::calls("seekFileTrans"), 2);
      EXPECT_EQ(QXHSMStandInDriver::calls("finish"), 1);
      EXPECT_GE(QXHSMStandInDriver::calls("setAMCTime"), 2);
    }
    QXHSMStandInDriver::uninstall();
  }
}

// A cache-database restore: its folders get the cache-database folder object, and the folders
// the restore makes above them take their mode and owner; the destination, which one of its
// folders maps onto, keeps its own.
TEST_F(ObjectStepsTest, CacheDatabaseFoldersComeBackThroughTheirOwnObject) {
  Item top{"/%CACHEDB%/db", 040750};
  top.longPath = top.path;
  Item sub{"/%CACHEDB%/db/sub", 040700};
  sub.longPath = sub.path;
  sub.uid = 1234;
  sub.gid = 2345;
  Item file{"/%CACHEDB%/db/sub/f", 0100640, "cache"};
  file.longPath = file.path;
  writeStream(env.path("archives"), {top, sub, file});
  if (HasFatalFailure()) return;
  // The destination is there, root's; the stream's "sub" maps onto it.
  const std::string dest = base + "/cache";
  ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dest.c_str(), 0755), 0);
  const KyRestoreHostResult result =
      restore(env.path("archives"), dest, kOptions, 0, {"/%CACHEDB%/db"});
  ASSERT_EQ(result.exitStatus, 0) << result.error;
  EXPECT_TRUE(result.failedItems.empty()) << result.failedItems.front();
  // Restored with their modes and times; each folder went through the cache-database folder
  // object, which judges the folders above it from its cache path (the path the session gave
  // it) against its destination.
  struct stat st;
  ASSERT_EQ(::lstat((dest + "/db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_mtime, static_cast<time_t>(kWhen));
  // The destination keeps its owner and mode: the folder item laid over it gives it nothing.
  ASSERT_EQ(::lstat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_gid, ::getegid());
  EXPECT_EQ(KyTestEnv::readFile(dest + "/f"), "cache");
  const std::string judged =
      "isDirectChildDir called with csToPath [/%CACHEDB%/db] csToPathPhys [" + dest + "/db]";
  bool found = false;
  for (const std::string& line : KyTestEnv::readLines(env.logPath())) {
    found = found || line.find(judged) != std::string::npos;
  }
  EXPECT_TRUE(found) << "the folder's cache path was not judged";
}

}  // namespace
