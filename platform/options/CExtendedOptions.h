// The key/value options of the init data's reserved string.
//
// Syntax: "key=value" pairs separated by ';'. Blanks around keys and unquoted values are
// dropped. A value that must hold ';' is written in double quotes, inside which \" and \\ stand
// for " and \. Empty pairs (";;") are ignored; a pair without '=' or with an empty key, and a
// quoted value with text after its closing quote or without one, are malformed: they are
// skipped and reported by parseErrors(). When a key repeats, the last value wins.
// Immutable after construction; any thread may read.
#ifndef KY_PLATFORM_OPTIONS_CEXTENDEDOPTIONS_H
#define KY_PLATFORM_OPTIONS_CEXTENDEDOPTIONS_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "options/KyNumberText.h"

class CExtendedOptions {
 public:
  explicit CExtendedOptions(const std::string& text);
  explicit CExtendedOptions(const char* text);  // null is the empty string

  // Whether the key is present.
  bool hasOption(const std::string& key) const;

  // The value's text; "" when absent.
  std::string getOption(const std::string& key) const;
  // The value as signed or unsigned 32-bit; 0 when absent, malformed or out of range (the
  // checked forms below tell these apart).
  int getOptionAsInt(const std::string& key) const;
  unsigned int getOptionAsUInt(const std::string& key) const;

  // Checked forms: kNone with `out` set, or why not (kEmpty for an absent key or an empty value,
  // kMalformed, kOverflow); `out` is untouched on failure.
  KyNumberError getOptionAsInt(const std::string& key, std::int32_t& out) const;
  KyNumberError getOptionAsUInt(const std::string& key, std::uint32_t& out) const;
  KyNumberError getOptionAsInt64(const std::string& key, std::int64_t& out) const;

  // Every option, by key.
  const std::map<std::string, std::string>& getOptions() const { return m_options; }
  // One text per malformed pair ("pair 3: missing '='").
  const std::vector<std::string>& parseErrors() const { return m_errors; }

 private:
  void parse(const std::string& text);

  std::map<std::string, std::string> m_options;  // values by key
  std::vector<std::string> m_errors;             // malformed pairs
};

#endif  // KY_PLATFORM_OPTIONS_CEXTENDEDOPTIONS_H
