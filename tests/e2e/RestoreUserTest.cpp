// Restores that write as a user other than root, end to end with kyrestore: the whole process
// run as a test account (no impersonation), and a root process impersonating that account. What
// the account may do is restored, read-only folders included (their modes wait for their
// contents); what it may not do fails its item with the cause, and nothing of root's at the
// destination is changed on its behalf.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "KyRestoreHost.h"
#include "KyTestEnv.h"
#include "KyTestUser.h"
#include "LoopDevice.h"

namespace {

// One entry of the backed-up tree, below its top folder.
struct TreeEntry {
  std::string name;    // "" for the top folder itself
  mode_t mode;         // type and permission bits
  std::string data;    // a file's contents
  bool roots = false;  // root's own, not the account's
  long group = -1;     // its group (-1: the account's own, or root's for root's own)
};

// A tree with read-only folders holding files: written below them only while their modes wait.
const std::vector<TreeEntry>& readOnlyTree() {
  static const std::vector<TreeEntry> tree = {
      {"", S_IFDIR | 0755, ""},        {"/c", S_IFREG | 0644, "c data"},
      {"/ro", S_IFDIR | 0555, ""},     {"/ro/a", S_IFREG | 0444, "a data"},
      {"/ro/sub", S_IFDIR | 0500, ""}, {"/ro/sub/b", S_IFREG | 0400, "b data"},
  };
  return tree;
}

class RestoreUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (a test account and impersonation)";
    if (!user.made()) GTEST_SKIP() << user.why();
    char buffer[PATH_MAX];
    base = ::realpath(env.dir().c_str(), buffer) ? buffer : env.dir();
    // The account reaches the test's folder, and nothing in it that is not given to it.
    ASSERT_EQ(::chmod(base.c_str(), 0711), 0);
    src = base + "/src";
    dest = base + "/dest";
    ASSERT_EQ(::mkdir(dest.c_str(), 0700), 0);
    ASSERT_EQ(::chown(dest.c_str(), user.uid(), user.gid()), 0);
  }

  // Makes `tree` at `src` (owned by the account unless marked root's) and backs it up into
  // "archives" (readable by the account).
  void backUp(const std::vector<TreeEntry>& tree) {
    // Deepest modes last: a read-only folder is filled before its mode goes on.
    for (const TreeEntry& e : tree) {
      const std::string path = src + e.name;
      if (S_ISDIR(e.mode)) {
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
      } else if (S_ISLNK(e.mode)) {
        ASSERT_EQ(::symlink(e.data.c_str(), path.c_str()), 0) << path;
      } else {
        env.writeFile(path, e.data);
      }
      if (!e.roots) {
        ASSERT_EQ(::lchown(path.c_str(), user.uid(), user.gid()), 0) << path;
      } else if (e.group >= 0) {
        ASSERT_EQ(::chown(path.c_str(), 0, static_cast<gid_t>(e.group)), 0) << path;
      }
    }
    for (auto e = tree.rbegin(); e != tree.rend(); ++e) {
      if (!S_ISLNK(e->mode)) {
        ASSERT_EQ(::chmod((src + e->name).c_str(), e->mode & 07777), 0);
      }
    }
    std::string out;
    const std::string archives = env.path("archives");
    ASSERT_EQ(runProgram({KY_KYBACKUP_BIN, "files", src, "--out", archives}, &out), 0) << out;
    ASSERT_EQ(runProgram({"chown", "-R", std::to_string(user.uid()), archives}, &out), 0) << out;
  }

  // Makes the folders of `path` below the destination, owned by the account.
  void makeUserFolders(const std::string& path) {
    std::string at = dest;
    for (std::size_t from = 1; from <= path.size();) {
      std::size_t to = path.find('/', from);
      if (to == std::string::npos) to = path.size();
      at += "/" + path.substr(from, to - from);
      from = to + 1;
      if (::mkdir(at.c_str(), 0700) == 0) {
        ASSERT_EQ(::chown(at.c_str(), user.uid(), user.gid()), 0);
      }
    }
  }

  // An in-process kyrestore run of the archives into the destination, impersonating the
  // account (the suite's enforced restore user).
  KyRestoreHostResult runImpersonated(const std::vector<std::string>& sources,
                                      std::function<void(const std::string&)> afterItem = {},
                                      unsigned long long options = 0x20,
                                      std::function<void(KyRestoreHostOptions&)> adjust = {}) {
    env.setSetting("GlobalParams", "EnforceUnixUserPermissionsOnRestore", "1");
    // The temporary folder the runs of a test share: a run gives the restore user access to it
    // for its job only.
    env.setSetting("Base", "dMEROVIATEMPDIR", dest + "-tmp");
    KyRestoreHostOptions o;
    o.archives = env.path("archives");
    o.dest = dest;
    o.workDir = dest + "-run";
    o.progress = 0;
    o.jobId = 7701;
    o.options = options;
    o.sources = sources;
    if (adjust) adjust(o);
    KyRestoreHost host(o);
    const uid_t uid = user.uid();
    host.onRequest = [uid](KyRestoreRequest& request) {
      request.jobOptions.push_back({"120010", std::to_string(uid)});
    };
    if (afterItem) {
      host.onItemEnded = [afterItem](const std::string& name, uint64_t) { afterItem(name); };
    }
    running = &host;
    KyRestoreHostResult result = host.run(nullptr, nullptr);
    running = nullptr;
    return result;
  }
  KyRestoreHost* running = nullptr;  // the host of runImpersonated while it runs

  // Checks that every entry of `tree` stands at the destination as backed up, owned by the
  // account.
  void expectRestored(const std::vector<TreeEntry>& tree) {
    for (const TreeEntry& e : tree) {
      SCOPED_TRACE(e.name);
      const std::string path = dest + src + e.name;
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode, e.mode);
      EXPECT_EQ(st.st_uid, user.uid());
      if (S_ISREG(e.mode)) {
        EXPECT_EQ(KyTestEnv::readFile(path), e.data);
      } else if (S_ISLNK(e.mode)) {
        char target[PATH_MAX] = {};
        EXPECT_GT(::readlink(path.c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(std::string(target), e.data);
      }
    }
  }

  KyTestUser user{"kyrst"};
  KyTestEnv env{4};
  std::string base;  // the test's folder, links resolved
  std::string src;   // the backed-up tree
  std::string dest;  // the restore's destination, the account's
};

