// Restore optimisation at the session: which decision an archive open puts in place, and the
// version-10 arrays that the decision filters (skips recorded with their reasons, deletes of a
// sync restore replayed, the rest forwarded in order) against real files on disk.
#include <sys/stat.h>
#include <sys/time.h>

#include <string>
#include <vector>

#include "CSyncRestorePathMapper.h"
#include "FclIdentity.h"
#include "FclRestoreCodes.h"
#include "KyTestUser.h"
#include "SeekDecisionBase.h"
#include "SeekDecisionUnixFS.h"
#include "SeekFixture.h"
#include "foundation/KyIds.h"
#include "msgfw/TMMsgMapFilePath.h"
#include "options/KyJobFile.h"

namespace {

constexpr uint64_t kMtime = 1600000000;

class SeekOptimisationTest : public SeekFixture {
 protected:
  // A session after an archive open with an objects factory of `options` and init data of
  // application type `appType` (7: a Unix file-system backup set).
  ItemRecordingSession& makeOptimisedSession(unsigned long options, unsigned long appType) {
    auto* s = new ItemRecordingSession();
    makeSession(s);
    s->m_initData->appType = appType;
    s->m_factory = factory = new OptionsOnlyFactory(options);
    return *s;
  }
  // A sync job of this session; `preserve` is the preserve-modified-files option.
  void makeSyncRestore(FclRestore& s, bool preserve) {
    TMMsg::MapFilePath record;
    record.setstring(0, TMMsg::MapFilePath::kSourcePath, "/src");
    record.setstring(1, TMMsg::MapFilePath::kDestinationPath, env.path("dest"));
    std::string element;
    record.serialize(element);
    env.writeJobFile(kJobId,
                     {{KyJobFile::jobOptionKey(CSyncRestorePathMapper::kOptSyncRestore), "1"},
                      {KyJobFile::jobOptionKey(CSyncRestorePathMapper::kOptPreserveModified),
                       preserve ? "1" : "0"},
                      {KyJobFile::jobOptionKey(kJobOptionPathMaps), element}});
    ASSERT_FALSE(s.m_internal->CreateSyncPathMapper(kJobId).IsError());
    ASSERT_TRUE(s.IsSyncRestore());
  }
  std::string makeFile(const std::string& relative, time_t mtime) {
    std::string p = env.path(relative);
    env.writeFile(p, "data");
    struct timeval times[2] = {{mtime, 0}, {mtime, 0}};
    EXPECT_EQ(::utimes(p.c_str(), times), 0);
    return p;
  }
  static bool exists(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
  }

