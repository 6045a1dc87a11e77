/*
 * Checks how a string of key=value pairs separated by semicolons is split into options and how
 * their values are read as text or numbers. A malformed pair is dropped and counted in
 * parseErrors, and the pairs around it are kept where the text still allows it. Numbers have two
 * kinds of getter: the checked one returns a KyNumberError and writes its output only on success,
 * the plain one returns the number itself and 0 on failure.
 */
#include <gtest/gtest.h>

#include "options/CExtendedOptions.h"

namespace {

TEST(CExtendedOptionsTest, PairsAreSplitTrimmedAndTheLastValueWins) {
  // Blanks around keys and values are dropped and the empty pair in ;; is ignored. Quotes protect
  // the semicolon inside SnapJobList, and each escaped quote there becomes a plain one.
  const CExtendedOptions o(
      " IsHadoopRestore = 1 ;GreenplumExtendedRestoreOption=2;;"
      "CassandraMeta=ks:t1,t2;SnapJobList=\"<a b=\\\"x;y\\\"/>\";"
      "Empty=;IsHadoopRestore=0");
  EXPECT_TRUE(o.parseErrors().empty());
  EXPECT_EQ(0, o.getOptionAsInt("IsHadoopRestore"));
  EXPECT_EQ(2u, o.getOptionAsUInt("GreenplumExtendedRestoreOption"));
  EXPECT_EQ("ks:t1,t2", o.getOption("CassandraMeta"));
  EXPECT_EQ("<a b=\"x;y\"/>", o.getOption("SnapJobList"));
  // Only hasOption tells an empty value from an absent key, since getOption returns an empty
  // string for both.
  EXPECT_TRUE(o.hasOption("Empty"));
  EXPECT_EQ("", o.getOption("Empty"));
  EXPECT_FALSE(o.hasOption("Absent"));
  EXPECT_EQ("", o.getOption("Absent"));
  EXPECT_EQ(0, o.getOptionAsInt("Absent"));
  // Six pairs leave five options, because the second IsHadoopRestore replaces the first.
  EXPECT_EQ(5u, o.getOptions().size());
}

TEST(CExtendedOptionsTest, MalformedPairsAreSkippedAndReported) {
  // An empty segment is no error, but one without = or without a key is. Parsing goes on after the
  // next semicolon: a=1;b;c=3 loses only b, which makes one error and two options.
  const struct {
    const char* text;     // the reserved string
    std::size_t errors;   // malformed pairs reported
    std::size_t options;  // pairs kept
  } rows[] = {
      {"", 0, 0},
      {";;;", 0, 0},
      {"novalue", 1, 0},
      {"=5;a=1", 1, 1},                // empty key
      {"a=\"unterminated;b=2", 1, 0},  // the quote swallows the rest
      {"a=\"x\"junk;b=2", 1, 1},       // text after the closing quote
      {"a=1;b;c=3", 1, 2},
      {"a==b", 0, 1},  // the value is "=b"
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const CExtendedOptions o(row.text);
    EXPECT_EQ(row.errors, o.parseErrors().size());
    EXPECT_EQ(row.options, o.getOptions().size());
  }
  EXPECT_EQ("=b", CExtendedOptions("a==b").getOption("a"));
  // A null text is accepted and read as one without options.
  EXPECT_EQ("", CExtendedOptions(static_cast<const char*>(nullptr)).getOption("a"));
}

TEST(CExtendedOptionsTest, TypedGettersReportMalformedAndOverflowingValues) {
  // The values lie on both sides of the 32-bit limits: 2147483648 overflows a signed read but fits
  // an unsigned one. A minus sign makes an unsigned read malformed whatever the size, so tooneg is
  // an overflow for one getter and malformed for the other.
  const CExtendedOptions o(
      "big=2147483647;bigger=2147483648;neg=-2147483648;tooneg=-2147483649;hex=0x7FFFFFFF;"
      "uhex=0xFFFFFFFF;uover=4294967296;minus=-1;junk=12abc;blank=;sp= 42 "
      ";x=0x;huge=99999999999999999999");
  const struct {
    const char* key;
    KyNumberError asInt;   // checked signed 32-bit result
    int intValue;          // its value when read
    KyNumberError asUInt;  // checked unsigned 32-bit result
    unsigned uintValue;    // its value when read
  } rows[] = {
      {"big", KyNumberError::kNone, 2147483647, KyNumberError::kNone, 2147483647u},
      {"bigger", KyNumberError::kOverflow, 0, KyNumberError::kNone, 2147483648u},
      {"neg", KyNumberError::kNone, -2147483647 - 1, KyNumberError::kMalformed, 0},
      {"tooneg", KyNumberError::kOverflow, 0, KyNumberError::kMalformed, 0},
      {"hex", KyNumberError::kNone, 0x7FFFFFFF, KyNumberError::kNone, 0x7FFFFFFFu},
      {"uhex", KyNumberError::kOverflow, 0, KyNumberError::kNone, 0xFFFFFFFFu},
      {"uover", KyNumberError::kOverflow, 0, KyNumberError::kOverflow, 0},
      {"minus", KyNumberError::kNone, -1, KyNumberError::kMalformed, 0},
      {"junk", KyNumberError::kMalformed, 0, KyNumberError::kMalformed, 0},
      {"blank", KyNumberError::kEmpty, 0, KyNumberError::kEmpty, 0},
      {"sp", KyNumberError::kNone, 42, KyNumberError::kNone, 42u},
      {"x", KyNumberError::kMalformed, 0, KyNumberError::kMalformed, 0},
      {"huge", KyNumberError::kOverflow, 0, KyNumberError::kOverflow, 0},
      {"absent", KyNumberError::kEmpty, 0, KyNumberError::kEmpty, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    // 77 marks an output that was not written; the checked getters must leave it in place on each
    // failure.
    std::int32_t i = 77;
    std::uint32_t u = 77;
    EXPECT_EQ(row.asInt, o.getOptionAsInt(row.key, i));
    EXPECT_EQ(row.asInt == KyNumberError::kNone ? row.intValue : 77, i);
    EXPECT_EQ(row.asUInt, o.getOptionAsUInt(row.key, u));
    EXPECT_EQ(row.asUInt == KyNumberError::kNone ? row.uintValue : 77u, u);
    // The plain getters read a failure as 0, as an absent key.
    EXPECT_EQ(row.asInt == KyNumberError::kNone ? row.intValue : 0, o.getOptionAsInt(row.key));
    EXPECT_EQ(row.asUInt == KyNumberError::kNone ? row.uintValue : 0u, o.getOptionAsUInt(row.key));
  }
  // The value that overflowed the signed 32-bit read comes back whole from the 64-bit getter.
  std::int64_t wide = 0;
  EXPECT_EQ(KyNumberError::kNone, o.getOptionAsInt64("bigger", wide));
  EXPECT_EQ(2147483648LL, wide);
}

}  // namespace
