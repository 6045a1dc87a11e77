// The volume writer on real loop devices.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "VolumeTestSupport.h"

namespace {

constexpr unsigned int kEventTooSmall = 0x4600001F;
constexpr unsigned int kEventNotMountedBack = 0x46000041;

class KYVIRestoreVolumeTest : public VolumeFixture {};

// Files of known content, made into an ext4 image with mkfs.ext4 -d.
void makeSourceTree(KyTestEnv& env, std::vector<std::pair<std::string, std::string>>& files) {
  files = {
      {"empty", ""},
      {"one", "x"},
      {"text.txt", "hello volume image\n"},
      {"dir/nested/block", std::string(4096, 'b')},
      {"dir/odd", VolumeFixture::randomImage(1 << 20 | 3, 7)},
      {"big.bin", VolumeFixture::randomImage(3 << 20, 11)},
  };
  for (const auto& f : files) env.writeFile(env.path("tree/" + f.first), f.second);
}

TEST_F(KYVIRestoreVolumeTest, Ext4ImageWrittenByExtentsIsCheckedRemountedAndEqual) {
  SKIP_WITHOUT_LOOP_DEVICES();
  std::vector<std::pair<std::string, std::string>> files;
  makeSourceTree(env_, files);
  const std::string sourceImage = env_.path("source.img");
  ASSERT_EQ(0, runProgram({"mkfs.ext4", "-q", "-F", "-b", "4096", "-d", env_.path("tree"),
                           sourceImage, "24M"}));
  const std::string image = readWholeFile(sourceImage);
  ASSERT_EQ(24u << 20, image.size());

  // The destination holds another file system, mounted where the volume is to be restored.
  auto loop = newLoop("dest.img", 32 << 20);
  ASSERT_EQ(0, runProgram({"mkfs.ext2", "-q", "-F", loop->device()}));
  const std::string mountPoint = env_.path("restore-here");
  TestMount before(loop->device(), mountPoint, "ext2");
  ASSERT_TRUE(before.ok());

  const std::string source = "/dev/kysrc1";
  makeFactory(source, mountPoint);
  auto volume = makeVolume(source, image.size());
  ASSERT_TRUE(volume);
  EXPECT_EQ(mountPoint, volume->getDestPath());
  volume->SetDeviceConfigFile(source, writeConfig(source, "ext4", "noatime,nodiratime"));

  ASSERT_EQ(1, volume->openObject());
  EXPECT_EQ(loop->device(), volume->getRawDevicePath());
  EXPECT_EQ(1, volume->getMountedFlag());
  // Unmounted before the first write.
  EXPECT_TRUE(LoopDevice::mountPointsOf(loop->device()).empty());

  // Extents of uneven sizes, written out of order, at their own offsets.
  std::vector<std::pair<size_t, size_t>> extents;
  for (size_t offset = 0, n = 0; offset < image.size(); ++n) {
    size_t size = std::min<size_t>(image.size() - offset, 700000 + 4096 * (n % 5) + 517 * n);
    extents.push_back({offset, size});
    offset += size;
  }
  std::reverse(extents.begin(), extents.end());
  std::swap(extents[1], extents[extents.size() - 2]);
  ASSERT_TRUE(writeExtents(*volume, image, extents, 65536));

  ASSERT_EQ(1, volume->closeObject());
  EXPECT_FALSE(volume->isVolumeOpen());
  EXPECT_TRUE(LogCapture::contains("successfully run cmd=fsck -a " + loop->device()));
  EXPECT_TRUE(LogCapture::contains("Config Available for Src[/dev/kysrc1]"));
  EXPECT_EQ(0u, eventCount(kEventNotMountedBack));

  // Mounted again where it was, with the type it holds now and the flags its mount had; the
  // configuration file's options are named, not used.
  KyMntTab::Entry entry = LoopDevice::mountAt(mountPoint);
  ASSERT_EQ(mountPoint, entry.mountDir);
  EXPECT_EQ("ext4", entry.fsType);
  EXPECT_EQ(std::string::npos, entry.options.find("noatime")) << entry.options;
  EXPECT_NE(std::string::npos, entry.options.find("relatime")) << entry.options;
  ASSERT_EQ(1u, volume->getCloseWarnings().size());
  EXPECT_EQ(0u, volume->getCloseWarnings()[0].find(
                    "the backup's mount options noatime,nodiratime were not used: " +
                    loop->device() + " came back with the options it had before the restore"))
      << volume->getCloseWarnings()[0];
  for (const auto& f : files) {
    EXPECT_EQ(f.second, readWholeFile(mountPoint + "/" + f.first)) << f.first;
  }
  EXPECT_EQ(0, ::umount2(mountPoint.c_str(), 0));
  std::string fsckOut;
  EXPECT_EQ(0, runProgram({"fsck.ext4", "-n", "-f", loop->device()}, &fsckOut)) << fsckOut;
}

// A destination smaller than the source fails the open; equal and bigger ones pass.
TEST_F(KYVIRestoreVolumeTest, DestinationSizeCheck) {
  SKIP_WITHOUT_LOOP_DEVICES();
  env_.setSetting("FileSystemAgent", "dDisableFsck", "1");
  const long long dest = 8 << 20;
  struct Row {
    long long sourceBytes;
    int opened;
    const char* log;  // line expected, "" for none of the two
  } rows[] = {
      {dest + 1, 0, "is Smaller then the source volume <Src Size 8388609  Dst 8388608>"},
      {dest, 1, ""},
      {dest - 1, 1, "is bigger then the source volume <Src Size 8388607  Dst 8388608>"},
  };
  auto loop = newLoop("dest.img", dest);
  makeFactory("/dev/kysrc2", loop->device());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sourceBytes);
    LogCapture::clear();
    KyJournal::clear();
    auto volume = makeVolume("/dev/kysrc2", row.sourceBytes);
    EXPECT_EQ(row.opened, volume->openObject());
    EXPECT_EQ(row.opened == 1, volume->isVolumeOpen());
    EXPECT_EQ(row.opened ? 0u : 1u, eventCount(kEventTooSmall));
    if (*row.log) {
      EXPECT_TRUE(
          LogCapture::contains(std::string("The Dest Volume ") + loop->device() + " " + row.log));
    } else {
      EXPECT_FALSE(LogCapture::contains("then the source volume"));
    }
    if (row.opened) {
      EXPECT_EQ(1, volume->closeObject());
    }
  }
}

