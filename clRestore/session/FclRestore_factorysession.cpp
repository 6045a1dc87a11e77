// FclRestoreFactorySession: each question of the objects factory, forwarded to the session.
#include <boost/shared_ptr.hpp>

#include "FclRestore.h"
#include "FclRestoreFactorySession.h"
#include "foundation/CZuError.h"

// Keeps no answers of its own: each call goes to m_session afresh, so two calls can differ if the
// session changed in between. Arguments and results pass through unaltered, and no lock is taken
// here, so any rule about threads is the session's. Most calls end in a session method of the same
// name, while the raw-device ones at the end read or write session fields directly. The session
// has to outlive every call made through this object.
FSRInitData* FclRestoreFactorySession::getInitData() { return m_session.getInitData(); }

long FclRestoreFactorySession::getJobID() { return m_session.getJobID(); }

unsigned long FclRestoreFactorySession::getAppType() { return m_session.getAppType(); }

// Wider than the unsigned long of getAppType, so keep the result in 64 bits: where long has 32, a
// narrower variable could cut it.
unsigned long long FclRestoreFactorySession::getDestAppType() { return m_session.getDestAppType(); }

std::string FclRestoreFactorySession::getDestPath() { return m_session.getDestPath(); }

int FclRestoreFactorySession::GetMinHoleSize() { return m_session.GetMinHoleSize(); }

bool FclRestoreFactorySession::isCrossMachineRestore() { return m_session.isCrossMachineRestore(); }

bool FclRestoreFactorySession::isRunningOnPersonalWorstationClient() {
  return m_session.isRunningOnPersonalWorstationClient();
}

bool FclRestoreFactorySession::isCaseSensitive() { return m_session.isCaseSensitive(); }

bool FclRestoreFactorySession::IsSyncRestore() { return m_session.IsSyncRestore(); }

bool FclRestoreFactorySession::IsVallowRestore() { return m_session.IsVallowRestore(); }

bool FclRestoreFactorySession::IsVallowSyncRestore() { return m_session.IsVallowSyncRestore(); }

bool FclRestoreFactorySession::IsHadoopRestore() { return m_session.IsHadoopRestore(); }

bool FclRestoreFactorySession::IsHBaseRestore() { return m_session.IsHBaseRestore(); }

bool FclRestoreFactorySession::IsCloudRestore() { return m_session.IsCloudRestore(); }

bool FclRestoreFactorySession::IsSpannerInstance() { return m_session.IsSpannerInstance(); }

bool FclRestoreFactorySession::IsCacheDBRestore() { return m_session.IsCacheDBRestore(); }

bool FclRestoreFactorySession::IsContentIndexingRestore() {
  return m_session.IsContentIndexingRestore();
}

bool FclRestoreFactorySession::IsAutoScaleIndexRestore() {
  return m_session.IsAutoScaleIndexRestore();
}

bool FclRestoreFactorySession::GetSiloJobFlag() { return m_session.GetSiloJobFlag(); }

int FclRestoreFactorySession::getGreenplumRestoreOption() {
  return m_session.getGreenplumRestoreOption();
}

// Both ids come back through the caller's own variables and no status is returned, so give them a
// known value before the call.
void FclRestoreFactorySession::GetRestoreDestinationUIDGID(unsigned long long& uid,
                                                           unsigned long long& gid) {
  m_session.GetRestoreDestinationUIDGID(uid, gid);
}

void FclRestoreFactorySession::GetUIDGIDForDestDir(const std::string& dir, unsigned long long& uid,
                                                   unsigned long long& gid) {
  m_session.GetUIDGIDForDestDir(dir, uid, gid);
}

// The two ids have the same type, so swapping them at a call still compiles and would exchange
// owner and group.
void FclRestoreFactorySession::PickUIDGIDFromDestDir(const std::string& dir,
                                                     unsigned long long& uid,
                                                     unsigned long long& gid) {
  m_session.PickUIDGIDFromDestDir(dir, uid, gid);
}

bool FclRestoreFactorySession::isDBRestoreFromMultiplexedBackup() {
  return m_session.isDBRestoreFromMultiplexedBackup();
}

// Hands out a reference, not a copy: a change made through it reaches the list behind it, and
// adding entries can invalidate iterators held elsewhere.
std::vector<std::string>& FclRestoreFactorySession::getDBPathRestoreList() {
  return m_session.getDBPathRestoreList();
}

int FclRestoreFactorySession::getRestorePathParameterIndex() {
  return m_session.getRestorePathParameterIndex();
}

// Reading the index and moving it on are separate calls, so the pair is not one atomic step.
void FclRestoreFactorySession::incrementRestorePathIndex() {
  m_session.incrementRestorePathIndex();
}

bool FclRestoreFactorySession::IsSolrDBRestore() { return m_session.IsSolrDBRestore(); }

bool FclRestoreFactorySession::IsSolrCloudRestore() { return m_session.IsSolrCloudRestore(); }

// Returned by value, so the caller shares ownership and the object lives at least as long as the
// caller's pointer.
boost::shared_ptr<IDBBackup> FclRestoreFactorySession::GetSolrIndexDB() {
  return m_session.GetSolrIndexDB();
}

bool FclRestoreFactorySession::IsIphotoFileRestore() { return m_session.IsIphotoFileRestore(); }

// The output comes first and the source second. Look at the returned error before using the output
// string.
CZuError FclRestoreFactorySession::TranslateIphotoPath(std::string& to, const std::string& from,
                                                       const std::string& destDir) {
  return m_session.TranslateIphotoPath(to, from, destDir);
}

void FclRestoreFactorySession::SetIphotoPreviousImagePath(const std::string& path) {
  m_session.SetIphotoPreviousImagePath(path);
}

bool FclRestoreFactorySession::ShouldAutoMountShare() { return m_session.ShouldAutoMountShare(); }

bool FclRestoreFactorySession::ShouldAutoMountAnyShare() {
  return m_session.ShouldAutoMountAnyShare();
}

CSyncRestorePathMapper* FclRestoreFactorySession::GetSyncPathMapper() {
  return m_session.GetSyncPathMapper();
}

// No entry count goes with the table, so its length has to be known on the session's side.
void FclRestoreFactorySession::sortPathnames(FSRSrcPath* table) { m_session.sortPathnames(table); }

void FclRestoreFactorySession::sortPathnamesCase(FSRSrcPath* table) {
  m_session.sortPathnamesCase(table);
}

int FclRestoreFactorySession::restoreDataInRawDevice() { return m_session.restoreDataInRawDev; }

int FclRestoreFactorySession::restoreRawDeviceAsFile() { return m_session.restoreRawDevAsFile; }

int FclRestoreFactorySession::rawDeviceFound() { return m_session.rawDevFound; }

// Stores 1 instead of counting, so a second call changes nothing: rawDeviceFound then answers 1
// after one call or five, until the session's field is changed elsewhere.
void FclRestoreFactorySession::setRawDeviceFound() { m_session.rawDevFound = 1; }
