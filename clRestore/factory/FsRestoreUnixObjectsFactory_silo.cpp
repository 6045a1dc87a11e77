// FsRestoreUnixObjectsFactory: source paths of silo restores. Such a path names a mount path by
// number ("MPATHID_<id>/"), a volume ("V_<id>") and the administrative domain ("OSTREL_<guid>");
// the mount-path plug-in gives the local directory of the mount path, cached per id for the
// whole restore. Reader thread; no lock.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "FSRRecords.h"
#include "FsRestoreUnixObjectsFactory.h"
#include "appsvc/KyPluginLoader.h"
#include "log/LogWriter.h"
#include "settings/KYClient.h"

namespace {

// Turns the source path of a silo file into a path under a local directory. translateSiloPathname
// drives the rest: it normalises the separators, cuts the mount path id and the text behind it out
// of the path, finds the local directory for that id and joins the two. The plug-in is loaded and
// asked only when the id is not in m_siloCache; the library handle and the cache entries outlive
// the call, so later files with the same id skip that work.
constexpr const char* kPluginName = "libKYMMclientAPI.so";
constexpr const char* kEntryPoint = "getMMClientApiMountPathInfo22";

using MountPathInfo_t = int (*)(uint64_t mountPathId, uint64_t clientId, uint64_t volumeId,
                                const char* guid, char** path);

// The value after the first `marker` up to the next '/' or the end of the path.
std::string valueAfter(const char* path, const char* marker) {
  // The first occurrence wins and the match may start anywhere, even inside a longer name. For
  // "V_", both "x/V_345/f" and "x/V_345" give "345".
  const char* at = std::strstr(path, marker);
  if (at == nullptr) {
    return std::string();
  }
  at += std::strlen(marker);
  const char* end = std::strchr(at, '/');
  return end != nullptr ? std::string(at, end) : std::string(at);
}

void backslashesToSlashes(std::string& path) {
  for (char& c : path) {
    if (c == '\\') {
      c = '/';
    }
  }
}

}  // namespace

// Copies len bytes and adds the terminator, so src need not end there. The caller owns dst and
// releases it with std::free; dst is null if the allocation fails, and its former value is
// overwritten without being freed.
void FsRestoreUnixObjectsFactory::AllocAndSet(char*& dst, const char* src, size_t len) {
  dst = static_cast<char*>(std::malloc(len + 1));
  if (dst == nullptr) {
    return;
  }
  std::memcpy(dst, src, len);
  dst[len] = '\0';
}

// Splits "x/MPATHID_12/V_345/f" into the id 12 and rest "V_345/f". Without the marker or a '/'
// after it, rest is left untouched, so the caller must set it to null first. The returned 0 alone
// does not tell failure from an id that parses as 0; rest does.
unsigned long long FsRestoreUnixObjectsFactory::getMountPathId(const char* path, char*& rest) {
  const char* at = std::strstr(path, "MPATHID_");
  if (at == nullptr) {
    return 0;
  }
  at += std::strlen("MPATHID_");
  const char* slash = std::strchr(at, '/');
  if (slash == nullptr) {
    return 0;
  }
  const std::string number(at, slash);
  AllocAndSet(rest, slash + 1, std::strlen(slash + 1));
  return std::strtoul(number.c_str(), nullptr, 10);
}

unsigned long long FsRestoreUnixObjectsFactory::getVolumeId(const char* path) {
  const std::string number = valueAfter(path, "V_");
  return number.empty() ? 0 : std::strtoul(number.c_str(), nullptr, 10);
}

std::string FsRestoreUnixObjectsFactory::getOstrelGUID(const char* path) {
  return valueAfter(path, "OSTREL_");
}

