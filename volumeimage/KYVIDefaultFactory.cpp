// The session's default objects factory. It is defined here, in the volume-image layer, because
// the default is the volume-image factory: the session below knows factories only through their
// base class, and a host or test that restores files overrides the hook with its own factory.
#include <map>
#include <string>

#include "FclRestore.h"
#include "KYVIVolumeUnixFactory.h"

FsRestoreObjectsFactory* FclRestore::createObjectsFactory(
    FSRSrcPath* table, int count, const char* destDir, unsigned long long options,
    std::map<unsigned long, std::string>& destPaths) {
  // Every item of this library's sessions is a volume extent.
  return new KYVIVolumeUnixFactory(table, count, const_cast<char*>(destDir),
                                   static_cast<unsigned long>(options), destPaths);
}
