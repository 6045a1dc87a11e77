// Monikers and owners of sync maps: destinations naming a user's well-known folder expand to that
// folder and give its items that user as owner, plain destinations keep the owner they have on
// disk, and the hook files of a forced laptop restore count only when root alone can change them.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "CSyncRestorePathMapper.h"
#include "DecisionFixture.h"
#include "FclRestoreCodes.h"
#include "appsvc/WellKnownFolderImpl.h"
#include "foundation/CZuError.h"
#include "foundation/FXErrorUtil.h"
#include "msgfw/TMMsgMapFilePath.h"
#include "options/KyJobFile.h"

namespace {

constexpr long long kJob = 5151;

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string element(const std::string& source, const std::string& destination) {
  TMMsg::MapFilePath record;
  record.setstring(0, TMMsg::MapFilePath::kSourcePath, source);
  record.setstring(1, TMMsg::MapFilePath::kDestinationPath, destination);
  std::string text;
  record.serialize(text);
  return text;
}

Pairs pairsOf(CSyncRestorePathMapper& mapper) {
  Pairs out;
  for (const SrcDestMap& p : mapper.GetMappedPaths()) out.emplace_back(p.srcPath, p.destPath);
  return out;
}

std::pair<unsigned, unsigned> ownerOf(CSyncRestorePathMapper& mapper, const std::string& path) {
  UserGroupID id(4242, 4242);  // never an answer of the mapper
  mapper.GetUserAndGroupIDForPath(path, id);
  return {id.getUID(), id.getGID()};
}

// An account of this machine other than root whose home folder exists (what the folder service
// lists), so that its monikers expand; empty name when there is none.
struct Account {
  std::string name;
  std::string home;
  unsigned uid = 0;
  unsigned gid = 0;
};
Account someUserWithAHome() {
  Account found;
  setpwent();
  while (struct passwd* pw = getpwent()) {
    struct stat st;
    if (pw->pw_uid != 0 && pw->pw_dir && ::stat(pw->pw_dir, &st) == 0 && S_ISDIR(st.st_mode) &&
        std::string(pw->pw_name).find_first_of("/\\|") == std::string::npos) {
      found = {pw->pw_name, pw->pw_dir, pw->pw_uid, pw->pw_gid};
      break;
    }
  }
  endpwent();
  return found;
}

// A folder service whose listing the test writes.
class ChosenFolders : public WellKnownFolderImpl {
 public:
  explicit ChosenFolders(std::vector<std::string> entries) : m_entries(std::move(entries)) {}
  CZuError getUserList(std::vector<std::string>& users) const override {
    users = {"any"};
    if (listFails) return FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, EIO, "no user list");
    return CZuError::Success();
  }
  CZuError GenerateUserMonikerToActualMapping(std::vector<std::string>& out) const override {
    out = m_entries;
    if (mappingFails) return FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, EIO, "no mapping");
    return CZuError::Success();
  }
  bool listFails = false;
  bool mappingFails = false;

 private:
  std::vector<std::string> m_entries;
};

class SyncMonikersTest : public DecisionTest {
 protected:
  void SetUp() override { CSyncRestorePathMapper::SetHookFolderForTest(env.path("hooks")); }
  void TearDown() override { CSyncRestorePathMapper::SetHookFolderForTest("/tmp"); }

  void syncJob(const std::vector<std::string>& elements) {
    std::vector<std::pair<std::string, std::string>> options = {
        {KyJobFile::jobOptionKey(CSyncRestorePathMapper::kOptSyncRestore), "1"}};
    for (const std::string& e : elements) {
      options.emplace_back(KyJobFile::jobOptionKey(kJobOptionPathMaps), e);
    }
    env.writeJobFile(kJob, options);
  }
};

