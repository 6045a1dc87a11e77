// Progress and item reports: both progress records filled from the statistics, the current
// item's record, what reaches the controller, time-driven reports and the job progress of a
// block-level live restore.
#include <string>
#include <vector>

#include "QXFileHeader.h"
#include "SeekFixture.h"
#include "events/KyJournal.h"
#include "foundation/KyClock.h"

namespace {

class ProgressReportTest : public SeekFixture {
 protected:
  // Statistics of three succeeded items (60 bytes, 15 compressed), one skipped and two failed,
  // with an item of 100 bytes (50 compressed) in progress.
  static void fillStatistics(FsRestoreStatistics& stats) {
    for (unsigned long long size : {10ULL, 20ULL, 30ULL}) {
      stats.setCurrFileSize(size);
      stats.setCurrFileCompSize(5);
      stats.fileSucceeded();
    }
    stats.setCurrFileSize(7);
    stats.fileSkipped();
    stats.setCurrFileSize(1);
    stats.fileFailed();
    stats.setCurrFileSize(1);
    stats.fileFailed();
    stats.setCurrFileSize(100);
    stats.setCurrFileCompSize(50);
  }

  // Decodes every recorded controller message of `type`.
  template <class Record>
  std::vector<Record> sentToController(unsigned long type, std::vector<std::string>* names) {
    std::vector<Record> out;
    for (const KyRecordedMessage& m : controller->messages()) {
      if (m.type != type) continue;
      kysDatabuf_v2 buffer;
      CZuError e = CKyNetwork::DecodeMessage(m.type, m.body.data(), m.body.size(), &buffer);
      EXPECT_FALSE(e.IsError()) << e.AsString();
      if (e.IsError()) continue;
      const Record* r = reinterpret_cast<const Record*>(buffer.getDataBuffer());
      out.push_back(*r);
      if (names) names->push_back(textOf(*r));
      out.back() = clearTexts(out.back());
      controllerEnd->FreeReceivedMessage(m.type, &buffer);
    }
    return out;
  }
  static std::string textOf(const FSRRestoreItem& r) { return r.name ? r.name : "<null>"; }
  static std::string textOf(const FSRProgressReport_5_9& r) {
    return r.subclientName ? r.subclientName : "<null>";
  }
  static std::string textOf(const FSRProgressReport_11_14& r) { return textOf(r.report5_9); }
  // The decoded texts go with the decoded message: the copies keep none.
  static FSRRestoreItem clearTexts(FSRRestoreItem r) {
    r.name = nullptr;
    return r;
  }
  static FSRProgressReport_5_9 clearTexts(FSRProgressReport_5_9 r) {
    r.subclientName = nullptr;
    return r;
  }
  static FSRProgressReport_11_14 clearTexts(FSRProgressReport_11_14 r) {
    r.report5_9 = clearTexts(r.report5_9);
    return r;
  }

