// The walk of restored paths: links on the way, links the restore made, the last component,
// long paths, and the fault seam of the descriptor calls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "KyTempFolder.h"
#include "fs/KyRestoreFs.h"
#include "fs/ScopedFd.h"

namespace {

class KyRestoreFsTest : public KyTempFolderTest {
 protected:
  KyRestoreFsTest() : KyTempFolderTest("kyrfs") {}
  void SetUp() override {
    KyTempFolderTest::SetUp();
    KyRestoreFs::ForgetCreatedLinks();
    KyFsFaults::Clear();
    ASSERT_EQ(::mkdir(path("real").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(path("outside").c_str(), 0755), 0);
  }
  void TearDown() override {
    KyRestoreFs::ConfineBelow("");
    KyRestoreFs::ForgetCreatedLinks();
    KyRestoreFs::SetBackupFolders({});
    KyFsFaults::Clear();
    KyTempFolderTest::TearDown();
  }
  // Creates `name` through the walk and writes `text`; the errno of a failure, 0 on success.
  int create(const std::string& name, const std::string& text = "x") {
    ScopedFd fd(KyRestoreFs::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    if (!fd.valid()) return errno;
    return KyRestoreFs::write(fd.get(), text.data(), text.size()) ==
                   static_cast<ssize_t>(text.size())
               ? 0
               : errno;
  }
};

TEST_F(KyRestoreFsTest, LinksOnTheWayAreFollowedUnlessTheRestoreMadeThem) {
  // One link that was on the destination before, one the restore makes.
  ASSERT_EQ(::symlink(path("real").c_str(), path("before").c_str()), 0);
  ASSERT_EQ(KyRestoreFs::symlink(path("outside").c_str(), path("planted").c_str()), 0);
  // A relative link of the destination, and one the restore made that another link leads to.
  ASSERT_EQ(::symlink("real", path("relative").c_str()), 0);
  ASSERT_EQ(::symlink(path("planted").c_str(), path("via").c_str()), 0);
  // Links put where this restore made a folder, or where the host says the backup holds one.
  KyRestoreFs::RecordFolder(path("restored"));
  ASSERT_EQ(::symlink(path("outside").c_str(), path("restored").c_str()), 0);
  KyRestoreFs::SetBackupFolders({path("held")});
  ASSERT_EQ(::symlink(path("outside").c_str(), path("held").c_str()), 0);
  struct Row {
    const char* what;
    std::string target;
    int error;  // 0: created
  } rows[] = {
      {"through a link of the destination", path("before/a"), 0},
      {"through a relative link of the destination", path("relative/b"), 0},
      {"through a link the restore made", path("planted/c"), ELOOP},
      {"through a destination link to a restore-made link", path("via/d"), ELOOP},
      {"a plain folder", path("real/e"), 0},
      {"through a link where the restore made a folder", path("restored/f"), ELOOP},
      {"through a link where the backup holds a folder", path("held/g"), ELOOP},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(create(row.target), row.error);
  }
  EXPECT_EQ(::access(path("real/a").c_str(), F_OK), 0);
  EXPECT_EQ(::access(path("real/b").c_str(), F_OK), 0);
  EXPECT_NE(::access(path("outside/c").c_str(), F_OK), 0);
  EXPECT_NE(::access(path("outside/d").c_str(), F_OK), 0);
  EXPECT_NE(::access(path("outside/f").c_str(), F_OK), 0);
  EXPECT_NE(::access(path("outside/g").c_str(), F_OK), 0);
  EXPECT_NE(
      KyRestoreFs::InTheWay(path("held/g"))
          .find("a symbolic link stands at " + path("held") + ", where the backup holds a folder"),
      std::string::npos);
  // A new job forgets the earlier job's links and folders; the host's folders go when it says.
  KyRestoreFs::ForgetCreatedLinks();
  KyRestoreFs::SetBackupFolders({});
  EXPECT_EQ(create(path("planted/c")), 0);
  EXPECT_EQ(create(path("restored/f")), 0);
}

// Out of place the folders the restore makes below its destination are not kept (a restore of a
// million folders would hold them all), yet a link put at one is refused as before; the
// destination itself and, in place, every folder are kept.
TEST_F(KyRestoreFsTest, FoldersBelowAConfinedDestinationAreNotKeptAndTheirLinksStayRefused) {
  ASSERT_EQ(::mkdir(path("dest").c_str(), 0755), 0);
  KyRestoreFs::ConfineBelow(path("dest"));
  KyRestoreFs::RecordFolder(path("dest"));
  KyRestoreFs::RecordFolder(path("dest/made"));
  KyRestoreFs::RecordFolder(path("dest/made/deeper"));
  KyRestoreFs::RecordFolder(path("destination"));  // beside it, not below
  EXPECT_TRUE(KyRestoreFs::IsHeldFolder(path("dest")));
  EXPECT_FALSE(KyRestoreFs::IsHeldFolder(path("dest/made")));
  EXPECT_FALSE(KyRestoreFs::IsHeldFolder(path("dest/made/deeper")));
  EXPECT_TRUE(KyRestoreFs::IsHeldFolder(path("destination")));
  ASSERT_EQ(::symlink(path("outside").c_str(), path("dest/made").c_str()), 0);
  EXPECT_EQ(create(path("dest/made/f")), ELOOP);
  EXPECT_NE(::access(path("outside/f").c_str(), F_OK), 0);
  KyRestoreFs::ConfineBelow("");
  KyRestoreFs::RecordFolder(path("real"));
  EXPECT_TRUE(KyRestoreFs::IsHeldFolder(path("real")));
}

TEST_F(KyRestoreFsTest, TheLastComponentIsNeverFollowed) {
  ASSERT_EQ(::symlink(path("outside/victim").c_str(), path("real/link").c_str()), 0);
  ASSERT_EQ(KyRestoreFs::symlink(path("outside/victim2").c_str(), path("real/made").c_str()), 0);
  ::close(::open(path("outside/victim").c_str(), O_WRONLY | O_CREAT, 0644));
  ::close(::open(path("outside/victim2").c_str(), O_WRONLY | O_CREAT, 0644));
  EXPECT_EQ(create(path("real/link")), ELOOP);
  EXPECT_EQ(KyRestoreFs::lchmod(path("real/link").c_str(), 0600), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  // The following forms follow a link of the destination, never one the restore made.
  EXPECT_EQ(KyRestoreFs::chmod(path("real/link").c_str(), 0640), 0);
  EXPECT_EQ(KyRestoreFs::chmod(path("real/made").c_str(), 0640), -1);
  EXPECT_EQ(errno, ELOOP);
  struct stat st;
  ASSERT_EQ(::stat(path("outside/victim2").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // unlink and lstat act on the link itself.
  ASSERT_EQ(KyRestoreFs::lstat(path("real/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(KyRestoreFs::unlink(path("real/link").c_str()), 0);
  EXPECT_EQ(::access(path("outside/victim").c_str(), F_OK), 0);
}

TEST_F(KyRestoreFsTest, MissingFoldersAreMadeComponentByComponentAndRecorded) {
  std::string deep = m_dir;
  for (int i = 0; i < 20; ++i) deep += "/" + std::string(200, static_cast<char>('a' + i));
  KyRestoreFs::DirMap made;
  ScopedFd fd(KyRestoreFs::open((deep + "/f").c_str(), O_WRONLY | O_CREAT, 0600, true, &made));
  ASSERT_TRUE(fd.valid());
  EXPECT_EQ(made.size(), 20u);
  EXPECT_EQ(made.count(deep), 1u);
  struct stat st;
  ASSERT_EQ(KyRestoreFs::lstat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(KyRestoreFsTest, TheFaultSeamAnswersTheArmedCallOnly) {
  ScopedFd fd(KyRestoreFs::open(path("real/f").c_str(), O_RDWR | O_CREAT, 0600));
  ASSERT_TRUE(fd.valid());
  KyFsFaults::Arm(KyFsOp::Write, 1, ENOSPC);  // the second write call
  EXPECT_EQ(KyRestoreFs::write(fd.get(), "abc", 3), 3);
  EXPECT_EQ(KyRestoreFs::write(fd.get(), "def", 3), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(KyRestoreFs::write(fd.get(), "ghi", 3), 3);  // disarmed after one answer
  KyFsFaults::Arm(KyFsOp::Truncate, 0, EDQUOT);
  EXPECT_EQ(KyRestoreFs::ftruncate(fd.get(), 100), -1);
  EXPECT_EQ(errno, EDQUOT);
  EXPECT_EQ(KyRestoreFs::ftruncate(fd.get(), 100), 0);
  struct stat st;
  ASSERT_EQ(::fstat(fd.get(), &st), 0);
  EXPECT_EQ(st.st_size, 100);
}

// The kept folder serves every spelling of its path, and only its path: a folder whose text
// starts with the kept one's, or is a part of it, is a folder of its own.
TEST_F(KyRestoreFsTest, TheKeptFolderServesEverySpellingOfItsPathAndNoOther) {
  ASSERT_EQ(::mkdir(path("real/a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(path("real/ab").c_str(), 0755), 0);
  KyRestoreFs::ForgetResolvedParent();
  std::string leaf;
  const KyRestoreFs::FolderFd kept =
      KyRestoreFs::ResolveParent(path("real/a/f"), leaf, false, nullptr);
  ASSERT_TRUE(kept);
  EXPECT_EQ(leaf, "f");
  struct Case {
    std::string path;
    std::string leaf;
  };
  const Case same[] = {
      {path("real/a/g"), "g"},   {path("real//a/f"), "f"},   {path("real/./a/f"), "f"},
      {path("real/a/./f"), "f"}, {path("real/a/f/"), "f"},   {path("real/a/f/."), "f"},
      {path("real/a/f//"), "f"}, {path("real/a/f/./"), "f"}, {path("real/a/..f"), "..f"},
      {path("real/a/.f"), ".f"},
  };
  for (const Case& c : same) {
    leaf.clear();
    EXPECT_EQ(KyRestoreFs::ResolveParent(c.path, leaf, false, nullptr), kept) << c.path;
    EXPECT_EQ(leaf, c.leaf) << c.path;
  }
  // Other folders: each is opened, and is the folder its text names.
  const Case other[] = {{path("real/ab/f"), "real/ab"}, {path("real/f"), "real"}};
  for (const Case& c : other) {
    const KyRestoreFs::FolderFd fd = KyRestoreFs::ResolveParent(c.path, leaf, false, nullptr);
    ASSERT_TRUE(fd) << c.path;
    EXPECT_EQ(leaf, "f");
    struct stat got, want;
    ASSERT_EQ(::fstat(fd->get(), &got), 0);
    ASSERT_EQ(::stat(path(c.leaf).c_str(), &want), 0);
    EXPECT_EQ(got.st_ino, want.st_ino) << c.path;
  }
  // Names at the top: the folder is "/" for all of them, and "/" is no other folder's part.
  const KyRestoreFs::FolderFd top =
      KyRestoreFs::ResolveParent("/kyrfs-top-a", leaf, false, nullptr);
  ASSERT_TRUE(top);
  EXPECT_EQ(KyRestoreFs::ResolveParent("//kyrfs-top-b", leaf, false, nullptr), top);
  EXPECT_EQ(leaf, "kyrfs-top-b");
  EXPECT_EQ(KyRestoreFs::ResolveParent("/kyrfs-top-c", leaf, false, nullptr), top);
  EXPECT_EQ(KyRestoreFs::ResolveParent("/kyrfs-top-d/", leaf, false, nullptr), top);
  EXPECT_EQ(leaf, "kyrfs-top-d");
  EXPECT_FALSE(KyRestoreFs::ResolveParent("/", leaf, false, nullptr));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(KyRestoreFs::ResolveParent("//", leaf, false, nullptr));
  EXPECT_EQ(errno, EINVAL);
  struct stat got, root;
  ASSERT_EQ(::fstat(top->get(), &got), 0);
  ASSERT_EQ(::stat("/", &root), 0);
  EXPECT_TRUE(got.st_dev == root.st_dev && got.st_ino == root.st_ino) << "not the root folder";
  EXPECT_NE(KyRestoreFs::ResolveParent(path("real/a/f"), leaf, false, nullptr), top);
  KyRestoreFs::ForgetResolvedParent();
}

// The folder resolved before the last one serves again (a folder's next folder after the names
// in it), a hard link's first-name folder opened for the link leaves the item's own folder
// served, and a third folder pushes the oldest out. Forgetting the kept folder (a
// folder on the way was replaced) forgets both: the folder now at the name is resolved.
TEST_F(KyRestoreFsTest, TheFolderResolvedBeforeTheLastServesAgainUntilForgotten) {
  ASSERT_EQ(::mkdir(path("real/a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(path("real/b").c_str(), 0755), 0);
  KyRestoreFs::ForgetResolvedParent();
  std::string leaf;
  auto inodeOf = [](const KyRestoreFs::FolderFd& fd) {
    struct stat st {};
    return fd && ::fstat(fd->get(), &st) == 0 ? st.st_ino : 0;
  };
  auto inodeAt = [this](const std::string& name) {
    struct stat st {};
    return ::stat(path(name).c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const KyRestoreFs::FolderFd a =
      KyRestoreFs::ResolveParent(path("real/a/f"), leaf, false, nullptr);
  const KyRestoreFs::FolderFd b =
      KyRestoreFs::ResolveParent(path("real/b/f"), leaf, false, nullptr);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(KyRestoreFs::ResolveParent(path("real/a/g"), leaf, false, nullptr), a);
  EXPECT_EQ(KyRestoreFs::ResolveParent(path("real/b/g"), leaf, false, nullptr), b);
  EXPECT_EQ(KyRestoreFs::ResolveParent(path("real/a/h"), leaf, false, nullptr), a);
  ASSERT_TRUE(KyRestoreFs::ResolveParent(path("real/f"), leaf, false, nullptr));
  EXPECT_NE(KyRestoreFs::ResolveParent(path("real/b/h"), leaf, false, nullptr), b);

  // A first name's folder opened for a link is that folder, and the item's own stays served.
  const KyRestoreFs::FolderFd own =
      KyRestoreFs::ResolveParent(path("real/b/x"), leaf, false, nullptr);
  ScopedFd first(KyRestoreFs::openParentBeneath(path("real/a/f"), leaf));
  ASSERT_TRUE(first.valid());
  EXPECT_EQ(leaf, "f");
  struct stat firstFolder {};
  ASSERT_EQ(::fstat(first.get(), &firstFolder), 0);
  EXPECT_EQ(firstFolder.st_ino, inodeAt("real/a"));
  EXPECT_EQ(KyRestoreFs::ResolveParent(path("real/b/y"), leaf, false, nullptr), own);

  // Both folders are replaced under their names: once forgotten, neither old one serves.
  const ino_t oldA = inodeAt("real/a");
  const ino_t oldB = inodeAt("real/b");
  ASSERT_EQ(::rename(path("real/a").c_str(), path("real/a.old").c_str()), 0);
  ASSERT_EQ(::rename(path("real/b").c_str(), path("real/b.old").c_str()), 0);
  ASSERT_EQ(::mkdir(path("real/a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(path("real/b").c_str(), 0755), 0);
  KyRestoreFs::ForgetResolvedParent();
  const ino_t newB = inodeOf(KyRestoreFs::ResolveParent(path("real/b/f"), leaf, false, nullptr));
  const ino_t newA = inodeOf(KyRestoreFs::ResolveParent(path("real/a/f"), leaf, false, nullptr));
  EXPECT_EQ(newA, inodeAt("real/a"));
  EXPECT_EQ(newB, inodeAt("real/b"));
  EXPECT_NE(newA, oldA);
  EXPECT_NE(newB, oldB);
  KyRestoreFs::ForgetResolvedParent();
}

// The looks ahead of the items keep a folder of their own: the items' kept folder stays the
// one their steps resolved, and a folder replaced under the same name (the items' kept folder
// forgotten for it) is looked in anew, not through the descriptor of the old one.
TEST_F(KyRestoreFsTest, LooksAheadKeepAFolderOfTheirOwnAndDropItWhenAFolderIsReplaced) {
  ASSERT_EQ(::mkdir(path("real/a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(path("real/b").c_str(), 0755), 0);
  ASSERT_EQ(create(path("real/a/f"), "old"), 0);
  KyRestoreFs::ForgetResolvedParent();
  std::string leaf;
  const KyRestoreFs::FolderFd kept =
      KyRestoreFs::ResolveParent(path("real/b/g"), leaf, false, nullptr);
  ASSERT_TRUE(kept);
  struct stat st {};
  ASSERT_EQ(KyRestoreFs::lstatAhead(path("real/a/f"), &st), 0);
  EXPECT_EQ(st.st_size, 3);
  EXPECT_EQ(KyRestoreFs::ResolveParent(path("real/b/h"), leaf, false, nullptr), kept);
  // The folder goes away and another takes its name.
  ASSERT_EQ(::rename(path("real/a").c_str(), path("real/a.old").c_str()), 0);
  ASSERT_EQ(::mkdir(path("real/a").c_str(), 0755), 0);
  ASSERT_EQ(create(path("real/a/f"), "new file"), 0);
  KyRestoreFs::ForgetResolvedParent();
  ASSERT_EQ(KyRestoreFs::lstatAhead(path("real/a/f"), &st), 0);
  EXPECT_EQ(st.st_size, 8);
  // A missing name and a missing folder answer as lstat does.
  EXPECT_EQ(KyRestoreFs::lstatAhead(path("real/a/none"), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(KyRestoreFs::lstatAhead(path("real/none/f"), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  KyRestoreFs::ForgetResolvedParent();
}

}  // namespace
