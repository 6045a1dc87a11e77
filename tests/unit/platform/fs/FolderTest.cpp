/*
 * Runs the folder and file helpers against real files in a temporary folder: creating, walking,
 * listing, copying and removing trees, and reading file times. Removal can be steered by a walker
 * callback, which gets each entry with a shared context and either removes it or returns an error
 * that keeps it. The remaining tests guard the borders a removal or copy must not cross, namely
 * symbolic links and other mounted file systems.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "KyTempFolder.h"
#include "foundation/FXErrorUtil.h"
#include "fs/CZuDirectory.h"
#include "fs/FXFile.h"

namespace {

// Offers small helpers that take names relative to the test's temporary folder. The ASSERT checks
// in makeFile end only makeFile itself; the calling test goes on with the failure recorded.
class FolderFixture : public KyTempFolderTest {
 protected:
  FolderFixture() : KyTempFolderTest("kydir") {}
  void makeFile(const std::string& name, const char* data = "x", time_t mtime = 0) {
    const int fd = ::open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, data, strlen(data)), static_cast<ssize_t>(strlen(data)));
    ::close(fd);
    // An mtime of 0 means that the file keeps the time of its creation; other values set access
    // and modification time alike.
    if (mtime) {
      struct utimbuf t = {mtime, mtime};
      ASSERT_EQ(::utime(path(name).c_str(), &t), 0);
    }
  }
  bool exists(const std::string& name) const {
    struct stat st;
    // lstat looks at the name itself, so a link counts as existing even if its target is gone.
    return ::lstat(path(name).c_str(), &st) == 0;
  }
};

// Keeps entries newer than the context's time, removes the others.
struct KeepNewer : FVBase {
  explicit KeepNewer(long long t) : lastBackup(t) {}
  long long lastBackup;  // Unix seconds
};

CZuError keepNewerWalker(const char* path, const CFileDataPtr& entry, const FVBasePtr& context) {
  const KeepNewer* keep = static_cast<const KeepNewer*>(context.get());
  // An entry exactly as old as the limit is removed; only strictly newer ones are kept.
  if (entry->getLastWriteTime().AsUnixTime() <= keep->lastBackup) return FXFile::RemoveFile(path);
  // The error is how the walker says that it left the entry in place; RemoveFolder passes it on to
  // its caller, so a kept entry can be told from a complete removal.
  return FXErrorUtil::ErrorWin32(KY_CODE_LOCATION, 774, "NEWER");
}

CZuError collect(const char* folder, const char* name, bool isDir, void* context) {
  // Folders get a trailing slash, so the set also shows which kind was reported.
  static_cast<std::set<std::string>*>(context)->insert(std::string(folder) + "/" + name +
                                                       (isDir ? "/" : ""));
  return CZuError::Success();
}

}  // namespace

TEST_F(FolderFixture, RemoveFolderKeepsWhatTheWalkerKeeps) {
  ASSERT_FALSE(CZuDirectory::Create(path("t/a/b").c_str(), true).IsError());
  makeFile("t/old", "o", 1000);
  makeFile("t/a/b/new", "n", 5000);
  makeFile("t/a/old2", "o", 2000);
  FVBasePtr context(new KeepNewer(3000));
  // With the limit at 3000, the files of 1000 and 2000 go and the one of 5000 stays. The error for
  // the kept file must not stop the sweep, and its parent folders stay with it.
  CZuError error = FXFile::RemoveFolder(path("t").c_str(), context, keepNewerWalker, 0x71);
  EXPECT_TRUE(FXErrorUtil::IsWin32(error, 774));
  EXPECT_EQ(error.GetMessage(), "NEWER");
  EXPECT_FALSE(exists("t/old"));
  EXPECT_FALSE(exists("t/a/old2"));
  EXPECT_TRUE(exists("t/a/b/new"));

  makeFile("u");
  EXPECT_TRUE(FXErrorUtil::IsErrNo(FXFile::RemoveFolder(path("none").c_str(), context, nullptr, 0),
                                   ENOENT));
  EXPECT_TRUE(
      FXErrorUtil::IsErrNo(FXFile::RemoveFolder(path("u").c_str(), context, nullptr, 0), ENOTDIR));
  // With neither walker nor context nothing is held back, so the file kept above goes too and the
  // removal succeeds.
  EXPECT_FALSE(FXFile::RemoveFolder(path("t").c_str(), FVBasePtr(), nullptr, 0).IsError());
  EXPECT_FALSE(exists("t"));
  CZuError missing = FXFile::RemoveFile(path("gone").c_str());
  EXPECT_TRUE(FXErrorUtil::IsErrNo(missing, ENOENT));
  EXPECT_EQ(missing.GetMessage(), "unlink(" + path("gone") + "): No such file or directory");
}

TEST_F(FolderFixture, FileDataReadsItsInformationOnce) {
  makeFile("f", "x", 1000);
  FXFile::CFileData entry(m_dir, "f");
  EXPECT_EQ(entry.getPath(), path("f"));
  EXPECT_EQ(entry.getLastWriteTime().AsUnixTime(), 1000);
  struct utimbuf later = {2000, 2000};
  // The time changes after the entry has read it once; the entry must go on reporting 1000, and
  // only a new object sees 2000.
  ASSERT_EQ(::utime(path("f").c_str(), &later), 0);
  EXPECT_EQ(entry.getLastWriteTime().AsUnixTime(), 1000);  // remembered
  FXFile::CFileData fresh(path("f"));
  EXPECT_EQ(fresh.getName(), "f");
  EXPECT_EQ(fresh.getLastWriteTime().AsUnixTime(), 2000);
  FXFile::CFileData missing(path("none"));
  // A missing file gives a cleared time instead of a failure, and the errno tells why.
  EXPECT_TRUE(missing.getLastWriteTime().IsClear());
  EXPECT_EQ(missing.getFileInfoErrno(), ENOENT);
  CTimeStamp modification;
  EXPECT_FALSE(FXFile::GetFileTimes(path("f").c_str(), nullptr, &modification, nullptr).IsError());
  EXPECT_EQ(modification.AsUnixTime(), 2000);
}

TEST_F(FolderFixture, WalkListAndRemove) {
  ASSERT_FALSE(CZuDirectory::Create(path("w/d").c_str(), true).IsError());
  EXPECT_FALSE(CZuDirectory::Create(path("w/d").c_str(), false).IsError());  // exists
  makeFile("w/d/f");
  makeFile("w/g.txt");
  // The link points to a sibling folder inside the tree; following it would report that folder's
  // content twice, under a second path.
  ASSERT_EQ(::symlink(path("w/d").c_str(), path("w/link").c_str()), 0);
  std::set<std::string> seen;
  // The link is reported without a slash and with nothing below it, so the walk treats it as a
  // plain entry.
  ASSERT_FALSE(CZuDirectory::Walk(path("w").c_str(), collect, &seen).IsError());
  EXPECT_EQ(seen,
            (std::set<std::string>{path("w/d/"), path("w/d/f"), path("w/g.txt"), path("w/link")}));

  CZuDirectory listing;
  ASSERT_FALSE(listing.Open(path("w").c_str(), "*.txt").IsError());
  SZuDirEntry entry;
  bool done = false;
  // The pattern skips the folder and the link. The end of the listing is no error: the call
  // succeeds and sets done, so a caller must test done before using the entry.
  EXPECT_FALSE(listing.GetEntry(entry, done).IsError());
  EXPECT_FALSE(done);
  EXPECT_EQ(entry.name, "g.txt");
  EXPECT_FALSE(listing.GetEntry(entry, done).IsError());
  EXPECT_TRUE(done);
  EXPECT_TRUE(FXErrorUtil::IsErrNo(listing.Open(path("none").c_str(), "*"), ENOENT));

  EXPECT_TRUE(
      FXErrorUtil::IsErrNo(CZuDirectory::Remove(path("w").c_str(), false, false), ENOTEMPTY));
  // A link to a folder is removed as a link; the folder it names stays.
  EXPECT_FALSE(CZuDirectory::Remove(path("w/link").c_str(), true, false).IsError());
  EXPECT_TRUE(exists("w/d/f"));
  // The last argument keeps the top folder and removes only what is inside it.
  EXPECT_FALSE(CZuDirectory::Remove(path("w").c_str(), true, true).IsError());
  EXPECT_TRUE(exists("w"));
  EXPECT_FALSE(exists("w/d"));
  EXPECT_FALSE(CZuDirectory::Remove(path("w").c_str(), false, false).IsError());
  EXPECT_FALSE(exists("w"));
  makeFile("plain");
  // An existing folder is fine for Create, but a file in its place is an error.
  EXPECT_TRUE(FXErrorUtil::IsErrNo(CZuDirectory::Create(path("plain").c_str(), true), ENOTDIR));
}

TEST_F(FolderFixture, CopyFileKeepsDataAndRefusesALinkedTarget) {
  makeFile("src", "hello world");
  // The source has set-user-id and write for everyone. The copy must come out as 0775: the 04000
  // bit and the 0002 bit are dropped.
  ASSERT_EQ(::chmod(path("src").c_str(), 04777), 0);
  ASSERT_FALSE(FXFile::KYCopyFile(path("src").c_str(), path("dst").c_str()).IsError());
  struct stat st;
  ASSERT_EQ(::stat(path("dst").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 11);
  EXPECT_EQ(st.st_mode & 07777, 0775u);  // no set-id bits, no write for others
  makeFile("victim", "keep");
  ASSERT_EQ(::symlink(path("victim").c_str(), path("trap").c_str()), 0);
  // The target is a link to another file. Writing through it would replace the victim's 4 bytes,
  // so the copy must fail with ELOOP.
  CZuError error = FXFile::KYCopyFile(path("src").c_str(), path("trap").c_str());
  EXPECT_TRUE(FXErrorUtil::IsErrNo(error, ELOOP));
  ASSERT_EQ(::stat(path("victim").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4);
  EXPECT_TRUE(
      FXErrorUtil::IsErrNo(FXFile::KYCopyFile(path("none").c_str(), path("x").c_str()), ENOENT));
}

namespace {

// A removal with contents never goes below a folder of another mounted file system: the mount
// and everything on it stay, the removal says why.
TEST_F(FolderFixture, RemovalsStopAtAnotherMountedFileSystem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  struct Row {
    const char* what;
    // A plain function pointer is enough, since the lambdas in the rows capture nothing.
    CZuError (*remove)(const std::string& folder);
  };
  const std::vector<Row> rows = {
      {"CZuDirectory::Remove, recursive",
       [](const std::string& folder) { return CZuDirectory::Remove(folder.c_str(), true, false); }},
      {"FXFile::RemoveFolder",
       [](const std::string& folder) {
         return FXFile::RemoveFolder(folder.c_str(), FVBasePtr(), nullptr, 0);
       }},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row gets its own tree, m0 and then m1, because a refused removal leaves the earlier one
    // behind.
    const std::string top = path("m" + std::to_string(n++));
    const std::string mounted = top + "/mnt";
    ASSERT_EQ(::mkdir(top.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(mounted.c_str(), 0700), 0);
    if (::mount("tmpfs", mounted.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    }
    // Unmounts when the loop body is left, also after a failed check, so no mount outlives its
    // row. MNT_DETACH works even while something on the mount is still in use.
    struct Unmount {
      std::string dir;
      ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
    } unmount{mounted};
    std::ofstream(mounted + "/victim") << "victim";
    std::ofstream(top + "/own") << "own";
    const CZuError error = row.remove(top);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(error, EXDEV)) << error.AsString();
    // Read while the tmpfs is still mounted; the stream is declared after the unmount guard and is
    // therefore closed before it acts.
    std::ifstream in(mounted + "/victim");
    std::string content;
    in >> content;
    EXPECT_EQ(content, "victim");
  }
}

}  // namespace