TEST_F(KYVIRestoreVolumeTest, DestinationThatIsNotADeviceFails) {
  env_.writeFile(env_.path("plain"), "not a device");
  makeFactory("/dev/kysrc3", env_.path("plain"));
  auto volume = makeVolume("/dev/kysrc3", 4096);
  EXPECT_EQ(0, volume->openObject());
  EXPECT_TRUE(LogCapture::contains("could not find mountpoint for device=" + env_.path("plain")));
  EXPECT_TRUE(LogCapture::contains("Not a block/char special device " + env_.path("plain")));
  EXPECT_EQ(0, volume->closeObject());

  makeFactory("/dev/kysrc3", env_.path("missing"));
  volume = makeVolume("/dev/kysrc3", 4096);
  EXPECT_EQ(0, volume->openObject());
  EXPECT_TRUE(LogCapture::contains("stat failied for path=" + env_.path("missing") + " errno=2"));
}

// A device path that is mounted is unmounted for the restore and mounted again at close, with
// its own type and options when the configuration file has no entry for the volume.
TEST_F(KYVIRestoreVolumeTest, MountedDevicePathIsUnmountedAndMountedBack) {
  SKIP_WITHOUT_LOOP_DEVICES();
  auto loop = newLoop("dest.img", 16 << 20);
  ASSERT_EQ(0, runProgram({"mkfs.ext4", "-q", "-F", loop->device()}));
  const std::string mountPoint = env_.path("live");
  TestMount live(loop->device(), mountPoint, "ext4", MS_NOATIME);
  ASSERT_TRUE(live.ok());
  const std::string optionsBefore = LoopDevice::mountAt(mountPoint).options;

  makeFactory("/dev/kysrc4", loop->device());
  auto volume = makeVolume("/dev/kysrc4", 16 << 20);
  volume->SetDeviceConfigFile("/dev/kysrc4", writeConfig("/dev/elsewhere", "ext4", "ro"));
  ASSERT_EQ(1, volume->openObject());
  EXPECT_EQ(1, volume->getMountedFlag());
  EXPECT_TRUE(LoopDevice::mountPointsOf(loop->device()).empty());
  // Rewrite the first 1 MiB with what is there: the file system stays intact.
  std::string head = readWholeFile(loop->device()).substr(0, 1 << 20);
  ASSERT_TRUE(writeExtents(*volume, head, {{0, head.size()}}, 1 << 20));
  ASSERT_EQ(1, volume->closeObject());
  EXPECT_EQ(optionsBefore, LoopDevice::mountAt(mountPoint).options);
  EXPECT_EQ(0u, eventCount(kEventNotMountedBack));
}

