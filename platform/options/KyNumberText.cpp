/*
 * Converts text to integers and flags. The integer functions strip blanks and the sign in
 * parseSigned or parseUnsigned, then leave the digits to magnitude, which gets the largest
 * magnitude the type allows. The 32-bit functions use the same 64-bit path with tighter limits and
 * narrow afterwards. The parsers write their output only on success, so a caller's default
 * survives a failure.
 */
#include "options/KyNumberText.h"

#include <cctype>
#include <limits>

namespace {

std::string trimmed(const std::string& text) {
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // 99 is above both bases, so the d >= base test in magnitude rejects such a character, including
  // a second sign or a blank inside the number.
  return 99;
}

// Parses the magnitude of `t` from `i` on; no sign. Checks every step against the limit.
KyNumberError magnitude(const std::string& t, std::size_t i, std::uint64_t limit,
                        std::uint64_t& out) {
  unsigned base = 10;
  if (i + 1 < t.size() && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // Catches a sign or a "0x" with no digits after it.
  if (i >= t.size()) return KyNumberError::kMalformed;
  std::uint64_t value = 0;
  for (; i < t.size(); ++i) {
    const int d = digitValue(t[i]);
    if (d >= static_cast<int>(base)) return KyNumberError::kMalformed;
    // Tests before multiplying, so value cannot wrap. With limit 2147483647 and text "2147483648",
    // value is 214748364 when the last digit 8 arrives; (2147483647 - 8) / 10 is 214748363, so the
    // result is kOverflow. With the negative limit 2147483648 the quotient is 214748364 and the
    // digit is accepted.
    if (value > (limit - static_cast<std::uint64_t>(d)) / base) return KyNumberError::kOverflow;
    value = value * base + static_cast<std::uint64_t>(d);
  }
  out = value;
  return KyNumberError::kNone;
}

KyNumberError parseSigned(const std::string& text, std::int64_t min, std::int64_t max,
                          std::int64_t& out) {
  const std::string t = trimmed(text);
  if (t.empty()) return KyNumberError::kEmpty;
  std::size_t i = 0;
  bool negative = false;
  if (t[0] == '-' || t[0] == '+') {
    negative = t[0] == '-';
    i = 1;
  }
  // The magnitude of the most negative value is one more than the largest positive value.
  const std::uint64_t limit =
      negative ? static_cast<std::uint64_t>(-(min + 1)) + 1U : static_cast<std::uint64_t>(max);
  std::uint64_t m = 0;
  const KyNumberError e = magnitude(t, i, limit, m);
  if (e != KyNumberError::kNone) return e;
  if (negative) {
    // m can be 2^63, which int64 cannot hold as a positive number, so m - 1 is negated and 1
    // subtracted afterwards, giving exactly the minimum. Zero is handled apart because m - 1U
    // would wrap.
    out = m == 0 ? 0 : -static_cast<std::int64_t>(m - 1U) - 1;
  } else {
    out = static_cast<std::int64_t>(m);
  }
  return KyNumberError::kNone;
}

KyNumberError parseUnsigned(const std::string& text, std::uint64_t max, std::uint64_t& out) {
  const std::string t = trimmed(text);
  if (t.empty()) return KyNumberError::kEmpty;
  std::size_t i = 0;
  // "+5" is accepted as 5, while "-0" is malformed despite its value.
  if (t[0] == '+') i = 1;
  if (t[0] == '-') return KyNumberError::kMalformed;
  return magnitude(t, i, max, out);
}

}  // namespace

KyNumberError kyParseInt64(const std::string& text, std::int64_t& out) {
  return parseSigned(text, std::numeric_limits<std::int64_t>::min(),
                     std::numeric_limits<std::int64_t>::max(), out);
}

KyNumberError kyParseUInt64(const std::string& text, std::uint64_t& out) {
  return parseUnsigned(text, std::numeric_limits<std::uint64_t>::max(), out);
}

KyNumberError kyParseInt32(const std::string& text, std::int32_t& out) {
  std::int64_t v = 0;
  const KyNumberError e = parseSigned(text, std::numeric_limits<std::int32_t>::min(),
                                      std::numeric_limits<std::int32_t>::max(), v);
  // The limits passed above keep v within 32 bits, so the cast loses nothing.
  if (e == KyNumberError::kNone) out = static_cast<std::int32_t>(v);
  return e;
}

KyNumberError kyParseUInt32(const std::string& text, std::uint32_t& out) {
  std::uint64_t v = 0;
  const KyNumberError e = parseUnsigned(text, std::numeric_limits<std::uint32_t>::max(), v);
  if (e == KyNumberError::kNone) out = static_cast<std::uint32_t>(v);
  return e;
}

KyNumberError kyParseBool(const std::string& text, bool& out) {
  std::string t = trimmed(text);
  if (t.empty()) return KyNumberError::kEmpty;
  // The cast to unsigned char is needed because tolower is undefined for negative char values
  // other than EOF.
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t == "1" || t == "true" || t == "yes" || t == "y" || t == "on") {
    out = true;
  } else if (t == "0" || t == "false" || t == "no" || t == "n" || t == "off") {
    out = false;
  } else {
    return KyNumberError::kMalformed;
  }
  return KyNumberError::kNone;
}

const char* kyNumberErrorText(KyNumberError error) {
  switch (error) {
    case KyNumberError::kNone:
      return "no error";
    case KyNumberError::kEmpty:
      return "empty value";
    case KyNumberError::kMalformed:
      return "malformed number";
    case KyNumberError::kOverflow:
      return "number out of range";
  }
  return "unknown error";
}
