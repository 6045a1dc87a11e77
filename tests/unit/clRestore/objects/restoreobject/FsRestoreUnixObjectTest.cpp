// Construction of the Unix restore object from the item header, and the interface defaults.
#include <gtest/gtest.h>
#include <pwd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "FSRRecords.h"
#include "FsRestoreDirectory.h"
#include "FsRestoreFile.h"
#include "FsRestoreNodeObject.h"
#include "FsRestoreObject.h"
#include "FsRestoreSymlink.h"
#include "FsRestoreUnixObjectsFactory.h"
#include "FsRestoreWindowsFile.h"
#include "KyTestEnv.h"
#include "QXFileHeader.h"
#include "log/LogWriter.h"

// Process-wide restore user that the object's constructor consults. While uName is empty the owner
// ids come from the item header; once it is set, uPwd's ids replace them.
extern struct passwd uPwd;
extern std::string uName;

namespace {

// Shows the state the constructor leaves.
class Probe : public FsRestoreFile {
 public:
  using FsRestoreFile::FsRestoreFile;
  long long dataSize() const { return hfsDataSize; }
  long long rsrcSize() const { return hfsRsrcSize; }
  long long attrSize() const { return hfsAttrSize; }
  int hfs() const { return isFromHFS; }
  unsigned long long extentOffset() const { return _extentFileOffset; }
  unsigned long long uid() const { return _uid; }
  unsigned long long gid() const { return _gid; }
  unsigned long long inode() const { return _inode; }
  bool dontRestoreStub() const { return _dontRestoreStubWithGUID; }
  EvEvent* events() const { return _events; }
  int statReturn() const { return _statReturn; }
  KyLongPathHandler* longPaths() const { return _longPathHandler; }
};

// Builds a factory with no session and no destination, so the target names are put into it by
// hand. Tests change header_ or the factory first and construct a Probe afterwards, because the
// state they check is settled at construction.
class FsRestoreUnixObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FSRSrcPath* table = static_cast<FSRSrcPath*>(std::calloc(1, sizeof(FSRSrcPath)));
    table[0].path = ::strdup("/src");
    char noDestination[] = "";
    factory_.reset(new FsRestoreUnixObjectsFactory(nullptr, table, 1, noDestination, 0, nullptr));
    // The two names differ so that a test can tell them apart: getTranslatedPathname answers with
    // m_fileName, realName with m_fileNameA.
    factory_->m_fileName = "/restore/file";
    factory_->m_fileNameA = "/restore/file.a";
    header_.h_uid = 11;
    header_.h_gid = 22;
    header_.h_size = 1000;
    // Unequal halves show their order: high 1 and low 2 must give (1 << 32) + 2, while swapped
    // halves would give (2 << 32) + 1.
    header_.h_inodeHigh = 1;
    header_.h_inodeLow = 2;
  }
  // uName outlives the fixture. Left set, it would make objects built by later tests take uPwd's
  // ids instead of 11 and 22.
  void TearDown() override { uName.clear(); }

  KyTestEnv env_;
  std::unique_ptr<FsRestoreUnixObjectsFactory> factory_;
  QXFileHeader header_;
};

// The session reaches a Unix object's own settings through asUnixObject: every kind answers
// with itself, as a dynamic_cast would, and an object of another kind with null.
TEST_F(FsRestoreUnixObjectTest, EachKindAnswersAsTheUnixObjectItIs) {
  struct Row {
    const char* what;
    std::unique_ptr<FsRestoreObject> object;
  };
  Row rows[] = {
      {"another kind", std::make_unique<FsRestoreObject>()},
      {"file", std::make_unique<FsRestoreFile>(&header_, factory_.get())},
      {"windows file", std::make_unique<FsRestoreWindowsFile>(&header_, factory_.get())},
      {"folder", std::make_unique<FsRestoreDirectory>(&header_, factory_.get())},
      {"link", std::make_unique<FsRestoreSymlink>(&header_, factory_.get())},
      {"node", std::make_unique<FsRestoreSpecial>(&header_, factory_.get())},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A kind that does not override asUnixObject would answer null here while the cast finds the
    // object.
    EXPECT_EQ(dynamic_cast<FsRestoreUnixObject*>(row.object.get()), row.object->asUnixObject());
  }
  // The comparison above would also hold if both sides were null in every row, so one null and one
  // non-null answer are pinned.
  EXPECT_EQ(nullptr, rows[0].object->asUnixObject());
  EXPECT_NE(nullptr, rows[1].object->asUnixObject());
}

