/*
 * Checks the small value types and helpers by feeding them fixed inputs and comparing the results
 * with literal expectations. Time stamps and intervals both count ticks of 100 ns, so the tests
 * pin the conversions to seconds and milliseconds, their rounding and the special values. The rest
 * covers bounded string copying, comparison without regard to case, and the values that exceptions
 * carry from throw to catch. The tests share only the two constants below and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "CTimeInterval.h"
#include "CTimeStamp.h"
#include "ClExceptError.h"
#include "KyException.h"
#include "KyStrSafe.h"
#include "UserGroupID.h"

namespace {
// The Unix epoch, 1970-01-01, in 100 ns ticks since 1601, as a Windows FILETIME counts them.
constexpr long long kEpoch = 116444736000000000LL;
// The largest signed 64-bit value marks a filled stamp; AsUnixTime returns it unconverted.
constexpr long long kFilled = 0x7FFFFFFFFFFFFFFFLL;
}  // namespace

TEST(CTimeStampTest, UnixSecondsToTicksAndBack) {
  struct Row {
    long long unix;   // FromUnixTime argument
    long long ticks;  // expected ticks
    long long back;   // AsUnixTime of the result
  } rows[] = {
      {0, 0, 0},  // 0 makes a clear stamp
      {1, kEpoch + 10000000, 1},
      {-1, kEpoch - 10000000, -1},  // before 1970
      {1700000000, kEpoch + 1700000000LL * 10000000, 1700000000},
  };
  for (const Row& row : rows) {
    const CTimeStamp t = CTimeStamp::FromUnixTime(row.unix);
    EXPECT_EQ(t.GetTicks(), row.ticks) << row.unix;
    EXPECT_EQ(t.AsUnixTime(), row.back) << row.unix;
  }
  EXPECT_TRUE(CTimeStamp::FromUnixTime(0).IsClear());
  EXPECT_TRUE(CTimeStamp().IsClear());
  EXPECT_FALSE(CTimeStamp().IsFilled());
}

// The epoch tick and a clear stamp both give 0 seconds, so converting to seconds and back cannot
// tell them apart.
TEST(CTimeStampTest, TicksToUnixSecondsTruncatesAndKeepsSpecialValues) {
  struct Row {
    long long ticks;
    long long unix;
  } rows[] = {
      {0, 0},                      // clear
      {kFilled, kFilled},          // filled
      {kEpoch + 10000000 - 1, 0},  // one tick short of a second
      {kEpoch + 10000000, 1},
      {kEpoch, 0},
      {kEpoch - 5000000, 0},  // integer division truncates toward zero
      {kEpoch - 10000000, -1},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(CTimeStamp(row.ticks).AsUnixTime(), row.unix) << row.ticks;
  }
  EXPECT_TRUE(CTimeStamp(kFilled).IsFilled());
  EXPECT_TRUE(CTimeStamp::Filled().IsFilled());
  EXPECT_FALSE(CTimeStamp(kFilled).IsClear());
}

TEST(CTimeIntervalTest, SecondsMillisecondsAndClear) {
  EXPECT_EQ(CTimeInterval::FromSeconds(600).AsMilliseconds(), 600000);
  EXPECT_EQ(CTimeInterval::FromSeconds(-1).GetTicks(), -10000000);
  EXPECT_FALSE(CTimeInterval::FromSeconds(-1).IsClear());
  EXPECT_TRUE(CTimeInterval::FromSeconds(0).IsClear());
  // 19999 / 10000 ticks per millisecond leaves 1, with the remainder dropped.
  EXPECT_EQ(CTimeInterval(19999).AsMilliseconds(), 1);  // truncated
  EXPECT_DOUBLE_EQ(CTimeInterval(15000000).AsSeconds(), 1.5);
  EXPECT_TRUE(CTimeInterval().IsClear());
}

// The size counts the terminator: "abcdef" needs 7 bytes, so 6 keeps five characters and reports
// the truncation.
TEST(StringCbCopyATest, TruncatesAndAlwaysTerminates) {
  struct Row {
    size_t size;
    int32_t result;
    const char* dest;  // expected contents
  } rows[] = {
      {4, static_cast<int32_t>(0x8007007Au), "abc"},
      {6, static_cast<int32_t>(0x8007007Au), "abcde"},
      {7, 0, "abcdef"},
      {1, static_cast<int32_t>(0x8007007Au), ""},
  };
  for (const Row& row : rows) {
    char buf[16];
    // The filler makes a write past the given size visible; 16 bytes leave room to check the byte
    // after the largest size, 7.
    std::memset(buf, 'X', sizeof buf);
    EXPECT_EQ(StringCbCopyA(buf, row.size, "abcdef"), row.result) << row.size;
    EXPECT_STREQ(buf, row.dest) << row.size;
    EXPECT_EQ(buf[row.size], 'X') << "wrote past the size " << row.size;
  }
  char untouched[4] = {'Q', 'Q', 'Q', 'Q'};
  EXPECT_EQ(StringCbCopyA(untouched, 0, "a"), static_cast<int32_t>(0x80070057u));
  // This size far exceeds the four-byte array, so the call must refuse it before writing anything.
  EXPECT_EQ(StringCbCopyA(untouched, 0x80000000u, "a"), static_cast<int32_t>(0x80070057u));
  EXPECT_EQ(untouched[0], 'Q');
  EXPECT_EQ(_stricmp("ABC", "abc"), 0);
  // Only the first three characters count, so the differing fourth is ignored.
  EXPECT_EQ(_strnicmp("ABCx", "abcy", 3), 0);
}

TEST(ExceptionsTest, CarryTheirCodes) {
  try {
    throw ClExceptError(0x1700002E);
  } catch (const ClExceptError& e) {
    EXPECT_EQ(e.getErrCode(), 0x1700002E);
    EXPECT_EQ(e.getErrSubcode(), 0);
  }
  try {
    throw KyException("FclRestore", "Failed to create DMR(QXHSMLowLevelCtx).", "FclRestore.cpp", 12,
                      -1);
  } catch (const KyException& e) {
    EXPECT_STREQ(e.getModule(), "FclRestore");
    EXPECT_STREQ(e.what(), "Failed to create DMR(QXHSMLowLevelCtx).");
    EXPECT_EQ(e.getLine(), 12);
    EXPECT_EQ(e.getCode(), -1);
  }
  UserGroupID ids;
  EXPECT_EQ(ids.getUID(), 0u);
  EXPECT_EQ(ids.getGID(), 0u);
}
