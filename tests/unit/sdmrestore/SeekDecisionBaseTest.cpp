// The base decision keeps every file; its delete replay removes destination items of a sync
// restore unless they changed after the last backup, and never touches hard links, long paths
// or anything outside the destination.
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "CTimeStamp.h"
#include "DecisionFixture.h"
#include "FclRestore.h"
#include "KyTestEnv.h"
#include "SeekDecisionBase.h"
#include "events/EvEvent.h"
#include "fs/KyRestoreFs.h"

namespace {

constexpr time_t kBackupTime = 1600000000;

// A decision whose restore map sends every backup path below a destination folder, so the
// inherited delete replay has a target.
class MappedDeletes : public SeekDecisionBase {
 public:
  explicit MappedDeletes(std::string root) : m_root(std::move(root)) {}
  int computeMappedPath(const char* path, std::string* out) override {
    ++mappedCalls;
    *out = m_root + path;
    return 0;
  }
  int mappedCalls = 0;  // computeMappedPath calls

 private:
  std::string m_root;  // destination folder
};

class SeekDecisionBaseTest : public DecisionTest {
 protected:
  std::unique_ptr<MappedDeletes> decision(bool withBackupTime, CTimeStamp time = CTimeStamp()) {
    auto d = std::make_unique<MappedDeletes>(env.path("dest"));
    CTimeStamp stamp = time;
    EXPECT_EQ(d->init(&factory, &session, &event, true, withBackupTime ? &stamp : nullptr), 1);
    return d;
  }
  DecisionFactory factory;
  FclRestore session;
  EvEvent event;
};

// One delete entry and what it leaves: the result, the reason, the count and the disk.
TEST_F(SeekDecisionBaseTest, DeleteReplayByEntryAndDestinationState) {
  struct Row {
    const char* what;
    unsigned long long flags;
    bool withBackupTime;
    long long backupTime;  // Unix seconds of the last backup (0: a clear stamp)
    const char* file;      // file made below dest ("" none)
    time_t fileTime;       // its modification time
    const char* entry;     // the delete entry's path
    int result;
    uint32_t reason;
    bool removed;  // the file is gone afterwards
  };
  const std::vector<Row> rows = {
      {"hard link is never deleted", 0x8, false, 0, "a", kBackupTime, "/a", 0, 0x1700005B, false},
      {"long path is never deleted", 0x10, false, 0, "a", kBackupTime, "/a", 0, 0x1700005B, false},
      {"no backup time: deleted", 0, false, 0, "a", kBackupTime + 99, "/a", 2, 0x17000077, true},
      {"as old as the backup: deleted", 0, true, kBackupTime, "a", kBackupTime, "/a", 2, 0x17000077,
       true},
      {"one second newer: kept", 0, true, kBackupTime, "a", kBackupTime + 1, "/a", 0, 0x17000040,
       false},
      {"a clear stamp keeps every real time", 0, true, 0, "a", kBackupTime, "/a", 0, 0x17000040,
       false},
      {"missing item", 0, false, 0, "", 0, "/nothing", 0, 0x17000065, false},
      {"missing item with a backup time", 0, true, kBackupTime, "", 0, "/nothing", 0, 0x17000065,
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto d = decision(row.withBackupTime, CTimeStamp::FromUnixTime(row.backupTime));
    std::string made;
    if (*row.file) made = makeFile(std::string("dest/") + row.file, row.fileTime);
    EXPECT_EQ(d->ProcessDelete(row.entry, row.flags), row.result);
    EXPECT_EQ(d->GetSkipReason(), row.reason);
    EXPECT_EQ(d->GetDeletedCount(), row.result == 2 ? 1u : 0u);
    if (!made.empty()) {
      EXPECT_EQ(exists(made), !row.removed);
    }
    // Hard links and long paths are decided before any path is computed.
    if (row.flags & 0x18) {
      EXPECT_EQ(d->mappedCalls, 0);
    }
    if (!made.empty()) ::unlink(made.c_str());
  }
}

// Only an empty folder is deleted: one that still holds anything, old or new, stays whole and
// the delete reports that it was not carried out.
TEST_F(SeekDecisionBaseTest, OnlyAnEmptyFolderIsDeleted) {
  const std::string oldFile = makeFile("dest/dir/old", kBackupTime);
  const std::string sameFile = makeFile("dest/dir/sub/same", kBackupTime);
  for (bool withBackupTime : {true, false}) {
    SCOPED_TRACE(withBackupTime ? "with a backup time" : "without a backup time");
    auto d = decision(withBackupTime, CTimeStamp::FromUnixTime(kBackupTime));
    EXPECT_EQ(d->ProcessDelete("/dir", 0x4), 0);
    EXPECT_EQ(d->GetSkipReason(), 0x1700005Bu);
    EXPECT_EQ(d->GetDeletedCount(), 0u);
    EXPECT_TRUE(exists(oldFile));
    EXPECT_TRUE(exists(sameFile));
  }
  EXPECT_EQ(logged("Kept folder " + env.path("dest/dir") + ": it is not empty"), 2u);
  {
    auto d = decision(false);
    makeDir("dest/empty");
    EXPECT_EQ(d->ProcessDelete("/empty", 0x4), 2);
    EXPECT_EQ(d->GetSkipReason(), 0x17000077u);
    EXPECT_EQ(d->GetDeletedCount(), 1u);
    EXPECT_FALSE(exists(env.path("dest/empty")));
  }
  {
    auto d = decision(false);
    EXPECT_EQ(d->ProcessDelete("/gone", 0x4), 0);
    EXPECT_EQ(d->GetSkipReason(), 0x17000065u);
  }
}

// A delete never reaches outside the destination through a link: not one the restore made
// earlier in the stream, not (out of place) one that was below the destination before. Each
// row's victim outside stays; the delete fails with its reason.
TEST_F(SeekDecisionBaseTest, DeletesNeverFollowALinkOutOfTheDestination) {
  struct Row {
    const char* what;
    bool madeByRestore;  // the link was made by this restore, else planted before it
    bool confined;       // an out-of-place restore: nothing below the destination is followed
    const char* entry;   // the delete entry
    unsigned long long flags;
  };
  const std::vector<Row> rows = {
      {"a file through a link the restore made", true, false, "/link/victim", 0},
      {"a folder through a link the restore made", true, false, "/link/tree", 0x4},
      {"a file through a planted link, out of place", false, true, "/link/victim", 0},
      {"a folder through a planted link, out of place", false, true, "/link/tree", 0x4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string base = env.path(std::to_string(&row - &rows[0]));
    const std::string dest = base + "/dest";
    const std::string outside = base + "/outside";
    env.writeFile(outside + "/victim", "victim");
    env.writeFile(outside + "/tree/inside", "victim");
    ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
    const std::string link = dest + "/link";
    if (row.madeByRestore) {
      ASSERT_EQ(KyRestoreFs::symlink(outside.c_str(), link.c_str()), 0);
    } else {
      ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
    }
    KyRestoreFs::ConfineBelow(row.confined ? dest : "");
    auto d = std::make_unique<MappedDeletes>(dest);
    ASSERT_EQ(d->init(&factory, &session, &event, true, nullptr), 1);
    EXPECT_EQ(d->ProcessDelete(row.entry, row.flags), 3);
    EXPECT_EQ(d->GetSkipReason(), 0x1700003Eu);
    EXPECT_EQ(d->GetDeletedCount(), 0u);
    KyRestoreFs::ConfineBelow("");
    EXPECT_EQ(KyTestEnv::readFile(outside + "/victim"), "victim");
    EXPECT_EQ(KyTestEnv::readFile(outside + "/tree/inside"), "victim");
  }
}

// Names from the controller never remove anything outside the destination.
TEST_F(SeekDecisionBaseTest, ADeleteWithAParentComponentIsRefusedAsFailed) {
  const std::string outside = makeFile("outside", kBackupTime);
  makeDir("dest");
  auto d = decision(false);
  for (const char* entry : {"/../outside", "/a/../../outside"}) {
    SCOPED_TRACE(entry);
    EXPECT_EQ(d->ProcessDelete(entry, 0), 3);
    EXPECT_EQ(d->GetSkipReason(), 0x1700003Eu);
    EXPECT_TRUE(exists(outside));
  }
  EXPECT_EQ(d->GetDeletedCount(), 0u);
}

// The plain decision keeps every file, computes no path and so deletes nothing.
TEST_F(SeekDecisionBaseTest, ThePlainDecisionKeepsEverythingAndDeletesNothing) {
  const std::string file = makeFile("a", kBackupTime);
  SeekDecisionBase d;
  EXPECT_EQ(d.init(nullptr, nullptr, &event, true, nullptr), 1);
  EXPECT_EQ(logged("WARNING: FsRestoreObjectsFactory * pointer is NULL"), 1u);
  EXPECT_EQ(logged("WARNING: FclRestore * pointer is NULL"), 1u);
  EXPECT_EQ(logged("This restore will replay deletes"), 1u);
  EXPECT_FALSE(d.isSeekOptimizationAvailable());
  EXPECT_EQ(d.shouldFileBeRestored(file.c_str(), 0, 0), 1);
  EXPECT_EQ(d.shouldFileBeRestored(file.c_str(), 0, 0, 3, 4), 1);
  for (unsigned long long flags : {0ULL, 0x4ULL}) {
    EXPECT_EQ(d.ProcessDelete(file.c_str(), flags), 0);
    EXPECT_EQ(d.GetSkipReason(), 0x17000065u);
  }
  EXPECT_TRUE(exists(file));
  std::string restored = "x";
  d.GetRestoredPath(restored);
  EXPECT_TRUE(restored.empty());
}

// The set-up logs the backup time that decides which destination items are the user's.
TEST_F(SeekDecisionBaseTest, InitNamesTheBackupTimeOfTheReplay) {
  CTimeStamp stamp = CTimeStamp::FromUnixTime(kBackupTime);
  SeekDecisionBase d;
  EXPECT_EQ(d.init(&factory, &session, &event, true, &stamp), 1);
  EXPECT_EQ(logged("using '1600000000' as backup time"), 1u);
}

}  // namespace
