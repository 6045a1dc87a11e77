// The volume writer's paths without a copy: large page-aligned pieces go to the device as they
// are, and payloads are received in place into the fill slot. The bytes around them (a piece's
// remainder, bytes still buffered when the offset moves) must still land at their own offsets,
// bytes received in place but never committed must land nowhere, and a failed write is never
// hidden by the close.
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>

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

// A write that fails on any path of the writer (the device write of a large aligned piece, no
// memory for the write queue, held data that cannot be written) fails the writer: later data is
// refused even when it could be written now, the close fails with the cause, and the volume's first
// bytes are never written.
TEST_F(KYVIRestoreVolumeDirectTest, EveryFailedWritePathFailsTheWriter) {
  SKIP_WITHOUT_LOOP_DEVICES();
  env_.setSetting("FileSystemAgent", "dDisableFsck", "1");
  const size_t kMiB = 1 << 20;
  // The device shrinks under a direct write; the write queue cannot be had; data held where it
  // was received runs past the device's end.
  enum class Way { kDirect, kNoMemory, kHeldPastTheEnd };
  struct Row {
    const char* how;
    Way way;
    const char* cause;  // in the write's error and in the close's cause
  };
  const Row rows[] = {
      {"the direct write of a large piece", Way::kDirect, "bytes at offset 8388608"},
      {"no memory for the write queue", Way::kNoMemory,
       "there was not enough memory for the write buffers"},
      {"held data past the device's end", Way::kHeldPastTheEnd, "past the end of"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.how);
    const std::string file = "dest" + std::to_string(n) + ".img";
    auto loop = newLoop(file, 16 << 20);
    const std::string source = "/dev/kysrc5" + std::to_string(n++);
    makeFactory(source, loop->device());
    auto volume = makeVolume(source, 16 << 20);
    ASSERT_EQ(1, volume->openObject());
    const std::string head = randomImage(4096, 4);
    auto headChunk = alignedCopy(head);
    auto big = alignedCopy(randomImage(kMiB, 5));
    ASSERT_TRUE(headChunk && big);
    volume->setCurrentOffset(0);
    if (row.way == Way::kNoMemory) {
      KYVIRestoreVolume::setWriteQueueFailureForTest(true);
      EXPECT_EQ(0, volume->writeData(headChunk.get(), static_cast<int>(head.size())));
      KYVIRestoreVolume::setWriteQueueFailureForTest(false);
    } else if (row.way == Way::kHeldPastTheEnd) {
      ASSERT_EQ(1, volume->writeData(headChunk.get(), static_cast<int>(head.size())));
      volume->setCurrentOffset((16 << 20) - 4096);
      EXPECT_EQ(0, volume->writeHeld(big.get(), static_cast<unsigned long>(kMiB),
                                     std::shared_ptr<const void>(big.get(), [](const void*) {})));
    } else {
      ASSERT_EQ(1, volume->writeData(headChunk.get(), static_cast<int>(head.size())));
      ASSERT_EQ(0, ::truncate(env_.path(file).c_str(), 4 << 20));
      ASSERT_EQ(0, runProgram({"losetup", "-c", loop->device()}));
      // The buffered head goes at the offset move; the piece goes to the device as it is.
      volume->setCurrentOffset(8 << 20);
      EXPECT_EQ(0, volume->writeData(big.get(), static_cast<int>(kMiB)));
    }
    EXPECT_NE(std::string::npos, volume->getLastWriteError().find(row.cause))
        << volume->getLastWriteError();
    // Data that the device and the memory could take now is refused all the same.
    volume->setCurrentOffset(4096);
    EXPECT_EQ(0, volume->writeData(headChunk.get(), static_cast<int>(head.size())));
    EXPECT_EQ(0, volume->closeObject());
    EXPECT_NE(std::string::npos, volume->getFailureCause().find(row.cause))
        << volume->getFailureCause();
    EXPECT_EQ(0, volume->openObject());
    const std::string device = readWholeFile(loop->device());
    ASSERT_GE(device.size(), static_cast<size_t>(8192));
    EXPECT_TRUE(device.substr(0, 8192) == std::string(8192, '\0'))
        << "the first bytes of the failed volume were written";
  }
}

