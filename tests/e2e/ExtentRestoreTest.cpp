// Extent-based restores end to end: a large file backed up as one container item and extent
// items (the fixture writer makes the stream) is restored by the kyrestore host into its one
// container file, equal to the source in content, size, mode, owner and times, for a container
// of a short name and one whose name only an index header holds; a container whose extents do
// not all arrive fails the job, named by its destination; a hard link planted at a container's
// name to a file outside the destination never takes the extents' data.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ArchiveWriter.h"
#include "FclRestore.h"
#include "KyRestoreHost.h"
#include "KyTestEnv.h"
#include "QXFileHeader.h"
#include "fs/KyRestoreFs.h"

namespace {

constexpr uint32_t kFlagLongPath = 0x20;
constexpr uint32_t kFlagContainer = 0x2000;
constexpr uint32_t kFlagExtent = 0x4000;
constexpr uint64_t kExtentSize = 4096;

// One container file of the stream and what the stream carries of it.
struct Container {
  std::string path;     // its real path
  bool longName;        // the header holds a short stand-in, an index header the real path
  std::string content;  // the file
  uint32_t mode;        // permission bits
  uint64_t mtime;       // modification and access time
  std::vector<std::size_t> extentsSent;  // numbers of the extents the stream carries
  // Extents whose data the stream gets wrong: the number and the bytes it carries (its header
  // still gives the extent's size).
  std::map<std::size_t, std::size_t> carried = {};
  uint64_t declaredSize = 0;  // the size its header gives (0: the content's)
  std::size_t extents() const { return (content.size() + kExtentSize - 1) / kExtentSize; }
};

std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// A path of more than the 1027 bytes a header's name holds.
std::string longPathBelow(const std::string& top) {
  std::string path = top;
  while (path.size() < 1300) path += "/" + std::string(200, 'e');
  return path + "/big.img";
}

// Bytes added to every container's size in its header (a header that does not match its extents).
uint64_t g_containerSizeDelta = 0;

void writeContainers(const std::string& dir, const std::vector<Container>& containers) {
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  kybackup::ArchiveWriter writer(dir, kybackup::ArchiveWriterOptions());
  unsigned stand = 0;
  // One item: its header (the real path in an index header for a long name), then `body`.
  auto item = [&](const Container& c, const std::string& realPath, uint32_t flags, uint64_t size,
                  uint64_t offset, const std::vector<kybackup::IndexEntry>& extra,
                  const std::string& data) {
    QXFileHeader h;
    h.h_version = 1;
    h.h_osType = 25;
    h.h_nlink = 1;
    h.h_mode = 0100000 | c.mode;
    h.h_uid = 1234;
    h.h_gid = 4321;
    h.h_size = size;
    h.h_offset = offset;
    h.h_mtime = h.h_ctime = c.mtime;
    h.h_atime = static_cast<uint32_t>(c.mtime);
    h.h_flags = flags | (c.longName ? kFlagLongPath : 0);
    const std::string named = c.longName ? "/src/stand-in-" + std::to_string(++stand) : realPath;
    h.h_namelen = static_cast<uint32_t>(named.size() + 1);
    std::snprintf(h.h_filename, sizeof h.h_filename, "%s", named.c_str());
    writer.beginItem(realPath, static_cast<uint32_t>(h.h_mode), size, 0,
                     static_cast<int64_t>(c.mtime), 1);
    writer.appendFileHeader(h);
    std::vector<kybackup::IndexEntry> index = extra;
    if (c.longName) index.push_back({kybackup::kIdxLongPath, realPath});
    // A long name's index header comes in parts (one per entry), joined before it is used.
    if (!index.empty()) writer.appendIndexHeader(index, c.longName ? 16 : 0);
    if (!data.empty()) writer.appendData(data.data(), data.size());
    writer.appendEof();
    writer.endItem();
  };
  for (const Container& c : containers) {
    item(c, c.path, kFlagContainer,
         c.declaredSize ? c.declaredSize : c.content.size() + g_containerSizeDelta, 0,
         {{kybackup::kIdxExtentCount, std::to_string(c.extents())},
          {kybackup::kIdxExtentSize, std::to_string(kExtentSize)}},
         "");
    for (std::size_t n : c.extentsSent) {
      const std::string piece = c.content.substr(n * kExtentSize, kExtentSize);
      auto wrong = c.carried.find(n);
      const std::string data =
          wrong == c.carried.end()
              ? piece
              : c.content.substr(n * kExtentSize, wrong->second) +
                    std::string(wrong->second > c.content.size() - n * kExtentSize
                                    ? wrong->second - (c.content.size() - n * kExtentSize)
                                    : 0,
                                'x');
      item(c, c.path + "/" + std::to_string(n), kFlagExtent, piece.size(), n * kExtentSize, {},
           data);
    }
  }
  writer.finish();
}

std::string slurpLong(const std::string& path) {
  std::string out;
  const int fd = KyRestoreFs::open(path.c_str(), O_RDONLY, 0);
  if (fd < 0) return "<unreadable>";
  char chunk[1 << 16];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) out.append(chunk, std::size_t(n));
  ::close(fd);
  return out;
}

class ExtentRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (owners of the restored files)";
  }
  KyRestoreHostResult restore(const std::vector<Container>& containers, long long jobId) {
    writeContainers(env.path("archives"), containers);
    return run(jobId);
  }
  KyRestoreHostResult run(long long jobId) {
    KyRestoreHostOptions o;
    o.archives = env.path("archives");
    o.dest = dest();
    o.workDir = env.path("run" + std::to_string(jobId));
    o.progress = 0;
    o.jobId = jobId;
    return KyRestoreHost(o).run(nullptr, stderr);
  }
  // The destination folder, as the host names it (links resolved).
  std::string dest() const {
    char buffer[PATH_MAX];
    return std::string(::realpath(env.dir().c_str(), buffer) ? buffer : env.dir().c_str()) +
           "/restored";
  }
  KyTestEnv env{3};
};

TEST_F(ExtentRestoreTest, ContainersOfShortAndLongNamesComeBackWholeFromTheirExtents) {
  const std::vector<Container> containers = {
      {"/src/short/big.img",
       false,
       randomBytes(3 * kExtentSize + 1808, 1),
       0640,
       1500000000,
       {0, 1, 2, 3}},
      {longPathBelow("/src/long"), true, randomBytes(2 * kExtentSize, 2), 0600, 1400000000, {0, 1}},
      // One extent, the whole file in it.
      {"/src/one", false, randomBytes(100, 3), 0644, 1300000000, {0}},
  };
  const KyRestoreHostResult result = restore(containers, 7301);
  EXPECT_EQ(result.exitStatus, 0) << result.error << result.failureReason;
  EXPECT_TRUE(result.failedItems.empty()) << result.failedItems.front();
  // The items asked for are the containers (their extents are pieces of them), each with its
  // result: the verdict's counts add up.
  EXPECT_EQ(result.itemsPlanned, containers.size());
  EXPECT_EQ(
      result.itemsRestored + result.itemsAlreadyRestored + result.itemsFailed + result.itemsSkipped,
      result.itemsPlanned);
  for (const Container& c : containers) {
    SCOPED_TRACE(c.path.substr(0, 40));
    const std::string restored = dest() + c.path;
    struct stat st {};
    ASSERT_EQ(KyRestoreFs::lstat(restored.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 4321u);
    EXPECT_EQ(static_cast<uint64_t>(st.st_mtime), c.mtime);
    EXPECT_EQ(static_cast<uint64_t>(st.st_atime), c.mtime);
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), c.content.size());
    EXPECT_TRUE(slurpLong(restored) == c.content) << "content differs";
    // Only the container file is made: no folder or file of an extent's name.
    const std::string firstExtent = restored + "/0";
    EXPECT_NE(KyRestoreFs::lstat(firstExtent.c_str(), &st), 0);
  }
  // One result line per container file, under its destination.
  std::vector<std::string> lines = KyTestEnv::readLines(result.resultsFile);
  std::size_t itemLines = 0;
  for (const std::string& line : lines) {
    if (line.compare(0, dest().size(), dest()) == 0) ++itemLines;
  }
  EXPECT_EQ(itemLines, containers.size());

  // A rerun into the same folder finds each container file there, unchanged: it is kept, and
  // its extents are not asked for.
  const KyRestoreHostResult again = run(7303);
  EXPECT_EQ(again.exitStatus, 0) << again.failureReason;
  EXPECT_EQ(again.itemsAlreadyRestored, containers.size());
  EXPECT_TRUE(again.failedItems.empty()) << again.failedItems.front();
}

