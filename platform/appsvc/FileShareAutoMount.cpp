/*
 * Passes share conversions, mounts and path translations to one mounter per process, held in an
 * atomic raw pointer, and answers a "not available" error while that pointer is null. The manager
 * adds a job's mount options to a mount and turns mounted paths back into share paths by itself,
 * from the share and folder the mounter reports. Output strings are cleared before the mounter is
 * asked, so a failed call leaves no stale value from the caller. Masking of mount options needs no
 * mounter.
 */
#include "appsvc/FileShareAutoMount.h"

#include <atomic>
#include <cctype>

#include "appsvc/KyAppServices.h"
#include "settings/KYPI_PlatformBase.h"

namespace {

// Matches by substring on a lower-cased copy, so "Username" and "password2" both count through
// "user" and "pass". A harmless option whose name contains one of the words is masked too.
bool keyMayHoldCredential(std::string key) {
  // The cast to unsigned char is required: tolower is undefined for negative values other than
  // EOF, which a signed char can hold.
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const char* const kWords[] = {"user", "pass",  "pwd",    "cred", "secret",
                                       "key",  "token", "domain", "auth"};
  for (const char* word : kWords) {
    if (key.find(word) != std::string::npos) return true;
  }
  return false;
}

std::atomic<FileShareMounter*> g_mounter{nullptr};  // installed mounter, none by default

// The code is negated here, so callers see -1627 together with the path they asked for.
CZuError notAvailable(const std::string& path) {
  return CZuError(-KY_APPSVC_NOT_AVAILABLE, KY_CODE_LOCATION,
                  "share mounts are not available on this machine: " + path);
}

}  // namespace

// The exchange swaps and returns the old pointer in one atomic step, so a caller can put the
// previous mounter back later. Ownership does not move.
FileShareMounter* FileShareAutoMount::setMounter(FileShareMounter* mounter) {
  return g_mounter.exchange(mounter);
}

// The outputs are reset before `path` is read, so none of them may be the same string object as
// `path`.
CZuError FileShareAutoMount::convertMountToScanFormat(const std::string& path, std::string& share,
                                                      std::string& second, bool& flag) {
  share.clear();
  second.clear();
  flag = false;
  // Loaded once into a local, so the null test and the call see the same mounter even if another
  // thread swaps it in between.
  FileShareMounter* mounter = g_mounter.load();
  return mounter ? mounter->convertMountToScanFormat(path, share, second, flag)
                 : notAvailable(path);
}

std::string FileShareAutoMount::getMountFolder() {
  return KYPI_Base::getMeroviaTempDirectory() + "/automount";
}

CZuError FileShareAutoMount::convertMountToScanFormat(const std::string& path, std::string& out) {
  std::string second;
  bool flag = false;
  return convertMountToScanFormat(path, out, second, flag);
}

// Splits at commas and rebuilds the list in the same order: "user=bob,ro" becomes "user=****,ro".
// Items without '=' are copied as they are.
std::string FileShareAutoMount::maskMountOptions(const std::string& options) {
  std::string out;
  std::string::size_type start = 0;
  // The bound is inclusive so that an empty item after a trailing comma is still visited: "ro,"
  // stays "ro,".
  while (start <= options.size()) {
    std::string::size_type end = options.find(',', start);
    if (end == std::string::npos) end = options.size();
    const std::string item = options.substr(start, end - start);
    const std::string::size_type eq = item.find('=');
    // The test on `start` keeps the comma after an empty first item, when `out` is still empty:
    // ",ro" stays ",ro".
    if (!out.empty() || start > 0) out += ',';
    if (eq != std::string::npos && keyMayHoldCredential(item.substr(0, eq))) {
      // The fixed mask also hides the length of the value.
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

FileShareAutoMountManager::FileShareAutoMountManager(unsigned long ostrelNumber,
                                                     unsigned long applicationNumber,
                                                     long long jobId,
                                                     const std::string& mountFolder,
                                                     const std::string& mountOptions)
    : FileShareAutoMountManager(ostrelNumber, applicationNumber, jobId, mountFolder) {
  m_mountOptions = mountOptions;
}

CZuError FileShareAutoMountManager::translatePath(const std::string& scanPath, std::string& out) {
  out.clear();
  FileShareMounter* mounter = g_mounter.load();
  return mounter ? mounter->translatePath(scanPath, out) : notAvailable(scanPath);
}

// With share "srv:/data" mounted at "/mnt/a", "/mnt/a/x" becomes "srv:/data/x", and "/mnt/a"
// itself gives the bare share.
CZuError FileShareAutoMountManager::unTranslatePath(const std::string& mountedPath,
                                                    std::string& out) {
  out.clear();
  std::string share;
  std::string location;
  CZuError found = getMountedShareFromPath(share, location, mountedPath);
  if (found.IsError()) return found;
  // A plain prefix match is not enough: "/mnt/ab" starts with "/mnt/a" but is not below it, so the
  // next character must be '/' unless the paths are equal or the location already ends in one.
  const bool below = !location.empty() && mountedPath.compare(0, location.size(), location) == 0 &&
                     (mountedPath.size() == location.size() || location.back() == '/' ||
                      mountedPath[location.size()] == '/');
  if (!below) {
    return CZuError(-KY_APPSVC_NOT_AVAILABLE, KY_CODE_LOCATION,
                    "path is not below the mount folder of its share: " + mountedPath);
  }
  out = share + mountedPath.substr(location.size());
  return CZuError::Success();
}

CZuError FileShareAutoMountManager::mountPath(int volumeType, const std::string& path) {
  FileShareMounter* mounter = g_mounter.load();
  // The mounter gets the options unmasked, since it needs the real values.
  return mounter ? mounter->mountPath(volumeType, path, m_mountOptions) : notAvailable(path);
}

CZuError FileShareAutoMountManager::unmountPath(int volumeType, const std::string& path) {
  FileShareMounter* mounter = g_mounter.load();
  return mounter ? mounter->unmountPath(volumeType, path) : notAvailable(path);
}

CZuError FileShareAutoMountManager::getMountedShareFromPath(std::string& share,
                                                            std::string& location,
                                                            const std::string& path) {
  share.clear();
  location.clear();
  FileShareMounter* mounter = g_mounter.load();
  return mounter ? mounter->getMountedShareFromPath(share, location, path) : notAvailable(path);
}