TEST_F(KYVIRestoreVolumeTest, RawDeviceMappingEntries) {
  makeFactory("/dev/kysrc11", "");
  struct Row {
    const char* mapping;
    const char* key;
    const char* device;  // "" when the key is not mapped
  } rows[] = {
      {"/mnt/a,/dev/raw/raw1", "/mnt/a", ""},  // no "|": no entry
      {"/mnt/a,/dev/raw/raw1|", "/mnt/a", "/dev/raw/raw1"},
      {"/mnt/a,/dev/raw/raw1|", "/mnt/a/", "/dev/raw/raw1"},  // keys normalised
      {"/mnt/a,/dev/x,/dev/y|", "/mnt/a", ""},                // three parts: skipped
      {"/mnt/a,/dev/x|/mnt/a,/dev/y|/mnt/b,/dev/z|tail", "/mnt/a", "/dev/x"},  // first kept
      {"/mnt/a,/dev/x|/mnt/a,/dev/y|/mnt/b,/dev/z|tail", "/mnt/b", "/dev/z"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mapping);
    auto volume = makeVolume("/dev/kysrc11", 1);
    volume->SetRawDevMapping(row.mapping);
    EXPECT_EQ(row.device, volume->getRawDeviceNameFromMap(row.key));
  }
}

TEST_F(KYVIRestoreVolumeTest, FinalShortBlockIsWritten) {
  SKIP_WITHOUT_LOOP_DEVICES();
  env_.setSetting("FileSystemAgent", "dDisableFsck", "0");  // any value disables the check
  auto loop = newLoop("dest.img", 2 << 20);
  const std::string image = randomImage((1 << 20) + 100, 3);
  makeFactory("/dev/kysrc5", loop->device());
  auto volume = makeVolume("/dev/kysrc5", image.size());
  ASSERT_EQ(1, volume->openObject());
  EXPECT_EQ(0, volume->openObject());  // a second open changes nothing
  EXPECT_TRUE(volume->isVolumeOpen());
  ASSERT_TRUE(writeExtents(*volume, image, {{0, image.size()}}, 4095));
  EXPECT_GT(volume->dataInBuffer(), 0UL);
  ASSERT_EQ(1, volume->closeObject());
  EXPECT_TRUE(LogCapture::contains("disabled FSCK for volume " + loop->device()));
  EXPECT_EQ(0, volume->closeObject());  // a second close touches no device
  EXPECT_EQ(0UL, volume->dataInBuffer());
  std::string device = readWholeFile(loop->device());
  EXPECT_TRUE(device.compare(0, image.size(), image) == 0);
  EXPECT_EQ(std::string(100, '\0'), device.substr(image.size(), 100));
}

