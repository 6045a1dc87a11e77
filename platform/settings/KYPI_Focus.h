// The instance and client of this machine that the restore works for.
#ifndef KY_PLATFORM_SETTINGS_KYPI_FOCUS_H
#define KY_PLATFORM_SETTINGS_KYPI_FOCUS_H

#include <string>

class KYPI_Focus {
 public:
  // The name of the suite's instance on this machine: "sINSTANCE" of section "Base", else
  // "Instance001". Any thread.
  static std::string getFocus();

  // The client name of this machine: "sCLIENTNAME" of section "Base", else the host name
  // (KYPlatformInfo::getHostName). `physical` asks for the physical machine rather than a
  // virtual client; both are the same here. Never empty. Any thread.
  static std::string getFocusClientName(bool physical = true);
};

#endif  // KY_PLATFORM_SETTINGS_KYPI_FOCUS_H
