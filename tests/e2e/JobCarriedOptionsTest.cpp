// What a job carries besides its items, set on kyrestore's command line and run through a real
// restore: the application type, job and task options, the init data's reserved string, and a
// sync restore's deletes. Each case backs up a small tree with kybackup and runs the kyrestore
// program on it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "KyRestoreHost.h"
#include "KyTestEnv.h"
#include "LoopDevice.h"
#include "fs/KyRestoreFs.h"

namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void setTime(const std::string& path, long long seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class JobCarriedOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (owners restored, in-place paths)";
    // The tree: two files, one in a sub-folder, and a sparse file.
    m_src = env.path("src");
    env.writeFile(m_src + "/a", "new a");
    env.writeFile(m_src + "/sub/b", "new b");
    const int fd = ::open((m_src + "/sparse").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "end", 3, off_t{4} * 1024 * 1024), 3);
    ::close(fd);
    for (const char* name : {"/a", "/sub/b", "/sparse"}) setTime(m_src + name, 1600000000);
    std::string out;
    ASSERT_EQ(runProgram({KY_KYBACKUP_BIN, "files", m_src, "--out", env.path("archives")}, &out), 0)
        << out;
  }

  // Runs kyrestore on the archive into `dest` ("" : in place) with further arguments; the exit
  // status, the output in `out`.
  int restore(const std::string& dest, const std::vector<std::string>& more, std::string& out) {
    std::vector<std::string> argv = {KY_KYRESTORE_BIN, "--archives", env.path("archives"),
                                     "--work",         run(),        "--no-progress",
                                     "--job-id",       "4711"};
    if (dest.empty()) {
      argv.push_back("--in-place");
    } else {
      argv.push_back("--dest");
      argv.push_back(dest);
    }
    argv.insert(argv.end(), more.begin(), more.end());
    return runProgram(argv, &out);
  }
  // A fresh run folder for each run: a results folder of an earlier run must not count.
  std::string run() { return env.path("run" + std::to_string(++m_runs)); }
  // The host's options for a restore of the archive into `dest` in a fresh run folder.
  KyRestoreHostOptions hostOptions(const std::string& dest, long long jobId) {
    KyRestoreHostOptions o;
    o.archives = env.path("archives");
    o.dest = dest;
    o.workDir = run();
    o.progress = 0;
    o.jobId = jobId;
    return o;
  }
  std::string lastRun() const { return env.path("run" + std::to_string(m_runs)); }
  // The log of the last run.
  std::string lastLog() const {
    std::string log = KyTestEnv::readFile(env.logPath());
    if (log.empty()) log = KyTestEnv::readFile(lastRun() + "/clRestore.log");
    return log;
  }

  KyTestEnv env{3};
  std::string m_src;
  int m_runs = 0;
};

// Job option 120013 at 0 forbids restoring into a destination folder that holds anything: the
// job fails before an item is written, and what was there stays. Any other value, or an empty
// destination, restores.
TEST_F(JobCarriedOptionsTest, PreventOverwriteFailsAJobWhoseDestinationIsNotEmpty) {
  struct Case {
    const char* name;
    bool planted;        // the destination holds a file before the run
    std::string option;  // value of job option 120013 ("" : not set)
    int status;          // kyrestore's exit status
  };
  const std::vector<Case> cases = {
      {"full, forbidden", true, "0", 1},
      {"full, allowed", true, "1", 0},
      {"full, option not set", true, "", 0},
      {"empty, forbidden", false, "0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dest = env.path(std::string("dest-") + std::to_string(m_runs));
    ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
    if (c.planted) env.writeFile(dest + "/mine", "keep");
    std::vector<std::string> more;
    if (!c.option.empty()) more = {"--job-option", "120013=" + c.option};
    std::string out;
    EXPECT_EQ(restore(dest, more, out), c.status) << out;
    if (c.planted) {
      EXPECT_EQ(KyTestEnv::readFile(dest + "/mine"), "keep");
    }
    EXPECT_EQ(exists(dest + m_src + "/a"), c.status == 0) << out;
    if (c.status != 0) {
      EXPECT_NE(out.find("Destination directory is not empty"), std::string::npos) << out;
    }
  }
}

// The job-option flags the objects factory reads when the host builds it: "overwrite files"
// off keeps what is there, "restore only if it exists" restores what is there and nothing more.
TEST_F(JobCarriedOptionsTest, TheFactorysJobOptionFlagsReachTheRestore) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* a;  // content of a afterwards
    bool bMade;     // b was restored
  };
  const std::vector<Case> cases = {
      {"overwrite files off", {"--job-option", "0x67D7F74F=0"}, "old a", true},
      {"restore only if present", {"--task-option", "7.49=1"}, "new a", false},
      {"neither", {}, "new a", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dest = env.path(std::string("dest-") + std::to_string(m_runs));
    env.writeFile(dest + m_src + "/a", "old a");
    setTime(dest + m_src + "/a", 1000);
    std::string out;
    const int status = restore(dest, c.args, out);
    EXPECT_EQ(KyTestEnv::readFile(dest + m_src + "/a"), c.a) << out;
    EXPECT_EQ(exists(dest + m_src + "/sub/b"), c.bMade) << out;
    // A kept or left-out item is not a restored one: only the plain run succeeds.
    EXPECT_EQ(status, c.args.empty() ? 0 : 1) << out;
  }
}

