// Volume backups of a mounted loop device: the configuration item names the mount, a read-write
// mount is warned about, and the extents written back give a volume that mounts with the same
// files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>

#include "ArchiveWriter.h"
#include "KyarcTestReader.h"
#include "LoopDevice.h"
#include "VolumeBackup.h"
#include "volume/BlockDeviceConfigReaderWriter.h"

using kybackup::ArchiveWriter;
using kybackup::CatalogueEntry;
using kybackup::VolumeBackup;
using kybackup::VolumeBackupResult;
using kybackup_test::ReadArchiveFile;
using kybackup_test::ReadBuffer;
using kybackup_test::RunProgram;
using kybackup_test::TempDir;

namespace {

// Formats an image with ext4 from a small folder, attaches it as a loop device, mounts that device
// and backs it up while mounted. The archive is then taken apart into the configuration text and a
// map of extents; the text goes through the configuration reader, and the extents are written to a
// second loop device for checking and mounting. The fixture's members carry the source device, the
// archive folder and the diagnostics from setup to the test bodies. The read-write case stops
// after the backup and checks only its result and the diagnostics.
void WriteFile(const std::string& path, const std::string& data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
}

// Items of the archive: the configuration text and the extents by offset.
void ReadBack(const std::string& dir, std::string& config, std::map<uint64_t, std::string>& extents,
              uint64_t& volumeBytes) {
  std::vector<CatalogueEntry> catalogue;
  std::string error;
  ASSERT_TRUE(kybackup::ReadCatalogue(dir, catalogue, error)) << error;
  for (const CatalogueEntry& e : catalogue) {
    // The archive file is read again for each entry; the item begins at the buffer whose file
    // offset equals the one in the catalogue.
    std::vector<ReadBuffer> buffers =
        ReadArchiveFile(dir + "/" + std::to_string(e.archiveFileId) + ".kyarc", &error);
    ASSERT_EQ(error, "");
    size_t at = 0;
    while (at < buffers.size() && buffers[at].fileOffset != e.offset) ++at;
    ASSERT_LT(at, buffers.size());
    ASSERT_EQ(buffers[at].header.type, PL_FS_HDR);
    const uint8_t* h = buffers[at].payload.data();
    std::string data;
    // Starts just after the header and stops at the first buffer that is not data, so an item
    // without data gives an empty string.
    for (++at; at < buffers.size() && buffers[at].header.type == PL_DATA; ++at) {
      ASSERT_TRUE(buffers[at].crcOk);
      data.append(buffers[at].payload.begin(), buffers[at].payload.end());
    }
    if (e.path == "/BlockDeviceConfig.kyf") {
      config = data;
    } else {
      volumeBytes = PlGetU64(h + 56);
      // Keyed by the extent's offset in the volume, so the map hands extents back in ascending
      // order; a second extent at the same offset would replace the first.
      extents[PlGetU64(h + 80)] = data;
    }
  }
}

class VolumeBackupDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = LoopDevice::skipReason();
    // A skip in SetUp also keeps the test body from running, so no test reaches the null loop_.
    if (!why.empty()) GTEST_SKIP() << why;
    files_ = tmp_.sub("files");
    ASSERT_EQ(mkdir(files_.c_str(), 0755), 0);
    WriteFile(files_ + "/a", std::string(200000, 'a'));
    WriteFile(files_ + "/b", "bee\n");
    std::string image = tmp_.sub("source.img");
    std::string output;
    ASSERT_EQ(RunProgram({"mkfs.ext4", "-F", "-q", "-d", files_, image, "32M"}, &output), 0)
        << output;
    // Attached only after mkfs.ext4 has created and filled the image.
    loop_.reset(new LoopDevice(image));
    ASSERT_EQ(loop_->error(), "");
    out_ = tmp_.sub("out");
    ASSERT_EQ(mkdir(out_.c_str(), 0755), 0);
  }

  VolumeBackupResult Backup() {
    ArchiveWriter writer(out_);
    VolumeBackup backup(writer, diagnostics_);
    VolumeBackupResult r = backup.run(loop_->device());
    // The archive has to be finished before ReadBack opens it.
    writer.finish();
    return r;
  }

  TempDir tmp_;
  std::string files_;                 // what the volume holds
  // Declared after tmp_ and so destroyed before it, while the folder with its image still exists.
  std::unique_ptr<LoopDevice> loop_;  // the source volume
  std::string out_;                   // the archive folder
  std::ostringstream diagnostics_;    // problem lines
};

