// The exception of the objects factory and its path translation: a suite error id, a subcode and,
// where the thrower knows it, why in words (a refused name: "the name /a/../b holds '..'").
#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

class ClExceptError : public std::exception {
 public:
  explicit ClExceptError(int code) : m_code(code), m_subcode(0) {
    std::snprintf(m_text, sizeof m_text, "ClExceptError 0x%08X", static_cast<unsigned>(code));
  }
  ClExceptError(int code, std::string why) : ClExceptError(code) { m_why = std::move(why); }
  int getErrCode() const { return m_code; }
  int getErrSubcode() const { return m_subcode; }
  const char* what() const noexcept override { return m_text; }
  // Why in words; "" when the thrower did not say.
  const std::string& why() const { return m_why; }

 private:
  int32_t m_code;     // suite error id, e.g. 0x1700002E
  int32_t m_subcode;  // 0 from the constructor
  char m_text[32];    // what() text
  std::string m_why;  // why in words, or ""
};
