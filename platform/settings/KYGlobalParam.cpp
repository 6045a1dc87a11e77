/*
 * Reads parameters from "GlobalParams" and turns a missing value into result 1.
 */
#include "settings/KYGlobalParam.h"

#include "settings/KYPlatformInfo.h"

int KYGlobalParam::getProperty(const std::string& name, std::string& value, void* /*reserved*/) {
  return KYPlatformInfo().getString("GlobalParams", name, value) ? 0 : 1;
}

int KYGlobalParam::getUpdateRecoverySec(unsigned long appType, std::string& seconds) {
  KYPlatformInfo info;
  unsigned long long value = 0;
  if (!info.getNumber("GlobalParams", "UpdateRecoverySec_" + std::to_string(appType), &value) &&
      !info.getNumber("GlobalParams", "UpdateRecoverySec", &value)) {
    return 1;
  }
  // A bad per-type value does not fall back to the general one. A stored "-1" arrives as a huge
  // unsigned number and fails the one-year limit.
  if (value == 0 || value > 86400ULL * 365) return 1;
  seconds = std::to_string(value);
  return 0;
}
