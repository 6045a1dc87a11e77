// The mount-path plug-in of silo restores ("libKYMMclientAPI.so"), loaded by the objects factory
// from the restore library's directory.
//
// There is no media-management service here: the local mount path of a mount path id is read
// from the settings, section "SiloMountPaths", key "sMountPath<id>" (docs/settings.md). The
// answer is kept in storage of the plug-in until the next call of the same thread.
#include <cstdint>
#include <string>

#include "settings/KYPlatformInfo.h"

extern "C" __attribute__((visibility("default"))) int getMMClientApiMountPathInfo22(
    uint64_t mountPathId, uint64_t /*clientId*/, uint64_t /*volumeId*/, const char* /*guid*/,
    char** path) {
  static thread_local std::string answer;
  if (path == nullptr) {
    return 1;
  }
  *path = nullptr;
  KYPlatformInfo settings;
  if (!settings.getString("SiloMountPaths", "sMountPath" + std::to_string(mountPathId), answer) ||
      answer.empty()) {
    return 1;
  }
  *path = &answer[0];
  return 0;
}
