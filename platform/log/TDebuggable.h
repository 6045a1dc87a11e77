// A base class that gives a component prefixed, leveled printf-style debug output.
#ifndef KY_PLATFORM_LOG_TDEBUGGABLE_H
#define KY_PLATFORM_LOG_TDEBUGGABLE_H

#include <string>

#include "log/LogWriter.h"

class TDebuggable {
 public:
  TDebuggable() = default;
  virtual ~TDebuggable() = default;

  // Writes "<prefix>: <text>" through g_ptrLogWriter when `level` passes its current level
  // (-1 always). Derived classes may redirect it. Any thread.
  virtual void debug(int level, const char* format, ...) KY_PRINTF_MEMBER(3, 4);

  // The prefix of every line of this object ("WINSTREAMPARSER"); empty at first.
  void setDebugPrefix(const char* prefix) { m_debugPrefix = prefix != nullptr ? prefix : ""; }
  const std::string& getDebugPrefix() const { return m_debugPrefix; }

 private:
  std::string m_debugPrefix;  // prefix of every line
};

#endif  // KY_PLATFORM_LOG_TDEBUGGABLE_H
