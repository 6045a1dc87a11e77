// The single create-or-replace step: what each kind makes over what is at its name, the folder
// resolved beneath the destination, the private name of a cut run, and the descriptor steps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <sstream>
#include <string>

#include "FsRestoreOverwriteRule.h"
#include "KyTempFolder.h"
#include "fs/KyItemEntry.h"
#include "fs/KyRestoreFs.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

class KyItemEntryTest : public KyTempFolderTest {
 protected:
  KyItemEntryTest() : KyTempFolderTest("kyentry") {}
  void SetUp() override {
    KyTempFolderTest::SetUp();
    ASSERT_EQ(::mkdir(path("dest").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(path("outside").c_str(), 0755), 0);
    writeFile(path("outside/victim"), "victim");
    ASSERT_EQ(::chmod(path("outside/victim").c_str(), 0600), 0);
    KyRestoreFs::ForgetCreatedLinks();
    KyRestoreFs::ConfineBelow(path("dest"));  // out of place unless a test says otherwise
  }
  void TearDown() override {
    KyItemEntry::s_afterCreateHook = nullptr;
    KyItemEntry::s_beforeLastStepHook = nullptr;
    KyItemEntry::s_noTmpfile = false;
    KyItemEntry::s_closeMayFail = false;
    KyFsFaults::Clear();
    KyRestoreFs::SetOpenat2Missing(false);
    KyRestoreFs::ConfineBelow("");
    KyTempFolderTest::TearDown();
  }
  std::string dest(const std::string& name) const { return path("dest/" + name); }
  // The victim outside the destination is as the test made it.
  void expectVictimUnchanged() {
    struct stat st;
    ASSERT_EQ(::stat(path("outside/victim").c_str(), &st), 0);
    EXPECT_EQ(readFile(path("outside/victim")), "victim");
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  // Writes `text` as a new regular file at `name` and commits it; the errno of a failure.
  int putFile(const std::string& name, const std::string& text) {
    KyItemEntry entry;
    if (entry.create(dest(name), KyItemEntry::Spec()) != 0) return errno;
    if (::write(entry.fd(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      return errno;
    }
    if (entry.setMode(0644) != 0 || entry.commit() != 0) return errno;
    return 0;
  }
};

// What stands at a name before a regular file is made there.
enum class Before { Nothing, File, LinkOutside, HardLinkOutside, Fifo, Folder };

void make(Before what, const std::string& at, const std::string& victim) {
  switch (what) {
    case Before::Nothing:
      break;
    case Before::File:
      writeFile(at, "old");
      break;
    case Before::LinkOutside:
      ASSERT_EQ(::symlink(victim.c_str(), at.c_str()), 0);
      break;
    case Before::HardLinkOutside:
      ASSERT_EQ(::link(victim.c_str(), at.c_str()), 0);
      break;
    case Before::Fifo:
      ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
      break;
    case Before::Folder:
      ASSERT_EQ(::mkdir(at.c_str(), 0700), 0);
      break;
  }
}

TEST_F(KyItemEntryTest, RegularFileReplacesWhatIsAtItsNameOnlyAtCommit) {
  struct Row {
    const char* what;
    Before before;
    bool tmpfile;  // O_TMPFILE, or the private name
    int error;     // of the create; 0: made
  } rows[] = {
      {"nothing there", Before::Nothing, true, 0},
      {"an old file", Before::File, true, 0},
      {"an old file, private name", Before::File, false, 0},
      {"a link to a file outside", Before::LinkOutside, true, 0},
      {"a hard link to a file outside", Before::HardLinkOutside, true, 0},
      {"a hard link to a file outside, private name", Before::HardLinkOutside, false, 0},
      {"a FIFO", Before::Fifo, true, 0},
      {"a folder", Before::Folder, true, EISDIR},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string name = dest("f" + std::to_string(n++));
    make(row.before, name, path("outside/victim"));
    KyItemEntry::s_noTmpfile = !row.tmpfile;
    KyItemEntry entry;
    const int rc = entry.create(name, KyItemEntry::Spec());
    if (row.error != 0) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(errno, row.error);
      EXPECT_NE(entry.lastError().find(name), std::string::npos) << entry.lastError();
      continue;
    }
    ASSERT_EQ(rc, 0) << entry.lastError();
    EXPECT_EQ(entry.replacesExisting(), row.before != Before::Nothing);
    ASSERT_EQ(::write(entry.fd(), "new", 3), 3);
    ASSERT_EQ(entry.setOwner(::getuid(), ::getgid()), 0);
    ASSERT_EQ(entry.setMode(04755), 0);
    // Until the commit the old entry is untouched.
    struct stat st;
    if (row.before == Before::File) {
      EXPECT_EQ(readFile(name), "old");
    }
    if (row.before == Before::Nothing) {
      EXPECT_NE(::lstat(name.c_str(), &st), 0);
    }
    ASSERT_EQ(entry.commit(), 0) << entry.lastError();
    ASSERT_EQ(::lstat(name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mode & 07777, 04755u);
    EXPECT_EQ(readFile(name), "new");
    expectVictimUnchanged();
    EXPECT_NE(
        ::lstat(dest(KyItemEntry::privateName(name.substr(name.rfind('/') + 1))).c_str(), &st), 0);
  }
}

TEST_F(KyItemEntryTest, AnAbandonedFileLeavesTheOldEntryAndNoPrivateName) {
  for (bool tmpfile : {true, false}) {
    SCOPED_TRACE(tmpfile ? "O_TMPFILE" : "private name");
    KyItemEntry::s_noTmpfile = !tmpfile;
    writeFile(dest("kept"), "old");
    {
      KyItemEntry entry;
      ASSERT_EQ(entry.create(dest("kept"), KyItemEntry::Spec()), 0);
      ASSERT_EQ(::write(entry.fd(), "half", 4), 4);
    }  // goes without commit: the item failed
    EXPECT_EQ(readFile(dest("kept")), "old");
    struct stat st;
    EXPECT_NE(::lstat(dest(KyItemEntry::privateName("kept")).c_str(), &st), 0);
  }
}

// The data descriptor's close is the file's last step that can fail: a failed close leaves
// nothing of the item at its name and the old entry as it was, whether the unnamed file is
// closed before its link (a close that may report, as NFS's) or linked first and closed after
// (a local file system), and whether it gets its name by a link or by a rename.
TEST_F(KyItemEntryTest, AFailedCloseLeavesNothingAtTheNameAndTheOldEntry) {
  struct Row {
    const char* what;
    bool closeMayFail;  // the close comes before the link
    bool knownAbsent;   // the caller saw nothing at the name (what is there is met by the link)
    bool old;           // an old file is at the name
    bool closeFails;    // the close answers EIO
  } rows[] = {
      {"closed after its link at a free name", false, false, false, true},
      {"closed after its link, over an old file", false, false, true, true},
      {"closed after its link, an old file met by the link", false, true, true, true},
      {"closed before its link at a free name", true, false, false, true},
      {"closed before its link, over an old file", true, false, true, true},
      {"closed after its link: no failure", false, false, false, false},
      {"closed after its link over an old file: no failure", false, true, true, false},
      {"closed before its link: no failure", true, false, false, false},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string leaf = "c" + std::to_string(n++);
    const std::string name = dest(leaf);
    if (row.old) writeFile(name, "old");
    KyItemEntry::s_closeMayFail = row.closeMayFail;
    KyItemEntry::Spec spec;
    spec.knownAbsent = row.knownAbsent;
    KyItemEntry entry;
    ASSERT_EQ(entry.create(name, spec), 0) << entry.lastError();
    ASSERT_EQ(::write(entry.fd(), "new", 3), 3);
    if (row.closeFails) KyFsFaults::Arm(KyFsOp::Close, 0, EIO);
    const int rc = entry.commit();
    const int error = errno;
    KyFsFaults::Clear();
    struct stat st;
    if (!row.closeFails) {
      ASSERT_EQ(rc, 0) << entry.lastError();
      EXPECT_EQ(readFile(name), "new");
      EXPECT_EQ(entry.fd(), -1);
      EXPECT_NE(::lstat(dest(KyItemEntry::privateName(leaf)).c_str(), &st), 0);
      continue;
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(error, EIO);
    EXPECT_NE(entry.lastError().find("close(" + name), std::string::npos) << entry.lastError();
    EXPECT_FALSE(entry.committed());
    entry.abandon();
    if (row.old) {
      EXPECT_EQ(readFile(name), "old");
    } else {
      EXPECT_NE(::lstat(name.c_str(), &st), 0) << "the failed file stays at its name";
    }
    EXPECT_NE(::lstat(dest(KyItemEntry::privateName(leaf)).c_str(), &st), 0);
  }
}

// What the hook saw at the name of a file made there, before its last step.
struct SeenBeforeLastStep {
  bool looked = false;
  struct stat st {};
  std::string text;
};
SeenBeforeLastStep g_seen;

void lookAtTheName(const std::string& path) {
  g_seen.looked = true;
  if (::lstat(path.c_str(), &g_seen.st) != 0) g_seen.st = {};
  g_seen.text = readFile(path);
}

// A deferred file where nothing was at its name is made there in one go by its commit, with the
// marker mode through its data and times (what a cut run would leave, and what the overwrite
// rule replaces); whatever came to the name meanwhile is met as any file meets an old entry.
TEST_F(KyItemEntryTest, ADeferredFileIsMadeAtItsNameWithTheMarkerUntilItsLastStep) {
  struct Row {
    const char* what;
    bool knownAbsent;  // the caller saw nothing at the name
    Before planted;    // what came to the name after the look
    bool atName;       // made at its name (else unnamed or under its private name)
  } rows[] = {
      {"nothing there", true, Before::Nothing, true},
      {"a file came there", true, Before::File, false},
      {"a link to a file outside came there", true, Before::LinkOutside, false},
      {"a hard link to a file outside came there", true, Before::HardLinkOutside, false},
      {"a FIFO came there", true, Before::Fifo, false},
      {"the name was looked at", false, Before::Nothing, false},
  };
  KyItemEntry::s_beforeLastStepHook = lookAtTheName;
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string leaf = "m" + std::to_string(n++);
    const std::string name = dest(leaf);
    KyItemEntry::Spec spec;
    spec.deferred = true;
    spec.knownAbsent = row.knownAbsent;
    KyItemEntry entry;
    ASSERT_EQ(entry.create(name, spec), 0) << entry.lastError();
    entry.appendData("restored", 8);
    ASSERT_EQ(entry.setMode(0640), 0);
    const struct timespec times[2] = {{1400000000, 0}, {1500000000, 0}};
    ASSERT_EQ(entry.setTimes(times), 0);
    make(row.planted, name, path("outside/victim"));
    g_seen = SeenBeforeLastStep();
    ASSERT_EQ(entry.commit(), 0) << entry.lastError();
    EXPECT_EQ(g_seen.looked, row.atName);
    if (row.atName) {
      // Data and times are on; the mode is the marker, which the rule takes for a cut run's.
      EXPECT_EQ(g_seen.st.st_mode, S_IFREG | KyItemEntry::kInFlightMode);
      EXPECT_TRUE(FsRestoreLeftByCutRestore(g_seen.st));
      EXPECT_EQ(g_seen.text, "restored");
      EXPECT_EQ(g_seen.st.st_mtime, 1500000000);
    }
    struct stat st;
    ASSERT_EQ(::lstat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFREG | 0640);
    EXPECT_FALSE(FsRestoreLeftByCutRestore(st));
    EXPECT_EQ(st.st_mtime, 1500000000);
    EXPECT_EQ(readFile(name), "restored");
    EXPECT_NE(::lstat(dest(KyItemEntry::privateName(leaf)).c_str(), &st), 0);
    expectVictimUnchanged();
  }
}

// A file made at its name that fails on its way leaves nothing there (nothing stood there), and
// one made by the object thread (realize) is never made at its name.
TEST_F(KyItemEntryTest, AFileMadeAtItsNameThatFailsLeavesNothingThere) {
  struct Row {
    const char* what;
    KyFsOp op;
  } rows[] = {
      {"its data cannot be written", KyFsOp::Write},
      {"its times cannot be set", KyFsOp::Times},
      {"its own mode cannot be set", KyFsOp::Fchmod},
      {"it cannot be closed", KyFsOp::Close},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string leaf = "x" + std::to_string(n++);
    const std::string name = dest(leaf);
    KyItemEntry::Spec spec;
    spec.deferred = true;
    spec.knownAbsent = true;
    KyItemEntry entry;
    ASSERT_EQ(entry.create(name, spec), 0) << entry.lastError();
    entry.appendData("restored", 8);
    ASSERT_EQ(entry.setMode(0644), 0);
    const struct timespec times[2] = {{1400000000, 0}, {1500000000, 0}};
    ASSERT_EQ(entry.setTimes(times), 0);
    KyFsFaults::Arm(row.op, 0, EIO);
    EXPECT_EQ(entry.commit(), -1);
    KyFsFaults::Clear();
    entry.abandon();
    struct stat st;
    EXPECT_NE(::lstat(name.c_str(), &st), 0) << "the failed file stays at its name";
    EXPECT_NE(::lstat(dest(KyItemEntry::privateName(leaf)).c_str(), &st), 0);
  }
  // Made by realize (the object needs its descriptor): not at its name before the commit.
  const std::string name = dest("early");
  KyItemEntry::Spec spec;
  spec.deferred = true;
  spec.knownAbsent = true;
  KyItemEntry entry;
  ASSERT_EQ(entry.create(name, spec), 0) << entry.lastError();
  entry.appendData("restored", 8);
  ASSERT_EQ(entry.setMode(0644), 0);
  ASSERT_EQ(entry.realize(), 0) << entry.lastError();
  struct stat st;
  EXPECT_NE(::lstat(name.c_str(), &st), 0);
  ASSERT_EQ(entry.commit(), 0) << entry.lastError();
  ASSERT_EQ(::lstat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFREG | 0644);
}

TEST_F(KyItemEntryTest, APrivateNameLeftByACutRunIsRemovedByTheNextOne) {
  KyItemEntry::s_noTmpfile = true;
  writeFile(dest("item"), "old");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {  // a restore killed in the middle of the item: no destructor runs
    KyItemEntry* entry = new KyItemEntry();
    if (entry->create(dest("item"), KyItemEntry::Spec()) != 0) ::_exit(1);
    if (::write(entry->fd(), "cut", 3) != 3) ::_exit(1);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string stale = dest(KyItemEntry::privateName("item"));
  EXPECT_EQ(readFile(stale), "cut");
  EXPECT_EQ(readFile(dest("item")), "old");
  ASSERT_EQ(putFile("item", "whole"), 0);
  EXPECT_EQ(readFile(dest("item")), "whole");
  struct stat st;
  EXPECT_NE(::lstat(stale.c_str(), &st), 0);
}

TEST_F(KyItemEntryTest, FolderUsesAFolderReplacesALinkAndFailsOverAFile) {
  ASSERT_EQ(::mkdir(path("outside/dir").c_str(), 0750), 0);
  struct Row {
    const char* what;
    Before before;
    bool reused;
    int error;  // of the create; 0: made
  } rows[] = {
      {"nothing there", Before::Nothing, false, 0},
      {"a folder", Before::Folder, true, 0},
      {"a link to a folder outside", Before::LinkOutside, false, 0},
      {"a file", Before::File, false, ENOTDIR},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string name = dest("d" + std::to_string(n++));
    make(row.before, name, path("outside/dir"));
    KyItemEntry entry;
    KyItemEntry::Spec spec;
    spec.kind = KyItemEntry::Folder;
    spec.mode = 0700;
    const int rc = entry.create(name, spec);
    if (row.error != 0) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(errno, row.error);
      EXPECT_EQ(readFile(name), "old");
      continue;
    }
    ASSERT_EQ(rc, 0) << entry.lastError();
    EXPECT_EQ(entry.reused(), row.reused);
    ASSERT_EQ(entry.setMode(0751), 0);
    struct stat st;
    ASSERT_EQ(::lstat(name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    ASSERT_EQ(::stat(path("outside/dir").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
  }
}

TEST_F(KyItemEntryTest, LinksNodesAndHardLinksReplaceANonFolderAndRefuseAFolder) {
  writeFile(dest("source"), "source");
  struct Row {
    const char* what;
    KyItemEntry::Kind kind;
    Before before;
    int error;
  } rows[] = {
      {"symlink, nothing there", KyItemEntry::Symlink, Before::Nothing, 0},
      {"symlink over a hard link to outside", KyItemEntry::Symlink, Before::HardLinkOutside, 0},
      {"symlink over a folder", KyItemEntry::Symlink, Before::Folder, EISDIR},
      {"FIFO, nothing there", KyItemEntry::Node, Before::Nothing, 0},
      {"FIFO over a link to outside", KyItemEntry::Node, Before::LinkOutside, 0},
      {"FIFO over a folder", KyItemEntry::Node, Before::Folder, EISDIR},
      {"hard link, nothing there", KyItemEntry::HardLink, Before::Nothing, 0},
      {"hard link over a file", KyItemEntry::HardLink, Before::File, 0},
      {"hard link over a hard link to outside", KyItemEntry::HardLink, Before::HardLinkOutside, 0},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string name = dest("e" + std::to_string(n++));
    make(row.before, name, path("outside/victim"));
    KyItemEntry::Spec spec;
    spec.kind = row.kind;
    spec.mode = S_IFIFO | 0600;
    spec.target = row.kind == KyItemEntry::HardLink ? dest("source") : "../somewhere";
    KyItemEntry entry;
    const int rc = entry.create(name, spec);
    if (row.error != 0) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(errno, row.error);
      continue;
    }
    ASSERT_EQ(rc, 0) << entry.lastError();
    ASSERT_EQ(entry.setOwner(::getuid(), ::getgid()), 0) << entry.lastError();
    ASSERT_EQ(entry.commit(), 0) << entry.lastError();
    struct stat st;
    ASSERT_EQ(::lstat(name.c_str(), &st), 0);
    if (row.kind == KyItemEntry::Symlink) {
      EXPECT_TRUE(S_ISLNK(st.st_mode));
      EXPECT_TRUE(KyRestoreFs::IsCreatedLink(st.st_dev, st.st_ino));
    } else if (row.kind == KyItemEntry::Node) {
      EXPECT_TRUE(S_ISFIFO(st.st_mode));
    } else {
      struct stat source;
      ASSERT_EQ(::stat(dest("source").c_str(), &source), 0);
      EXPECT_EQ(st.st_ino, source.st_ino);
    }
    expectVictimUnchanged();
  }
  // A hard link that is already a name of the file stays as it is.
  ASSERT_EQ(::link(dest("source").c_str(), dest("same").c_str()), 0);
  KyItemEntry::Spec spec;
  spec.kind = KyItemEntry::HardLink;
  spec.target = dest("source");
  KyItemEntry entry;
  ASSERT_EQ(entry.create(dest("same"), spec), 0);
  EXPECT_TRUE(entry.reused());
}

TEST_F(KyItemEntryTest, TheFolderIsResolvedBeneathTheDestination) {
  ASSERT_EQ(::mkdir(dest("real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(path("outside").c_str(), dest("planted").c_str()), 0);
  struct Row {
    const char* what;
    std::string item;
    bool inPlace;
    bool openat2;
    int error;  // 0: made
  } rows[] = {
      {"a plain folder", dest("real/a"), false, true, 0},
      {"missing folders are made", dest("new/deeper/b"), false, true, 0},
      {"a link at a parent, out of place", dest("planted/victim"), false, true, ELOOP},
      {"a link at a parent, walk", dest("planted/victim"), false, false, ELOOP},
      {"in place a link that was there is followed", dest("planted/d"), true, true, 0},
      {"in place, walk", dest("planted/e"), true, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    KyRestoreFs::ConfineBelow(row.inPlace ? "" : path("dest"));
    KyRestoreFs::SetOpenat2Missing(!row.openat2);
    KyRestoreFs::DirMap made;
    KyItemEntry::Spec spec;
    spec.dirMap = &made;
    KyItemEntry entry;
    const int rc = entry.create(row.item, spec);
    if (row.error != 0) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(errno, row.error);
      EXPECT_NE(entry.lastError().find(row.item), std::string::npos) << entry.lastError();
    } else {
      ASSERT_EQ(rc, 0) << entry.lastError();
      ASSERT_EQ(entry.commit(), 0);
      struct stat st;
      EXPECT_EQ(::lstat(row.item.c_str(), &st), 0);
    }
    expectVictimUnchanged();
  }
  // The folders made on the way are recorded; a link made by the restore is never followed in
  // place either.
  struct stat st;
  EXPECT_EQ(::stat(dest("new/deeper").c_str(), &st), 0);
  KyRestoreFs::ConfineBelow("");
  KyItemEntry::Spec link;
  link.kind = KyItemEntry::Symlink;
  link.target = path("outside");
  KyItemEntry made;
  ASSERT_EQ(made.create(dest("ours"), link), 0);
  ASSERT_EQ(made.commit(), 0);
  KyItemEntry through;
  EXPECT_EQ(through.create(dest("ours/f"), KyItemEntry::Spec()), -1);
  EXPECT_EQ(errno, ELOOP);
  // A folder the restore made, swapped for a link to outside before its items come: in place
  // too, the items never go through it.
  KyItemEntry::Spec folder;
  folder.kind = KyItemEntry::Folder;
  KyItemEntry made2;
  ASSERT_EQ(made2.create(dest("tree"), folder), 0);
  ASSERT_EQ(made2.commit(), 0);
  ASSERT_EQ(::rename(dest("tree").c_str(), dest("tree.moved").c_str()), 0);
  ASSERT_EQ(::symlink(path("outside").c_str(), dest("tree").c_str()), 0);
  KyRestoreFs::ForgetResolvedParent();
  KyItemEntry below;
  EXPECT_EQ(below.create(dest("tree/g"), KyItemEntry::Spec()), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_NE(::access(path("outside/g").c_str(), F_OK), 0);
}

// A destination the host opened before the job: swapped for a link to a folder outside before
// the job confines its restore (whose own resolution of the name then finds the outside
// folder), the items still go into the folder the host opened, and nothing goes outside.
TEST_F(KyItemEntryTest, AnOpenedDestinationSwappedForALinkBeforeTheJobIsStillTheJobs) {
  const int opened = ::open(path("dest").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  ASSERT_GE(opened, 0);
  KyRestoreFs::PresetDestination(path("dest"), opened);
  ::close(opened);
  ASSERT_EQ(::rename(path("dest").c_str(), path("dest.moved").c_str()), 0);
  ASSERT_EQ(::symlink(path("outside").c_str(), path("dest").c_str()), 0);
  char resolved[PATH_MAX];
  ASSERT_NE(::realpath(path("dest").c_str(), resolved), nullptr);
  KyRestoreFs::ConfineBelow(resolved);  // the job's start: its text now names "outside"
  const int made = putFile("new-file", "data");
  KyRestoreFs::PresetDestination("", -1);
  EXPECT_EQ(made, 0);
  EXPECT_EQ(readFile(path("dest.moved/new-file")), "data");
  struct stat st;
  EXPECT_NE(::lstat(path("outside/new-file").c_str(), &st), 0) << "the item went outside";
  expectVictimUnchanged();
}

TEST_F(KyItemEntryTest, AttributesGoToTheEntryEvenWhenItsNameIsSwapped) {
  ASSERT_EQ(::mkdir(path("outside/dir").c_str(), 0750), 0);
  static std::string outsideDir;
  outsideDir = path("outside/dir");
  // Between the create and the attributes another process puts a link at the folder's name.
  KyItemEntry::s_afterCreateHook = [](const std::string& at) {
    (void)::rename(at.c_str(), (at + ".moved").c_str());
    (void)::symlink(outsideDir.c_str(), at.c_str());
  };
  KyItemEntry::Spec spec;
  spec.kind = KyItemEntry::Folder;
  KyItemEntry entry;
  ASSERT_EQ(entry.create(dest("swapped"), spec), 0);
  ASSERT_EQ(entry.setMode(0777), 0);
  ASSERT_EQ(entry.setOwner(::getuid(), ::getgid()), 0);
  struct stat st;
  ASSERT_EQ(::stat(outsideDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(::stat(dest("swapped.moved").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
}

TEST_F(KyItemEntryTest, NoRoomForBothDropsTheOldNameOnce) {
  writeFile(dest("big"), "old");
  KyItemEntry entry;
  ASSERT_EQ(entry.create(dest("big"), KyItemEntry::Spec()), 0);
  ASSERT_TRUE(entry.replacesExisting());
  EXPECT_TRUE(entry.dropOldForRoom());
  EXPECT_FALSE(entry.dropOldForRoom());
  struct stat st;
  EXPECT_NE(::lstat(dest("big").c_str(), &st), 0);
  ASSERT_EQ(::write(entry.fd(), "new", 3), 3);
  ASSERT_EQ(entry.commit(), 0);
  EXPECT_EQ(readFile(dest("big")), "new");
  // Nothing to drop where nothing was replaced.
  KyItemEntry fresh;
  ASSERT_EQ(fresh.create(dest("fresh"), KyItemEntry::Spec()), 0);
  EXPECT_FALSE(fresh.dropOldForRoom());
}

}  // namespace
