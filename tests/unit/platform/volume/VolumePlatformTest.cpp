// The volume group on real loop devices: device component, mount table, remount rules, the
// process runner, the device configuration file and archive unpacking.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "KyTestEnv.h"
#include "LoopDevice.h"
#include "volume/BlockDeviceConfigReaderWriter.h"
#include "volume/C7zip.h"
#include "volume/KYVolume.h"
#include "volume/KyMntTab.h"
#include "volume/KyProcess.h"

namespace {

// Judges the volume code by its effects outside the objects: exit codes and captured streams,
// bytes in the image file behind a loop device, the kernel's mounts and files on disk.
// LoopVolumeTest supplies a 16 MiB device and skips its tests where loop devices cannot be used;
// the other tests need no device. Order matters most around mounts: a volume is opened, Lock takes
// its mounts down and remembers them, and Unlock needs that memory to put them back.
TEST(KyProcessTest, RunsArgumentsWithoutAShell) {
  std::string out, err;
  // Shell syntax in an argument stays one literal argument.
  EXPECT_EQ(0, KyProcess::system({"printf", "%s|", "a; echo injected", "$(id)"}, out, err));
  // printf reuses its format for each further argument, so two arguments give two fields, each
  // ended by a bar. A shell would have run echo and id instead.
  EXPECT_EQ("a; echo injected|$(id)|", out);
  EXPECT_EQ(3, KyProcess::system({"sh", "-c", "echo oops >&2; exit 3"}, out, err));
  EXPECT_EQ("oops\n", err);
  EXPECT_EQ(-1, KyProcess::system({"no-such-program-kyvol"}, out, err));
  // The exact match also shows that err is replaced on each call: "oops" from the run before is
  // gone.
  EXPECT_EQ("no-such-program-kyvol: not found", err);
}

// Expects the device nodes to be absent. Calls made on a volume after its failed Open must report
// failure through their results, with 0 as the block size and the raw size.
TEST(KYVolumeTest, FilterAndRawDevicesFailCleanly) {
  EXPECT_EQ(0, KYVolume::isQXBFDevice("/dev/qxbf/qxbf3"));
  KYVolumeUnix filter("/dev/qxbf/qxbf3");
  EXPECT_EQ(0, filter.Open());
  EXPECT_STREQ("open(/dev/qxbf/qxbf3): No such file or directory", filter.GetErrorString());
  EXPECT_EQ(0, filter.SetChangeBitmaps(0, 0));
  unsigned char record[KY_VOLUME_INFO_RECORD_SIZE];
  EXPECT_FALSE(filter.GetDeviceInfo(record, sizeof record));
  KYVolumeUnix raw("/dev/raw/raw1");
  EXPECT_EQ(0, raw.Open());
  EXPECT_EQ(0UL, raw.GetBlockSize());
  EXPECT_EQ(0, getRawSize("/dev/raw/raw1"));
  std::string underlying;
  int result = 0;
  EXPECT_FALSE(KyQxbfUnderlyingDevice(3, underlying, result));
}

// The whole text must equal a listed type, so "ext4,ro" cannot carry an option in with the type.
// The machine's kernel must already list ext4 for the first check to hold.
TEST(KYVolumeTest, RemountTypeMustBeKnownToTheKernel) {
  EXPECT_TRUE(KyIsKernelFileSystemType("ext4"));
  EXPECT_TRUE(KyIsKernelFileSystemType("tmpfs"));
  EXPECT_FALSE(KyIsKernelFileSystemType("nosuchfs"));
  EXPECT_FALSE(KyIsKernelFileSystemType("ext4,ro"));
  EXPECT_FALSE(KyIsKernelFileSystemType(""));
}

// A skip or a failed assertion in SetUp keeps the test body from running, so the tests may use
// loop_ unchecked. Members are destroyed in reverse order: the device goes before env_, which
// holds its image path.
class LoopVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = LoopDevice::skipReason();
    if (!why.empty()) GTEST_SKIP() << why;
    loop_.reset(new LoopDevice(env_.path("disk.img"), 16 << 20));
    ASSERT_FALSE(loop_->device().empty()) << loop_->error();
  }
  KyTestEnv env_;
  std::unique_ptr<LoopDevice> loop_;
};