// kyrestore run by the account itself: every item of a tree with read-only folders comes back
// with its mode; a file of root's fails, as the account cannot give it that owner.
TEST_F(RestoreUserTest, ARestoreRunByTheUserRestoresReadOnlyFolders) {
  std::vector<TreeEntry> tree = readOnlyTree();
  tree.push_back({"/roots", S_IFREG | 0644, "root data", true});
  backUp(tree);
  tree.pop_back();
  const std::string run = env.path("userrun");
  ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
  ASSERT_EQ(::chown(run.c_str(), user.uid(), user.gid()), 0);
  std::string out;
  EXPECT_EQ(user.run({KY_KYRESTORE_BIN, "--archives", env.path("archives"), "--dest", dest,
                      "--work", run, "--no-progress"},
                     &out),
            1)
      << out;
  expectRestored(tree);
  EXPECT_NE(out.find("item: " + dest + src + "/roots: "), std::string::npos) << out;
  EXPECT_NE(out.find("fchown(" + dest + src + "/roots): Operation not permitted"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("1 failed"), std::string::npos) << out;
}

// The same tree, with links and read-only folders, in each way a restore writes as the account:
// kyrestore run by the account, kyrestore impersonating it, and the latter with a selection
// (the folders above it made by the restore, then given their modes by kyrestore's pass).
TEST_F(RestoreUserTest, TheTreeComesBackInEachWayTheUserRestores) {
  std::vector<TreeEntry> tree = readOnlyTree();
  tree.push_back({"/ro/link", S_IFLNK | 0777, "a"});
  tree.push_back({"/abs", S_IFLNK | 0777, "/nowhere"});
  tree.push_back({"/ro/sub/deep", S_IFDIR | 0700, ""});
  tree.push_back({"/ro/sub/deep/d", S_IFREG | 0600, "d data"});
  backUp(tree);
  struct Way {
    const char* what;
    bool impersonated;
    const char* selection;  // below the tree ("" all of it)
  };
  const Way ways[] = {
      {"kyrestore run by the account", false, ""},
      {"kyrestore impersonating the account", true, ""},
      {"kyrestore impersonating the account, one folder selected", true, "/ro/sub"},
  };
  int n = 0;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.what);
    dest = base + "/dest" + std::to_string(++n);
    ASSERT_EQ(::mkdir(dest.c_str(), 0700), 0);
    ASSERT_EQ(::chown(dest.c_str(), user.uid(), user.gid()), 0);
    const std::string selection = way.selection;
    int status = -1;
    std::string out;
    if (way.impersonated) {
      const KyRestoreHostResult result =
          runImpersonated(selection.empty() ? std::vector<std::string>{}
                                            : std::vector<std::string>{src + selection});
      status = result.exitStatus;
      out = result.error + ::testing::PrintToString(result.failedItems) +
            ::testing::PrintToString(result.folderFailures);
    } else {
      const std::string run = dest + "-run";
      ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
      ASSERT_EQ(::chown(run.c_str(), user.uid(), user.gid()), 0);
      status = user.run({KY_KYRESTORE_BIN, "--archives", env.path("archives"), "--dest", dest,
                         "--work", run, "--no-progress"},
                        &out);
    }
    EXPECT_EQ(status, 0) << out;
    // What the selection restores: the items at or below it, and the folders above it.
    std::vector<TreeEntry> restored;
    for (const TreeEntry& e : tree) {
      const bool below = e.name.compare(0, selection.size(), selection) == 0;
      const bool above = selection.compare(0, e.name.size(), e.name) == 0 &&
                         (e.name.empty() || selection[e.name.size()] == '/');
      if (selection.empty() || below || above) restored.push_back(e);
    }
    expectRestored(restored);
  }
}