  OptionsOnlyFactory* factory = nullptr;  // owned by the session
};

// What an archive open leaves in place, and whether it says the job is optimised.
TEST_F(SeekOptimisationTest, TheArchiveOpenPutsTheFittingDecisionInPlace) {
  enum Kind { kNone, kPlain, kUnix };
  struct Row {
    const char* what;
    unsigned long options;
    unsigned long appType;
    bool validateOnly;
    bool contentIndexing;
    const char* destination;  // set-parameters destination ("" none; "missing" a missing one)
    bool onlyIfExists;
    bool disabledBySetting;
    bool result;
    Kind kind;
    const char* logLine;
  };
  const std::vector<Row> rows = {
      {"a Unix file-system backup set", 0, 7, false, false, "", false, false, true, kUnix,
       "This job will optimize restore"},
      {"the Unix file-system agent", 0, 29, false, false, "", false, false, true, kUnix,
       "This job will optimize restore"},
      {"any other application keeps everything", 0, 22, false, false, "", false, false, false,
       kPlain, "Restore optimization not available based on job type and job options"},
      {"optimisation switched off by the setting", 0, 7, false, false, "", false, true, false,
       kUnix, "Restore optimization not available based on job type and job options"},
      {"validate only", 0, 7, true, true, "", false, false, true, kPlain,
       "Seek optimization is disabled as this is a \"Validate Only\" restore"},
      {"content indexing", 0, 7, false, true, "", false, false, true, kPlain,
       "Seek optimization is disabled as this is a \"Content Indexing\" restore"},
      {"out of place to a missing destination", 0x8, 7, false, false, "missing", false, false, true,
       kPlain, "since this is out of place restore and destination path does not exist"},
      {"the same with restore-only-if-exists asks the factory", 0x8, 7, false, false, "missing",
       true, false, true, kUnix, "This job will optimize restore"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    LogCapture::clear();
    env.setSetting("FileSystemAgent", "bDisableSeekOptimization",
                   row.disabledBySetting ? "1" : "0");
    ItemRecordingSession& s = makeOptimisedSession(row.options, row.appType);
    factory->m_validateOnly = row.validateOnly;
    factory->m_restoreOnlyIfExists = row.onlyIfExists;
    s.m_internal->SetContentIndexingRestore(row.contentIndexing);
    s.m_setParams->options = row.options;
    if (*row.destination) s.m_setParams->destination = strdup(env.path("missing").c_str());
    EXPECT_EQ(s.EnableRestoreOptimization(), row.result);
    ASSERT_NE(s.m_seekDecision, nullptr);
    const bool isUnix = dynamic_cast<SeekDecisionUnixFS*>(s.m_seekDecision) != nullptr;
    EXPECT_EQ(isUnix, row.kind == kUnix);
    EXPECT_TRUE(LogCapture::contains(row.logLine));
    // Every decision in place records items from the process thread.
    EXPECT_TRUE(s.m_stats->isMultiThreadMode());
  }
}

// A second archive of the same restore keeps the first decision; a distributed restore makes a
// new one for every archive.
TEST_F(SeekOptimisationTest, LaterArchivesKeepTheDecisionUnlessDistributed) {
  ItemRecordingSession& s = makeOptimisedSession(0, 7);
  ASSERT_TRUE(s.EnableRestoreOptimization());
  SeekDecisionBase* first = s.m_seekDecision;
  EXPECT_TRUE(s.EnableRestoreOptimization());
  EXPECT_EQ(s.m_seekDecision, first);
  EXPECT_EQ(logged("This job will optimize restore"), 1u);
  s.m_internal->SetDistributedRestore(true);
  EXPECT_TRUE(s.EnableRestoreOptimization());
  EXPECT_EQ(logged("This job will optimize restore"), 2u);
}

// One version-10 array of a sync restore through the Unix decision: the unchanged file is
// skipped and recorded, the delete replayed, and only what needs a restore is forwarded, in the
// order received.
TEST_F(SeekOptimisationTest, AVersion10ArrayIsFilteredAndItsDeletesReplayed) {
  ItemRecordingSession& s = makeOptimisedSession(0, 7);
  makeSyncRestore(s, false);
  ASSERT_TRUE(s.EnableRestoreOptimization());

  const std::string same = makeFile("tree/same", kMtime);
  const std::string older = makeFile("tree/older", kMtime - 50);
  const std::string gone = makeFile("tree/gone", kMtime - 50);
  const std::string absent = env.path("tree/absent");
  const std::string dir = env.path("tree");
  std::vector<std::string> paths = {same, older, gone, absent, dir, same};
  FSRSeekArchive_10 entries[6];
  const unsigned long long flags[6] = {0, 0, 0x200, 0, 0x4, 0x8};
  for (int i = 0; i < 6; ++i) {
    entries[i].offset = 1000 + i;
    entries[i].version = 0;  // a version would name the destination "<path>,<version>"
    entries[i].flags = flags[i];
    entries[i].path = &paths[i][0];
    entries[i].mtime = kMtime;
    entries[i].size = 10 + i;
  }
  FSRSeekArchiveArray_10 array;
  array.count = 6;
  array.entries = entries;
  ASSERT_TRUE(s.OnMsgSeekToOffset10(&array));

  const std::vector<ItemRecordingSession::Item> recorded = {
      {same, 0x17000040, "", false, 10},
      {gone, 0x17000077, "", false, 12},
  };
  EXPECT_EQ(s.items, recorded);
  EXPECT_FALSE(exists(gone));
  EXPECT_TRUE(exists(same));
  ASSERT_TRUE(storage->waitForType(FSR_MSG_SEEK_TO_OFFSET, 10000));
  const std::vector<SeenSeek> expected = {{1001, 0, 0, "<null>", 0},
                                          {1003, 0, 0, "<null>", 0},
                                          {1004, 0, 0, "<null>", 0x4},
                                          {1005, 0, 0, "<null>", 0x8}};
  EXPECT_EQ(forwardedSeeks()[0], expected);
  // Every entry advances the file number, kept or left out (a rerun's restart point counts
  // them all); only the forwarded array counts against the credit.
  EXPECT_EQ(s.m_curFileNum, 6);
  EXPECT_EQ(s.m_internal->GetSeeksSent(), 1);

  s.m_seekDecision->printStats();
  EXPECT_EQ(logged("Number of files skipped by SEEK optimization=[1]"), 1u);
  EXPECT_EQ(logged("Number of files deleted by SEEK optimization=[1]"), 1u);
}

// The extra seek information of the V2 form reaches the decision: a change after the backup on
// the backed-up side makes the unchanged-looking file go to the storage side.
TEST_F(SeekOptimisationTest, TheV2FormDecidesWithTheChangeTime) {
  ItemRecordingSession& s = makeOptimisedSession(0, 7);
  ASSERT_TRUE(s.EnableRestoreOptimization());
  std::string same = makeFile("same", kMtime);
  FSRSeekArchive_10_V2 entries[2];
  for (int i = 0; i < 2; ++i) {
    entries[i].offset = 200 + i;
    entries[i].path = &same[0];
    entries[i].mtime = kMtime;
    entries[i].size = 5;
  }
  entries[0].ctime = static_cast<uint64_t>(::time(nullptr)) + 3600;  // changed after the disk's
  entries[1].ctime = 1;                                              // long before
  FSRSeekArchiveArray_10_V2 array;
  array.count = 2;
  array.entries = entries;
  ASSERT_TRUE(s.OnMsgSeekToOffset10V2(&array));
  const std::vector<ItemRecordingSession::Item> recorded = {{same, 0x17000040, "", false, 5}};
  EXPECT_EQ(s.items, recorded);
  ASSERT_TRUE(storage->waitForType(FSR_MSG_SEEK_TO_OFFSET, 10000));
  ASSERT_EQ(forwardedSeeks()[0].size(), 1u);
  EXPECT_EQ(forwardedSeeks()[0][0].offset, 200u);
}

// An impersonated sync restore replays its deletes as the restore user: a file in a folder of
// root's that the user could not remove stays and its delete fails; the user's own goes.
TEST_F(SeekOptimisationTest, AnImpersonatedRestoreDeletesAsItsUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (a test account and impersonation)";
  KyTestUser user("kydel");
  if (!user.made()) GTEST_SKIP() << user.why();
  ItemRecordingSession& s = makeOptimisedSession(0, 7);
  makeSyncRestore(s, false);
  ASSERT_TRUE(s.EnableRestoreOptimization());
  ASSERT_EQ(::chmod(env.dir().c_str(), 0711), 0);
  std::string theirs = makeFile("tree/roots/gone", kMtime - 50);
  std::string mine = makeFile("tree/users/gone", kMtime - 50);
  ASSERT_EQ(::chmod(env.path("tree").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(env.path("tree/roots").c_str(), 0755), 0);
  ASSERT_EQ(::chown(env.path("tree/users").c_str(), user.uid(), user.gid()), 0);

  // What impersonation set-up records for the session.
  const struct passwd savedPwd = uPwd;
  const std::vector<gid_t> savedGroups = uGroups;
  const std::vector<gid_t> savedOrigGroups = groups_orig;
  uPwd.pw_uid = user.uid();
  uPwd.pw_gid = user.gid();
  uid_orig = ::getuid();
  gid_orig = ::getgid();
  uGroups = {user.gid()};
  groups_orig = kyCurrentThreadIds().groups;
  s.m_impersonating = 1;

  FSRSeekArchive_10 entries[2];
  std::string* paths[2] = {&theirs, &mine};
  for (int i = 0; i < 2; ++i) {
    entries[i].offset = 10 + i;
    entries[i].version = 0;
    entries[i].flags = 0x200;
    entries[i].path = &(*paths[i])[0];
    entries[i].mtime = kMtime;
    entries[i].size = 4;
  }
  FSRSeekArchiveArray_10 array;
  array.count = 2;
  array.entries = entries;
  const bool handled = s.OnMsgSeekToOffset10(&array);
  const KyThreadIds after = kyCurrentThreadIds();
  s.m_impersonating = 0;
  uPwd = savedPwd;
  uGroups = savedGroups;
  groups_orig = savedOrigGroups;

  ASSERT_TRUE(handled);
  EXPECT_EQ(after.euid, 0u) << "the process thread did not come back to its own ids";
  const std::vector<ItemRecordingSession::Item> recorded = {
      {theirs, 0x1700003E, "", false, 4},
      {mine, 0x17000077, "", false, 4},
  };
  EXPECT_EQ(s.items, recorded);
  EXPECT_TRUE(exists(theirs));
  EXPECT_FALSE(exists(mine));
}

// In place, a link standing where the backup holds a folder above a deleted item is not
// followed: what it points to stays, and the delete fails.
TEST_F(SeekOptimisationTest, ADeleteNeverGoesThroughALinkWhereTheBackupHoldsAFolder) {
  ItemRecordingSession& s = makeOptimisedSession(0, 7);
  makeSyncRestore(s, false);
  ASSERT_TRUE(s.EnableRestoreOptimization());
  const std::string victim = makeFile("outside/gone", kMtime - 50);
  ASSERT_EQ(::mkdir(env.path("tree").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(env.path("outside").c_str(), env.path("tree/sub").c_str()), 0);
  std::string path = env.path("tree/sub/gone");
  FSRSeekArchive_10 entry;
  entry.offset = 7;
  entry.version = 0;
  entry.flags = 0x200;
  entry.path = &path[0];
  entry.mtime = kMtime;
  entry.size = 4;
  FSRSeekArchiveArray_10 array;
  array.count = 1;
  array.entries = &entry;
  ASSERT_TRUE(s.OnMsgSeekToOffset10(&array));
  const std::vector<ItemRecordingSession::Item> recorded = {{path, 0x1700003E, "", false, 4}};
  EXPECT_EQ(s.items, recorded);
  EXPECT_TRUE(exists(victim));
}

// With the plain decision of a sync restore every delete is recorded as not present and nothing
// on disk changes; without a decision a delete entry is simply kept.
TEST_F(SeekOptimisationTest, DeletesWithThePlainDecisionRemoveNothing) {
  ItemRecordingSession& s = makeOptimisedSession(0, 22);
  makeSyncRestore(s, false);
  EXPECT_FALSE(s.EnableRestoreOptimization());
  std::string file = makeFile("keep", kMtime);
  FSRSeekArchive_10 entry;
  entry.offset = 7;
  entry.flags = 0x200;
  entry.path = &file[0];
  FSRSeekArchiveArray_10 array;
  array.count = 1;
  array.entries = &entry;
  ASSERT_TRUE(s.OnMsgSeekToOffset10(&array));
  const std::vector<ItemRecordingSession::Item> recorded = {{file, 0x17000065, "", false, 0}};
  EXPECT_EQ(s.items, recorded);
  EXPECT_TRUE(exists(file));
  EXPECT_EQ(s.m_internal->GetSeeksSent(), 0);
}

// A preserving sync restore hands the decision the last sync backup time: destination files
// changed after it stay.
TEST_F(SeekOptimisationTest, APreservingSyncRestoreKeepsFilesChangedAfterTheLastSync) {
  const std::string content = env.path("JobResults/2/5/SyncContent.kyf");
  env.writeFile(content, "x");
  ItemRecordingSession& s = makeOptimisedSession(0, 7);
  makeSyncRestore(s, true);
  ASSERT_GT(s.GetSyncPathMapper()->GetLastSyncBackupTime(), 0);
  ASSERT_TRUE(s.EnableRestoreOptimization());
  std::string oldFile = makeFile("old", kMtime);
  std::string newFile = makeFile("new", ::time(nullptr) + 3600);
  FSRSeekArchive_10 entries[2];
  entries[0].flags = entries[1].flags = 0x200;
  entries[0].path = &oldFile[0];
  entries[1].path = &newFile[0];
  FSRSeekArchiveArray_10 array;
  array.count = 2;
  array.entries = entries;
  ASSERT_TRUE(s.OnMsgSeekToOffset10(&array));
  const std::vector<ItemRecordingSession::Item> recorded = {{oldFile, 0x17000077, "", false, 0},
                                                            {newFile, 0x17000040, "", false, 0}};
  EXPECT_EQ(s.items, recorded);
  EXPECT_FALSE(exists(oldFile));
  EXPECT_TRUE(exists(newFile));
}

}  // namespace