TEST_F(ExtentRestoreTest, AContainerWithAnExtentMissingFailsTheJob) {
  const std::vector<Container> containers = {
      {"/src/whole", false, randomBytes(2 * kExtentSize, 4), 0644, 1500000000, {0, 1}},
      {"/src/gap", false, randomBytes(3 * kExtentSize, 5), 0644, 1500000000, {0, 2}},
      // Every extent there, but their data stops short of the size the header gives.
      {"/src/cut",
       false,
       randomBytes(2 * kExtentSize + 100, 6),
       0644,
       1500000000,
       {0, 1, 2},
       {},
       3 * kExtentSize},
  };
  const KyRestoreHostResult result = restore(containers, 7302);
  EXPECT_EQ(result.exitStatus, 1);
  ASSERT_EQ(result.failedItems.size(), 2u) << ::testing::PrintToString(result.failedItems);
  for (const std::string name : {"/src/gap: ", "/src/cut: "}) {
    EXPECT_TRUE(result.failedItems[0].find(dest() + name) == 0 ||
                result.failedItems[1].find(dest() + name) == 0)
        << name << ::testing::PrintToString(result.failedItems);
  }
  // Its cause in words: how many of its extents came.
  const std::string gap =
      dest() +
      "/src/gap: Not restored:  The item could not be restored: only 2 of its 3 "
      "extents arrived";
  EXPECT_TRUE(result.failedItems[0] == gap || result.failedItems[1] == gap)
      << ::testing::PrintToString(result.failedItems);
  EXPECT_EQ(slurpLong(dest() + "/src/whole"), containers[0].content);
  // The incomplete files never reach their names: a rerun cannot take one for the backup's copy.
  struct stat st {};
  EXPECT_NE(::lstat((dest() + "/src/gap").c_str(), &st), 0);
  EXPECT_NE(::lstat((dest() + "/src/cut").c_str(), &st), 0);
}

// A container whose header gives another size than its extents make fails with both sizes.
TEST_F(ExtentRestoreTest, AContainerOfAnotherSizeThanItsHeaderFailsWithBothSizes) {
  g_containerSizeDelta = 100;
  const std::vector<Container> containers = {
      {"/src/big", false, randomBytes(2 * kExtentSize, 7), 0644, 1500000000, {0, 1}},
  };
  const KyRestoreHostResult result = restore(containers, 7303);
  g_containerSizeDelta = 0;
  EXPECT_EQ(result.exitStatus, 1);
  ASSERT_EQ(result.failedItems.size(), 1u);
  EXPECT_EQ(result.failedItems[0], dest() +
                                       "/src/big: Not restored:  The item could not be "
                                       "restored: its extents make 8192 bytes, not the 8292 "
                                       "bytes of its header");
  struct stat st {};
  EXPECT_NE(::lstat((dest() + "/src/big").c_str(), &st), 0);
}

std::string g_plantFrom;  // the outside file the hook links at a container's name

