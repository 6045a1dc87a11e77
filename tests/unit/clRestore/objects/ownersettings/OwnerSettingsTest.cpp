// The settings of the owner and mode step, which a process reads once, at its first item: each
// case runs in a child process of its own, so that its item is the first one there. This test
// program never restores an item in the parent.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "FSRRecords.h"
#include "FsRestoreFile.h"
#include "FsRestoreUnixObjectsFactory.h"
#include "KyTestEnv.h"
#include "QXFileHeader.h"
#include "fs/KyRestoreFs.h"

extern struct passwd uPwd;
extern bool g_impersonated;

namespace {

class OwnerSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    dest = env.path("dest");
    ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
  }

  // Runs `body` in a child process; its answer (0 = every check held, else the number of the
  // first check that failed) is the child's exit status.
  static int inChild(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) ::_exit(body());
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  static std::unique_ptr<FsRestoreUnixObjectsFactory> newFactory() {
    FSRSrcPath* table = static_cast<FSRSrcPath*>(std::calloc(1, sizeof(FSRSrcPath)));
    table[0].path = ::strdup("/src");
    char noDestination[] = "";
    return std::unique_ptr<FsRestoreUnixObjectsFactory>(
        new FsRestoreUnixObjectsFactory(nullptr, table, 1, noDestination, 0x4, nullptr));
  }

  // Restores one regular file; 1 when every step answered 1.
  static int restoreFile(FsRestoreUnixObjectsFactory& factory, const std::string& path,
                         unsigned int mode, unsigned long long uid = 0) {
    QXFileHeader h;
    h.h_mode = mode;
    h.h_size = 4;
    h.h_mtime = h.h_ctime = 4000000000ULL;
    h.h_uid = uid;
    h.h_nlink = 1;
    factory.m_fileName = path;
    factory.m_fileNameA = path;
    factory.beginItemResult();
    FsRestoreFile item(&h, &factory);
    if (item.openObject() != 1) return 0;
    const int wrote = item.writeData(const_cast<char*>("data"), 4);
    return item.closeObject() == 1 && wrote == 1 ? 1 : 0;
  }

  static unsigned int modeOf(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFF;
  }

  KyTestEnv env;     // the settings file of the children too
  std::string dest;  // destination folder
};

// In IBRIX mode the item is rw------- while it is written and ends with its own mode.
TEST_F(OwnerSettingsTest, IbrixModeEndsWithTheItemsOwnMode) {
  env.setSetting("FileSystemAgent", "nIbrixEnabled", "1");
  EXPECT_EQ(inChild([&] {
              auto factory = newFactory();
              if (restoreFile(*factory, dest + "/f", 0102775) != 1) return 1;
              return modeOf(dest + "/f") == 02775 ? 0 : 2;
            }),
            0);
}

TEST_F(OwnerSettingsTest, IgnoreChownErrorsOneToleratesOnlyEinval) {
  env.setSetting("FileSystemAgent", "ignoreChownErrors", "1");
  EXPECT_EQ(inChild([&] {
              auto factory = newFactory();
              KyFsFaults::Arm(KyFsOp::Fchown, 0, EINVAL);
              if (restoreFile(*factory, dest + "/a", 0100644) != 1) return 1;
              KyFsFaults::Arm(KyFsOp::Fchown, 0, EPERM);
              if (restoreFile(*factory, dest + "/b", 0100644) != 0) return 2;
              return factory->getErrCode() == 0x17000014 ? 0 : 3;
            }),
            0);
}

TEST_F(OwnerSettingsTest, IgnoreChownErrorsTwoToleratesEveryChownFailure) {
  env.setSetting("FileSystemAgent", "ignoreChownErrors", "2");
  EXPECT_EQ(inChild([&] {
              auto factory = newFactory();
              KyFsFaults::Arm(KyFsOp::Fchown, 0, EPERM);
              if (restoreFile(*factory, dest + "/a", 0100640) != 1) return 1;
              return modeOf(dest + "/a") == 0640 ? 0 : 2;  // the mode is still set
            }),
            0);
}

TEST_F(OwnerSettingsTest, AToleratedChownFailureDropsSetuidAndSetgid) {
  // The item belongs to 1234 in the backup; its chown fails and is tolerated, so it stays the
  // agent's (root's): setuid and setgid would make it a set-id file of the agent.
  env.setSetting("FileSystemAgent", "ignoreChownErrors", "2");
  EXPECT_EQ(inChild([&] {
              auto factory = newFactory();
              KyFsFaults::Arm(KyFsOp::Fchown, 0, EPERM);
              if (restoreFile(*factory, dest + "/suid", 0106755, 1234) != 1) return 1;
              return modeOf(dest + "/suid") == 0755 ? 0 : 2;
            }),
            0);
}

TEST_F(OwnerSettingsTest, RestoreOnlyUserDataNeedsTheOwnersReadBit) {
  env.setSetting("FileSystemAgent", "nRestoreOnlyUserData", "1");
  EXPECT_EQ(inChild([&] {
              // Impersonating the agent's own account, so no ids change; the user owns the items.
              g_impersonated = true;
              uPwd.pw_uid = ::getuid();
              uPwd.pw_gid = ::getgid();
              auto factory = newFactory();
              if (restoreFile(*factory, dest + "/w", 0100200, ::getuid()) != 0) return 1;
              if (factory->getErrCode() != 0x170000AD) return 2;
              if (restoreFile(*factory, dest + "/r", 0100600, ::getuid()) != 1) return 3;
              return 0;
            }),
            0);
}

TEST_F(OwnerSettingsTest, AnLchownWithoutSystemSupportSwitchesTheProcessToChown) {
  env.writeFile(dest + "/target", "t");
  ASSERT_EQ(::symlink((dest + "/target").c_str(), (dest + "/link").c_str()), 0);
  env.writeFile(dest + "/plain", "p");
  EXPECT_EQ(inChild([&] {
              auto factory = newFactory();
              QXFileHeader h;
              h.h_mode = 0100644;
              h.h_uid = 1234;
              h.h_gid = 2345;
              factory->m_fileName = dest + "/plain";
              FsRestoreFile first(&h, factory.get());
              KyFsFaults::Arm(KyFsOp::Chown, 0, ENOSYS);  // the first lchown
              if (first._postOpenObject(-1, (dest + "/plain").c_str(), IMPERSONATION_NONE) != 1) {
                return 1;
              }
              struct stat st;
              if (::lstat((dest + "/plain").c_str(), &st) != 0 || st.st_uid != 1234) return 2;
              // From now on chown: a link of the destination is followed to its target.
              factory->m_fileName = dest + "/link";
              FsRestoreFile second(&h, factory.get());
              (void)second._postOpenObject(-1, (dest + "/link").c_str(), IMPERSONATION_NONE);
              if (::stat((dest + "/target").c_str(), &st) != 0 || st.st_uid != 1234) return 3;
              return 0;
            }),
            0);
}

}  // namespace