// The entries of the folder service become the moniker table: the user part is matched without
// regard to case and without its domain, the moniker without its leading separators, and an entry
// ends two characters before its end (its line end).
TEST_F(SyncMonikersTest, DestinationMonikersExpandFromTheFolderListing) {
  ChosenFolders folders({
      "/Alice/%Documents%|/home/alice/Documents\r\n", "/bob/%Desktop%|/srv/bob desk\r\n",
      "/bob/%Music%|/srv/a|b\r\n",  // the first '|' ends the moniker
      "/eve/%Videos%|x",            // too short for a path: expands to nothing
  });
  const std::string kept = makeDir("kept");
  std::vector<SrcDestMap> given = {
      SrcDestMap("/s1", "!#22!alice|%Documents%"),
      SrcDestMap("/s2", "!#22!CORP\\ALICE|%documents%"),
      SrcDestMap("/s3", "!#22!corp/bob|/%Desktop%"),
      SrcDestMap("/s4", "!#22!bob|\\%Music%"),
      SrcDestMap("/s5", "!#22!bob|%Pictures%"),  // not listed: no destination
      SrcDestMap("/s6", "!#22!eve|%Videos%"),
      SrcDestMap("c:\\s7", kept),  // a plain destination beside the monikers
  };
  CSyncRestorePathMapper mapper(kJob);
  mapper.ExpandDestMonikers(&folders, given);
  const Pairs expected = {
      {"/s1", "/home/alice/Documents"},
      {"/s2", "/home/alice/Documents"},
      {"/s3", "/srv/bob desk"},
      {"/s4", "/srv/a|b"},
      {"/s5", ""},
      {"/s6", ""},
      {"c:/s7", kept},
  };
  EXPECT_EQ(pairsOf(mapper), expected);
  EXPECT_EQ(logged("Error, Entry [bob/%Pictures%] not found in user moniker map."), 1u);
}

