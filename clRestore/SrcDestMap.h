// SrcDestMap: one source and destination pair of a mapped restore, as the sync-restore path
// mapper hands its mapped paths to the objects factory.
#ifndef KY_CLRESTORE_SRCDESTMAP_H
#define KY_CLRESTORE_SRCDESTMAP_H

#include <string>

struct SrcDestMap {
  SrcDestMap() = default;
  SrcDestMap(const std::string& source, const std::string& destination)
      : srcPath(source), destPath(destination) {}
  std::string srcPath;   // source path
  std::string destPath;  // destination path
};

#endif  // KY_CLRESTORE_SRCDESTMAP_H
