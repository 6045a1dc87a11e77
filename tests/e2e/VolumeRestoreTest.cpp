// Volume-image restores end to end: an ext4 volume on a loop device is backed up with kybackup,
// restored onto a second loop device through kyrestore (the program, or its library entry where
// a fault is injected), checked with fsck, mounted and compared entry by entry with the source.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
#include "KyWait.h"
#include "LoopDevice.h"
#include "VolumeE2ESupport.h"
#include "events/EvEvent.h"
#include "events/KyJournal.h"

namespace {

using namespace kye2e;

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

  // The data went straight into the writer's slots: only payloads that did not fit a slot's
  // room (the first of an extent that continues the one before it) were copied.
  unsigned long long inPlace = 0, passed = 0;
  for (const std::string& line : KyTestEnv::readLines(env.logPath())) {
    const std::size_t at = line.find(" bytes of data were received in place, ");
    if (at == std::string::npos) continue;
    const std::size_t begin = line.rfind(' ', at - 1) + 1;
    inPlace = std::stoull(line.substr(begin, at - begin));
    passed = std::stoull(line.substr(at + 39));
  }
  EXPECT_GT(inPlace, 0u);
  EXPECT_LT(passed, inPlace / 10) << inPlace << " received in place";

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
  EXPECT_EQ(lines[0], dest.device() + "  " + text);

  // The controller saw the init accepted, progress while restoring, and the restore end last.
  const std::vector<std::string> replies =
      KyTestEnv::readLines(env.path("run/controller-replies.txt"));
  ASSERT_FALSE(replies.empty());
  EXPECT_EQ(replies.front().rfind("0x18000006 FSR_MSG_SUCCESS", 0), 0u) << replies.front();
  EXPECT_EQ(replies.back().rfind("0x18000005 FSR_MSG_RESTORE_END", 0), 0u) << replies.back();
  EXPECT_TRUE(std::any_of(replies.begin(), replies.end(), [](const std::string& line) {
    return line.rfind("0x18000046 ", 0) == 0 || line.rfind("0x18000059 ", 0) == 0;
  })) << KyTestEnv::readFile(env.path("run/controller-replies.txt"));
  // ... and the program shows what the session reported.
  EXPECT_NE(out.find("kyrestore: progress reported "), std::string::npos) << out;

  // The job journal: registered, finished, never failed; no pending cause.
  const std::string jobs = env.jobJournalPath();
  // (The session's registration; the job-manager update of the size check has a client of its
  // own.)
  EXPECT_EQ(
      linesWith(jobs, {"\"call\":\"init\"", "\"jobId\":4711", "\"host\":\"kyrestore\""}).size(), 1u)
      << KyTestEnv::readFile(jobs);
  EXPECT_EQ(linesWith(jobs, {"\"call\":\"finishedWorkWithoutExit\"", "\"jobId\":4711"}).size(), 1u);
  EXPECT_TRUE(linesWith(jobs, {"\"call\":\"setPendingCause\""}).empty())
      << KyTestEnv::readFile(jobs);
  EXPECT_TRUE(linesWith(jobs, {"\"call\":\"complete\"", "\"status\":2"}).empty());
  // The captured configuration file went with its folder when the volume was closed.
  const std::vector<std::string> left = KyTestEnv::folderNames(env.path("tmp"));
  EXPECT_TRUE(left.empty()) << left.front();
}

// The lines a --progress run drew, each as the terminal shows it last (the text after the last
// carriage return before its line end).
std::vector<std::string> drawnLines(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    const std::size_t cr = line.rfind('\r');
    lines.push_back(cr == std::string::npos ? line : line.substr(cr + 1));
    at = end + 1;
  }
  return lines;
}

