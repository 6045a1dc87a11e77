// The exported volume entry points driven by another program: kyvolwrite (tools/kyvolwrite),
// built here against the installed library only, writes a volume image onto a mounted loop
// device with the size check, the job manager's update and the backup's downloaded device
// configuration, as a host of another product would.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "KyTestEnv.h"
#include "LoopDevice.h"
#include "jobs/KYJobClient.h"
#include "msgfw/CNMessageBase.h"
#include "volume/BlockDeviceConfigReaderWriter.h"
#include "volume/C7zip.h"

namespace {

constexpr long long kMiB = 1024LL * 1024;
constexpr long long kBackupJob = 5101;
constexpr unsigned long long kRestoreJob = 9101;

class VolumeEntryPointsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = LoopDevice::skipReason();
    if (!why.empty()) GTEST_SKIP() << why;
    if (runProgram({"mkfs.ext4", "-V"}) != 0) GTEST_SKIP() << "needs mkfs.ext4";
    env.setSetting("Base", "sCSHOSTNAME", "kycs.example");
    env.setSetting("Base", "dMEROVIATEMPDIR", env.path("tmp"));
    env.setSetting("BlockLevelCatalog", "sCatalogDirectory", env.path("catalogue"));
    ::mkdir(env.path("tmp").c_str(), 0700);
  }

  // Installs the build into a prefix of this test and builds kyvolwrite from there alone; its
  // path, or "" with the failure recorded.
  std::string buildTool() {
    const std::string prefix = env.path("prefix");
    std::string out;
    if (runProgram({"cmake", "--install", KY_BINARY_DIR, "--prefix", prefix}, &out) != 0) {
      ADD_FAILURE() << out;
      return "";
    }
    std::vector<std::string> configure = {"cmake",
                                          "-S",
                                          std::string(KY_SOURCE_DIR) + "/tools/kyvolwrite",
                                          "-B",
                                          prefix + "/build",
                                          "-DCMAKE_PREFIX_PATH=" + prefix,
                                          std::string("-DCMAKE_CXX_COMPILER=") + KY_CXX_COMPILER,
                                          "-DCMAKE_BUILD_TYPE=Debug",
                                          std::string("-DCMAKE_CXX_FLAGS=") + KY_HOST_FLAGS,
                                          std::string("-DCMAKE_EXE_LINKER_FLAGS=") + KY_HOST_FLAGS};
    if (std::string(KY_CXX_LAUNCHER).size() > 0) {
      configure.push_back(std::string("-DCMAKE_CXX_COMPILER_LAUNCHER=") + KY_CXX_LAUNCHER);
    }
    if (runProgram(configure, &out) != 0 ||
        runProgram({"cmake", "--build", prefix + "/build", "-j4"}, &out) != 0) {
      ADD_FAILURE() << out;
      return "";
    }
    return prefix + "/build/kyvolwrite";
  }

  // The snapshot list of the backup of `volume` (`bytes` long), with the download switched on.
  static std::string snapList(const std::string& volume, long long bytes) {
    Prx::VolumeLevelSnapJobInfo info;
    info.setint64(1, 1, 0);
    info.setint64(2, 2, 1);
    info.setint64(3, 3, 0);
    info.setstring(4, 4, "kycs.example");
    Prx::SnapJobDetails job;
    job.setint64(1, 1, kBackupJob);
    job.setint64(3, 3, 100);
    info.addlistobject(5, 8, job);
    Prx::VolumeSizeInfo size;
    size.setstring(1, 1, volume);
    size.setint64(5, 5, bytes);
    size.setint64(6, 6, 1);
    info.addlistobject(6, 9, size);
    info.setint64(15, 15, 1);
    std::string text;
    info.serialize(text);
    return text;
  }

  // What the backup left: its job's record at the job manager and the downloaded form of its
  // device configuration in its catalogue.
  void storeBackup(const std::string& volume, long long bytes) {
    JobManager::BlockLvlBkpJob backup;
    backup.setint64(1, 1, 1);
    backup.setint64(3, 3, 1);
    JobManager::BlockLvlVolumeInfo v;
    v.setstring(1, 1, volume);
    v.setint64(6, 6, bytes);
    v.setint64(7, 7, 1);
    v.setint64(10, 10, 1);
    backup.addlistobject(13, 19, v);
    JobManager::BkpJobDetailsXml details;
    details.setobject(16, 16, backup);
    std::string text;
    details.serialize(text);
    KYBkpJobClient client;
    ASSERT_EQ(client.init("kycs.example", kBackupJob, 1, 4, false, nullptr), 1);
    ASSERT_EQ(client.setXmlBlob(text, 0), 1);
    const std::string config = env.path("BlockDeviceConfig.kyf");
    BlockDeviceConfigReaderWriter writer;
    ASSERT_FALSE(writer.InitWrite(config).IsError());
    BackupDeviceInfo info;
    info.m_sourceVolName = volume;
    info.m_fsType = "ext4";
    ASSERT_FALSE(writer.WriteBackupDevice(info).IsError());
    ASSERT_FALSE(writer.Close().IsError());
    const std::string folder =
        env.path("catalogue/" + std::to_string(kBackupJob) + "/BlockLevelCatalog");
    env.writeFile(folder + "/placeholder", "");
    ASSERT_FALSE(C7zip(env.dir(), 2)
                     .CreateArchive(folder + "/BlockDeviceConfig.kyf.7z", {config})
                     .IsError());
  }

  KyTestEnv env{2};
};