// With 512-byte blocks, three blocks (1536 bytes) go to offset 4096 and the 100-byte tail to 5632,
// right behind them, so a single comparison of 1636 bytes covers both writes.
TEST_F(LoopVolumeTest, WritesBlocksAndAShortTailAtTheirOffsets) {
  KYVolumeUnix volume(loop_->device());
  ASSERT_EQ(1, volume.Open()) << volume.GetErrorString();
  const unsigned long bs = volume.GetBlockSize();
  ASSERT_GT(bs, 0UL);
  std::vector<char> data(3 * bs + 100);
  // As 7 is odd, the pattern repeats only after 256 bytes, and a shift by fewer bytes shows up.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 1);
  unsigned long long written = 0;
  ASSERT_EQ(1, volume.WriteBlocks(8 * bs, 3, data.data(), written));
  EXPECT_EQ(3 * bs, written);
  ASSERT_EQ(1, volume.WriteBytes(11 * bs, data.data() + 3 * bs, 100, written));
  EXPECT_EQ(0, volume.IsPendingIO());
  EXPECT_FALSE(volume.HadWriteError());
  // Read from the backing file, not through the device, so the data must have got that far.
  std::string image = readWholeFile(env_.path("disk.img"));
  ASSERT_EQ(static_cast<size_t>(16 << 20), image.size());
  EXPECT_EQ(0, std::memcmp(image.data() + 8 * bs, data.data(), data.size()));
  // The block just before the written range must still hold zeros.
  EXPECT_EQ(std::string(bs, '\0'), image.substr(7 * bs, bs));

  // Counted in 512-byte sectors: 16777216 / 512 = 32768.
  EXPECT_EQ((16 << 20) / 512, getRawSize(loop_->device().c_str()));
  unsigned long long sectors = 0, bytes = 0;
  ASSERT_EQ(1, GetDeviceSize_Internal(loop_->device(), sectors, bytes));
  EXPECT_EQ(static_cast<unsigned long long>(16 << 20), bytes);
  EXPECT_EQ(0, GetDeviceSize_Internal(env_.path("missing"), sectors, bytes));
}

TEST_F(LoopVolumeTest, LockUnmountsAndUnlockMountsBackWithTheGivenTypeAndOptions) {
  ASSERT_EQ(0, runProgram({"mkfs.ext4", "-q", "-F", loop_->device()}));
  const std::string dir = env_.path("mnt");
  TestMount mount(loop_->device(), dir, "ext4");
  ASSERT_TRUE(mount.ok());
  EXPECT_EQ(loop_->device(), getrawdev(dir));
  EXPECT_EQ(loop_->device(), getrawdev(dir + "/"));
  // An ordinary folder that is no mount point gives the empty text.
  EXPECT_EQ("", getrawdev(env_.dir()));
  EXPECT_EQ(std::vector<std::string>{dir}, KyMountPointsOfDevice(loop_->device()));

  KYVolumeUnix volume(loop_->device());
  ASSERT_EQ(1, volume.Open());
  ASSERT_NE(0, volume.Lock()) << volume.GetErrorString();
  EXPECT_TRUE(LoopDevice::mountPointsOf(loop_->device()).empty());
  // Lock keeps the mount points it took down; Unlock works from this list.
  EXPECT_EQ(std::vector<std::string>{dir}, volume.GetUnmountedMountPoints());

  // A type the kernel does not list is refused and the device stays unmounted.
  EXPECT_EQ(0, volume.Unlock("nosuchfs", "noatime"));
  EXPECT_STREQ(("mount(" + loop_->device() + "): file-system type 'nosuchfs' is not one the " +
                "kernel lists")
                   .c_str(),
               volume.GetErrorString());
  EXPECT_TRUE(LoopDevice::mountPointsOf(loop_->device()).empty());

  // This works only because the refused Unlock kept the remembered mount point. _netdev is a mark
  // for user-space tools, not an ext4 option, and must not make the mount fail.
  ASSERT_NE(0, volume.Unlock("ext4", "noatime,ro,_netdev")) << volume.GetErrorString();
  KyMntTab::Entry entry = LoopDevice::mountAt(dir);
  EXPECT_EQ("ext4", entry.fsType);
  EXPECT_NE(std::string::npos, entry.options.find("noatime")) << entry.options;
  // "ro" has to open the option text; a match further on could come from another option, such as
  // errors=remount-ro.
  EXPECT_EQ(0u, entry.options.find("ro")) << entry.options;
  EXPECT_TRUE(volume.GetUnmountedMountPoints().empty());

  // The plain unlock puts back the type and options the mount had.
  ASSERT_NE(0, volume.Lock());
  ASSERT_NE(0, volume.Unlock());
  // entry was read before the second Lock, so the options must survive a full unmount and mount.
  EXPECT_EQ(entry.options, LoopDevice::mountAt(dir).options);
}