// The init data's reserved string switches the session's modes: a sync restore of the endpoint
// product without its web folder is refused at the start, and a Hadoop instance makes a Hadoop
// restore.
TEST_F(JobCarriedOptionsTest, TheReservedStringSwitchesTheSessionsModes) {
  {
    const std::string dest = env.path("dest-endpoint");
    std::string out;
    EXPECT_EQ(restore(dest, {"--reserved", "VallowDriveRestore=1"}, out), 1) << out;
    EXPECT_FALSE(exists(dest + m_src + "/a")) << out;
    EXPECT_NE(lastLog().find("Vallow sync restore recived 0 as WebFolderID"), std::string::npos);
  }
  {
    // Parsed whole: the Hadoop mode is taken and the restore goes on with it.
    const std::string dest = env.path("dest-hadoop");
    std::string out;
    ASSERT_EQ(restore(dest, {"--reserved", "HadoopInstance=7;UseIndexingV2=0"}, out), 0) << out;
    EXPECT_NE(lastLog().find("This is a Hadoop Restore (destination instance ID=7"),
              std::string::npos);
    EXPECT_EQ(KyTestEnv::readFile(dest + m_src + "/a"), "new a");
  }
}

// The database hooks: a PostgreSQL log restore leaves the list of the logs it restored where the
// database agent picks it up; a revert of a database snapshot that has no snapshot fails the
// job before anything is restored; a MySQL restore fetches the server files of the newest
// backup from the job's index first, and fails when the index has none.
TEST_F(JobCarriedOptionsTest, DatabaseHooksRunInARealRestore) {
  // A database restore out of place puts an item below the destination without the first
  // folder of its backed-up path.
  const std::string below = m_src.substr(m_src.find('/', 1));
  {
    const std::string dest = env.path("dest-pglog");
    std::string out;
    ASSERT_EQ(restore(dest, {"--app-type", "125", "--options", "0x10000A0"}, out), 0) << out;
    const std::string list = env.jobResultsDir() + "/KY_JobResults/2/0/4711/postgresLog_4711";
    const std::vector<std::string> lines = KyTestEnv::readLines(list);
    EXPECT_EQ(lines.size(), 5U) << KyTestEnv::readFile(list) << out;
    for (const char* name : {"/a", "/sub/b", "/sparse"}) {
      EXPECT_NE(KyTestEnv::readFile(list).find(dest + below + name + "\n"), std::string::npos)
          << name << ": " << KyTestEnv::readFile(list);
    }
  }
  {
    const std::string dest = env.path("dest-revert");
    std::string out;
    EXPECT_EQ(restore(dest, {"--app-type", "125", "--job-option", "0x8E66A87=1"}, out), 1) << out;
    EXPECT_FALSE(exists(dest + below + "/a")) << out;
    EXPECT_NE(lastLog().find("The snapshot is not available for revert restore"),
              std::string::npos);
  }
  // MySQL: the index of the backups (ostrel 0, application 1), and settings that point at it.
  const std::string index = env.path("index");
  const std::string staging = env.path("staging");
  const std::string settings = env.path("mysql-settings");
  env.writeFile(settings,
                KyTestEnv::readFile(env.settingsPath()) + "\n[Index]\ndIndexDir " + index + "\n");
  const std::vector<std::string> mysql = {
      "--app-type",   "104",          "--settings",   settings,
      "--job-option", "0x127C15C8=1", "--job-option", "0x86F6B98=" + staging};
  {
    const std::string dest = env.path("dest-mysql-none");
    std::string out;
    EXPECT_EQ(restore(dest, mysql, out), 1) << out;
    EXPECT_FALSE(exists(dest + "/+NOBROWSE+" + m_src + "/a")) << out;
    EXPECT_NE(lastLog().find("FetchMySqlIndexMetadata failed"), std::string::npos);
  }
  for (const char* job : {"17", "42", "30"}) {
    env.writeFile(index + "/0/1/ky_master_" + job + ".info", std::string("master ") + job);
    env.writeFile(index + "/0/1/ky_my_" + job + ".cnf", std::string("cnf ") + job);
  }
  {
    const std::string dest = env.path("dest-mysql");
    std::string out;
    EXPECT_EQ(restore(dest, mysql, out), 0) << out;
    // The path translation of a MySQL restore puts its items below "+NOBROWSE+".
    EXPECT_EQ(KyTestEnv::readFile(dest + "/+NOBROWSE+" + m_src + "/a"), "new a") << out;
    std::vector<std::string> staged = KyTestEnv::folderNames(staging);
    std::sort(staged.begin(), staged.end());
    EXPECT_EQ(staged, (std::vector<std::string>{"ky_master_42.info", "ky_my_42.cnf"}));
  }
}

