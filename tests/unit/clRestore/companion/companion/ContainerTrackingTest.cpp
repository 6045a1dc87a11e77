// Container and extent tracking of extent-based restores: the container store, the companion's
// wrappers and the session's per-item bookkeeping, followed from a container item across its
// extents to the container file's one result.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CContainerConfigInfo.h"
#include "FclRestore.h"
#include "FclRestoreUNIX.h"
#include "FsRestoreStatistics.h"
#include "KyTestEnv.h"
#include "QXFileHeader.h"
#include "archive/ExtentNameConverter.h"
#include "foundation/CZuError.h"
#include "log/LogWriter.h"

namespace {

constexpr unsigned int kFlagContainer = 0x2000;
constexpr unsigned int kFlagExtent = 0x4000;
constexpr int kErrGeneral = 0x1700003E;
const char kFile[] = "/data/big.img";

QXFileHeader headerFor(const std::string& path, unsigned int flags, unsigned long long size) {
  QXFileHeader header;
  std::snprintf(header.h_filename, sizeof header.h_filename, "%s", path.c_str());
  header.h_flags = flags;
  header.h_size = size;
  header.h_mtime = 0x100000000ULL + 1000;  // only the low 32 bits are kept
  header.h_ctime = 2000;
  header.h_atime = 3000;
  return header;
}

class ContainerTrackingTest : public KyTestEnvTest {};

TEST_F(ContainerTrackingTest, ExtentNamesGiveTheirContainerFile) {
  struct Case {
    const char* extentPath;  // what the extent item is named
    const char* container;   // the container file it belongs to
  };
  const Case cases[] = {
      {"/data/big.img/3", "/data/big.img"},
      {"/data/big.img//12", "/data/big.img"},  // doubled '/': every trailing '/' goes
      {"/data/big.img", "/data/big.img"},      // no extent number: the path itself
      {"/data/big.img/x3", "/data/big.img/x3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extentPath);
    EXPECT_EQ(CContainerConfigInfo::ContainerPathOf(c.extentPath), c.container);
  }
  EXPECT_EQ(ExtentNameConverter::GetExtentPath("/data/big.img", 7), "/data/big.img/7");
}

TEST_F(ContainerTrackingTest, StoreRecordsAreReplacedWholeAndMissingOnesAreErrors) {
  CContainerConfigInfo store;
  CContainerConfig first(kFile, "/dest/big.img", 1, 2, 3, 4096, 3, 12288);
  ASSERT_FALSE(store.Insert(first).IsError());
  ASSERT_FALSE(store.HandleRestoreExtentUpdate(std::string(kFile) + "/1", 5).IsError());

  // A second insert of the same name replaces every field, the counts and the flag included.
  CContainerConfig second(kFile, "/dest/other.img", 7, 8, 9, 8192, 2, 16384);
  ASSERT_FALSE(store.Insert(second).IsError());
  CContainerConfig got;
  ASSERT_FALSE(store.Query(kFile, got).IsError());
  EXPECT_EQ(got.m_mappedPath, "/dest/other.img");
  EXPECT_EQ(got.GetATime(), 8u);
  EXPECT_EQ(got.GetMTime(), 9u);
  EXPECT_EQ(got.m_totalExtents, 2u);
  EXPECT_EQ(got.GetProcessedExtents(), 0u);
  EXPECT_EQ(got.m_resultCode, 0);
  EXPECT_FALSE(got.AnyExtentRestoreFailed());
  EXPECT_EQ(store.Size(), 1u);

  // Missing records: errno 2 with the key in the text, outputs cleared where they are given.
  const CZuError missing = store.Query("/nope", got);
  ASSERT_TRUE(missing.IsError());
  EXPECT_EQ(missing.GetNativeCode(), 2);
  EXPECT_NE(std::string(missing.AsString().c_str())
                .find("An entry does not exists for container file=/nope"),
            std::string::npos);
  unsigned long long size = 99, processed = 99;
  bool failed = true, done = true, restore = true;
  EXPECT_TRUE(store.GetContainerFileSizeForExtentPath("/nope/1", size).IsError());
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(store.GetProcessedExtentsForExtentPath("/nope/1", processed, failed).IsError());
  EXPECT_EQ(processed, 0u);
  EXPECT_FALSE(failed);
  EXPECT_TRUE(store.AreAllExtentsRestoredForContainerFile("/nope", done).IsError());
  EXPECT_FALSE(done);
  EXPECT_FALSE(store.ShouldRestoreCurrFileExtent("/nope/1", restore).IsError());
  EXPECT_FALSE(restore);
  EXPECT_TRUE(store.Delete("/nope").IsError());
  EXPECT_FALSE(store.Delete(kFile).IsError());
  EXPECT_EQ(store.Size(), 0u);
}

TEST_F(ContainerTrackingTest, CompanionWrappersAnswerForMissingRecordsAsDocumented) {
  FclRestore session;
  FclRestoreUNIX& c = *session.m_internal;
  LogCapture::clear();
  // A container without a record is not reported; an extent without one is.
  EXPECT_TRUE(c.HandleRestoreContainerUpdate("/nope", 5));
  EXPECT_FALSE(c.HandleRestoreExtentUpdate("/nope/1", 0));
  EXPECT_TRUE(LogCapture::contains("handling extent=/nope/1 restore update"));
  std::string mapped = "kept";
  EXPECT_FALSE(c.GetMappedPathForHdrPath("/nope", mapped));
  EXPECT_EQ(mapped, "kept");
  EXPECT_TRUE(LogCapture::contains("fetching mapped path for file=/nope"));
  EXPECT_FALSE(c.AreAllExtentsRestoredForContainerFile("/nope"));
  EXPECT_TRUE(LogCapture::contains("validating extents for file=/nope"));
  EXPECT_TRUE(c.RemoveContainerFileEntry("/nope").IsError());
  EXPECT_TRUE(c.UpdateContainerItemWithIdxMeta("/nope/1", 3, 4096).IsError());

  // A record with an empty mapped path has no destination to give.
  ASSERT_FALSE(c.AddContainerItem(headerFor(kFile, kFlagContainer, 10), "").IsError());
  EXPECT_FALSE(c.GetMappedPathForHdrPath(kFile, mapped));
  ASSERT_FALSE(c.AddContainerItem(headerFor(kFile, kFlagContainer, 10), "/dest/big.img").IsError());
  EXPECT_TRUE(c.GetMappedPathForHdrPath(kFile, mapped));
  EXPECT_EQ(mapped, "/dest/big.img");
  CContainerConfig record;
  ASSERT_FALSE(c.GetFileExtentContainerConfigs().Query(kFile, record).IsError());
  EXPECT_EQ(record.m_mtime, 1000u);
  EXPECT_EQ(record.m_ctime, 2000u);
  EXPECT_EQ(record.m_atime, 3000u);
  EXPECT_EQ(record.GetFileSize(), 10u);
  EXPECT_EQ(record.m_totalExtents, 0u);
}

// One container file followed from its container item across its extents. Each row gives the
// container item's code, the extent count the index announced, the codes of the extents that
// arrive, and what the bookkeeping must end with.
TEST_F(ContainerTrackingTest, ContainersAreTrackedToCompletionAcrossExtents) {
  struct Step {
    int code;        // the extent's code as it ends
    bool record;     // expected: the caller records a result now (update false)
    int recordedAs;  // expected code after the call
  };
  struct Case {
    const char* what;
    bool addRecord;                // the container item was recorded in the store
    int containerCode;             // the container item's code
    unsigned long long extents;    // extent count of the index metadata
    std::vector<Step> steps;       // extents in arrival order
    unsigned long long processed;  // expected extents counted
    int resultCode;                // expected result code of the record
    bool anyFailed;                // expected failed flag
    bool complete;                 // expected AreAllExtentsRestoredForContainerFile
    bool restoreNext;              // expected ShouldRestoreCurrFileExtent for one more extent
    unsigned long long totalProc;  // expected companion total of processed extents
  };
  const Case cases[] = {
      {"three good extents: one success line, with the container's size",
       true,
       0,
       3,
       {{0, false, 0}, {0, false, 0}, {0, true, 0}},
       3,
       0,
       false,
       true,
       true,
       2},
      {"0, 5, 0: the failure is recorded once, the later extent is held",
       true,
       0,
       3,
       {{0, false, 0}, {5, true, 5}, {0, false, 0}},
       3,
       5,
       true,
       false,
       false,
       2},
      {"0, 5, 7: a second failure is held and counted",
       true,
       0,
       3,
       {{0, false, 0}, {5, true, 5}, {7, false, 7}},
       3,
       7,
       true,
       false,
       false,
       2},
      {"0, 0 of 3: not complete, nothing failed, no line yet",
       true,
       0,
       3,
       {{0, false, 0}, {0, false, 0}},
       2,
       0,
       false,
       false,
       true,
       0},
      {"a failed container is reported with its container item only",
       true,
       9,
       2,
       {{0, false, 0}, {0, false, 0}},
       2,
       9,
       false,
       false,
       false,
       1},
      {"a failed container's failed extents are held",
       true,
       9,
       2,
       {{6, false, 6}, {0, false, 0}},
       2,
       6,
       true,
       false,
       false,
       2},
      {"without an extent count from the index the last extent cannot complete the file",
       true,
       0,
       0,
       {{0, true, kErrGeneral}},
       1,
       0,
       false,
       false,
       true,
       0},
      {"an extent whose container was never recorded fails",
       false,
       0,
       2,
       {{0, true, kErrGeneral}},
       0,
       0,
       false,
       false,
       false,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FclRestore session;
    session.m_stats = new FsRestoreStatistics(1);
    FclRestoreUNIX& companion = *session.m_internal;
    QXFileHeader container = headerFor(kFile, kFlagContainer, 3ULL * 4096);
    if (c.addRecord) {
      ASSERT_FALSE(companion.AddContainerItem(container, "/dest/big.img").IsError());
      if (c.extents != 0) {
        ASSERT_FALSE(
            companion.UpdateContainerItemWithIdxMeta(std::string(kFile) + "/0", c.extents, 4096)
                .IsError());
      }
    }
    // The container item itself.
    companion.setEBLongRealPath(kFile);
    int code = c.containerCode;
    bool update = false;
    session.HandleRestoreFileUpdateForExtentBasedRestore(kFile, code, "", nullptr, "", &container,
                                                         update);
    EXPECT_EQ(update, c.containerCode == 0) << "container";
    // The extent count is known once the container's index metadata arrived.
    companion.SetContainerFileLastExtent(true);

    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("extent " + std::to_string(i + 1));
      const std::string path = ExtentNameConverter::GetExtentPath(kFile, i + 1);
      QXFileHeader extent = headerFor(path, kFlagExtent, 4096);
      companion.setEBLongRealPath(path);
      code = c.steps[i].code;
      update = true;
      session.HandleRestoreFileUpdateForExtentBasedRestore(path.c_str(), code, "", nullptr, "",
                                                           &extent, update);
      EXPECT_EQ(!update, c.steps[i].record);
      EXPECT_EQ(code, c.steps[i].recordedAs);
      // The one success line of a container file counts the whole file's size.
      if (c.steps[i].record && code == 0) {
        EXPECT_EQ(session.m_stats->getCurrFileSize(), 3u * 4096);
      }
    }

    unsigned long long processed = 0;
    bool failed = false;
    companion.GetProcessedExtentsForExtentPath(std::string(kFile) + "/9", processed, failed);
    EXPECT_EQ(processed, c.processed);
    EXPECT_EQ(failed, c.anyFailed);
    CContainerConfig record;
    if (c.addRecord) {
      ASSERT_FALSE(companion.GetFileExtentContainerConfigs().Query(kFile, record).IsError());
      EXPECT_EQ(record.m_resultCode, c.resultCode);
    }
    EXPECT_EQ(companion.AreAllExtentsRestoredForContainerFile(kFile), c.complete);
    EXPECT_EQ(companion.ShouldRestoreCurrFileExtent(std::string(kFile) + "/9"), c.restoreNext);
    EXPECT_EQ(companion.GetTotalProcExtents(), c.totalProc);
  }
}

TEST_F(ContainerTrackingTest, AnIncompleteContainerLogsItsTotals) {
  FclRestore session;
  FclRestoreUNIX& c = *session.m_internal;
  ASSERT_FALSE(c.AddContainerItem(headerFor(kFile, kFlagContainer, 3ULL * 4096), "/d").IsError());
  ASSERT_FALSE(c.UpdateContainerItemWithIdxMeta(std::string(kFile) + "/1", 3, 4096).IsError());
  for (int rc : {0, 5, 0}) {
    ASSERT_TRUE(c.HandleRestoreExtentUpdate(std::string(kFile) + "/1", rc));
  }
  LogCapture::clear();
  EXPECT_FALSE(c.AreAllExtentsRestoredForContainerFile(kFile));
  EXPECT_TRUE(
      LogCapture::contains("ExtentRestore: Total(3) processed(3) AnyExtentFailure(YES) rc(5)"));
  // A code of 0 on the container changes nothing; a non-zero one marks the file, not an extent.
  ASSERT_FALSE(c.AddContainerItem(headerFor(kFile, kFlagContainer, 4096), "/d").IsError());
  ASSERT_FALSE(c.UpdateContainerItemWithIdxMeta(std::string(kFile) + "/1", 1, 4096).IsError());
  ASSERT_TRUE(c.HandleRestoreExtentUpdate(std::string(kFile) + "/1", 0));
  EXPECT_TRUE(c.HandleRestoreContainerUpdate(kFile, 0));
  EXPECT_TRUE(c.AreAllExtentsRestoredForContainerFile(kFile));
  EXPECT_TRUE(c.HandleRestoreContainerUpdate(kFile, 4));
  unsigned long long processed = 0;
  bool failed = true;
  ASSERT_TRUE(c.GetProcessedExtentsForExtentPath(std::string(kFile) + "/1", processed, failed));
  EXPECT_FALSE(failed);
  EXPECT_FALSE(c.AreAllExtentsRestoredForContainerFile(kFile));
}

}  // namespace