  // Makes every message sent so far visible in the controller's recording: the session's sends
  // are in order on one connection, so a last message marks the end.
  void flushController() {
    const std::size_t marks = controller->countOf(FSR_MSG_REBOOT_NEEDED);
    ASSERT_EQ(session->sendMsgToFIR(FSR_MSG_REBOOT_NEEDED), 1);
    ASSERT_TRUE(controller->waitForType(FSR_MSG_REBOOT_NEEDED, 10000, marks + 1));
  }
};

// What each report form carries, by session kind.
struct PopulateCase {
  const char* name;
  bool distributed;         // the companion's distributed-restore flag
  bool progressSent;        // the first report was already filled
  bool sibling;             // the session runs in the sibling virtual-server restore process
  unsigned long appType;    // the init data's application type
  bool liveRestore;         // block-level live restore
  int final;                // the final report
  uint64_t sequence;        // expected word 0
  uint64_t filesToRestore;  // expected files to restore
  const char* jobCall;      // expected job-manager progress call, "" for none
  long long jobProgress;    // what that call added (add) or set (update)
};

class ProgressPopulateTest : public ProgressReportTest,
                             public ::testing::WithParamInterface<PopulateCase> {};

TEST_P(ProgressPopulateTest, BothFormsAreFilledFromTheStatistics) {
  const PopulateCase& c = GetParam();
  FclRestore& s = makeSession();
  delete s.m_stats;
  s.m_stats = new FsRestoreStatistics(40);
  fillStatistics(*s.m_stats);
  s.m_stats->ObjectProcessed();
  s.m_stats->ObjectProcessed();
  // No archive is open in a distributed restore: its consumer id is then 0.
  s.m_archiveOpen = c.distributed ? 0 : 1;
  s.m_internal->SetDistributedRestore(c.distributed);
  s.m_internal->SetSiblingProcess(c.sibling);
  s.m_internal->SetFsBlockLevelLiveRestore(c.liveRestore);
  s.m_initData->appType = c.appType;
  s.m_progressSent = c.progressSent ? 1 : 0;

  FSRProgressReport_5_9 report;
  ASSERT_EQ(s.PopulateRestoreProgress_5_9(c.final, report), 1);
  EXPECT_EQ(report.sequenceNumber, c.sequence);
  EXPECT_EQ(report.jobId, static_cast<uint64_t>(kJobId));
  EXPECT_STREQ(report.subclientName, "subclientA");
  EXPECT_EQ(report.filesToRestore, c.filesToRestore);
  EXPECT_EQ(report.filesSucceeded, 3u);
  EXPECT_EQ(report.filesSkipped, 1u);
  EXPECT_EQ(report.filesFailed, 2u);
  EXPECT_EQ(report.compressedBytes, 15u + 50u);
  EXPECT_EQ(report.bytes, 60u + 100u);
  EXPECT_EQ(report.finalFlag, static_cast<uint32_t>(c.final));
  EXPECT_EQ(s.m_progressSent, 1);

  const std::vector<KyJournalRecord> adds = KyJournal::recordsOf(KY_JOURNAL_JOBS, "addJobProgress");
  const std::vector<KyJournalRecord> sets =
      KyJournal::recordsOf(KY_JOURNAL_JOBS, "updateJobProgress");
  const std::string call = c.jobCall;
  EXPECT_EQ(adds.size(), call == "addJobProgress" ? 1u : 0u);
  EXPECT_EQ(sets.size(), call == "updateJobProgress" ? 1u : 0u);
  if (!call.empty()) {
    const std::vector<KyJournalRecord>& made = call == "addJobProgress" ? adds : sets;
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].jobId, static_cast<unsigned long long>(kJobId));
    EXPECT_EQ(made[0].number(call == "addJobProgress" ? "added" : "progress"), c.jobProgress);
    // The same record is in the job-manager journal file.
    bool inFile = false;
    for (const std::string& line : KyTestEnv::readLines(env.jobJournalPath())) {
      inFile = inFile || line == made[0].line;
    }
    EXPECT_TRUE(inFile) << made[0].line;
  }

  // The extended form repeats the same values (the first-report flag is now set) and adds the
  // statistics' objects and files to restore.
  s.m_progressSent = c.progressSent ? 1 : 0;
  FSRProgressReport_11_14 extended;
  ASSERT_EQ(s.PopulateRestoreProgress_11_14(c.final, extended), 1);
  EXPECT_EQ(extended.report5_9.sequenceNumber, c.sequence);
  EXPECT_EQ(extended.report5_9.filesToRestore, c.filesToRestore);
  EXPECT_EQ(extended.report5_9.bytes, 160u);
  EXPECT_EQ(extended.report5_9.finalFlag, static_cast<uint32_t>(c.final));
  EXPECT_EQ(extended.objectsProcessed, 2u);
  EXPECT_EQ(extended.filesToRestore, 40u);
  EXPECT_EQ(extended.spare1 + extended.spare2 + extended.spare3, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ProgressPopulateTest,
    ::testing::Values(
        // The first report carries the count the init data announced, later ones 0.
        PopulateCase{"firstReport", false, false, false, 29, false, 0, 77, 12, "", 0},
        PopulateCase{"laterReport", false, true, false, 29, false, 0, 77, 0, "", 0},
        PopulateCase{"finalReport", false, true, false, 29, false, 1, 77, 0, "", 0},
        // The sibling virtual-server process counts type 106 from the statistics.
        PopulateCase{"siblingType106", false, false, true, 106, false, 0, 77, 40, "", 0},
        PopulateCase{"siblingOtherType", false, false, true, 29, false, 0, 77, 12, "", 0},
        PopulateCase{"distributedNoArchive", true, false, false, 29, false, 0, 0, 12, "", 0},
        // A live restore approximates the job's progress and counts the finished items at the end.
        PopulateCase{"liveRestore", false, false, false, 29, true, 0, 77, 0, "addJobProgress", 20},
        PopulateCase{"liveRestoreFinal", false, true, false, 29, true, 1, 77, 6,
                     "updateJobProgress", 100}),
    [](const ::testing::TestParamInfo<PopulateCase>& row) { return std::string(row.param.name); });

