// Set parameters and source paths through the pump: the destination and options the factory is
// built with, the archive compatibility word, the table's order, converted Windows paths, the
// refusal of entries that do not fit the table, and a failed size check.
#include <cstring>
#include <string>
#include <vector>

#include "FsRestoreObjectsFactory.h"
#include "KYVIVolumeUnixFactory.h"
#include "ParamsFixture.h"

namespace {

std::vector<std::string> pathsOf(FsRestoreObjectsFactory& factory) {
  std::vector<std::string> out;
  for (int i = 0; i < factory.getNumSrcPaths(); ++i) {
    const FSRSrcPath& entry = factory.getSrcPaths()[i];
    out.push_back(std::string(entry.path ? entry.path : "<null>") + "#" +
                  std::to_string(static_cast<long long>(entry.index)));
  }
  return out;
}

}  // namespace

using SetParamsAndPathsTest = ParamsFixture;

TEST_F(SetParamsAndPathsTest, DestinationOptionsAndCompatibilityWordReachTheFactory) {
  env.setSetting("FileSystemAgent", "isRestoreAsSparseFile", "Yes");
  env.writeJobFile(41, {{"xmlOptions", jobXml()}});
  FclRestore& s = makeSession(41);
  startPump();

  ASSERT_TRUE(controller->sendRecord(FSR_MSG_SET_PARAMS, params("  /r/d", 0x8 | 0x20, 2)));
  ASSERT_TRUE(controller->sendRecord(FSR_MSG_SRC_PATH, srcPath(0, "/data/a")));
  ASSERT_TRUE(controller->sendRecord(FSR_MSG_SRC_PATH, srcPath(1, "/data/b", 1)));
  ASSERT_TRUE(logged("Strip Level = 1 Source Path = /data/b"));
  stopPump();

  EXPECT_TRUE(LogCapture::contains("Options=28, numSrcPaths=2, destDir='  /r/d'"));
  EXPECT_TRUE(LogCapture::contains("Registry key isRestoreAsSparseFile set to 'y'."));
  EXPECT_STREQ(s.m_setParams->destination, "/r/d");
  // Destination id 0 ends as the message's text, blanks included.
  EXPECT_EQ(s.m_destPathsById[0], "  /r/d");
  EXPECT_EQ(s.m_setParams->options, 0x8u | 0x20u | 0x2000000u);
  // Neither synthetic full, nor no-results, nor ACL-only; no raw-device data for file types.
  EXPECT_EQ(s.m_archive->storedOptions(), 0x10u);
  ASSERT_NE(s.m_factory, nullptr);
  EXPECT_NE(dynamic_cast<KYVIVolumeUnixFactory*>(s.m_factory), nullptr);
  EXPECT_EQ(s.m_factory->getOptions(), 0x8u | 0x20u | 0x2000000u);
  EXPECT_STREQ(s.m_factory->getDestDir(), "/r/d");
  EXPECT_EQ(pathsOf(*s.m_factory), (std::vector<std::string>{"/data/a#0", "/data/b#1"}));
  EXPECT_EQ(s.m_factory->getSrcPaths()[1].stripLevel, 1u);
  EXPECT_EQ(s.m_srcPaths, s.m_factory->getSrcPaths());
  // The results file is begun, and folder times are kept for the restore's end.
  EXPECT_EQ(KyTestEnv::readLines(resultsDir(41) + "/restore.out"),
            (std::vector<std::string>{"BeginIndexedRestore pid:" + std::to_string(getpid())}));
  EXPECT_TRUE(s.IsTimestampRestoreEnabled());
  EXPECT_EQ(controller->countOf(FSR_MSG_FAILURE), 0u);
}

