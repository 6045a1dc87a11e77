// A sync restore of a real tree end to end: the tree backed up with kybackup files, restored by
// the kyrestore host with the sync map of the job, comes back below the map's destination with
// the destination's owner on every item.
//
// A test program of its own: the owner step reads its settings at the first item of a process
// (a restore process runs one job), so no other restore may come before this one.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "KyFileText.h"
#include "KyRestoreHost.h"
#include "KyTestEnv.h"
#include "LoopDevice.h"
#include "msgfw/TMMsgMapFilePath.h"
#include "options/KyJobFile.h"

namespace {

struct Entry {
  mode_t type = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string content;
};

void walk(const std::string& root, const std::string& rel, std::map<std::string, Entry>& out) {
  const std::string path = root + rel;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!rel.empty()) {
    Entry e;
    e.type = st.st_mode & S_IFMT;
    e.uid = st.st_uid;
    e.gid = st.st_gid;
    if (S_ISREG(st.st_mode)) e.content = kySlurp(path);
    out[rel] = e;
  }
  if (!S_ISDIR(st.st_mode)) return;
  for (const std::string& name : KyTestEnv::folderNames(path)) walk(root, rel + "/" + name, out);
}

void writeBytes(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

class SyncTreeE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the items other owners";
  }
  KyTestEnv env{0};
};

TEST_F(SyncTreeE2ETest, ASyncRestorePutsTheTreeBelowItsMappedDestinationWithItsOwner) {
  char buffer[PATH_MAX];
  const std::string base = ::realpath(env.dir().c_str(), buffer) ? buffer : env.dir();
  const std::string src = base + "/laptop";
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  for (int d = 0; d < 20; ++d) {
    const std::string dir = src + "/folder " + std::to_string(d);
    ASSERT_EQ(::mkdir(dir.c_str(), 0750), 0);
    ASSERT_EQ(::mkdir((dir + "/inner").c_str(), 0700), 0);
    for (int f = 0; f < 10; ++f) {
      writeBytes(dir + "/file" + std::to_string(f), std::string(100 * f + d, char('a' + f)));
      writeBytes(dir + "/inner/x" + std::to_string(f), "inner " + std::to_string(d * f));
      ASSERT_EQ(::chown((dir + "/file" + std::to_string(f)).c_str(), 4321, 8765), 0);
    }
  }
  std::string out;
  ASSERT_EQ(runProgram({KY_KYBACKUP_BIN, "files", src, "--out", env.path("archives")}, &out), 0)
      << out;

  // The sync destination exists and belongs to the user whose folder it is.
  const std::string synced = base + "/synced";
  ASSERT_EQ(::mkdir(synced.c_str(), 0755), 0);
  ASSERT_EQ(::chown(synced.c_str(), 1234, 5678), 0);
  TMMsg::MapFilePath record;
  record.setstring(0, TMMsg::MapFilePath::kSourcePath, src + "/");
  record.setstring(1, TMMsg::MapFilePath::kDestinationPath, synced);
  std::string element;
  record.serialize(element);

  KyRestoreHostOptions o;
  o.archives = env.path("archives");
  o.dest = base + "/unused";
  o.workDir = env.path("run");
  o.progress = 0;
  o.jobId = 9393;
  KyRestoreHost host(o);
  host.onRequest = [&](KyRestoreRequest& request) {
    request.jobOptions.push_back({KyJobFile::jobOptionKey(0x1686915F), "1"});
    request.jobOptions.push_back({KyJobFile::jobOptionKey(0x17F79268), "0"});
    request.jobOptions.push_back({KyJobFile::jobOptionKey(0x5E93EA78), element});
  };
  const KyRestoreHostResult result = host.run(nullptr, stderr);
  EXPECT_EQ(result.exitStatus, 0) << result.error;
  EXPECT_TRUE(result.failedItems.empty()) << result.failedItems.front();

  std::map<std::string, Entry> before, after;
  walk(src, "", before);
  walk(synced, "", after);
  ASSERT_EQ(before.size(), 440u);
  ASSERT_EQ(after.size(), before.size());
  for (const auto& e : before) {
    SCOPED_TRACE(e.first);
    auto found = after.find(e.first);
    ASSERT_NE(found, after.end());
    EXPECT_EQ(found->second.type, e.second.type);
    EXPECT_EQ(found->second.content, e.second.content);
    EXPECT_EQ(found->second.uid, 1234u);
    EXPECT_EQ(found->second.gid, 5678u);
  }
  std::map<std::string, Entry> elsewhere;
  walk(base + "/unused", "", elsewhere);
  EXPECT_TRUE(elsewhere.empty()) << "an item went to --dest: " << elsewhere.begin()->first;
}

}  // namespace
