// Automatic mounts of network shares named by a job's source or destination paths.
//
// No share mounter is installed on this machine: conversions and translations answer "not
// available" (code -KY_APPSVC_NOT_AVAILABLE). maskMountOptions is real: mount options carry share
// credentials, which are never logged. Any thread.
#ifndef KY_PLATFORM_APPSVC_FILESHAREAUTOMOUNT_H
#define KY_PLATFORM_APPSVC_FILESHAREAUTOMOUNT_H

#include <string>

#include "foundation/CZuError.h"

class FileShareAutoMount {
 public:
  // The folder below which shares are mounted: "<suite temp directory>/automount".
  static std::string getMountFolder();
  // The scan form of a mounted share path (the form the manager translates).
  static CZuError convertMountToScanFormat(const std::string& path, std::string& out);
  // `options` (mount options, comma-separated, "key=value" or "flag") with the value of every
  // option that may carry a credential (user, password, domain, credentials, secrets, keys,
  // tokens) replaced by "****", for logging.
  static std::string maskMountOptions(const std::string& options);
};

class FileShareAutoMountManager {
 public:
  FileShareAutoMountManager(unsigned long ostrelNumber, unsigned long applicationNumber,
                            long long jobId, const std::string& mountFolder);
  // The mounted location of a path in scan form.
  CZuError translatePath(const std::string& scanPath, std::string& out);
  // The source form of a path below a mounted share (what translatePath made of it).
  CZuError unTranslatePath(const std::string& mountedPath, std::string& out);
  const std::string& getMountFolder() const { return m_mountFolder; }
  void setMountOptions(const std::string& options) { m_mountOptions = options; }
  unsigned long getOstrelNumber() const { return m_ostrelNumber; }
  unsigned long getApplicationNumber() const { return m_appNumber; }
  long long getJobId() const { return m_jobId; }
  const std::string& getMountOptions() const { return m_mountOptions; }

 private:
  unsigned long m_ostrelNumber;   // job's Ostrel number
  unsigned long m_appNumber;      // job's application number
  long long m_jobId;              // job id
  std::string m_mountFolder;      // where shares are mounted
  std::string m_mountOptions;     // mount options of the job (never logged)
};

#endif  // KY_PLATFORM_APPSVC_FILESHAREAUTOMOUNT_H
