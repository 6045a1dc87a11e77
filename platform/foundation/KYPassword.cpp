/*
 * Converts a password between clear text and a stored form of a fixed prefix and two hex digits a
 * byte. Both directions XOR byte i with keyAt(i), so the same stream undoes itself, and changing
 * it would make existing stored texts unreadable. decrypt checks prefix and size before it writes
 * clear text, and wipes the whole buffer if a later digit pair proves bad.
 */
#include "foundation/KYPassword.h"

#include <string.h>

#include <cstring>

namespace {

const char kPrefix[] = "ky1:";
const size_t kPrefixLength = sizeof(kPrefix) - 1;

unsigned char keyAt(size_t i) {
  static const unsigned char kKey[] = {0x5A, 0xC3, 0x17, 0x8E, 0x29, 0xF4, 0x61, 0xB0};
  return static_cast<unsigned char>(kKey[i % sizeof kKey] + static_cast<unsigned char>(i * 7));
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void KYPassword::wipe(void* buffer, size_t n) {
  if (buffer && n) explicit_bzero(buffer, n);
}

int KYPassword::decrypt(const char* stored, char* clear, size_t* length) {
  if (!stored || !clear || !length || *length == 0) return -1;
  const size_t capacity = *length;
  const size_t storedLength = std::strlen(stored);
  if (storedLength < kPrefixLength || std::strncmp(stored, kPrefix, kPrefixLength) != 0 ||
      (storedLength - kPrefixLength) % 2 != 0) {
    clear[0] = '\0';
    return -1;
  }
  const size_t n = (storedLength - kPrefixLength) / 2;
  // The NUL needs a place: 32 clear bytes fit a capacity of 33, 33 do not.
  if (n + 1 > capacity) {
    clear[0] = '\0';
    return -1;
  }
  const char* hex = stored + kPrefixLength;
  for (size_t i = 0; i < n; ++i) {
    const int hi = hexValue(hex[2 * i]);
    const int lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      wipe(clear, capacity);
      return -1;
    }
    const unsigned char byte = static_cast<unsigned char>(((hi << 4) | lo) ^ keyAt(i));
    // encrypt stops at the NUL and never stores one; a zero here would end the C string before the
    // reported length.
    if (byte == 0) {
      wipe(clear, capacity);
      return -1;
    }
    clear[i] = static_cast<char>(byte);
  }
  clear[n] = '\0';
  *length = n;
  return 0;
}

int KYPassword::decrypt(const char* stored, char* clear, int* length) {
  if (!length || *length <= 0) return -1;
  size_t n = static_cast<size_t>(*length);
  const int rc = decrypt(stored, clear, &n);
  if (rc == 0) *length = static_cast<int>(n);
  return rc;
}

std::string KYPassword::encrypt(const char* clear) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(kPrefix);
  // A null text gives the prefix alone, which decrypt turns into an empty text.
  for (size_t i = 0; clear && clear[i]; ++i) {
    const unsigned char byte = static_cast<unsigned char>(clear[i]) ^ keyAt(i);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xF];
  }
  return out;
}