TEST_F(SetParamsAndPathsTest, SourceTablesReachTheFactoryConvertedAndInSearchOrder) {
  struct Case {
    const char* name;
    unsigned long long options;
    std::vector<std::pair<unsigned long long, const char*>> paths;  // index, path, in send order
    std::vector<std::string> expected;                              // factory table, path#index
  };
  const Case cases[] = {
      {"sorted", 0x8, {{0, "/b"}, {1, "/a"}, {2, "/Z"}}, {"/Z#2", "/a#1", "/b#0"}},
      // A parent sorts before its children and before a sibling that shares its prefix.
      {"components", 0x8, {{0, "/b-c"}, {1, "/b/d"}, {2, "/b"}}, {"/b#2", "/b/d#1", "/b-c#0"}},
      {"windows", 0x8, {{0, "D:\\data\\x"}}, {"/D:/data/x#0"}},
      {"synthetic full keeps Windows paths", 0x200, {{0, "D:\\data\\x"}}, {"D:\\data\\x#0"}},
      // The last index builds the factory whatever the order of arrival.
      {"last first", 0x8, {{1, "/y"}}, {"<null>#0", "/y#1"}},
  };
  long long job = 500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::clear();
    env.writeJobFile(++job, {{"xmlOptions", jobXml()}});
    FclRestore& s = makeSession(job);
    const unsigned long long count = std::string(c.name) == "last first" ? 2 : c.paths.size();
    startPump();
    ASSERT_TRUE(controller->sendRecord(FSR_MSG_SET_PARAMS, params("/r", c.options, count)));
    for (const auto& p : c.paths) {
      ASSERT_TRUE(controller->sendRecord(FSR_MSG_SRC_PATH, srcPath(p.first, p.second)));
    }
    ASSERT_TRUE(
        kyEventually([&] { return LogCapture::count("Strip Level = ") == c.paths.size(); }));
    stopPump();
    ASSERT_NE(s.m_factory, nullptr);
    EXPECT_EQ(pathsOf(*s.m_factory), c.expected);
    EXPECT_TRUE(s.isCaseSensitive());
    session.reset();
  }
}

TEST_F(SetParamsAndPathsTest, EntriesThatDoNotFitTheTableAreRejectedWithTheFailureReply) {
  struct Case {
    const char* name;
    unsigned long long count;        // source paths announced
    std::vector<FSRSrcPath> before;  // accepted first
    FSRSrcPath rejected;             // then this one
    const char* reason;              // text of the log line
  };
  const Case cases[] = {
      {"index = count", 2, {}, srcPath(2, "/x"), "has an index outside the source-path table"},
      {"negative index",
       2,
       {},
       srcPath(0xFFFFFFFFull, "/x"),
       "has an index outside the source-path table"},
      {"high word ignored, low word outside",
       2,
       {},
       srcPath(0x100000005ull, "/x"),
       "has an index outside the source-path table"},
      {"no table", 0, {}, srcPath(0, "/x"), "arrived without a source-path table"},
      {"after the factory",
       1,
       {srcPath(0, "/a")},
       srcPath(0, "/late"),
       "arrived after the objects factory was built"},
  };
  long long job = 600;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::clear();
    env.writeJobFile(++job, {{"xmlOptions", jobXml()}});
    FclRestore& s = makeSession(job);
    const size_t repliesBefore = controller->countOf(FSR_MSG_FAILURE);
    startPump();
    ASSERT_TRUE(controller->sendRecord(FSR_MSG_SET_PARAMS, params("/r", 0x8, c.count)));
    for (const FSRSrcPath& p : c.before) ASSERT_TRUE(controller->sendRecord(FSR_MSG_SRC_PATH, p));
    ASSERT_TRUE(controller->sendRecord(FSR_MSG_SRC_PATH, c.rejected));
    ASSERT_TRUE(controller->waitForType(FSR_MSG_FAILURE, 10000, repliesBefore + 1));
    stopPump();
    EXPECT_TRUE(LogCapture::contains(std::string(c.reason))) << c.reason;
    EXPECT_TRUE(LogCapture::contains("rejected"));
    EXPECT_EQ(controller->countOf(FSR_MSG_FAILURE), repliesBefore + 1);
    // Nothing was written for the refused entry, and the job goes on.
    EXPECT_EQ(LogCapture::count("Strip Level = "), c.before.size());
    EXPECT_EQ(s.m_jobFailed.load(), 0);
    if (s.m_factory) {
      EXPECT_EQ(pathsOf(*s.m_factory), std::vector<std::string>{"/a#0"});
    }
    session.reset();
  }
}

