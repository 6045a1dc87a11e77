/*
 * Checks the thin wrappers around the file system calls, the handler for paths longer than the
 * kernel accepts, and the descriptor owner ScopedFd. The wrappers return what the system call
 * would and set errno, and they keep a text of the last failure for KyFsLastError. When a path is
 * too long they fall back to walking it component by component, so the same calls are tried on
 * short and long paths.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KyTempFolder.h"
#include "fs/KyLongPathHandler.h"
#include "fs/ScopedFd.h"
#include "fs/TempFsUTF.h"

namespace {

// A private temporary folder, removed with everything in it.
class FsFixture : public KyTempFolderTest {
 protected:
  FsFixture() : KyTempFolderTest("kyfs") {}
  // A path well past PATH_MAX under the fixture folder: 30 folders of 200 characters.
  std::string longFolder() const {
    std::string p = m_dir;
    // Each name has 200 characters, within the usual limit of 255 for one component, while 30 of
    // them with their slashes add 6030, past the PATH_MAX of 4096.
    for (int i = 0; i < 30; ++i) p += "/" + std::string(199, 'd') + std::to_string(i % 10);
    return p;
  }
};

}  // namespace

TEST_F(FsFixture, FailuresNameCallPathAndReason) {
  const std::string missing = path("no/such");
  EXPECT_EQ(open_utf(missing.c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(KyFsLastError(), "open(" + missing + "): No such file or directory");

  struct stat st;
  // A null path is refused with EINVAL and named "(null)" in the text.
  EXPECT_EQ(lstat_utf(nullptr, &st), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(KyFsLastError(), "lstat((null)): Invalid argument");
  EXPECT_EQ(TempFsUTF::stat_utf(missing.c_str(), &st), -1);
  EXPECT_EQ(KyFsLastError(), "stat(" + missing + "): No such file or directory");
  EXPECT_EQ(access_utf(missing.c_str(), F_OK), -1);
  EXPECT_EQ(errno, ENOENT);
}

// The text read is the last failure's, however many came before and whether or not one was
// read in between; reading it leaves errno as it was.
TEST_F(FsFixture, TheTextReadIsTheLastFailures) {
  const std::string first = path("first/missing");
  const std::string second = path("second/missing");
  struct stat st;
  EXPECT_EQ(lstat_utf(first.c_str(), &st), -1);
  EXPECT_EQ(open_utf(second.c_str(), O_RDONLY), -1);
  EXPECT_EQ(KyFsLastError(), "open(" + second + "): No such file or directory");
  EXPECT_EQ(KyFsLastError(), "open(" + second + "): No such file or directory");
  EXPECT_EQ(lstat_utf(first.c_str(), &st), -1);
  // An unrelated errno is planted to show that the text comes from the recorded failure, and that
  // reading it does not disturb errno.
  errno = EXDEV;
  EXPECT_EQ(KyFsLastError(), "lstat(" + first + "): No such file or directory");
  EXPECT_EQ(errno, EXDEV);
  // The reason is passed as an argument, so recording a failure by hand leaves errno alone as
  // well.
  KyFsSetLastError("rename", second.c_str(), EACCES);
  EXPECT_EQ(errno, EXDEV);
  EXPECT_EQ(KyFsLastError(), "rename(" + second + "): Permission denied");
}

TEST_F(FsFixture, OpenRemovesTheWrapperBitsAndClosesOnExec) {
  const std::string file = path("f");
  // Write-only, create, truncate, no tty, and the wrapper's 0x2000 and 0x1000000.
  ScopedFd fd(open_utf(file.c_str(), 0x1002341, 0600));
  ASSERT_TRUE(fd.valid()) << KyFsLastError();
  // The flags 0x1002341 without the wrapper's two bits leave 0x341: write-only 0x1, create 0x40,
  // no tty 0x100 and truncate 0x200. On Linux 0x2000 is O_ASYNC, which would show up here if it
  // had reached open.
  const int status = fcntl(fd.get(), F_GETFL);
  EXPECT_EQ(status & O_ASYNC, 0);
  EXPECT_EQ(status & O_ACCMODE, O_WRONLY);
  EXPECT_NE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  struct stat st;
  ASSERT_EQ(stat_utf(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(FsFixture, LinkModeAndTimeWrappers) {
  const std::string file = path("f");
  const std::string link = path("l");
  { ScopedFd created(open_utf(file.c_str(), O_WRONLY | O_CREAT, 0600)); }
  ASSERT_EQ(symlink_utf("f", link.c_str()), 0);
  char target[16] = {};
  // readlink writes no terminator; the zeroed array and the byte held back keep the target a valid
  // string.
  EXPECT_EQ(readlink_utf(link.c_str(), target, sizeof target - 1), 1);
  EXPECT_STREQ(target, "f");
  // The mode of a link itself cannot be changed, so the call must fail rather than quietly change
  // the target; on a regular file it works like chmod.
  EXPECT_EQ(lchmod_utf(link.c_str(), 0644), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(lchmod_utf(file.c_str(), 0640), 0);
  EXPECT_EQ(chmod_utf(link.c_str(), 0604), 0);  // follows the link
  struct stat st;
  ASSERT_EQ(stat_utf(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  // Access time comes first and modification time second, so st_mtime must be the second value.
  struct utimbuf times = {1000000000, 1234567890};
  ASSERT_EQ(utime_utf(file.c_str(), &times), 0);
  ASSERT_EQ(lstat_utf(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1234567890);
  EXPECT_EQ(lchown_utf(link.c_str(), getuid(), getgid()), 0);
  EXPECT_EQ(link_utf(file.c_str(), path("h").c_str()), 0);
  EXPECT_EQ(rename_utf(path("h").c_str(), path("h2").c_str()), 0);
  EXPECT_EQ(unlink_utf(path("h2").c_str()), 0);
  EXPECT_EQ(mkdir_utf(path("d").c_str(), 0700), 0);
  EXPECT_EQ(mkdir_utf(path("d").c_str(), 0700), -1);
  EXPECT_EQ(errno, EEXIST);
  FILE* stream = fopen_utf(path("s").c_str(), "w");
  ASSERT_NE(stream, nullptr);
  EXPECT_NE(fcntl(fileno(stream), F_GETFD) & FD_CLOEXEC, 0);
  fclose(stream);
  // "q" is no valid mode, so no file is opened.
  EXPECT_EQ(fopen_utf(path("s").c_str(), "q"), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(FsFixture, PathsBeyondTheKernelLimitGoComponentByComponent) {
  const std::string folder = longFolder();
  ASSERT_GT(folder.size(), static_cast<size_t>(PATH_MAX));
  KyLongPathHandler* handler = KyLongPathHandler::GetHandler();
  ASSERT_NE(handler, nullptr);
  KyLongPathHandler::DirMap created;
  ASSERT_TRUE(handler->CreateDirsIteratively_Long(folder.c_str(), &created)) << KyFsLastError();
  // The map gets one entry for each folder the call made, keyed by its full path; the fixture
  // folder was there before and is not counted.
  EXPECT_EQ(created.size(), 30u);
  EXPECT_EQ(created.count(folder), 1u);
  EXPECT_TRUE(handler->CreateDirsIteratively_Long(folder.c_str(), &created));  // exists already

  const std::string file = folder + "/file";
  {
    ScopedFd fd(handler->openRestoreFile_long(file.c_str(), nullptr, true));
    ASSERT_TRUE(fd.valid()) << KyFsLastError();
    ASSERT_EQ(write(fd.get(), "abcdef", 6), 6);
  }
  {
    // An extent open keeps what is there.
    ScopedFd fd(handler->openRestoreFile_long(file.c_str(), nullptr, false));
    ASSERT_TRUE(fd.valid());
  }
  struct stat st;
  ASSERT_EQ(lstat_utf(file.c_str(), &st), 0) << KyFsLastError();  // through the fallback
  // Still 6 bytes after the second open, so passing false did not truncate the file.
  EXPECT_EQ(st.st_size, 6);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(chmod_utf(file.c_str(), 0640), 0);
  EXPECT_EQ(access_utf(file.c_str(), R_OK), 0);
  struct utimbuf times = {5, 7};
  EXPECT_EQ(utime_utf(file.c_str(), &times), 0);
  EXPECT_EQ(handler->stat_long(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 7);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  const std::string link = folder + "/link";
  // The target is relative and short; only the path of the link itself exceeds the limit.
  EXPECT_EQ(symlink_utf("file", link.c_str()), 0);
  char target[16] = {};
  EXPECT_EQ(readlink_utf(link.c_str(), target, sizeof target - 1), 4);
  // A restore never writes through a link at the last component.
  EXPECT_EQ(handler->openRestoreFile_long(link.c_str(), nullptr, true), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(rename_utf(file.c_str(), (folder + "/moved").c_str()), 0);
  EXPECT_EQ(link_utf((folder + "/moved").c_str(), (folder + "/hard").c_str()), 0);
  ASSERT_EQ(stat_utf((folder + "/hard").c_str(), &st), 0);
  // Two names, "moved" and "hard", now share one inode.
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_EQ(unlink_utf((folder + "/hard").c_str()), 0);
  ScopedFd opened(open_utf((folder + "/moved").c_str(), O_RDONLY));
  EXPECT_TRUE(opened.valid());

  const std::string missing = folder + "/none/x";
  EXPECT_EQ(lstat_utf(missing.c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  // The text names the full path the caller gave, not the single component at which the walk
  // failed.
  EXPECT_EQ(KyFsLastError(), "lstat(" + missing + "): No such file or directory");
  KyLongPathHandler::ReleaseHandler();
}

TEST(ScopedFdTest, MovesOwnershipAndClosesOnce) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ScopedFd writer(fds[1]);
  {
    ScopedFd reader(fds[0]);
    ScopedFd moved(std::move(reader));
    // The moved-from state is what is tested.
    EXPECT_FALSE(reader.valid());  // NOLINT(bugprone-use-after-move)
    // The number is unchanged: a move hands over the descriptor and does not duplicate it.
    EXPECT_EQ(moved.get(), fds[0]);
  }
  // Both owners have left their scope. Had the emptied one closed too, it could have hit a
  // descriptor number that was reused in the meantime.
  EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);  // closed by the moved-to owner
  EXPECT_EQ(errno, EBADF);
  ScopedFd other;
  other = std::move(writer);
  EXPECT_TRUE(other.valid());
  // After release the caller owns the descriptor; the close below succeeds only because neither
  // writer nor other has closed it.
  const int raw = other.release();
  EXPECT_FALSE(other.valid());
  EXPECT_EQ(close(raw), 0);
}
