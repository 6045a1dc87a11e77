// The volume writer's unbuffered path: large page-aligned pieces go to the device without a copy.
// The bytes around them (a piece's remainder, bytes still buffered when the offset moves) must
// still land at their own offsets, and a failed write is never hidden by the close.
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "VolumeTestSupport.h"

namespace {

struct FreeAligned {
  void operator()(char* p) const { ::free(p); }
};

// A page-aligned copy of `bytes`, as the session's pipeline buffers are.
std::unique_ptr<char, FreeAligned> alignedCopy(const std::string& bytes) {
  void* memory = nullptr;
  if (::posix_memalign(&memory, 4096, std::max<size_t>(bytes.size(), 1)) != 0) return nullptr;
  std::memcpy(memory, bytes.data(), bytes.size());
  return std::unique_ptr<char, FreeAligned>(static_cast<char*>(memory));
}

class KYVIRestoreVolumeDirectTest : public VolumeFixture {
 protected:
  // Feeds each extent from page-aligned pieces of `piece` bytes.
  static bool writeAligned(KYVIRestoreVolume& volume, const std::string& image,
                           const std::vector<std::pair<size_t, size_t>>& extents, size_t piece) {
    for (const auto& extent : extents) {
      volume.setCurrentOffset(extent.first);
      for (size_t done = 0; done < extent.second;) {
        const size_t n = std::min(piece, extent.second - done);
        auto chunk = alignedCopy(image.substr(extent.first + done, n));
        if (!chunk || volume.writeData(chunk.get(), static_cast<int>(n)) != 1) return false;
        done += n;
      }
    }
    return true;
  }
};

// One table: extents whose pieces are at least the writer's buffer take the unbuffered path,
// mixed with small pieces and with extents that start at odd (unaligned) device offsets.
TEST_F(KYVIRestoreVolumeDirectTest, AlignedLargePiecesLandAtTheirOffsets) {
  SKIP_WITHOUT_LOOP_DEVICES();
  env_.setSetting("FileSystemAgent", "dDisableFsck", "1");
  const size_t kMiB = 1 << 20;
  const size_t kImage = 5 * kMiB + std::size_t{3} * 512 + 77;
  const std::string image = randomImage(kImage, 99);
  auto loop = newLoop("dest.img", 8 << 20);
  struct Row {
    const char* name;
    std::vector<std::pair<size_t, size_t>> extents;
    size_t piece;
  } rows[] = {
      {"one extent, pieces of 2 MiB and a short tail", {{0, kImage}}, 2 * kMiB},
      {"pieces of 1 MiB and 3 blocks", {{0, kImage}}, kMiB + std::size_t{3} * 512},
      // Each extent ends mid-block; the next one starts where the last left off or elsewhere.
      {"unaligned extents out of order",
       {{kMiB + 100, 2 * kMiB + 1}, {0, kMiB + 100}, {3 * kMiB + 101, kImage - (3 * kMiB + 101)}},
       kMiB + 4096},
      {"small piece before a large one",
       {{0, 100}, {100, 2 * kMiB}, {2 * kMiB + 100, kImage - (2 * kMiB + 100)}},
       3 * kMiB},
  };
  makeFactory("/dev/kysrc40", loop->device());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      std::ofstream wipe(loop->device(), std::ios::binary);
      const std::string fill(8 << 20, '\x5A');
      wipe.write(fill.data(), static_cast<std::streamsize>(fill.size()));
    }
    auto volume = makeVolume("/dev/kysrc40", kImage);
    ASSERT_EQ(1, volume->openObject());
    ASSERT_TRUE(writeAligned(*volume, image, row.extents, row.piece));
    ASSERT_EQ(1, volume->closeObject());
    const std::string device = readWholeFile(loop->device());
    ASSERT_EQ(static_cast<size_t>(8 << 20), device.size());
    EXPECT_TRUE(device.compare(0, kImage, image) == 0);
    EXPECT_EQ(std::string(16, '\x5A'), device.substr(kImage, 16));
  }
}

// A multi-node restore: a write that failed on the unbuffered path leaves nothing buffered, so
// only the device's own error record tells the close that data was lost.
TEST_F(KYVIRestoreVolumeDirectTest, DistributedCloseAfterAFailedWriteIsNoSuccess) {
  SKIP_WITHOUT_LOOP_DEVICES();
  auto loop = newLoop("dest.img", 1 << 20);
  makeFactory("/dev/kysrc41", "/mnt/kynode41/");
  factory_->setDistributedBackupCopyParams("/mnt/kynode41," + loop->device() + "|", "/nonexistent");
  auto volume = makeVolume("/dev/kysrc41", 1 << 20);
  ASSERT_EQ(1, volume->openObject());
  // A first small piece fixes the block size; the large one goes past the device end.
  const std::string head = randomImage(512, 2);
  ASSERT_TRUE(writeAligned(*volume, head, {{0, head.size()}}, head.size()));
  volume->setCurrentOffset((1 << 20) - 4096);
  const std::string data = randomImage(4 << 20, 3);
  auto chunk = alignedCopy(data);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(0, volume->writeData(chunk.get(), static_cast<int>(data.size())));
  EXPECT_TRUE(LogCapture::contains("failed to write"));
  EXPECT_EQ(0, volume->closeObject());
}

}  // namespace