// One table: a random image fed in pieces of several sizes across extents of several layouts
// lands on the device byte for byte.
TEST_F(KYVIRestoreVolumeTest, PiecesAcrossExtentsCompareEqual) {
  SKIP_WITHOUT_LOOP_DEVICES();
  env_.setSetting("FileSystemAgent", "dDisableFsck", "1");
  const size_t kImage = (1 << 20) + 3 * 4096 + 1234;
  const std::string image = randomImage(kImage, 42);
  auto loop = newLoop("dest.img", 4 << 20);
  const unsigned long bs = 512;  // the loop device's logical block size
  struct Layout {
    const char* name;
    std::vector<std::pair<size_t, size_t>> extents;
  };
  std::vector<Layout> layouts(2);
  layouts[0].name = "3 blocks";
  for (size_t off = 0; off < kImage; off += 3 * bs) {
    layouts[0].extents.push_back({off, std::min<size_t>(3 * bs, kImage - off)});
  }
  layouts[1].name = "uneven";
  for (size_t off = 0, n = 1; off < kImage; ++n) {
    size_t size = std::min<size_t>(kImage - off, (n * 7919) % 200000 + 1);
    layouts[1].extents.push_back({off, size});
    off += size;
  }
  // Odd positions first, then even ones: every extent starts at a moved offset.
  for (Layout& l : layouts) {
    std::vector<std::pair<size_t, size_t>> reordered;
    for (size_t i = 1; i < l.extents.size(); i += 2) reordered.push_back(l.extents[i]);
    for (size_t i = 0; i < l.extents.size(); i += 2) reordered.push_back(l.extents[i]);
    l.extents = reordered;
  }
  const size_t pieces[] = {1, 4095, bs, 1 << 20};
  makeFactory("/dev/kysrc6", loop->device());
  for (const Layout& layout : layouts) {
    for (size_t piece : pieces) {
      SCOPED_TRACE(std::string(layout.name) + ", piece " + std::to_string(piece));
      // Start every row from a device full of a pattern the image does not have.
      {
        std::ofstream wipe(loop->device(), std::ios::binary);
        std::string fill(4 << 20, '\xA5');
        wipe.write(fill.data(), static_cast<std::streamsize>(fill.size()));
      }
      auto volume = makeVolume("/dev/kysrc6", kImage);
      ASSERT_EQ(1, volume->openObject());
      ASSERT_TRUE(writeExtents(*volume, image, layout.extents, piece));
      ASSERT_EQ(1, volume->closeObject());
      std::string device = readWholeFile(loop->device());
      ASSERT_EQ(static_cast<size_t>(4 << 20), device.size());
      EXPECT_TRUE(device.compare(0, kImage, image) == 0);
      EXPECT_EQ(std::string(16, '\xA5'), device.substr(kImage, 16));
    }
  }
}

// A block size above 32768 is not mistaken for a full disk: the buffer holds two blocks.
TEST_F(KYVIRestoreVolumeTest, LargeBlockSizeIsWritten) {
  SKIP_WITHOUT_LOOP_DEVICES();
  env_.setSetting("FileSystemAgent", "dDisableFsck", "1");
  auto loop = newLoop("dest.img", 2 << 20);
  KYVolumeUnix::OverrideBlockSize(65536);
  const std::string image = randomImage(5 * 65536 + 10, 5);
  makeFactory("/dev/kysrc7", loop->device());
  auto volume = makeVolume("/dev/kysrc7", image.size());
  ASSERT_EQ(1, volume->openObject());
  ASSERT_TRUE(writeExtents(*volume, image, {{0, 40000}, {40000, image.size() - 40000}}, 30000));
  EXPECT_GE(volume->getBufferSize(), 2u * 65536);
  ASSERT_EQ(1, volume->closeObject());
  EXPECT_TRUE(readWholeFile(loop->device()).compare(0, image.size(), image) == 0);
}

// A device that failed to open is never flushed, checked, unlocked or remounted.
TEST_F(KYVIRestoreVolumeTest, DeviceThatNeverOpenedIsNotClosed) {
  makeFactory("/dev/kysrc8", "/dev/qxbf/qxbf3");
  auto volume = makeVolume("/dev/kysrc8", 4096);
  EXPECT_EQ(0, volume->openObject());
  EXPECT_TRUE(LogCapture::contains("failed to open kyvolume object for vol=/dev/qxbf/qxbf3"));
  EXPECT_EQ(0, volume->openObject());
  LogCapture::clear();
  EXPECT_EQ(0, volume->closeObject());
  EXPECT_FALSE(LogCapture::contains("fsck"));
  EXPECT_FALSE(LogCapture::contains("Clearing the Inode Cache"));
  EXPECT_EQ(0, volume->writeData(const_cast<char*>("x"), 1));
  EXPECT_TRUE(LogCapture::contains("volume object is NULL"));
}

