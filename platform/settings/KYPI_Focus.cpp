/*
 * Both names have a fallback for a missing or empty value. getFocus must not use KYPlatformInfo,
 * whose constructor calls it: that would recurse endlessly.
 */
#include "settings/KYPI_Focus.h"

#include "settings/KYPlatformInfo.h"
#include "settings/KySettingsStore.h"

std::string KYPI_Focus::getFocus() {
  std::string name;
  if (KySettingsStore::instance().get("Base", "sINSTANCE", name) && !name.empty()) return name;
  return "Instance001";
}

std::string KYPI_Focus::getFocusClientName(bool /*physical*/) {
  std::string name;
  if (KySettingsStore::instance().get("Base", "sCLIENTNAME", name) && !name.empty()) return name;
  return KYPlatformInfo().getHostName();
}
