// The foundation library's exception: module, text, source location and a code.
#pragma once

#include <exception>
#include <string>

class KyException : public std::exception {
 public:
  KyException(const char* module, const char* text, const char* file, int line, int code)
      : m_module(module ? module : ""),
        m_text(text ? text : ""),
        m_file(file ? file : ""),
        m_line(line),
        m_code(code) {}

  const char* getModule() const { return m_module.c_str(); }
  const char* getMessage() const { return m_text.c_str(); }
  const char* getFile() const { return m_file.c_str(); }
  int getLine() const { return m_line; }
  int getCode() const { return m_code; }
  const char* what() const noexcept override { return m_text.c_str(); }

 private:
  std::string m_module;  // module that threw ("FclRestore")
  std::string m_text;    // what went wrong
  std::string m_file;    // source file of the throw
  int m_line;            // source line of the throw
  int m_code;            // numeric code (-1 when none)
};