TEST_F(SetParamsAndPathsTest, FailedSizeCheckEndsTheJobWithItsReasonCauseAndReply) {
  env.writeJobFile(44, {{"xmlOptions", jobXml()}});
  FclRestore& s = makeSession(44);
  // A reserved option string without the snap-job list: the size check cannot succeed.
  s.m_initData->reserved = strdup("IsHadoopRestore=0");
  startPump();
  ASSERT_TRUE(controller->sendRecord(FSR_MSG_SET_PARAMS, params("/r", 0x8, 1)));
  ASSERT_TRUE(controller->sendRecord(FSR_MSG_SRC_PATH, srcPath(0, "/dev/sdz1")));
  ASSERT_TRUE(controller->waitForType(FSR_MSG_FAILURE, 10000));
  ASSERT_EQ(loop.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  loop.get();

  EXPECT_TRUE(LogCapture::contains("Doing Size check[IsHadoopRestore=0]"));
  EXPECT_TRUE(LogCapture::contains(
      "Error: One of the destination volumes is smaller than the source volume OR DoSizeCheck() "
      "failed"));
  // The reason says why the check failed.
  EXPECT_STREQ(s.m_jobFailureReason,
               "Restore: SizeCheck failed: the job's options hold no snapshot list (SnapJobList)");
  EXPECT_EQ(s.m_jobFailed.load(), 1);
  const std::vector<std::string> causes = journal("setPendingCause");
  ASSERT_EQ(causes.size(), 1u);
  EXPECT_NE(causes[0].find("\"idHex\":\"0x1C00002E\""), std::string::npos) << causes[0];
  EXPECT_EQ(controller->countOf(FSR_MSG_FAILURE), 1u);
  // The fatal end asked the storage side to stop (through the archive reader once one is in use).
  EXPECT_TRUE(s.IsStopMsgSent());
  EXPECT_FALSE(LogCapture::contains("Size Check went through"));
}

// A later set-parameters message whose table is refused leaves the record with the count of the
// table the session still holds (its own, or the factory's), which finalize hands to the share
// unmount with the table: never the refused count from the wire.
TEST_F(SetParamsAndPathsTest, ARefusedSecondTableLeavesTheHeldTablesCount) {
  struct Case {
    const char* name;
    unsigned long long first;  // the first message's count
    bool factory;              // the first table's last entry arrives (the factory takes it)
  };
  const Case cases[] = {{"before the factory", 2, false}, {"after the factory", 1, true}};
  long long job = 700;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env.writeJobFile(++job, {{"xmlOptions", jobXml()}});
    FclRestore& s = makeSession(job);
    startPump();
    ASSERT_TRUE(controller->sendRecord(FSR_MSG_SET_PARAMS, params("/r", 0x8, c.first)));
    if (c.factory) {
      ASSERT_TRUE(controller->sendRecord(FSR_MSG_SRC_PATH, srcPath(0, "/a")));
      ASSERT_TRUE(logged("Strip Level = "));
    }
    ASSERT_TRUE(controller->sendRecord(FSR_MSG_SET_PARAMS, params("/r", 0x8, 1ull << 40)));
    ASSERT_TRUE(logged("Could not alloc memory for restore pathnames"));
    stopPump();
    EXPECT_EQ(s.m_setParams->numSrcPaths, c.first);
    EXPECT_EQ(s.heldSrcPathCount(), c.first);
    session.reset();
  }
}