TEST(FsRestoreObjectDefaults, EveryOperationSucceedsAndDoesNothing) {
  FsRestoreObject object;
  char data[4] = {};
  EXPECT_EQ(1, object.openObject());
  EXPECT_EQ(1, object.writeData(data, 4));
  EXPECT_EQ(1, object.makeHole(4));
  EXPECT_EQ(1, object.writeOptHeader(data, 4));
  EXPECT_EQ(1, object.writeOptHeaderSparseAllocRanges(data, 4));
  EXPECT_EQ(1, object.closeObject());
  EXPECT_EQ("", object.getTranslatedPathname());
  EXPECT_EQ(nullptr, object.getOrigPathname());
  EXPECT_EQ(nullptr, object.getDependantPath());
  // Unlike the calls above, which report success with 1, this one reports it with 0.
  EXPECT_EQ(0, object.setFileTimes(1, 2));
  EXPECT_TRUE(object.isFileProcessed());
  EXPECT_EQ("", object.GetRestoredItemType());
}

// HFS indicator and fork sizes by header version (one table).
TEST_F(FsRestoreUnixObjectTest, HfsSizesFollowTheHeaderVersion) {
  // With h_size 1000 and h_offset 400, an HFS item splits at the offset: 400 bytes of data, 92 of
  // attributes and the remaining 1000 - 400 - 92 = 508 of resource fork. Any other item keeps all
  // 1000 as data. The extent offset is h_offset too, except for an HFS item with flag 0x4000,
  // where it is 0; the flag alone, without HFS, changes nothing.
  struct Row {
    uint32_t version;
    uint8_t hfs[4];
    uint32_t flags;
    int isHfs;
    long long data, rsrc, attr;
    unsigned long long extentOffset;
  } rows[] = {
      {1, {0, 0, 0, 1}, 0, 1, 400, 508, 92, 400},  // version 1: the whole u32 counts
      {0, {0, 0, 0, 1}, 0, 0, 1000, 0, 0, 400},    // version 0: only the first byte counts
      {0, {1, 0, 0, 0}, 0, 1, 400, 508, 92, 400},
      {0, {1, 0, 0, 0}, 0x4000, 1, 400, 508, 92, 0},  // an HFS extent: 80 is the fork size
      {0, {0, 0, 0, 0}, 0x4000, 0, 1000, 0, 0, 400},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.version << " " << int(row.hfs[0]) << " " << row.flags);
    header_.h_version = row.version;
    std::memcpy(header_.h_hfs, row.hfs, 4);
    header_.h_flags = row.flags;
    header_.h_offset = 400;
    Probe p(&header_, factory_.get());
    EXPECT_EQ(row.isHfs != 0, p.hfs() != 0);
    // Version 1 keeps the whole word, not just a yes or no. Reading it through memcpy gives the
    // host's byte order, so the expected value fits either one: bytes 0, 0, 0, 1 are 16777216 on a
    // little-endian machine.
    if (row.version == 1) {
      uint32_t word;
      std::memcpy(&word, row.hfs, 4);
      EXPECT_EQ(static_cast<int>(word), p.hfs());
    }
    EXPECT_EQ(row.data, p.dataSize());
    EXPECT_EQ(row.rsrc, p.rsrcSize());
    EXPECT_EQ(row.attr, p.attrSize());
    EXPECT_EQ(row.extentOffset, p.extentOffset());
  }
}

