// Directory-creation levels and the permissions of the parent directories a restore creates,
// on a real temporary tree.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "FactoryTestSupport.h"

using factorytest::modeOf;
using factorytest::SourcePath;
using factorytest::TableOrder;
using factorytest::TempDir;

namespace {

// Number of components of an absolute path.
int depthOf(const std::string& path) {
  int depth = 0;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '/' && i + 1 < path.size() && path[i + 1] != '/') {
      ++depth;
    }
  }
  return depth;
}

class MkdirLevelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_tmp.path().empty());
    m_dest = m_tmp.path() + "/restore";
    ASSERT_EQ(::mkdir(m_dest.c_str(), 0700), 0);
  }

  std::unique_ptr<FsRestoreUnixObjectsFactory> makeFactory(const std::vector<SourcePath>& paths,
                                                           const std::string& dest,
                                                           unsigned long options) {
    FSRSrcPath* table = factorytest::makeTable(paths, TableOrder::kAsGiven);
    std::string destCopy = dest;
    return std::make_unique<FsRestoreUnixObjectsFactory>(
        nullptr, table, static_cast<int>(paths.size()), &destCopy[0], options, nullptr);
  }

  TempDir m_tmp;       // the tree of the test
  std::string m_dest;  // <tmp>/restore, an existing destination (mode 0700)
};

TEST_F(MkdirLevelTest, TopLevelPathsAndLevels) {
  const int tmpDepth = depthOf(m_tmp.path());
  struct Row {
    const char* name;
    std::string dest;
    std::string source;
    int stripLevel;
    std::string top;
    int level;
  };
  const std::vector<Row> rows = {
      // In place with strip level 1: the first component of an existing folder.
      {"in place, strip 1", "", "/tmp/a/b", 1, "/tmp/", 1},
      // In place with no strip level: nothing below which folders are made.
      {"in place, strip 0", "", "/tmp/a/b", 0, "", 0},
      // In place, stripped down to the temporary folder: every component exists.
      {"in place, strip to the tree", "", m_tmp.path() + "/a/b", tmpDepth, m_tmp.path() + "/",
       tmpDepth},
      // Out of place: the destination and the source path below it; only the destination exists.
      {"out of place, strip 0", m_dest, "/data/x/", 0, m_dest + "/data/x/", tmpDepth + 1},
      {"out of place, strip 1", m_dest, "/data/x", 1, m_dest + "/x/", tmpDepth + 1},
      // A strip level past the source's depth joins with one separator (never "restoredata").
      {"out of place, too many levels", m_dest, "/data/x", 5, m_dest + "/data/x/", tmpDepth + 1},
      // The destination with trailing separators is the same destination.
      {"destination with trailing slashes", m_dest + "//", "/data", 0, m_dest + "/data/",
       tmpDepth + 1},
      // A Windows source converts before the levels are computed.
      {"Windows source", m_dest, "D:\\data", 0, m_dest + "/D:/data/", tmpDepth + 1},
  };
  for (const Row& row : rows) {
    auto factory = makeFactory({{row.source.c_str(), row.stripLevel}}, row.dest, 0x8);
    ASSERT_EQ(factory->m_topLevelDestPaths.size(), 1u) << row.name;
    EXPECT_EQ(factory->m_topLevelDestPaths[0], row.top) << row.name;
    ASSERT_EQ(factory->m_mkdirLevels.size(), 1u) << row.name;
    EXPECT_EQ(factory->m_mkdirLevels[0], row.level) << row.name;
    EXPECT_EQ(factory->m_srcPathPermissions.size(), 1u) << row.name;
  }
}

TEST_F(MkdirLevelTest, NdmpRestoresComputeNoLevels) {
  auto factory = makeFactory({{"/data", 0}, {"/x", 1}}, m_dest, 0x8 | 0x100000);
  EXPECT_TRUE(factory->m_mkdirLevels.empty());
  EXPECT_TRUE(factory->m_topLevelDestPaths.empty());
  EXPECT_TRUE(factory->m_srcPathPermissions.empty());
}

