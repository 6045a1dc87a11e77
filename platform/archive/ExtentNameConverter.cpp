/*
 * Splits and joins extent paths as text alone, without looking at the file system; joining the
 * results of a successful split gives the path back, less any leading zeros of the number.
 */
#include "archive/ExtentNameConverter.h"

#include <cerrno>
#include <cstdlib>

bool ExtentNameConverter::GetFileNameAndExtentNumber(const std::string& extentPath,
                                                     std::string& fileName,
                                                     unsigned long long& extentNumber) {
  fileName = extentPath;
  extentNumber = 0;
  const std::size_t slash = extentPath.rfind('/');
  if (slash == std::string::npos || slash + 1 >= extentPath.size()) return false;
  const std::string last = extentPath.substr(slash + 1);
  // The largest 64-bit number has 20 digits. Longer names are refused here, and 20 digits that
  // still overflow are caught by ERANGE below.
  if (last.find_first_not_of("0123456789") != std::string::npos || last.size() > 20) return false;
  errno = 0;
  const unsigned long long number = std::strtoull(last.c_str(), nullptr, 10);
  if (errno == ERANGE) return false;
  fileName = extentPath.substr(0, slash + 1);
  extentNumber = number;
  return true;
}

std::string ExtentNameConverter::GetExtentPath(const std::string& fileName,
                                               unsigned long long extentNumber) {
  std::string path = fileName;
  if (path.empty() || path.back() != '/') path += '/';
  return path + std::to_string(extentNumber);
}
