#include "log/TDebuggable.h"

#include <cstdarg>
#include <cstdio>

void TDebuggable::debug(int level, const char* format, ...) {
  if (!g_ptrLogWriter || !g_ptrLogWriter->isEnabled(level)) return;
  // Formatted here so that the caller's text never becomes a format of the writer.
  std::string text;
  {
    va_list args;
    va_start(args, format);
    char small[512];
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(small, sizeof small, format != nullptr ? format : "", copy);
    va_end(copy);
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof small) {
      text.assign(small, static_cast<std::size_t>(n));
    } else if (n >= 0) {
      text.resize(static_cast<std::size_t>(n) + 1);
      std::vsnprintf(&text[0], text.size(), format, args);
      text.resize(static_cast<std::size_t>(n));
    }
    va_end(args);
  }
  g_ptrLogWriter->write(level, m_debugPrefix.c_str(), 0, 0, 0, "%s: %s", m_debugPrefix.c_str(),
                        text.c_str());
}
