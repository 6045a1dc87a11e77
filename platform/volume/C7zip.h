// Archive handler of the suite's compressed side files ("BlockDeviceConfig.kyf.7z"), on
// libarchive. Extraction is contained: no entry lands outside the target folder (no "..", no
// absolute names, no writing through links) and only regular files and folders are made.
#pragma once

#include <string>
#include <vector>

#include "foundation/CZuError.h"

class C7zip {
 public:
  // Format 2 is 7-Zip; any other value reads every format libarchive knows and writes 7-Zip.
  C7zip(const std::string& homeDirectory, int format);

  // Nothing to prepare with libarchive; always success.
  CZuError Initialize();

  // Extracts every entry of `archivePath` into the existing folder `folder`. Success, or an
  // error naming the archive and the entry that failed.
  CZuError ExtractFilesFromArchive(const std::string& archivePath, const std::string& folder);

  // Writes the files `paths` (each stored under its base name) into a new archive `archivePath`
  // (created with O_EXCL). Success, or an error naming the file that failed.
  CZuError CreateArchive(const std::string& archivePath, const std::vector<std::string>& paths);

 private:
  std::string m_home;  // suite home directory (not needed by libarchive; kept for log lines)
  int m_format;        // archive format code
};
