// Items are replaced, never written through: what stands at an item's name, at a parent or
// swaps in during the item never carries the restore outside the destination; an item that
// fails or is cut leaves the old entry, and owners that do not fit this system's ids fail it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "FclRestoreCodes.h"
#include "FsRestoreDirectory.h"
#include "ObjectFixture.h"
#include "fs/KyItemEntry.h"

namespace {

class ReplaceTest : public ObjectFixture {
 protected:
  void SetUp() override {
    ObjectFixture::SetUp();
    outside = env.path("outside");
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    victim = outside + "/victim";
    env.writeFile(victim, "victim");
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    // An out-of-place job: nothing below the destination is followed.
    KyRestoreFs::ConfineBelow(dest);
  }
  void TearDown() override {
    KyItemEntry::s_afterCreateHook = nullptr;
    KyItemEntry::s_noTmpfile = false;
    KyRestoreFs::ConfineBelow("");
    ObjectFixture::TearDown();
  }
  // The file outside the destination is as the test made it: content, mode and owner.
  void expectVictimUnchanged() {
    EXPECT_EQ(KyTestEnv::readFile(victim), "victim");
    const struct stat st = lstatOf(victim);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::getuid());
  }
  static std::string privateOf(const std::string& path) {
    return path.substr(0, path.rfind('/') + 1) +
           KyItemEntry::privateName(path.substr(path.rfind('/') + 1));
  }

  std::string outside;  // a folder outside the destination
  std::string victim;   // a user's file in it
};

std::string g_hookLinkTo;  // what the swap hook puts at the item's name

