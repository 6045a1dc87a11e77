/*
 * Logs the requested name and returns an element with an empty name.
 */
#include "appsvc/OraDBInfo.h"

#include "log/LogWriter.h"

OraElement OraDBInfo::createOraElement(const std::string& name, long long, int, int) {
  KY_LOG(2, 0, "Oracle library is not available: no file for [%s]", name.c_str());
  return OraElement();
}
