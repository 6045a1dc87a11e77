// Stored passwords. The stored form is "ky1:" followed by the hex digits of the clear bytes,
// each XORed with a fixed key stream: it keeps a password out of plain sight in job files, it is
// not a cipher. Clear text handed out must be wiped by the caller (KYPassword::wipe) after use.
#pragma once

#include <cstddef>
#include <string>

class KYPassword {
 public:
  // Turns `stored` into clear text in `clear`, whose capacity is *length on entry (33 in the
  // restore code). On success *length is the clear length (without the NUL) and 0 is returned.
  // -1 for a null argument, a malformed stored text, or a clear text that does not fit with its
  // NUL; `clear` then holds no part of the password.
  static int decrypt(const char* stored, char* clear, size_t* length);
  static int decrypt(const char* stored, char* clear, int* length);
  // The stored form of a clear text (used by tools and tests).
  static std::string encrypt(const char* clear);
  // Overwrites n bytes in a way the compiler cannot drop.
  static void wipe(void* buffer, size_t n);
};
