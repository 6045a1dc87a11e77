// Failures of the disk under an item: each injected fault gives its code, fails the item, and
// no item is ever reported restored with bytes missing.
#include <errno.h>
#include <sys/stat.h>

#include <string>

#include "ObjectFixture.h"

namespace {

class WriteFaultsTest : public ObjectFixture {};

constexpr unsigned long kDiskFull = 0x17000046;
constexpr unsigned long kWriteError = 0x17000012;
constexpr unsigned long kOpenFailure = 0x17000017;
constexpr unsigned long kCloseFailure = 0x17000014;

TEST_F(WriteFaultsTest, EachFaultGivesItsCodeAndFailsTheItem) {
  struct Row {
    const char* what;
    KyFsOp op;
    int skip;
    int error;
    long shortCount;  // -1: the call fails with `error`
    int times;
    int createHoles;
    bool failsAtOpen;
    bool failsAtClose;
    unsigned long code;
  } rows[] = {
      // A full disk answers the write and its one retry after the old file's name went.
      {"no space", KyFsOp::Write, 0, ENOSPC, -1, 2, 0, false, false, kDiskFull},
      {"quota exceeded", KyFsOp::Write, 0, EDQUOT, -1, 1, 0, false, false, kDiskFull},
      {"I/O error", KyFsOp::Write, 0, EIO, -1, 1, 0, false, false, kWriteError},
      {"no space on the second write", KyFsOp::Write, 1, ENOSPC, -1, 2, 0, false, false, kDiskFull},
      // The kernel takes no byte of the write.
      {"a write that takes nothing", KyFsOp::Write, 0, 0, 0, -1, 0, false, false, kWriteError},
      {"no space while punching holes", KyFsOp::Write, 1, ENOSPC, -1, 2, 1, false, false,
       kDiskFull},
      {"a failed seek over a hole", KyFsOp::Seek, 0, EIO, -1, -1, 0, false, false, kWriteError},
      {"no space for the size after the last hole", KyFsOp::Truncate, 0, ENOSPC, -1, 1, 0, false,
       true, kDiskFull},
      // The first cause stays the item's: the size was not written, whatever the close says.
      {"an I/O error at the size after the last hole", KyFsOp::Truncate, 0, EIO, -1, 1, 0, false,
       true, kWriteError},
      {"the open fails", KyFsOp::Open, 0, EACCES, -1, 1, 0, true, false, kOpenFailure},
      // A chown that fails after the truncating open: the item is failed, never restored, with
      // the owner's failure as its cause.
      {"the owner cannot be set", KyFsOp::Fchown, 0, EPERM, -1, 1, 0, true, false, kCloseFailure},
      // Its times, set through its descriptor at the close: a copy with other times is not the
      // backed-up one.
      {"the times cannot be set", KyFsOp::Times, 0, EIO, -1, 1, 0, false, true, kCloseFailure},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    KyFsFaults::Clear();
    FsRestoreUnixObject::createHoles(row.createHoles);
    const std::string path = dest + "/f" + std::to_string(n++);
    env.writeFile(path, "existing data");
    // Newer than what exists; setuid, which a failed item must never get.
    QXFileHeader h = fileHeader(3ULL * 4096, 0104755, 4000000000ULL);
    KyFsFaults::Arm(row.op, row.skip, row.error, row.shortCount, row.times);
    const Outcome out =
        restore(path, h,
                {bytes(std::string(4096, 'a')), gap(4096), bytes(std::string(4096, 'b')), gap(64)});
    KyFsFaults::Clear();
    EXPECT_FALSE(out.restored());
    EXPECT_EQ(out.code, row.code) << std::hex << out.code;
    EXPECT_EQ(lstatOf(path).st_mode & 07000, 0u);
    if (row.failsAtOpen) {
      EXPECT_EQ(out.opened, 0);
    } else if (row.failsAtClose) {
      EXPECT_EQ(out.wrote, 1);
      EXPECT_EQ(out.closed, 0);
    } else {
      EXPECT_EQ(out.wrote, 0);
    }
  }
}

// Where the disk has no room for both the old file and its replacement, the old name goes and
// the write is tried once more, as GNU tar does; the log says so.
TEST_F(WriteFaultsTest, NoRoomForBothRemovesTheOldNameAndTriesOnceMore) {
  const std::string path = dest + "/full";
  env.writeFile(path, "existing data");
  KyFsFaults::Arm(KyFsOp::Write, 0, ENOSPC, -1, 1);
  const Outcome out = restore(path, fileHeader(4, 0100644, 4000000000ULL), {bytes("new!")});
  KyFsFaults::Clear();
  EXPECT_TRUE(out.restored()) << std::hex << out.code;
  EXPECT_EQ(KyTestEnv::readFile(path), "new!");
  EXPECT_NE(KyTestEnv::readFile(env.logPath())
                .find("No room for both the old and the new [" + path + "]"),
            std::string::npos);
}

TEST_F(WriteFaultsTest, AShortWriteIsCompletedWhileTheKernelTakesBytes) {
  struct Row {
    const char* what;
    bool stops;  // after the short write the kernel takes nothing more
  } rows[] = {{"a short write, then the rest", false}, {"a short write, then nothing", true}};
  const std::string content(10000, 'q');
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    KyFsFaults::Clear();
    KyFsFaults::Arm(KyFsOp::Write, 0, 0, 100, 1);
    if (row.stops) KyFsFaults::Arm(KyFsOp::Write, 0, 0, 0, -1);
    const std::string path = dest + "/short" + std::to_string(n++);
    const Outcome out = restore(path, fileHeader(content.size()), {bytes(content)});
    KyFsFaults::Clear();
    if (row.stops) {
      EXPECT_FALSE(out.restored());
      EXPECT_EQ(out.wrote, 0);
      EXPECT_EQ(out.code, kWriteError);
      struct stat st;
      EXPECT_NE(::lstat(path.c_str(), &st), 0) << "nothing of the failed item at its name";
    } else {
      EXPECT_TRUE(out.restored());
      EXPECT_EQ(KyTestEnv::readFile(path), content);
    }
  }
}

}  // namespace