TEST_F(ExtentRestoreTest, AHardLinkPlantedAtAContainersNameNeverTakesItsData) {
  // Before the restore, the outside file older than the backup copy (the container replaces it)
  // or newer (kept); or planted during the restore, between the container's item and its first
  // extent.
  struct Row {
    const char* what;
    uint64_t plantedMtime;  // 0: planted during the restore
  };
  const Row rows[] = {{"older than the backup", 1000000000},
                      {"newer than the backup", 1900000000},
                      {"between the container's item and its extents", 0}};
  long long job = 7310;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string outside = env.path("outside-" + std::to_string(job));
    env.writeFile(outside, "outside");
    ASSERT_EQ(::chmod(outside.c_str(), 0600), 0);
    const std::string name = "/src/planted" + std::to_string(job) + "/big.img";
    const std::string atName = dest() + name;
    ASSERT_EQ(std::system(("mkdir -p '" + atName.substr(0, atName.rfind('/')) + "'").c_str()), 0);
    if (row.plantedMtime != 0) {
      const struct timespec stamps[2] = {{static_cast<time_t>(row.plantedMtime), 0},
                                         {static_cast<time_t>(row.plantedMtime), 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, outside.c_str(), stamps, 0), 0);
      ASSERT_EQ(::link(outside.c_str(), atName.c_str()), 0);
    } else {
      g_plantFrom = outside;
      FclRestore::s_beforeExtentHook = [](const std::string& container) {
        if (g_plantFrom.empty()) return;
        (void)::unlink(container.c_str());
        (void)::link(g_plantFrom.c_str(), container.c_str());
        g_plantFrom.clear();
      };
    }
    const Container c{name, false, randomBytes(2 * kExtentSize, 6), 0640, 1500000000, {0, 1}};
    (void)std::system(("rm -rf '" + env.path("archives") + "'").c_str());
    const KyRestoreHostResult result = restore({c}, job++);
    FclRestore::s_beforeExtentHook = nullptr;
    EXPECT_TRUE(KyTestEnv::readFile(outside) == "outside") << "the outside file was written";
    struct stat st {};
    ASSERT_EQ(::lstat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::getuid());
    // The name holds the backup's file, or (kept) the old entry.
    const std::string there = slurpLong(atName);
    if (row.plantedMtime == 1900000000) {
      EXPECT_TRUE(there == "outside") << there.size() << " bytes";
    } else {
      EXPECT_TRUE(there == c.content) << there.size() << " bytes";
      EXPECT_EQ(result.exitStatus, 0) << result.failureReason;
    }
  }
}

// An extent whose data is not the size its header gives fails its container file, whatever
// else arrived whole: a short one would leave zeros inside the file, a long one would run over
// the next extent. The file never reaches its name; a whole file beside it is restored.
TEST_F(ExtentRestoreTest, AShortOrLongExtentFailsItsFile) {
  const std::vector<Container> containers = {
      {"/src/whole", false, randomBytes(2 * kExtentSize, 7), 0644, 1500000000, {0, 1}},
      {"/src/short",
       false,
       randomBytes(3 * kExtentSize, 8),
       0644,
       1500000000,
       {0, 1, 2},
       {{1, 1000}}},
      {"/src/long",
       false,
       randomBytes(3 * kExtentSize, 9),
       0644,
       1500000000,
       {0, 1, 2},
       {{0, 2 * kExtentSize}}},
  };
  const KyRestoreHostResult result = restore(containers, 7320);
  EXPECT_EQ(result.exitStatus, 1);
  std::string listed;
  for (const std::string& line : result.failedItems) listed += line + "\n";
  for (const char* name : {"/src/short", "/src/long"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(listed.find(dest() + name + ": "), std::string::npos) << listed;
    struct stat st {};
    EXPECT_NE(::lstat((dest() + name).c_str(), &st), 0)
        << "a file of a wrong extent is at its name";
  }
  EXPECT_EQ(result.failedItems.size(), 2u) << listed;
  EXPECT_EQ(slurpLong(dest() + "/src/whole"), containers[0].content);
}

}  // namespace
