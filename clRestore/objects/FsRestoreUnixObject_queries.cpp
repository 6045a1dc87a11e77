// FsRestoreUnixObject: what the item rules ask of the objects factory and its session. Without a
// factory, or a factory without a session (the volume-image factory, or a host that builds the
// general factory itself), each answers the value that switches its rule off.
//
// The destination file-system checks (NFS, Lustre) and the sync mapper's queries are the
// factory's, which caches what it can decide for the whole restore.
#include "FSRRecords.h"
#include "FsRestoreUnixObject.h"
#include "UserGroupID.h"

FsRestoreInodeTable* FsRestoreUnixObject::inodeTable() {
  return _factory ? _factory->inodeTable() : nullptr;
}

bool FsRestoreUnixObject::askIsSyncRestore() { return _factory && _factory->IsSyncRestore(); }

bool FsRestoreUnixObject::askIsVallowSyncRestore() {
  return _factory && _factory->IsVallowSyncRestore();
}

bool FsRestoreUnixObject::askDestinationIsNfs(const std::string& path) {
  return _factory && _factory->CheckIfDestinationPathIsNFS(path);
}

bool FsRestoreUnixObject::askDestinationIsInLustre(const std::string& path) {
  return _factory && _factory->CheckIfDestinationPathIsInLustre(path);
}

bool FsRestoreUnixObject::askShouldPreserveModifiedFilesForSync() {
  return _factory && _factory->ShouldPreserveModifiedFilesForSync();
}

unsigned long long FsRestoreUnixObject::askLastSyncBackupTime() {
  return _factory ? _factory->GetLastSyncBackupTime() : 0xFFFF;
}

void FsRestoreUnixObject::askCurrentUserAndGroup(unsigned long long& uid, unsigned long long& gid) {
  UserGroupID owner;
  if (_factory) _factory->GetCurrentUserAndGroup(owner);
  uid = owner.getUID();
  gid = owner.getGID();
}

bool FsRestoreUnixObject::askIsCrossMachineRestore() {
  return _factory && _factory->session() && _factory->session()->isCrossMachineRestore();
}

bool FsRestoreUnixObject::askIsDontRestoreData() {
  return _factory && _factory->session() && _factory->session()->IsDontRestoreData();
}

bool FsRestoreUnixObject::askIsFileDeleteBeforeRestore() {
  return _factory && _factory->session() && _factory->session()->IsFileDeleteBeforeRestore();
}

bool FsRestoreUnixObject::askSiloJob() {
  return _factory && _factory->session() && _factory->session()->GetSiloJobFlag();
}

void FsRestoreUnixObject::askUIDGIDForDestDir(const std::string& dir, unsigned long long& uid,
                                              unsigned long long& gid) {
  if (_factory && _factory->session()) _factory->session()->GetUIDGIDForDestDir(dir, uid, gid);
}

void FsRestoreUnixObject::askPickUIDGIDFromDestDir(const std::string& dir, unsigned long long& uid,
                                                   unsigned long long& gid) {
  if (_factory && _factory->session()) _factory->session()->PickUIDGIDFromDestDir(dir, uid, gid);
}

std::string FsRestoreUnixObject::askSourceMachineName() {
  if (!_factory || !_factory->session()) return std::string();
  FSRInitData* init = _factory->session()->getInitData();
  return init && init->sourceMachine ? std::string(init->sourceMachine) : std::string();
}
