// Bounded string copy and case-free comparisons with the Windows SDK names the code uses.
#pragma once

#include <strings.h>

#include <cstddef>
#include <cstdint>

// Results of StringCbCopyA, HRESULT style.
constexpr int32_t KY_S_OK = 0;
constexpr int32_t KY_STRSAFE_E_INVALID_PARAMETER = static_cast<int32_t>(0x80070057u);
constexpr int32_t KY_STRSAFE_E_INSUFFICIENT_BUFFER = static_cast<int32_t>(0x8007007Au);

// Copies src into dest of destBytes bytes. destBytes 0 or above 0x7FFFFFFF: returns 0x80070057
// and leaves dest untouched. Otherwise copies until src's NUL or until dest is full, always ends
// dest with a NUL (overwriting the last byte when full) and returns 0x8007007A when src did not
// fit, 0 otherwise. At most 0x7FFFFFFE characters are taken from src; a null src copies "".
inline int32_t StringCbCopyA(char* dest, size_t destBytes, const char* src) {
  if (destBytes == 0 || destBytes > 0x7FFFFFFFu || dest == nullptr) {
    return KY_STRSAFE_E_INVALID_PARAMETER;
  }
  if (src == nullptr) src = "";
  size_t room = destBytes;
  size_t taken = 0;
  while (room != 0 && taken < 0x7FFFFFFEu && *src != '\0') {
    *dest++ = *src++;
    --room;
    ++taken;
  }
  if (room == 0) {
    dest[-1] = '\0';
    return KY_STRSAFE_E_INSUFFICIENT_BUFFER;
  }
  *dest = '\0';
  return (*src != '\0') ? KY_STRSAFE_E_INSUFFICIENT_BUFFER : KY_S_OK;
}

inline int _stricmp(const char* a, const char* b) { return ::strcasecmp(a, b); }
inline int _strnicmp(const char* a, const char* b, size_t n) { return ::strncasecmp(a, b, n); }
