// Names of extent items: a large file backed up as one container item and several extent items.
//
// An extent item's path is its container file's path, a '/', and the extent's number in decimal
// ("/data/big.img/3" is extent 3 of "/data/big.img"). Any thread.
#ifndef KY_PLATFORM_ARCHIVE_EXTENTNAMECONVERTER_H
#define KY_PLATFORM_ARCHIVE_EXTENTNAMECONVERTER_H

#include <string>

class ExtentNameConverter {
 public:
  // Splits an extent path. When its last component is a decimal number: `fileName` is the text
  // before that component, its '/' included ("/data/big.img/"), `extentNumber` the number, and
  // the answer true. Otherwise `fileName` is the whole path, `extentNumber` 0 and the answer
  // false. Callers drop the trailing '/' themselves.
  static bool GetFileNameAndExtentNumber(const std::string& extentPath, std::string& fileName,
                                         unsigned long long& extentNumber);
  // The extent path of extent `extentNumber` of `fileName`.
  static std::string GetExtentPath(const std::string& fileName, unsigned long long extentNumber);
};

#endif  // KY_PLATFORM_ARCHIVE_EXTENTNAMECONVERTER_H
