// Restart information end to end: a file restore that keeps it is killed (SIGKILL, in a process
// of its own) part way; the rerun of the same job asks the storage side only for the items from
// the last one recorded on, and the tree then equals the source.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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
#include "fs/KyItemEntry.h"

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

// Every regular file below root, its subfolders' included, by relative path.
void filesInto(const std::string& root, const std::string& prefix,
               std::map<std::string, Entry>& out) {
  for (const std::string& name : KyTestEnv::folderNames(root)) {
    struct stat st {};
    const std::string path = root + "/" + name;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      filesInto(path, prefix + name + "/", out);
    } else if (S_ISREG(st.st_mode)) {
      out[prefix + name] = {st.st_mode, static_cast<long long>(st.st_mtime),
                            KyTestEnv::readFile(path)};
    }
  }
}

std::map<std::string, Entry> files(const std::string& root) {
  std::map<std::string, Entry> out;
  filesInto(root, "", out);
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
  // Makes the folder `src` with kFiles files of kFileSize random bytes (from `seed`) and backs it
  // up into the archives folder; kybackup's output in `out`.
  void backUpRandomFiles(const std::string& src, unsigned seed, std::string& out) {
    ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
    std::mt19937 rng(seed);
    for (int i = 0; i < kFiles; ++i) {
      std::string bytes(kFileSize, '\0');
      for (char& c : bytes) c = static_cast<char>(rng());
      char name[32];
      std::snprintf(name, sizeof name, "/file%02d", i);
      env.writeFile(src + name, bytes);
    }
    ASSERT_EQ(runProgram({KY_KYBACKUP_BIN, "files", src, "--out", env.path("archives")}, &out), 0)
        << out;
  }
  // A first run that keeps restart information, killed when its item `killAfter` has ended;
  // the number of finished items its restart record holds in `recorded`.
  void killedRun(uint64_t killAfter, uint64_t* recorded) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      KyRestoreHost host(options("run1", 0x1));
      host.onRequest = oneItemPerSeek;
      host.onItemEnded = [killAfter](const std::string&, uint64_t ended) {
        if (ended == killAfter) ::raise(SIGKILL);
      };
      host.run(nullptr, nullptr);
      ::_exit(3);  // never reached when the kill came
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    const std::string record =
        KyTestEnv::readFile(base + "/agent/RestoreRestart/0/7501/RestartInfo");
    ASSERT_EQ(record.size(), 1040u);
    std::memcpy(recorded, record.data(), sizeof *recorded);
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
  std::string out;
  ASSERT_NO_FATAL_FAILURE(backUpRandomFiles(src, 7, out));

  // The first run keeps restart information and is killed after its fifth item.
  uint64_t recorded = 0;
  ASSERT_NO_FATAL_FAILURE(killedRun(kKillAfter, &recorded));
  // The folder and the first files are in; the record names how many items were finished.
  ASSERT_EQ(recorded, kKillAfter);

  // The rerun of the job asks the storage side for the recorded item and those after it.
  std::vector<uint64_t> asked;
  KyRestoreHost rerun(options("run2", 0x1 | 0x2));
  std::vector<uint64_t> planned;
  rerun.onRequest = oneItemPerSeek;
  rerun.onControllerStart = [&](KyRestoreRequestRunner& runner) {
    for (const KyRestoreArchivePlan& archive : runner.getPlan().archives) {
      const std::vector<uint64_t> offsets = runner.getPlan().offsetsOf(archive);
      planned.insert(planned.end(), offsets.begin(), offsets.end());
    }
  };
  rerun.recordSeekOffsets = true;
  rerun.onSessionEnded = [&](KyStorageServer& storage) {
    for (const KyStorageRecord& r : storage.records()) {
      if (r.kind == KyStorageRecord::Received && r.type == FSR_MSG_SEEK_TO_OFFSET) {
        asked.insert(asked.end(), r.offsets.begin(), r.offsets.end());
      }
    }
  };
  const KyRestoreHostResult result = rerun.run(nullptr, stderr);
  EXPECT_EQ(result.exitStatus, 0) << result.failureReason;
  // The items left out below the record have their results, as the earlier run's, and the
  // recorded one, asked for again, is found as that run left it.
  EXPECT_EQ(result.itemsAlreadyRestored, recorded);
  EXPECT_EQ(result.itemsRestored + result.itemsAlreadyRestored, result.itemsPlanned);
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

// A restart file that a symbolic link replaced between the kill and the rerun is neither used
// nor written through: the rerun restores every item, the link's target keeps its bytes, and
// the session's log line says why there is no restart information (the call, the path and the
// system's message).
TEST_F(RestartRerunTest, ARestartFileReplacedByALinkIsNotUsedAndTheLogSaysWhy) {
  const std::string src = base + "/src";
  std::string out;
  ASSERT_NO_FATAL_FAILURE(backUpRandomFiles(src, 13, out));
  uint64_t recorded = 0;
  ASSERT_NO_FATAL_FAILURE(killedRun(kKillAfter, &recorded));

  const std::string restartFile = base + "/agent/RestoreRestart/0/7501/RestartInfo";
  const std::string target = base + "/elsewhere";
  env.writeFile(target, "not a restart record");
  ASSERT_EQ(::unlink(restartFile.c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), restartFile.c_str()), 0);

  KyRestoreHost rerun(options("run2", 0x1 | 0x2));
  const KyRestoreHostResult result = rerun.run(nullptr, nullptr);
  EXPECT_EQ(result.exitStatus, 0) << result.failureReason;
  EXPECT_EQ(result.itemsRestored + result.itemsAlreadyRestored, result.itemsPlanned);
  EXPECT_EQ(files(base + "/restored" + src).size(), static_cast<std::size_t>(kFiles));
  EXPECT_EQ(KyTestEnv::readFile(target), "not a restart record");
  const std::string reason = "Could not initialize FsRestoreRestart object: open(" + restartFile +
                             ") failed: " + std::strerror(ELOOP);
  bool said = false;
  for (const std::string& line : KyTestEnv::readLines(env.logPath())) {
    if (line.find(reason) != std::string::npos) said = true;
  }
  EXPECT_TRUE(said) << "no log line with: " << reason;
}

}  // namespace

