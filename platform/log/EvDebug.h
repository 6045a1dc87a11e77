// A debug-log channel with a function name per line, used by the event sink (EvEvent derives from
// it) and by components that log with a context text instead of a source position.
#ifndef KY_PLATFORM_LOG_EVDEBUG_H
#define KY_PLATFORM_LOG_EVDEBUG_H

#include <cstdarg>

#include "log/LogWriter.h"
#include "log/TDebuggable.h"

// Level of the lines written by Debug and debug.
constexpr int KY_EVDEBUG_LEVEL = 1;

class EvDebug {
 public:
  EvDebug() = default;
  virtual ~EvDebug() = default;

  // A debug line (level 1) under the function or context name given. Any thread.
  void Debug(const char* function, const char* format, ...) KY_PRINTF_MEMBER(3, 4);
  // An error line (level -1, always written) under the function or context name given.
  void Error(const char* function, const char* format, ...) KY_PRINTF_MEMBER(3, 4);
  // A debug line (level 1) without a function name.
  void debug(const char* format, ...) KY_PRINTF_MEMBER(2, 3);

  // The job id written with every line of this channel (0 until set).
  void setDebugJobId(unsigned long long jobId) { m_debugJobId = jobId; }
  unsigned long long getDebugJobId() const { return m_debugJobId; }

 private:
  void emit(int level, const char* function, const char* format, va_list args);

  unsigned long long m_debugJobId = 0;  // job id of the lines, 0 when none
};

#endif  // KY_PLATFORM_LOG_EVDEBUG_H
