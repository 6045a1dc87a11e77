// What stands at an item's name when the unconditional-overwrite option is given: a FIFO or a
// device node replaces a file there (never taking it as the node) and fails over a folder; a
// symbolic link fails over a folder instead of removing its tree. Another name of what was in
// the way, outside the destination, never changes.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "FsRestoreNodeObject.h"
#include "FsRestoreSymlink.h"
#include "ObjectFixture.h"

namespace {

constexpr unsigned long kCodeOpenFailure = 0x17000017;
constexpr unsigned long kOptUnconditional = 0x4;
constexpr unsigned long long kLater = 2000000000;  // the backup copy is newer than what is there

class InTheWayTest : public ObjectFixture {
 protected:
  // Runs an object of any kind through open, data chunks and close.
  template <class Kind>
  Outcome run(const std::string& path, QXFileHeader h, const std::vector<std::string>& chunks) {
    factory->beginItemResult();
    factory->m_fileName = path;
    factory->m_fileNameA = path;
    Kind item(&h, factory.get());
    Outcome out;
    out.opened = item.openObject();
    out.processed = item.isFileProcessed();
    if (out.opened == 1) {
      for (const std::string& c : chunks) {
        if (item.writeData(const_cast<char*>(c.data()), static_cast<int>(c.size())) != 1) {
          out.wrote = 0;
        }
      }
      out.closed = item.closeObject();
    }
    out.code = factory->getErrCode();
    return out;
  }
};

// Each row: what is in the way of a FIFO item, whether the node may be made, and the outcome.
// The victim is another name (outside the destination) of the file in the way, or the folder's
// contents; it keeps its content and mode.
TEST_F(InTheWayTest, ASpecialFileNeverTakesAFileOrFolderInTheWayAsItself) {
  struct Row {
    const char* what;
    bool folder;     // a folder in the way, else a file
    bool mayCreate;  // nCreateRawDeviceOnRestore
    bool restored;   // the item is restored (the name is then the FIFO)
  };
  const std::vector<Row> rows = {
      {"a file in the way, nodes may be made: replaced", false, true, true},
      {"a folder in the way, nodes may be made: the item fails", true, true, false},
      {"a file in the way, no node may be made: the item fails", false, false, false},
      {"a folder in the way, no node may be made: the item fails", true, false, false},
  };
  const std::string outside = env.path("outside");
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    env.setSetting("FileSystemAgent", "nCreateRawDeviceOnRestore", row.mayCreate ? "1" : "0");
    makeFactory(kOptUnconditional);
    const std::string path = dest + "/node" + std::to_string(n);
    const std::string victim = outside + "/victim" + std::to_string(n++);
    if (row.folder) {
      ASSERT_EQ(::mkdir(path.c_str(), 0750), 0);
      env.writeFile(path + "/inside", "inside");
    } else {
      env.writeFile(victim, "victim");
      ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
      ASSERT_EQ(::link(victim.c_str(), path.c_str()), 0);
    }
    const Outcome out = run<FsRestoreSpecial>(path, fileHeader(0, 010644, kLater), {});
    EXPECT_EQ(out.restored(), row.restored) << std::hex << out.code;
    if (row.restored) {
      EXPECT_EQ(out.code, 0u);
      EXPECT_TRUE(S_ISFIFO(lstatOf(path).st_mode));
    } else {
      EXPECT_EQ(out.code, kCodeOpenFailure);
    }
    if (row.folder) {
      const struct stat st = lstatOf(path);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0750u);
      EXPECT_EQ(KyTestEnv::readFile(path + "/inside"), "inside");
    } else {
      const struct stat st = lstatOf(victim);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(KyTestEnv::readFile(victim), "victim");
    }
  }
}

// A symbolic link over a folder fails the item and leaves the folder's tree whole, also with the
// unconditional-overwrite option and also when another file system is mounted in the tree.
TEST_F(InTheWayTest, ALinkOverAFolderFailsAndTheTreeStays) {
  struct Row {
    const char* what;
    bool mounted;  // a tmpfs mounted below the folder (root only)
  };
  const std::vector<Row> rows = {
      {"a folder with files", false},
      {"a folder with a mounted file system inside", true},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.mounted && ::geteuid() != 0) continue;
    makeFactory(kOptUnconditional);
    const std::string path = dest + "/tree" + std::to_string(n++);
    env.writeFile(path + "/inside", "inside");
    const std::string mnt = path + "/mnt";
    struct Unmount {
      std::string dir;
      ~Unmount() {
        if (!dir.empty()) ::umount2(dir.c_str(), MNT_DETACH);
      }
    } unmount;
    if (row.mounted) {
      ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
      ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k"), 0)
          << std::strerror(errno);
      unmount.dir = mnt;
      env.writeFile(mnt + "/victim", "victim");
    }
    const Outcome out = run<FsRestoreSymlink>(path, fileHeader(0, 0120777, kLater), {"target"});
    EXPECT_FALSE(out.restored());
    EXPECT_EQ(out.code, kCodeOpenFailure);
    EXPECT_TRUE(S_ISDIR(lstatOf(path).st_mode));
    EXPECT_EQ(KyTestEnv::readFile(path + "/inside"), "inside");
    if (row.mounted) {
      EXPECT_EQ(KyTestEnv::readFile(mnt + "/victim"), "victim");
    }
  }
}

}  // namespace
