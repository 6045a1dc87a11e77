/*
 * Checks the error value that the other helpers return: which codes count as errors, how the
 * builders turn an errno, a Win32 number or an event message into a code and a text, and how
 * frames are added on the way up. An error is built at its origin with a location, may be copied,
 * and gains a location and a text with each Push. AsString then prints more detail as its level
 * rises.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "foundation/CZuError.h"
#include "foundation/FXErrorUtil.h"

TEST(CZuErrorTest, IsErrorExactlyForNegativeCodes) {
  struct Row {
    int32_t code;
    bool error;
  } rows[] = {
      {0, false},
      {1, false},
      {0x7FFFFFFF, false},
      {0x1700002E, false},
      {-1, true},
      {INT32_MIN, true},
      {static_cast<int32_t>(0x80070057u), true},
  };
  // The sign alone decides: 0x1700002E is nonzero but positive, so no error, while 0x80070057
  // turns negative in the cast to int32_t and is one.
  for (const Row& row : rows) {
    CZuError e(row.code, KY_CODE_LOCATION, "x");
    EXPECT_EQ(e.IsError(), row.error) << row.code;
    EXPECT_EQ(e.GetCode(), row.code);
  }
  EXPECT_FALSE(CZuError().IsError());
  EXPECT_FALSE(CZuError::Success().IsError());
  EXPECT_EQ(CZuError::Success().GetCode(), 0);
  EXPECT_EQ(CZuError::Success().GetLocationCount(), 0u);
}

TEST(CZuErrorTest, BuildersKeepKindNumberAndText) {
  CZuError e = FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, 2,
                                       "An entry does not exists for container file=%s", "/c");
  EXPECT_TRUE(e.IsError());
  // The kind is compared along with the number, so errno 2 does not pass for Win32 code 2.
  EXPECT_TRUE(FXErrorUtil::IsErrNo(e, 2));
  EXPECT_FALSE(FXErrorUtil::IsErrNo(e, 3));
  EXPECT_FALSE(FXErrorUtil::IsWin32(e, 2));
  EXPECT_EQ(e.GetMessage(), "An entry does not exists for container file=/c");
  EXPECT_EQ(std::string(e.AsString(2).c_str()),
            "An entry does not exists for container file=/c [errno 2: No such file or directory]");

  CZuError w = FXErrorUtil::ErrorWin32(KY_CODE_LOCATION, 14, "Failed allocate KYArchive");
  EXPECT_TRUE(FXErrorUtil::IsWin32(w, 14));
  // The Win32 number sits in the low bits under 0x80070000: 14 is 0xE, which gives 0x8007000E.
  EXPECT_EQ(static_cast<uint32_t>(w.GetCode()), 0x8007000Eu);
  EXPECT_EQ(std::string(w.AsString(1).c_str()), "Failed allocate KYArchive (code 0x8007000E)");
  // Zero means that the error carries no event message.
  EXPECT_EQ(FXErrorUtil::GetEventMessage(w), 0u);

  CZuError m = FXErrorUtil::ErrorEventMessage(KY_CODE_LOCATION, 0x3E0000B6,
                                              "timeout: another sync operaton is running");
  EXPECT_TRUE(m.IsError());
  EXPECT_EQ(FXErrorUtil::GetEventMessage(m), 0x3E0000B6u);
  EXPECT_EQ(std::string(m.AsString(2).c_str()),
            "timeout: another sync operaton is running [event message 0x3E0000B6]");

  // errno -1 (as "Critical error while initializing SYNC_RESTORE") is still an error.
  EXPECT_TRUE(FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, -1, "c").IsError());
  EXPECT_EQ(std::string(CZuError::Success().AsString(2).c_str()), "Success");
}

TEST(CZuErrorTest, PushAddsFramesWithoutChangingSharedCopies) {
  CZuError inner =
      FXErrorUtil::ErrorErrNo(FXCodeLocation("a.cpp", "int f()", 10), EACCES, "open(/r/a)");
  CZuError copy = inner;
  // The copy must part from the inner error here; otherwise the new frame and text would show up
  // in both.
  copy.Push(FXCodeLocation("b.cpp", "int g()", 20), "while restoring %s", "/r/a");
  EXPECT_EQ(inner.GetLocationCount(), 1u);
  EXPECT_EQ(copy.GetLocationCount(), 2u);
  EXPECT_EQ(copy.GetMessage(), "while restoring /r/a: open(/r/a)");
  EXPECT_EQ(inner.GetMessage(), "open(/r/a)");
  // Index 0 is the place where the error arose; later pushes follow it, and AsString(3) prints
  // them in the same order.
  EXPECT_EQ(copy.GetLocationText(0), "int f() (a.cpp:10)");
  EXPECT_EQ(std::string(copy.AsString(3).c_str()),
            "while restoring /r/a: open(/r/a) [errno 13: Permission denied] at int f() (a.cpp:10)"
            " <- int g() (b.cpp:20)");
  // Push on success changes nothing.
  CZuError ok;
  ok.Push(KY_CODE_LOCATION, "ignored");
  EXPECT_FALSE(ok.IsError());
  EXPECT_EQ(ok.GetLocationCount(), 0u);
}

TEST(FXCodeLocationTest, StoresTheThreeValues) {
  FXCodeLocation where("clRestore/clRestoreUnix", "CZuError Fn()", 42);
  EXPECT_STREQ(where.GetFile(), "clRestore/clRestoreUnix");
  EXPECT_STREQ(where.GetFunction(), "CZuError Fn()");
  EXPECT_EQ(where.GetLine(), 42);
}
