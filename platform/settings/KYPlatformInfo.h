// Registry-style settings of this machine, read and written by section and key, and the names of
// this host and client.
//
// Values live in the settings file of KySettingsStore ($KY_SETTINGS, see docs/settings.md). Every
// read looks at the current file (one stat when unchanged), so a value written by another process
// or by hand is seen by the next read. Objects are cheap; make one where needed. Any thread.
#ifndef KY_PLATFORM_SETTINGS_KYPLATFORMINFO_H
#define KY_PLATFORM_SETTINGS_KYPLATFORMINFO_H

#include <cstddef>
#include <string>
#include <vector>

class KYPlatformInfo {
 public:
  // An object focused on the default instance (KYPI_Focus::getFocus()).
  KYPlatformInfo();
  virtual ~KYPlatformInfo();

  // Focuses the object on an instance. Only the instance of this machine (KYPI_Focus::getFocus())
  // exists here: true for it (or an empty name, meaning it), false for any other.
  bool setFocus(const std::string& instance);
  const std::string& getFocus() const { return m_focus; }

  // Numbers. The value is read as a 64-bit number (decimal, or hexadecimal after "0x"; an
  // optional sign) and stored into `out`, cut to the width of `out`, only when the read
  // succeeded. True when the key exists and holds a number; false when it is missing or not a
  // number (out untouched, getLastError() says why).
  bool getNumber(const std::string& section, const std::string& key, unsigned int* out);
  bool getNumber(const std::string& section, const std::string& key, int* out);
  bool getNumber(const std::string& section, const std::string& key, unsigned long* out);
  bool getNumber(const std::string& section, const std::string& key, long* out);
  bool getNumber(const std::string& section, const std::string& key, unsigned long long* out);
  bool getNumber(const std::string& section, const std::string& key, long long* out);
  bool getNumber(const std::string& section, const std::string& key, unsigned int& out) {
    return getNumber(section, key, &out);
  }
  bool getNumber(const std::string& section, const std::string& key, int& out) {
    return getNumber(section, key, &out);
  }
  bool getNumber(const std::string& section, const std::string& key, unsigned long& out) {
    return getNumber(section, key, &out);
  }
  bool getNumber(const std::string& section, const std::string& key, long& out) {
    return getNumber(section, key, &out);
  }
  bool getNumber(const std::string& section, const std::string& key, unsigned long long& out) {
    return getNumber(section, key, &out);
  }
  bool getNumber(const std::string& section, const std::string& key, long long& out) {
    return getNumber(section, key, &out);
  }

  // Text. True with `out` set when the key exists (its value may be empty); false leaves `out`
  // untouched. The buffer form copies at most size-1 characters and always terminates; a value
  // that does not fit is cut (the read still succeeds).
  bool getString(const std::string& section, const std::string& key, std::string& out);
  bool getString(const std::string& section, const std::string& key, std::string* out);
  bool getString(const std::string& section, const std::string& key, char* buffer,
                 std::size_t size);

  // Flags: "1", "y", "yes", "true", "on" (any case) and non-zero numbers are true; "0", "n", "no",
  // "false", "off" and zero are false. True when the key exists and holds one of these.
  bool getBoolean(const std::string& section, const std::string& key, bool& out);
  bool getBoolean(const std::string& section, const std::string& key, bool* out);

  // Writes. True when the file now holds the value; false (getLastError() says why) when the
  // value cannot be stored (line breaks, a key with blanks) or the file cannot be rewritten.
  // The length form stores the first `length` characters of `value`.
  bool setString(const std::string& section, const std::string& key, const char* value,
                 std::size_t length);
  bool setString(const std::string& section, const std::string& key, const std::string& value);
  bool setNumber(const std::string& section, const std::string& key, long long value);
  // Several values in one rewrite of the file (each rewrite is synced to disk): all are stored,
  // or none when one cannot be.
  struct Setting {
    std::string section;
    std::string key;
    std::string value;
  };
  bool setStrings(const std::vector<Setting>& values);

  // Deletes a value. The section may be a full key "Merovia/<instance>/<section>". True when the
  // value existed and is gone; false when it did not exist or the file cannot be rewritten.
  bool delRegField(const std::string& section, const std::string& key);

  // The name of the central management server ("sCSHOSTNAME" of section "Base"). True with the
  // name copied into the buffer (cut to size-1, terminated); false when it is not configured.
  bool getHelvaneBVHostName(char* buffer, std::size_t size);

  // The client name of this machine (KYPI_Focus::getFocusClientName).
  std::string getPhysicalMachine();

  // The client name whose host name is `host`: this machine's client name when `host` is this
  // machine's host name ("sHOSTNAME" of "Base", else gethostname) or its client name; else the
  // value of `host` in section "ClientHostNames"; "" when unknown.
  std::string getClientNameFromHostName(const std::string& host);

  // The host name of this machine: "sHOSTNAME" of section "Base", else gethostname().
  std::string getHostName();

  // A numeric code of the last failure of this object (0 when none) and its text.
  unsigned long getLastError() const { return m_lastError; }
  const std::string& getLastErrorText() const { return m_lastErrorText; }

 private:
  bool readNumber(const std::string& section, const std::string& key, unsigned long long& bits);
  void fail(unsigned long code, const std::string& text);

  std::string m_focus;            // instance the object reads
  unsigned long m_lastError = 0;  // code of the last failure (KYPI_ERR_*)
  std::string m_lastErrorText;    // text of the last failure
};

// Codes of KYPlatformInfo::getLastError.
constexpr unsigned long KYPI_ERR_NONE = 0;
constexpr unsigned long KYPI_ERR_NOT_FOUND = 0x1;     // no such section or key
constexpr unsigned long KYPI_ERR_BAD_VALUE = 0x2;     // not a number or flag
constexpr unsigned long KYPI_ERR_WRITE = 0x3;         // file could not be rewritten
constexpr unsigned long KYPI_ERR_NO_INSTANCE = 0x4;   // unknown instance
constexpr unsigned long KYPI_ERR_NOT_AN_AGENT = 0x5;  // client has no such agent

#endif  // KY_PLATFORM_SETTINGS_KYPLATFORMINFO_H
