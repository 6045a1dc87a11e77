// Suite-wide parameters, kept in section "GlobalParams" of the settings.
#ifndef KY_PLATFORM_SETTINGS_KYGLOBALPARAM_H
#define KY_PLATFORM_SETTINGS_KYGLOBALPARAM_H

#include <string>

class KYGlobalParam {
 public:
  // A parameter as text: 0 with `value` set when "GlobalParams" holds `name`, 1 otherwise
  // (value untouched). Any thread.
  static int getProperty(const std::string& name, std::string& value, void* reserved = nullptr);

  // The seconds between progress updates for an application type: "UpdateRecoverySec_<type>" of
  // "GlobalParams", else "UpdateRecoverySec". 0 with `seconds` set (a decimal text), 1 when
  // neither is set or the value is not a positive number (seconds untouched).
  static int getUpdateRecoverySec(unsigned long appType, std::string& seconds);
};

#endif  // KY_PLATFORM_SETTINGS_KYGLOBALPARAM_H
