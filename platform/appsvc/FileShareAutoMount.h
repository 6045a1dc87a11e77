// Automatic mounts of network shares named by a job's source or destination paths.
//
// The mounting itself is done by a FileShareMounter. None is installed on this machine: without
// one, conversions, mounts and translations answer "not available" (code
// -KY_APPSVC_NOT_AVAILABLE). A host or a test installs its own with FileShareAutoMount::setMounter.
// maskMountOptions is real: mount options carry share credentials, which are never logged. Any
// thread.
#ifndef KY_PLATFORM_APPSVC_FILESHAREAUTOMOUNT_H
#define KY_PLATFORM_APPSVC_FILESHAREAUTOMOUNT_H

#include <string>

#include "foundation/CZuError.h"

// What mounts shares for the managers of the process. Every call returns an error when it fails.
class FileShareMounter {
 public:
  virtual ~FileShareMounter() = default;
  // The form of a share path that is mounted and looked up (`share`); `second` and `flag` are
  // extra outputs of the conversion. An error when the path is no share it can convert.
  virtual CZuError convertMountToScanFormat(const std::string& path, std::string& share,
                                            std::string& second, bool& flag) = 0;
  // Mounts / unmounts a share path (volume type 0) for a job with its mount options.
  virtual CZuError mountPath(int volumeType, const std::string& path,
                             const std::string& options) = 0;
  virtual CZuError unmountPath(int volumeType, const std::string& path) = 0;
  // The share a mounted path belongs to and the local folder where it is mounted.
  virtual CZuError getMountedShareFromPath(std::string& share, std::string& location,
                                           const std::string& path) = 0;
  // The local path of a share path.
  virtual CZuError translatePath(const std::string& sharePath, std::string& local) = 0;
};

class FileShareAutoMount {
 public:
  // Installs the mounter of the process (nullptr: none) and returns the one it replaces. The
  // caller keeps it alive while it is installed.
  static FileShareMounter* setMounter(FileShareMounter* mounter);
  // The conversion of the installed mounter; "not available" without one.
  static CZuError convertMountToScanFormat(const std::string& path, std::string& share,
                                           std::string& second, bool& flag);
  // The folder below which shares are mounted: "<suite temp directory>/automount".
  static std::string getMountFolder();
  // The scan form of a mounted share path (the form the manager translates): the first output
  // of the conversion above.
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
  FileShareAutoMountManager(unsigned long ostrelNumber, unsigned long applicationNumber,
                            long long jobId, const std::string& mountFolder,
                            const std::string& mountOptions);
  // The mounted location of a path in scan form.
  CZuError translatePath(const std::string& scanPath, std::string& out);
  // The source form of a path below a mounted share: the share followed by the part of the
  // path below the share's mount folder.
  CZuError unTranslatePath(const std::string& mountedPath, std::string& out);
  // Mounts / unmounts a share path (volume type 0) through the installed mounter, with the
  // job's mount options.
  CZuError mountPath(int volumeType, const std::string& path);
  CZuError unmountPath(int volumeType, const std::string& path);
  // The share a mounted path belongs to and where it is mounted.
  CZuError getMountedShareFromPath(std::string& share, std::string& location,
                                   const std::string& path);
  const std::string& getMountFolder() const { return m_mountFolder; }
  void setMountOptions(const std::string& options) { m_mountOptions = options; }
  unsigned long getOstrelNumber() const { return m_ostrelNumber; }
  unsigned long getApplicationNumber() const { return m_appNumber; }
  long long getJobId() const { return m_jobId; }
  const std::string& getMountOptions() const { return m_mountOptions; }

 private:
  unsigned long m_ostrelNumber;  // job's Ostrel number
  unsigned long m_appNumber;     // job's application number
  long long m_jobId;             // job id
  std::string m_mountFolder;     // where shares are mounted
  std::string m_mountOptions;    // mount options of the job (never logged)
};

#endif  // KY_PLATFORM_APPSVC_FILESHAREAUTOMOUNT_H
