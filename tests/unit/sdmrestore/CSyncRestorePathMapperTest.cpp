// The sync-restore mapper: the map from the job options or from the hook file, the rules of each
// map entry, the preserve option, the last sync backup time and the owners of the destinations.
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "CSyncRestorePathMapper.h"
#include "DecisionFixture.h"
#include "FclRestoreCodes.h"
#include "foundation/CZuError.h"
#include "fs/CZuDirectory.h"
#include "msgfw/TMMsgMapFilePath.h"
#include "options/KyJobFile.h"
#include "settings/KYPlatformInfo.h"

namespace {

constexpr long long kJob = 4242;

std::string key(unsigned int id) { return KyJobFile::jobOptionKey(id); }

// One map element as the controller sends it.
std::string element(const std::string& source, const std::string& destination) {
  TMMsg::MapFilePath record;
  record.setstring(0, TMMsg::MapFilePath::kSourcePath, source);
  record.setstring(1, TMMsg::MapFilePath::kDestinationPath, destination);
  std::string text;
  record.serialize(text);
  return text;
}

class CSyncRestorePathMapperTest : public DecisionTest {
 protected:
  void SetUp() override { CSyncRestorePathMapper::SetHookFolderForTest(env.path("hooks")); }
  void TearDown() override { CSyncRestorePathMapper::SetHookFolderForTest("/tmp"); }

  // A sync job with the given map elements and further options.
  void syncJob(const std::vector<std::string>& elements,
               std::vector<std::pair<std::string, std::string>> more = {}) {
    std::vector<std::pair<std::string, std::string>> options = {
        {key(CSyncRestorePathMapper::kOptSyncRestore), "1"}};
    for (const std::string& e : elements) {
      options.emplace_back(key(kJobOptionPathMaps), e);
    }
    for (auto& m : more) options.push_back(m);
    env.writeJobFile(kJob, options);
  }
  static std::vector<std::pair<std::string, std::string>> pairs(CSyncRestorePathMapper& m) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const SrcDestMap& p : m.GetMappedPaths()) out.emplace_back(p.srcPath, p.destPath);
    return out;
  }
};

// Each element's source and destination as the mapper keeps them.
TEST_F(CSyncRestorePathMapperTest, MapEntriesAreNormalisedOrSkipped) {
  const std::string dest = makeDir("d");
  syncJob({
      element("e:\\Users\\a\\", dest + "\\x\n"),  // drive letter, separators, trailing newline
      element("a", dest + "\""),                  // one character; a trailing quote
      element("!#22!bob|%Documents%", dest),      // a user-moniker source keeps its '!'
      element("/src/", "\n"),                     // empty destination: skipped
      element("/", dest),                         // empty source: skipped
      element("/src", "!#22!bob|NoSuchMoniker"),  // unknown destination moniker: skipped
  });
  CSyncRestorePathMapper mapper(kJob);
  ASSERT_EQ(mapper.InitSyncRestore(), 0);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"/E:/Users/a", dest + "\\x"},
      {"/a", dest},
      {"!#22!bob|%Documents%", dest},
  };
  EXPECT_EQ(pairs(mapper), expected);
  EXPECT_TRUE(mapper.IsInitialized());
  EXPECT_TRUE(mapper.ShouldPreserveModifiedFiles());
  EXPECT_EQ(logged("Invalid Map format, empty destination path. Skipping."), 1u);
  EXPECT_EQ(logged("Invalid Map format, empty source path. Skipping."), 1u);
  EXPECT_EQ(logged("couldn't be detected as moniker"), 1u);
  std::string inProgress;
  EXPECT_TRUE(KYPlatformInfo().getString("FileSystemAgent", "sSyncRestoreInProgress", inProgress));
  EXPECT_EQ(inProgress, "yes");
}