TEST_F(ReplaceTest, WhatIsInTheWayNeverTakesTheRestoreOutside) {
  // The backup copies are newer than what is in the way, and setuid with another owner would
  // show on a file that was written through.
  struct Row {
    const char* what;
    std::string item;                       // the item's name
    std::function<void(const Row&)> plant;  // what stands there before
    bool restored;                          // else the item fails
  };
  const std::vector<Row> rows = {
      {"a hard link to a file outside at the item's name", dest + "/hard",
       [&](const Row& r) { ASSERT_EQ(::link(victim.c_str(), r.item.c_str()), 0); }, true},
      {"a symbolic link to a file outside at the item's name", dest + "/soft",
       [&](const Row& r) { ASSERT_EQ(::symlink(victim.c_str(), r.item.c_str()), 0); }, true},
      {"a symbolic link at a parent", dest + "/parent/victim",
       [&](const Row&) { ASSERT_EQ(::symlink(outside.c_str(), (dest + "/parent").c_str()), 0); },
       false},
      {"a link swapped in between create and attributes", dest + "/swapped",
       [&](const Row&) {
         g_hookLinkTo = victim;
         KyItemEntry::s_afterCreateHook = [](const std::string& at) {
           (void)::unlink(at.c_str());
           (void)::symlink(g_hookLinkTo.c_str(), at.c_str());
         };
       },
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.plant(row);
    QXFileHeader h = fileHeader(3, 0104755, 2000000000);
    const Outcome out = restore(row.item, h, {bytes("new")});
    KyItemEntry::s_afterCreateHook = nullptr;
    EXPECT_EQ(out.restored(), row.restored) << std::hex << out.code;
    expectVictimUnchanged();
    if (row.restored) {
      const struct stat st = lstatOf(row.item);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_EQ(KyTestEnv::readFile(row.item), "new");
    }
  }
}

TEST_F(ReplaceTest, AFolderSwappedForALinkKeepsItsAttributesInside) {
  const std::string outsideDir = outside + "/dir";
  ASSERT_EQ(::mkdir(outsideDir.c_str(), 0750), 0);
  g_hookLinkTo = outsideDir;
  KyItemEntry::s_afterCreateHook = [](const std::string& name) {
    const std::string at = name.substr(0, name.find_last_not_of('/') + 1);
    (void)::rename(at.c_str(), (at + ".moved").c_str());
    (void)::symlink(g_hookLinkTo.c_str(), at.c_str());
  };
  QXFileHeader h = fileHeader(0, 040777);
  factory->m_fileName = dest + "/folder/";
  factory->m_fileNameA = dest + "/folder/";
  FsRestoreDirectory folder(&h, factory.get());
  factory->setErrCode(0);
  EXPECT_EQ(folder.openObject(), 1);
  EXPECT_EQ(folder.closeObject(), 1);
  EXPECT_EQ(lstatOf(outsideDir).st_mode & 07777, 0750u);
  EXPECT_EQ(lstatOf(dest + "/folder.moved").st_mode & 07777, 0777u);
}

TEST_F(ReplaceTest, OwnersThatDoNotFitFailTheItemAndKeepTheOldFile) {
  struct Row {
    const char* what;
    unsigned long long uid;
    unsigned long long gid;
  } rows[] = {
      {"uid 2^32", 1ULL << 32, 0},
      {"uid 2^32 + 1", (1ULL << 32) + 1, 0},
      {"uid 0xFFFFFFFF, which means no change", 0xFFFFFFFFULL, 0},
      {"gid 2^32", 0, 1ULL << 32},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string item = dest + "/id" + std::to_string(n++);
    env.writeFile(item, "old");
    QXFileHeader h = fileHeader(3, 0100644, 2000000000);
    h.h_uid = row.uid;
    h.h_gid = row.gid;
    const Outcome out = restore(item, h, {bytes("new")});
    EXPECT_FALSE(out.restored());
    EXPECT_EQ(out.code, kErrCloseFailure) << std::hex << out.code;
    EXPECT_EQ(KyTestEnv::readFile(item), "old");
    EXPECT_EQ(lstatOf(item).st_uid, ::getuid());
  }
}

TEST_F(ReplaceTest, AFailedItemLeavesTheOldFile) {
  const std::string item = dest + "/kept";
  env.writeFile(item, "old content");
  KyFsFaults::Arm(KyFsOp::Write, 0, EIO);
  const Outcome out = restore(item, fileHeader(3, 0100644, 2000000000), {bytes("new")});
  EXPECT_FALSE(out.restored());
  EXPECT_EQ(KyTestEnv::readFile(item), "old content");
  EXPECT_EQ(lstatOf(privateOf(item)).st_mode, 0u);
}

TEST_F(ReplaceTest, ACutRestoreLeavesNothingARerunKeeps) {
  for (bool tmpfile : {true, false}) {
    SCOPED_TRACE(tmpfile ? "O_TMPFILE" : "private name");
    KyItemEntry::s_noTmpfile = !tmpfile;
    const std::string item = dest + (tmpfile ? "/cut-tmp" : "/cut-private");
    env.writeFile(item, "old");
    // The restore is killed in the middle of the item: no close, no destructor.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      factory->setErrCode(0);
      QXFileHeader h = fileHeader(8, 0100644, 2000000000);
      FsRestoreFile* cut = object(item, h).release();
      if (cut->openObject() != 1) ::_exit(1);
      if (cut->writeData(const_cast<char*>("half"), 4) != 1) ::_exit(1);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The name still holds the old file, with its own (older) times: a rerun replaces it.
    EXPECT_EQ(KyTestEnv::readFile(item), "old");
    EXPECT_LT(lstatOf(item).st_mtime, 2000000000);
    // The rerun restores the item whole and takes the private name of the cut run away.
    const Outcome rerun = restore(item, fileHeader(8, 0100644, 2000000000), {bytes("complete")});
    EXPECT_TRUE(rerun.restored()) << std::hex << rerun.code;
    EXPECT_EQ(KyTestEnv::readFile(item), "complete");
    EXPECT_EQ(lstatOf(privateOf(item)).st_mode, 0u);
  }
}

}  // namespace