namespace {

// A rerun after a kill, as kyrestore runs it: version-10 seek arrays from a catalogue with times,
// the seek decision on, options 0xA1 and then 0xA3 with the same job id. Whatever the kill
// point, the rerun brings back every item (those the first run finished are found unchanged,
// the rest are restored), every item has its result, and every file holds its bytes.
struct KillCase {
  const char* name;
  int files;
  std::size_t size;
  uint64_t killAfter;    // items ended before the first run is killed
  const char* maxBytes;  // kybackup --max-archive-bytes ("" : one archive file)
  int folders;           // the files are spread over this many folders (0: all in one)
};

const KillCase kKillCases[] = {
    {"large files, killed past half way", 40, 3u << 20, 25, "", 0},
    {"large files, killed early", 40, 3u << 20, 3, "", 0},
    {"large files in several archive files", 40, 3u << 20, 17, "16M", 0},
    {"large files, killed at the last", 40, 3u << 20, 40, "", 0},
    {"small files handed to the file threads", 3000, 4096, 1700, "", 30},
    {"small files in several archive files", 3000, 4096, 900, "2M", 30},
    {"small files in one folder", 3000, 4096, 2000, "", 0},
};

TEST_F(RestartRerunTest, ARerunAfterAKillWithVersionTenArraysBringsBackEveryItem) {
  for (const KillCase& c : kKillCases) {
    SCOPED_TRACE(c.name);
    const std::string src = base + "/src";
    for (const char* folder : {"/src", "/restored", "/archives", "/agent", "/run1", "/run2"}) {
      ASSERT_EQ(runProgram({"rm", "-rf", base + folder}), 0);
    }
    ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
    std::mt19937 rng(static_cast<unsigned>(c.files + c.killAfter));
    for (int i = 0; i < c.files; ++i) {
      std::string bytes(c.size, '\0');
      for (std::size_t k = 0; k < bytes.size(); k += 4) {
        const uint32_t word = rng();
        std::memcpy(&bytes[k], &word, std::min<std::size_t>(4, bytes.size() - k));
      }
      char name[32];
      if (c.folders > 0) {
        std::snprintf(name, sizeof name, "/d%02d/f%04d", i % c.folders, i);
      } else {
        std::snprintf(name, sizeof name, "/f%04d", i);
      }
      env.writeFile(src + name, bytes);
    }
    std::vector<std::string> backup = {KY_KYBACKUP_BIN, "files", src, "--out", base + "/archives"};
    if (*c.maxBytes) backup.insert(backup.end(), {"--max-archive-bytes", c.maxBytes});
    std::string out;
    ASSERT_EQ(runProgram(backup, &out), 0) << out;

    KyRestoreHostOptions first = options("run1", 0x81);
    first.archives = base + "/archives";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      KyRestoreHost host(first);
      const uint64_t killAfter = c.killAfter;
      host.onItemEnded = [killAfter](const std::string&, uint64_t ended) {
        if (ended == killAfter) ::raise(SIGKILL);
      };
      host.run(nullptr, nullptr);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    // The record tells how far the killed run got, small files (on the file threads) included,
    // and never counts an item that is not on disk whole: the folders and the files before it.
    // A run killed before a mebibyte of files was on disk may have written none.
    const std::string record =
        KyTestEnv::readFile(base + "/agent/RestoreRestart/0/7501/RestartInfo");
    uint64_t recorded = 0;
    if (c.folders > 0 || c.size > (1u << 20)) {
      ASSERT_EQ(record.size(), 1040u);
    }
    if (record.size() == 1040u) std::memcpy(&recorded, record.data(), sizeof recorded);
    if (c.size > (1u << 20)) {
      EXPECT_GT(recorded, 1u);
      EXPECT_LE(recorded, c.killAfter + 1);
    }
    {
      const std::map<std::string, Entry> source = files(src);
      const std::map<std::string, Entry> killed = files(base + "/restored" + src);
      uint64_t whole = 0;
      for (const auto& e : source) {
        auto it = killed.find(e.first);
        if (it != killed.end() && it->second.content == e.second.content) ++whole;
      }
      EXPECT_LE(recorded, whole + 1 + static_cast<uint64_t>(c.folders))
          << "the record counts files that are not on disk";
      if (c.folders > 0) {
        EXPECT_GT(recorded, 256u) << "the record stays behind the disk";
      }
    }

    KyRestoreHostOptions second = options("run2", 0x83);
    second.archives = base + "/archives";
    KyRestoreHost rerun(second);
    const KyRestoreHostResult result = rerun.run(nullptr, stderr);
    ASSERT_TRUE(result.versionTenSeeks);
    EXPECT_EQ(result.exitStatus, 0) << result.failureReason;
    EXPECT_EQ(result.itemsFailed, 0u);
    EXPECT_EQ(result.itemsSkipped, 0u);
    // Every item asked for has its result: restored now or found as the first run left it.
    EXPECT_EQ(result.itemsRestored + result.itemsAlreadyRestored, result.itemsPlanned);
    EXPECT_EQ(result.itemsPlanned, static_cast<uint64_t>(c.files + c.folders) + 1);

    const std::map<std::string, Entry> before = files(src);
    const std::map<std::string, Entry> after = files(base + "/restored" + src);
    ASSERT_EQ(before.size(), static_cast<std::size_t>(c.files));
    EXPECT_EQ(after.size(), before.size());
    int wrong = 0;
    for (const auto& e : before) {
      auto it = after.find(e.first);
      if (it == after.end() || it->second.content != e.second.content ||
          it->second.mtime != e.second.mtime) {
        if (++wrong <= 5) ADD_FAILURE() << e.first << " is missing or differs";
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

}  // namespace

namespace {

// The figures of a whole run whose small files go to the file threads: the last progress report
// and the verdict count the bytes that reached the disk, and the restart record counts every
// item (the record is written once more than a mebibyte came since the last write).
std::atomic<int> g_madeAtTheirNames{0};    // files seen at their names before their last step
std::atomic<int> g_markedAtTheirNames{0};  // ... with the marker mode
void countAtTheName(const std::string& path) {
  struct stat st {};
  ++g_madeAtTheirNames;
  if (::lstat(path.c_str(), &st) == 0 && st.st_mode == (S_IFREG | KyItemEntry::kInFlightMode)) {
    ++g_markedAtTheirNames;
  }
}

// A fresh restore makes its small files at their names, each with the marker mode until its last
// step. What a cut run leaves there (the marker, times of the cut) is replaced by a rerun
// without the overwrite option, while a newer file of anyone's stays.
TEST_F(RestartRerunTest, AFileACutRunLeftAtItsNameIsReplacedByTheRerunAndANewerOneIsKept) {
  const std::string src = base + "/src";
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((src + "/d").c_str(), 0755), 0);
  struct Row {
    const char* name;
    mode_t mode;       // of the file at the name before the rerun
    bool backupTimes;  // with the backup's times (else newer ones)
    bool replaced;
  } rows[] = {
      {"cut", 01000, false, true},   {"cut-with-the-backups-times", 01000, true, true},
      {"newer", 0644, false, false}, {"newer-sticky", 01644, false, false},
      {"untouched", 0, false, true},  // not planted: the restored file stays as it is
  };
  const struct timespec backedUp[2] = {{1500000000, 0}, {1500000000, 0}};
  for (const Row& row : rows) {
    const std::string file = src + "/d/" + row.name;
    env.writeFile(file, std::string("the backed-up ") + row.name + std::string(3000, 'x'));
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), backedUp, 0), 0);
  }
  std::string out;
  ASSERT_EQ(runProgram({KY_KYBACKUP_BIN, "files", src, "--out", env.path("archives")}, &out), 0)
      << out;
  KyItemEntry::s_beforeLastStepHook = countAtTheName;
  const KyRestoreHostResult first = KyRestoreHost(options("run1", 0)).run(nullptr, nullptr);
  KyItemEntry::s_beforeLastStepHook = nullptr;
  ASSERT_EQ(first.exitStatus, 0) << first.failureReason;
  EXPECT_EQ(g_madeAtTheirNames.load(), 5) << "the files were not made at their names";
  EXPECT_EQ(g_markedAtTheirNames.load(), 5) << "a file at its name lacked the marker";
  const std::string restored = base + "/restored" + src + "/d/";
  for (const Row& row : rows) {
    struct stat st {};
    ASSERT_EQ(::lstat((restored + row.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFREG | 0640) << row.name;
    EXPECT_EQ(st.st_mtime, 1500000000) << row.name;
    if (row.mode == 0) continue;
    // What a cut run (or a user) left at the name.
    const std::string at = restored + row.name;
    env.writeFile(at, "left there");
    ASSERT_EQ(::chmod(at.c_str(), row.mode), 0);
    if (row.backupTimes) {
      ASSERT_EQ(::utimensat(AT_FDCWD, at.c_str(), backedUp, 0), 0);
    }
  }
  const KyRestoreHostResult rerun = KyRestoreHost(options("run2", 0)).run(nullptr, nullptr);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    struct stat st {};
    const std::string at = restored + row.name;
    ASSERT_EQ(::lstat(at.c_str(), &st), 0);
    if (row.replaced) {
      EXPECT_EQ(KyTestEnv::readFile(at), KyTestEnv::readFile(src + "/d/" + row.name));
      EXPECT_EQ(st.st_mode, S_IFREG | 0640);
      EXPECT_EQ(st.st_mtime, 1500000000);
    } else {
      EXPECT_EQ(KyTestEnv::readFile(at), "left there");
      EXPECT_EQ(st.st_mode & 07777, row.mode);
    }
  }
  EXPECT_EQ(rerun.itemsFailed, 0u) << rerun.failureReason;
}

TEST_F(RestartRerunTest, AWholeRunOfSmallFilesCountsTheirBytesAndRecordsHowFarItGot) {
  const std::string src = base + "/src";
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  uint64_t total = 0;
  for (int i = 0; i < 900; ++i) {
    // Sizes that differ, so a size taken from another item shows; every 50th file is over a
    // mebibyte and stays on the reader, its result waiting behind the small files before it.
    const std::size_t size = i % 50 == 0 ? (std::size_t{3} << 19) + static_cast<std::size_t>(i)
                                         : 4096 + static_cast<std::size_t>(i % 7) * 13;
    const std::string bytes(size, static_cast<char>(i));
    total += bytes.size();
    env.writeFile(src + "/s" + std::to_string(i), bytes);
  }
  std::string out;
  ASSERT_EQ(runProgram({KY_KYBACKUP_BIN, "files", src, "--out", env.path("archives")}, &out), 0)
      << out;
  KyRestoreHostOptions o = options("run", 0x81);
  o.progress = 0;
  KyRestoreHost host(o);
  const KyRestoreHostResult result = host.run(nullptr, stderr);
  ASSERT_EQ(result.exitStatus, 0) << result.failureReason;
  EXPECT_EQ(result.itemsRestored, 901u);
  EXPECT_EQ(result.bytes, total);
  ASSERT_GT(result.progressReports, 0u);
  EXPECT_EQ(result.reportedBytes, total);
  const std::string record = KyTestEnv::readFile(base + "/agent/RestoreRestart/0/7501/RestartInfo");
  ASSERT_EQ(record.size(), 1040u);
  uint64_t recorded = 0;
  std::memcpy(&recorded, record.data(), sizeof recorded);
  // At most a mebibyte of files (256 of them) behind the end, never ahead of it.
  EXPECT_GT(recorded, 901u - 260u);
  EXPECT_LE(recorded, 901u);
}

}  // namespace

namespace {

// An item that failed in the killed run is never counted as done by the record, even when items
// after it were restored: the rerun (arrays of the older form, which no decision checks) asks
// for it again and the tree then equals the source.
TEST_F(RestartRerunTest, ARecordNeverCountsAnItemThatFailedBeforeTheKill) {
  const std::string src = base + "/src";
  std::string out;
  ASSERT_NO_FATAL_FAILURE(backUpRandomFiles(src, 11, out));
  // A folder that is not empty stands where file03 goes: that item fails in the first run.
  const std::string planted = base + "/restored" + src + "/file03";
  env.writeFile(planted + "/inside", "kept");

  uint64_t recorded = 0;
  ASSERT_NO_FATAL_FAILURE(killedRun(9, &recorded));
  // The folder, file00 to file02, then the failed file03: the count stops before it.
  EXPECT_LE(recorded, 4u);

  ASSERT_EQ(runProgram({"rm", "-rf", planted}), 0);
  KyRestoreHost rerun(options("run2", 0x1 | 0x2));
  rerun.onRequest = oneItemPerSeek;
  const KyRestoreHostResult result = rerun.run(nullptr, stderr);
  EXPECT_EQ(result.exitStatus, 0) << result.failureReason;
  const std::map<std::string, Entry> before = files(src);
  const std::map<std::string, Entry> after = files(base + "/restored" + src);
  ASSERT_EQ(after.size(), before.size());
  for (const auto& e : before) {
    SCOPED_TRACE(e.first);
    auto it = after.find(e.first);
    ASSERT_NE(it, after.end());
    EXPECT_TRUE(it->second.content == e.second.content) << "content differs";
  }
}

}  // namespace
