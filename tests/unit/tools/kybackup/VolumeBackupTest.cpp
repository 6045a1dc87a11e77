// Volume backups: only the used blocks of an ext4 image are written, the extents put back at
// their offsets give an image that e2fsck accepts with the same files, the configuration item
// reads back through the device-configuration reader, and the archive splits at a small limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ArchiveWriter.h"
#include "KyarcTestReader.h"
#include "VolumeBackup.h"
#include "volume/BlockDeviceConfigReaderWriter.h"

using kybackup::ArchiveWriter;
using kybackup::ArchiveWriterOptions;
using kybackup::CatalogueEntry;
using kybackup::VolumeBackup;
using kybackup::VolumeBackupOptions;
using kybackup::VolumeBackupResult;
using kybackup::VolumeExtent;
using kybackup_test::ReadArchiveFile;
using kybackup_test::ReadBuffer;
using kybackup_test::RunProgram;
using kybackup_test::TempDir;
using kybackup_test::WriteFile;

namespace {

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// What a volume archive holds, read back through the catalogue.
struct VolumeArchive {
  std::string config;                       // data of the configuration item
  std::vector<CatalogueEntry> catalogue;    // every item
  std::map<uint64_t, std::string> extents;  // extent offset -> data
  uint64_t volumeBytes = 0;                 // h_size of the extent headers
  std::string volumeName;                   // parent of the extent paths
};

VolumeArchive ReadVolumeArchive(const std::string& dir) {
  VolumeArchive a;
  std::string error;
  EXPECT_TRUE(kybackup::ReadCatalogue(dir, a.catalogue, error)) << error;
  std::map<uint32_t, std::vector<ReadBuffer>> files;
  for (const CatalogueEntry& e : a.catalogue) {
    if (!files.count(e.archiveFileId)) {
      std::string path = dir + "/" + std::to_string(e.archiveFileId) + ".kyarc";
      files[e.archiveFileId] = ReadArchiveFile(path, &error);
      EXPECT_EQ(error, "") << path;
    }
    const std::vector<ReadBuffer>& buffers = files[e.archiveFileId];
    size_t at = 0;
    while (at < buffers.size() && buffers[at].fileOffset != e.offset) ++at;
    EXPECT_LT(at, buffers.size()) << e.path;
    if (at >= buffers.size()) continue;
    // Volume items: header (no pre-header), data, end of file.
    EXPECT_EQ(buffers[at].header.type, PL_FS_HDR) << e.path;
    const uint8_t* h = buffers[at].payload.data();
    std::string name(reinterpret_cast<const char*>(h + 132));
    EXPECT_EQ(name, e.path);
    std::string data;
    size_t dataBuffers = 0;
    for (++at; at < buffers.size() && buffers[at].header.type == PL_DATA; ++at) {
      EXPECT_TRUE(buffers[at].crcOk);
      // An extent's data comes in payloads of 1 MiB, the restore's write slot, and one shorter.
      if (e.path != "/BlockDeviceConfig.kyf" && !data.empty()) {
        EXPECT_EQ(data.size() % (1u << 20), 0u) << e.path;
      }
      data.append(buffers[at].payload.begin(), buffers[at].payload.end());
      ++dataBuffers;
    }
    if (e.path != "/BlockDeviceConfig.kyf") {
      EXPECT_EQ(dataBuffers, (data.size() + (1u << 20) - 1) >> 20) << e.path;
    }
    EXPECT_LT(at, buffers.size());
    if (at < buffers.size()) {
      EXPECT_EQ(buffers[at].header.type, PL_FS_EOF) << e.path;
    }
    EXPECT_EQ(data.size(), e.size) << e.path;
    if (e.path == "/BlockDeviceConfig.kyf") {
      a.config = data;
      continue;
    }
    EXPECT_EQ(PlGetU64(h + 16), 0100600u);
    a.volumeBytes = PlGetU64(h + 56);
    a.volumeName = name.substr(0, name.rfind('/'));
    a.extents[PlGetU64(h + 80)] = data;
  }
  return a;
}

// The extents put back at their offsets on a zero image of the volume's size.
void Reassemble(const VolumeArchive& a, const std::string& image) {
  int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(a.volumeBytes)), 0);
  for (const auto& kv : a.extents) {
    ASSERT_EQ(pwrite(fd, kv.second.data(), kv.second.size(), static_cast<off_t>(kv.first)),
              static_cast<ssize_t>(kv.second.size()));
  }
  close(fd);
}

class VolumeBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files_ = tmp_.sub("files");
    image_ = tmp_.sub("volume.img");
    out_ = tmp_.sub("out");
    ASSERT_EQ(mkdir(files_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((files_ + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(out_.c_str(), 0755), 0);
    WriteFile(files_ + "/big", RandomBytes(700000, 1));
    WriteFile(files_ + "/sub/small", "small file\n");
    WriteFile(files_ + "/sub/sparse", RandomBytes(5000, 2), 3 << 20);
    std::string output;
    ASSERT_EQ(RunProgram({"mkfs.ext4", "-F", "-q", "-d", files_, image_, "16M"}, &output), 0)
        << output;
  }

  VolumeBackupResult Backup(uint64_t maxArchiveBytes, VolumeBackupOptions options = {}) {
    ArchiveWriterOptions writerOptions;
    writerOptions.maxArchiveBytes = maxArchiveBytes;
    ArchiveWriter writer(out_, writerOptions);
    VolumeBackup backup(writer, diagnostics_, options);
    VolumeBackupResult r = backup.run(image_);
    writer.finish();
    archiveFiles_ = writer.archiveFileIds().size();
    return r;
  }

  TempDir tmp_;
  std::string files_;  // what the image holds
  std::string image_;  // the ext4 image
  std::string out_;    // the archive folder
  std::ostringstream diagnostics_;
  size_t archiveFiles_ = 0;
};

TEST_F(VolumeBackupTest, UsedBlocksReassembleIntoAnImageThatChecksCleanWithTheSameFiles) {
  VolumeBackupOptions options;
  options.maxExtentBytes = 256 << 10;
  VolumeBackupResult r = Backup(600 << 10, options);
  EXPECT_EQ(diagnostics_.str(), "");
  ASSERT_EQ(r.problems, 0u);
  EXPECT_TRUE(r.layout.fromBitmap);
  EXPECT_EQ(r.layout.fsType, "ext4");
  EXPECT_GT(archiveFiles_, 2u);

  VolumeArchive a = ReadVolumeArchive(out_);
  EXPECT_EQ(a.catalogue.front().path, "/BlockDeviceConfig.kyf");
  EXPECT_EQ(a.volumeName, image_);
  EXPECT_EQ(a.volumeBytes, 16u << 20);
  EXPECT_EQ(a.extents.size(), r.extentItems);
  uint64_t written = 0;
  for (const auto& kv : a.extents) {
    EXPECT_EQ(kv.first % 4096, 0u);
    EXPECT_EQ(kv.second.size() % 4096, 0u);
    EXPECT_LE(kv.second.size(), 256u << 10);
    written += kv.second.size();
  }
  // Only used blocks: the aligned bitmap count bounds what was written, far below the image.
  EXPECT_EQ(written, r.dataBytes);
  EXPECT_LE(written, r.layout.usedBlocks * r.layout.blockSize + a.extents.size() * 2 * 4096);
  EXPECT_LT(written, a.volumeBytes / 2);

  std::string copy = tmp_.sub("copy.img");
  Reassemble(a, copy);
  std::string output;
  EXPECT_EQ(RunProgram({"e2fsck", "-fn", copy}, &output), 0) << output;
  for (std::string name : {"big", "sub/small", "sub/sparse"}) {
    std::string dumped = tmp_.sub("dumped");
    unlink(dumped.c_str());
    ASSERT_EQ(RunProgram({"debugfs", "-R", "dump /" + name + " " + dumped, copy}, &output), 0)
        << output;
    EXPECT_EQ(kybackup_test::ReadWholeFile(dumped),
              kybackup_test::ReadWholeFile(files_ + "/" + name))
        << name;
  }

  // Every block in use on the source is in use, with the same bytes, on the copy.
  kybackup::VolumeLayout source, rebuilt;
  std::string error;
  ASSERT_TRUE(kybackup::ReadExtUsedExtents(image_, source, error)) << error;
  ASSERT_TRUE(kybackup::ReadExtUsedExtents(copy, rebuilt, error)) << error;
  EXPECT_EQ(source.extents, rebuilt.extents);
  std::string original = kybackup_test::ReadWholeFile(image_);
  std::string restored = kybackup_test::ReadWholeFile(copy);
  for (const VolumeExtent& e : source.extents) {
    EXPECT_EQ(original.compare(e.offset, e.length, restored, e.offset, e.length), 0) << e.offset;
  }
}

TEST_F(VolumeBackupTest, ConfigurationItemReadsBackThroughTheDeviceConfigurationReader) {
  VolumeBackupResult r = Backup(0);
  ASSERT_EQ(r.problems, 0u);
  VolumeArchive a = ReadVolumeArchive(out_);
  std::string path = tmp_.sub("BlockDeviceConfig.kyf");
  WriteFile(path, a.config);
  BlockDeviceConfigReaderWriter reader;
  ASSERT_FALSE(reader.InitRead(path).IsError());
  BackupDeviceInfo info;
  ASSERT_FALSE(reader.ReadNextBackupDevice(info).IsError());
  EXPECT_TRUE(info.IsValid());
  EXPECT_EQ(info.GetSourceVolName(), image_);
  EXPECT_EQ(info.GetFSType(), "ext4");
  EXPECT_EQ(info.GetMountOpts(), "");
  EXPECT_EQ(info.m_secondName, "");                  // an image file is not mounted
  EXPECT_EQ(info.m_numbers[0], 16u << 20);           // volume bytes
  EXPECT_EQ(info.m_numbers[1], r.layout.blockSize);  // file-system block size
  EXPECT_EQ(info.m_numbers[3], r.layout.usedBlocks);
  EXPECT_EQ(info.m_numbers[4], a.extents.size());
  EXPECT_EQ(info.m_numbers[5], r.dataBytes);
  EXPECT_EQ(info.m_numbers[8], 1u);  // from the allocation bitmap
  EXPECT_EQ(info.m_lastNumber, 1u);
  BackupDeviceInfo none;
  EXPECT_TRUE(reader.ReadNextBackupDevice(none).IsError());  // one device only
}

// Without a file system (or with the bitmap switched off) every non-zero block counts.
TEST_F(VolumeBackupTest, WithoutABitmapOnlyNonZeroBlocksAreWritten) {
  std::string raw = tmp_.sub("raw.img");
  WriteFile(raw, std::string(1, 'x'), 5000);             // block 1
  WriteFile(raw, RandomBytes(8192, 3), 40960);           // blocks 10-11
  WriteFile(raw, std::string(1, 'y'), (1 << 20) + 100);  // the volume's partial last block
  ASSERT_EQ(truncate(raw.c_str(), (1 << 20) + 200), 0);
  ArchiveWriter writer(out_);
  VolumeBackup backup(writer, diagnostics_);
  VolumeBackupResult r = backup.run(raw);
  writer.finish();
  EXPECT_EQ(r.problems, 0u) << diagnostics_.str();
  EXPECT_FALSE(r.layout.fromBitmap);
  EXPECT_EQ(r.layout.fsType, "");
  VolumeArchive a = ReadVolumeArchive(out_);
  std::vector<VolumeExtent> got;
  for (const auto& kv : a.extents) got.push_back({kv.first, kv.second.size()});
  EXPECT_EQ(got, (std::vector<VolumeExtent>{{4096, 4096}, {40960, 8192}, {1 << 20, 200}}));
  std::string copy = tmp_.sub("copy.img");
  Reassemble(a, copy);
  EXPECT_EQ(kybackup_test::ReadWholeFile(copy), kybackup_test::ReadWholeFile(raw));
}

TEST(AlignExtentsTest, RoundsOutMergesAndCuts) {
  struct Case {
    std::vector<VolumeExtent> in;
    uint32_t alignment;
    uint64_t volume;
    uint64_t maxExtent;
    std::vector<VolumeExtent> out;
  };
  const std::vector<Case> cases = {
      // 1 KiB blocks rounded out to 4 KiB; neighbours that then touch merge.
      {{{1024, 1024}, {5120, 1024}}, 4096, 1 << 20, 1 << 20, {{0, 8192}}},
      // Ranges apart stay apart.
      {{{0, 4096}, {16384, 4096}}, 4096, 1 << 20, 1 << 20, {{0, 4096}, {16384, 4096}}},
      // The volume's end clamps the last range.
      {{{8192, 4096}}, 4096, 10000, 1 << 20, {{8192, 1808}}},
      // Ranges past the end are dropped.
      {{{20480, 4096}}, 4096, 10000, 1 << 20, {}},
      // Long ranges are cut at the limit, rounded down to the alignment.
      {{{0, 40960}},
       4096,
       1 << 20,
       10000,
       {{0, 8192}, {8192, 8192}, {16384, 8192}, {24576, 8192}, {32768, 8192}}},
      // A limit below one unit still makes progress.
      {{{0, 8192}}, 4096, 1 << 20, 100, {{0, 4096}, {4096, 4096}}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(kybackup::AlignExtents(c.in, c.alignment, c.volume, c.maxExtent), c.out) << i;
  }
}

}  // namespace
