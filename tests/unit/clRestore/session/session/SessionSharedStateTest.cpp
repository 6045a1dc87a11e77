// State that the reader thread and the process thread share, driven from both at once: the
// statistics and the per-item state of the reader's item, and the job's first failure. The
// rounds repeat so that a ThreadSanitizer build sees the threads overlap.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FSRMessageTypes.h"
#include "FSRRecords.h"
#include "FclRestore.h"
#include "FclRestoreItemCodes.h"
#include "FclRestoreUNIX.h"
#include "FsRestoreStatistics.h"
#include "KySessionHarness.h"
#include "KyWait.h"
#include "QXFileHeader.h"
#include "events/KyJournal.h"

namespace {

class SessionSharedStateTest : public KyPumpedSessionHarness {};

constexpr long long kJobId = 4711;
// Options word with indexed results: every result also triggers a progress report.
constexpr unsigned long long kIndexedResults = 0x20;

}  // namespace

TEST_F(SessionSharedStateTest, ResultsOfTheProcessThreadNeverTakeTheReadersBytes) {
  constexpr int kItems = 400;    // items the reader restores
  constexpr int kReplies = 200;  // storage-side error reports the controller answers
  constexpr unsigned long long kSize = 1000;
  session = std::make_unique<FclRestore>();
  ASSERT_EQ(session->setUpForTest(controllerEnd.get(), storageEnd.get(), false), 1);
  connectJobClients(*session, kJobId);
  session->m_setParams = new FSRSetParams();
  session->m_setParams->options = kIndexedResults;
  session->m_stats->SetTimeIntervalToUpdate(0);  // a progress report with every result
  startPump();

  // The "reader": one item after the other, its size growing with each data buffer, then its
  // header report and its result, as the data path does.
  std::thread reader([&] {
    g_fclOnReaderThread = true;
    for (int i = 0; i < kItems; ++i) {
      QXFileHeader header;
      std::memset(static_cast<void*>(&header), 0, sizeof header);
      const std::string name = "/item" + std::to_string(i);
      std::snprintf(header.h_filename, sizeof header.h_filename, "%s", name.c_str());
      header.h_size = kSize;
      session->sendRestoreItem(&header);
      for (unsigned long long done = 250; done <= kSize; done += 250) {
        session->m_stats->setCurrFileSize(done);
      }
      session->HandleRestoreFileUpdate(name.c_str(), fclitem::kCodeSuccess, nullptr, std::string());
    }
  });
  // Meanwhile the controller answers error reports: the process thread records those items.
  FSRErrorReport reply;
  reply.path = const_cast<char*>("/reported");
  for (int i = 0; i < kReplies; ++i) {
    ASSERT_TRUE(controller->sendRecord(FSR_MSG_ERROR_REPORT_7_0, reply));
  }
  reader.join();
  FSRMetaDataFolder folder;
  ASSERT_TRUE(controller->sendRecord(FSR_GET_META_DATA_FOLDER, folder));
  ASSERT_TRUE(controller->waitForType(FSR_GET_META_DATA_FOLDER_REPLY, 30000));
  stopPump();

  FsRestoreStatistics& stats = *session->m_stats;
  EXPECT_EQ(stats.getNumFilesSucceeded(), static_cast<unsigned long long>(kItems));
  EXPECT_EQ(stats.getNumBytesSucceeded(), kItems * kSize) << "bytes went to another item";
  EXPECT_EQ(stats.getNumFilesFailed(), static_cast<unsigned long long>(kReplies));
  EXPECT_EQ(stats.getNumBytesFailed(), 0u) << "a reported item took the reader's bytes";
}

TEST_F(SessionSharedStateTest, TheFirstFailureKeepsItsReasonAndCauseAgainstASecondThread) {
  struct Failure {
    const char* reason;
    unsigned int cause;
  };
  const Failure failures[2] = {{"Restore: the reader failed", 0x1700000A},
                               {"Restore: the processor failed", 0x1700003B}};
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    KyJournal::clear();
    FclRestore s;
    ASSERT_EQ(s.setUpForTest(controllerEnd.get(), storageEnd.get(), false), 1);
    connectJobClients(s, kJobId);
    std::atomic<int> ready{0};
    auto fail = [&](const Failure& f) {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      s.failJob(f.reason, f.cause);
    };
    std::thread a(fail, failures[0]);
    std::thread b(fail, failures[1]);
    a.join();
    b.join();

    const std::string reason = s.jobFailureReason();
    const auto causes = KyJournal::recordsOf(KY_JOURNAL_JOBS, "setPendingCause");
    ASSERT_EQ(causes.size(), 1u) << "only the first failure sets its cause";
    const Failure& first = reason == failures[0].reason ? failures[0] : failures[1];
    EXPECT_EQ(reason, first.reason);
    EXPECT_EQ(causes[0].id, first.cause) << "the cause of one failure paired with another's reason";
    EXPECT_EQ(s.m_jobFailed.load(), 1);
    EXPECT_TRUE(s.IsStopMsgSent());
    // A later failure is logged and changes nothing.
    EXPECT_FALSE(s.failJob("Restore: a consequence", 0x17000046));
    EXPECT_EQ(s.jobFailureReason(), first.reason);
    EXPECT_EQ(KyJournal::recordsOf(KY_JOURNAL_JOBS, "setPendingCause").size(), 1u);
  }
}