// Impersonated: the read-only folders come back as the user; a folder of root's already at
// the destination, whose backed-up mode would wait for the end of the job, keeps root's owner
// and mode, and its item fails with the cause.
TEST_F(RestoreUserTest, AnImpersonatedRestoreLeavesRootsFolderAsItIs) {
  std::vector<TreeEntry> tree = readOnlyTree();
  tree.push_back({"/locked", S_IFDIR | 0577, ""});
  backUp(tree);
  tree.pop_back();
  makeUserFolders(src);
  const std::string locked = dest + src + "/locked";
  ASSERT_EQ(::mkdir(locked.c_str(), 0755), 0);

  const KyRestoreHostResult result = runImpersonated({});
  EXPECT_EQ(result.exitStatus, 1);
  struct stat st {};
  ASSERT_EQ(::lstat(locked.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFDIR | 0755));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  ASSERT_EQ(result.failedItems.size(), 1u);
  EXPECT_EQ(result.failedItems[0].find(locked + ": "), 0u) << result.failedItems[0];
  EXPECT_NE(result.failedItems[0].find("chmod(" + locked), std::string::npos)
      << result.failedItems[0];
  EXPECT_NE(result.failedItems[0].find("Operation not permitted"), std::string::npos)
      << result.failedItems[0];
  expectRestored(tree);
}

