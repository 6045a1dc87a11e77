// Volume-image restores end to end: an ext4 volume on a loop device is backed up with kybackup,
// restored onto a second loop device through kyrestore (the program, or its library entry where
// a fault is injected), checked with fsck, mounted and compared entry by entry with the source.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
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
#include "events/EvEvent.h"
#include "events/KyJournal.h"

namespace {

constexpr long long kMiB = 1024LL * 1024;

// Everything compared for one entry of a tree.
struct Entry {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  off_t size = 0;
  ino_t ino = 0;
  nlink_t nlink = 0;
  long long mtimeNs = 0;
  long long atimeNs = 0;
  long long ctimeNs = 0;
  std::string target;                         // symbolic links
  std::map<std::string, std::string> xattrs;  // name -> value
  std::string content;                        // regular files
};

// A whole file in one read per megabyte ("" when it cannot be opened).
std::string slurp(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char chunk[1 << 20];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
    out.append(chunk, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

long long ns(const struct timespec& t) { return t.tv_sec * 1000000000LL + t.tv_nsec; }

std::map<std::string, std::string> readXattrs(const std::string& path) {
  std::map<std::string, std::string> out;
  char names[4096];
  ssize_t n = ::llistxattr(path.c_str(), names, sizeof names);
  for (ssize_t i = 0; n > 0 && i < n; i += static_cast<ssize_t>(std::strlen(names + i)) + 1) {
    char value[4096];
    ssize_t v = ::lgetxattr(path.c_str(), names + i, value, sizeof value);
    out[names + i] = v >= 0 ? std::string(value, static_cast<size_t>(v)) : "<unreadable>";
  }
  return out;
}

void walk(const std::string& root, const std::string& rel, std::map<std::string, Entry>& out) {
  const std::string path = root + rel;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  Entry e;
  e.mode = st.st_mode;
  e.uid = st.st_uid;
  e.gid = st.st_gid;
  e.size = st.st_size;
  e.ino = st.st_ino;
  e.nlink = st.st_nlink;
  e.mtimeNs = ns(st.st_mtim);
  e.atimeNs = ns(st.st_atim);
  e.ctimeNs = ns(st.st_ctim);
  e.xattrs = readXattrs(path);
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    if (n > 0) e.target.assign(target, static_cast<size_t>(n));
  } else if (S_ISREG(st.st_mode)) {
    e.content = slurp(path);
  }
  out[rel.empty() ? "/" : rel] = e;
  if (!S_ISDIR(st.st_mode)) return;
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return;
  std::vector<std::string> names;
  while (struct dirent* d = ::readdir(dir)) {
    const std::string name = d->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : names) walk(root, rel + "/" + name, out);
}

void writeFileBytes(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

void setTimes(const std::string& path, long long seconds, long nanos) {
  struct timespec t[2] = {{seconds - 100, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Pseudo-random bytes, eight per draw (the sanitizer builds fill megabytes of them).
std::string randomBytes(std::mt19937_64& rng, std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(&out[i], &v, std::min<std::size_t>(8, n - i));
  }
  return out;
}

// Small, large, sparse, hard-linked, symlinked files with owners, modes, times and xattrs.
void populate(const std::string& root, int smallFiles, std::size_t largeBytes) {
  std::mt19937_64 rng(20261218);
  for (int d = 0; d < 10; ++d) {
    const std::string dir = root + "/dir" + std::to_string(d);
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    for (int f = 0; f < smallFiles / 10; ++f) {
      const std::string path = dir + "/file" + std::to_string(f);
      writeFileBytes(path, randomBytes(rng, rng() % 9000));
      if (f % 7 == 0) {
        ASSERT_EQ(::chown(path.c_str(), 1000 + f, 2000 + d), 0);
      }
      if (f % 5 == 0) {
        ASSERT_EQ(::chmod(path.c_str(), f % 2 ? 0600 : 0751), 0);
      }
      if (f % 11 == 0) {
        const std::string v = "value-" + std::to_string(f);
        ASSERT_EQ(::setxattr(path.c_str(), "user.kytest", v.data(), v.size(), 0), 0);
      }
      setTimes(path, 1600000000 + f * 37, static_cast<long>(f) * 1000 + 7);
    }
  }
  const std::string big = root + "/big";
  ASSERT_EQ(::mkdir(big.c_str(), 0700), 0);
  for (int i = 0; i < 2; ++i) {
    writeFileBytes(big + "/large" + std::to_string(i), randomBytes(rng, largeBytes + static_cast<std::size_t>(i) * 4097));
  }
  // A sparse file: data at its start, in its middle and at its end, holes between.
  {
    const std::string path = big + "/sparse";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
    ASSERT_GE(fd, 0);
    const std::string chunk(std::size_t{64} * 1024, 'S');
    ASSERT_EQ(::pwrite(fd, chunk.data(), chunk.size(), 0), static_cast<ssize_t>(chunk.size()));
    ASSERT_EQ(::pwrite(fd, chunk.data(), chunk.size(), 9 * kMiB),
              static_cast<ssize_t>(chunk.size()));
    ASSERT_EQ(::ftruncate(fd, 20 * kMiB), 0);
    ::close(fd);
  }
  const std::string links = root + "/links";
  ASSERT_EQ(::mkdir(links.c_str(), 0755), 0);
  ASSERT_EQ(::link((root + "/dir0/file1").c_str(), (links + "/hard1").c_str()), 0);
  ASSERT_EQ(::link((root + "/dir0/file1").c_str(), (links + "/hard1b").c_str()), 0);
  ASSERT_EQ(::link((big + "/large0").c_str(), (links + "/hardlarge").c_str()), 0);
  ASSERT_EQ(::symlink("../dir1/file2", (links + "/relative").c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent/target", (links + "/dangling").c_str()), 0);
  ASSERT_EQ(::symlink("../big", (links + "/todir").c_str()), 0);
  ASSERT_EQ(::lchown((links + "/relative").c_str(), 4321, 4321), 0);
  ASSERT_EQ(::mkfifo((links + "/fifo").c_str(), 0620), 0);
  setTimes(links + "/relative", 1500000000, 123456789);
  ASSERT_EQ(::chmod((root + "/dir2/file3").c_str(), 04755), 0);
  for (int d = 0; d < 10; ++d) setTimes(root + "/dir" + std::to_string(d), 1700000000 + d, 5);
}

class VolumeRestoreE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = LoopDevice::skipReason();
    if (!why.empty()) GTEST_SKIP() << why;
    if (runProgram({"mkfs.ext4", "-V"}) != 0) GTEST_SKIP() << "needs mkfs.ext4";
    if (runProgram({"fsck.ext4", "-V"}) != 0) GTEST_SKIP() << "needs fsck.ext4";
  }

  // A failed end-to-end run is diagnosed from the session's log: its last lines go to the output.
  void TearDown() override {
    if (!HasFailure()) return;
    const std::vector<std::string> log = KyTestEnv::readLines(env.logPath());
    const std::size_t from = log.size() > 60 ? log.size() - 60 : 0;
    for (std::size_t i = from; i < log.size(); ++i)
      std::fprintf(stderr, "log: %s\n", log[i].c_str());
  }

  // Makes the source volume (an ext4 image on a loop device) and backs it up into `archives`.
  void makeSourceAndBackUp(long long bytes, int smallFiles, std::size_t largeBytes = std::size_t{64} * 1024) {
    source.reset(new LoopDevice(env.path("source.img"), bytes));
    ASSERT_TRUE(source->error().empty()) << source->error();
    std::string out;
    ASSERT_EQ(runProgram({"mkfs.ext4", "-q", "-F", "-E", "nodiscard", source->device()}, &out), 0)
        << out;
    {
      TestMount mount(source->device(), env.path("srcmnt"), "ext4");
      ASSERT_TRUE(mount.ok());
      populate(env.path("srcmnt"), smallFiles, largeBytes);
    }
    ASSERT_EQ(runProgram({KY_KYBACKUP_BIN, "volume", source->device(), "--out", archives()}, &out),
              0)
        << out;
  }

  std::string archives() const { return env.path("archives"); }

  // The library entry's options for a restore onto `dest`.
  KyRestoreHostOptions hostOptions(const std::string& dest) const {
    KyRestoreHostOptions o;
    o.archives = archives();
    o.dest = dest;
    o.volume = true;
    o.workDir = env.path("run");
    o.progress = 0;
    o.jobId = 4711;
    return o;
  }

  // Journal lines of a file that hold every one of `parts`.
  static std::vector<std::string> linesWith(const std::string& path,
                                            const std::vector<std::string>& parts) {
    std::vector<std::string> found;
    for (const std::string& line : KyTestEnv::readLines(path)) {
      bool all = true;
      for (const std::string& p : parts) all = all && line.find(p) != std::string::npos;
      if (all) found.push_back(line);
    }
    return found;
  }

  KyTestEnv env{2};                    // first made, last removed: every mount is gone by then
  std::unique_ptr<LoopDevice> source;  // the backed-up volume
};

// The whole road: backup, restore with the program, fsck, mount, compare; results and journals.
TEST_F(VolumeRestoreE2E, RestoresAnExt4VolumeThatComparesEqualEntryByEntry) {
  makeSourceAndBackUp(256 * kMiB, 3000, 6 * kMiB);
  LoopDevice dest(env.path("dest.img"), 256 * kMiB);
  ASSERT_TRUE(dest.error().empty()) << dest.error();

  std::string out;
  const int rc =
      runProgram({KY_KYRESTORE_BIN, "--volume", "--archives", archives(), "--dest", dest.device(),
                  "--work", env.path("run"), "--job-id", "4711", "--no-progress"},
                 &out);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("kyrestore: job 4711 succeeded: 1 volume(s)"), std::string::npos) << out;

  std::string fsck;
  EXPECT_EQ(runProgram({"fsck.ext4", "-n", "-f", dest.device()}, &fsck), 0) << fsck;

  std::map<std::string, Entry> before, after;
  {
    TestMount src(source->device(), env.path("srcmnt"), "ext4", MS_RDONLY);
    TestMount dst(dest.device(), env.path("dstmnt"), "ext4", MS_RDONLY);
    ASSERT_TRUE(src.ok());
    ASSERT_TRUE(dst.ok());
    walk(env.path("srcmnt"), "", before);
    walk(env.path("dstmnt"), "", after);
  }
  ASSERT_GT(before.size(), 3000u);
  ASSERT_EQ(before.size(), after.size());
  for (const auto& [path, want] : before) {
    SCOPED_TRACE(path);
    auto it = after.find(path);
    ASSERT_NE(it, after.end());
    const Entry& got = it->second;
    EXPECT_EQ(got.mode, want.mode);
    EXPECT_EQ(got.uid, want.uid);
    EXPECT_EQ(got.gid, want.gid);
    EXPECT_EQ(got.size, want.size);
    EXPECT_EQ(got.ino, want.ino);  // hard links keep their shared inode
    EXPECT_EQ(got.nlink, want.nlink);
    EXPECT_EQ(got.mtimeNs, want.mtimeNs);
    EXPECT_EQ(got.atimeNs, want.atimeNs);
    EXPECT_EQ(got.ctimeNs, want.ctimeNs);
    EXPECT_EQ(got.target, want.target);
    EXPECT_EQ(got.xattrs, want.xattrs);
    EXPECT_TRUE(got.content == want.content) << "contents differ";
  }
  EXPECT_EQ(after.at("/links/hard1").ino, after.at("/dir0/file1").ino);
  EXPECT_EQ(after.at("/links/relative").target, "../dir1/file2");
  EXPECT_EQ(after.at("/dir0/file0").xattrs.at("user.kytest"), "value-0");

  // One results line per volume: the volume's name and the success text.
  const std::string results = env.jobResultsDir() + "/0/4711/restore.out";
  std::vector<std::string> lines;
  for (const std::string& line : KyTestEnv::readLines(results)) {
    if (line.rfind("BeginIndexedRestore", 0) != 0 && line.rfind("EndIndexedRestore", 0) != 0) {
      lines.push_back(line);
    }
  }
  char text[64] = {0};
  EvEvent().evPrintf(0x1700003F, text, sizeof text, 0);
  ASSERT_EQ(lines.size(), 1u) << KyTestEnv::readFile(results);
  EXPECT_EQ(lines[0], source->device() + "  " + text);

  // The controller saw the init accepted, progress while restoring, and the restore end last.
  const std::vector<std::string> replies =
      KyTestEnv::readLines(env.path("run/controller-replies.txt"));
  ASSERT_FALSE(replies.empty());
  EXPECT_EQ(replies.front().rfind("0x18000006 FSR_MSG_SUCCESS", 0), 0u) << replies.front();
  EXPECT_EQ(replies.back().rfind("0x18000005 FSR_MSG_RESTORE_END", 0), 0u) << replies.back();
  EXPECT_TRUE(std::any_of(replies.begin(), replies.end(), [](const std::string& line) {
    return line.rfind("0x18000046 ", 0) == 0 || line.rfind("0x18000059 ", 0) == 0;
  })) << KyTestEnv::readFile(env.path("run/controller-replies.txt"));

  // The job journal: registered, finished, never failed; no pending cause.
  const std::string jobs = env.jobJournalPath();
  EXPECT_EQ(linesWith(jobs, {"\"call\":\"init\"", "\"jobId\":4711"}).size(), 1u);
  EXPECT_EQ(linesWith(jobs, {"\"call\":\"finishedWorkWithoutExit\"", "\"jobId\":4711"}).size(), 1u);
  EXPECT_TRUE(linesWith(jobs, {"\"call\":\"setPendingCause\""}).empty())
      << KyTestEnv::readFile(jobs);
  EXPECT_TRUE(linesWith(jobs, {"\"call\":\"complete\"", "\"status\":2"}).empty());
  // The captured configuration file went with its folder when the volume was closed.
  std::vector<std::string> left;
  if (DIR* tmp = ::opendir(env.path("tmp").c_str())) {
    while (struct dirent* d = ::readdir(tmp)) {
      if (std::string(d->d_name) != "." && std::string(d->d_name) != "..")
        left.push_back(d->d_name);
    }
    ::closedir(tmp);
  }
  EXPECT_TRUE(left.empty()) << left.front();
}

// A destination smaller than the source volume: the open fails, the job fails with the volume
// event and the pending cause, and the program says why and exits non-zero.
TEST_F(VolumeRestoreE2E, DestinationSmallerThanTheSourceFailsTheJob) {
  makeSourceAndBackUp(64 * kMiB, 100);
  LoopDevice dest(env.path("dest.img"), 32 * kMiB);
  ASSERT_TRUE(dest.error().empty()) << dest.error();
  const std::string before = slurp(env.path("dest.img"));

  std::string out;
  const int rc =
      runProgram({KY_KYRESTORE_BIN, "--volume", "--archives", archives(), "--dest", dest.device(),
                  "--work", env.path("run"), "--job-id", "4712", "--no-progress"},
                 &out);
  EXPECT_EQ(rc, 1) << out;
  EXPECT_NE(out.find("kyrestore: job 4712 failed"), std::string::npos) << out;
  EXPECT_NE(out.find("  pending cause: 0x46000032"), std::string::npos) << out;
  EXPECT_NE(out.find("  reason: Restore: the destination volume [" + dest.device() +
                     "] could not be opened"),
            std::string::npos)
      << out;

  const std::string events = env.eventJournalPath();
  EXPECT_EQ(linesWith(events, {"\"idHex\":\"0x2C000006\"", "\"severity\":\"critical\"",
                               "\"text\":\"" + dest.device() + "\""})
                .size(),
            1u)
      << KyTestEnv::readFile(events);
  const std::string jobs = env.jobJournalPath();
  EXPECT_EQ(linesWith(jobs, {"\"call\":\"setPendingCause\"", "\"idHex\":\"0x46000032\"",
                             "\"text\":\"" + dest.device() + "\""})
                .size(),
            1u)
      << KyTestEnv::readFile(jobs);
  EXPECT_EQ(linesWith(jobs, {"\"call\":\"complete\"", "\"status\":2"}).size(), 1u);
  // Nothing was written to the device.
  EXPECT_TRUE(slurp(env.path("dest.img")) == before);
}

// The storage server dies mid-stream: the reader's failed read ends the job, the run returns.
TEST_F(VolumeRestoreE2E, StorageServerDyingMidStreamFailsTheJobThroughTheReadFailure) {
  makeSourceAndBackUp(64 * kMiB, 100);
  LoopDevice dest(env.path("dest.img"), 64 * kMiB);
  ASSERT_TRUE(dest.error().empty()) << dest.error();

  KyRestoreHost host(hostOptions(dest.device()));
  host.onStorageStarted = [](KyStorageServer& server) { server.cutAfterBuffers(20); };
  const KyRestoreHostResult r = host.run(nullptr, nullptr);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_FALSE(r.jobSucceeded);
  EXPECT_EQ(r.pendingCause, 0x1700000Au);
  EXPECT_EQ(r.failureReason.rfind("Restore: Failed to get messages from the Vantor.", 0), 0u)
      << r.failureReason;
  EXPECT_TRUE(r.outcome.fatalError);
  EXPECT_FALSE(r.outcome.restoreEnd);
  EXPECT_LT(r.extents, r.extentsPlanned);
  EXPECT_TRUE(LoopDevice::mountPointsOf(dest.device()).empty());
}

// A stop from the controller in the middle of the seeks: the storage side is told, the job ends
// without success and every thread is back.
TEST_F(VolumeRestoreE2E, StopFromTheControllerEndsTheJobCleanly) {
  makeSourceAndBackUp(64 * kMiB, 100);
  LoopDevice dest(env.path("dest.img"), 64 * kMiB);
  ASSERT_TRUE(dest.error().empty()) << dest.error();

  KyRestoreHost host(hostOptions(dest.device()));
  std::vector<KyStorageRecord> records;
  host.onSessionEnded = [&](KyStorageServer& server) { records = server.records(); };
  host.onRequest = [](KyRestoreRequest& request) {
    request.seekBatch = 2;
    request.stopAfterSeekArrays = 1;
  };
  const KyRestoreHostResult r = host.run(nullptr, nullptr);
  EXPECT_TRUE(r.outcome.stopSent);
  EXPECT_TRUE(r.outcome.initAccepted);
  EXPECT_FALSE(r.outcome.restoreEnd);
  EXPECT_FALSE(r.jobSucceeded);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_TRUE(r.outcome.error.empty()) << r.outcome.error;
  EXPECT_TRUE(r.outcome.connectionClosed);
  // The session passed the stop on to the storage side.
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const KyStorageRecord& rec) {
    return rec.kind == KyStorageRecord::Received && rec.type == FSR_MSG_STOP;
  }));
  EXPECT_TRUE(LoopDevice::mountPointsOf(dest.device()).empty());
}

}  // namespace