TEST_F(MkdirLevelTest, ResetChangesOnlyTheFoldersTheRestoreMade) {
  auto factory = makeFactory({{"/data/x/", 0}}, m_dest, 0x8);
  ASSERT_EQ(factory->m_mkdirLevels[0], depthOf(m_tmp.path()) + 1);
  // The restore objects create the missing folders later, with a mode of their own.
  std::filesystem::create_directories(m_dest + "/data/x");
  ASSERT_EQ(::chmod((m_dest + "/data").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((m_dest + "/data/x").c_str(), 0700), 0);

  factory->resetMkdirPermOwnerGroup(m_dest + "/data/x", 0, 0750, ::getuid(), ::getgid());
  EXPECT_EQ(modeOf(m_dest), 0700u);  // existed before the restore
  EXPECT_EQ(modeOf(m_dest + "/data"), 0750u);
  EXPECT_EQ(modeOf(m_dest + "/data/x"), 0750u);

  // Doubled separators name the same folders; the destination is still left alone.
  factory->resetMkdirPermOwnerGroup(m_dest + "//data//x", 0, 0711, ::getuid(), ::getgid());
  EXPECT_EQ(modeOf(m_dest), 0700u);
  EXPECT_EQ(modeOf(m_dest + "/data"), 0711u);

  // The root and an unknown source-path index change nothing.
  factory->resetMkdirPermOwnerGroup("/", 0, 0777, ::getuid(), ::getgid());
  factory->resetMkdirPermOwnerGroup(m_dest + "/data/x", 7, 0777, ::getuid(), ::getgid());
  EXPECT_EQ(modeOf(m_dest + "/data"), 0711u);
}

// In place no folder counts as made by the restore, with or without a strip level: the folders
// above the item (here the test's own tree, and /tmp above it) keep their modes and owners.
TEST_F(MkdirLevelTest, AnInPlaceSourceResetsNothing) {
  for (const int strip : {0, 1, 2}) {
    const std::string folder = m_tmp.path() + "/a" + std::to_string(strip);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(m_tmp.path().c_str(), 0700), 0);
    auto factory = makeFactory({{(folder + "/file").c_str(), strip}}, "", 0);
    if (strip == 0) {
      ASSERT_EQ(factory->m_topLevelDestPaths[0], "");
    }
    // The mode /tmp has, so that not even a failure of this test changes /tmp.
    factory->resetMkdirPermOwnerGroup(folder, 0, 01777, 0, 0);
    EXPECT_EQ(modeOf(m_tmp.path()), 0700u) << "strip " << strip;
    EXPECT_EQ(modeOf(folder), 0700u) << "strip " << strip;
  }
}

TEST_F(MkdirLevelTest, ResetDoesNotFollowALinkPlantedByTheRestore) {
  auto factory = makeFactory({{"/data/x/", 0}}, m_dest, 0x8);
  const std::string outside = m_tmp.path() + "/outside";
  std::filesystem::create_directories(outside + "/x");
  ASSERT_EQ(::chmod(outside.c_str(), 0700), 0);
  ASSERT_EQ(::chmod((outside + "/x").c_str(), 0700), 0);
  // An earlier item of the stream made "data" a link out of the destination.
  ASSERT_EQ(::symlink(outside.c_str(), (m_dest + "/data").c_str()), 0);

  factory->resetMkdirPermOwnerGroup(m_dest + "/data/x", 0, 0777, ::getuid(), ::getgid());
  EXPECT_EQ(modeOf(outside), 0700u);
  EXPECT_EQ(modeOf(outside + "/x"), 0700u);
}

