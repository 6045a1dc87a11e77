/*
 * Pins down the edge cases of the string and path helpers: matching, splitting, replacing,
 * trimming, null-tolerant concatenation and path arithmetic. Several helpers change their argument
 * in place and also return the result, so the tests use a named variable where the changed text
 * matters. Path comparison works on whole components, not on plain prefixes.
 */
#include <gtest/gtest.h>

#include "foundation/CZuString.h"
#include "foundation/FXPath.h"
#include "foundation/FXString.h"

TEST(FXStringTest, PrefixAndSuffixMatching) {
  EXPECT_EQ(FXString::CompareLeft("/%CACHEDB%/x", "/%CACHEDB%/"), 0);
  EXPECT_NE(FXString::CompareLeft("/%cachedb%/x", "/%CACHEDB%/"), 0);
  EXPECT_EQ(FXString::CompareLeftNoCase("/%cachedb%/x", "/%CACHEDB%/"), 0);
  EXPECT_NE(FXString::CompareLeft("/a", "/abc"), 0);  // shorter than the prefix
  EXPECT_TRUE(FXString::MatchRightNoCase("/r/NOTES.TXT", "txt"));
  EXPECT_FALSE(FXString::MatchRight("/r/NOTES.TXT", "txt"));
  // The text is shorter than the suffix, which must count as no match instead of reading before
  // its start.
  EXPECT_FALSE(FXString::MatchRightNoCase("xt", "txt"));
  EXPECT_TRUE(FXString::MatchRight("abc", ""));
  EXPECT_EQ(FXString::CompareNoCase("AbC", "aBc"), 0);
  EXPECT_EQ(FXString::ToString(static_cast<const char*>(nullptr)), "");
  EXPECT_EQ(FXString::ToLower("UsEr1"), "user1");
}

TEST(FXStringTest, SplitKeepsOrDropsEmptyParts) {
  std::vector<std::string> parts;
  // Four separators make five parts, the empty first and last ones included; a last argument of 0
  // drops the empty ones and leaves two. The vector is refilled by each call, not appended to.
  EXPECT_EQ(FXString::Split("/a//b/", "/", parts, 1), 5u);
  EXPECT_EQ(parts, (std::vector<std::string>{"", "a", "", "b", ""}));
  EXPECT_EQ(FXString::Split("/a//b/", "/", parts, 0), 2u);
  EXPECT_EQ(parts, (std::vector<std::string>{"a", "b"}));
  // Empty input gives no part at all, even where empty parts are kept.
  EXPECT_EQ(FXString::Split("", "/", parts, 1), 0u);
  EXPECT_EQ(FXString::Split("ks~TABLEID~42", "~TABLEID~", parts, 1), 2u);
  EXPECT_EQ(parts[1], "42");
}

TEST(FXStringTest, ReplaceTrimAndFormat) {
  std::string s = "//a//b";
  EXPECT_EQ(FXString::ReplaceAll(s, "//", "/"), 2u);
  EXPECT_EQ(s, "/a/b");
  EXPECT_EQ(FXString::CopyAndReplaceAll("aaa", "a", "aa"), "aaaaaa");  // no rescanning
  std::string t = "/stage///";
  EXPECT_EQ(FXString::RemoveRight(t, "/"), "/stage");
  // The text starts with two backslashes and then two slashes, so the backslashes must go first;
  // trimming slashes first would find none at the front.
  std::string l = "\\\\//moniker";
  FXString::TrimLeft(l, "\\");
  FXString::TrimLeft(l, "/");
  EXPECT_EQ(l, "moniker");
  EXPECT_EQ(FXString::Format("%s/restore_%lld", "/st", 7LL), "/st/restore_7");
}

