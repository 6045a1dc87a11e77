// FclRestoreObjectSession: each question of a restore object, forwarded to the session.
#include <boost/shared_ptr.hpp>
#include <utility>

#include "FclRestore.h"
#include "FclRestoreObjectSession.h"

// Gives restore objects a narrow way to the session that runs them, so that they need not know the
// whole FclRestore class. A call goes straight through m_session, and nothing is cached in this
// file, so a changed mode is seen at the next call. Most methods call the session method of the
// same name, while a few read its fields directly. The three file pool methods at the end first
// assert that they run on the reader thread.
FSRInitData* FclRestoreObjectSession::getInitData() { return m_session.getInitData(); }

// Gives 0 while the session has no init data, so 0 can also mean that the type is not known yet.
unsigned long FclRestoreObjectSession::getAppType() { return m_session.getAppType(); }

// The text is empty when the session has no set parameters or they carry no destination; callers
// must handle that case.
std::string FclRestoreObjectSession::getDestPath() { return m_session.getDestPath(); }

int FclRestoreObjectSession::restoreDataInRawDevice() { return m_session.restoreDataInRawDev; }

QXHSMLowLevel* FclRestoreObjectSession::hsmObject() { return m_session.m_hsmObject; }

QXHSMLowLevelCtx* FclRestoreObjectSession::hsmContext() { return m_session.m_hsmCtx; }

bool FclRestoreObjectSession::isCrossMachineRestore() { return m_session.isCrossMachineRestore(); }

bool FclRestoreObjectSession::isRunningOnPersonalWorstationClient() {
  return m_session.isRunningOnPersonalWorstationClient();
}

bool FclRestoreObjectSession::isDistributedRestore() { return m_session.isDistributedRestore(); }

bool FclRestoreObjectSession::IsCacheDBRestore() { return m_session.IsCacheDBRestore(); }

bool FclRestoreObjectSession::IsDontRestoreData() { return m_session.IsDontRestoreData(); }

bool FclRestoreObjectSession::IsFileDeleteBeforeRestore() {
  return m_session.IsFileDeleteBeforeRestore();
}

bool FclRestoreObjectSession::IsDestinationGluster() { return m_session.IsDestinationGluster(); }

bool FclRestoreObjectSession::IsHlinkBaseFile() { return m_session.IsHlinkBaseFile(); }

// The first call reads the platform setting and the session keeps the answer, so a later change of
// the setting has no effect on this restore. Only the value 1 turns it on: a setting of 2, or
// none, is kept as 0 and answers false.
bool FclRestoreObjectSession::IsLustreCopyToolEnabled() {
  return m_session.IsLustreCopyToolEnabled();
}

bool FclRestoreObjectSession::GetSiloJobFlag() { return m_session.GetSiloJobFlag(); }

bool FclRestoreObjectSession::IsSolrCloudRestore() { return m_session.IsSolrCloudRestore(); }

// Asking can change the session: a path not seen before is added to its map as false, so this call
// counts as a write where threads are concerned.
bool FclRestoreObjectSession::isStubRestoreSupported(std::string path) {
  return m_session.isStubRestoreSupported(path);
}

int FclRestoreObjectSession::GetSourceStubType() { return m_session.GetSourceStubType(); }

// Without a companion object the session drops the value, and GetSourceStubType then answers 0.
void FclRestoreObjectSession::SetSourceStubType(int type) { m_session.SetSourceStubType(type); }

void FclRestoreObjectSession::GetUIDGIDForDestDir(const std::string& dir, unsigned long long& uid,
                                                  unsigned long long& gid) {
  m_session.GetUIDGIDForDestDir(dir, uid, gid);
}

void FclRestoreObjectSession::PickUIDGIDFromDestDir(const std::string& dir, unsigned long long& uid,
                                                    unsigned long long& gid) {
  m_session.PickUIDGIDFromDestDir(dir, uid, gid);
}

bool FclRestoreObjectSession::IsTimestampRestoreEnabled() {
  return m_session.IsTimestampRestoreEnabled();
}

bool FclRestoreObjectSession::InitializeRestoreTimestampHandler() {
  return m_session.InitializeRestoreTimestampHandler();
}

// Hands out a reference to the companion's own pointer, not a copy, so assigning to the result
// replaces the handler for the whole session.
boost::shared_ptr<CRestoreTimestampHandler>& FclRestoreObjectSession::GetRestoreTimestampHandler() {
  return m_session.GetRestoreTimestampHandler();
}

bool FclRestoreObjectSession::IsDistributedTimestampRestore() {
  return m_session.IsDistributedTimestampRestore();
}

int FclRestoreObjectSession::GetMultiNodeTaskId() { return m_session.GetMultiNodeTaskId(); }

void FclRestoreObjectSession::SetSkipAddtoRestoreStatus(bool skip) {
  m_session.SetSkipAddtoRestoreStatus(skip);
}

FileShareAutoMountManager* FclRestoreObjectSession::GetAutoMountManager() {
  return m_session.GetAutoMountManager();
}

boost::shared_ptr<IDBBackup> FclRestoreObjectSession::GetSolrIndexDB() {
  return m_session.GetSolrIndexDB();
}

void FclRestoreObjectSession::reportPartialSuccess() { m_session.reportPartialSuccess(); }

void FclRestoreObjectSession::keepExtentContainer(const std::string& path,
                                                  std::shared_ptr<KyItemEntry> entry) {
  // The entry arrived by value, so moving it passes this reference on without another count
  // change.
  m_session.keepExtentContainer(path, std::move(entry));
}

std::shared_ptr<KyItemEntry> FclRestoreObjectSession::extentContainer(const std::string& path) {
  return m_session.extentContainer(path);
}

// The restore objects ask from the reader thread, which writes them.
KyFilePool* FclRestoreObjectSession::filePool() {
  kyReaderThread.assertOnThread();
  return m_session.filePool();
}

KyFilePool* FclRestoreObjectSession::filePoolForItem(bool severalNames) {
  kyReaderThread.assertOnThread();
  return m_session.filePoolForItem(severalNames);
}

void FclRestoreObjectSession::waitForHandedFile(const KyFilePool::Outcome& outcome) {
  kyReaderThread.assertOnThread();
  m_session.waitForHandedFile(outcome);
}
