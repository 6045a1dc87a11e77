// The static file helpers: folder chains, the data-file open with its one retry, and the
// access test of a destination.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "ObjectFixture.h"
#include "StaticUtils.h"

namespace {

// Runs the static path helpers on real paths under dest, checking return values and, where files
// or folders are made, what is left on disk. Created folders are recorded in the global g_dirMap,
// which outlives a test just as g_preserveOwnership does, so TearDown resets both. Helpers that
// want a writable char pointer get &path[0] and work directly in the string's buffer.
class StaticUtilsTest : public ObjectFixture {
 protected:
  void TearDown() override {
    g_preserveOwnership = false;
    g_dirMap.clear();
    ObjectFixture::TearDown();
  }
};

TEST_F(StaticUtilsTest, FolderChainsAreMadeAndRecorded) {
  g_preserveOwnership = true;
  g_dirMap.clear();
  ASSERT_EQ(::mkdir((dest + "/a").c_str(), 0755), 0);
  std::string path = dest + "/a/b/c";
  const std::string before = path;
  EXPECT_EQ(StaticUtils::createDirsIteratively(&path[0]), 1);
  // The caller's buffer must read the same afterwards, even if the helper cuts it at slashes while
  // walking.
  EXPECT_EQ(path, before);
  EXPECT_TRUE(S_ISDIR(lstatOf(dest + "/a/b/c").st_mode));
  // The mask clears only group and other write bits, so 0700 & ~0022 is still 0700.
  EXPECT_EQ(lstatOf(dest + "/a/b").st_mode & 0777, 0700u & ~0022u);
  EXPECT_EQ(g_dirMap.size(), 2u);
  EXPECT_EQ(g_dirMap.count(dest + "/a/b"), 1u);
  EXPECT_EQ(g_dirMap.count(dest + "/a/b/c"), 1u);
  EXPECT_EQ(g_dirMap.count(dest + "/a"), 0u);  // it was there before
  // Once more: everything exists, nothing new is recorded.
  EXPECT_EQ(StaticUtils::createDirsIteratively(&path[0]), 1);
  EXPECT_EQ(g_dirMap.size(), 2u);
}

TEST_F(StaticUtilsTest, AChainThroughAFileOrARestoredLinkFails) {
  env.writeFile(dest + "/file", "x");
  // The link points at the test's root folder, so following it would create "b" there, outside
  // dest.
  ASSERT_EQ(KyRestoreFs::symlink(env.path("").c_str(), (dest + "/planted").c_str()), 0);
  for (const std::string& start : {dest + "/file/b/c", dest + "/planted/b/c"}) {
    SCOPED_TRACE(start);
    std::string path = start;
    EXPECT_EQ(StaticUtils::createDirsIteratively(&path[0]), 0);
    EXPECT_EQ(path, start);
  }
  EXPECT_NE(::access(env.path("b").c_str(), F_OK), 0);
  std::string empty;
  EXPECT_EQ(StaticUtils::createDirsIteratively(&empty[0]), 0);
  EXPECT_EQ(StaticUtils::createDirsIteratively(nullptr), 0);
}

TEST_F(StaticUtilsTest, TheDataFileOpenMakesItsFoldersOnce) {
  int fd = -1;
  EXPECT_TRUE(StaticUtils::openRestoreFile((dest + "/d1/d2/f").c_str(), &fd));
  ASSERT_GE(fd, 0);
  ::close(fd);
  // An image file keeps what it holds; a data file is truncated.
  env.writeFile(dest + "/image", "0123456789");
  std::string image = dest + "/image";
  ASSERT_TRUE(StaticUtils::openImageRestoreFile(&image[0], &fd, false));
  ::close(fd);
  EXPECT_EQ(KyTestEnv::readFile(image), "0123456789");
  ASSERT_TRUE(StaticUtils::openRestoreFile(image.c_str(), &fd));
  ::close(fd);
  EXPECT_EQ(KyTestEnv::readFile(image), "");
  // The parent cannot be made: no third attempt, the descriptor is -1.
  env.writeFile(dest + "/plain", "x");
  // "plain" is a regular file, so "plain/sub" cannot become a folder. fd still holds the last
  // closed descriptor's number, so -1 proves the helper wrote it.
  EXPECT_FALSE(StaticUtils::openRestoreFile((dest + "/plain/sub/f").c_str(), &fd));
  EXPECT_EQ(fd, -1);
}

TEST_F(StaticUtilsTest, AccessIsAnsweredForTheNearestExistingAncestor) {
  ASSERT_EQ(::mkdir((dest + "/ro").c_str(), 0555), 0);
  struct Row {
    const char* what;
    std::string path;
    bool deniedAsRoot;
  } rows[] = {
      {"a missing tail under a writable folder", dest + "/new/dir/", false},
      {"an existing folder", dest, false},
      {"an empty path", "", true},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The empty row is passed as a null pointer, not as an empty string.
    EXPECT_EQ(StaticUtils::isAccessDenied(row.path.empty() ? nullptr : &row.path[0]),
              row.deniedAsRoot);
  }
  // Root bypasses the missing write bit of 0555, so this denial shows only for other users.
  if (::geteuid() != 0) {
    std::string ro = dest + "/ro/x";
    EXPECT_TRUE(StaticUtils::isAccessDenied(&ro[0]));
  }
}

}  // namespace