TEST_F(VolumeBackupDeviceTest, MountedReadOnlyVolumeComesBackWithItsFilesAndMount) {
  std::string mountPoint = tmp_.sub("mnt");
  TestMount mount(loop_->device(), mountPoint, "ext4", MS_RDONLY);
  ASSERT_TRUE(mount.ok());
  VolumeBackupResult r = Backup();
  EXPECT_EQ(diagnostics_.str(), "");
  ASSERT_EQ(r.problems, 0u);
  EXPECT_TRUE(r.layout.fromBitmap);

  std::string config;
  std::map<uint64_t, std::string> extents;
  uint64_t volumeBytes = 0;
  ReadBack(out_, config, extents, volumeBytes);
  EXPECT_EQ(volumeBytes, 32u << 20);

  std::string configPath = tmp_.sub("BlockDeviceConfig.kyf");
  WriteFile(configPath, config);
  BlockDeviceConfigReaderWriter reader;
  ASSERT_FALSE(reader.InitRead(configPath).IsError());
  BackupDeviceInfo info;
  ASSERT_FALSE(reader.ReadNextBackupDevice(info).IsError());
  EXPECT_EQ(info.GetSourceVolName(), loop_->device());
  EXPECT_EQ(info.m_secondName, mountPoint);
  EXPECT_EQ(info.GetFSType(), "ext4");
  // The comma is part of the match, so a longer option that merely begins with "ro" does not pass.
  EXPECT_EQ(info.GetMountOpts().substr(0, 3), "ro,");
  struct stat st;
  ASSERT_EQ(stat(loop_->device().c_str(), &st), 0);
  // st_rdev is the number of the loop device itself; st_dev would be that of the file system
  // holding its node.
  EXPECT_EQ(info.m_numbers[6], major(st.st_rdev));
  EXPECT_EQ(info.m_numbers[7], minor(st.st_rdev));

  // Written back onto a second device, the volume checks clean and holds the same files.
  std::string copyImage = tmp_.sub("copy.img");
  // Sized from the extent headers, so the offsets in the archive fit the copy exactly as they fit
  // the source.
  LoopDevice copy(copyImage, static_cast<long long>(volumeBytes));
  ASSERT_EQ(copy.error(), "");
  int fd = open(copy.device().c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  for (const auto& kv : extents) {
    ASSERT_EQ(pwrite(fd, kv.second.data(), kv.second.size(), static_cast<off_t>(kv.first)),
              static_cast<ssize_t>(kv.second.size()));
  }
  // Pushes the cached writes to the device and reports a late write error here, before e2fsck and
  // the mount read it.
  ASSERT_EQ(fsync(fd), 0);
  close(fd);
  std::string output;
  // -f checks even a file system marked clean, and -n answers no to every repair, so damage shows
  // in the exit code and is not mended.
  EXPECT_EQ(RunProgram({"e2fsck", "-fn", copy.device()}, &output), 0) << output;
  std::string copyMount = tmp_.sub("copy-mnt");
  TestMount mounted(copy.device(), copyMount, "ext4", MS_RDONLY);
  ASSERT_TRUE(mounted.ok());
  for (std::string name : {"a", "b"}) {
    EXPECT_EQ(kybackup_test::ReadWholeFile(copyMount + "/" + name),
              kybackup_test::ReadWholeFile(files_ + "/" + name))
        << name;
  }
}

TEST_F(VolumeBackupDeviceTest, ReadWriteMountIsWarnedAboutButNotAProblem) {
  std::string mountPoint = tmp_.sub("mnt");
  TestMount mount(loop_->device(), mountPoint, "ext4");
  ASSERT_TRUE(mount.ok());
  VolumeBackupResult r = Backup();
  EXPECT_EQ(r.problems, 0u);
  // The whole stream is compared, so a second warning or any problem line fails the test as well.
  EXPECT_EQ(diagnostics_.str(), "kybackup: warning: " + loop_->device() +
                                    " is mounted read-write at " + mountPoint +
                                    "; blocks may change while they are read\n");
}

}  // namespace
