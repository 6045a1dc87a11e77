// What a file restore keeps for the job's end past its bound in memory: the modes and times of
// restored folders, and the first names of hard-link groups that later names link to. With the
// bounds lowered far below the tree, both wait in spill files in the job's folder, and the tree
// still comes back whole: every folder with its mode and time, every group as one file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "KyFileText.h"
#include "KyRestoreHost.h"
#include "KyTestEnv.h"
#include "LoopDevice.h"

namespace {

void writeBytes(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size())) << path;
  ::close(fd);
}

void setTime(const std::string& path, long long seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// What is compared for one entry.
struct Entry {
  mode_t mode = 0;
  uid_t uid = 0;
  long long mtime = 0;
  nlink_t nlink = 0;
  ino_t ino = 0;
  std::string content;
};

void walk(const std::string& root, const std::string& rel, std::map<std::string, Entry>& out) {
  struct stat st {};
  if (::lstat((root + rel).c_str(), &st) != 0) return;
  Entry e;
  e.mode = st.st_mode;
  e.uid = st.st_uid;
  e.mtime = st.st_mtim.tv_sec;
  e.nlink = st.st_nlink;
  e.ino = st.st_ino;
  if (S_ISREG(st.st_mode)) e.content = kySlurp(root + rel);
  out[rel] = e;
  if (!S_ISDIR(st.st_mode)) return;
  for (const std::string& name : KyTestEnv::folderNames(root + rel))
    walk(root, rel + "/" + name, out);
}

// The names of every file below `folder` whose name starts with `prefix` (recursively).
std::vector<std::string> namesStartingWith(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& name : KyTestEnv::folderNames(folder)) {
    const std::string path = folder + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      for (const std::string& below : namesStartingWith(path, prefix)) found.push_back(below);
    } else if (name.rfind(prefix, 0) == 0) {
      found.push_back(path);
    }
  }
  return found;
}

class HeldStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (owners of the restored items)";
    char buffer[PATH_MAX];
    src = (::realpath(env.dir().c_str(), buffer) ? std::string(buffer) : env.dir()) + "/tree";
    ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  }
  void backUp() {
    std::string out;
    ASSERT_EQ(runProgram({KY_KYBACKUP_BIN, "files", src, "--out", env.path("archives")}, &out), 0)
        << out;
  }
  // `damage`, when given, runs after each item's end on the reader thread.
  KyRestoreHostResult restore(const std::string& run, long long jobId,
                              std::function<void()> damage = nullptr) {
    KyRestoreHostOptions o;
    o.archives = env.path("archives");
    o.dest = env.path("restored");
    o.workDir = env.path(run);
    o.progress = 0;
    o.jobId = jobId;
    KyRestoreHost host(o);
    if (damage) host.onItemEnded = [&](const std::string&, uint64_t) { damage(); };
    return host.run(nullptr, nullptr);
  }
  // Every entry of the restored tree is the source's.
  void expectWhole() {
    std::map<std::string, Entry> before, after;
    walk(src, "", before);
    walk(env.path("restored") + src, "", after);
    ASSERT_EQ(before.size(), after.size());
    std::map<ino_t, ino_t> inodes;  // source inode -> restored inode
    for (const auto& b : before) {
      SCOPED_TRACE(b.first);
      auto a = after.find(b.first);
      ASSERT_NE(a, after.end());
      EXPECT_EQ(a->second.mode, b.second.mode);
      EXPECT_EQ(a->second.uid, b.second.uid);
      EXPECT_EQ(a->second.mtime, b.second.mtime);
      EXPECT_EQ(a->second.content, b.second.content);
      if (!S_ISREG(b.second.mode)) continue;
      EXPECT_EQ(a->second.nlink, b.second.nlink);
      // Names of one source file are names of one restored file, and of no other.
      auto known = inodes.emplace(b.second.ino, a->second.ino);
      EXPECT_EQ(known.first->second, a->second.ino);
    }
    std::map<ino_t, int> restoredNames;
    for (const auto& i : inodes) ++restoredNames[i.second];
    for (const auto& n : restoredNames) EXPECT_EQ(n.second, 1) << "inode " << n.first;
  }
  // The log says the spill file was used, and none is left in the job-results folder.
  void expectSpilledAndRemoved(const std::string& said) {
    EXPECT_NE(KyTestEnv::readFile(env.logPath()).find(said), std::string::npos) << said;
    EXPECT_TRUE(namesStartingWith(env.jobResultsDir(), "HeldFolderTimes.").empty());
    EXPECT_TRUE(namesStartingWith(env.jobResultsDir(), "HeldHardLinks.").empty());
  }

  KyTestEnv env{3};
  std::string src;
};