TEST_F(SessionSharedStateTest, AFailureWhoseCallerStopsTheJobLaterIsTheFirstAndStopsNothingYet) {
  KyJournal::clear();
  FclRestore s;
  ASSERT_EQ(s.setUpForTest(controllerEnd.get(), storageEnd.get(), false), 1);
  connectJobClients(s, kJobId);
  // A set-up failure still has its reply to send: its reason and cause are the job's, and the
  // loops run on until the caller stops them.
  EXPECT_TRUE(s.failJob("Restore: Destination directory is not empty.", 0x1700001D,
                        FclRestore::JobStop::ByCaller));
  EXPECT_EQ(s.m_processTerminate.load(), 0);
  EXPECT_FALSE(s.IsStopMsgSent());
  // What follows from it stops the job and keeps the first reason and cause.
  EXPECT_FALSE(s.failJob("Restore: a consequence", 0x17000046));
  EXPECT_EQ(s.jobFailureReason(), "Restore: Destination directory is not empty.");
  const auto causes = KyJournal::recordsOf(KY_JOURNAL_JOBS, "setPendingCause");
  ASSERT_EQ(causes.size(), 1u);
  EXPECT_EQ(causes[0].id, 0x1700001Du);
  EXPECT_NE(s.m_processTerminate.load(), 0);
  EXPECT_TRUE(s.IsStopMsgSent());
}

// The flags of the data path that both threads touch: the first progress report alone carries
// the announced count whichever thread fills it; the reader records a partial success and reads
// the archive's state and the cache-database mode while the process thread opens and closes
// archives and the seek handler switches that mode on.
TEST_F(SessionSharedStateTest, TheDataPathFlagsOfBothThreadsKeepEveryUpdate) {
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    FclRestore s;
    s.m_initData = new FSRInitData();
    s.m_initData->numFiles = 7;
    s.m_internal->SetDistributedRestore(true);  // progress then names the archive's consumer
    std::atomic<int> ready{0};
    auto start = [&] {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
    };
    uint64_t announcedByReader = 0;
    bool cacheSeen = false;
    std::thread reader([&] {
      g_fclOnReaderThread = true;
      start();
      FSRProgressReport_5_9 report;
      s.PopulateRestoreProgress_5_9(0, report);
      announcedByReader = report.filesToRestore;
      s.reportPartialSuccess();
      cacheSeen = s.IsCacheDBRestore();
    });
    start();
    FSRProgressReport_5_9 report;
    s.PopulateRestoreProgress_5_9(0, report);
    s.m_archiveOpen = 1;  // as the open-archive handler does
    s.m_internal->SetCacheDBRestore(true);
    s.m_archiveOpen = 0;  // and the close
    reader.join();
    EXPECT_EQ(announcedByReader + report.filesToRestore, 7u) << "the count went out twice or never";
    EXPECT_EQ(static_cast<int>(s.m_partialSuccess), 1);
    EXPECT_TRUE(s.IsCacheDBRestore());
    static_cast<void>(cacheSeen);
  }
}

// The progress marks of the statistics are stored by whichever thread reports progress.
TEST_F(SessionSharedStateTest, TheStatisticsProgressMarksTakeBothThreadsReports) {
  FsRestoreStatistics stats(100);
  stats.switchMultiThreadModeOn();
  constexpr int kItems = 200;
  std::thread reader([&] {
    for (int i = 0; i < kItems; ++i) {
      stats.setCurrFileSize(70000);
      stats.fileSucceeded();
      stats.updatePercentDone();
      stats.updateNumBytesDone();
    }
  });
  for (int i = 0; i < kItems; ++i) {
    stats.fileFailed();
    stats.updatePercentDone();
    stats.updateNumBytesDone();
    stats.SetTimeIntervalToUpdate(0);
  }
  reader.join();
  stats.updatePercentDone();
  stats.updateNumBytesDone();
  EXPECT_FALSE(stats.timeToUpdateByFiles());
  EXPECT_FALSE(stats.timeToUpdateByBytes());
  EXPECT_EQ(stats.getPercentDone(), 400u);
}
