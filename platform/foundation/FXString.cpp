/*
 * Compares, trims, splits, replaces and formats text. The trimming functions edit the caller's
 * string and return it, so calls can be nested, while ToLower, CopyAndReplaceAll and Format build
 * a new one. Several functions are thin layers: trimming on the right rests on RemoveRight,
 * CopyAndReplaceAll on ReplaceAll and Format on FormatV. The char* functions shorten the caller's
 * buffer by writing a NUL into it.
 */
#include "foundation/FXString.h"

#include <strings.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

int FXString::CompareLeft(const std::string& s, const std::string& prefix) {
  // strncmp also stops at a NUL, so a shorter s differs at its end: "ab" against "abc" gives a
  // negative value.
  return std::strncmp(s.c_str(), prefix.c_str(), prefix.size());
}

int FXString::CompareLeftNoCase(const std::string& s, const std::string& prefix) {
  return ::strncasecmp(s.c_str(), prefix.c_str(), prefix.size());
}

bool FXString::MatchRight(const std::string& s, const std::string& suffix) {
  // The size test comes first because the subtraction is unsigned and would wrap for a shorter s.
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool FXString::MatchRightNoCase(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         ::strcasecmp(s.c_str() + (s.size() - suffix.size()), suffix.c_str()) == 0;
}

int FXString::CompareNoCase(const std::string& a, const std::string& b) {
  return ::strcasecmp(a.c_str(), b.c_str());
}

std::string& FXString::RemoveRight(std::string& s, const std::string& chars) {
  const size_t keep = s.find_last_not_of(chars);
  s.erase(keep == std::string::npos ? 0 : keep + 1);
  return s;
}

std::string& FXString::TrimRight(std::string& s, const std::string& chars) {
  return RemoveRight(s, chars);
}

std::string& FXString::TrimLeft(std::string& s, const std::string& chars) {
  s.erase(0,
          s.find_first_not_of(chars) == std::string::npos ? s.size() : s.find_first_not_of(chars));
  return s;
}

std::string FXString::ToLower(const std::string& s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

size_t FXString::Split(const std::string& s, const std::string& sep,
                       std::vector<std::string>& parts, int keepEmpty) {
  parts.clear();
  if (s.empty()) return 0;
  if (sep.empty()) {
    parts.push_back(s);
    return 1;
  }
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    const std::string part =
        s.substr(start, at == std::string::npos ? std::string::npos : at - start);
    if (keepEmpty || !part.empty()) parts.push_back(part);
    // The tail is stored before leaving, so "a/" still yields a final empty part when those are
    // kept.
    if (at == std::string::npos) break;
    start = at + sep.size();
  }
  return parts.size();
}

size_t FXString::ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  if (from.empty()) return 0;
  size_t count = 0;
  // The search resumes after the inserted text: replacing "a" by "aa" in "aa" makes two
  // replacements and ends with "aaaa".
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
    ++count;
  }
  return count;
}

std::string FXString::CopyAndReplaceAll(const std::string& s, const std::string& from,
                                        const std::string& to) {
  std::string copy(s);
  ReplaceAll(copy, from, to);
  return copy;
}

std::string FXString::Format(const char* format, ...) {
  if (!format) return std::string();
  va_list args;
  va_start(args, format);
  std::string out = FormatV(format, args);
  va_end(args);
  return out;
}

std::string FXString::FormatV(const char* format, va_list args) {
  if (!format) return std::string();
  va_list again;
  // The measuring call uses up args, so the writing call needs a copy taken beforehand.
  va_copy(again, args);
  const int needed = std::vsnprintf(nullptr, 0, format, args);
  std::string out;
  if (needed > 0) {
    // vsnprintf writes a NUL too: for 5 characters the buffer is made 6 long, then cut back to 5.
    out.resize(static_cast<size_t>(needed) + 1);
    std::vsnprintf(&out[0], out.size(), format, again);
    out.resize(static_cast<size_t>(needed));
  }
  va_end(again);
  return out;
}

char* TrimRight(char* text, const char* chars) {
  if (!text || !chars) return text;
  size_t length = std::strlen(text);
  while (length > 0 && std::strchr(chars, text[length - 1]) != nullptr) text[--length] = '\0';
  return text;
}

std::string& TrimRight(std::string& text, const char* chars) {
  return chars ? FXString::RemoveRight(text, chars) : text;
}

char* TrimRightSegment(char* text, const char* separator) {
  if (!text || !separator || !*separator) return text;
  char* last = nullptr;
  // Steps on by one character so that overlapping matches count, as with rfind: "aaa" with "aa" is
  // cut at index 1.
  for (char* at = std::strstr(text, separator); at; at = std::strstr(at + 1, separator)) last = at;
  if (last) {
    *last = '\0';
  } else {
    *text = '\0';
  }
  return text;
}

std::string& TrimRightSegment(std::string& text, const char* separator) {
  if (!separator || !*separator) return text;
  const size_t at = text.rfind(separator);
  text.erase(at == std::string::npos ? 0 : at);
  return text;
}