// Payloads received in place the way the session does it: each 64 KiB piece goes into the
// writer's reserved memory when it has some, else through writeData. Some rows first "receive"
// garbage into a reservation that is never committed, as a payload that arrives damaged or cut:
// none of it may reach the device, whatever the slot does next (fill on, hand over at an offset
// jump, a short final block at close).
TEST_F(KYVIRestoreVolumeDirectTest, PayloadsReceivedInPlaceLandAtTheirOffsetsAndLostOnesNowhere) {
  SKIP_WITHOUT_LOOP_DEVICES();
  env_.setSetting("FileSystemAgent", "dDisableFsck", "1");
  const size_t kMiB = 1 << 20;
  const size_t k64 = std::size_t{64} * 1024;
  const size_t kImage = 5 * kMiB + std::size_t{3} * 512 + 77;
  const std::string image = randomImage(kImage, 41);
  const std::string garbage(k64, '\xEE');
  auto loop = newLoop("dest.img", 8 << 20);
  struct Row {
    const char* name;
    unsigned long blockSize;  // 0: the device's own
    std::vector<std::pair<size_t, size_t>> extents;
    size_t lostEvery;  // every n-th piece is first lost in place (0: none)
  } rows[] = {
      {"one extent, a short final block", 0, {{0, kImage}}, 0},
      {"extents with offset jumps, each ending mid-block",
       0,
       {{3 * kMiB + 101, kImage - (3 * kMiB + 101)}, {0, kMiB + 100}, {kMiB + 100, 2 * kMiB + 1}},
       0},
      {"an extent continuing the last at a slot's odd fill level",
       4096,
       {{0, 300 * 1024 + 7}, {300 * 1024 + 7, kImage - (300 * 1024 + 7)}},
       0},
      {"lost payloads between good ones", 0, {{2 * kMiB, kImage - 2 * kMiB}, {0, 2 * kMiB}}, 3},
      {"a lost payload as the last of every extent", 4096, {{kMiB, kImage - kMiB}, {0, kMiB}}, 1},
  };
  makeFactory("/dev/kysrc42", loop->device());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    KYVolumeUnix::OverrideBlockSize(row.blockSize);
    {
      std::ofstream wipe(loop->device(), std::ios::binary);
      const std::string fill(8 << 20, '\x5A');
      wipe.write(fill.data(), static_cast<std::streamsize>(fill.size()));
    }
    auto volume = makeVolume("/dev/kysrc42", kImage);
    ASSERT_EQ(1, volume->openObject());
    size_t pieces = 0;
    for (const auto& extent : row.extents) {
      volume->setCurrentOffset(extent.first);
      for (size_t done = 0; done < extent.second; ++pieces) {
        const size_t n = std::min(k64, extent.second - done);
        const bool last = done + n == extent.second;
        if (row.lostEvery != 0 && (pieces % row.lostEvery == 0 || (row.lostEvery == 1 && last))) {
          if (char* span = volume->reservePayload(n)) std::memcpy(span, garbage.data(), n);
        }
        const char* piece = image.data() + extent.first + done;
        if (char* span = volume->reservePayload(n)) {
          std::memcpy(span, piece, n);
          ASSERT_EQ(1, volume->commitPayload(span, n));
        } else {
          std::string copy(piece, n);
          ASSERT_EQ(1, volume->writeData(&copy[0], static_cast<int>(n)));
        }
        done += n;
      }
    }
    EXPECT_GT(volume->bytesReceivedInPlace(), kImage / 2);
    ASSERT_EQ(1, volume->closeObject());
    const std::string device = readWholeFile(loop->device());
    ASSERT_EQ(static_cast<size_t>(8 << 20), device.size());
    EXPECT_TRUE(device.compare(0, kImage, image) == 0);
    EXPECT_EQ(std::string(16, '\x5A'), device.substr(kImage, 16));
    EXPECT_EQ(std::string::npos, device.find(std::string(16, '\xEE')));
  }
}

// Data kept where the session received it (writeHeld): the writer holds each piece's memory
// until its blocks are written and lets it go then. Memory let go is used again at once (filled
// with garbage here), as the reader's buffers are: none of that may reach the device, and every
// byte lands at its offset, also around odd fill levels, offset jumps and short final blocks.
TEST_F(KYVIRestoreVolumeDirectTest, HeldDataLandsAtItsOffsetsAndIsLetGoOnceWritten) {
  SKIP_WITHOUT_LOOP_DEVICES();
  env_.setSetting("FileSystemAgent", "dDisableFsck", "1");
  const size_t kMiB = 1 << 20;
  const size_t kImage = 5 * kMiB + std::size_t{3} * 512 + 77;
  const std::string image = randomImage(kImage, 43);
  auto loop = newLoop("dest.img", 8 << 20);
  struct Row {
    const char* name;
    unsigned long blockSize;  // 0: the device's own
    std::vector<std::pair<size_t, size_t>> extents;
    size_t piece;
  } rows[] = {
      {"one extent of 1 MiB pieces, a short final block", 0, {{0, kImage}}, kMiB},
      {"extents with offset jumps, each ending mid-block",
       0,
       {{3 * kMiB + 101, kImage - (3 * kMiB + 101)}, {0, kMiB + 100}, {kMiB + 100, 2 * kMiB + 1}},
       kMiB},
      {"odd pieces: every one starts and ends inside a block", 4096, {{0, kImage}}, 100003},
  };
  makeFactory("/dev/kysrc43", loop->device());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    KYVolumeUnix::OverrideBlockSize(row.blockSize);
    {
      std::ofstream wipe(loop->device(), std::ios::binary);
      const std::string fill(8 << 20, '\x5A');
      wipe.write(fill.data(), static_cast<std::streamsize>(fill.size()));
    }
    // Each piece's memory, and which were let go (told by the owner's deleter, on whichever
    // thread lets go last); declared before the writer, which may hold some until it goes.
    std::vector<std::unique_ptr<std::string>> given;
    std::mutex lock;
    std::vector<std::size_t> letGo;
    std::size_t reused = 0;
    auto volume = makeVolume("/dev/kysrc43", kImage);
    ASSERT_EQ(1, volume->openObject());
    auto reuseWhatWasLetGo = [&] {
      std::lock_guard<std::mutex> hold(lock);
      for (std::size_t at : letGo) std::fill(given[at]->begin(), given[at]->end(), '\xEE');
      reused += letGo.size();
      letGo.clear();
    };
    for (const auto& extent : row.extents) {
      volume->setCurrentOffset(extent.first);
      for (size_t done = 0; done < extent.second;) {
        const size_t n = std::min(row.piece, extent.second - done);
        given.push_back(std::make_unique<std::string>(image.substr(extent.first + done, n)));
        const std::size_t at = given.size() - 1;
        std::shared_ptr<const void> owner(given[at]->data(), [&lock, &letGo, at](const void*) {
          std::lock_guard<std::mutex> hold(lock);
          letGo.push_back(at);
        });
        ASSERT_EQ(1, volume->writeHeld(given[at]->data(), n, std::move(owner)));
        reuseWhatWasLetGo();
        done += n;
      }
    }
    EXPECT_GT(volume->bytesReceivedInPlace(), kImage / 2);
    ASSERT_EQ(1, volume->closeObject());
    reuseWhatWasLetGo();
    EXPECT_EQ(given.size(), reused);  // every piece let go once the volume is closed
    const std::string device = readWholeFile(loop->device());
    ASSERT_EQ(static_cast<size_t>(8 << 20), device.size());
    EXPECT_TRUE(device.compare(0, kImage, image) == 0);
    EXPECT_EQ(std::string(16, '\x5A'), device.substr(kImage, 16));
  }
}

