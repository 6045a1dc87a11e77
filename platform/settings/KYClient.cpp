/*
 * Resolves a client once, in a constructor, to a name and a local flag; the getters then read that
 * client's settings section afresh on each call. An empty name marks a failed lookup and makes the
 * int getters answer KYCLIENT_ERR_NO_CLIENT. The local client has its values in "Base" and is
 * tried before the catalogue, so it resolves even without a "Client:" section.
 */
#include "settings/KYClient.h"

#include <cstdlib>

#include "settings/KYPI_Focus.h"
#include "settings/KYPlatformInfo.h"
#include "settings/KySettingsStore.h"

namespace {

const char* const kClientPrefix = "Client:";

std::string sectionOf(const std::string& name) { return kClientPrefix + name; }

// The name of the catalogue client whose `key` equals `wanted`, or "".
std::string findClient(const std::string& key, const std::string& wanted) {
  // Values are compared as raw text: with "7" wanted, a section storing "07" or "0x7" is passed
  // over. The first match in the store's order wins.
  KySettingsStore& store = KySettingsStore::instance();
  for (const std::string& section : store.sections(kClientPrefix)) {
    std::string v;
    if (store.get(section, key, v) && v == wanted)
      return section.substr(std::string(kClientPrefix).size());
  }
  return std::string();
}

}  // namespace

KYClient::KYClient(const std::string& text, bool /*cached*/, int kind) {
  const std::string local = KYPI_Focus::getFocusClientName(true);
  std::string name;
  if (kind == KYCLIENT_BY_GUID) {
    std::string localGuid;
    if (!text.empty() && KYPlatformInfo().getString("Base", "sGUID", localGuid) &&
        localGuid == text) {
      name = local;
    } else if (!text.empty()) {
      name = findClient("sGUID", text);
    }
  } else if (text == local) {
    name = local;
  } else if (!text.empty()) {
    std::string id;
    // A section without "nClientId" does not count as a client, whatever else it holds.
    if (KySettingsStore::instance().get(sectionOf(text), "nClientId", id)) name = text;
  }
  m_name = name;
  m_local = !name.empty() && name == local;
}

KYClient::KYClient(unsigned long clientId) {
  unsigned long localId = 0;
  const std::string local = KYPI_Focus::getFocusClientName(true);
  KYClient me(local);
  // getClientId may answer its built-in 2, so id 2 names this machine when "Base" has no readable
  // "nCLIENTID", even if a catalogue section also carries 2.
  if (me.getClientId(localId) == 0 && localId == clientId) {
    m_name = local;
    m_local = true;
    return;
  }
  m_name = findClient("nClientId", std::to_string(clientId));
}

bool KYClient::value(const std::string& key, std::string& out) const {
  if (m_name.empty()) return false;
  return KySettingsStore::instance().get(m_local ? "Base" : sectionOf(m_name), key, out);
}

int KYClient::flagValue(const std::string& key, bool fallback, bool& out) const {
  if (m_name.empty()) return KYCLIENT_ERR_NO_CLIENT;
  bool v = fallback;
  // A missing or unreadable flag leaves v at the fallback and the call still succeeds; only a
  // client that was not found is an error.
  KYPlatformInfo().getBoolean(m_local ? "Base" : sectionOf(m_name), key, v);
  out = v;
  return 0;
}

int KYClient::getClientId(unsigned long& out) const {
  if (m_name.empty()) return KYCLIENT_ERR_NO_CLIENT;
  unsigned long id = 0;
  if (KYPlatformInfo().getNumber(m_local ? "Base" : sectionOf(m_name),
                                 m_local ? "nCLIENTID" : "nClientId", &id)) {
    out = id;
    return 0;
  }
  if (m_local) {
    out = 2;  // the local client of a machine without a catalogue entry
    return 0;
  }
  return KYCLIENT_ERR_NO_VALUE;
}

int KYClient::getOperatingSystemId(int& out) const {
  if (m_name.empty()) return KYCLIENT_ERR_NO_CLIENT;
  int id = 0;
  if (KYPlatformInfo().getNumber(m_local ? "Base" : sectionOf(m_name), "nOSId", &id)) {
    out = id;
    return 0;
  }
  if (m_local) {
    out = 6;
    return 0;
  }
  return KYCLIENT_ERR_NO_VALUE;
}

int KYClient::isNASClient(bool& out) const { return flagValue("bNAS", false, out); }

bool KYClient::isNASClient() const {
  bool nas = false;
  return isNASClient(nas) == 0 && nas;
}

int KYClient::isPersonalWorkstationEnabled(bool& out) const {
  return flagValue("bPersonalWorkstation", false, out);
}

int KYClient::isReferenceCopyClient(bool& out) const {
  return flagValue("bReferenceCopy", false, out);
}

int KYClient::getShortName(std::string& out) const {
  if (m_name.empty()) return KYCLIENT_ERR_NO_CLIENT;
  std::string shortName;
  out = value("sShortName", shortName) && !shortName.empty() ? shortName : m_name;
  return 0;
}

int KYClient::getNetworkHostnameMangled(std::string& out) const {
  if (m_name.empty()) return KYCLIENT_ERR_NO_CLIENT;
  std::string host;
  if (!value("sNetworkHostName", host) || host.empty()) {
    if (!m_local) return KYCLIENT_ERR_NO_VALUE;
    host = KYPlatformInfo().getHostName();
  }
  std::string port = "8400";
  const std::size_t colon = host.rfind(':');
  // With client "c1", the host text "nas1:8500" gives "c1*nas1*8500*0". A colon with nothing after
  // it is not taken as a port: the text stays whole and 8400 is used.
  if (colon != std::string::npos && colon + 1 < host.size()) {
    port = host.substr(colon + 1);
    host.erase(colon);
  }
  out = m_name + "*" + host + "*" + port + "*0";
  return 0;
}

// Reverses getNetworkHostnameMangled: "c1*nas1*8500*0" has its separators at 2, 7 and 12. The
// third may be absent; the port text then runs to the end and flags is 0.
int DemangleHostName(const std::string& mangled, std::string& clientName, std::string& host,
                     long& port, long& flags) {
  const std::size_t first = mangled.find('*');
  if (first == std::string::npos) return -1;
  const std::size_t second = mangled.find('*', first + 1);
  if (second == std::string::npos) return -1;
  const std::size_t third = mangled.find('*', second + 1);
  clientName = mangled.substr(0, first);
  host = mangled.substr(first + 1, second - first - 1);
  const std::string portText = mangled.substr(
      second + 1, third == std::string::npos ? std::string::npos : third - second - 1);
  // strtol gives 0 for text that does not start with a number, so a bad port comes back as 0 and
  // not as a failure.
  port = std::strtol(portText.c_str(), nullptr, 10);
  flags = third == std::string::npos ? 0 : std::strtol(mangled.c_str() + third + 1, nullptr, 10);
  return 0;
}