// A multi-node restore leaves the volume to the other nodes but writes its own last bytes.
TEST_F(KYVIRestoreVolumeTest, DistributedCloseWritesTheBufferedRest) {
  SKIP_WITHOUT_LOOP_DEVICES();
  auto loop = newLoop("dest.img", 1 << 20);
  const std::string image = randomImage(70000, 9);
  makeFactory("/dev/kysrc9", "/mnt/kynode/");
  factory_->setDistributedBackupCopyParams("/mnt/kynode," + loop->device() + "|", "/nonexistent");
  auto volume = makeVolume("/dev/kysrc9", image.size());
  EXPECT_EQ(loop->device(), volume->getRawDeviceNameFromMap("/mnt/kynode"));
  ASSERT_EQ(1, volume->openObject());
  EXPECT_EQ(loop->device(), volume->getRawDevicePath());
  ASSERT_TRUE(writeExtents(*volume, image, {{0, image.size()}}, 70000));
  ASSERT_EQ(1, volume->closeObject());
  EXPECT_FALSE(LogCapture::contains("fsck"));
  EXPECT_TRUE(readWholeFile(loop->device()).compare(0, image.size(), image) == 0);
}

// The hold-marker in /tmp counts only when root owns it and others cannot write it.
class MarkerClock : public ManualClock {
 public:
  void sleepMilliseconds(int64_t ms) override {
    ManualClock::sleepMilliseconds(ms);
    if (ms == 2000) ::unlink("/tmp/kyvirestore.sleep");
  }
};

TEST_F(KYVIRestoreVolumeTest, SleepMarkerHoldsTheOpenOnlyWhenTrusted) {
  SKIP_WITHOUT_LOOP_DEVICES();
  struct stat st {};
  if (::lstat("/tmp/kyvirestore.sleep", &st) == 0) GTEST_SKIP() << "a hold marker exists";
  env_.setSetting("FileSystemAgent", "dDisableFsck", "1");
  auto loop = newLoop("dest.img", 1 << 20);
  makeFactory("/dev/kysrc10", loop->device());
  MarkerClock clock;
  ScopedKyClock scoped(&clock);
  struct Row {
    mode_t mode;
    bool holds;
  } rows[] = {{0666, false}, {0644, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    LogCapture::clear();
    int fd = ::open("/tmp/kyvirestore.sleep", O_WRONLY | O_CREAT | O_EXCL, row.mode);
    ASSERT_GE(fd, 0);
    ::fchmod(fd, row.mode);
    ::close(fd);
    auto volume = makeVolume("/dev/kysrc10", 4096);
    int64_t sleepsBefore = clock.sleepCount();
    EXPECT_EQ(1, volume->openObject());
    EXPECT_EQ(row.holds ? 1 : 0, clock.sleepCount() - sleepsBefore);
    EXPECT_EQ(row.holds, LogCapture::contains("remove /tmp/kyvirestore.sleep to proceed further"));
    ::unlink("/tmp/kyvirestore.sleep");
    EXPECT_EQ(1, volume->closeObject());
  }
}

}  // namespace

namespace {

class KYVIRestoreVolumeFailureTest : public VolumeFixture {};

// A remount type from the backup that is not what the device holds fails the close with the
// cause, and the volume is mounted back as what it holds, with the flags its own mount had: a
// crafted configuration item never decides how the destination is mounted.
TEST_F(KYVIRestoreVolumeFailureTest, RemountTypeThatTheDeviceDoesNotHoldFailsTheClose) {
  SKIP_WITHOUT_LOOP_DEVICES();
  env_.setSetting("FileSystemAgent", "dDisableFsck", "1");
  struct Row {
    const char* type;
    const char* options;
  };
  const Row rows[] = {{"nosuchfs", "rw"}, {"tmpfs", "size=1m"}, {"bind", "bind,rw,suid,exec"}};
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    auto loop = newLoop("dest" + std::to_string(n) + ".img", 8 << 20);
    ASSERT_EQ(0, runProgram({"mkfs.ext4", "-q", "-F", loop->device()}));
    const std::string mountPoint = env_.path("mnt" + std::to_string(n));
    TestMount mounted(loop->device(), mountPoint, "ext4", MS_NOSUID | MS_NODEV | MS_NOEXEC);
    ASSERT_TRUE(mounted.ok());
    const std::string source = "/dev/kysrc3" + std::to_string(n++);
    makeFactory(source, mountPoint);
    auto volume = makeVolume(source, 8 << 20);
    volume->SetDeviceConfigFile(source, writeConfig(source, row.type, row.options));
    ASSERT_EQ(1, volume->openObject());
    EXPECT_EQ(0, volume->closeObject());
    EXPECT_EQ(volume->getFailureCause(), std::string("the backup names file-system type '") +
                                             row.type + "' but " + loop->device() + " holds ext4")
        << volume->getFailureCause();
    const KyMntTab::Entry entry = LoopDevice::mountAt(mountPoint);
    EXPECT_EQ(entry.fsType, "ext4");
    const std::string options = "," + entry.options + ",";
    for (const char* flag : {",nosuid,", ",nodev,", ",noexec,"}) {
      EXPECT_NE(options.find(flag), std::string::npos) << entry.options;
    }
    EXPECT_FALSE(volume->isVolumeOpen());
  }
}