// Progress of a volume restore onto a mounted file system: the share of the extents' bytes and
// the time left, ending at 100%, then a line for each step of the close (the wait for the
// device, the flush and check, the mount back), each left with the time it took.
TEST_F(VolumeRestoreE2E, ProgressShowsTheShareTheTimeLeftAndEachStepOfTheClose) {
  makeSourceAndBackUp(64 * kMiB, 200, 4 * kMiB);
  LoopDevice dest(env.path("dest.img"), 64 * kMiB);
  ASSERT_TRUE(dest.error().empty()) << dest.error();
  makeFileSystem("ext4", dest.device());
  TestMount mounted(dest.device(), env.path("dstmnt"), "ext4");
  ASSERT_TRUE(mounted.ok());

  std::string out;
  const int rc = runProgram({KY_KYRESTORE_BIN, "--volume", "--archives", archives(), "--dest",
                             env.path("dstmnt"), "--work", env.path("run"), "--progress"},
                            &out);
  ASSERT_EQ(rc, 0) << out;
  const std::vector<std::string> lines = drawnLines(out);
  std::size_t data = lines.size();
  for (std::size_t i = 0; i < lines.size() && data == lines.size(); ++i) {
    if (lines[i].find(" (100%), ") != std::string::npos) data = i;
  }
  ASSERT_LT(data, lines.size()) << out;
  EXPECT_NE(lines[data].find(", left 0:00"), std::string::npos) << lines[data];
  const std::size_t slash = lines[data].find('/');
  ASSERT_NE(slash, std::string::npos);
  // Written of what is to be written: the same amount, the extents all ended.
  EXPECT_EQ(lines[data].substr(2, slash - 2),
            lines[data].substr(slash + 1, lines[data].find(" (") - slash - 1))
      << lines[data];
  const std::size_t extents = lines[data].find("extents ");
  ASSERT_NE(extents, std::string::npos);
  const std::string counts =
      lines[data].substr(extents + 8, lines[data].find(',', extents) - extents - 8);
  EXPECT_EQ(counts.substr(0, counts.find('/')), counts.substr(counts.find('/') + 1)) << counts;

  const std::vector<std::string> steps = {"waiting for the device to settle",
                                          "flushing the device and checking its file system",
                                          "mounting it back"};
  std::size_t next = data + 1;
  for (const std::string& step : steps) {
    SCOPED_TRACE(step);
    const std::string want = "  closing " + env.path("dstmnt") + ": " + step + " (";
    while (next < lines.size() && lines[next].rfind(want, 0) != 0) ++next;
    ASSERT_LT(next, lines.size()) << out;
    EXPECT_EQ(lines[next].back(), ')') << lines[next];
  }
  EXPECT_NE(LoopDevice::mountAt(env.path("dstmnt")).mountDir, "") << "mounted back";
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
  // The size check refuses it before any archive is opened.
  EXPECT_NE(out.find("  pending cause: 0x1C00002E"), std::string::npos) << out;
  EXPECT_NE(out.find("  reason: Restore: SizeCheck failed: " + dest.device() +
                     ": smaller than the source by 33554432 bytes"),
            std::string::npos)
      << out;

  const std::string events = env.eventJournalPath();
  EXPECT_EQ(linesWith(events, {"\"idHex\":\"0x4600001F\""}).size(), 1u)
      << KyTestEnv::readFile(events);
  const std::string jobs = env.jobJournalPath();
  EXPECT_EQ(linesWith(jobs, {"\"call\":\"setPendingCause\"", "\"idHex\":\"0x1C00002E\""}).size(),
            1u)
      << KyTestEnv::readFile(jobs);
  // The controller is told the job failed.
  EXPECT_EQ(linesWith(env.path("run/controller-replies.txt"), {" FSR_MSG_FAILURE "}).size(), 1u)
      << KyTestEnv::readFile(env.path("run/controller-replies.txt"));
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

// The program sent SIGINT while the volume streams: it stops the job through the controller's
// stop, leaves a device that did not get all of its extents unchecked (a repair would make the
// half restore look usable) and not mounted, says so, ends with a non-zero status within
// seconds, and the same restore run again succeeds.
TEST_F(VolumeRestoreE2E, SigintMidStreamStopsTheProgramAndARerunSucceeds) {
  makeSourceAndBackUp(256 * kMiB, 3000, 6 * kMiB);
  LoopDevice dest(env.path("dest.img"), 256 * kMiB);
  ASSERT_TRUE(dest.error().empty()) << dest.error();
  std::vector<std::string> args = {KY_KYRESTORE_BIN, "--volume",    "--archives", archives(),
                                   "--dest",         dest.device(), "--work",     env.path("run"),
                                   "--job-id",       "4711",        "--progress"};
  const std::string outPath = env.path("kyrestore.out");

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(126);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  auto logHas = [&](const std::string& text) {
    return readWholeFile(env.logPath()).find(text) != std::string::npos;
  };
  // Mid-stream: the progress line (drawn once a second) shows whole mebibytes on the device.
  const bool streaming = kyEventually(
      [&] { return readWholeFile(outPath).find(" MiB/") != std::string::npos; }, 60000);
  EXPECT_TRUE(streaming) << readWholeFile(outPath);
  ASSERT_EQ(::kill(child, SIGINT), 0);

  int status = 0;
  pid_t ended = 0;
  const bool exited =
      kyEventually([&] { return (ended = ::waitpid(child, &status, WNOHANG)) == child; }, 60000);
  if (!exited) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ASSERT_TRUE(exited) << "kyrestore did not end after SIGINT";
  const std::string out = readWholeFile(outPath);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT) << out;
  EXPECT_NE(out.find("kyrestore: job 4711 stopped"), std::string::npos) << out;
  EXPECT_EQ(out.find("succeeded"), std::string::npos) << out;
  // The stop usually lands while extents are missing: the device is then not checked and the
  // verdict says why; one that landed after the last extent leaves a whole volume, checked.
  const bool mix = out.find(dest.device() +
                            " holds a mix of old and new data: it was not checked or repaired") !=
                   std::string::npos;
  EXPECT_EQ(logHas("cmd=fsck -a " + dest.device()), !mix) << out;
  EXPECT_TRUE(LoopDevice::mountPointsOf(dest.device()).empty());

  std::string rerun;
  args.back() = "--no-progress";
  ASSERT_EQ(runProgram(args, &rerun), 0) << rerun;
  EXPECT_NE(rerun.find("kyrestore: job 4711 succeeded: 1 volume(s)"), std::string::npos) << rerun;
  std::string fsck;
  EXPECT_EQ(runProgram({"fsck.ext4", "-n", "-f", dest.device()}, &fsck), 0) << fsck;
}

}  // namespace
