// kyrestore's command line: what it refuses before any restore starts, and with which status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "KyRestoreHost.h"
#include "KyTestEnv.h"
#include "LoopDevice.h"
#include "fs/KyRestoreFs.h"

namespace {

// kyrestore's arguments (`program` first) for a restore of the test's "archives" into `dest`,
// with `run` as its run folder.
std::vector<std::string> restoreInto(const std::string& program, KyTestEnv& env,
                                     const std::string& dest, const std::string& run) {
  return {program,  "--archives", env.path("archives"), "--dest", dest,
          "--work", run,          "--no-progress"};
}

struct UsageCase {
  std::vector<std::string> args;  // after the program name
  int status;                     // exit status
  std::string says;               // text the output holds
};

TEST(KyRestoreProgram, RefusesBadUsageWithStatusTwo) {
  KyTestEnv env{0};
  env.writeFile(env.path("archives/catalogue.tsv"), "");
  const std::string archives = env.path("archives");
  // Catalogues that do not match any backup: a name not from the root (which no selection
  // would take, so the item would be left out unsaid) and one item named twice.
  const std::string dir = "1\t0\t040755\t0\t1600000000\t2\t/src\n";
  env.writeFile(env.path("relative/catalogue.tsv"),
                dir + "1\t96\t0100644\t5\t1600000000\t1\tsrc/a\n");
  env.writeFile(env.path("unnamed/catalogue.tsv"), dir + "1\t96\t0100644\t5\t1600000000\t1\t\n");
  EXPECT_EQ(::symlink(archives.c_str(), env.path("link").c_str()), 0);
  env.writeFile(env.path("slash/catalogue.tsv"), dir +
                                                     "1\t96\t0100644\t5\t1600000000\t1\t/src/a\n" +
                                                     "1\t96\t0100644\t5\t1600000000\t1\t/src/a/\n");
  env.writeFile(env.path("twice/catalogue.tsv"), dir +
                                                     "1\t96\t0100644\t5\t1600000000\t1\t/src/a\n" +
                                                     "1\t96\t0100644\t5\t1600000000\t1\t/src/a\n");
  // Named again after other lines, of this archive file and of another.
  env.writeFile(env.path("apart/catalogue.tsv"), dir +
                                                     "1\t96\t0100644\t5\t1600000000\t1\t/src/a\n" +
                                                     "2\t200\t0100644\t5\t1600000000\t1\t/src/b\n" +
                                                     "1\t300\t0100644\t5\t1600000000\t1\t/src/c\n" +
                                                     "1\t96\t0100644\t5\t1600000000\t1\t/src/a\n");
  const std::vector<UsageCase> cases = {
      // Both required flags missing.
      {{}, 2, "usage: kyrestore --archives DIR (--dest DEST | --in-place)"},
      // A file restore names where it goes, or says it goes in place.
      {{"--archives", archives}, 2, "usage: kyrestore --archives DIR (--dest DEST | --in-place)"},
      // A flag without its value.
      {{"--archives"}, 2, "kyrestore: --archives needs a value"},
      // Unknown flag.
      {{"--archives", archives, "--dest", "/dev/null", "--bogus"},
       2,
       "kyrestore: unknown argument '--bogus'"},
      // Numbers are decimal or 0x hexadecimal, in range, with nothing around them: job ids
      // above 0, options words of 32 bits.
      {{"--archives", archives, "--dest", "/dev/null", "--volume", "--job-id", "0"},
       2,
       "kyrestore: --job-id needs a decimal or 0x-hexadecimal number from 1 to "
       "9223372036854775807, not '0'"},
      {{"--archives", archives, "--dest", "/dev/null", "--volume", "--job-id", "12x"},
       2,
       "--job-id needs a decimal or 0x-hexadecimal number from 1 to 9223372036854775807, not "
       "'12x'"},
      {{"--archives", archives, "--dest", "/dev/null", "--volume", "--job-id", " 7"},
       2,
       "not ' 7'"},
      {{"--archives", archives, "--dest", "/dev/null", "--volume", "--job-id", "+7"},
       2,
       "not '+7'"},
      {{"--archives", archives, "--dest", "/dev/null", "--volume", "--job-id", "0x"},
       2,
       "not '0x'"},
      {{"--archives", archives, "--dest", "/dev/null", "--volume", "--job-id",
        "9223372036854775808"},
       2,
       "not '9223372036854775808'"},
      {{"--archives", archives, "--dest", "/dev/null", "--volume", "--options", " 32"},
       2,
       "kyrestore: --options needs a decimal or 0x-hexadecimal number from 0 to 0xFFFFFFFF, not "
       "' 32'"},
      {{"--archives", archives, "--dest", "/dev/null", "--volume", "--options",
        "0xFFFFFFFFFFFFFFFF"},
       2,
       "--options needs a decimal or 0x-hexadecimal number from 0 to 0xFFFFFFFF, not "
       "'0xFFFFFFFFFFFFFFFF'"},
      {{"--archives", archives, "--dest", "/dev/null", "--volume", "--options", "0x100000000"},
       2,
       "not '0x100000000'"},
      // In place and out of place at once, and a destination that is no folder.
      {{"--archives", archives, "--dest", env.path("out"), "--in-place"},
       2,
       "kyrestore: --in-place and --dest exclude each other"},
      {{"--archives", archives, "--dest", env.path("archives/catalogue.tsv")},
       2,
       "is not a folder"},
      {{"--archives", archives, "--dest", env.path("link")},
       2,
       "kyrestore: the destination " + env.path("link") + " is a symbolic link to " +
           env.path("archives") + ", not a folder: give the folder it points to"},
      // A flag that names one thing is given once.
      {{"--archives", archives, "--dest", env.path("one"), "--dest", env.path("two")},
       2,
       "kyrestore: give --dest once"},
      {{"--archives", archives, "--archives", archives, "--in-place"},
       2,
       "kyrestore: give --archives once"},
      {{"--archives", archives, "--in-place", "--volume", "--dest", "/dev/null"},
       2,
       "--in-place is for file restores"},
      // Several volumes: each with a destination of its own.
      {{"--archives", archives, "--dest", "/dev/null", "--volume", "--source", "/a", "--source",
        "/b"},
       2,
       "gives each --source its own --dest: 2 --source, 1 --dest"},
      {{"--archives", archives, "--dest", "/dev/null", "--dest", "/dev/null", "--volume",
        "--source", "/a", "--source", "/b"},
       2,
       "the destination /dev/null is given for two volumes"},
      {{"--archives", archives, "--dest", "/dev/null", "--dest", "/dev/zero", "--volume",
        "--source", "/a"},
       2,
       "kyrestore: give --dest once (with --volume: once per --source)"},
      // The archive folder must exist.
      {{"--archives", env.path("missing"), "--dest", "/dev/null", "--volume"},
       2,
       "kyrestore: the archive folder " + env.path("missing") + " is not a folder"},
      // An empty catalogue names no volume.
      {{"--archives", archives, "--dest", "/dev/null", "--volume", "--work", env.path("run")},
       2,
       "names no volume"},
      {{"--archives", env.path("relative"), "--dest", env.path("out1"), "--work", env.path("run")},
       2,
       "catalogue.tsv:2: path 'src/a' is not absolute"},
      {{"--archives", env.path("unnamed"), "--dest", env.path("out2"), "--work", env.path("run")},
       2,
       "catalogue.tsv:2: path '' is not absolute"},
      {{"--archives", env.path("slash"), "--dest", env.path("out4"), "--work", env.path("run")},
       2,
       "catalogue.tsv:3: the item /src/a/ at offset 96 of archive file 1 is named again (first "
       "on line 2)"},
      {{"--archives", env.path("twice"), "--dest", env.path("out3"), "--work", env.path("run")},
       2,
       "catalogue.tsv:3: the item /src/a at offset 96 of archive file 1 is named again (first "
       "on line 2)"},
      {{"--archives", env.path("apart"), "--dest", env.path("out5"), "--work", env.path("run")},
       2,
       "catalogue.tsv:5: the item /src/a at offset 96 of archive file 1 is named again (first "
       "on line 2)"},
  };
  for (const UsageCase& c : cases) {
    std::vector<std::string> argv = {KY_KYRESTORE_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string out;
    SCOPED_TRACE(c.says);
    EXPECT_EQ(runProgram(argv, &out), c.status) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
  }
}

// The image of a volume given to a file restore is recognised before anything is written: the
// user is told to restore it with --volume, and the destination stays empty.
TEST(KyRestoreProgram, AVolumeImageGivenToAFileRestoreAsksForVolume) {
  KyTestEnv env{0};
  const std::string image = env.path("disk.img");
  std::string blocks(std::size_t{64} * 1024, '\0');
  for (std::size_t i = 0; i < blocks.size(); i += 4096) blocks[i] = 'v';
  env.writeFile(image, blocks);
  std::string out;
  ASSERT_EQ(runProgram({KY_KYBACKUP_BIN, "volume", image, "--out", env.path("archives")}, &out), 0)
      << out;
  const std::string dest = env.path("files");
  EXPECT_EQ(runProgram(restoreInto(KY_KYRESTORE_BIN, env, dest, env.path("run")), &out), 2) << out;
  EXPECT_NE(out.find("kyrestore: the archive folder " + env.path("archives") +
                     " holds the image of the volume " + image +
                     ", not files: restore it with --volume onto a device of its size"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find(" written"), std::string::npos) << out;
  EXPECT_TRUE(KyTestEnv::folderNames(dest).empty());
}

// The run folder is written as root: one that is not this user's own and private (another
// owner, writable by others, a link) is refused before anything is written, a settings file
// that is a folder is refused with its reason, and links planted in a private run folder are
// replaced, never written through.
TEST(KyRestoreProgram, RunFolderMustBePrivateAndNoLinkInItIsFollowed) {
  KyTestEnv env{0};
  env.writeFile(env.path("archives/catalogue.tsv"), "");
  const std::string archives = env.path("archives");
  auto folder = [&](const std::string& name, mode_t mode, uid_t owner) {
    std::string dir = env.path(name);
    EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0);
    EXPECT_EQ(::chmod(dir.c_str(), mode), 0);
    if (owner != ::geteuid()) {
      EXPECT_EQ(::chown(dir.c_str(), owner, owner), 0);
    }
    return dir;
  };
  const std::string link = env.path("linked-run");
  ASSERT_EQ(::symlink(folder("private", 0700, ::geteuid()).c_str(), link.c_str()), 0);
  std::vector<UsageCase> cases = {
      {{"--settings", env.path("private")}, 2, "is not a file (a folder was given)"},
      {{"--work", folder("open", 0777, ::geteuid())}, 2, "others may write into it (mode 0777)"},
      {{"--work", link}, 2, "it is a symbolic link"},
  };
  if (::geteuid() == 0) {
    cases.push_back({{"--work", folder("theirs", 0700, 4321)}, 2, "belongs to another user"});
  }
  // A lock file that is a second name of a file elsewhere: never opened for writing.
  const std::string hardLocked = folder("hardlock", 0700, ::geteuid());
  env.writeFile(env.path("lockvictim"), "keep");
  ASSERT_EQ(::link(env.path("lockvictim").c_str(), (hardLocked + "/lock").c_str()), 0);
  cases.push_back({{"--work", hardLocked}, 2, "it has another name (a hard link)"});
  for (const UsageCase& c : cases) {
    std::vector<std::string> argv = {KY_KYRESTORE_BIN, "--archives", archives,
                                     "--dest",         "/dev/null",  "--volume"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string out;
    SCOPED_TRACE(c.says);
    EXPECT_EQ(runProgram(argv, &out), c.status) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
  }
  EXPECT_EQ(KyTestEnv::readFile(env.path("lockvictim")), "keep");

  // A run that goes all the way (its volume has no destination device) with links planted at
  // the names of the run folder's files.
  const std::string image = env.path("volume.img");
  std::string out;
  ASSERT_EQ(runProgram({"mkfs.ext4", "-q", "-F", image, "4M"}, &out), 0) << out;
  ASSERT_EQ(runProgram({KY_KYBACKUP_BIN, "volume", image, "--out", env.path("volarchive")}, &out),
            0)
      << out;
  const std::string run = folder("run", 0700, ::geteuid());
  env.writeFile(env.path("victim"), "keep");
  ASSERT_EQ(::symlink(env.path("victim").c_str(), (run + "/settings").c_str()), 0);
  ASSERT_EQ(::symlink(env.path("victim").c_str(), (run + "/controller-replies.txt").c_str()), 0);
  EXPECT_EQ(runProgram({KY_KYRESTORE_BIN, "--archives", env.path("volarchive"), "--dest",
                        env.path("no-such-device"), "--volume", "--work", run, "--no-progress"},
                       &out),
            1)
      << out;
  EXPECT_NE(out.find("it does not exist"), std::string::npos) << out;
  EXPECT_EQ(KyTestEnv::readFile(env.path("victim")), "keep");
  for (const char* name : {"/settings", "/controller-replies.txt"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((run + name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(st.st_mode & 077, 0u) << name;
  }
}

}  // namespace

namespace {

// The summary of a file restore and of its rerun into the same folder: the rerun restores
// nothing, finds every file already restored, gives each a results line of its own, and
// succeeds; a file changed since fails the next rerun, named with its reason. A file whose name
// reads like a results line decides nothing: the verdict comes from the session's results.
TEST(KyRestoreProgram, ARerunSaysHowManyItemsWereAlreadyRestored) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (owners of the restored items)";
  KyTestEnv env{0};
  const std::string src = env.path("tree");
  env.writeFile(src + "/a", "one");
  env.writeFile(src + "/sub/b", "two");
  env.writeFile(src + "/sub/c", "three");
  const std::string forged = "/r  [ Not restored:  fake  ]  3";
  env.writeFile(src + forged, "not a result");
  std::string out;
  ASSERT_EQ(runProgram({KY_KYBACKUP_BIN, "files", src, "--out", env.path("archives")}, &out), 0)
      << out;
  const std::string dest = env.path("restored");
  // One run: its exit status and the summary line it must print; gives what it printed.
  auto expectRun = [&](const char* run, int status, const std::string& summary,
                       const std::vector<std::string>& extra = {}) {
    std::string text;
    std::vector<std::string> argv = {KY_KYRESTORE_BIN, "--archives",   env.path("archives"),
                                     "--dest",         dest,           "--work",
                                     env.path(run),    "--no-progress"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    EXPECT_EQ(runProgram(argv, &text), status) << text;
    EXPECT_NE(text.find(summary), std::string::npos) << text;
    return text;
  };
  // A leading 0 is still decimal: job 10, not octal 8.
  const std::string first = expectRun(
      "run1", 0, "6 item(s) restored, 0 already restored (unchanged), 0 skipped, 0 failed",
      {"--job-id", "010"});
  EXPECT_NE(first.find("kyrestore: job 10 succeeded"), std::string::npos) << first;
  EXPECT_EQ(KyTestEnv::readFile(dest + src + forged), "not a result");
  expectRun("run2", 0, "2 item(s) restored, 4 already restored (unchanged), 0 skipped, 0 failed",
            {"--job-id", "11"});
  // Each file found unchanged has a line that says so (status 17, settled without its data),
  // never the line of an item kept over a different destination.
  std::size_t already = 0;
  for (const std::string& whole : KyTestEnv::readLines(env.jobResultsDir() + "/0/11/restore.out")) {
    if (whole.rfind(dest, 0) != 0) continue;
    // What follows the name (the forged name holds a bracket of its own).
    const std::size_t named = whole.find(forged);
    const std::string line =
        named == std::string::npos ? whole : whole.substr(named + forged.size());
    EXPECT_EQ(line.find("Not restored:"), std::string::npos) << line;
    EXPECT_EQ(line.find("Skipped:"), std::string::npos) << line;
    if (line.find("  [ Already restored (unchanged): the destination holds the backup's copy") !=
            std::string::npos &&
        line.compare(line.size() - 4, 4, "  17") == 0) {
      ++already;
    }
  }
  EXPECT_EQ(already, 4u);

  env.writeFile(dest + src + "/sub/c", "changed");
  const std::string changed =
      expectRun("run3", 1, "2 item(s) restored, 3 already restored (unchanged), 1 skipped");
  // Its reason once, without a second verdict in front of it.
  EXPECT_NE(changed.find("  item: " + dest + src +
                         "/sub/c: Skipped: the item on the destination is newer "
                         "or must not be overwritten.\n"),
            std::string::npos)
      << changed;
  EXPECT_EQ(changed.find("fake"), std::string::npos) << changed;
  // A failed job names its run folder among its lines on stderr too.
  EXPECT_NE(changed.find("\n  run folder: " + env.path("run3") + "\n"), std::string::npos)
      << changed;
  EXPECT_EQ(KyTestEnv::readFile(dest + src + "/sub/c"), "changed");
}

// In place, a link that someone put where the backup holds a folder is never followed: a
// selected item below it fails with that cause, and nothing appears where the link points.
TEST(KyRestoreProgram, InPlaceALinkWhereTheBackupHoldsAFolderIsNeverFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (owners of the restored items)";
  KyTestEnv env{0};
  const std::string tree = env.path("tree");
  env.writeFile(tree + "/a/f", "data");
  env.writeFile(tree + "/b", "other");
  std::string out;
  ASSERT_EQ(runProgram({KY_KYBACKUP_BIN, "files", tree, "--out", env.path("archives")}, &out), 0)
      << out;
  const std::string outside = env.path("outside");
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  ASSERT_EQ(::rename((tree + "/a").c_str(), env.path("a.saved").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (tree + "/a").c_str()), 0);
  std::string text;
  EXPECT_EQ(runProgram({KY_KYRESTORE_BIN, "--archives", env.path("archives"), "--in-place",
                        "--source", tree + "/a/f", "--work", env.path("run"), "--no-progress"},
                       &text),
            1)
      << text;
  EXPECT_NE(text.find("a symbolic link stands at " + tree + "/a, where the backup holds a folder"),
            std::string::npos)
      << text;
  struct stat st {};
  EXPECT_NE(::lstat((outside + "/f").c_str(), &st), 0);
  // The whole tree in place: the folder item replaces the link, and its file comes back.
  EXPECT_EQ(runProgram({KY_KYRESTORE_BIN, "--archives", env.path("archives"), "--in-place",
                        "--work", env.path("run2"), "--no-progress", "--options", "0xA4"},
                       &text),
            0)
      << text;
  EXPECT_EQ(KyTestEnv::readFile(tree + "/a/f"), "data");
  EXPECT_NE(::lstat((outside + "/f").c_str(), &st), 0);
}

// Out of place, whether an item is asked for at all (is the destination's copy newer?) is
// decided by looking at the destination as the item's own steps reach it: a link planted
// inside the destination is not followed to a newer file elsewhere, which would keep the item
// away and call it skipped while nothing of it stands in the destination.
TEST(KyRestoreProgram, ALinkPlantedInTheDestinationDoesNotDecideWhichItemsAreAsked) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (owners of the restored items)";
  KyTestEnv env{0};
  const std::string tree = env.path("tree");
  env.writeFile(tree + "/d/f", "data");
  const struct timespec old[2] = {{1577836800, 0}, {1577836800, 0}};  // 2020-01-01
  ASSERT_EQ(::utimensat(AT_FDCWD, (tree + "/d/f").c_str(), old, 0), 0);
  std::string out;
  ASSERT_EQ(runProgram({KY_KYBACKUP_BIN, "files", tree, "--out", env.path("archives")}, &out), 0)
      << out;
  struct Case {
    const char* what;
    bool selective;    // --source of the file alone: its folder is not an item of the job
    int status;        // kyrestore's exit status
    const char* says;  // text its output holds
  };
  const Case cases[] = {
      // The folder item replaces the link, and its file comes back into it.
      {"the whole backup", false, 0,
       "3 item(s) restored, 0 already restored (unchanged), 0 skipped"},
      // The file fails at the link that stands on its way, with that cause.
      {"the file alone", true, 1, "a symbolic link stands at"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dest = env.path("dest" + std::to_string(n));
    const std::string outside = env.path("outside" + std::to_string(n));
    env.writeFile(outside + "/f", "outside, newer");
    ASSERT_EQ(runProgram({"mkdir", "-p", dest + tree}, &out), 0) << out;
    ASSERT_EQ(::symlink(outside.c_str(), (dest + tree + "/d").c_str()), 0);
    std::vector<std::string> args =
        restoreInto(KY_KYRESTORE_BIN, env, dest, env.path("run" + std::to_string(n)));
    if (c.selective) {
      args.push_back("--source");
      args.push_back(tree + "/d/f");
    }
    std::string text;
    EXPECT_EQ(runProgram(args, &text), c.status) << text;
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_EQ(text.find("is newer"), std::string::npos) << text;
    EXPECT_EQ(KyTestEnv::readFile(outside + "/f"), "outside, newer");
    if (c.status == 0) {
      EXPECT_EQ(KyTestEnv::readFile(dest + tree + "/d/f"), "data");
    }
    ++n;
  }
}

// A run whose own folder (settings, log, journals, results file) fills up fails, and says so in
// one plain sentence: the job's records are not whole.
TEST(KyRestoreProgram, AFullRunFolderFailsTheJob) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (a small tmpfs as the run folder)";
  KyTestEnv env{0};
  for (int i = 0; i < 1500; ++i) {
    env.writeFile(env.path("tree/f" + std::to_string(i)), std::to_string(i));
  }
  std::string out;
  ASSERT_EQ(
      runProgram({KY_KYBACKUP_BIN, "files", env.path("tree"), "--out", env.path("archives")}, &out),
      0)
      << out;
  const std::string run = env.path("run");
  ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
  ASSERT_EQ(::mount("tmpfs", run.c_str(), "tmpfs", 0, "size=96k,mode=700"), 0);
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{run};
  env.writeFile(env.path("empty.settings"), "");
  // The log too goes to the run folder.
  const char* logFile = std::getenv("KY_LOG_FILE");
  const std::string oldLog = logFile ? logFile : "";
  ::unsetenv("KY_LOG_FILE");
  const int status = runProgram(
      {KY_KYRESTORE_BIN, "--archives", env.path("archives"), "--dest", env.path("restored"),
       "--work", run, "--settings", env.path("empty.settings"), "--no-progress"},
      &out);
  if (logFile) ::setenv("KY_LOG_FILE", oldLog.c_str(), 1);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("  records: the run folder " + run + " is full: "), std::string::npos) << out;
  EXPECT_NE(out.find(" could not be written whole, so the job's records are incomplete"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("succeeded"), std::string::npos) << out;
}

// What runs leave behind: a run stopped before its restore names its run folder, and the
// private folders and downloads of killed runs in the run's temporary folder are cleared by the
// next run of that folder; those of running processes, links and what is not ours stay.
TEST(KyRestoreProgram, LeftoversOfEarlierRunsAreNamedOrCleared) {
  KyTestEnv env{0};
  env.writeFile(env.path("empty/catalogue.tsv"), "");
  std::string out;
  EXPECT_EQ(runProgram({KY_KYRESTORE_BIN, "--archives", env.path("empty"), "--dest", "/dev/null",
                        "--volume", "--no-progress"},
                       &out),
            2);
  const std::string named = "kyrestore: run folder /var/tmp/kyrestore-run.";
  const std::size_t at = out.find(named);
  ASSERT_NE(at, std::string::npos) << out;
  const std::string made = out.substr(at + 22, out.find('\n', at) - at - 22);
  struct stat st {};
  EXPECT_EQ(::lstat(made.c_str(), &st), 0) << made;
  runProgram({"rm", "-rf", "--one-file-system", made});

  // A process id that no process holds any more.
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string run = env.path("run");
  const std::string tmp = run + "/tmp";
  ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
  const std::string dead = tmp + "/" + std::to_string(gone);
  const std::string alive = tmp + "/" + std::to_string(::getpid());
  const std::string download =
      tmp + "/7_1700000000_" + std::to_string(gone) + "_BlockDeviceConfig.kyf.7z";
  const std::string outside = env.path("outside");
  env.writeFile(dead + "/sub/4711_BlockDeviceConfig.kyf", "left by a killed run");
  ASSERT_EQ(::chmod(dead.c_str(), 0700), 0);
  env.writeFile(alive + "/keep", "a running process's");
  ASSERT_EQ(::chmod(alive.c_str(), 0700), 0);
  env.writeFile(download, "archive");
  env.writeFile(outside + "/keep", "not the run's");
  ASSERT_EQ(::symlink(outside.c_str(), (tmp + "/99999999").c_str()), 0);
  env.writeFile(env.path("empty.settings"), "");
  EXPECT_EQ(runProgram({KY_KYRESTORE_BIN, "--archives", env.path("empty"), "--dest", "/dev/null",
                        "--volume", "--work", run, "--settings", env.path("empty.settings"),
                        "--no-progress"},
                       &out),
            2)
      << out;
  EXPECT_NE(out.find("kyrestore: run folder " + run), std::string::npos) << out;
  EXPECT_NE(::lstat(dead.c_str(), &st), 0) << "the killed run's folder is still there";
  EXPECT_NE(::lstat(download.c_str(), &st), 0) << "the killed run's download is still there";
  EXPECT_EQ(KyTestEnv::readFile(alive + "/keep"), "a running process's");
  EXPECT_EQ(KyTestEnv::readFile(outside + "/keep"), "not the run's");
  EXPECT_EQ(::lstat((tmp + "/99999999").c_str(), &st), 0);
}

}  // namespace

namespace {

// Another restore holding a run folder or a destination folder: a process that takes the locks
// a running kyrestore holds (the run folder's lock file with its pid, the destination folder),
// tells the test through a pipe, and waits to be killed.
pid_t holdLocks(const std::string& run, const std::string& dest) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    if (!run.empty()) {
      const int fd = ::open((run + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(97);
      char pid[32];
      const int n = std::snprintf(pid, sizeof pid, "%d\n", int(::getpid()));
      if (::ftruncate(fd, 0) != 0 || ::write(fd, pid, std::size_t(n)) != n) ::_exit(97);
    }
    if (!dest.empty()) {
      const int fd = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(98);
    }
    if (::write(ready[1], "x", 1) != 1) ::_exit(99);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  const bool held = child > 0 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  return held ? child : -1;
}

// A run folder or a destination in use by another restore is refused before anything is
// written, with the holder's pid; once the holder is killed (kill -9 leaves no stale lock) the
// same run goes through.
TEST(KyRestoreProgram, ARunFolderOrDestinationInUseIsRefusedUntilItsHolderEnds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (owners of the restored items)";
  KyTestEnv env{0};
  const std::string src = env.path("tree");
  env.writeFile(src + "/a", "one");
  std::string out;
  ASSERT_EQ(runProgram({KY_KYBACKUP_BIN, "files", src, "--out", env.path("archives")}, &out), 0)
      << out;
  const std::string dest = env.path("restored");
  const std::string run = env.path("run");
  ASSERT_EQ(::mkdir(dest.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
  struct Case {
    const char* what;
    bool holdRun;   // the holder has the run folder
    bool holdDest;  // the holder has the destination
    std::string says;
  };
  const Case cases[] = {
      {"the run folder", true, false, "kyrestore: the run folder " + run + " is in use by pid "},
      {"the destination", false, true,
       "kyrestore: the destination " + dest + " is in use by another restore (pid "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const pid_t holder = holdLocks(c.holdRun ? run : "", c.holdDest ? dest : "");
    ASSERT_GT(holder, 0);
    const std::vector<std::string> argv = {
        KY_KYRESTORE_BIN, "--archives", env.path("archives"), "--dest", dest,
        "--work",         run,          "--no-progress"};
    std::string text;
    EXPECT_EQ(runProgram(argv, &text), 2) << text;
    EXPECT_NE(text.find(c.says + std::to_string(holder)), std::string::npos) << text;
    struct stat st {};
    EXPECT_NE(::lstat((dest + src + "/a").c_str(), &st), 0) << "the refused run restored";

    ::kill(holder, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    EXPECT_EQ(runProgram(argv, &text), 0) << text;
    EXPECT_EQ(KyTestEnv::readFile(dest + src + "/a"), "one");
    ASSERT_EQ(::unlink((dest + src + "/a").c_str()), 0);
  }
}

// The destination swapped during the run: the writing thread, once it has written this much of
// the first file, renames the destination away and puts a link to another folder in its place.
std::string g_swapDest;
std::string g_swapTo;
std::atomic<bool> g_swapped{false};
constexpr unsigned long long kSwapAfterBytes = 1u << 20;
void swapDestinationOnce(unsigned long long written) {
  if (written < kSwapAfterBytes || g_swapped.exchange(true)) return;
  if (::rename(g_swapDest.c_str(), (g_swapDest + ".moved").c_str()) != 0 ||
      ::symlink(g_swapTo.c_str(), g_swapDest.c_str()) != 0) {
    ::_exit(5);
  }
}

// Every entry below `folder` with its type, mode, owner and modification time, one a line.
std::string entriesOf(const std::string& folder) {
  std::string out;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return "missing " + folder + "\n";
  out += folder + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
         std::to_string(st.st_gid) + " " + std::to_string(st.st_mtime) + "\n";
  if (S_ISDIR(st.st_mode)) {
    for (const std::string& name : KyTestEnv::folderNames(folder)) {
      out += entriesOf(folder + "/" + name);
    }
  }
  return out;
}

// A destination renamed and replaced by a link to another folder while the restore writes: the
// run goes on in the folder it opened at the start and nothing is made or changed where the
// link points, neither the folders made above a selected item, nor their backed-up owner, mode
// and time given once the session ended, nor the folder times set at the end.
TEST(KyRestoreProgram, ADestinationSwappedForALinkDuringTheRunChangesNothingWhereItPoints) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (owners of the restored folders)";
  KyTestEnv env{0};
  const std::string tree = env.path("tree");
  // Written first (items come in name order), long enough for the swap to come mid-file.
  env.writeFile(tree + "/a_big", std::string(4u << 20, 'b'));
  env.writeFile(tree + "/z/y/file", "1");
  for (const std::string& folder : {tree + "/z", tree + "/z/y"}) {
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    ASSERT_EQ(::chown(folder.c_str(), 1234, 1234), 0);
  }
  std::string out;
  ASSERT_EQ(runProgram({KY_KYBACKUP_BIN, "files", tree, "--out", env.path("archives")}, &out), 0)
      << out;
  struct Case {
    const char* what;
    bool selective;  // --source of the file and of the one below the unselected folders
  };
  const Case cases[] = {
      {"selected items below unselected folders", true},
      {"the whole backup", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dest = env.path("dest" + std::to_string(n));
    const std::string outside = env.path("outside" + std::to_string(n));
    // Where the link leads, the folders the restore would reach, with modes and times of
    // their own.
    const std::string there = outside + tree;
    ASSERT_EQ(runProgram({"mkdir", "-p", there + "/z/y"}, &out), 0) << out;
    ASSERT_EQ(::chmod((there + "/z").c_str(), 0700), 0);
    ASSERT_EQ(::chmod((there + "/z/y").c_str(), 0700), 0);
    ASSERT_EQ(runProgram({"touch", "-d", "2005-01-01", there + "/z/y", there + "/z", there}, &out),
              0)
        << out;
    ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
    const std::string before = entriesOf(outside);
    std::vector<std::string> args =
        restoreInto("kyrestore", env, dest, env.path("run" + std::to_string(n)));
    if (c.selective) {
      for (const char* item : {"/a_big", "/z/y/file"}) {
        args.push_back("--source");
        args.push_back(tree + item);
      }
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      g_swapDest = dest;
      g_swapTo = outside;
      KyFsFaults::SetWriteHook(swapDestinationOnce);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      ::_exit(KyRestoreMain(int(args.size()), argv.data()));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    struct stat st {};
    ASSERT_EQ(::lstat(dest.c_str(), &st), 0);
    ASSERT_TRUE(S_ISLNK(st.st_mode)) << "the destination was not swapped during the run";
    EXPECT_EQ(entriesOf(outside), before);
    // The run went on in the folder it opened at the start, now under the other name.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(KyTestEnv::readFile(dest + ".moved" + tree + "/z/y/file"), "1");
    ASSERT_EQ(::lstat((dest + ".moved" + tree + "/z").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    ++n;
  }
}

}  // namespace
