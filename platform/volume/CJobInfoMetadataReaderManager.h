// Reader of the block-level catalogue files that a volume backup keeps with its metadata.
//
// Stand-in: the catalogue of a snap backup job is a folder on this machine,
// "<sCatalogDirectory of section BlockLevelCatalog>/<snap job id>/<folder>/<file>"; docs/volume.md
// describes it. One object per download; any thread.
#pragma once

#include <string>

#include "foundation/CZuError.h"

class CJobInfoMetadataReaderManager {
 public:
  // `host` is the storage server holding the metadata; the numbers name the backup.
  CJobInfoMetadataReaderManager(const std::string& host, unsigned long jobId,
                                unsigned long snapJobId, unsigned long ostrelId,
                                unsigned long subclientId, unsigned long fromTime, int flags);

  // Copies `file` of the catalogue folder `folder` to the new file `path` (created with O_EXCL,
  // mode 0600; an existing path or link there fails). `tempDirectory` is where the caller keeps
  // its temporary files. Success, or an error naming what failed.
  CZuError DownloadFile(const std::string& folder, const std::string& file,
                        const std::string& tempDirectory, const std::string& path, int flags);

  // The catalogue folder of a snap backup job ("" when no catalogue directory is configured).
  static std::string catalogueFolder(unsigned long snapJobId, const std::string& folder);

 private:
  std::string m_host;         // storage server
  unsigned long m_snapJobId;  // snap backup job whose catalogue is read
};
