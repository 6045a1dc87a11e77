// A database restore writes a device item into the raw device that its destination holds: the
// job succeeds with its records whole. A forged stream that plants a link below the destination,
// pointing at a device outside it whose path the device item names, gets nothing written
// outside: the link is not followed, the item fails with the missing raw device as its cause,
// and the job says so (not a full run folder).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "ArchiveWriter.h"
#include "KyRestoreHost.h"
#include "KyTestEnv.h"
#include "LoopDevice.h"
#include "QXFileHeader.h"

namespace {

constexpr uint64_t kDatabaseAppType = 22;  // a database agent: device items go to raw devices

QXFileHeader headerOf(const std::string& path, uint32_t mode, uint64_t size) {
  QXFileHeader h;
  h.h_version = 1;
  h.h_osType = 25;
  h.h_nlink = 1;
  h.h_mode = mode;
  h.h_size = size;
  h.h_mtime = h.h_ctime = h.h_atime = 1600000000;
  h.h_namelen = static_cast<uint32_t>(path.size() + 1);
  std::snprintf(h.h_filename, sizeof h.h_filename, "%s", path.c_str());
  return h;
}

void writeItem(kybackup::ArchiveWriter& writer, const std::string& path, uint32_t mode,
               const std::string& data) {
  writer.beginItem(path, mode, data.size(), 0, 1600000000, 1);
  writer.appendFileHeader(headerOf(path, mode, data.size()));
  if (!data.empty()) writer.appendData(data.data(), data.size());
  writer.appendEof();
  writer.endItem();
}

// Each case: the device item's path is a loop device's; whether the stream plants a link at its
// folder leading to it, or the destination holds a device node of it where the item lands.
TEST(DatabaseDeviceTest, ADeviceIsWrittenOnlyWhereTheDestinationHoldsIt) {
  const std::string skip = LoopDevice::skipReason();
  if (!skip.empty()) GTEST_SKIP() << skip;
  struct Case {
    const char* what;
    bool plantedLink;  // the stream's link at the device's folder, to the device
    bool written;      // the device takes the item's data, and the job succeeds
  };
  const Case cases[] = {
      {"a link the stream planted below the destination is not followed", true, false},
      {"a device node at the item's place in the destination is written", false, true},
  };
  long long job = 7801;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KyTestEnv env{2};
    const std::string image = env.path("victim.img");
    LoopDevice loop(image, 1 << 20);
    ASSERT_TRUE(loop.error().empty()) << loop.error();
    const std::string& device = loop.device();  // e.g. /dev/loop7
    const std::string devdir = device.substr(0, device.rfind('/'));
    struct stat dev {};
    ASSERT_EQ(::stat(device.c_str(), &dev), 0);

    const std::string archives = env.path("archives");
    ASSERT_EQ(::mkdir(archives.c_str(), 0700), 0);
    const std::string data(4096, 'X');
    {
      kybackup::ArchiveWriter writer(archives, kybackup::ArchiveWriterOptions());
      if (c.plantedLink) writeItem(writer, devdir, 0120777, device);
      writeItem(writer, device, 060600, data);
      writer.finish();
    }
    const std::string dest = env.path("dest");
    ASSERT_EQ(::mkdir(dest.c_str(), 0700), 0);
    if (!c.plantedLink) {
      ASSERT_EQ(::mkdir((dest + devdir).c_str(), 0700), 0);
      ASSERT_EQ(::mknod((dest + device).c_str(), S_IFBLK | 0600, dev.st_rdev), 0);
    }

    KyRestoreHostOptions o;
    o.archives = archives;
    o.dest = dest;
    o.workDir = env.path("run");
    o.progress = 0;
    o.jobId = job++;
    o.options = 0x20 | 0x4;  // indexed results, overwrite unconditionally
    KyRestoreHost host(o);
    host.onRequest = [](KyRestoreRequest& request) { request.appType = kDatabaseAppType; };
    const KyRestoreHostResult result = host.run(nullptr, nullptr);

    const std::string contents = KyTestEnv::readFile(image).substr(0, data.size());
    EXPECT_FALSE(result.destinationFull);
    EXPECT_TRUE(result.unwritten.empty()) << ::testing::PrintToString(result.unwritten);
    if (c.written) {
      EXPECT_EQ(contents, data);
      EXPECT_EQ(result.exitStatus, 0) << result.failureReason;
      EXPECT_TRUE(result.failedItems.empty()) << ::testing::PrintToString(result.failedItems);
    } else {
      EXPECT_EQ(contents, std::string(data.size(), '\0')) << "the device outside was written";
      EXPECT_EQ(result.exitStatus, 1);
      ASSERT_EQ(result.failedItems.size(), 1u);
      EXPECT_EQ(result.failedItems[0].find(device + ": "), 0u) << result.failedItems[0];
      EXPECT_NE(result.failureReason, "") << "the job failed without a reason";
    }
  }
}

}  // namespace
