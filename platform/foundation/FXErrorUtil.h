// Builders and tests of CZuError values. Each builder records the location, formats the text and
// gives an error whose code is negative:
//   ErrorErrNo          code 0xE0000000 | (errno & 0x0FFFFFFF), native = the errno value
//   ErrorWin32          code 0x80070000 | (code & 0xFFFF) (HRESULT style), native = the code
//   ErrorEventMessage   code 0xC0000000 | (id & 0x0FFFFFFF), native = the event message id
#pragma once

#include <cstdint>

#include "foundation/CZuError.h"

class FXErrorUtil {
 public:
  static CZuError ErrorErrNo(const FXCodeLocation& where, int errnum, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  static CZuError ErrorWin32(const FXCodeLocation& where, int code, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  static CZuError ErrorEventMessage(const FXCodeLocation& where, uint32_t eventMessageId,
                                    const char* format, ...) __attribute__((format(printf, 3, 4)));

  // True when the error was made from this errno value / Win32 code.
  static bool IsErrNo(const CZuError& error, int errnum);
  static bool IsWin32(const CZuError& error, int code);
  // The event message id of an ErrorEventMessage error; 0 for any other value.
  static uint32_t GetEventMessage(const CZuError& error);
};
