// The hard-link helpers on a real file system: when an existing destination may be replaced, how
// a link is made (missing parents, an existing path, a path equal to its target), and the
// Windows-to-Unix conversion of member paths at its length limit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ClExceptError.h"
#include "FclHardLinks.h"
#include "FsRestoreObjectsFactory.h"
#include "KyTestEnv.h"
#include "fs/KyRestoreFs.h"

namespace {

class OptionsFactory : public FsRestoreObjectsFactory {
 public:
  explicit OptionsFactory(unsigned long options)
      : FsRestoreObjectsFactory(nullptr, 0, const_cast<char*>(""), options) {}
  FsRestoreObject* createRestoreObject(QXFileHeader*, unsigned long) override { return nullptr; }
  int isReboot() const override { return 0; }
};

constexpr unsigned long kUnconditional = 0x4;

class HardLinkHelpersTest : public ::testing::Test {
 protected:
  std::string file(const std::string& name, time_t mtime) {
    std::string path = env.path(name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "x";
    struct utimbuf times = {mtime, mtime};
    EXPECT_EQ(0, ::utime(path.c_str(), &times));
    return path;
  }
  static ino_t inode(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  KyTestEnv env;
};

TEST_F(HardLinkHelpersTest, ReplacingAnExistingDestinationFollowsTheTimesAndTheOptions) {
  struct Case {
    const char* what;
    bool exists;
    unsigned long long archiveTime;  // disk time is 1000
    unsigned long options;
    bool onlyIfExists;
    bool setBaseFile;
    bool answer;
    bool baseFile;
  };
  const Case cases[] = {
      {"newer in the backup", true, 1001, 0, false, false, true, false},
      {"same time is kept", true, 1000, 0, false, false, false, false},
      {"same time, unconditional", true, 1000, kUnconditional, false, false, true, false},
      {"older in the backup", true, 999, 0, false, false, false, false},
      {"missing", false, 5, 0, false, true, true, false},
      {"missing, only if exists, base file asked", false, 5, 0, true, true, false, true},
      {"missing, only if exists, not asked", false, 5, 0, true, false, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = env.path("dest/" + std::to_string(++n));
    if (c.exists) path = file("dest/" + std::to_string(n), 1000);
    OptionsFactory factory(c.options);
    factory.m_restoreOnlyIfExists = c.onlyIfExists;
    bool baseFile = false;
    EXPECT_EQ(c.answer,
              IfHLToBeOverWritten(path, c.archiveTime, &factory, nullptr, baseFile, c.setBaseFile));
    EXPECT_EQ(c.baseFile, baseFile);
  }
}

TEST_F(HardLinkHelpersTest, LinksAreMadeWithTheirParentsAndExistingPathsByTheirTimes) {
  OptionsFactory factory(0);
  std::string target = file("dest/a", 2000);

  // Missing parents are made.
  std::string deep = env.path("dest/x/y/b");
  EXPECT_TRUE(CreateHLDirTree(target, deep, 3000, &factory, nullptr));
  EXPECT_EQ(0u, factory.getErrCode());
  EXPECT_EQ(inode(target), inode(deep));

  // An existing older file is replaced by the link; a newer one is kept (0x17000040).
  std::string older = file("dest/older", 1000);
  EXPECT_TRUE(CreateHLDirTree(target, older, 3000, &factory, nullptr));
  EXPECT_EQ(inode(target), inode(older));
  std::string newer = file("dest/newer", 5000);
  EXPECT_TRUE(CreateHLDirTree(target, newer, 3000, &factory, nullptr));
  EXPECT_EQ(0x17000040u, factory.getErrCode());
  EXPECT_NE(inode(target), inode(newer));

  // A link equal to its target counts as made.
  factory.beginItemResult();
  std::string same = target;
  EXPECT_TRUE(CreateHLDirTree(target, same, 3000, &factory, nullptr));
  EXPECT_EQ(0u, factory.getErrCode());

  // A target that does not exist: no link, a failure code.
  std::string missing = env.path("dest/none");
  std::string link = env.path("dest/c");
  EXPECT_FALSE(CreateHLDirTree(missing, link, 3000, &factory, nullptr));
  EXPECT_EQ(0x17000017u, factory.getErrCode());
  EXPECT_FALSE(std::filesystem::exists(link));
}

TEST_F(HardLinkHelpersTest, WindowsPathsConvertUpToTheirLengthLimit) {
  OptionsFactory factory(0);
  std::string out;
  HLConvertWindowsPathToUnixPath("dir\\file", out, &factory, nullptr);
  EXPECT_EQ("/dir/file", out);

  out.clear();
  HLConvertWindowsPathToUnixPath(std::string(1023, 'a').c_str(), out, &factory, nullptr);
  EXPECT_EQ(1024u, out.size());
  out.clear();
  EXPECT_THROW(
      HLConvertWindowsPathToUnixPath(std::string(1024, 'a').c_str(), out, &factory, nullptr),
      ClExceptError);

  OptionsFactory unchanged(0x200);
  out.clear();
  HLConvertWindowsPathToUnixPath("dir\\file", out, &unchanged, nullptr);
  EXPECT_EQ("dir\\file", out);
}

}  // namespace

namespace {

// In place, a member of a hard-link group is made like every other item: never through a
// symbolic link that this restore made earlier in the stream. Each row's victim outside (a file
// with one name, and the folder that holds it) stays as it was; the member fails.
TEST_F(HardLinkHelpersTest, InPlaceMembersNeverGoThroughALinkTheRestoreMade) {
  struct Row {
    const char* what;
    const char* member;  // below the destination
    const char* leader;  // below the destination
  };
  const std::vector<Row> rows = {
      {"a new member in the linked folder", "made/member", "leader"},
      {"a member over an older file there", "made/victim", "leader"},
      {"a member in a new folder below it", "made/new/member", "leader"},
      {"a member of a leader reached through it", "member", "made/victim"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string base = env.path("case" + std::to_string(n++));
    const std::string outside = base + "/outside";
    const std::string victim = file("case" + std::to_string(n - 1) + "/outside/victim", 1000);
    file("case" + std::to_string(n - 1) + "/dest/leader", 2000);
    ASSERT_EQ(KyRestoreFs::symlink(outside.c_str(), (base + "/dest/made").c_str()), 0);
    const ino_t before = inode(victim);
    OptionsFactory factory(kUnconditional);  // in place: no destination folder
    std::string target = base + "/dest/" + row.leader;
    std::string member = base + "/dest/" + row.member;
    EXPECT_FALSE(CreateHLDirTree(target, member, 3000, &factory, nullptr));
    EXPECT_EQ(factory.getErrCode(), 0x17000017u);
    struct stat st {};
    ASSERT_EQ(::lstat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, before);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(KyTestEnv::folderNames(outside), std::vector<std::string>{"victim"});
  }
}

}  // namespace