TEST(TrimRightTest, SegmentsAndCharacterSets) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"/a/b/c", "/a/b"}, {"/a/b/", "/a/b"}, {"/a", ""}, {"a", ""}, {"", ""},
  };
  // Each row runs through both overloads, std::string and char array. The cut is made at the last
  // delimiter: "/a/b/" loses only its empty last segment, and a text with no delimiter becomes
  // empty.
  for (const Row& row : rows) {
    std::string s = row.in;
    EXPECT_EQ(TrimRightSegment(s, "/"), row.out) << row.in;
    char buf[16];
    snprintf(buf, sizeof buf, "%s", row.in);
    EXPECT_STREQ(TrimRightSegment(buf, "/"), row.out) << row.in;
  }
  char d[] = "/dest//";
  EXPECT_STREQ(TrimRight(d, "/"), "/dest");
  std::string e = "x\n\r";
  // The second argument is a set of characters, not a suffix: the text ends in "\n\r", the reverse
  // of "\r\n", and both are still removed.
  EXPECT_EQ(TrimRight(e, "\r\n"), "x");
}

TEST(CZuStringTest, NullTolerantOperations) {
  CZuString s;
  EXPECT_STREQ(s.c_str(), "");
  EXPECT_STREQ(static_cast<const char*>(s), "");
  s += "ab";
  // Appending null adds nothing, so the length stays 2.
  s += static_cast<const char*>(nullptr);
  EXPECT_EQ(s.Length(), 2u);
  EXPECT_STREQ((s + "c").c_str(), "abc");
  EXPECT_STREQ((s + static_cast<const char*>(nullptr)).c_str(), "ab");
  EXPECT_STREQ((s + CZuString("d")).c_str(), "abd");
  EXPECT_TRUE(CZuString("a") < CZuString("b"));
  EXPECT_FALSE(CZuString("b") < CZuString("b"));
  EXPECT_TRUE(CZuString() < CZuString("a"));
}

TEST(FXPathTest, AppendAncestorSameAndSplit) {
  std::string p = "/dest";
  EXPECT_EQ(FXPath::Append(p, "a", 0), "/dest/a");
  std::string q = "/dest/";
  // The slash at the end of the folder and the one at the start of the name merge into one.
  EXPECT_EQ(FXPath::Append(q, "/a", 0), "/dest/a");
  std::string e;
  // An empty base gets no separator, so a relative name does not become absolute.
  EXPECT_EQ(FXPath::Append(e, "a", 0), "a");
  EXPECT_STREQ(CZuPath("ks").Append("tbl-1").c_str(), "ks/tbl-1");

  EXPECT_TRUE(FXPath::IsAncestorOf("/a", "/a/b", false));
  // "/ab" begins with the text "/a" but is a sibling, not a child.
  EXPECT_FALSE(FXPath::IsAncestorOf("/a", "/ab", false));
  // A trailing slash does not make a path deeper: both name the same folder, which counts only
  // when the last argument is true.
  EXPECT_FALSE(FXPath::IsAncestorOf("/a", "/a/", false));
  EXPECT_TRUE(FXPath::IsAncestorOf("/a/", "/a", true));
  EXPECT_TRUE(FXPath::IsAncestorOf("/", "/x", false));
  EXPECT_TRUE(FXPath::IsSamePathAs("/%CACHEDB%", "//%CACHEDB%/"));
  EXPECT_FALSE(FXPath::IsSamePathAs("/a", "/A"));

  struct Row {
    const char* path;
    bool ok;
    const char* parent;
    const char* name;
  } rows[] = {
      {"/a/b", true, "/a", "b"},   {"/a", true, "/", "a"}, {"a", true, "", "a"},
      {"/a/b//", true, "/a", "b"}, {"", false, "", ""},    {"/", false, "", ""},
  };
  for (const Row& row : rows) {
    // The "?" marks let a row that expects an empty parent prove that the output was really
    // written.
    std::string parent = "?", name = "?";
    CZuError err = FXPath::SplitParentPath(row.path, parent, name);
    EXPECT_EQ(!err.IsError(), row.ok) << row.path;
    if (row.ok) {
      EXPECT_EQ(parent, row.parent) << row.path;
      EXPECT_EQ(name, row.name) << row.path;
    }
  }
  std::string t = "/x//";
  EXPECT_FALSE(FXPath::RemoveTrailingDelimiter(t).IsError());
  EXPECT_EQ(t, "/x");
}
