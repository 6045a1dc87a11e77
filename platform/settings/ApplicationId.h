// Subclients, backup sets and application types of the suite's catalogue.
//
// Catalogue entries are settings sections (docs/settings.md): "Subclient:<id>" with nAppType,
// nBackupSetId, sClientName, bDefault, dSubclientDir; "BackupSet:<id>" with nAppType,
// bSingleInstanceSilo. Calls answer 0 on success unless said otherwise. Any thread.
#ifndef KY_PLATFORM_SETTINGS_APPLICATIONID_H
#define KY_PLATFORM_SETTINGS_APPLICATIONID_H

#include <boost/shared_ptr.hpp>
#include <string>
#include <vector>

#include "settings/KYClient.h"

// Result of the catalogue calls for an id the catalogue does not hold.
constexpr int KYCATALOG_ERR_NOT_FOUND = 0x1101;

// Whether an application type is one of the Unix file-system types
// {17, 18, 19, 20, 21, 29, 36, 40, 48, 63, 64, 74, 134}.
bool isUnixFileSystemAppType(unsigned long appType);

// Whether a backup-set application type is that of Unix file-system backup sets: 7, or one of
// the Unix file-system agent types above.
bool IsUnixFsBackupSetType(unsigned long backupSetType);

class KYBackupSet {
 public:
  explicit KYBackupSet(unsigned long id) : m_id(id) {}
  unsigned long getId() const { return m_id; }
  // The backup set's application type ("nAppType"); 0 when unknown.
  unsigned long getAppType() const;
  // Whether the backup set keeps a single-instance silo; 0 with `out` set, or
  // KYCATALOG_ERR_NOT_FOUND for a backup set the catalogue does not hold.
  int hasSingleInstanceSilo(bool& out) const;

 private:
  unsigned long m_id;  // backup-set id
};

class ApplicationId {
 public:
  // The application of a subclient, by Ostrel (domain) number and subclient id.
  ApplicationId(unsigned long ostrelNumber, unsigned long subclientId);
  // The application named by a text holding the subclient id in decimal (as listed by
  // ClientApplicationList::getApplications).
  explicit ApplicationId(const std::string& text);

  unsigned long getSubclientId() const { return m_subclientId; }
  unsigned long getOstrelNumber() const { return m_ostrelNumber; }
  // The application type: 0 with `type` set, KYCATALOG_ERR_NOT_FOUND otherwise.
  int getAppType(unsigned long& type, void* reserved = nullptr) const;
  // The subclient's backup set, or empty when it has none.
  boost::shared_ptr<KYBackupSet> getBackupSet(void* reserved = nullptr) const;
  // The subclient's client, or empty when it has none or it is not in the catalogue.
  boost::shared_ptr<KYClient> getClient() const;

 private:
  unsigned long m_ostrelNumber;  // domain number (one domain here)
  unsigned long m_subclientId;   // subclient id, 0 when the text was not a number
};

class Subclient {
 public:
  explicit Subclient(unsigned long id) : m_id(id) {}
  // Whether it is the default subclient of its backup set ("bDefault"): 0 with `out` set, or
  // KYCATALOG_ERR_NOT_FOUND for a subclient the catalogue does not hold.
  int isDefaultSubclient(bool& out, void* reserved = nullptr) const;

 private:
  unsigned long m_id;  // subclient id
};

class ClientApplicationList {
 public:
  // The applications (subclient ids as decimal texts, ascending) of a client with an application
  // type; `instanceId` and the rest are accepted and not used. 0, also for an empty list.
  static int getApplications(std::vector<std::string>& out, unsigned long ostrelNumber,
                             unsigned long clientId, unsigned long appType,
                             unsigned long instanceId, int flags, void* reserved, bool all);
  // The subclients of a backup set: ids ascending and their names ("sName", else the id).
  static int getSubclientList(std::vector<unsigned long>& ids, std::vector<std::string>& names,
                              int flags, unsigned long backupSetId, void* reserved, int kind);
};

// Directories of a subclient.
struct SubclientDirAndFiles {
  std::string subclientDir;  // "dSubclientDir", else "<job results>/<ostrel>/<subclient id>"
};

// Fills `out` for a subclient. 0 on success, -1 for a subclient the catalogue does not hold.
int GetSubclientDirAndFiles(unsigned long ostrelNumber, unsigned long subclientId,
                            SubclientDirAndFiles& out, int flags, void* reserved);

#endif  // KY_PLATFORM_SETTINGS_APPLICATIONID_H