// The results of the set-up: not a sync restore, a critical error, an undecodable element.
TEST_F(CSyncRestorePathMapperTest, SetUpResults) {
  struct Row {
    const char* what;
    std::vector<std::pair<std::string, std::string>> options;
    int result;
  };
  const std::vector<Row> rows = {
      {"no sync option", {}, 1},
      {"sync option off", {{key(CSyncRestorePathMapper::kOptSyncRestore), "0"}}, 1},
      {"sync option unreadable", {{key(CSyncRestorePathMapper::kOptSyncRestore), "maybe"}}, -1},
      {"sync without a map", {{key(CSyncRestorePathMapper::kOptSyncRestore), "1"}}, -1},
      {"an element that is no map record",
       {{key(CSyncRestorePathMapper::kOptSyncRestore), "1"},
        {key(kJobOptionPathMaps), element("/a", "/b")},
        {key(kJobOptionPathMaps), "garbage"}},
       1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    env.writeJobFile(kJob, row.options);
    CSyncRestorePathMapper mapper(kJob);
    EXPECT_EQ(mapper.InitSyncRestore(), row.result);
  }
}

// Whether modified destination files are preserved: the job option, overridden by a one-way
// destination.
TEST_F(CSyncRestorePathMapperTest, PreserveOptionAndOneWayDestination) {
  const std::string preserveKey = key(CSyncRestorePathMapper::kOptPreserveModified);
  struct Row {
    const char* what;
    const char* option;  // nullptr: not given
    const char* oneway;  // nullptr: not set
    bool preserve;
  };
  const std::vector<Row> rows = {
      {"default preserves", nullptr, nullptr, true},
      {"option says overwrite", "0", nullptr, false},
      {"option says preserve", "1", nullptr, true},
      {"one-way destination turns it off", "1", "1", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::pair<std::string, std::string>> more;
    if (row.option) more.emplace_back(preserveKey, row.option);
    syncJob({element("/a", "/b")}, more);
    env.setSetting("FileSystemAgent", "nOnewaySyncDestination", row.oneway ? row.oneway : "0");
    CSyncRestorePathMapper mapper(kJob);
    ASSERT_EQ(mapper.InitSyncRestore(), 0);
    EXPECT_EQ(mapper.ShouldPreserveModifiedFiles(), row.preserve);
  }
}

// A machine that forces it reads the map from the hook file, preserves modified files and knows
// no last sync time; a hook file that others could have written does not count.
TEST_F(CSyncRestorePathMapperTest, TheHookFileGivesTheMapWhenForced) {
  env.writeJobFile(kJob, {});
  env.writeFile(env.path("hooks/SourceDestMap.kyf"), "c:\\data$/restore/data\n/plain\n");
  env.writeFile(env.path("hooks/ForceLaptop"), "");
  ::chmod(env.path("hooks/ForceLaptop").c_str(), 0644);
  CSyncRestorePathMapper mapper(kJob);
  ASSERT_EQ(mapper.InitSyncRestore(), 0);
  const std::vector<std::pair<std::string, std::string>> expected = {{"c:/data", "/restore/data"},
                                                                     {"/plain", "/plain"}};
  EXPECT_EQ(pairs(mapper), expected);
  EXPECT_TRUE(mapper.ShouldPreserveModifiedFiles());
  EXPECT_EQ(mapper.GetLastSyncBackupTime(), 0);

  ::chmod(env.path("hooks/ForceLaptop").c_str(), 0646);
  CSyncRestorePathMapper ignored(kJob);
  EXPECT_EQ(ignored.InitSyncRestore(), 1);
}

// The last sync backup time is the change time of a "SyncContent.kyf" below the job results.
TEST_F(CSyncRestorePathMapperTest, TheLastSyncBackupTimeComesFromTheSyncContentFile) {
  syncJob({element("/a", "/b")});
  {
    CSyncRestorePathMapper none(kJob);
    ASSERT_EQ(none.InitSyncRestore(), 0);
    EXPECT_EQ(none.GetLastSyncBackupTime(), 0);
  }
  makeDir("JobResults/2/notadir-parent");
  env.writeFile(env.path("JobResults/2/plainfile"), "x");
  const std::string content = env.path("JobResults/2/7/SyncContent.kyf");
  env.writeFile(content, "x");
  struct stat st;
  ASSERT_EQ(::stat(content.c_str(), &st), 0);
  CSyncRestorePathMapper mapper(kJob);
  ASSERT_EQ(mapper.InitSyncRestore(), 0);
  EXPECT_EQ(mapper.GetLastSyncBackupTime(), static_cast<long long>(st.st_ctime));
  EXPECT_EQ(logged("stat failed for [" + env.path("JobResults/2/plainfile") + "]"), 1u);

  // A listing whose read fails ends the scan with the failure logged once: no time is found.
  CZuDirectory::setReadFault(EIO);
  CSyncRestorePathMapper unreadable(kJob);
  const int result = unreadable.InitSyncRestore();
  CZuDirectory::setReadFault(0);
  ASSERT_EQ(result, 0);
  EXPECT_EQ(unreadable.GetLastSyncBackupTime(), 0);
  EXPECT_EQ(logged("Failed, error="), 1u);
}

// Source paths of a sync restore, and the owners of the destinations.
TEST_F(CSyncRestorePathMapperTest, SourceMonikersAndDestinationOwners) {
  CSyncRestorePathMapper mapper(kJob);
  const std::string prefix = "/{20d03aa2-7726-42d8-8381-fdda7a8a1c47}/SmartContent/";
  EXPECT_EQ(mapper.InitSrcPath(prefix + "%Docs%|/home/a/docs"), "/home/a/docs");
  EXPECT_EQ(mapper.InitSrcPath(prefix + "nobar"), prefix + "nobar");
  EXPECT_EQ(mapper.InitSrcPath("\\win\\path"), "/win/path");

  const std::string existing = makeDir("owned");
  ASSERT_EQ(::chown(existing.c_str(), 1234, 5678), 0);
  std::vector<SrcDestMap> given = {SrcDestMap("/s1", existing),
                                   SrcDestMap("/s2", env.path("missing"))};
  mapper.ExpandDestMonikers(nullptr, given);
  UserGroupID id(9, 9);
  mapper.GetUserAndGroupIDForPath(existing, id);
  EXPECT_EQ(id.getUID(), 1234u);
  EXPECT_EQ(id.getGID(), 5678u);
  mapper.GetUserAndGroupIDForPath(env.path("missing"), id);
  EXPECT_EQ(id.getUID(), 0u);
  EXPECT_EQ(id.getGID(), 0u);
  EXPECT_EQ(mapper.GetMappedPaths().size(), 2u);
}

// Moniker sources are replaced by the paths their monikers were announced with;
// migration-assistant monikers are dropped, and an unannounced moniker fails with 1168.
TEST_F(CSyncRestorePathMapperTest, MappedRestoresResolveSourceMonikers) {
  const std::string prefix = "/{20d03aa2-7726-42d8-8381-fdda7a8a1c47}/SmartContent/";
  CSyncRestorePathMapper mapper(kJob);
  EXPECT_EQ(mapper.InitSrcPath(prefix + "bob/%Docs%|/home/bob/docs"), "/home/bob/docs");
  std::vector<SrcDestMap> given = {SrcDestMap("!#22!bob|%Docs%", "/d1"),
                                   SrcDestMap("!#22!bob|%WALLPAPER%", "/d2"),
                                   SrcDestMap("/plain", "/d3")};
  mapper.ExpandDestMonikers(nullptr, given);
  ASSERT_FALSE(mapper.InitMappedFileRestore().IsError());
  const std::vector<std::pair<std::string, std::string>> expected = {{"/home/bob/docs", "/d1"},
                                                                     {"/plain", "/d3"}};
  EXPECT_EQ(pairs(mapper), expected);

  std::vector<SrcDestMap> unknown = {SrcDestMap("!#22!bob|%Other%", "/d4")};
  CSyncRestorePathMapper other(kJob);
  other.InitSrcPath(prefix + "bob/%Docs%|/home/bob/docs");
  other.ExpandDestMonikers(nullptr, unknown);
  CZuError failed = other.InitMappedFileRestore();
  EXPECT_TRUE(failed.IsError());
  EXPECT_EQ(failed.GetNativeCode(), 1168);
  EXPECT_EQ(pairs(other),
            (std::vector<std::pair<std::string, std::string>>{{"!#22!bob|%Other%", "/d4"}}));
}

// A destination naming a user's well-known folder is expanded to that folder, and its items get
// that user as owner.
TEST_F(CSyncRestorePathMapperTest, DestinationMonikersNameTheUsersFolder) {
  struct stat st;
  if (::stat("/root", &st) != 0) GTEST_SKIP() << "needs root's home folder";
  syncJob({element("/src", "!#22!ROOT|%Documents%"), element("/other", "!#22!root|%Nothing%")});
  CSyncRestorePathMapper mapper(kJob);
  ASSERT_EQ(mapper.InitSyncRestore(), 0);
  const std::vector<std::pair<std::string, std::string>> expected = {{"/src", "/root/Documents"}};
  EXPECT_EQ(pairs(mapper), expected);
  UserGroupID id(7, 7);
  mapper.GetUserAndGroupIDForPath("/root/Documents", id);
  EXPECT_EQ(id.getUID(), 0u);
  EXPECT_EQ(id.getGID(), 0u);
}

}  // namespace
