// The foundation library's string: a std::string with the null-tolerant operations the library
// relies on (a null text appends nothing; an empty string reads as "").
#pragma once

#include <cstring>
#include <string>

class CZuString {
 public:
  CZuString() = default;
  CZuString(const char* text) : m_text(text ? text : "") {}  // NOLINT: implicit like the original
  CZuString(const std::string& text) : m_text(text) {}       // NOLINT
  CZuString(const char* text, size_t length) : m_text(text ? std::string(text, length) : "") {}

  CZuString& operator+=(const char* text) {
    if (text) m_text += text;
    return *this;
  }
  CZuString& operator+=(const CZuString& other) {
    m_text += other.m_text;
    return *this;
  }
  CZuString operator+(const CZuString& other) const { return CZuString(m_text + other.m_text); }
  CZuString operator+(const char* text) const {
    CZuString copy(*this);
    copy += text;
    return copy;
  }
  // Ordering of map keys: a strcmp of the two texts.
  bool operator<(const CZuString& other) const { return std::strcmp(c_str(), other.c_str()) < 0; }
  bool operator==(const CZuString& other) const { return m_text == other.m_text; }
  bool operator!=(const CZuString& other) const { return m_text != other.m_text; }

  const char* c_str() const { return m_text.c_str(); }
  operator const char*() const { return m_text.c_str(); }  // NOLINT
  size_t Length() const { return m_text.size(); }
  bool IsEmpty() const { return m_text.empty(); }
  const std::string& str() const { return m_text; }

 private:
  std::string m_text;  // the text, never holding a NUL of its own
};
