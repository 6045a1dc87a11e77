// String helpers of the foundation library. All take and give std::string; none keeps a pointer.
#pragma once

#include <cstdarg>
#include <string>
#include <vector>

class FXString {
 public:
  // 0 when s starts with prefix (the first prefix.length() characters compare equal), else the
  // sign of the first difference; compares case-sensitively.
  static int CompareLeft(const std::string& s, const std::string& prefix);
  // The same without regard to case.
  static int CompareLeftNoCase(const std::string& s, const std::string& prefix);
  // True when s ends with suffix (false when s is shorter).
  static bool MatchRight(const std::string& s, const std::string& suffix);
  static bool MatchRightNoCase(const std::string& s, const std::string& suffix);
  // strcasecmp: 0 when equal ignoring case.
  static int CompareNoCase(const std::string& a, const std::string& b);
  // A copy (a null text gives "").
  static std::string ToString(const char* s) { return s ? std::string(s) : std::string(); }
  static std::string ToString(const std::string& s) { return s; }
  // Removes every trailing character that is in `chars`; returns s.
  static std::string& RemoveRight(std::string& s, const std::string& chars);
  static std::string& TrimRight(std::string& s, const std::string& chars);
  // Removes every leading character that is in `chars`; returns s.
  static std::string& TrimLeft(std::string& s, const std::string& chars);
  // A lower-case copy (ASCII).
  static std::string ToLower(const std::string& s);
  // Splits s at every occurrence of sep. keepEmpty != 0 keeps empty parts: "/a//b/" gives
  // "", "a", "", "b", "" (part 0 is the text before the first sep). keepEmpty 0 drops them.
  // An empty s gives no parts. Returns the number of parts; `parts` is replaced.
  static size_t Split(const std::string& s, const std::string& sep, std::vector<std::string>& parts,
                      int keepEmpty);
  // Replaces every occurrence of `from` (not empty) by `to`, left to right, no rescanning of
  // inserted text. Returns the number of replacements.
  static size_t ReplaceAll(std::string& s, const std::string& from, const std::string& to);
  static std::string CopyAndReplaceAll(const std::string& s, const std::string& from,
                                       const std::string& to);
  // printf into a std::string.
  static std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
  // Format with the arguments already taken; `args` is left for the caller to va_end.
  static std::string FormatV(const char* format, va_list args)
      __attribute__((format(printf, 1, 0)));
};

// Strips the trailing characters of `chars` from text (in place); returns text.
char* TrimRight(char* text, const char* chars);
std::string& TrimRight(std::string& text, const char* chars);
// Cuts the last segment: the last occurrence of `separator` and what follows it. Without the
// separator the whole text is the last segment and nothing is left. Returns text.
char* TrimRightSegment(char* text, const char* separator);
std::string& TrimRightSegment(std::string& text, const char* separator);
