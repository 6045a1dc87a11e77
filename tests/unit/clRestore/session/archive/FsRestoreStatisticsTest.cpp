// The restore statistics: counters, the percentage and the three update tests.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "FsRestoreStatistics.h"
#include "foundation/KyClock.h"

namespace {

// What the counters read after a sequence of operations.
struct Totals {
  // The order matters: read() and the expected values of each case fill these fields by position.
  // They share one type, so a field added or moved in only one place would shift the numbers
  // without a compile error.
  unsigned long long currFileNum, files, succeeded, skipped, failed;
  unsigned long long bytes, bytesSucceeded, compSucceeded, bytesSkipped, bytesFailed;
  unsigned long long currSize, currCompSize, percent;
};

Totals read(FsRestoreStatistics& s) {
  return {s.getCurrFileNum(),       s.getNumFiles(),
          s.getNumFilesSucceeded(), s.getNumFilesSkipped(),
          s.getNumFilesFailed(),    s.getNumBytes(),
          s.getNumBytesSucceeded(), s.getNumCompBytesSucceeded(),
          s.getNumBytesSkipped(),   s.getNumBytesFailed(),
          s.getCurrFileSize(),      s.getCurrFileCompSize(),
          s.getPercentDone()};
}

struct CounterCase {
  const char* name;
  unsigned long announced;                        // files to restore
  std::function<void(FsRestoreStatistics&)> run;  // what happens
  Totals expected;
};

TEST(FsRestoreStatistics, CountersAndPercentage) {
  const std::vector<CounterCase> cases = {
      {"nothing announced: 100 from the start",
       0,
       [](FsRestoreStatistics&) {},
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 100}},
      {"two announced, three succeeded: 150",
       2,
       [](FsRestoreStatistics& s) {
         // Each success moves the current sizes into the totals and clears them, so they are set
         // again every round: 3 x 10 = 30 bytes and 3 x 4 = 12 compressed. The percentage is 3 of
         // 2, or 150, and is not capped.
         for (int i = 0; i < 3; ++i) {
           s.setCurrFileSize(10);
           s.setCurrFileCompSize(4);
           s.fileSucceeded();
         }
       },
       {3, 3, 3, 0, 0, 30, 30, 12, 0, 0, 0, 0, 150}},
      {"only skipped files: still 0",
       4,
       [](FsRestoreStatistics& s) {
         // The size is set once for two skips. The first takes the 7 and clears it, the second
         // adds 0, so the total stays 7.
         s.setCurrFileSize(7);
         s.fileSkipped();
         s.fileSkipped();
       },
       {2, 2, 0, 2, 0, 7, 0, 0, 7, 0, 0, 0, 0}},
      {"a failure drops the compressed size",
       3,
       [](FsRestoreStatistics& s) {
         // The 100 goes into both the byte total and the failed bytes, while the 500 appears
         // nowhere. One of three files gives 33, rounded down.
         s.setCurrFileSize(100);
         s.setCurrFileCompSize(500);
         s.fileFailed();
       },
       {1, 1, 0, 0, 1, 100, 0, 0, 0, 100, 0, 0, 33}},
      {"byte totals without items",
       3,
       [](FsRestoreStatistics& s) {
         // The byte total is 5 + 3 + 1 = 9. The 2 compressed bytes have a total of their own and
         // do not enter it, and no file is counted.
         s.bytesSucceeded(5);
         s.bytesCompressedSucceeded(2);
         s.bytesFailed(3);
         s.bytesSkipped(1);
       },
       {0, 0, 0, 0, 0, 9, 5, 2, 1, 3, 0, 0, 0}},
      {"files succeeded set directly counts for the percentage",
       8,
       [](FsRestoreStatistics& s) { s.setFilesSucceeded(8); },
       {0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 100}},
      {"announced number changed later",
       1,
       [](FsRestoreStatistics& s) {
         // The percentage uses the number valid when it is asked for: 1 of 3 gives 33, where the 1
         // announced first would have given 100.
         s.setNumFilesToRestore(3);
         s.fileFailed();
       },
       {1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 33}},
      // countItem: an item's result in one step, as the session records it.
      {"a result counted in one step takes its own sizes and clears the current ones",
       2,
       [](FsRestoreStatistics& s) {
         // The 50 and 6 belong to no counted item. Only the 10 and 4 passed in reach the totals,
         // and the current sizes end at 0.
         s.setCurrSizes({50, 6});
         s.countItem({10, 4}, FsRestoreStatistics::Total::Succeeded, false);
       },
       {1, 1, 1, 0, 0, 10, 10, 4, 0, 0, 0, 0, 50}},
      {"a result that waited leaves the current item's sizes as they were",
       2,
       [](FsRestoreStatistics& s) {
         s.setCurrSizes({50, 6});
         // With true as the last argument the 50 and 6 survive, because they describe the item in
         // progress and not the one whose result is counted late.
         s.countItem({10, 4}, FsRestoreStatistics::Total::Succeeded, true);
       },
       {1, 1, 1, 0, 0, 10, 10, 4, 0, 0, 50, 6, 50}},
      {"a failure counted in one step drops its compressed size",
       3,
       [](FsRestoreStatistics& s) {
         s.setCurrSizes({7, 3});
         // The 20 is added to the failed bytes and the 9 is dropped, as fileFailed() does, while
         // the current 7 and 3 stay.
         s.countItem({20, 9}, FsRestoreStatistics::Total::Failed, true);
       },
       {1, 1, 0, 0, 1, 20, 0, 0, 0, 20, 7, 3, 33}},
      {"a skip counted in one step",
       4,
       [](FsRestoreStatistics& s) {
         s.countItem({5, 1}, FsRestoreStatistics::Total::Skipped, false);
       },
       {1, 1, 0, 1, 0, 5, 0, 0, 5, 0, 0, 0, 0}},
  };
  for (const CounterCase& c : cases) {
    SCOPED_TRACE(c.name);
    FsRestoreStatistics s(c.announced);
    c.run(s);
    const Totals t = read(s);
    const Totals& e = c.expected;
    EXPECT_EQ(e.currFileNum, t.currFileNum);
    EXPECT_EQ(e.files, t.files);
    EXPECT_EQ(e.succeeded, t.succeeded);
    EXPECT_EQ(e.skipped, t.skipped);
    EXPECT_EQ(e.failed, t.failed);
    EXPECT_EQ(e.bytes, t.bytes);
    EXPECT_EQ(e.bytesSucceeded, t.bytesSucceeded);
    EXPECT_EQ(e.compSucceeded, t.compSucceeded);
    EXPECT_EQ(e.bytesSkipped, t.bytesSkipped);
    EXPECT_EQ(e.bytesFailed, t.bytesFailed);
    EXPECT_EQ(e.currSize, t.currSize);
    EXPECT_EQ(e.currCompSize, t.currCompSize);
    EXPECT_EQ(e.percent, t.percent);
  }
}

