// The factory's destination checks, parent-folder resets and the restart file on real file
// systems of this machine: ext4 on a loop device with a tmpfs mounted inside it, a read-only
// mount and a full one. Needs root and loop devices (label `root`).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "../FactoryTestSupport.h"
#include "FclRestore.h"
#include "FclRestoreUNIX.h"
#include "FsRestoreRestart.h"
#include "FsRestoreStatistics.h"
#include "KyTestEnv.h"
#include "LoopDevice.h"
#include "fs/KyRestoreFs.h"
#include "log/LogWriter.h"

using factorytest::SourcePath;
using factorytest::TableOrder;
using factorytest::TempDir;

namespace {

std::unique_ptr<FsRestoreUnixObjectsFactory> makeFactory(const std::vector<SourcePath>& paths,
                                                         const std::string& dest,
                                                         unsigned long options, FclRestore* owner) {
  FSRSrcPath* table = factorytest::makeTable(paths, TableOrder::kAsGiven);
  std::string destCopy = dest;
  return std::make_unique<FsRestoreUnixObjectsFactory>(
      nullptr, table, static_cast<int>(paths.size()), &destCopy[0], options, owner);
}

// Fills the file system of `dir` until it has no space left; false when it never fills.
bool fill(const std::string& dir) {
  const std::string path = dir + "/filler";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<char> block(4096, 'f');
  bool full = false;
  for (int i = 0; i < 1 << 20 && !full; ++i) {
    full = ::write(fd, block.data(), block.size()) < 0 && errno == ENOSPC;
  }
  // Single bytes until even they do not fit.
  while (full && ::write(fd, block.data(), 1) == 1) {
  }
  ::close(fd);
  return full;
}

class RealFileSystemsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = LoopDevice::skipReason();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_FALSE(m_tmp.path().empty());
    LogCapture::clear();
  }

  // Unmounts a test's mount, letting go first the destination's descriptor that an out-of-place
  // factory holds for the job (until the next one), which would keep the mount busy.
  struct ReleaseThenUnmount {
    void operator()(TestMount* mount) const {
      KyRestoreFs::ConfineBelow("");
      delete mount;
    }
  };
  // A tmpfs of `size` mounted at <tmp>/<name>.
  std::unique_ptr<TestMount, ReleaseThenUnmount> tmpfs(const std::string& name,
                                                       const std::string& size,
                                                       unsigned long flags = 0) {
    const std::string dir = m_tmp.path() + "/" + name;
    const std::string data = "size=" + size + ",mode=0700";
    std::unique_ptr<TestMount, ReleaseThenUnmount> made(
        new TestMount("tmpfs", dir, "tmpfs", flags, data.c_str()));
    EXPECT_TRUE(made->ok()) << "tmpfs at " << dir;
    return made;
  }

  KyTestEnv m_env;  // settings (agent directory) and log capture
  TempDir m_tmp;    // mount points and images
};

TEST_F(RealFileSystemsTest, Ext4AndTmpfsAreNeitherLustreNorNfs) {
  LoopDevice loop(m_tmp.path() + "/ext4.img", 32LL << 20);
  ASSERT_FALSE(loop.device().empty()) << loop.error();
  std::string out;
  ASSERT_EQ(runProgram({"mkfs.ext4", "-q", "-F", loop.device()}, &out), 0) << out;
  const std::string ext4 = m_tmp.path() + "/ext4";
  TestMount ext4Mount(loop.device(), ext4, "ext4");
  ASSERT_TRUE(ext4Mount.ok());
  ASSERT_EQ(::mkdir((ext4 + "/sub").c_str(), 0700), 0);
  TestMount inner("tmpfs", ext4 + "/sub", "tmpfs", 0, "size=1m");
  ASSERT_TRUE(inner.ok());
  // An out-of-place factory holds its destination's descriptor for the job (until the next
  // one): let it go once the factories are gone, before the mounts are taken down.
  struct DestinationReleased {
    ~DestinationReleased() { KyRestoreFs::ConfineBelow(""); }
  } released;

  // The machine's table as the factory loads it: both mounts, the deeper one first.
  auto inPlace =
      makeFactory({{(ext4 + "/a").c_str(), 1}, {(ext4 + "/sub/b").c_str(), 1}}, "", 0, nullptr);
  inPlace->getLogicalVolumeList();
  int ext4At = -1;
  int tmpfsAt = -1;
  int i = 0;
  for (const KyMntTab::Entry& e : inPlace->m_mountedVolumes) {
    if (e.mountDir == ext4) {
      ext4At = i;
      EXPECT_EQ(e.fsType, "ext4");
    }
    if (e.mountDir == ext4 + "/sub") {
      tmpfsAt = i;
      EXPECT_EQ(e.fsType, "tmpfs");
    }
    ++i;
  }
  ASSERT_GE(ext4At, 0);
  ASSERT_GE(tmpfsAt, 0);
  EXPECT_LT(tmpfsAt, ext4At);

  for (const std::string& item : {ext4 + "/a/f", ext4 + "/sub/b/f", std::string("/etc/hosts")}) {
    EXPECT_FALSE(inPlace->CheckIfDestinationPathIsInLustre(item)) << item;
    EXPECT_FALSE(inPlace->CheckIfDestinationPathIsNFS(item)) << item;
  }
  FclRestore session;
  session.m_setParams = new FSRSetParams();
  session.m_setParams->destination = strdup((ext4 + "/sub").c_str());
  auto outOfPlace = makeFactory({{"/data", 0}}, ext4 + "/sub", 0x8, &session);
  EXPECT_FALSE(outOfPlace->CheckIfDestinationPathIsInLustre(ext4 + "/sub/data/f"));
  EXPECT_FALSE(outOfPlace->CheckIfDestinationPathIsNFS(ext4 + "/sub/data/f"));
}