TEST_F(MkdirLevelTest, DirectChildren) {
  // A source "/" qualifies for every item; out of place its top-level folder is the
  // destination itself, in place it is "/".
  {
    auto factory = makeFactory({{"/", 0}}, m_dest, 0x8);
    std::string top;
    int index = -1;
    EXPECT_TRUE(factory->isDirectChildDir((m_dest + "/f/").c_str(), top, index));
    EXPECT_EQ(top, m_dest);
    EXPECT_EQ(index, 0);
  }
  {
    auto factory = makeFactory({{"/", 0}}, "", 0);
    std::string top;
    int index = -1;
    EXPECT_TRUE(factory->isDirectChildDir("/f/", top, index));
    EXPECT_EQ(top, "/");
  }
  // A strip level past the depth strips the source down to "/": the top-level folder is the
  // destination.
  {
    auto factory = makeFactory({{"/a/b", 5}}, m_dest, 0x8);
    std::string top;
    int index = -1;
    EXPECT_TRUE(factory->isDirectChildDir((m_dest + "/b/").c_str(), top, index));
    EXPECT_EQ(factory->m_srcPathPermissions[0].strippedPath, "/");
    EXPECT_EQ(top, m_dest);
  }
  // A file matches a source path once; a directory every time; a grandchild never.
  {
    auto factory = makeFactory({{"/data/x", 0}}, m_dest, 0x8);
    std::string top;
    int index = -1;
    const std::string file = m_dest + "/data/x/";
    EXPECT_TRUE(factory->isDirectChildDir(file.c_str(), top, index));
    EXPECT_EQ(top, m_dest + "/data");
    EXPECT_EQ(index, 0);
    EXPECT_FALSE(factory->isDirectChildDir(file.c_str(), top, index));
    const std::string dir = m_dest + "/data/x";
    EXPECT_TRUE(factory->isDirectChildDir(dir.c_str(), top, index));
    EXPECT_TRUE(factory->isDirectChildDir(dir.c_str(), top, index));
    EXPECT_FALSE(factory->isDirectChildDir((m_dest + "/data/x/y/z").c_str(), top, index));
  }
  // With two sources, settling the first one's folder leaves the second one to match; once both
  // are settled a file matches neither: the index is past the table, the top folder as it was.
  {
    auto factory = makeFactory({{"/data/x", 0}, {"/data/y", 0}}, m_dest, 0x8);
    std::string top;
    int index = -1;
    EXPECT_TRUE(factory->isDirectChildDir((m_dest + "/data/x/").c_str(), top, index));
    EXPECT_EQ(index, 0);
    EXPECT_TRUE(factory->isDirectChildDir((m_dest + "/data/y/").c_str(), top, index));
    EXPECT_EQ(index, 1);
    EXPECT_EQ(top, m_dest + "/data");
    top = "/kept";
    EXPECT_FALSE(factory->isDirectChildDir((m_dest + "/data/y/").c_str(), top, index));
    EXPECT_EQ(index, 2);
    EXPECT_EQ(top, "/kept");
    // A folder is matched at its own level still.
    EXPECT_TRUE(factory->isDirectChildDir((m_dest + "/data/y").c_str(), top, index));
    EXPECT_EQ(index, 1);
  }
  // An entry of the table replaced after the first item (the reader converts the table's texts
  // and re-sorts it): later items are judged by the entry as it stands, not as first seen.
  {
    auto factory = makeFactory({{"/data/x", 0}}, m_dest, 0x8);
    std::string top;
    int index = -1;
    const std::string folder = m_dest + "/data/y";
    EXPECT_FALSE(factory->isDirectChildDir(folder.c_str(), top, index));
    FSRSrcPath* table = factory->getSrcPaths();
    std::free(table[0].path);
    table[0].path = strdup("/data/y");
    EXPECT_TRUE(factory->isDirectChildDir(folder.c_str(), top, index));
    EXPECT_EQ(top, m_dest + "/data");
    EXPECT_EQ(index, 0);
  }
}

}  // namespace
