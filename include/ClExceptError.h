// The exception of the objects factory and its path translation: a suite error id and a subcode.
#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>

class ClExceptError : public std::exception {
 public:
  explicit ClExceptError(int code) : m_code(code), m_subcode(0) {
    std::snprintf(m_text, sizeof m_text, "ClExceptError 0x%08X", static_cast<unsigned>(code));
  }
  int getErrCode() const { return m_code; }
  int getErrSubcode() const { return m_subcode; }
  const char* what() const noexcept override { return m_text; }

 private:
  int32_t m_code;     // suite error id, e.g. 0x1700002E
  int32_t m_subcode;  // 0 from the constructor
  char m_text[32];    // what() text
};
