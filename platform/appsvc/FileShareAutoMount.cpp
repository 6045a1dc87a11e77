#include "appsvc/FileShareAutoMount.h"

#include <cctype>

#include "appsvc/KyAppServices.h"
#include "settings/KYPI_PlatformBase.h"

namespace {

bool keyMayHoldCredential(std::string key) {
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const char* const kWords[] = {"user", "pass", "pwd", "cred", "secret", "key",
                                       "token", "domain", "auth"};
  for (const char* word : kWords) {
    if (key.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string FileShareAutoMount::getMountFolder() {
  return KYPI_Base::getMeroviaTempDirectory() + "/automount";
}

CZuError FileShareAutoMount::convertMountToScanFormat(const std::string& path, std::string& out) {
  out.clear();
  return CZuError(-KY_APPSVC_NOT_AVAILABLE, KY_CODE_LOCATION,
                  "share mounts are not available on this machine: " + path);
}

std::string FileShareAutoMount::maskMountOptions(const std::string& options) {
  std::string out;
  std::string::size_type start = 0;
  while (start <= options.size()) {
    std::string::size_type end = options.find(',', start);
    if (end == std::string::npos) end = options.size();
    const std::string item = options.substr(start, end - start);
    const std::string::size_type eq = item.find('=');
    if (!out.empty() || start > 0) out += ',';
    if (eq != std::string::npos && keyMayHoldCredential(item.substr(0, eq))) {
      out += item.substr(0, eq + 1) + "****";
    } else {
      out += item;
    }
    start = end + 1;
  }
  return out;
}

FileShareAutoMountManager::FileShareAutoMountManager(unsigned long ostrelNumber,
                                                     unsigned long applicationNumber,
                                                     long long jobId,
                                                     const std::string& mountFolder)
    : m_ostrelNumber(ostrelNumber),
      m_appNumber(applicationNumber),
      m_jobId(jobId),
      m_mountFolder(mountFolder) {}

CZuError FileShareAutoMountManager::unTranslatePath(const std::string& mountedPath,
                                                    std::string& out) {
  out.clear();
  return CZuError(-KY_APPSVC_NOT_AVAILABLE, KY_CODE_LOCATION,
                  "share mounts are not available on this machine: " + mountedPath);
}

CZuError FileShareAutoMountManager::translatePath(const std::string& scanPath, std::string& out) {
  out.clear();
  return CZuError(-KY_APPSVC_NOT_AVAILABLE, KY_CODE_LOCATION,
                  "share mounts are not available on this machine: " + scanPath);
}