// The tool restores a volume through the entry points onto a mounted destination, named by its
// mount point and by a link whose path holds a raw-device name: the mounted device is unmounted
// and claimed for the writes, checked, mounted back, and the job manager told of the volume. A
// destination too small is refused by the size check before anything is written.
TEST_F(VolumeEntryPointsE2E, AnotherProgramRestoresAVolumeThroughTheEntryPoints) {
  const std::string tool = buildTool();
  ASSERT_FALSE(tool.empty());
  const std::string volume = "/dev/kyvolsrc";
  env.writeFile(env.path("tree/hello.txt"), "written by another program\n");
  std::string out;
  ASSERT_EQ(
      runProgram({"mkfs.ext4", "-q", "-F", "-d", env.path("tree"), env.path("image"), "8M"}, &out),
      0)
      << out;
  const long long bytes = 8 * kMiB;
  storeBackup(volume, bytes);
  env.writeFile(env.path("snaplist"), snapList(volume, bytes));
  ASSERT_EQ(::mkdir(env.path("links").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(env.path("links/dev").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(env.path("links/dev/raw").c_str(), 0755), 0);

  struct Row {
    const char* what;
    long long destBytes;
    bool throughRawLink;  // the destination is a link .../dev/raw/raw1 to the device
    int status;
    const char* says;
  } rows[] = {
      {"mount point", 12 * kMiB, false, 0, "job manager updated"},
      {"raw-named link to the mounted device", 12 * kMiB, true, 0, "unmounted for the writes"},
      {"too small", 4 * kMiB, false, 1, "the size check of"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string name = "dest" + std::to_string(++n);
    LoopDevice dest(env.path(name + ".img"), row.destBytes);
    ASSERT_TRUE(dest.error().empty()) << dest.error();
    ASSERT_EQ(runProgram({"mkfs.ext4", "-q", "-F", dest.device()}, &out), 0) << out;
    const std::string mountPoint = env.path(name + "mnt");
    TestMount mounted(dest.device(), mountPoint, "ext4");
    ASSERT_TRUE(mounted.ok());
    std::string target = mountPoint;
    if (row.throughRawLink) {
      target = env.path("links/dev/raw/raw" + std::to_string(n));
      ASSERT_EQ(::symlink(dest.device().c_str(), target.c_str()), 0);
    }
    const std::string blob =
        env.jobResultsDir() + "/jobmanager/" + std::to_string(kRestoreJob) + ".xml";
    ::unlink(blob.c_str());
    EXPECT_EQ(runProgram({tool, "--snap-list", env.path("snaplist"), "--job-id",
                          std::to_string(kRestoreJob), "--source", volume, "--dest", target,
                          "--image", env.path("image")},
                         &out),
              row.status)
        << out;
    EXPECT_NE(out.find(row.says), std::string::npos) << out;
    // Whatever happened, the destination is mounted where it was.
    EXPECT_EQ(LoopDevice::mountPointsOf(dest.device()), std::vector<std::string>{mountPoint});
    if (row.status != 0) {
      EXPECT_EQ(KyTestEnv::readFile(mountPoint + "/hello.txt"), "");
      EXPECT_NE(::access(blob.c_str(), F_OK), 0);
      continue;
    }
    EXPECT_EQ(KyTestEnv::readFile(mountPoint + "/hello.txt"), "written by another program\n");
    JobManager::RstJobDetailsXml details;
    ASSERT_EQ(details.unserialize(KyTestEnv::readFile(blob)), 0) << KyTestEnv::readFile(blob);
    ASSERT_TRUE(details.getobject(7));
    const auto reported = details.getobject(7)->getlistobject(19);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0]->getstring(1), volume);
    const std::string log = KyTestEnv::readFile(env.logPath());
    EXPECT_NE(
        log.find("successfully run cmd=fsck -a " + (row.throughRawLink ? target : dest.device())),
        std::string::npos);
  }
}

}  // namespace