// A folder service that cannot list leaves the pairs as they came and records no owner.
TEST_F(SyncMonikersTest, AFolderServiceThatCannotListExpandsNothing) {
  const std::string owned = makeDir("owned");
  ASSERT_EQ(::chown(owned.c_str(), 1234, 5678), 0);
  struct Row {
    const char* what;
    bool listFails;
    bool mappingFails;
    std::vector<std::string> entries;
  };
  const std::vector<Row> rows = {
      {"the user list fails", true, false, {"/a/%Documents%|/home/a/Documents\r\n"}},
      {"the mapping fails", false, true, {"/a/%Documents%|/home/a/Documents\r\n"}},
      {"nothing is listed", false, false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ChosenFolders folders(row.entries);
    folders.listFails = row.listFails;
    folders.mappingFails = row.mappingFails;
    std::vector<SrcDestMap> given = {SrcDestMap("/s1", "!#22!a|%Documents%"),
                                     SrcDestMap("/s2", owned)};
    CSyncRestorePathMapper mapper(kJob);
    mapper.ExpandDestMonikers(&folders, given);
    EXPECT_EQ(pairsOf(mapper), (Pairs{{"/s1", "!#22!a|%Documents%"}, {"/s2", owned}}));
    EXPECT_EQ(ownerOf(mapper, owned), std::make_pair(0u, 0u));
    EXPECT_GE(logged("No monikers could be expanded"), 1u);
  }
}

// Owners of the mapped destinations: a user's folder belongs to that user (root when the account
// database lacks the user), a plain destination to whoever owns it now, one that does not exist
// yet to root.
TEST_F(SyncMonikersTest, MappedDestinationsGetTheirOwners) {
  const Account user = someUserWithAHome();
  if (user.name.empty()) GTEST_SKIP() << "needs an account other than root with a home folder";
  const std::string owned = makeDir("owned");
  ASSERT_EQ(::chown(owned.c_str(), 1234, 5678), 0);
  const std::string missing = env.path("missing");
  ChosenFolders folders({
      "/" + user.name + "/%Documents%|" + env.path("userdocs") + "\r\n",
      "/nosuchuser-ky/%Documents%|" + env.path("nobodysdocs") + "\r\n",
  });
  std::vector<SrcDestMap> given = {
      SrcDestMap("/a", "!#22!" + user.name + "|%Documents%"),
      SrcDestMap("/b", "!#22!DOMAIN\\" + user.name + "|%Documents%"),
      SrcDestMap("/c", "!#22!nosuchuser-ky|%Documents%"),
      SrcDestMap("/d", owned),
      SrcDestMap("/e", missing),
  };
  CSyncRestorePathMapper mapper(kJob);
  mapper.ExpandDestMonikers(&folders, given);
  struct Row {
    std::string destination;
    std::pair<unsigned, unsigned> owner;
  };
  const std::vector<Row> rows = {
      {env.path("userdocs"), {user.uid, user.gid}},
      {env.path("nobodysdocs"), {0, 0}},
      {owned, {1234, 5678}},
      {missing, {0, 0}},
      {env.path("never-mapped"), {0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.destination);
    EXPECT_EQ(ownerOf(mapper, row.destination), row.owner);
  }
  EXPECT_EQ(logged("Absolute Path=[" + missing + "] does not exist on destination"), 1u);
}

// The whole set-up from the job options with this machine's folder service: moniker destinations
// of a real user expand below that user's home and take that user as owner; a moniker the service
// does not know drops its element.
TEST_F(SyncMonikersTest, ASyncMapWithUserMonikersExpandsFromTheJob) {
  const Account user = someUserWithAHome();
  if (user.name.empty()) GTEST_SKIP() << "needs an account other than root with a home folder";
  const std::string owned = makeDir("owned");
  ASSERT_EQ(::chown(owned.c_str(), 1234, 5678), 0);
  syncJob({
      element("C:\\Users\\u\\Documents\\", "!#22!" + user.name + "|%Documents%"),
      element("c:\\Users\\u\\Desktop", "!#22!WORKGROUP\\" + user.name + "|\\%Desktop%\n"),
      element("/Users/u/Junk", "!#22!" + user.name + "|%NoSuchFolder%"),
      element("D:\\shared", owned),
  });
  CSyncRestorePathMapper mapper(kJob);
  ASSERT_EQ(mapper.InitSyncRestore(), 0);
  const Pairs expected = {
      {"/C:/Users/u/Documents", user.home + "/Documents"},
      {"/C:/Users/u/Desktop", user.home + "/Desktop"},
      {"/D:/shared", owned},
  };
  EXPECT_EQ(pairsOf(mapper), expected);
  EXPECT_EQ(ownerOf(mapper, user.home + "/Documents"), std::make_pair(user.uid, user.gid));
  EXPECT_EQ(ownerOf(mapper, user.home + "/Desktop"), std::make_pair(user.uid, user.gid));
  EXPECT_EQ(ownerOf(mapper, owned), std::make_pair(1234u, 5678u));
  EXPECT_EQ(logged("Destination path '%NoSuchFolder%' was indicated as moniker"), 1u);
}

// "/tmp/ForceLaptop" and "/tmp/SourceDestMap.kyf" count only when each is a regular file of root
// that neither its group nor others may write; a link in their place does not count either.
TEST_F(SyncMonikersTest, HookFilesCountOnlyWhenRootAloneCanChangeThem) {
  enum Kind { kAbsent, kTrusted, kGroupWritable, kWorldWritable, kNotRoot, kLink, kFolder };
  struct Row {
    const char* what;
    Kind force;
    Kind map;
    int result;    // of the set-up (the job itself is no sync restore)
    bool mapRead;  // the pairs come from the map file
  };
  const std::vector<Row> rows = {
      {"both trusted", kTrusted, kTrusted, 0, true},
      {"no marker", kAbsent, kTrusted, 1, false},
      {"marker writable by its group", kGroupWritable, kTrusted, 1, false},
      {"marker writable by others", kWorldWritable, kTrusted, 1, false},
      {"marker not root's", kNotRoot, kTrusted, 1, false},
      {"marker is a link to a trusted file", kLink, kTrusted, 1, false},
      {"marker is a folder", kFolder, kTrusted, 1, false},
      {"map writable by its group", kTrusted, kGroupWritable, 0, false},
      {"map writable by others", kTrusted, kWorldWritable, 0, false},
      {"map not root's", kTrusted, kNotRoot, 0, false},
      {"map is a link to a trusted file", kTrusted, kLink, 0, false},
      {"no map", kTrusted, kAbsent, 0, false},
  };
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of root and of others";
  const std::string trustedElsewhere = env.path("elsewhere.kyf");
  env.writeFile(trustedElsewhere, "/from/link$/to/link\n");
  ASSERT_EQ(::chmod(trustedElsewhere.c_str(), 0644), 0);
  auto make = [&](const std::string& path, Kind kind, const std::string& text) {
    ::unlink(path.c_str());
    ::rmdir(path.c_str());
    switch (kind) {
      case kAbsent:
        return;
      case kLink:
        ASSERT_EQ(::symlink(trustedElsewhere.c_str(), path.c_str()), 0);
        return;
      case kFolder:
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        return;
      default:
        break;
    }
    env.writeFile(path, text);
    // Writable by its group alone, or by others alone: each bit counts on its own.
    const mode_t mode = kind == kGroupWritable ? 0664 : kind == kWorldWritable ? 0646 : 0644;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_EQ(::chown(path.c_str(), kind == kNotRoot ? 1234 : 0, 0), 0);
  };
  makeDir("hooks");
  env.writeJobFile(kJob, {});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    make(env.path("hooks/ForceLaptop"), row.force, "");
    make(env.path("hooks/SourceDestMap.kyf"), row.map, "e:\\data$/restore/data\n/plain\n");
    CSyncRestorePathMapper mapper(kJob);
    EXPECT_EQ(mapper.InitSyncRestore(), row.result);
    const Pairs expected =
        row.mapRead ? Pairs{{"e:/data", "/restore/data"}, {"/plain", "/plain"}} : Pairs{};
    EXPECT_EQ(pairsOf(mapper), expected);
  }
}

}  // namespace