// The last buffered bytes cannot be written at close (the device shrank under the restore):
// the volume holds a mix of old and new data, so it is neither checked nor mounted again, and
// the close fails with both facts as its cause.
TEST_F(KYVIRestoreVolumeFailureTest, FailedFinalWriteLeavesTheVolumeUnmountedAndSaysSo) {
  SKIP_WITHOUT_LOOP_DEVICES();
  env_.setSetting("FileSystemAgent", "dDisableFsck", "1");
  auto loop = newLoop("dest.img", 16 << 20);
  ASSERT_EQ(0, runProgram({"mkfs.ext4", "-q", "-F", loop->device(), "8M"}));
  const std::string mountPoint = env_.path("mnt");
  TestMount mounted(loop->device(), mountPoint, "ext4", MS_NOSUID);
  ASSERT_TRUE(mounted.ok());
  makeFactory("/dev/kysrc32", mountPoint);
  auto volume = makeVolume("/dev/kysrc32", 16 << 20);
  ASSERT_EQ(1, volume->openObject());
  // Data up to the device's end, less than a full slot: it stays buffered until the close.
  std::string tail = randomImage((64 << 10) + 300, 3);
  volume->setCurrentOffset((16 << 20) - tail.size());
  ASSERT_EQ(1, volume->writeData(&tail[0], static_cast<int>(tail.size())));
  ASSERT_EQ(tail.size(), volume->dataInBuffer());
  ASSERT_EQ(0, ::truncate(env_.path("dest.img").c_str(), 12 << 20));
  ASSERT_EQ(0, runProgram({"losetup", "-c", loop->device()}));

  EXPECT_EQ(0, volume->closeObject());
  const std::string cause = volume->getFailureCause();
  EXPECT_EQ(0u, cause.find("writing the last 65836 bytes at offset 16711380 of " + loop->device() +
                           " failed"))
      << cause;
  EXPECT_NE(std::string::npos,
            cause.find(mountPoint +
                       " holds a mix of old and new data: it was not checked or repaired and is "
                       "left unmounted (it was mounted at " +
                       mountPoint + ")"))
      << cause;
  EXPECT_TRUE(LoopDevice::mountPointsOf(loop->device()).empty());
  EXPECT_FALSE(volume->isVolumeOpen());
}

// A device write that fails while later data is still arriving (the device shrank under the
// restore) is the writer's failure all the same: a later write or the close says so, naming
// the offset of the write that failed, and what was written before it is on the device.
TEST_F(KYVIRestoreVolumeFailureTest, AWriteThatFailsWhileDataStillArrivesFailsTheVolume) {
  SKIP_WITHOUT_LOOP_DEVICES();
  env_.setSetting("FileSystemAgent", "dDisableFsck", "1");
  auto loop = newLoop("dest.img", 16 << 20);
  makeFactory("/dev/kysrc33", loop->device());
  auto volume = makeVolume("/dev/kysrc33", 16 << 20);
  ASSERT_EQ(1, volume->openObject());
  ASSERT_EQ(0, ::truncate(env_.path("dest.img").c_str(), 4 << 20));
  ASSERT_EQ(0, runProgram({"losetup", "-c", loop->device()}));
  const std::string image = randomImage(12 << 20, 8);
  volume->setCurrentOffset(0);
  bool refused = false;
  for (size_t at = 0; at < image.size() && !refused; at += 65536) {
    refused = volume->writeData(const_cast<char*>(image.data() + at), 65536) != 1;
  }
  const std::string atOffset = "at offset " + std::to_string(4 << 20);
  if (refused) {
    EXPECT_NE(std::string::npos, volume->getLastWriteError().find(atOffset))
        << volume->getLastWriteError();
  }
  EXPECT_EQ(0, volume->closeObject());
  const std::string cause = volume->getFailureCause();
  EXPECT_EQ(0u,
            cause.find("writing 1048576 bytes " + atOffset + " of " + loop->device() + " failed: "))
      << cause;
  const std::string device = readWholeFile(loop->device());
  ASSERT_EQ(static_cast<size_t>(4 << 20), device.size());
  // The volume failed: its first 4096 bytes (where a superblock lies) were never written.
  EXPECT_TRUE(device.substr(0, 4096) == std::string(4096, '\0'));
  EXPECT_TRUE(device.substr(4096) == image.substr(4096, (4 << 20) - 4096));
}