// A sync restore replays the deletes of the backup: a file or an empty folder the backup no
// longer holds goes at its destination (below --dest out of place, at its own path in place),
// and the job succeeds with the deletes counted as such. A folder with contents stays, a file
// changed after the last sync backup is the user's and stays, a name that is not there is
// said, and a name that leaves the destination is not carried out: each fails the job with its
// result, and nothing outside the destination is touched.
TEST_F(JobCarriedOptionsTest, ASyncRestoreReplaysItsDeletes) {
  const std::string outside = env.path("outside");
  env.writeFile(outside + "/gone", "outside");
  const std::string dest = env.path("dest-sync");
  const std::string at = dest + m_src;
  env.writeFile(at + "/gone", "old");
  env.writeFile(at + "/full/kept", "old");
  ASSERT_EQ(::mkdir((at + "/empty").c_str(), 0755), 0);
  env.writeFile(at + "/fresh", "changed by the user");
  for (const char* name : {"/gone", "/full/kept"}) setTime(at + name, 1000);
  // The last sync backup: the change time of its content file, now.
  env.writeFile(env.jobResultsDir() + "/2/1/SyncContent.kyf", "");
  setTime(at + "/fresh", static_cast<long long>(std::time(nullptr)) + 3600);

  std::string out;
  env.writeFile(env.path("deletes"), m_src + "/empty/\n");
  EXPECT_EQ(
      restore(dest, {"--sync", "--delete", m_src + "/gone", "--deletes", env.path("deletes")}, out),
      0)
      << out;
  EXPECT_NE(out.find("0 failed, 2 deleted;"), std::string::npos) << out;
  EXPECT_FALSE(exists(at + "/gone")) << out;
  EXPECT_FALSE(exists(at + "/empty")) << out;
  EXPECT_EQ(KyTestEnv::readFile(at + "/a"), "new a") << out;

  const std::string escape = "/.." + outside + "/gone";
  EXPECT_EQ(restore(dest,
                    {"--sync", "--delete", m_src + "/full/", "--delete", m_src + "/fresh",
                     "--delete", m_src + "/never", "--delete", escape},
                    out),
            1)
      << out;
  EXPECT_TRUE(exists(at + "/full/kept")) << out;
  EXPECT_EQ(KyTestEnv::readFile(at + "/fresh"), "changed by the user");
  EXPECT_EQ(KyTestEnv::readFile(outside + "/gone"), "outside");
  // Each is said with its name and its cause: the folder kept, the changed file kept, the
  // missing name, and the name that leads outside, which no map element holds.
  EXPECT_NE(out.find("4 skipped, 0 failed, 0 deleted"), std::string::npos) << out;
  for (const std::string& said :
       {m_src +
            "/full: Not restored:  The item lies outside the mapping of the mapped restore: "
            "the folder " +
            at + "/full is not empty: only an empty folder is deleted",
        m_src +
            "/fresh: Skipped: the item on the destination is newer or must not be "
            "overwritten: " +
            at + "/fresh changed after the last sync backup: it is kept",
        m_src + "/never: Not restored:  The item was skipped: nothing stands at " + at + "/never",
        escape + ": Not restored:  The item lies outside the mapping of the mapped restore: it "
                 "has no destination in this restore"}) {
    EXPECT_NE(out.find("  item: " + said), std::string::npos) << said << "\n" << out;
  }

  // In place: the deleted name goes at its own path.
  env.writeFile(m_src + "/gone", "old");
  setTime(m_src + "/gone", 1000);
  EXPECT_EQ(restore("", {"--sync", "--delete", m_src + "/gone"}, out), 0) << out;
  EXPECT_FALSE(exists(m_src + "/gone")) << out;
  EXPECT_EQ(KyTestEnv::readFile(m_src + "/a"), "new a") << out;
}

