// Strict parsing of numbers from option and job-file texts: the whole text must be the number
// (blanks around it allowed), decimal or hexadecimal after "0x", and it must fit the type.
// Nothing here invokes undefined behaviour on overflow: an overflow is a failed parse.
#ifndef KY_PLATFORM_OPTIONS_KYNUMBERTEXT_H
#define KY_PLATFORM_OPTIONS_KYNUMBERTEXT_H

#include <cstdint>
#include <string>

// Why a parse failed.
enum class KyNumberError { kNone, kEmpty, kMalformed, kOverflow };

// Signed 64-bit: an optional sign, then digits.
KyNumberError kyParseInt64(const std::string& text, std::int64_t& out);
// Unsigned 64-bit: no sign allowed.
KyNumberError kyParseUInt64(const std::string& text, std::uint64_t& out);
// Signed and unsigned 32-bit, range-checked.
KyNumberError kyParseInt32(const std::string& text, std::int32_t& out);
KyNumberError kyParseUInt32(const std::string& text, std::uint32_t& out);
// Flags: "1", "true", "yes", "y", "on" and "0", "false", "no", "n", "off" (any case).
KyNumberError kyParseBool(const std::string& text, bool& out);

// A readable name of an error ("malformed number").
const char* kyNumberErrorText(KyNumberError error);

#endif  // KY_PLATFORM_OPTIONS_KYNUMBERTEXT_H