TEST_F(FsRestoreUnixObjectTest, OwnerNamesStubsAndCopies) {
  Probe plain(&header_, factory_.get());
  EXPECT_EQ(11u, plain.uid());
  EXPECT_EQ(22u, plain.gid());
  EXPECT_EQ((1ULL << 32) + 2, plain.inode());
  EXPECT_EQ(2, plain.statReturn());
  EXPECT_EQ("/restore/file", plain.getTranslatedPathname());
  EXPECT_EQ("/restore/file.a", plain.realName());
  EXPECT_EQ(" DATA", plain.GetRestoredItemType());
  EXPECT_TRUE(plain.isFileProcessed());

  uName = "restoreuser";
  uPwd.pw_uid = 501;
  uPwd.pw_gid = 502;
  Probe impersonated(&header_, factory_.get());
  EXPECT_EQ(501u, impersonated.uid());
  EXPECT_EQ(502u, impersonated.gid());

  header_.h_flags = 0x4;
  EXPECT_EQ(" STUB", Probe(&header_, factory_.get()).GetRestoredItemType());
  header_.h_flags = 0;
  // Flag 0x4 was cleared first, so this attribute bit alone must make the item a stub.
  header_.h_attributes = 1ULL << 57;
  EXPECT_EQ(" STUB", Probe(&header_, factory_.get()).GetRestoredItemType());

  // A data-less stub that the job restores as data is not written until marked stub-without-data.
  header_.h_flags = 0xC;
  // Must be set before the object is built, since the constructor decides whether the stub is held
  // back. Afterwards only setStubWithNoData(true) lifts that; passing false leaves it in force.
  factory_->m_restoreDataNotStub = true;
  Probe stub(&header_, factory_.get());
  EXPECT_TRUE(stub.dontRestoreStub());
  stub.setStubWithNoData(false);
  EXPECT_TRUE(stub.dontRestoreStub());
  stub.setStubWithNoData(true);
  EXPECT_FALSE(stub.dontRestoreStub());
  EXPECT_TRUE(stub.IsStubWithNoData());

  plain.SetLongPathRestore();
  EXPECT_NE(nullptr, plain.longPaths());
  EXPECT_TRUE(LogCapture::contains("Setting long path restore for /restore/file.a."));
  // Drops the handler, so the copy below is made from an object without one.
  plain.ResetLongPathRestore();
  EXPECT_EQ(nullptr, plain.longPaths());

  Probe copy(plain);
  EXPECT_NE(plain.events(), copy.events());  // each object frees its own sink
  // uName is still set here, so a copy that worked out its owner anew would get 501 instead of the
  // 11 that plain took before.
  EXPECT_EQ(plain.uid(), copy.uid());
}

TEST_F(FsRestoreUnixObjectTest, StickySettingIsReadOnceAtTheFirstConstruction) {
  env_.setSetting("FileSystemAgent", "preventStickyBeforeWrite", "Yes");
  // Both members are static, and objects built by earlier tests may already have used up the one
  // read, so the test rearms it and starts from a known value.
  FsRestoreUnixObject::_firstTime = 1;
  FsRestoreUnixObject::_preventStickyBeforeWrite = false;
  { Probe first(&header_, factory_.get()); }
  EXPECT_TRUE(FsRestoreUnixObject::_preventStickyBeforeWrite);
  EXPECT_EQ(0, FsRestoreUnixObject::_firstTime);
  env_.setSetting("FileSystemAgent", "preventStickyBeforeWrite", "no");
  FsRestoreUnixObject::_preventStickyBeforeWrite = false;
  { Probe later(&header_, factory_.get()); }
  EXPECT_FALSE(FsRestoreUnixObject::_preventStickyBeforeWrite);  // not read again
  // Rearmed with the flag already false, so only the setting's value could turn it on.
  FsRestoreUnixObject::_firstTime = 1;
  { Probe again(&header_, factory_.get()); }
  EXPECT_FALSE(FsRestoreUnixObject::_preventStickyBeforeWrite);  // "no" does not switch it on
}

}  // namespace