TEST_F(ProgressReportTest, TheCurrentItemKeepsBothEndsOfALongName) {
  FclRestore& s = makeSession();
  auto* factory = new OptionsOnlyFactory(0);
  factory->setErrCode(0x1700005B);
  s.m_factory = factory;
  s.m_restoreItem = new FSRRestoreItem();
  s.m_restoreItem->name = new char[1024];
  s.m_restoreItem->name[0] = '\0';

  struct Row {
    std::size_t length;  // name length
    uint64_t mode;       // item mode
  };
  for (const Row row :
       {Row{1, 0100644}, Row{1023, 040755}, Row{1024, 0100644}, Row{1027, 0120777}}) {
    SCOPED_TRACE(row.length);
    std::string name(row.length, 'x');
    for (std::size_t i = 0; i < row.length; ++i) name[i] = static_cast<char>('a' + i % 26);
    QXFileHeader header;
    header.h_mode = row.mode;
    header.h_mtime = 1600000000 + row.length;
    header.h_size = row.length * 3;
    std::snprintf(header.h_filename, sizeof header.h_filename, "%s", name.c_str());

    ASSERT_EQ(s.sendRestoreItem(&header), 1);
    const std::string expected =
        row.length < 1024 ? name : name.substr(0, 508) + "..." + name.substr(row.length - 508);
    EXPECT_EQ(std::string(s.m_restoreItem->name), expected);
    EXPECT_EQ(s.m_restoreItem->isDirectory, row.mode & 0x4000);
    EXPECT_EQ(s.m_restoreItem->mtime, header.h_mtime);
    EXPECT_EQ(s.m_restoreItem->size, header.h_size);
    EXPECT_EQ(s.m_restoreItem->word4, 1u);
    EXPECT_EQ(s.m_restoreItem->errorCode, 0x1700005Bu);
    EXPECT_EQ(s.m_restoreItem->word6, 0u);
  }
  // Nothing is sent while the record is only refreshed.
  flushController();
  EXPECT_EQ(controller->countOf(FSR_MSG_RESTORE_ITEM), 0u);
}

TEST_F(ProgressReportTest, AReportSendsTheItemThenTheProgressAndStoresThePercentage) {
  struct Row {
    bool distributed;
    unsigned long factoryOptions;  // 0x800: no current item, no stored percentage
    const char* itemName;          // expected name on the wire
    uint64_t sequence;             // expected word 0 of the progress record
  };
  for (const Row row : {Row{false, 0, "/data/file", 77}, Row{true, 0, "0|/data/file", 0},
                        Row{false, 0x800, "/data/file", 77}}) {
    SCOPED_TRACE(row.itemName + std::to_string(row.factoryOptions));
    SetUp();
    FclRestore& s = makeSession();
    s.m_factory = new OptionsOnlyFactory(row.factoryOptions);
    delete s.m_stats;
    s.m_stats = new FsRestoreStatistics(4);
    fillStatistics(*s.m_stats);  // 5 of 4 finished: 125 percent, uncapped
    s.m_internal->SetDistributedRestore(row.distributed);
    if (row.distributed) s.m_archiveOpen = 0;
    s.m_restoreItem = new FSRRestoreItem();
    s.m_restoreItem->name = new char[1024];
    QXFileHeader header;
    header.h_mode = 0100600;
    header.h_mtime = 1234;
    header.h_size = 99;
    std::snprintf(header.h_filename, sizeof header.h_filename, "/data/file");
    ASSERT_EQ(s.sendRestoreItem(&header), 1);
    ASSERT_TRUE(s.m_stats->timeToUpdateByFiles());

    EXPECT_EQ(s.updateRestoreProgress(0), 1);
    flushController();

    const std::vector<unsigned long> expectedOrder = {FSR_MSG_RESTORE_ITEM, FSR_MSG_PROGRESS_REPORT,
                                                      FSR_MSG_REBOOT_NEEDED};
    EXPECT_EQ(controller->types(), expectedOrder);
    std::vector<std::string> names;
    const auto items = sentToController<FSRRestoreItem>(FSR_MSG_RESTORE_ITEM, &names);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(names[0], row.itemName);
    EXPECT_EQ(items[0].mtime, 1234u);
    EXPECT_EQ(items[0].size, 99u);
    EXPECT_EQ(items[0].word4, 1u);
    // The session's own record keeps the plain name.
    EXPECT_STREQ(s.m_restoreItem->name, "/data/file");

    std::vector<std::string> subclients;
    const auto reports =
        sentToController<FSRProgressReport_5_9>(FSR_MSG_PROGRESS_REPORT, &subclients);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(subclients[0], "subclientA");
    EXPECT_EQ(reports[0].sequenceNumber, row.sequence);
    EXPECT_EQ(reports[0].filesToRestore, 12u);
    EXPECT_EQ(reports[0].filesSucceeded, 3u);
    EXPECT_EQ(reports[0].bytes, 160u);
    EXPECT_EQ(reports[0].finalFlag, 0u);
    // The percentage is stored unless the factory's options say otherwise.
    EXPECT_EQ(s.m_stats->timeToUpdateByFiles(), row.factoryOptions == 0x800);
    session.reset();
  }
}

