// Restart information end to end: a file restore that keeps it is killed (SIGKILL, in a process
// of its own) part way; the rerun of the same job asks the storage side only for the items from
// the last one recorded on, and the tree then equals the source.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "FSRMessageTypes.h"
#include "KyRestoreHost.h"
#include "KyStorageServer.h"
#include "KyTestEnv.h"
#include "LoopDevice.h"
#include "RestoreRequest.h"

namespace {

constexpr int kFiles = 12;
constexpr uint64_t kKillAfter = 5;  // items ended before the first run is killed
// More than the mebibyte after which the restart record is rewritten: every item's end
// records it.
constexpr std::size_t kFileSize = (std::size_t{1} << 20) + 7;

struct Entry {
  mode_t mode = 0;
  long long mtime = 0;
  std::string content;
};

// Every regular file below root, by relative path.
std::map<std::string, Entry> files(const std::string& root) {
  std::map<std::string, Entry> out;
  for (const std::string& name : KyTestEnv::folderNames(root)) {
    struct stat st {};
    const std::string path = root + "/" + name;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out[name] = {st.st_mode, static_cast<long long>(st.st_mtime), KyTestEnv::readFile(path)};
  }
  return out;
}

class RestartRerunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (the host restores as root)";
    char buffer[PATH_MAX];
    base = ::realpath(env.dir().c_str(), buffer) ? buffer : env.dir();
    env.setSetting("FileSystemAgent", "dAGENTDIR", base + "/agent");
  }
  KyRestoreHostOptions options(const std::string& run, unsigned long long bits) const {
    KyRestoreHostOptions o;
    o.archives = env.path("archives");
    o.dest = base + "/restored";
    o.workDir = env.path(run);
    o.progress = 0;
    o.jobId = 7501;
    o.options = 0x20 | bits;
    return o;
  }
  // One seek array per item, of offsets only, so the requests show each item asked for.
  static void oneItemPerSeek(KyRestoreRequest& request) {
    request.seekBatch = 1;
    request.seekForm = KySeekForm::Older;
  }
  KyTestEnv env{3};
  std::string base;  // the test's folder, links resolved
};

TEST_F(RestartRerunTest, ARerunAfterAKillAsksOnlyForTheItemsFromTheLastRecordOn) {
  const std::string src = base + "/src";
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  std::mt19937 rng(7);
  for (int i = 0; i < kFiles; ++i) {
    std::string bytes(kFileSize, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    char name[32];
    std::snprintf(name, sizeof name, "/file%02d", i);
    env.writeFile(src + name, bytes);
  }
  std::string out;
  ASSERT_EQ(runProgram({KY_KYBACKUP_BIN, "files", src, "--out", env.path("archives")}, &out), 0)
      << out;

  // The first run keeps restart information and is killed after its fifth item.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    KyRestoreHost host(options("run1", 0x1));
    host.onRequest = oneItemPerSeek;
    host.onItemEnded = [](const std::string&, uint64_t ended) {
      if (ended == kKillAfter) ::raise(SIGKILL);
    };
    host.run(nullptr, nullptr);
    ::_exit(3);  // never reached when the kill came
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  const std::string record = KyTestEnv::readFile(base + "/agent/RestoreRestart/0/7501/RestartInfo");
  ASSERT_EQ(record.size(), 1040u);
  uint64_t recorded = 0;
  std::memcpy(&recorded, record.data(), sizeof recorded);
  // The folder and the first files are in; the record names how many items were finished.
  ASSERT_EQ(recorded, kKillAfter);

  // The rerun of the job asks the storage side for the recorded item and those after it.
  std::vector<uint64_t> asked;
  KyRestoreHost rerun(options("run2", 0x1 | 0x2));
  std::vector<uint64_t> planned;
  rerun.onRequest = oneItemPerSeek;
  rerun.onControllerStart = [&](KyRestoreRequestRunner& runner) {
    for (const KyRestoreArchivePlan& archive : runner.getPlan().archives) {
      planned.insert(planned.end(), archive.offsets.begin(), archive.offsets.end());
    }
  };
  rerun.onSessionEnded = [&](KyStorageServer& storage) {
    for (const KyStorageRecord& r : storage.records()) {
      if (r.kind == KyStorageRecord::Received && r.type == FSR_MSG_SEEK_TO_OFFSET) {
        asked.insert(asked.end(), r.offsets.begin(), r.offsets.end());
      }
    }
  };
  const KyRestoreHostResult result = rerun.run(nullptr, stderr);
  EXPECT_EQ(result.exitStatus, 0) << result.failureReason;
  ASSERT_EQ(planned.size(), static_cast<std::size_t>(kFiles) + 1);  // the folder and the files
  const std::vector<uint64_t> expected(planned.begin() + static_cast<long>(recorded) - 1,
                                       planned.end());
  EXPECT_EQ(asked, expected);

  const std::map<std::string, Entry> before = files(src);
  const std::map<std::string, Entry> after = files(base + "/restored" + src);
  ASSERT_EQ(before.size(), static_cast<std::size_t>(kFiles));
  ASSERT_EQ(after.size(), before.size());
  for (const auto& e : before) {
    SCOPED_TRACE(e.first);
    auto it = after.find(e.first);
    ASSERT_NE(it, after.end());
    EXPECT_EQ(it->second.mode, e.second.mode);
    EXPECT_EQ(it->second.mtime, e.second.mtime);
    EXPECT_TRUE(it->second.content == e.second.content) << "content differs";
  }
}

}  // namespace

namespace {

// A restart record that another user planted (its folder and file theirs), claiming that 1000
// items are done, is not trusted: the session never takes its number and says why, the rerun
// restores every item, and the planted file stays.
TEST_F(RestartRerunTest, ARestartRecordAnotherUserPlantedIsNotTrusted) {
  const std::string src = base + "/src";
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  for (int i = 0; i < 3; ++i)
    env.writeFile(src + "/file" + std::to_string(i), "data" + std::to_string(i));
  std::string out;
  ASSERT_EQ(runProgram({KY_KYBACKUP_BIN, "files", src, "--out", env.path("archives")}, &out), 0)
      << out;
  std::string planted(1040, '\0');
  const uint64_t claimed = 1000;
  std::memcpy(&planted[0], &claimed, sizeof claimed);
  const std::string folder = base + "/agent/RestoreRestart/0/7501";
  env.writeFile(folder + "/RestartInfo", planted);
  ASSERT_EQ(::chown((folder + "/RestartInfo").c_str(), 4321, 4321), 0);
  ASSERT_EQ(::chown(folder.c_str(), 4321, 4321), 0);

  KyRestoreHost rerun(options("run", 0x1 | 0x2));
  const KyRestoreHostResult result = rerun.run(nullptr, nullptr);
  EXPECT_EQ(result.exitStatus, 0) << result.failureReason;
  EXPECT_EQ(files(base + "/restored" + src).size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(KyTestEnv::readFile(base + "/restored" + src + "/file" + std::to_string(i)),
              "data" + std::to_string(i));
  }
  EXPECT_EQ(KyTestEnv::readFile(folder + "/RestartInfo"), planted);
  // The session never took the planted number, and said why.
  bool refused = false;
  for (const std::string& line : KyTestEnv::readLines(env.logPath())) {
    EXPECT_EQ(line.find("restart file number = 1000"), std::string::npos) << line;
    if (line.find("Restart folder [" + folder + "] is not used") != std::string::npos) {
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
}

}  // namespace
