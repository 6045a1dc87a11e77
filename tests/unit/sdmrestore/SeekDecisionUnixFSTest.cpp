// The Unix file-system decision against real files: what it skips, with which reason, under
// which path, and what always goes to the storage side.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "DecisionFixture.h"
#include "FSRRecords.h"
#include "FclRestore.h"
#include "FclRestoreUNIX.h"
#include "FsRestoreUnixObjectsFactory.h"
#include "SeekDecisionUnixFS.h"
#include "events/EvEvent.h"

namespace {

constexpr time_t kMtime = 1600000000;
constexpr unsigned long long kDir = 0x4;

class SeekDecisionUnixFSTest : public DecisionTest {
 protected:
  std::unique_ptr<SeekDecisionUnixFS> decision() {
    auto d = std::make_unique<SeekDecisionUnixFS>();
    EXPECT_EQ(d->init(&factory, &session, &event, false, nullptr), 1);
    return d;
  }
  DecisionFactory factory;
  FclRestore session;
  EvEvent event;
};

// One requested item: what is on disk, the job's options, and whether the seek goes.
TEST_F(SeekDecisionUnixFSTest, DecisionByDiskStateAndJobOptions) {
  enum Disk { kAbsent, kOlder, kSame, kNewer };
  struct Row {
    const char* what;
    Disk disk;
    bool isDir;
    unsigned long options;     // factory options word
    bool restoreOnlyIfExists;  // job option
    bool doNotOverwrite;       // job option
    unsigned long ctime;       // change time of the backed-up item (0: not given)
    int keep;
    uint32_t reason;
  };
  const unsigned long kNowish = static_cast<unsigned long>(::time(nullptr)) + 3600;
  const std::vector<Row> rows = {
      {"absent file is sent", kAbsent, false, 0, false, false, 0, 1, 0x17000040},
      {"older file on disk is sent", kOlder, false, 0, false, false, 0, 1, 0x17000040},
      {"same mtime on disk is skipped", kSame, false, 0, false, false, 0, 0, 0x17000040},
      {"newer file on disk is skipped", kNewer, false, 0, false, false, 0, 0, 0x17000040},
      {"unconditional overwrite sends it", kSame, false, 0x4, false, false, 0, 1, 0x17000040},
      {"a directory in the same state is sent", kSame, true, 0, false, false, 0, 1, 0x17000040},
      {"a later change time sends it", kSame, false, 0, false, false, kNowish, 1, 0x17000040},
      {"only-if-exists, absent: skipped", kAbsent, false, 0, true, false, 0, 0, 0x17000065},
      {"only-if-exists, absent, index cache: sent", kAbsent, false, 0x100, true, false, 0, 1,
       0x17000040},
      {"do-not-overwrite, present: skipped", kOlder, false, 0, false, true, 0, 0, 0x17000040},
      {"do-not-overwrite, directory: sent", kOlder, true, 0, false, true, 0, 1, 0x17000040},
      {"ACLs only: always sent", kSame, false, 0x8000000, false, false, 0, 1, 0x17000040},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string name = "item" + std::to_string(n++);
    const std::string p = env.path(name);
    if (row.disk != kAbsent) {
      if (row.isDir) {
        makeDir(name);
      } else {
        env.writeFile(p, "x");
      }
      setMtime(p, row.disk == kOlder ? kMtime - 10 : row.disk == kSame ? kMtime : kMtime + 10);
    }
    factory.m_options = row.options;
    factory.m_restoreOnlyIfExists = row.restoreOnlyIfExists;
    factory.m_doNotOverwrite = row.doNotOverwrite;
    auto d = decision();
    ASSERT_TRUE(d->isSeekOptimizationAvailable());
    EXPECT_EQ(d->shouldFileBeRestored(p.c_str(), kMtime, row.isDir ? kDir : 0, 0, row.ctime),
              row.keep);
    EXPECT_EQ(d->GetSkipReason(), row.reason);
    EXPECT_EQ(d->GetSkippedCount(), row.keep ? 0u : 1u);
    std::string restored;
    d->GetRestoredPath(restored);
    EXPECT_EQ(restored, p);
  }
}

// Hard links, long paths, empty paths and the no-stub option always go to the storage side,
// without looking at the disk.
TEST_F(SeekDecisionUnixFSTest, EveryDoubtSendsTheSeek) {
  const std::string p = env.path("same");
  env.writeFile(p, "x");
  setMtime(p, kMtime);
  auto d = decision();
  EXPECT_EQ(d->shouldFileBeRestored(p.c_str(), kMtime, 0x8), 1);
  EXPECT_EQ(d->shouldFileBeRestored(p.c_str(), kMtime, 0x10), 1);
  EXPECT_EQ(d->shouldFileBeRestored("", kMtime, 0), 1);
  EXPECT_EQ(d->shouldFileBeRestored(nullptr, kMtime, 0), 1);
  factory.m_restoreDataNotStub = true;
  auto noStub = decision();
  EXPECT_EQ(noStub->shouldFileBeRestored(p.c_str(), kMtime, 0), 1);
  // A replication restore ignores the no-stub option and decides on the disk.
  session.SetQuellorRestore(true);
  auto quellor = decision();
  EXPECT_EQ(quellor->shouldFileBeRestored(p.c_str(), kMtime, 0), 0);
  EXPECT_EQ(d->GetSkippedCount(), 0u);
}

// The settings switch turns optimisation off: every item is sent, the reason stays the default.
TEST_F(SeekDecisionUnixFSTest, TheSettingDisablesOptimisation) {
  env.setSetting("FileSystemAgent", "bDisableSeekOptimization", "1");
  const std::string p = env.path("same");
  env.writeFile(p, "x");
  setMtime(p, kMtime);
  auto d = decision();
  EXPECT_FALSE(d->isSeekOptimizationAvailable());
  EXPECT_EQ(logged("Seek optimization is disabled as per the registry settings"), 1u);
  EXPECT_EQ(d->shouldFileBeRestored(p.c_str(), kMtime, 0), 1);
  EXPECT_EQ(d->GetSkipReason(), 0x17000040u);
  // Without an event object nothing turns optimisation on.
  SeekDecisionUnixFS silent;
  EXPECT_EQ(silent.init(&factory, &session, nullptr, false, nullptr), 1);
  EXPECT_FALSE(silent.isSeekOptimizationAvailable());
  EXPECT_EQ(silent.init(nullptr, &session, &event, false, nullptr), 0);
}

// The restore map decides the destination; an item the map cannot convert is discarded with the
// conversion's code and reported under its own path.
TEST_F(SeekDecisionUnixFSTest, TheRestoreMapGivesTheDestinationOrDiscardsTheItem) {
  const std::string mapped = env.path("mapped");
  env.writeFile(mapped, "x");
  setMtime(mapped, kMtime);
  factory.map["/backup/a"] = mapped;
  auto d = decision();
  EXPECT_EQ(d->shouldFileBeRestored("/backup/a", kMtime, 0), 0);
  std::string restored;
  d->GetRestoredPath(restored);
  EXPECT_EQ(restored, mapped);
  // Not in the map and no translation: the backup path itself, which is absent.
  EXPECT_EQ(d->shouldFileBeRestored("/backup/b", kMtime, 0), 1);
  factory.throwOnConvert = true;
  EXPECT_EQ(d->shouldFileBeRestored("/backup/c", kMtime, 0), 0);
  EXPECT_EQ(d->GetSkipReason(), 0x1700002Eu);
  d->GetRestoredPath(restored);
  EXPECT_TRUE(restored.empty());
}

// Out-of-place restores translate through the factory (by type), then add the version and the
// restore suffix of a file.
TEST_F(SeekDecisionUnixFSTest, OutOfPlacePathsAreTranslatedAndVersioned) {
  factory.m_options = 0x8;
  factory.prefix = env.path("dest");
  session.m_initData = new FSRInitData();
  session.m_initData->appType = 33;
  session.m_initData->tag = strdup("for clrestore file extension");
  session.m_initData->fileExtension = strdup(".restored");
  auto d = decision();
  std::string out;
  ASSERT_TRUE(d->computeRestoredPath("/a/b", false, &out, 7));
  EXPECT_EQ(out, env.path("dest") + "/a/b,7.restored");
  EXPECT_EQ(factory.lastMode, 0x8000);
  ASSERT_TRUE(d->computeRestoredPath("/a/dir", true, &out, 7));
  EXPECT_EQ(out, env.path("dest") + "/a/dir");
  EXPECT_EQ(factory.lastMode, 0x4000);
  // Application types that keep versions elsewhere get no version ending.
  session.m_initData->appType = 37;
  ASSERT_TRUE(d->computeRestoredPath("/a/b", false, &out, 7));
  EXPECT_EQ(out, env.path("dest") + "/a/b.restored");
  // Without a path or an output there is nothing to compute.
  EXPECT_FALSE(d->computeRestoredPath(nullptr, false, &out, 0));
  EXPECT_FALSE(d->computeRestoredPath("/a/b", false, nullptr, 0));
}

// With the library's own Unix factory an out-of-place item is looked up where the factory would
// restore it: below the destination.
TEST_F(SeekDecisionUnixFSTest, TheUnixFactoryPlacesOutOfPlaceItemsBelowTheDestination) {
  const std::string dest = makeDir("dest");
  auto* table = static_cast<FSRSrcPath*>(std::calloc(1, sizeof(FSRSrcPath)));
  table[0].path = strdup("/");
  std::string destCopy = dest;
  FsRestoreUnixObjectsFactory unixFactory(nullptr, table, 1, &destCopy[0], 0x8, nullptr);
  SeekDecisionUnixFS d;
  ASSERT_EQ(d.init(&unixFactory, &session, &event, false, nullptr), 1);
  // Where the factory itself would restore the items.
  std::string placedA, placedB;
  unixFactory.translatePathname(placedA, "/src/a", nullptr, 0x8000);
  unixFactory.translatePathname(placedB, "/src/b", nullptr, 0x8000);
  ASSERT_EQ(placedA.compare(0, dest.size() + 1, dest + "/"), 0) << placedA;
  const std::string restoredA = makeFile(placedA.substr(env.dir().size() + 1), kMtime);
  EXPECT_EQ(d.shouldFileBeRestored("/src/a", kMtime, 0), 0);
  std::string restored;
  d.GetRestoredPath(restored);
  EXPECT_EQ(restored, restoredA);
  EXPECT_EQ(d.shouldFileBeRestored("/src/b", kMtime, 0), 1);
  d.GetRestoredPath(restored);
  EXPECT_EQ(restored, placedB);
}

// A trace list whose first line is "*" traces every item; a later "*" only names an item "*".
TEST_F(SeekDecisionUnixFSTest, TheTraceListChoosesTheTracedItems) {
  const std::string list = env.path("trace.txt");
  env.setSetting("FileSystemAgent", "SeekOptiTraceListFileName", list);
  env.writeFile(list, "*\n/other\n");
  auto all = decision();
  all->shouldFileBeRestored("/one", kMtime, 0);
  all->shouldFileBeRestored("/two", kMtime, 0x8);
  EXPECT_EQ(logged("Tracing backup file [/one]"), 1u);
  EXPECT_EQ(logged("SEEK msg for [/two] goes to the VT for HLINK"), 1u);
  env.writeFile(list, "/named\n\n*\n");
  auto some = decision();
  some->shouldFileBeRestored("/unnamed", kMtime, 0);
  some->shouldFileBeRestored("/named", kMtime, 0);
  some->shouldFileBeRestored("*", kMtime, 0);
  EXPECT_EQ(logged("Tracing backup file [/unnamed]"), 0u);
  EXPECT_EQ(logged("Tracing backup file [/named]"), 1u);
  EXPECT_EQ(logged("Tracing backup file [*]"), 1u);
}

// The counts reach the log at the restore end.
TEST_F(SeekDecisionUnixFSTest, PrintStatsLogsSkippedAndDeletedCounts) {
  const std::string p = env.path("same");
  env.writeFile(p, "x");
  setMtime(p, kMtime);
  auto d = std::make_unique<SeekDecisionUnixFS>();
  ASSERT_EQ(d->init(&factory, &session, &event, true, nullptr), 1);
  EXPECT_EQ(d->shouldFileBeRestored(p.c_str(), kMtime, 0), 0);
  EXPECT_EQ(d->shouldFileBeRestored(p.c_str(), kMtime - 1, 0, 0), 0);
  EXPECT_EQ(d->ProcessDelete(p.c_str(), 0), 2);
  EXPECT_FALSE(exists(p));
  d->printStats();
  EXPECT_EQ(logged("Number of files skipped by SEEK optimization=[2]"), 1u);
  EXPECT_EQ(logged("Number of files deleted by SEEK optimization=[1]"), 1u);
}

}  // namespace