TEST_F(ProgressReportTest, TheExtendedReportGoesOutAsItsOwnMessage) {
  FclRestore& s = makeSession();
  fillStatistics(*s.m_stats);
  s.m_stats->ObjectProcessed();
  EXPECT_EQ(s.SendRestoreProgress_11_14(1), 1);
  flushController();
  std::vector<std::string> subclients;
  const auto reports =
      sentToController<FSRProgressReport_11_14>(FSR_MSG_PROGRESS_REPORT_11_14, &subclients);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(subclients[0], "subclientA");
  EXPECT_EQ(reports[0].report5_9.filesToRestore, 12u);
  EXPECT_EQ(reports[0].report5_9.filesFailed, 2u);
  EXPECT_EQ(reports[0].report5_9.compressedBytes, 65u);
  EXPECT_EQ(reports[0].report5_9.finalFlag, 1u);
  EXPECT_EQ(reports[0].objectsProcessed, 1u);
  EXPECT_EQ(reports[0].filesToRestore, 0u);
  EXPECT_EQ(controller->countOf(FSR_MSG_PROGRESS_REPORT), 0u);
}

// Item results send progress only when the update interval has passed, and at most one report
// goes out per interval however many items finish.
TEST_F(ProgressReportTest, TimeDrivenReportsGoOutAtMostOncePerInterval) {
  ManualClock clock;
  ScopedKyClock useClock(&clock);
  FclRestore& s = makeSession();
  s.m_setParams->options = 0x20;
  s.m_restoreItem = new FSRRestoreItem();
  s.m_restoreItem->name = new char[1024];
  std::snprintf(s.m_restoreItem->name, 1024, "/data/item");

  struct Step {
    long long advanceSeconds;  // clock moves first
    int items;                 // then this many items finish
    std::size_t reportsAfter;  // progress reports sent in all
  };
  const std::vector<Step> steps = {
      {0, 3, 1},    // the first result reports at once; the two after it do not
      {299, 2, 1},  // still inside the interval
      {1, 4, 2},    // the interval has passed: one more report
      {150, 1, 2}, {150, 1, 3},
  };
  int n = 0;
  for (const Step& step : steps) {
    clock.advance(step.advanceSeconds * 1000);
    for (int i = 0; i < step.items; ++i) {
      const std::string path = "/data/skipped" + std::to_string(++n);
      s.HandleRestoreFileUpdate(path.c_str(), 0x17000040, nullptr, std::string());
    }
    flushController();
    EXPECT_EQ(controller->countOf(FSR_MSG_PROGRESS_REPORT), step.reportsAfter)
        << "after item " << n;
  }
  EXPECT_EQ(controller->countOf(FSR_MSG_RESTORE_ITEM), 3u);
  EXPECT_EQ(s.m_stats->getNumFilesSkipped(), 11u);
  // Only the first report announces the files to restore.
  const auto reports = sentToController<FSRProgressReport_5_9>(FSR_MSG_PROGRESS_REPORT, nullptr);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].filesToRestore, 12u);
  EXPECT_EQ(reports[0].filesSkipped, 1u);
  EXPECT_EQ(reports[1].filesToRestore, 0u);
  EXPECT_EQ(reports[1].filesSkipped, 6u);
  EXPECT_EQ(reports[2].filesSkipped, 11u);
}

}  // namespace