bool FsRestoreUnixObjectsFactory::translateSiloPathname(std::string& to, const std::string& from) {
  unsigned long clientId = 0;
  const FSRInitData* init = m_owner != nullptr ? host()->getInitData() : nullptr;
  const std::string machine =
      init != nullptr && init->destMachine != nullptr ? init->destMachine : "";
  if (KYClient(machine, true, 0).getClientId(clientId) != 0) {
    KY_LOG_ERROR(0, "Error in getting the client id");
    return false;
  }

  // Must come before any parsing, since the helpers end a value only at '/'. Working on a copy
  // also lets to and from be the same string.
  std::string work = from;
  backslashesToSlashes(work);
  char* restText = nullptr;
  const unsigned long long mountPathId = getMountPathId(work.c_str(), restText);
  // Freed on every way out.
  std::unique_ptr<char, decltype(&std::free)> rest(restText, &std::free);
  KY_LOG(2, 0, "Silo restore: fileHdr path [%s], mountPathId = %ld,vol = [%s]", work.c_str(),
         static_cast<long>(mountPathId), valueAfter(work.c_str(), "V_").c_str());
  if (rest == nullptr) {
    // No mount path id followed by '/': nothing to find the local path of.
    KY_LOG_ERROR(0, "Silo restore: no mount path id in path [%s]", work.c_str());
    return false;
  }
  if (m_siloCache == nullptr) {
    return false;
  }

  // The key is the mount path id alone: on a hit, the volume and GUID of this path play no part in
  // choosing the directory.
  auto cached = m_siloCache->find(static_cast<unsigned long>(mountPathId));
  if (cached != m_siloCache->end()) {
    KY_LOG(2, 0, "Silo restore: cached mountPathId %lu", static_cast<unsigned long>(mountPathId));
  } else {
    if (m_siloLibrary == nullptr) {
      std::string why;
      // Kept in m_siloLibrary for later ids; after a failed load it stays null, so the next
      // uncached path tries again.
      m_siloLibrary = kyOpenPluginBesideLibrary(kPluginName, &why);
      if (m_siloLibrary == nullptr) {
        KY_LOG_ERROR(0, "Silo restore: Unable to load the library libKYMMclientAPI.so");
        KY_LOG(2, 0, "Plug-in directory [%s]: %s", kyPluginDirectory().c_str(), why.c_str());
        return false;
      }
    }
    // dlsym carries no type, so MountPathInfo_t must match the plug-in's function exactly; the
    // compiler cannot check it.
    auto entry = reinterpret_cast<MountPathInfo_t>(dlsym(m_siloLibrary, kEntryPoint));
    if (entry == nullptr) {
      KY_LOG_ERROR(0,
                   "Silo restore: Unable to get address for the function "
                   "getMMClientApiMountPathInfo22");
      return false;
    }
    const unsigned long long volumeId = getVolumeId(work.c_str());
    const std::string guid = getOstrelGUID(work.c_str());
    KY_LOG(2, 0, "Silo restore: getOstrelGUID [%s]", guid.c_str());
    char* localPath = nullptr;
    const int result = entry(mountPathId, clientId, volumeId, guid.c_str(), &localPath);
    // Only 1 counts as an error code here; any other result is accepted if it comes with a
    // non-empty path.
    if (result == 1 || localPath == nullptr || localPath[0] == '\0') {
      KY_LOG_ERROR(0, "Silo restore: getMMClientApiMountPathInfo22 failed for path [%s]",
                   work.c_str());
      return false;
    }
    CpMMSMountpathInfo info;
    info.mountPathId = static_cast<unsigned int>(mountPathId);
    // Only the directory is cached, not the file's part: "/mnt/a" is stored as
    // "/mnt/a/KY_MAGNETIC", and rest "V_345/f" then gives "/mnt/a/KY_MAGNETIC/V_345/f".
    info.path = std::string(localPath) + "/" + "KY_MAGNETIC";
    cached = m_siloCache->emplace(static_cast<unsigned long>(mountPathId), info).first;
  }

  std::string result = cached->second.path + "/" + rest.get();
  // Needed again because the plug-in's directory has not been through the first conversion.
  backslashesToSlashes(result);
  KY_LOG(2, 0, "Silo restore: cpminfo.path [%s] translated to path [%s]",
         cached->second.path.c_str(), result.c_str());
  // Assigned only on success; every failure leaves the caller's string as it was.
  to = result;
  return true;
}
