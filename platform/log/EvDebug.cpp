/*
 * Turns printf-style calls into log lines that carry a level, a function name and the channel's
 * job id. The public methods gather their arguments and pass them to emit, which hands them to the
 * global log writer.
 */
#include "log/EvDebug.h"

#include <string>

void EvDebug::emit(int level, const char* function, const char* format, va_list args) {
  // Tested before any formatting, so a disabled level costs little.
  if (!g_ptrLogWriter || !g_ptrLogWriter->isEnabled(level)) return;
  g_ptrLogWriter->vwrite(level, function != nullptr ? function : "", 0, m_debugJobId, 0, format,
                         args);
}

void EvDebug::Debug(const char* function, const char* format, ...) {
  va_list args;
  va_start(args, format);
  emit(KY_EVDEBUG_LEVEL, function, format, args);
  va_end(args);
}

void EvDebug::Error(const char* function, const char* format, ...) {
  va_list args;
  va_start(args, format);
  emit(KY_LOG_ERROR_LEVEL, function, format, args);
  va_end(args);
}

void EvDebug::debug(const char* format, ...) {
  va_list args;
  va_start(args, format);
  emit(KY_EVDEBUG_LEVEL, "", format, args);
  va_end(args);
}
