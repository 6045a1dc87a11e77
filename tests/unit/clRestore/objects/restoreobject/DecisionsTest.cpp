// The decisions before anything is created: the stubs-only rule, folders under the overwrite
// rules, sync-conflict names and the lock test of a sync restore.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "ObjectFixture.h"

namespace {

// Shows the decision state of a Unix object.
class DecisionProbe : public FsRestoreUnixObject {
 public:
  using FsRestoreUnixObject::FsRestoreUnixObject;
  const std::string& name() const { return _filename; }
  int dontRestore() const { return _dontRestore; }
};

class DecisionsTest : public ObjectFixture {
 protected:
  std::unique_ptr<DecisionProbe> probe(const std::string& path, QXFileHeader& h) {
    factory->m_fileName = path;
    factory->m_fileNameA = path;
    factory->beginItemResult();
    return std::unique_ptr<DecisionProbe>(new DecisionProbe(&h, factory.get()));
  }
};

TEST_F(DecisionsTest, StubsOnlyRefusesEveryFileWithoutTheStubLayerUnlessOverwriting) {
  struct Row {
    const char* what;
    unsigned long options;
    bool exists;
    bool restored;
  } rows[] = {
      {"absent", 0, false, false},
      {"present", 0, true, false},
      {"absent, unconditional overwrite", 0x4, false, true},
      {"present, unconditional overwrite", 0x4, true, true},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    makeFactory(row.options);
    factory->m_overwriteStubsOnly = true;
    const std::string path = dest + "/s" + std::to_string(n++);
    if (row.exists) env.writeFile(path, "old");
    QXFileHeader h = fileHeader(3, 0100644, 4000000000ULL);
    std::unique_ptr<DecisionProbe> p = probe(path, h);
    EXPECT_EQ(p->ShouldRestoreFile(), row.restored);
    EXPECT_EQ(factory->getErrCode(), row.restored ? 0u : 0x17000040u);
  }
}

// A file of the marker mode (sticky, no permission) is what a cut restore left at the name of a
// file it was making: replaced whatever the keep options and its times; any other file newer
// than the backup's copy stays.
TEST_F(DecisionsTest, AFileACutRestoreLeftIsReplacedAndANewerFileIsKept) {
  enum Keep { Newer, DoNotOverwrite, StubsOnly };
  struct Row {
    const char* what;
    mode_t mode;  // of the file at the name, newer than the backup's copy
    Keep keep;
    bool restored;
  } rows[] = {
      {"left by a cut restore", 01000, Newer, true},
      {"left by a cut restore, nothing is overwritten", 01000, DoNotOverwrite, true},
      {"left by a cut restore, stubs only", 01000, StubsOnly, true},
      {"a newer file", 0644, Newer, false},
      {"a newer sticky file with permissions", 01644, Newer, false},
      {"a newer file without permissions", 0, Newer, false},
      {"a newer setgid file without permissions", 03000, Newer, false},
      {"a newer file, nothing is overwritten", 0644, DoNotOverwrite, false},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    makeFactory(0);
    factory->m_doNotOverwrite = row.keep == DoNotOverwrite;
    factory->m_overwriteStubsOnly = row.keep == StubsOnly;
    const std::string path = dest + "/c" + std::to_string(n++);
    env.writeFile(path, "partial");
    ASSERT_EQ(::chmod(path.c_str(), row.mode), 0);
    QXFileHeader h = fileHeader(3, 0100644, 1000);  // far older than the file there
    std::unique_ptr<DecisionProbe> p = probe(path, h);
    EXPECT_EQ(p->ShouldRestoreFile(), row.restored);
    EXPECT_EQ(p->dontRestore(), row.restored ? 0 : 1);
    if (row.restored) {
      EXPECT_EQ(factory->getErrCode(), 0u);
    }
  }
}

TEST_F(DecisionsTest, AnExistingFolderIsNeverRefusedByTheOverwriteRules) {
  ASSERT_EQ(::mkdir((dest + "/d").c_str(), 0755), 0);
  for (bool doNotOverwrite : {false, true}) {
    SCOPED_TRACE(doNotOverwrite);
    factory->m_doNotOverwrite = doNotOverwrite;
    QXFileHeader h = fileHeader(0, 040755, 1000);  // far older than the folder
    std::unique_ptr<DecisionProbe> p = probe(dest + "/d", h);
    EXPECT_TRUE(p->ShouldRestoreFile());
    EXPECT_EQ(p->dontRestore(), 0);
  }
  // A name in the protected folder is never restored and records no result.
  QXFileHeader h = fileHeader(1);
  std::unique_ptr<DecisionProbe> p = probe(dest + "/{20d03aa2-7726-42d8-8381-fdda7a8a1c47}/x", h);
  EXPECT_FALSE(p->ShouldRestoreFile());
  EXPECT_EQ(factory->getErrCode(), 99999u);
}

TEST_F(DecisionsTest, ConflictNamesStayBesideTheItem) {
  // No session here, so the source machine's name is empty.
  struct Row {
    std::string from, to;
  } rows[] = {
      {"/data/a.txt", "/data/a.[].kyconflict.txt"},
      {"/data/README", "/data/README.[].kyconflict"},
      // A dot in a folder's name is not the item's extension: the copy stays in its folder.
      {"/data/v1.2/README", "/data/v1.2/README.[].kyconflict"},
      {"/data/v1.2/a.b.c", "/data/v1.2/a.b.[].kyconflict.c"},
  };
  for (const Row& row : rows) {
    QXFileHeader h = fileHeader(1);
    std::unique_ptr<DecisionProbe> p = probe(row.from, h);
    EXPECT_EQ(p->CanCreateKyConflictFile(), 1);
    EXPECT_EQ(p->name(), row.to);
  }
  QXFileHeader h = fileHeader(1);
  const std::string at200 = "/" + std::string(199, 'n');
  EXPECT_EQ(probe(at200, h)->CanCreateKyConflictFile(), 1);
  std::unique_ptr<DecisionProbe> longer = probe(at200 + "n", h);
  EXPECT_EQ(longer->CanCreateKyConflictFile(), 0);
  EXPECT_EQ(longer->name(), at200 + "n");
}

TEST_F(DecisionsTest, ASyncItemGoesBesideALockedFileOrAFolderOfItsName) {
  const std::string locked = dest + "/locked.txt";
  env.writeFile(locked, "in use");
  ASSERT_EQ(::mkdir((dest + "/folder").c_str(), 0755), 0);
  env.writeFile(dest + "/plainfile", "x");
  // Another process holds a lock on the file until told to let go.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(locked.c_str(), O_RDWR);
    const bool ok = fd >= 0 && ::lockf(fd, F_LOCK, 0) == 0;
    char c = ok ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  struct Row {
    const char* what;
    std::string path;
    bool isDir;
    int result;
    std::string name;  // _filename afterwards
  } rows[] = {
      {"a locked file", locked, false, 1, dest + "/locked.[].kyconflict.txt"},
      {"a file over a folder", dest + "/folder", false, 1, dest + "/folder.[].kyconflict"},
      {"a folder over a file", dest + "/plainfile", true, 0, dest + "/plainfile"},
      {"nothing there", dest + "/new", false, 1, dest + "/new"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    QXFileHeader h = fileHeader(1, row.isDir ? 040755 : 0100644);
    std::unique_ptr<DecisionProbe> p = probe(row.path, h);
    EXPECT_EQ(p->ShouldRestoreSyncItem(row.isDir), row.result);
    EXPECT_EQ(p->name(), row.name);
  }
  // The conflict name is locked too: the item is skipped.
  QXFileHeader h = fileHeader(1);
  std::unique_ptr<DecisionProbe> again = probe(dest + "/locked.[].kyconflict.txt", h);
  ASSERT_EQ(::link(locked.c_str(), (dest + "/locked.[].kyconflict.txt").c_str()), 0);
  EXPECT_EQ(again->ShouldRestoreSyncItem(false), 0);

  (void)!::write(release[1], "x", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
}

}  // namespace