TEST(FsRestoreStatistics, UpdateByFilesAndBytes) {
  FsRestoreStatistics s(4);
  EXPECT_FALSE(s.timeToUpdateByFiles());  // 0 % stored, 0 % now
  // One of four files makes 25 % against the stored 0 %. Asking does not store the new value; only
  // updatePercentDone() does, after which the answer is false again.
  s.fileSucceeded();
  EXPECT_TRUE(s.timeToUpdateByFiles());
  s.updatePercentDone();
  EXPECT_FALSE(s.timeToUpdateByFiles());
  s.fileSkipped();  // skipped files do not move the percentage
  EXPECT_FALSE(s.timeToUpdateByFiles());

  FsRestoreStatistics b(1);
  // The threshold is 65536 bytes since the last stored mark: 65535 is one short and the next byte
  // reaches it.
  b.bytesSucceeded(65535);
  EXPECT_FALSE(b.timeToUpdateByBytes());
  b.bytesSucceeded(1);
  EXPECT_TRUE(b.timeToUpdateByBytes());
  b.updateNumBytesDone();
  EXPECT_FALSE(b.timeToUpdateByBytes());
  // Counted from the mark just stored, another 65536 bytes are due, and failed bytes count towards
  // it like succeeded ones.
  b.bytesFailed(65536);
  EXPECT_TRUE(b.timeToUpdateByBytes());
}

TEST(FsRestoreStatistics, UpdateByTimeOnTheInjectedClock) {
  ManualClock clock;
  // The manual clock is in place before the statistics object exists, and `clock` is declared
  // first so that it outlives its use.
  ScopedKyClock use(&clock);
  FsRestoreStatistics s(1);
  EXPECT_TRUE(s.timeToUpdateByTime());  // the first call always
  EXPECT_FALSE(s.timeToUpdateByTime());
  // Times are in milliseconds. A false answer does not restart the interval, so 299 s and 1 s add
  // up to the 300 s that are due.
  clock.advance(299LL * 1000);
  EXPECT_FALSE(s.timeToUpdateByTime());
  clock.advance(1000);
  EXPECT_TRUE(s.timeToUpdateByTime());  // 300 s: the default interval
  EXPECT_FALSE(s.timeToUpdateByTime());
  // The new interval counts from the last true answer, so 5 s later the update is due.
  s.SetTimeIntervalToUpdate(5);
  clock.advance(5000);
  EXPECT_TRUE(s.timeToUpdateByTime());
}

TEST(FsRestoreStatistics, MultiThreadModeCountsEveryUpdate) {
  FsRestoreStatistics s(0);
  EXPECT_FALSE(s.isMultiThreadMode());
  // The mode is switched on before any thread starts, since the counters are shared from then on.
  s.switchMultiThreadModeOn();
  s.switchMultiThreadModeOn();  // stays in multi-thread mode
  EXPECT_TRUE(s.isMultiThreadMode());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&s] {
      for (int i = 0; i < 5000; ++i) {
        // A failed file raises both the failed and the overall count. Four threads of 5000 rounds
        // must give exactly 20000, and 2 bytes each round give 40000; a lost update would leave a
        // total short.
        s.fileFailed();
        s.bytesSkipped(2);
        s.ObjectProcessed();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(20000u, s.getNumFilesFailed());
  EXPECT_EQ(20000u, s.getNumFiles());
  EXPECT_EQ(40000u, s.getNumBytesSkipped());
  EXPECT_EQ(20000u, s.getObjectsProcessed());
}

}  // namespace