TEST_F(RealFileSystemsTest, ResetsOnAReadOnlyMountFailQuietly) {
  auto ro = tmpfs("ro", "1m");
  const std::string dest = m_tmp.path() + "/ro";
  auto factory = makeFactory({{"/data", 0}}, dest, 0x8, nullptr);
  ASSERT_EQ(::mkdir((dest + "/data").c_str(), 0700), 0);
  ASSERT_EQ(::mount("tmpfs", dest.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr), 0);
  factory->resetMkdirPermOwnerGroup(dest + "/data", 0, 0755, 0, 0);
  EXPECT_EQ(factorytest::modeOf(dest + "/data"), 0700u);  // read-only: unchanged
  EXPECT_TRUE(LogCapture::contains("complete for reset path"));
}

TEST_F(RealFileSystemsTest, RestartFileOnReadOnlyAndFullFileSystems) {
  // Read-only: the file cannot be made, init says so and the session would run without it.
  auto ro = tmpfs("ro", "1m", MS_RDONLY);
  m_env.setSetting("FileSystemAgent", "dAGENTDIR", m_tmp.path() + "/ro/agent");
  FsRestoreStatistics stats(0);
  {
    FsRestoreRestart restart;
    EXPECT_EQ(restart.init(1, 10, &stats), 0);
    EXPECT_TRUE(LogCapture::contains("Restart folder [" + m_tmp.path() +
                                     "/ro/agent/RestoreRestart/1/10] is not used: mkdir("));
  }

  // Full: the write fails and is tried again once there is space.
  auto full = tmpfs("full", "64k");
  const std::string agent = m_tmp.path() + "/full/agent";
  m_env.setSetting("FileSystemAgent", "dAGENTDIR", agent);
  FsRestoreRestart restart;
  ASSERT_EQ(restart.init(1, 11, &stats), 1);
  ASSERT_TRUE(fill(m_tmp.path() + "/full"));
  stats.setCurrFileSize(0x100000);
  stats.fileSucceeded();
  EXPECT_EQ(restart.updateRestartInfo("/data/one"), 0);
  EXPECT_TRUE(LogCapture::contains("from writing [1040] bytes"));
  EXPECT_EQ(restart.flush(), 0);
  ASSERT_EQ(::unlink((m_tmp.path() + "/full/filler").c_str()), 0);
  EXPECT_EQ(restart.updateRestartInfo("/data/one"), 1);
  FsRestoreStatistics later(0);
  FsRestoreRestart next;
  ASSERT_EQ(next.init(1, 11, &later), 1);
  EXPECT_EQ(next.getRestartFileNum(), 1u);
  EXPECT_STREQ(next.getRestartFileName(), "/data/one");
}

TEST_F(RealFileSystemsTest, ParentFoldersOfAWorkstationRestoreGetTheDestinationOwner) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give folders another owner";
  }
  TempDir tmp;
  const std::string dest = tmp.path() + "/restore";
  ASSERT_EQ(::mkdir(dest.c_str(), 0700), 0);
  struct Case {
    const char* name;
    bool workstation;  // the session runs on a personal workstation
    uid_t uid;         // owner the parents get
  };
  const Case cases[] = {
      {"workstation: the destination owner", true, 4321},
      {"server: the item's owner", false, 1234},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sub = dest + "/run" + std::to_string(++n);
    FclRestore session;
    session.m_personalWorkstation = c.workstation;
    session.m_internal->SetRestoreDestinationUIDGID(4321, 4322);
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    FSRSrcPath* table = factorytest::makeTable({{"/data", 0}}, TableOrder::kAsGiven);
    std::string destCopy = sub;
    FsRestoreUnixObjectsFactory factory(nullptr, table, 1, &destCopy[0], 0x8, &session);
    // Made by the restore, after it began.
    ASSERT_EQ(::mkdir((sub + "/data").c_str(), 0700), 0);
    factory.resetMkdirPermOwnerGroup(sub + "/data", 0, 0750, 1234, 1235);
    struct stat st {};
    ASSERT_EQ(::stat((sub + "/data").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.uid);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    // The folder that existed when the restore began keeps its owner.
    ASSERT_EQ(::stat(sub.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
  }
}

}  // namespace
