#include "log/TDebuggable.h"

#include <cstdarg>

void TDebuggable::debug(int level, const char* format, ...) {
  if (!g_ptrLogWriter || !g_ptrLogWriter->isEnabled(level)) return;
  // Formatted here so that the caller's text never becomes a format of the writer.
  va_list args;
  va_start(args, format);
  const std::string text = kyFormatV(format, args);
  va_end(args);
  g_ptrLogWriter->write(level, m_debugPrefix.c_str(), 0, 0, 0, "%s: %s", m_debugPrefix.c_str(),
                        text.c_str());
}