// Thirty-odd folders against three held: modes (a read-only folder with a file in it among them)
// and times come back on every folder, deepest first across the spill file and memory; a rerun
// into the result finds everything in place.
TEST_F(HeldStateTest, FoldersPastTheHeldBoundGetTheirModesAndTimes) {
  env.setSetting("FileSystemAgent", "nHeldFolderTimesInMemory", "3");
  std::vector<std::string> folders;
  for (int a = 0; a < 6; ++a) {
    const std::string top = src + "/d" + std::to_string(a);
    ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
    folders.push_back(top);
    for (int b = 0; b < 4; ++b) {
      const std::string leaf = top + "/e" + std::to_string(b);
      ASSERT_EQ(::mkdir(leaf.c_str(), 0755), 0);
      writeBytes(leaf + "/f", "file " + std::to_string(a) + "." + std::to_string(b));
      folders.push_back(leaf);
    }
  }
  long long when = 1300000000;
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    const mode_t modes[] = {0755, 0700, 0555, 02750};
    ASSERT_EQ(::chmod(it->c_str(), modes[when % 4]), 0);
    setTime(*it, when);
    when += 7;
  }
  setTime(src, 1200000000);
  backUp();
  if (HasFatalFailure()) return;

  const KyRestoreHostResult first = restore("run1", 4901);
  EXPECT_EQ(first.exitStatus, 0) << first.error;
  EXPECT_TRUE(first.failedItems.empty()) << first.failedItems.front();
  expectWhole();
  expectSpilledAndRemoved("Folder times past 3 held spill to " + env.jobResultsDir());

  const KyRestoreHostResult rerun = restore("run2", 4902);
  EXPECT_EQ(rerun.exitStatus, 0) << rerun.error;
  EXPECT_TRUE(rerun.failedItems.empty()) << rerun.failedItems.front();
  expectWhole();
}

// A hundred and fifty files of two names (the second in a folder of its own, so linked by its
// inode) and one of three, against two held first names: every group comes back as one file.
// The first names are files the file threads make; one still on its way cannot leave memory, so
// the held ones spill once more first names come after the threads are through with them (the
// later names of "b" wait for their first names), ten more pairs in "e" and "f"; the third names
// in "g" find theirs in the spill file.
TEST_F(HeldStateTest, HardLinkGroupsPastTheHeldBoundStayOneFile) {
  env.setSetting("FileSystemAgent", "nHeldHardLinksInMemory", "2");
  for (const char* folder : {"/a", "/b", "/c", "/e", "/f", "/g"}) {
    ASSERT_EQ(::mkdir((src + folder).c_str(), 0755), 0);
  }
  auto pair = [&](const std::string& first, const std::string& second, const std::string& data) {
    writeBytes(src + first, data);
    ASSERT_EQ(::link((src + first).c_str(), (src + second).c_str()), 0);
  };
  for (int i = 0; i < 150; ++i) {
    const std::string name = "/f" + std::to_string(i);
    pair("/a" + name, "/b" + name, "contents of " + std::to_string(i));
  }
  for (int i = 0; i < 10; ++i) {
    const std::string name = "/g" + std::to_string(i);
    pair("/e" + name, "/f" + name, "more of " + std::to_string(i));
  }
  for (int i = 0; i < 150; i += 30) {
    const std::string name = "/f" + std::to_string(i);
    ASSERT_EQ(::link((src + "/a" + name).c_str(), (src + "/g" + name).c_str()), 0);
  }
  writeBytes(src + "/a/three", "three names");
  ASSERT_EQ(::link((src + "/a/three").c_str(), (src + "/b/three").c_str()), 0);
  ASSERT_EQ(::link((src + "/a/three").c_str(), (src + "/c/three").c_str()), 0);
  for (const char* folder : {"/a", "/b", "/c", "/e", "/f", "/g"}) {
    setTime(src + folder, 1250000000);
  }
  setTime(src, 1200000000);
  backUp();
  if (HasFatalFailure()) return;

  const KyRestoreHostResult first = restore("run1", 4911);
  EXPECT_EQ(first.exitStatus, 0) << first.error;
  EXPECT_TRUE(first.failedItems.empty()) << first.failedItems.front();
  expectWhole();
  expectSpilledAndRemoved("Hard-link first names past 2 held spill to " + env.jobResultsDir());

  // A rerun after names were removed joins them to their first names again.
  const std::string dest = env.path("restored") + src;
  for (int i = 0; i < 150; i += 10) {
    ASSERT_EQ(::unlink((dest + "/b/f" + std::to_string(i)).c_str()), 0);
  }
  const KyRestoreHostResult rerun = restore("run2", 4912);
  EXPECT_EQ(rerun.exitStatus, 0) << rerun.error;
  EXPECT_TRUE(rerun.failedItems.empty()) << rerun.failedItems.front();
  expectWhole();
}

