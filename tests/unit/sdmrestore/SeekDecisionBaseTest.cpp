// The base decision keeps every file; its delete replay removes destination items of a sync
// restore unless they changed after the last backup, and never touches hard links, long paths
// or anything outside the destination.
#include <memory>
#include <string>
#include <vector>

#include "CTimeStamp.h"
#include "DecisionFixture.h"
#include "FclRestore.h"
#include "SeekDecisionBase.h"
#include "events/EvEvent.h"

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

// A folder goes with everything in it, except entries changed after the last backup: those stay
// (with their folders) and the delete reports the item kept.
TEST_F(SeekDecisionBaseTest, FolderDeletesKeepEntriesNewerThanTheBackup) {
  const std::string oldFile = makeFile("dest/dir/old", kBackupTime);
  const std::string sameFile = makeFile("dest/dir/sub/same", kBackupTime);
  {
    auto d = decision(true, CTimeStamp::FromUnixTime(kBackupTime));
    const std::string newer = makeFile("dest/dir/sub/newer", kBackupTime + 1);
    EXPECT_EQ(d->ProcessDelete("/dir", 0x4), 0);
    EXPECT_EQ(d->GetSkipReason(), 0x17000040u);
    EXPECT_EQ(d->GetDeletedCount(), 0u);
    EXPECT_FALSE(exists(oldFile));
    EXPECT_FALSE(exists(sameFile));
    EXPECT_TRUE(exists(newer));
    EXPECT_EQ(logged("Skipped deleting [" + newer + "]"), 1u);
  }
  {
    // Without a backup time everything goes, the newer entry included.
    auto d = decision(false);
    EXPECT_EQ(d->ProcessDelete("/dir", 0x4), 2);
    EXPECT_EQ(d->GetSkipReason(), 0x17000077u);
    EXPECT_EQ(d->GetDeletedCount(), 1u);
    EXPECT_FALSE(exists(env.path("dest/dir")));
  }
  {
    auto d = decision(false);
    EXPECT_EQ(d->ProcessDelete("/dir", 0x4), 0);
    EXPECT_EQ(d->GetSkipReason(), 0x17000065u);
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