// A writer that failed (its open, a write, its close) is never opened again: what the failure
// left the destination as stays, and nothing of the device is taken a second time.
TEST_F(KYVIRestoreVolumeFailureTest, AWriterThatFailedIsNeverOpenedAgain) {
  SKIP_WITHOUT_LOOP_DEVICES();
  env_.setSetting("FileSystemAgent", "dDisableFsck", "1");
  auto small = newLoop("small.img", 1 << 20);
  auto plain = newLoop("plain.img", 1 << 20);
  auto live = newLoop("live.img", 8 << 20);
  ASSERT_EQ(0, runProgram({"mkfs.ext4", "-q", "-F", live->device()}));
  const std::string mountPoint = env_.path("mnt");
  TestMount mounted(live->device(), mountPoint, "ext4");
  ASSERT_TRUE(mounted.ok());
  struct Row {
    const char* how;
    std::string dest;
    unsigned long long sourceBytes;
    const char* configType;  // the backup's type at close ("" : no configuration)
  };
  const Row rows[] = {
      {"an open (the device is too small)", small->device(), 2 << 20, ""},
      {"a write (past the device's end)", plain->device(), 1 << 20, ""},
      {"a close (the backup's type is not the device's)", mountPoint, 8 << 20, "nosuchfs"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.how);
    KyJournal::clear();
    const std::string source = "/dev/kysrc4" + std::to_string(n++);
    makeFactory(source, row.dest);
    auto volume = makeVolume(source, row.sourceBytes);
    if (*row.configType) {
      volume->SetDeviceConfigFile(source, writeConfig(source, row.configType, "rw"));
    }
    if (volume->openObject() == 1) {
      if (*row.configType == '\0') {
        const std::string data = randomImage(2 << 20, 5);
        volume->setCurrentOffset(0);
        EXPECT_EQ(0,
                  volume->writeData(const_cast<char*>(data.data()), static_cast<int>(data.size())));
      }
      EXPECT_EQ(0, volume->closeObject());
    }
    const size_t tooSmall = eventCount(kEventTooSmall);
    EXPECT_EQ(0, volume->openObject());
    EXPECT_FALSE(volume->isVolumeOpen());
    EXPECT_EQ(tooSmall, eventCount(kEventTooSmall)) << "the failed open was tried again";
    // The volume mounted back by the failed close stays mounted.
    EXPECT_EQ("ext4", LoopDevice::mountAt(mountPoint).fsType);
  }
}

// Data past the end of the device is a failed write, never a success.
TEST_F(KYVIRestoreVolumeFailureTest, WritePastTheDeviceEndFails) {
  SKIP_WITHOUT_LOOP_DEVICES();
  env_.setSetting("FileSystemAgent", "dDisableFsck", "1");
  auto loop = newLoop("dest.img", 1 << 20);
  makeFactory("/dev/kysrc31", loop->device());
  auto volume = makeVolume("/dev/kysrc31", 1 << 20);
  ASSERT_EQ(1, volume->openObject());
  volume->setCurrentOffset((1 << 20) - 512);
  const std::string data = randomImage(4 << 20, 1);
  EXPECT_EQ(0, volume->writeData(const_cast<char*>(data.data()), static_cast<int>(data.size())));
  EXPECT_TRUE(LogCapture::contains("failed to write"));
  EXPECT_EQ(0, volume->closeObject());
}

}  // namespace
