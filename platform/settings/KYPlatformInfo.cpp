/*
 * Turns the text values of the settings store into strings, numbers and flags, and writes values
 * back as text. Failures are recorded on the object through fail, and a later success does not
 * clear them, so the error is worth reading only after a call returned false. The number and flag
 * readers write their output only once the text has parsed, so callers can preload a default. The
 * constructor depends on KYPI_Focus::getFocus, while KYPI_Focus::getFocusClientName may build one
 * of these objects in turn.
 */
#include "settings/KYPlatformInfo.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "settings/KYPI_Focus.h"
#include "settings/KySettingsStore.h"

namespace {

// Parses a whole value as a number: optional blanks, optional sign, decimal or "0x" hex.
// Leading zeros are decimal (no octal surprise). Stores the two's-complement bits.
bool parseNumber(const std::string& text, unsigned long long& bits) {
  // The sign and the base prefix are taken off by hand, and strtoull sees only the digits: "0x1F"
  // gives 31, "010" gives 10, and "-5" gives magnitude 5, stored as 2^64 - 5.
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  int base = 10;
  if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // strtoull would itself skip blanks and take another sign, so "- 5" and "+-5" have to be stopped
  // here. Hex letters pass this test in base 10 too; "ff" then fails below, because no character
  // is consumed.
  if (i >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  const std::string digits = text.substr(i);
  errno = 0;
  char* end = nullptr;
  const unsigned long long magnitude = std::strtoull(digits.c_str(), &end, base);
  if (errno == ERANGE) return false;
  while (*end != '\0' && std::isspace(static_cast<unsigned char>(*end))) ++end;
  if (*end != '\0') return false;
  if (negative) {
    // One more than LLONG_MAX is let through so that the smallest long long, -9223372036854775808,
    // can be read.
    if (magnitude > static_cast<unsigned long long>(LLONG_MAX) + 1ULL) return false;
    bits = 0ULL - magnitude;
  } else {
    bits = magnitude;
  }
  return true;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

KYPlatformInfo::KYPlatformInfo() : m_focus(KYPI_Focus::getFocus()) {}

KYPlatformInfo::~KYPlatformInfo() = default;

void KYPlatformInfo::fail(unsigned long code, const std::string& text) {
  m_lastError = code;
  m_lastErrorText = text;
}

// Only the machine's own instance can be in focus, and an empty name selects it. The focus is read
// again because the setting may have changed since construction; a refused name leaves it as it
// was.
bool KYPlatformInfo::setFocus(const std::string& instance) {
  if (instance.empty() || instance == KYPI_Focus::getFocus()) {
    m_focus = KYPI_Focus::getFocus();
    return true;
  }
  fail(KYPI_ERR_NO_INSTANCE, "no instance " + instance + " on this machine");
  return false;
}

bool KYPlatformInfo::readNumber(const std::string& section, const std::string& key,
                                unsigned long long& bits) {
  std::string text;
  if (!KySettingsStore::instance().get(section, key, text)) {
    fail(KYPI_ERR_NOT_FOUND, "no value " + section + "/" + key);
    return false;
  }
  if (!parseNumber(text, bits)) {
    fail(KYPI_ERR_BAD_VALUE, "value of " + section + "/" + key + " is not a number: " + text);
    return false;
  }
  return true;
}

// Type names a type, which cannot stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define KYPI_GET_NUMBER(Type)                                                                     \
  bool KYPlatformInfo::getNumber(const std::string& section, const std::string& key, Type* out) { \
    unsigned long long bits = 0;                                                                  \
    if (!readNumber(section, key, bits)) return false;                                            \
    if (out != nullptr) *out = static_cast<Type>(bits);                                           \
    return true;                                                                                  \
  }
// Each line defines one overload. The cast gives the bits their type: a stored "-1" becomes -1 in
// a signed type and the largest value in an unsigned one. With a null out the call only checks
// that the value exists and parses.
KYPI_GET_NUMBER(unsigned int)
KYPI_GET_NUMBER(int)
KYPI_GET_NUMBER(unsigned long)
KYPI_GET_NUMBER(long)
KYPI_GET_NUMBER(unsigned long long)
KYPI_GET_NUMBER(long long)
#undef KYPI_GET_NUMBER
// NOLINTEND(bugprone-macro-parentheses)

bool KYPlatformInfo::getString(const std::string& section, const std::string& key,
                               std::string& out) {
  if (KySettingsStore::instance().get(section, key, out)) return true;
  fail(KYPI_ERR_NOT_FOUND, "no value " + section + "/" + key);
  return false;
}

bool KYPlatformInfo::getString(const std::string& section, const std::string& key,
                               std::string* out) {
  std::string value;
  if (!getString(section, key, value)) return false;
  if (out != nullptr) *out = value;
  return true;
}

bool KYPlatformInfo::getString(const std::string& section, const std::string& key, char* buffer,
                               std::size_t size) {
  std::string value;
  if (!getString(section, key, value)) return false;
  if (buffer != nullptr && size > 0) {
    // One byte is kept for the terminator: size 4 and the value "abcdef" store "abc". A shortened
    // copy still returns true.
    const std::size_t n = value.size() < size - 1 ? value.size() : size - 1;
    std::memcpy(buffer, value.data(), n);
    buffer[n] = '\0';
  }
  return true;
}

bool KYPlatformInfo::getBoolean(const std::string& section, const std::string& key, bool& out) {
  std::string value;
  if (!getString(section, key, value)) return false;
  // Words are tried first, in any letter case, then numbers: "Yes" and "2" are true, "0" is false.
  // Other text, an empty value included, is an error and leaves out as it was.
  const std::string v = lower(value);
  if (v == "y" || v == "yes" || v == "true" || v == "on") {
    out = true;
    return true;
  }
  if (v == "n" || v == "no" || v == "false" || v == "off") {
    out = false;
    return true;
  }
  unsigned long long bits = 0;
  if (parseNumber(v, bits)) {
    out = bits != 0;
    return true;
  }
  fail(KYPI_ERR_BAD_VALUE, "value of " + section + "/" + key + " is not a flag: " + value);
  return false;
}

bool KYPlatformInfo::getBoolean(const std::string& section, const std::string& key, bool* out) {
  bool value = false;
  if (!getBoolean(section, key, value)) return false;
  if (out != nullptr) *out = value;
  return true;
}

bool KYPlatformInfo::setString(const std::string& section, const std::string& key,
                               const char* value, std::size_t length) {
  // strnlen stops at the first NUL or at length, so the buffer need not be terminated. A null
  // value is stored as an empty string.
  const std::string text =
      value == nullptr ? std::string() : std::string(value, strnlen(value, length));
  return setString(section, key, text);
}

bool KYPlatformInfo::setString(const std::string& section, const std::string& key,
                               const std::string& value) {
  if (KySettingsStore::instance().set(section, key, value)) return true;
  fail(KYPI_ERR_WRITE, KySettingsStore::lastError());
  return false;
}

bool KYPlatformInfo::setStrings(const std::vector<Setting>& values) {
  std::vector<KySettingsStore::Value> batch;
  batch.reserve(values.size());
  // The values go to the store in a single call, so there is one result for the whole batch and no
  // word on which value failed.
  for (const Setting& v : values) batch.push_back({v.section, v.key, v.value});
  if (KySettingsStore::instance().set(batch)) return true;
  fail(KYPI_ERR_WRITE, KySettingsStore::lastError());
  return false;
}

bool KYPlatformInfo::setNumber(const std::string& section, const std::string& key,
                               long long value) {
  return setString(section, key, std::to_string(value));
}

bool KYPlatformInfo::delRegField(const std::string& section, const std::string& key) {
  if (KySettingsStore::instance().remove(section, key)) return true;
  fail(KYPI_ERR_WRITE, KySettingsStore::lastError());
  return false;
}

bool KYPlatformInfo::getHelvaneBVHostName(char* buffer, std::size_t size) {
  std::string name;
  if (!getString("Base", "sCSHOSTNAME", name) || name.empty()) return false;
  if (buffer != nullptr && size > 0) {
    const std::size_t n = name.size() < size - 1 ? name.size() : size - 1;
    std::memcpy(buffer, name.data(), n);
    buffer[n] = '\0';
  }
  return true;
}

std::string KYPlatformInfo::getHostName() {
  std::string name;
  if (getString("Base", "sHOSTNAME", name) && !name.empty()) return name;
  // The zeroed array and the byte held back from gethostname keep the name terminated even if it
  // is cut.
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return "localhost";
  return host;
}

std::string KYPlatformInfo::getPhysicalMachine() { return KYPI_Focus::getFocusClientName(true); }

std::string KYPlatformInfo::getClientNameFromHostName(const std::string& host) {
  if (host.empty()) return std::string();
  std::string client = KYPI_Focus::getFocusClientName(true);
  // This machine's own names are tried first, so an entry in "ClientHostNames" cannot redirect
  // them to another client.
  if (host == getHostName() || host == client) return client;
  std::string mapped;
  if (getString("ClientHostNames", host, mapped)) return mapped;
  return std::string();
}