TEST(BlockDeviceConfigTest, RoundTripsDevicesAndRejectsBrokenLines) {
  KyTestEnv env;
  const std::string path = env.path("BlockDeviceConfig.kyf");
  BlockDeviceConfigReaderWriter writer;
  ASSERT_FALSE(writer.InitWrite(path).IsError());
  BackupDeviceInfo first;
  first.m_sourceVolName = "/data";
  first.m_secondName = "/dev/sdb1";
  first.m_fsType = "ext4";
  first.m_mountOpts = "noatime,user_xattr";
  // 2 to the power of 40 does not fit in 32 bits, so a narrowed field would lose it.
  first.m_numbers[0] = 1ULL << 40;
  BackupDeviceInfo second;
  second.m_enabled = 0;
  // Fields are separated by tabs and records by line ends, so these characters must be escaped to
  // come back unchanged.
  second.m_sourceVolName = "/odd\tname\\with\nbreaks";
  ASSERT_FALSE(writer.WriteBackupDevice(first).IsError());
  ASSERT_FALSE(writer.WriteBackupDevice(second).IsError());
  // Closed before the file is examined and read by a second object.
  ASSERT_FALSE(writer.Close().IsError());
  struct stat st {};
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  BlockDeviceConfigReaderWriter reader;
  ASSERT_FALSE(reader.InitRead(path).IsError());
  BackupDeviceInfo a, b, c;
  ASSERT_FALSE(reader.ReadNextBackupDevice(a).IsError());
  EXPECT_TRUE(a.IsValid());
  EXPECT_EQ("/data", a.GetSourceVolName());
  EXPECT_EQ("ext4", a.GetFSType());
  EXPECT_EQ("noatime,user_xattr", a.GetMountOpts());
  EXPECT_EQ(1ULL << 40, a.m_numbers[0]);
  ASSERT_FALSE(reader.ReadNextBackupDevice(b).IsError());
  // A disabled record is read without an error and keeps its fields; only IsValid tells it apart.
  EXPECT_FALSE(b.IsValid());  // disabled
  EXPECT_EQ("/odd\tname\\with\nbreaks", b.GetSourceVolName());
  // The end of the file is also reported as an error, and the record passed in stays invalid.
  CZuError end = reader.ReadNextBackupDevice(c);
  EXPECT_TRUE(end.IsError());
  EXPECT_FALSE(c.IsValid());
  EXPECT_EQ("", c.GetFSType());  // a record not filled gives the empty text

  // The last escape is a tab followed by "ext4", so the line has four fields: 1, /data, x and
  // ext4.
  env.writeFile(path, "1\t/data\tx\text4\n");
  ASSERT_FALSE(reader.InitRead(path).IsError());
  CZuError broken = reader.ReadNextBackupDevice(a);
  ASSERT_TRUE(broken.IsError());
  EXPECT_NE(std::string::npos, std::string(broken.AsString().c_str()).find("line 1"));
  EXPECT_TRUE(reader.InitRead(env.path("missing")).IsError());
}

TEST(C7zipTest, ExtractsIntoTheFolderAndRefusesEntriesOutsideIt) {
  KyTestEnv env;
  env.writeFile(env.path("src/BlockDeviceConfig.kyf"), "config text\n");
  const std::string archivePath = env.path("config.7z");
  C7zip zip(env.dir(), 2);
  ASSERT_FALSE(zip.Initialize().IsError());
  ASSERT_FALSE(zip.CreateArchive(archivePath, {env.path("src/BlockDeviceConfig.kyf")}).IsError());
  // The same call again must fail, because the archive now exists.
  EXPECT_TRUE(zip.CreateArchive(archivePath, {env.path("src/BlockDeviceConfig.kyf")}).IsError());
  ::mkdir(env.path("out").c_str(), 0700);
  ASSERT_FALSE(zip.ExtractFilesFromArchive(archivePath, env.path("out")).IsError());
  // The entry is stored under its bare file name, without the "src" folder.
  EXPECT_EQ("config text\n", readWholeFile(env.path("out/BlockDeviceConfig.kyf")));

  // An archive whose entry climbs out of the folder.
  const std::string evil = env.path("evil.7z");
  archive* a = archive_write_new();
  archive_write_set_format_7zip(a);
  ASSERT_EQ(ARCHIVE_OK, archive_write_open_filename(a, evil.c_str()));
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "../escaped");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0600);
  archive_entry_set_size(e, 3);
  archive_write_header(a, e);
  archive_write_data(a, "bad", 3);
  archive_entry_free(e);
  // The archive must be complete on disk before the extraction opens it.
  archive_write_close(a);
  archive_write_free(a);
  ::mkdir(env.path("out2").c_str(), 0700);
  EXPECT_TRUE(zip.ExtractFilesFromArchive(evil, env.path("out2")).IsError());
  struct stat st {};
  // Seen from "out2", "../escaped" would land here, beside the target folder.
  EXPECT_NE(0, ::stat(env.path("escaped").c_str(), &st));
  EXPECT_TRUE(zip.ExtractFilesFromArchive(env.path("missing.7z"), env.path("out2")).IsError());
}

}  // namespace
