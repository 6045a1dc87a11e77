// Items that shared an inode at backup time come back as one inode, through the job's table.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "FsRestoreInodeTable.h"
#include "ObjectFixture.h"

namespace {

class HardLinkTest : public ObjectFixture {
 protected:
  static QXFileHeader member(unsigned int inode, unsigned int mtime = 1700000000,
                             unsigned long long size = 5) {
    QXFileHeader h = fileHeader(size, 0100644, mtime);
    h.h_nlink = 2;
    h.h_inodeLow = inode;
    return h;
  }
};

TEST_F(HardLinkTest, TwoItemsOfOneInodeGiveOneInodeWithTheFirstItemsData) {
  const std::string first = dest + "/a";
  const std::string second = dest + "/sub/b";  // its folder does not exist yet
  ASSERT_TRUE(restore(first, member(10), {bytes("first")}).restored());
  const Outcome out = restore(second, member(10), {bytes("other")});
  EXPECT_EQ(out.opened, 1);
  EXPECT_EQ(out.code, 0u);
  EXPECT_EQ(out.closed, 1);
  const struct stat a = lstatOf(first);
  const struct stat b = lstatOf(second);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(a.st_nlink, 2u);
  EXPECT_EQ(KyTestEnv::readFile(second), "first");
}

TEST_F(HardLinkTest, OnlyTheSameInodeDeviceMtimeAndSizeLink) {
  struct Row {
    const char* what;
    QXFileHeader header;
    bool linked;
  } rows[] = {
      {"same file", member(20), true},
      {"another mtime", member(20, 1700000001), false},
      {"another size", member(20, 1700000000, 6), false},
      {"another inode", member(21), false},
  };
  ASSERT_TRUE(restore(dest + "/base", member(20), {bytes("first")}).restored());
  int n = 0;
  for (Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string path = dest + "/m" + std::to_string(n++);
    const std::string content = std::string(row.header.h_size, 'z');
    restore(path, row.header, {bytes(content)});
    EXPECT_EQ(lstatOf(path).st_ino == lstatOf(dest + "/base").st_ino, row.linked);
    EXPECT_EQ(KyTestEnv::readFile(path), row.linked ? "first" : content);
  }
}

TEST_F(HardLinkTest, ALinkReplacesAnotherFileOfItsNameAndCountsItsOwnNameAsMade) {
  makeFactory(0x4);  // the names exist: overwrite them
  ASSERT_TRUE(restore(dest + "/a", member(30), {bytes("first")}).restored());
  env.writeFile(dest + "/b", "stale");
  EXPECT_EQ(restore(dest + "/b", member(30), {}).opened, 1);
  EXPECT_EQ(lstatOf(dest + "/b").st_ino, lstatOf(dest + "/a").st_ino);
  // The same name again: the link to itself counts as made.
  EXPECT_EQ(restore(dest + "/a", member(30), {}).opened, 1);
  EXPECT_EQ(KyTestEnv::readFile(dest + "/a"), "first");
}

TEST_F(HardLinkTest, AFailedLinkFailsTheItem) {
  makeFactory(0x4);
  ASSERT_TRUE(restore(dest + "/a", member(40), {bytes("first")}).restored());
  ASSERT_EQ(::mkdir((dest + "/b").c_str(), 0755), 0);  // a folder cannot be unlinked
  const Outcome out = restore(dest + "/b", member(40), {});
  EXPECT_EQ(out.opened, 0);
  EXPECT_EQ(out.code, 0x17000017u);
}

TEST_F(HardLinkTest, FoldersNoResultsRestoresAndANewJobNeverLink) {
  ASSERT_TRUE(restore(dest + "/a", member(50), {bytes("first")}).restored());
  // Another job: its own table, which knows nothing of the first job's items.
  makeFactory(0);
  ASSERT_TRUE(restore(dest + "/b", member(50), {bytes("again")}).restored());
  EXPECT_NE(lstatOf(dest + "/b").st_ino, lstatOf(dest + "/a").st_ino);
  // Option 0x100 never links.
  makeFactory(0x100);
  ASSERT_TRUE(restore(dest + "/c", member(60), {bytes("one")}).restored());
  ASSERT_TRUE(restore(dest + "/d", member(60), {bytes("two")}).restored());
  EXPECT_EQ(KyTestEnv::readFile(dest + "/d"), "two");
}

// A rerun into a destination that holds the first name: the first name is kept (not older),
// and is still what the later names of its inode link to; a kept link or a name restored anew
// is not.
TEST_F(HardLinkTest, AKeptFirstNameIsStillWhatLaterNamesLinkTo) {
  ASSERT_TRUE(restore(dest + "/a", member(70), {bytes("first")}).restored());
  env.writeFile(dest + "/target", "elsewhere");
  ASSERT_EQ(::symlink((dest + "/target").c_str(), (dest + "/s").c_str()), 0);
  makeFactory(0);  // the rerun: a new job with its own table
  const Outcome kept = restore(dest + "/a", member(70), {bytes("other")});
  EXPECT_EQ(kept.code, 0x17000040u);
  const Outcome far = restore(dest + "/far", member(70), {bytes("other")});
  EXPECT_EQ(far.code, 0u);
  EXPECT_EQ(lstatOf(dest + "/far").st_ino, lstatOf(dest + "/a").st_ino);
  EXPECT_EQ(KyTestEnv::readFile(dest + "/far"), "first");

  // A symbolic link kept in the first name's place stands for nothing.
  struct stat link = lstatOf(dest + "/s");
  ASSERT_TRUE(S_ISLNK(link.st_mode));
  const Outcome keptLink = restore(dest + "/s", member(71, 1000000000), {bytes("fresh")});
  EXPECT_EQ(keptLink.code, 0x17000040u);
  ASSERT_TRUE(restore(dest + "/far2", member(71, 1000000000), {bytes("fresh")}).restored());
  EXPECT_EQ(KyTestEnv::readFile(dest + "/far2"), "fresh");
  EXPECT_NE(lstatOf(dest + "/far2").st_ino, lstatOf(dest + "/target").st_ino);
}

// A rerun where a later name of the file stands as a file of its own. One that holds the backup's
// unchanged copy (its size and time) is made a link to the earlier name when that holds the copy
// too, restored anew by this job or kept unchanged; one changed since, or one whose earlier name
// is a changed file, is kept as it is (0x17000040).
TEST_F(HardLinkTest, ALaterNameHoldingTheBackupsCopyIsLinkedToTheEarlierName) {
  const unsigned int backedUp = 1700000000;
  struct Row {
    const char* what;
    bool firstStands;        // the earlier name stands (kept), else the job restores it anew
    unsigned int firstTime;  // its time when it stands
    std::string later;       // what the later name holds
    unsigned int laterTime;  // and its time
    bool linked;             // the later name ends as a name of the earlier name's file
  };
  const Row rows[] = {
      {"earlier restored anew, later the copy", false, 0, "first", backedUp, true},
      {"earlier kept unchanged, later the copy", true, backedUp, "first", backedUp, true},
      {"earlier restored anew, later newer", false, 0, "mine!", backedUp + 60, false},
      {"earlier restored anew, later other bytes", false, 0, "mine", backedUp, false},
      {"earlier kept but changed, later the copy", true, backedUp + 60, "first", backedUp, false},
  };
  auto place = [&](const std::string& path, const std::string& text, unsigned int time) {
    env.writeFile(path, text);
    const struct timeval times[2] = {{time_t(time), 0}, {time_t(time), 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
  };
  unsigned int inode = 100;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    makeFactory(0);  // a new job: its own table
    const std::string first = dest + "/first" + std::to_string(inode);
    const std::string later = dest + "/later" + std::to_string(inode);
    if (row.firstStands) place(first, "first", row.firstTime);
    place(later, row.later, row.laterTime);
    const Outcome earlier = restore(first, member(inode), {bytes("first")});
    EXPECT_EQ(earlier.code, row.firstStands ? 0x17000040u : 0u);
    const Outcome out = restore(later, member(inode), {bytes("first")});
    EXPECT_EQ(out.code, row.linked ? 0u : 0x17000040u);
    EXPECT_EQ(lstatOf(later).st_ino == lstatOf(first).st_ino, row.linked);
    EXPECT_EQ(lstatOf(later).st_nlink, row.linked ? 2u : 1u);
    EXPECT_EQ(KyTestEnv::readFile(later), row.linked ? "first" : row.later);
    ++inode;
  }
}

TEST(FsRestoreInodeTable, GrowsAtThreeQuartersAndKeepsEveryEntry) {
  FsRestoreInodeTable table;
  EXPECT_EQ(table.find_inode_file(1, 1, 1, 1), nullptr);
  // Inodes of one residue modulo the first table's size: the slots must not come from it alone.
  for (unsigned long long i = 0; i < 35; ++i) {
    ASSERT_EQ(table.add_inode(i * 47, ("/p" + std::to_string(i)).c_str(), 1, 2, 3), 0);
  }
  EXPECT_EQ(table.size(), 47);
  for (unsigned long long i = 35; i < 47; ++i) {  // the 36th entry grows it
    ASSERT_EQ(table.add_inode(i * 47, ("/p" + std::to_string(i)).c_str(), 1, 2, 3), 0);
  }
  EXPECT_EQ(table.size(), 97);
  ASSERT_EQ(table.add_inode(99999, "/p47", 1, 2, 3), 0);
  EXPECT_EQ(table.count(), 48);
  EXPECT_STREQ(table.find_inode_file(99999, 1, 2, 3), "/p47");
  for (unsigned long long i = 0; i < 47; ++i) {
    const char* found = table.find_inode_file(i * 47, 1, 2, 3);
    ASSERT_NE(found, nullptr) << i;
    EXPECT_EQ(std::string(found), "/p" + std::to_string(i));
  }
  EXPECT_EQ(table.find_inode_file(47, 1, 2, 4), nullptr);  // same inode, other size
  table.clear();
  EXPECT_EQ(table.find_inode_file(0, 1, 2, 3), nullptr);
  EXPECT_EQ(table.size(), 22);
}

// A spill of thousands of first names (written in several pieces) gives every one back with its
// own name, the newest run searched first for a name spilled twice.
TEST_F(HardLinkTest, ALargeSpillGivesBackEveryFirstNameWithItsOwnName) {
  const std::string job = env.path("job");
  ASSERT_EQ(::mkdir(job.c_str(), 0700), 0);
  FsRestoreInodeTable table;
  constexpr unsigned long long kHeld = 6000;
  table.setSpill(job, kHeld);
  auto nameOf = [](unsigned long long i) {
    return "/restored/" + std::string(90, 'n') + "/" + std::to_string(i);
  };
  auto settle = [&](unsigned long long i) {
    ASSERT_EQ(table.add_inode(1000 + i, nameOf(i).c_str(), 7, 1700000000, i % 4096), 0);
    inode_val* held = table.find_inode(1000 + i, 7, 1700000000, i % 4096);
    ASSERT_NE(held, nullptr);
    held->state = inode_val::State::Whole;
  };
  for (unsigned long long i = 0; i < 2 * kHeld + 1; ++i) settle(i);
  ASSERT_FALSE(table.spillPath().empty());
  EXPECT_LE(static_cast<unsigned long long>(table.count()), kHeld + 1);
  for (unsigned long long i = 0; i < 2 * kHeld + 1; ++i) {
    const char* found = table.find_inode_file(1000 + i, 7, 1700000000, i % 4096);
    ASSERT_NE(found, nullptr) << i;
    ASSERT_EQ(std::string(found), nameOf(i)) << i;
    ASSERT_TRUE(table.spillError().empty()) << table.spillError();
  }
  EXPECT_EQ(table.find_inode_file(999, 7, 1700000000, 0), nullptr);
}

// With one first name held in memory, the others wait in the spill file in the job's folder:
// later names still link to them, a first name that failed still takes no names, and a spill
// file that cannot be read back fails the name that needed it with that cause, never restores it
// as a file of its own. A spill folder that cannot take the file keeps every first name held.
TEST_F(HardLinkTest, FirstNamesPastTheHeldBoundWaitInTheSpillFile) {
  const std::string job = env.path("job");
  ASSERT_EQ(::mkdir(job.c_str(), 0700), 0);
  FsRestoreInodeTable* table = factory->inodeTable();
  table->setSpill(job, 1);
  ASSERT_TRUE(restore(dest + "/a", member(80), {bytes("first")}).restored());
  ASSERT_TRUE(restore(dest + "/b", member(81), {bytes("other")}).restored());
  ASSERT_TRUE(restore(dest + "/c", member(82), {bytes("third")}).restored());
  const std::string spill = table->spillPath();
  ASSERT_EQ(spill.rfind(job + "/HeldHardLinks.", 0), 0u) << spill;
  struct stat st {};
  ASSERT_EQ(::stat(spill.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A first name that failed (the name exists: the inode takes no later names).
  inode_val* failed = table->find_inode(83, 3, 1700000000, 5);
  EXPECT_EQ(failed, nullptr);
  ASSERT_EQ(table->add_inode(83, (dest + "/failed").c_str(), 3, 1700000000, 5), 0);
  table->find_inode(83, 3, 1700000000, 5)->state = inode_val::State::Failed;
  ASSERT_TRUE(restore(dest + "/d", member(84), {bytes("fifth")}).restored());  // spills 83

  struct Row {
    const char* what;
    unsigned int inode;
    const char* name;
    const char* firstName;  // null: restored from its own data
  } rows[] = {
      {"first name in the spill file", 80, "/a2", "/a"},
      {"another one", 81, "/b2", "/b"},
      {"a failed first name", 83, "/f2", nullptr},
      {"the same first name again", 80, "/a3", "/a"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Outcome out = restore(dest + row.name, member(row.inode), {bytes("alone")});
    EXPECT_EQ(out.opened, 1);
    EXPECT_EQ(out.code, 0u);
    if (row.firstName != nullptr) {
      EXPECT_EQ(lstatOf(dest + row.name).st_ino, lstatOf(dest + row.firstName).st_ino);
    } else {
      EXPECT_EQ(KyTestEnv::readFile(dest + row.name), "alone");
    }
  }

  // Damaged: every record of the file overwritten.
  const int fd = ::open(spill.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string junk(4096, 'x');
  ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), 0), ssize_t(junk.size()));
  ::close(fd);
  const Outcome lost = restore(dest + "/c2", member(82), {bytes("alone")});
  EXPECT_EQ(lost.opened, 0);
  EXPECT_EQ(lost.code, 0x17000017u);
  EXPECT_EQ(lstatOf(dest + "/c2").st_mode, 0u);
  EXPECT_NE(table->spillError().find(spill), std::string::npos) << table->spillError();
  EXPECT_NE(KyTestEnv::readFile(env.logPath()).find("cannot be read back"), std::string::npos);
  // The job's end removes the file.
  makeFactory(0);
  EXPECT_NE(::access(spill.c_str(), F_OK), 0);

  // No spill file can be made: the first names stay in memory and keep taking names.
  factory->inodeTable()->setSpill(env.path("missing"), 1);
  ASSERT_TRUE(restore(dest + "/g", member(90), {bytes("kept1")}).restored());
  ASSERT_TRUE(restore(dest + "/h", member(91), {bytes("kept2")}).restored());
  ASSERT_TRUE(restore(dest + "/i", member(92), {bytes("kept3")}).restored());
  EXPECT_TRUE(factory->inodeTable()->spillPath().empty());
  EXPECT_EQ(factory->inodeTable()->count(), 3);
  EXPECT_EQ(restore(dest + "/g2", member(90), {bytes("alone")}).opened, 1);
  EXPECT_EQ(lstatOf(dest + "/g2").st_ino, lstatOf(dest + "/g").st_ino);
}

}  // namespace
