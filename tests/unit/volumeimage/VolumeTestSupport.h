// Shared fixture of the volume-writer tests: a private environment, a manual clock (the close's
// idle passes take no real time), and helpers that build a volume factory and volume writers the
// way the volume-image session does.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "FSRRecords.h"
#include "KYVIRestoreVolume.h"
#include "KYVIVolumeUnixFactory.h"
#include "KyTestEnv.h"
#include "LoopDevice.h"
#include "QXFileHeader.h"
#include "events/KyJournal.h"
#include "foundation/KyClock.h"
#include "log/LogWriter.h"
#include "volume/BlockDeviceConfigReaderWriter.h"

class VolumeFixture : public ::testing::Test {
 public:
  // Random bytes, the same for the same seed.
  static std::string randomImage(size_t bytes, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(bytes, '\0');
    for (char& c : out) c = static_cast<char>(gen() & 0xFF);
    return out;
  }

 protected:
  void SetUp() override {
    LogCapture::clear();
    KyJournal::clear();
  }
  void TearDown() override { KYVolumeUnix::OverrideBlockSize(0); }

  // Skips the test (returns false) when loop devices cannot be used.
  bool needLoopDevices() {
    std::string why = LoopDevice::skipReason();
    if (!why.empty()) {
      skipReason_ = why;
      return false;
    }
    return true;
  }

  // A new loop device over a new backing file of `bytes` in the private folder.
  std::unique_ptr<LoopDevice> newLoop(const std::string& name, long long bytes) {
    auto loop = std::make_unique<LoopDevice>(env_.path(name), bytes);
    EXPECT_FALSE(loop->device().empty()) << loop->error();
    return loop;
  }

  // The factory of a restore of `source` to `destination` ("" for an in-place restore).
  void makeFactory(const std::string& source, const std::string& destination) {
    FSRSrcPath* table = static_cast<FSRSrcPath*>(std::calloc(1, sizeof(FSRSrcPath)));
    table[0].index = 0;
    table[0].path = ::strdup(source.c_str());
    std::map<unsigned long, std::string> byId;
    if (!destination.empty()) byId[0] = destination;
    char noDestination[] = "";
    factory_ = std::make_unique<KYVIVolumeUnixFactory>(table, 1, noDestination, 0UL, byId);
  }

  // A volume writer for an extent of `source`, whose volume is `sourceBytes` long.
  std::unique_ptr<KYVIRestoreVolume> makeVolume(const std::string& source,
                                                unsigned long long sourceBytes) {
    QXFileHeader header;
    header.h_mode = 0x6000;
    header.h_size = sourceBytes;
    header.h_flags = 0x4000;
    std::strncpy(header.h_filename, source.c_str(), sizeof header.h_filename - 1);
    header.h_namelen = static_cast<uint32_t>(source.size() + 1);
    FsRestoreObject* object = factory_->createRestoreObject(&header, 0);
    return std::unique_ptr<KYVIRestoreVolume>(dynamic_cast<KYVIRestoreVolume*>(object));
  }

  // Writes a device configuration file that gives `source` the type and options.
  std::string writeConfig(const std::string& source, const std::string& fsType,
                          const std::string& options) {
    std::string path = env_.path("BlockDeviceConfig.kyf");
    BlockDeviceConfigReaderWriter writer;
    EXPECT_FALSE(writer.InitWrite(path).IsError());
    BackupDeviceInfo other;
    other.m_sourceVolName = "/dev/other";
    other.m_fsType = "xfs";
    EXPECT_FALSE(writer.WriteBackupDevice(other).IsError());
    BackupDeviceInfo info;
    info.m_sourceVolName = source;
    info.m_fsType = fsType;
    info.m_mountOpts = options;
    EXPECT_FALSE(writer.WriteBackupDevice(info).IsError());
    EXPECT_FALSE(writer.Close().IsError());
    return path;
  }

  // Feeds `image` to the writer as the extents [offset, offset + size), in the order given, each
  // in pieces of `piece` bytes. False at the first failing write.
  static bool writeExtents(KYVIRestoreVolume& volume, const std::string& image,
                           const std::vector<std::pair<size_t, size_t>>& extents, size_t piece) {
    for (const auto& extent : extents) {
      volume.setCurrentOffset(extent.first);
      for (size_t done = 0; done < extent.second;) {
        size_t n = std::min(piece, extent.second - done);
        std::string chunk = image.substr(extent.first + done, n);
        if (volume.writeData(&chunk[0], static_cast<int>(n)) != 1) return false;
        done += n;
      }
    }
    return true;
  }

  // Number of events with `id` in the journal.
  static size_t eventCount(unsigned int id) {
    size_t n = 0;
    for (const KyJournalRecord& r : KyJournal::recordsOf(KY_JOURNAL_EVENTS, "event")) {
      if (r.id == id) ++n;
    }
    return n;
  }

  KyTestEnv env_;
  ManualClock clock_;
  ScopedKyClock scopedClock_{&clock_};
  std::unique_ptr<KYVIVolumeUnixFactory> factory_;
  std::string skipReason_;
};

#define SKIP_WITHOUT_LOOP_DEVICES()                      \
  do {                                                   \
    if (!needLoopDevices()) GTEST_SKIP() << skipReason_; \
  } while (0)