// Impersonated runs sharing one temporary folder: each gives the restore user access to it for
// its job only, so the next run, whether the one before succeeded or failed, can use the folder,
// which keeps its mode and no entry for the user.
TEST_F(RestoreUserTest, ImpersonatedRunsShareATemporaryFolder) {
  const std::vector<TreeEntry>& tree = readOnlyTree();
  backUp(tree);
  makeUserFolders(src);
  const std::string tmp = dest + "-tmp";
  const std::string blocker = dest + src + "/c";
  struct Run {
    const char* name;
    bool fails;  // a folder of root's stands where a file goes: the job fails
    bool stops;  // the job is stopped after its first item
  };
  const Run runs[] = {{"a run that succeeds", false, false},
                      {"a run that fails", true, false},
                      {"a run that is stopped", false, true},
                      {"a run after the stopped one", false, false}};
  int n = 0;
  for (const Run& run : runs) {
    SCOPED_TRACE(run.name);
    if (run.fails) {
      ASSERT_EQ(::unlink(blocker.c_str()), 0);
      ASSERT_EQ(::mkdir(blocker.c_str(), 0755), 0);
      env.writeFile(blocker + "/inside", "root's");
    }
    const std::string workDir = dest + "-run" + std::to_string(++n);
    std::function<void(const std::string&)> afterItem;
    if (run.stops) {
      afterItem = [this](const std::string&) { running->requestStop(); };
    }
    const KyRestoreHostResult result =
        runImpersonated({}, afterItem, 0x20, [&](KyRestoreHostOptions& o) { o.workDir = workDir; });
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.stopped, run.stops);
    EXPECT_EQ(result.exitStatus, run.fails || run.stops ? 1 : 0) << result.failureReason;
    struct stat st {};
    ASSERT_EQ(::lstat(tmp.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << std::oct << st.st_mode;
    if (run.fails) {
      ASSERT_EQ(runProgram({"rm", "-rf", blocker}), 0);
    }
  }
  expectRestored(tree);
}

// Impersonated: a file of root's that the restore user may read through a supplementary group
// of its own is restored (as the user's); one it may not read at all fails. The user's groups
// reach the thread that writes, though the process keeps its own.
TEST_F(RestoreUserTest, AnImpersonatedRestoreReadsWithTheUsersGroups) {
  const long group = user.addGroup();
  if (group < 0) GTEST_SKIP() << user.why();
  std::vector<TreeEntry> tree = {
      {"", S_IFDIR | 0755, ""},
      {"/shared", S_IFREG | 0640, "shared data", true, group},
      {"/private", S_IFREG | 0600, "private data", true},
  };
  backUp(tree);
  gid_t before[64];
  const int groupsBefore = ::getgroups(64, before);
  const KyRestoreHostResult result = runImpersonated({});
  gid_t after[64];
  EXPECT_EQ(::getgroups(64, after), groupsBefore) << "the process took the user's groups";
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(KyTestEnv::readFile(dest + src + "/shared"), "shared data");
  ASSERT_EQ(result.failedItems.size(), 1u) << ::testing::PrintToString(result.failedItems);
  EXPECT_EQ(result.failedItems[0].find(dest + src + "/private: "), 0u) << result.failedItems[0];
  struct stat st {};
  EXPECT_NE(::lstat((dest + src + "/private").c_str(), &st), 0);
}

// Impersonated over files already there: the old file is replaced, never changed, so another
// name of it (a hard link planted beside) keeps its owner and group; the new file has the
// backed-up ones.
TEST_F(RestoreUserTest, AnImpersonatedOverwriteNeverChangesTheOldFile) {
  const long group = user.addGroup();
  if (group < 0) GTEST_SKIP() << user.why();
  backUp({{"", S_IFDIR | 0755, ""}, {"/f", S_IFREG | 0640, "new data"}});
  ASSERT_EQ(::chown((src + "/f").c_str(), user.uid(), static_cast<gid_t>(group)), 0);
  ASSERT_EQ(runProgram({"rm", "-rf", env.path("archives")}), 0);
  std::string out;
  ASSERT_EQ(runProgram({KY_KYBACKUP_BIN, "files", src, "--out", env.path("archives")}, &out), 0)
      << out;
  makeUserFolders(src);
  const std::string old = dest + src + "/f";
  env.writeFile(old, "old data");
  ASSERT_EQ(::chown(old.c_str(), user.uid(), user.gid()), 0);
  const std::string other = dest + "/other-name";
  ASSERT_EQ(::link(old.c_str(), other.c_str()), 0);

  const KyRestoreHostResult result = runImpersonated({}, {}, 0x20 | 0x4);
  EXPECT_EQ(result.exitStatus, 0) << ::testing::PrintToString(result.failedItems);
  EXPECT_EQ(KyTestEnv::readFile(old), "new data");
  struct stat st {};
  ASSERT_EQ(::lstat(old.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, static_cast<gid_t>(group));
  ASSERT_EQ(::lstat(other.c_str(), &st), 0);
  EXPECT_EQ(KyTestEnv::readFile(other), "old data");
  EXPECT_EQ(st.st_uid, user.uid());
  EXPECT_EQ(st.st_gid, user.gid()) << "the old file's group was changed";
}

// Impersonated with a selection: kyrestore gives the folders it made above the selected item
// their backed-up owner and mode once the session ended. A folder of root's that the user
// renamed into the place of one of them while the restore ran is left as it is and named.
TEST_F(RestoreUserTest, TheParentFolderPassLeavesAFolderRenamedIntoItsPlace) {
  const std::vector<TreeEntry> tree = {
      {"", S_IFDIR | 0755, ""},
      {"/sub", S_IFDIR | 0750, ""},
      {"/sub/a", S_IFREG | 0640, "a data"},
  };
  backUp(tree);
  makeUserFolders(src);
  const std::string decoy = dest + src + "/decoy";
  ASSERT_EQ(::mkdir(decoy.c_str(), 0755), 0);
  const std::string sub = dest + src + "/sub";

  bool swapped = false;
  const KyRestoreHostResult result = runImpersonated({src + "/sub/a"}, [&](const std::string&) {
    // As the restore user (the reader thread's identity): the folder the restore made goes,
    // root's folder takes its name.
    if (swapped) return;
    swapped = ::rename(sub.c_str(), (dest + src + "/gone").c_str()) == 0 &&
              ::rename(decoy.c_str(), sub.c_str()) == 0;
  });
  ASSERT_TRUE(swapped) << std::strerror(errno);
  EXPECT_EQ(result.exitStatus, 1);
  struct stat st {};
  ASSERT_EQ(::lstat(sub.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFDIR | 0755));
  ASSERT_EQ(result.folderFailures.size(), 1u);
  EXPECT_EQ(result.folderFailures[0].find(sub + ": not the folder this restore made"), 0u)
      << result.folderFailures[0];
  EXPECT_EQ(KyTestEnv::readFile(dest + src + "/gone/a"), "a data");
}

}  // namespace

// An impersonated sync restore replays its deletes as the restore user: a file of the account's
// goes, and one in a folder of root's, which the account may not write, stays; its delete fails
// the job, named with its cause.
TEST_F(RestoreUserTest, AnImpersonatedSyncRestoreDeletesOnlyWhatTheUserMayRemove) {
  backUp(readOnlyTree());
  makeUserFolders(src);
  const std::string mine = dest + src + "/mine";
  env.writeFile(mine, "the account's");
  ASSERT_EQ(::chown(mine.c_str(), user.uid(), user.gid()), 0);
  const std::string locked = dest + src + "/locked";
  ASSERT_EQ(::mkdir(locked.c_str(), 0755), 0);
  const std::string theirs = locked + "/theirs";
  env.writeFile(theirs, "root's");
  // Both last changed long before the last sync backup, whose content file is made now.
  const struct timespec old[2] = {{1000, 0}, {1000, 0}};
  for (const std::string& path : {mine, theirs}) {
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
  env.writeFile(env.jobResultsDir() + "/2/1/SyncContent.kyf", "");

  const KyRestoreHostResult result = runImpersonated({}, {}, 0x20, [this](KyRestoreHostOptions& o) {
    o.sync = true;
    o.deletes = {{src + "/mine", false}, {src + "/locked/theirs", false}};
  });
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.itemsDeleted, 1u);
  struct stat st {};
  EXPECT_NE(::lstat(mine.c_str(), &st), 0) << "the account's own file was not deleted";
  EXPECT_EQ(KyTestEnv::readFile(theirs), "root's");
  ASSERT_EQ(result.failedItems.size(), 1u) << ::testing::PrintToString(result.failedItems);
  EXPECT_EQ(result.failedItems[0].find(src + "/locked/theirs: "), 0u) << result.failedItems[0];
  expectRestored(readOnlyTree());
}
