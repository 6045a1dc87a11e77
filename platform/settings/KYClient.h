// The client catalogue: what the suite knows about a client machine.
//
// The catalogue is the settings file: the local client (KYPI_Focus::getFocusClientName) is always
// known, with its values in section "Base"; every other client is a section "Client:<name>"
// holding "nClientId". Keys (docs/settings.md): nClientId, nOSId, bNAS, bPersonalWorkstation,
// bReferenceCopy, sGUID, sShortName, sNetworkHostName, bFileSystemAgent. Any thread.
#ifndef KY_PLATFORM_SETTINGS_KYCLIENT_H
#define KY_PLATFORM_SETTINGS_KYCLIENT_H

#include <string>

// Results of the KYClient calls other than 0 (success).
constexpr int KYCLIENT_ERR_NO_CLIENT = 0x1001;  // no such client in the catalogue
constexpr int KYCLIENT_ERR_NO_VALUE = 0x1002;   // the client has no such value

// Lookup kinds of the text constructor.
constexpr int KYCLIENT_BY_NAME = 0;
constexpr int KYCLIENT_BY_GUID = 3;

class KYClient {
 public:
  // Looks a client up by name (kind 0) or by GUID (kind 3). `cached` is accepted for the
  // callers' sake: every lookup reads the current catalogue.
  KYClient(const std::string& text, bool cached = true, int kind = KYCLIENT_BY_NAME);
  // Looks a client up by its numeric id.
  explicit KYClient(unsigned long clientId);

  // Whether the lookup found a client.
  bool exists() const { return !m_name.empty(); }
  // The client's name ("" when not found).
  const std::string& getName() const { return m_name; }

  // Each getter answers 0 with the value stored in `out`, or KYCLIENT_ERR_* leaving `out`
  // untouched.
  int getClientId(unsigned long& out) const;
  // Operating-system id; the local client defaults to 6 (a Unix id) when "nOSId" is absent.
  int getOperatingSystemId(int& out) const;
  int isNASClient(bool& out) const;
  int isPersonalWorkstationEnabled(bool& out) const;
  int isReferenceCopyClient(bool& out) const;
  // The client's short name ("sShortName", else its name).
  int getShortName(std::string& out) const;
  // "<client>*<host>*<port>*0": the host from "sNetworkHostName" (else, for the local client,
  // its host name), port 8400 unless the host text carries ":<port>".
  int getNetworkHostnameMangled(std::string& out) const;

  // Convenience: whether the client is a NAS client (false when unknown).
  bool isNASClient() const;

 private:
  // The value of a key of the client's section; false when missing.
  bool value(const std::string& key, std::string& out) const;
  int flagValue(const std::string& key, bool fallback, bool& out) const;

  std::string m_name;    // client name, "" when not found
  bool m_local = false;  // whether it is this machine's client
};

// Splits a mangled network host name "<client>*<host>*<port>*<flags>". Returns 0 with the four
// parts stored, or -1 for a text without the two first separators (outputs untouched).
int DemangleHostName(const std::string& mangled, std::string& clientName, std::string& host,
                     long& port, long& flags);

#endif  // KY_PLATFORM_SETTINGS_KYCLIENT_H