// A spill file damaged while the restore runs (its first record overwritten) fails the job with
// the file and its cause, never a silent loss: the folders of the damaged record fail, and so
// does a later name whose first name can no longer be read back (it is not restored as a file of
// its own where the backup holds one file).
// The first names of "a" spill once the names of "b" have waited for the file threads to make
// them and "c" brings more first names; the third names, in "d", look them up again.
TEST_F(HeldStateTest, ADamagedSpillFileFailsTheItemsItHeldWithItsCause) {
  struct Case {
    const char* what;
    const char* key;     // the bound lowered to 1
    const char* prefix;  // of the spill file's name
    const char* cause;   // what the failed items say
  } cases[] = {
      {"folder times", "nHeldFolderTimesInMemory", "HeldFolderTimes.", "not read back from "},
      {"hard-link first names", "nHeldHardLinksInMemory", "HeldHardLinks.", "cannot be read back"},
  };
  for (const char* folder : {"/a", "/b", "/c", "/d"}) {
    ASSERT_EQ(::mkdir((src + folder).c_str(), 0755), 0);
  }
  for (int i = 0; i < 40; ++i) {
    const std::string name = "/f" + std::to_string(i);
    writeBytes(src + "/a" + name, "contents of " + std::to_string(i));
    ASSERT_EQ(::link((src + "/a" + name).c_str(), (src + "/b" + name).c_str()), 0);
    ASSERT_EQ(::link((src + "/a" + name).c_str(), (src + "/d" + name).c_str()), 0);
    writeBytes(src + "/c" + name, "more of " + std::to_string(i));
    ASSERT_EQ(::link((src + "/c" + name).c_str(), (src + "/d/c" + std::to_string(i)).c_str()), 0);
    const std::string sub = src + "/s" + std::to_string(i);
    ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
    setTime(sub, 1300000000 + i);
  }
  backUp();
  if (HasFatalFailure()) return;
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    env.setSetting("FileSystemAgent", "nHeldFolderTimesInMemory", "100000");
    env.setSetting("FileSystemAgent", "nHeldHardLinksInMemory", "100000");
    env.setSetting("FileSystemAgent", c.key, "1");
    ASSERT_EQ(std::system(("rm -rf '" + env.path("restored") + "'").c_str()), 0);
    bool damaged = false;
    ++run;
    const KyRestoreHostResult result = restore("run" + std::to_string(run), 4920 + run, [&] {
      if (damaged) return;
      for (const std::string& spill : namesStartingWith(env.jobResultsDir(), c.prefix)) {
        const int fd = ::open(spill.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) continue;
        damaged = ::pwrite(fd, "XXXX", 4, 0) == 4;
        ::close(fd);
      }
    });
    ASSERT_TRUE(damaged);
    EXPECT_EQ(result.exitStatus, 1) << result.error;
    ASSERT_FALSE(result.failedItems.empty());
    for (const std::string& line : result.failedItems) {
      EXPECT_NE(line.find(c.cause), std::string::npos) << line;
    }
    EXPECT_TRUE(namesStartingWith(env.jobResultsDir(), c.prefix).empty());
  }
}

}  // namespace