// A database restore brings a device item back onto the device the destination holds at its
// place (or at a folder above it), never as a new node: without one the item fails. Restored
// as a file, a device item goes into a regular file, but over a device only when overwriting
// is asked for.
TEST_F(JobCarriedOptionsTest, ADatabaseRestoresDeviceItemsOnlyOntoTheDestinationsDevices) {
  const std::string src = env.path("dbsrc");
  env.writeFile(src + "/a", "a");
  ASSERT_EQ(::mknod((src + "/raw").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  std::string out;
  ASSERT_EQ(runProgram({KY_KYBACKUP_BIN, "files", src, "--out", env.path("dbarchives")}, &out), 0)
      << out;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool planted;  // a device (1, 5) stands at the item's place before the run
    int status;    // kyrestore's exit status
    mode_t type;   // what the item's place holds afterwards (0: nothing)
  };
  const std::vector<Case> cases = {
      {"no device there", {}, false, 1, 0},
      {"onto the device there", {}, true, 0, S_IFCHR},
      {"as a file, nothing there", {"--raw-device-as-file"}, false, 0, S_IFREG},
      {"as a file over a device, not asked to overwrite",
       {"--raw-device-as-file"},
       true,
       1,
       S_IFCHR},
      {"as a file over a device, asked to overwrite",
       {"--raw-device-as-file", "--options", "0xA4"},
       true,
       0,
       S_IFREG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dest = env.path("dbdest-" + std::to_string(m_runs));
    const std::string at = dest + src + "/raw";
    if (c.planted) {
      env.writeFile(dest + src + "/placeholder", "");
      ASSERT_EQ(::mknod(at.c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);
      setTime(at, 1000);
    }
    std::vector<std::string> argv = {
        KY_KYRESTORE_BIN, "--archives", env.path("dbarchives"), "--work", run(), "--no-progress",
        "--dest",         dest,         "--app-type",           "5"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(runProgram(argv, &out), c.status) << out;
    struct stat st {};
    const bool there = ::lstat(at.c_str(), &st) == 0;
    EXPECT_EQ(there ? st.st_mode & S_IFMT : 0, c.type) << out;
    if (there && S_ISCHR(st.st_mode)) {
      EXPECT_EQ(st.st_rdev, makedev(1, 5)) << "the destination's device stays itself";
    }
    EXPECT_EQ(KyTestEnv::readFile(dest + src + "/a"), "a") << out;
    if (c.status != 0) {
      // The item is named with its cause, by its destination or by its backed-up path.
      EXPECT_TRUE(out.find("  item: " + at + ": ") != std::string::npos ||
                  out.find("  item: " + src + "/raw: ") != std::string::npos)
          << out;
    }
  }
}

// A stop that follows a version-10 seek array: each item of that array is restored or named
// as not reached (the stop may come before the reader has it), the items of the arrays never
// sent are not written and are named as not reached too, and the job is not taken for a
// success.
TEST_F(JobCarriedOptionsTest, AStopAfterAVersionTenSeekArrayNamesWhatItLeftOut) {
  const KyRestoreHostOptions o = hostOptions(env.path("dest-stop"), 4712);
  KyRestoreHost host(o);
  host.onRequest = [](KyRestoreRequest& request) {
    ASSERT_EQ(request.seekForm, KySeekForm::Version10);
    request.seekBatch = 2;
    request.stopAfterSeekArrays = 1;
  };
  const KyRestoreHostResult r = host.run(nullptr, nullptr);
  EXPECT_TRUE(r.outcome.stopSent);
  EXPECT_FALSE(r.jobSucceeded);
  EXPECT_EQ(r.exitStatus, 1);
  auto notReached = [&](const std::string& path) {
    return std::find(r.failedItems.begin(), r.failedItems.end(),
                     path + ": Not reached: the job was stopped before the item came.") !=
           r.failedItems.end();
  };
  // The first array: the tree's folder and its first file (catalogue order).
  const std::string at = o.dest + m_src;
  EXPECT_TRUE(notReached(at) || exists(at)) << ::testing::PrintToString(r.failedItems);
  EXPECT_TRUE(notReached(at + "/a") || KyTestEnv::readFile(at + "/a") == "new a")
      << ::testing::PrintToString(r.failedItems);
  for (const char* name : {"/sparse", "/sub", "/sub/b"}) {
    EXPECT_FALSE(exists(at + name)) << name;
    EXPECT_TRUE(notReached(at + name)) << name;
  }
  EXPECT_EQ(r.itemsRestored + r.itemsAlreadyRestored + r.itemsSkipped + r.itemsFailed, 5U);
  EXPECT_EQ(r.itemsPlanned, 5U);
}

// A file whose times cannot be set at its close (through its descriptor, the file not held
// back for later) fails with that call as its cause: a copy with other times is not the
// backed-up one, and a rerun would take it for it.
TEST_F(JobCarriedOptionsTest, AFileWhoseTimesCannotBeSetFails) {
  const KyRestoreHostOptions o = hostOptions(env.path("dest-times"), 4713);
  // The second time set through a descriptor: the tree's folder's comes first, then the sparse
  // file's (the small files are written beside the reader, their times set as they go to their
  // names).
  KyFsFaults::Arm(KyFsOp::Times, 1, EIO, -1, 1);
  const KyRestoreHostResult r = KyRestoreHost(o).run(nullptr, nullptr);
  KyFsFaults::Clear();
  EXPECT_EQ(r.exitStatus, 1);
  ASSERT_EQ(r.failedItems.size(), 1U) << ::testing::PrintToString(r.failedItems);
  EXPECT_EQ(r.failedItems[0].find(o.dest + m_src + "/sparse: "), 0U) << r.failedItems[0];
  EXPECT_NE(r.failedItems[0].find("futimens("), std::string::npos) << r.failedItems[0];
}

// A mapping file that restores a byte range of a sparse file whose range ends inside a hole:
// the hole is made only up to the range's end, and the file ends there, also when data of the
// file follows the hole past the range.
TEST_F(JobCarriedOptionsTest, AMappedByteRangeOfASparseFileEndsWhereTheRangeEnds) {
  const std::string src = env.path("rangesrc");
  env.writeFile(src + "/tail", "head");
  ASSERT_EQ(::truncate((src + "/tail").c_str(), off_t{1} << 20), 0);
  std::string out;
  ASSERT_EQ(runProgram({KY_KYBACKUP_BIN, "files", src, "--out", env.path("rangearchives")}, &out),
            0)
      << out;
  struct Case {
    const char* name;
    std::string archives;
    std::string source;    // the file whose range is restored
    std::string expected;  // the range's bytes
  };
  const std::vector<Case> cases = {
      {"a trailing hole", env.path("rangearchives"), src + "/tail",
       "head" + std::string(8188, '\0')},
      // The tree's sparse file: a hole of 4 MiB, then its last bytes.
      {"a hole with data after it", env.path("archives"), m_src + "/sparse",
       std::string(8192, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dest = env.path("dest-range-" + std::to_string(m_runs));
    const std::string map = env.path("map-" + std::to_string(m_runs));
    env.writeFile(map, "\"" + c.source + "\",\"" + dest + "/part\",0,8192\n");
    // The rest is restored by the plain translation.
    EXPECT_EQ(
        runProgram({KY_KYRESTORE_BIN, "--archives", c.archives, "--work", run(), "--no-progress",
                    "--dest", dest, "--task-option", "7.1=" + map, "--task-option", "7.2=1"},
                   &out),
        0)
        << out;
    struct stat st {};
    ASSERT_EQ(::stat((dest + "/part").c_str(), &st), 0) << out;
    EXPECT_EQ(st.st_size, 8192) << out;
    const std::string part = KyTestEnv::readFile(dest + "/part");
    EXPECT_TRUE(part == c.expected) << part.size() << " bytes";
  }
}

}  // namespace
