// FsRestoreUnixObjectsFactory: what the factory's rules ask of the owning session, in one place.
//
// Every query answers the no-session value when the factory has no owner (the volume-image
// factory, a host that drives the factory alone), which switches the session-driven rules off.
#include "FsRestoreUnixObjectsFactory.h"
#include "QXFileHeader.h"

// The answers in this group are constants and do not look at m_owner, so they hold for a factory
// with a session too.
bool FsRestoreUnixObjectsFactory::ownerIsContentIndexingRestore() { return false; }
// Because of this false, the factory's constructor builds no m_siloCache.
bool FsRestoreUnixObjectsFactory::ownerGetSiloJobFlag() { return false; }
bool FsRestoreUnixObjectsFactory::ownerIsIphotoFileRestore() { return false; }
// The target is emptied as well as refused, so a caller cannot go on with a path left from an
// earlier item.
bool FsRestoreUnixObjectsFactory::ownerTranslateIphotoPath(std::string& to, const std::string&,
                                                           std::string& error) {
  to.clear();
  error = "no session";
  return false;
}
void FsRestoreUnixObjectsFactory::ownerSetIphotoPreviousImagePath(const std::string&) {}
bool FsRestoreUnixObjectsFactory::ownerIsHBaseRestore() { return false; }
unsigned long FsRestoreUnixObjectsFactory::ownerGetDestAppType() { return 0; }
bool FsRestoreUnixObjectsFactory::ownerIsCloudRestore() { return false; }
bool FsRestoreUnixObjectsFactory::ownerIsSpannerInstance() { return false; }
unsigned long FsRestoreUnixObjectsFactory::ownerGetAppType() { return 0; }
unsigned int FsRestoreUnixObjectsFactory::ownerGetGreenplumRestoreOption() { return 0; }
// With false here, this condition does not hold back a Solr item in createRestoreObject.
bool FsRestoreUnixObjectsFactory::ownerIsCacheDBRestore() { return false; }
// The returned false says nothing about case by itself: known is false, so the caller has to rely
// on its own setting.
bool FsRestoreUnixObjectsFactory::ownerIsCaseSensitive(bool& known) {
  known = false;
  return false;
}
void FsRestoreUnixObjectsFactory::ownerSortPathnames(bool) {}
bool FsRestoreUnixObjectsFactory::ownerIsAutoScaleIndexRestore() { return false; }
// SetGUIFlagForTsolLLabelCheck treats -1 as no job and returns before it asks for an option.
long long FsRestoreUnixObjectsFactory::ownerGetJobID() { return -1; }
bool FsRestoreUnixObjectsFactory::ownerIsPersonalWorkstationCrossMachine() { return false; }
// The ids are left untouched, so the caller must have set them beforehand;
// ownerPickUIDGIDFromDestDir behaves the same way.
void FsRestoreUnixObjectsFactory::ownerGetUIDGIDForDestDir(const std::string&, uid_t&, gid_t&) {}
bool FsRestoreUnixObjectsFactory::ownerIsCrossMachineRestore() { return false; }
void FsRestoreUnixObjectsFactory::ownerPickUIDGIDFromDestDir(const std::string&, uid_t&, gid_t&) {}
bool FsRestoreUnixObjectsFactory::ownerIsDBRestoreFromMultiplexedBackup() { return false; }
// False with an empty path means there is no next path to take.
bool FsRestoreUnixObjectsFactory::ownerNextDBRestorePath(std::string& path, QXFileHeader*) {
  path.clear();
  return false;
}
bool FsRestoreUnixObjectsFactory::ownerShouldAutoMountShare() { return false; }
bool FsRestoreUnixObjectsFactory::ownerAutoMountTranslate(const std::string&, std::string& to) {
  to.clear();
  return false;
}
bool FsRestoreUnixObjectsFactory::ownerFileExtension(std::string& extension) {
  extension.clear();
  return false;
}
// Callers must test the result before using the path, because it is emptied on this refusal.
bool FsRestoreUnixObjectsFactory::translateSiloPathname(std::string& to, const std::string&) {
  to.clear();
  return false;
}

bool FsRestoreUnixObjectsFactory::IsVallowRestore() { return false; }
// Writes neither id, so the values the caller passed in remain in force.
void FsRestoreUnixObjectsFactory::GetRestoreDestinationUIDGID(unsigned long&, unsigned long&) {}

