// The Oracle library's view of a backed-up Oracle element.
//
// No Oracle library is installed on this machine: createOraElement answers an element without a
// name (no file belongs to the backed-up name). Any thread.
#ifndef KY_PLATFORM_APPSVC_ORADBINFO_H
#define KY_PLATFORM_APPSVC_ORADBINFO_H

#include <string>

struct OraElement {
  std::string name;  // the file that belongs to the backed-up name; empty when none
};

class OraDBInfo {
 public:
  OraDBInfo() = default;
  // The element of the backed-up name `name`; the three numbers select how it is looked up.
  OraElement createOraElement(const std::string& name, long long offset, int kind, int flags);
};

#endif  // KY_PLATFORM_APPSVC_ORADBINFO_H