// What in-place receiving refuses: memory the writer no longer vouches for is never counted, and
// data that has no room in the slot, or runs past the device's end, takes writeData's way, which
// reports it.
TEST_F(KYVIRestoreVolumeDirectTest, InPlaceReceivingRefusesStaleOrOversizedReservations) {
  SKIP_WITHOUT_LOOP_DEVICES();
  env_.setSetting("FileSystemAgent", "dDisableFsck", "1");
  auto loop = newLoop("dest.img", 2 << 20);
  makeFactory("/dev/kysrc43", loop->device());
  {
    std::ofstream wipe(loop->device(), std::ios::binary);
    const std::string fill(2 << 20, '\x5A');
    wipe.write(fill.data(), static_cast<std::streamsize>(fill.size()));
  }
  auto volume = makeVolume("/dev/kysrc43", 2 << 20);
  ASSERT_EQ(1, volume->openObject());
  const std::string good = randomImage(4096, 7);

  // A reservation that an offset move made stale, or one committed with another length.
  volume->setCurrentOffset(0);
  char* span = volume->reservePayload(4096);
  ASSERT_NE(nullptr, span);
  std::memset(span, 0xEE, 4096);
  volume->setCurrentOffset(8192);
  EXPECT_EQ(0, volume->commitPayload(span, 4096));
  span = volume->reservePayload(4096);
  ASSERT_NE(nullptr, span);
  std::memcpy(span, good.data(), 4096);
  EXPECT_EQ(0, volume->commitPayload(span, 4095));
  EXPECT_EQ(0u, volume->dataInBuffer());
  // After a refused commit the reservation is gone: committing the same memory again fails too.
  EXPECT_EQ(0, volume->commitPayload(span, 4096));
  span = volume->reservePayload(4096);
  ASSERT_NE(nullptr, span);
  std::memcpy(span, good.data(), 4096);
  EXPECT_EQ(1, volume->commitPayload(span, 4096));

  // More than a slot holds; then a payload running past the device's end.
  const auto slot = static_cast<unsigned long>(volume->getBufferSize());
  EXPECT_EQ(nullptr, volume->reservePayload(slot + 1));
  volume->setCurrentOffset((2 << 20) - 4096);
  EXPECT_EQ(nullptr, volume->reservePayload(8192));
  std::string past(8192, 'p');
  EXPECT_EQ(0, volume->writeData(&past[0], 8192));
  EXPECT_NE(std::string::npos, volume->getLastWriteError().find("past the end of"));
  EXPECT_EQ(nullptr, volume->reservePayload(4096));  // a failed writer takes nothing more
  EXPECT_EQ(0, volume->closeObject());

  const std::string device = readWholeFile(loop->device());
  // The volume failed: its first 4096 bytes (where a superblock lies) were never written.
  EXPECT_EQ(std::string(4096, '\0'), device.substr(0, 4096));
  EXPECT_EQ(std::string(4096, '\x5A'), device.substr(4096, 4096));
  EXPECT_EQ(good, device.substr(8192, 4096));
  EXPECT_EQ(std::string::npos, device.find(std::string(16, '\xEE')));
}

}  // namespace
