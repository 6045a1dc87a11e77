// FsRestoreUnixObject: what the item rules ask of the objects factory and its session. Without a
// factory, or a factory without a session (the volume-image factory, or a host that builds the
// general factory itself), each answers the value that switches its rule off.
//
// The destination file-system checks (NFS, Lustre) and the sync mapper's queries answer "no"
// here: the factory does not classify destination mounts and no sync mapper exists in this
// build, so the chown tolerance of NFS, the Lustre stripe and the sync owner rules stay off.
#include "FSRRecords.h"
#include "FclRestore.h"
#include "FsRestoreUnixObject.h"
#include "FsRestoreUnixObjectsFactory.h"

namespace {
// The last sync backup time when there is no sync mapper.
constexpr unsigned long kNoSyncBackupTime = 0xFFFF;
}  // namespace

FsRestoreInodeTable* FsRestoreUnixObject::inodeTable() {
  return _factory ? &_factory->m_inodeTable : nullptr;
}

bool FsRestoreUnixObject::askIsSyncRestore() {
  return _factory && _factory->m_owner && _factory->m_owner->IsSyncRestore();
}

bool FsRestoreUnixObject::askIsVallowSyncRestore() {
  return _factory && _factory->m_owner && _factory->m_owner->IsVallowSyncRestore();
}

bool FsRestoreUnixObject::askDestinationIsNfs(const std::string&) { return false; }

bool FsRestoreUnixObject::askDestinationIsInLustre(const std::string&) { return false; }

bool FsRestoreUnixObject::askShouldPreserveModifiedFilesForSync() { return false; }

unsigned long FsRestoreUnixObject::askLastSyncBackupTime() { return kNoSyncBackupTime; }

void FsRestoreUnixObject::askCurrentUserAndGroup(unsigned long long& uid, unsigned long long& gid) {
  uid = 0;
  gid = 0;
}

bool FsRestoreUnixObject::askIsCrossMachineRestore() {
  return _factory && _factory->m_owner && _factory->m_owner->isCrossMachineRestore();
}

bool FsRestoreUnixObject::askIsDontRestoreData() {
  return _factory && _factory->m_owner && _factory->m_owner->IsDontRestoreData();
}

bool FsRestoreUnixObject::askIsFileDeleteBeforeRestore() {
  return _factory && _factory->m_owner && _factory->m_owner->IsFileDeleteBeforeRestore();
}

bool FsRestoreUnixObject::askSiloJob() {
  return _factory && _factory->m_owner && _factory->m_owner->GetSiloJobFlag();
}

void FsRestoreUnixObject::askUIDGIDForDestDir(const std::string& dir, unsigned long long& uid,
                                              unsigned long long& gid) {
  if (_factory && _factory->m_owner) _factory->m_owner->GetUIDGIDForDestDir(dir, uid, gid);
}

void FsRestoreUnixObject::askPickUIDGIDFromDestDir(const std::string& dir, unsigned long long& uid,
                                                   unsigned long long& gid) {
  if (_factory && _factory->m_owner) _factory->m_owner->PickUIDGIDFromDestDir(dir, uid, gid);
}

std::string FsRestoreUnixObject::askSourceMachineName() {
  if (!_factory || !_factory->m_owner) return std::string();
  FSRInitData* init = _factory->m_owner->getInitData();
  return init && init->sourceMachine ? std::string(init->sourceMachine) : std::string();
}
