/*
 * Splits an option string once, at construction, into a map of values and a list of error texts;
 * the getters afterwards only look things up in the map. The parser walks the text pair by pair
 * and notes a bad pair instead of giving up at once. Numeric getters hand the stored text to the
 * shared number parsers, and the unchecked forms call the checked ones and turn every error into
 * 0.
 */
#include "options/CExtendedOptions.h"

#include <cctype>

namespace {

std::string trim(const std::string& s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

}  // namespace

CExtendedOptions::CExtendedOptions(const std::string& text) { parse(text); }

CExtendedOptions::CExtendedOptions(const char* text) { parse(text != nullptr ? text : ""); }

void CExtendedOptions::parse(const std::string& text) {
  std::size_t i = 0;
  int pair = 0;
  // The bound includes text.size() because a trailing ';' puts i there: for "a=1;" i becomes 4, no
  // separator is found, the empty rest is no error and the loop ends.
  while (i <= text.size()) {
    // Empty pairs are counted too, so in "a=1;;b" the error names pair 3.
    ++pair;
    // The key runs to '=' or to the end of the pair.
    const std::size_t keyEnd = text.find_first_of("=;", i);
    if (keyEnd == std::string::npos || text[keyEnd] == ';') {
      const std::string rest =
          trim(text.substr(i, keyEnd == std::string::npos ? std::string::npos : keyEnd - i));
      if (!rest.empty()) m_errors.push_back("pair " + std::to_string(pair) + ": missing '='");
      if (keyEnd == std::string::npos) break;
      i = keyEnd + 1;
      continue;
    }
    const std::string key = trim(text.substr(i, keyEnd - i));
    std::size_t v = keyEnd + 1;
    while (v < text.size() && (text[v] == ' ' || text[v] == '\t')) ++v;
    std::string value;
    bool ok = true;
    std::size_t next = std::string::npos;  // index of the ';' ending the pair, or npos
    if (v < text.size() && text[v] == '"') {
      std::size_t q = v + 1;
      bool closed = false;
      for (; q < text.size(); ++q) {
        if (text[q] == '\\' && q + 1 < text.size() && (text[q + 1] == '"' || text[q + 1] == '\\')) {
          value += text[++q];
        } else if (text[q] == '"') {
          closed = true;
          break;
        } else {
          value += text[q];
        }
      }
      // Without a closing quote the end of the pair is unknown, so next stays npos and parsing
      // stops after the error: a="x;b=2 yields neither a nor b.
      next = closed ? text.find(';', q + 1) : std::string::npos;
      const std::string after =
          closed ? trim(text.substr(q + 1,
                                    next == std::string::npos ? std::string::npos : next - q - 1))
                 : std::string();
      if (!closed) {
        m_errors.push_back("pair " + std::to_string(pair) + ": unterminated quote");
        ok = false;
      } else if (!after.empty()) {
        m_errors.push_back("pair " + std::to_string(pair) + ": text after the closing quote");
        ok = false;
      }
    } else {
      next = text.find(';', v);
      value = trim(text.substr(v, next == std::string::npos ? std::string::npos : next - v));
    }
    if (key.empty()) {
      m_errors.push_back("pair " + std::to_string(pair) + ": empty key");
      ok = false;
    }
    // A malformed pair stores nothing, so an earlier good value of the same key stays in place.
    if (ok) m_options[key] = value;
    if (next == std::string::npos) break;
    i = next + 1;
  }
}

bool CExtendedOptions::hasOption(const std::string& key) const {
  return m_options.find(key) != m_options.end();
}

std::string CExtendedOptions::getOption(const std::string& key) const {
  auto it = m_options.find(key);
  return it == m_options.end() ? std::string() : it->second;
}

KyNumberError CExtendedOptions::getOptionAsInt(const std::string& key, std::int32_t& out) const {
  auto it = m_options.find(key);
  if (it == m_options.end()) return KyNumberError::kEmpty;
  return kyParseInt32(it->second, out);
}

KyNumberError CExtendedOptions::getOptionAsUInt(const std::string& key, std::uint32_t& out) const {
  auto it = m_options.find(key);
  if (it == m_options.end()) return KyNumberError::kEmpty;
  return kyParseUInt32(it->second, out);
}

KyNumberError CExtendedOptions::getOptionAsInt64(const std::string& key, std::int64_t& out) const {
  auto it = m_options.find(key);
  if (it == m_options.end()) return KyNumberError::kEmpty;
  return kyParseInt64(it->second, out);
}

int CExtendedOptions::getOptionAsInt(const std::string& key) const {
  std::int32_t v = 0;
  return getOptionAsInt(key, v) == KyNumberError::kNone ? v : 0;
}

unsigned int CExtendedOptions::getOptionAsUInt(const std::string& key) const {
  std::uint32_t v = 0;
  return getOptionAsUInt(key, v) == KyNumberError::kNone ? v : 0;
}
