// An item replaces the entry at its name through a private name beside it (".kyrestore~NAME"):
// something planted at that private name (a folder holding files, an empty folder) never makes
// the item fail, and a folder that holds something is left as it is. Run by root (kyrestore in
// process) and by a test account (the kyrestore program), which makes every file under its
// private name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "KyRestoreHost.h"
#include "KyTestEnv.h"
#include "KyTestUser.h"
#include "LoopDevice.h"

namespace {

TEST(PrivateNameTest, AnEntryPlantedAtThePrivateNameDoesNotStopTheItem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (a test account)";
  KyTestUser user("kypriv");
  if (!user.made()) GTEST_SKIP() << user.why();
  for (const bool asUser : {false, true}) {
    SCOPED_TRACE(asUser ? "run by the test account" : "run by root");
    KyTestEnv env{0};
    char buffer[PATH_MAX];
    const std::string base = ::realpath(env.dir().c_str(), buffer) ? buffer : env.dir();
    ASSERT_EQ(::chmod(base.c_str(), 0711), 0);
    const std::string src = base + "/src";
    env.writeFile(src + "/a", "new a");
    env.writeFile(src + "/b", "new b");
    env.writeFile(src + "/d/x", "new x");
    ASSERT_EQ(::symlink("a", (src + "/l").c_str()), 0);
    std::string out;
    const std::string owner = std::to_string(user.uid()) + ":" + std::to_string(user.gid());
    ASSERT_EQ(runProgram({"chown", "-hR", owner, src}), 0);
    const std::string archives = env.path("archives");
    ASSERT_EQ(runProgram({KY_KYBACKUP_BIN, "files", src, "--out", archives}, &out), 0) << out;
    ASSERT_EQ(runProgram({"chown", "-R", owner, archives}), 0);

    // The destination holds every item already, and entries at their private names.
    const std::string dest = base + "/dest";
    const std::string at = dest + src;
    env.writeFile(at + "/a", "old a");
    env.writeFile(at + "/b", "old b");
    env.writeFile(at + "/d/x", "old x");
    ASSERT_EQ(::symlink("b", (at + "/l").c_str()), 0);
    env.writeFile(at + "/.kyrestore~a/keep", "planted");
    ASSERT_EQ(::mkdir((at + "/.kyrestore~b").c_str(), 0755), 0);
    env.writeFile(at + "/.kyrestore~l/keep", "planted");
    env.writeFile(at + "/d/.kyrestore~x/keep", "planted");
    ASSERT_EQ(runProgram({"chown", "-hR", owner, dest}), 0);

    int status = -1;
    if (asUser) {
      const std::string run = env.path("userrun");
      ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
      ASSERT_EQ(::chown(run.c_str(), user.uid(), user.gid()), 0);
      status = user.run({KY_KYRESTORE_BIN, "--archives", archives, "--dest", dest, "--work", run,
                         "--no-progress", "--options", "0x24"},
                        &out);
    } else {
      KyRestoreHostOptions o;
      o.archives = archives;
      o.dest = dest;
      o.workDir = env.path("run");
      o.progress = 0;
      o.jobId = 7901;
      o.options = 0x20 | 0x4;  // indexed results, overwrite unconditionally
      KyRestoreHost host(o);
      const KyRestoreHostResult result = host.run(nullptr, nullptr);
      status = result.exitStatus;
      for (const std::string& item : result.failedItems) out += item + "\n";
    }
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(KyTestEnv::readFile(at + "/a"), "new a");
    EXPECT_EQ(KyTestEnv::readFile(at + "/b"), "new b");
    EXPECT_EQ(KyTestEnv::readFile(at + "/d/x"), "new x");
    char target[16] = {};
    EXPECT_EQ(::readlink((at + "/l").c_str(), target, sizeof target - 1), 1);
    EXPECT_STREQ(target, "a");
    // A planted folder that holds something is left with what it holds; an empty one goes.
    for (const char* kept : {"/.kyrestore~a/keep", "/.kyrestore~l/keep", "/d/.kyrestore~x/keep"}) {
      EXPECT_EQ(KyTestEnv::readFile(at + kept), "planted") << kept;
    }
    struct stat st {};
    EXPECT_NE(::lstat((at + "/.kyrestore~b").c_str(), &st), 0);
    // Nothing else of the restore's private names is left.
    const std::vector<std::string> expected = {".kyrestore~a", ".kyrestore~l", "a", "b", "d", "l"};
    std::vector<std::string> names = KyTestEnv::folderNames(at);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, expected);
  }
}

}  // namespace
