/*
 * Answers questions about subclients, backup sets and clients from the platform settings, where a
 * subclient is a section "Subclient:<id>" and a backup set a section "BackupSet:<id>". An
 * ApplicationId leads through its subclient section to the agent type, the backup set and the
 * client. The list functions go the other way: idsOf enumerates the subclient sections, and each
 * is then filtered by its settings.
 */
#include "settings/ApplicationId.h"

#include <algorithm>
#include <cstdlib>

#include "settings/KYPI_Focus.h"
#include "settings/KYPI_PlatformBase.h"
#include "settings/KYPlatformInfo.h"
#include "settings/KySettingsStore.h"

namespace {

std::string subclientSection(unsigned long id) { return "Subclient:" + std::to_string(id); }
std::string backupSetSection(unsigned long id) { return "BackupSet:" + std::to_string(id); }

// idsOf calls sections() with a bare prefix, so an exact comparison is needed here: "Subclient:12"
// must not count as proof that "Subclient:1" exists.
bool known(const std::string& section) {
  for (const std::string& s : KySettingsStore::instance().sections(section)) {
    if (s == section) return true;
  }
  return false;
}

// The ids of the sections "<prefix><id>", ascending.
std::vector<unsigned long> idsOf(const std::string& prefix) {
  std::vector<unsigned long> ids;
  for (const std::string& s : KySettingsStore::instance().sections(prefix)) {
    const std::string digits = s.substr(prefix.size());
    // Skips names without a plain number, such as "Subclient:" or "Subclient:abc".
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    ids.push_back(std::strtoul(digits.c_str(), nullptr, 10));
  }
  // Sorted as numbers, so 2 comes before 10, which a sort of the names would reverse.
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

bool isUnixFileSystemAppType(unsigned long appType) {
  // IsUnixFsBackupSetType uses this list too, so a type added here also changes its answer.
  static const unsigned long kTypes[] = {17, 18, 19, 20, 21, 29, 36, 40, 48, 63, 64, 74, 134};
  return std::find(std::begin(kTypes), std::end(kTypes), appType) != std::end(kTypes);
}

// Backup sets of type 7 and every Unix file-system agent type: a file restore from such an agent
// gets the decision that skips what is already at its destination.
bool IsUnixFsBackupSetType(unsigned long backupSetType) {
  return backupSetType == 7 || isUnixFileSystemAppType(backupSetType);
}

unsigned long KYBackupSet::getAppType() const {
  unsigned long type = 0;
  KYPlatformInfo().getNumber(backupSetSection(m_id), "nAppType", &type);
  return type;
}

int KYBackupSet::hasSingleInstanceSilo(bool& out) const {
  // A missing section is an error and leaves out unchanged. The result of the flag lookup below is
  // not checked; it starts from false.
  if (!known(backupSetSection(m_id))) return KYCATALOG_ERR_NOT_FOUND;
  bool silo = false;
  KYPlatformInfo().getBoolean(backupSetSection(m_id), "bSingleInstanceSilo", silo);
  out = silo;
  return 0;
}

ApplicationId::ApplicationId(unsigned long ostrelNumber, unsigned long subclientId)
    : m_ostrelNumber(ostrelNumber), m_subclientId(subclientId) {}

ApplicationId::ApplicationId(const std::string& text) : m_ostrelNumber(0), m_subclientId(0) {
  // The digit check comes first because strtoul alone would take "12a" as 12 and accept "-1". Such
  // text, like an empty one, leaves the id at 0.
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
    m_subclientId = std::strtoul(text.c_str(), nullptr, 10);
  }
}

int ApplicationId::getAppType(unsigned long& type, void* /*reserved*/) const {
  unsigned long value = 0;
  if (!KYPlatformInfo().getNumber(subclientSection(m_subclientId), "nAppType", &value)) {
    return KYCATALOG_ERR_NOT_FOUND;
  }
  type = value;
  return 0;
}

boost::shared_ptr<KYBackupSet> ApplicationId::getBackupSet(void* /*reserved*/) const {
  unsigned long id = 0;
  if (!KYPlatformInfo().getNumber(subclientSection(m_subclientId), "nBackupSetId", &id)) {
    return boost::shared_ptr<KYBackupSet>();
  }
  // The id is not checked against the backup set sections; if it has none, hasSingleInstanceSilo
  // reports KYCATALOG_ERR_NOT_FOUND.
  return boost::shared_ptr<KYBackupSet>(new KYBackupSet(id));
}

boost::shared_ptr<KYClient> ApplicationId::getClient() const {
  std::string name;
  if (!KYPlatformInfo().getString(subclientSection(m_subclientId), "sClientName", name)) {
    return boost::shared_ptr<KYClient>();
  }
  boost::shared_ptr<KYClient> client(new KYClient(name));
  // Callers get an empty pointer both when the subclient names no client and when the named client
  // does not exist.
  if (!client->exists()) client.reset();
  return client;
}

int Subclient::isDefaultSubclient(bool& out, void* /*reserved*/) const {
  if (!known(subclientSection(m_id))) return KYCATALOG_ERR_NOT_FOUND;
  bool isDefault = false;
  KYPlatformInfo().getBoolean(subclientSection(m_id), "bDefault", isDefault);
  out = isDefault;
  return 0;
}

int ClientApplicationList::getApplications(std::vector<std::string>& out,
                                           unsigned long /*ostrelNumber*/, unsigned long clientId,
                                           unsigned long appType, unsigned long /*instanceId*/,
                                           int /*flags*/, void* /*reserved*/, bool /*all*/) {
  out.clear();
  KYPlatformInfo info;
  for (unsigned long id : idsOf("Subclient:")) {
    std::string clientName;
    unsigned long type = 0;
    unsigned long thisClientId = 0;
    if (!info.getString(subclientSection(id), "sClientName", clientName) ||
        !info.getNumber(subclientSection(id), "nAppType", &type) || type != appType) {
      continue;
    }
    // The section stores a client name while the caller passes an id, so the name is resolved
    // first. Ids go out as text, the form the ApplicationId string constructor takes.
    if (KYClient(clientName).getClientId(thisClientId) == 0 && thisClientId == clientId) {
      out.push_back(std::to_string(id));
    }
  }
  return 0;
}

int ClientApplicationList::getSubclientList(std::vector<unsigned long>& ids,
                                            std::vector<std::string>& names, int /*flags*/,
                                            unsigned long backupSetId, void* /*reserved*/,
                                            int /*kind*/) {
  ids.clear();
  names.clear();
  KYPlatformInfo info;
  for (unsigned long id : idsOf("Subclient:")) {
    unsigned long set = 0;
    if (!info.getNumber(subclientSection(id), "nBackupSetId", &set) || set != backupSetId) continue;
    std::string name;
    // A subclient without a name is listed under its id, so ids and names keep the same length and
    // match by index.
    if (!info.getString(subclientSection(id), "sName", name) || name.empty())
      name = std::to_string(id);
    ids.push_back(id);
    names.push_back(name);
  }
  return 0;
}

int GetSubclientDirAndFiles(unsigned long ostrelNumber, unsigned long subclientId,
                            SubclientDirAndFiles& out, int /*flags*/, void* /*reserved*/) {
  if (!known(subclientSection(subclientId))) return -1;
  std::string dir;
  // A configured directory wins; otherwise the path is built from the job-results directory, so
  // results "/r" with ostrelNumber 2 and subclient 15 give "/r/2/15". The directory is neither
  // created nor checked here, and out is written only on success.
  if (!KYPlatformInfo().getString(subclientSection(subclientId), "dSubclientDir", dir) ||
      dir.empty()) {
    const std::string results =
        KYPI_Helvane::getJobResultsDirectory(KYPI_Focus::getFocusClientName(true));
    if (results.empty()) return -1;
    dir = results + "/" + std::to_string(ostrelNumber) + "/" + std::to_string(subclientId);
  }
  out.subclientDir = dir;
  return 0;
}
