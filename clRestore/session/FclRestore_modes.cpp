// The session's mode accessors (most forward to the companion) and small operations on its own
// state. Any thread: the state they read is set before the threads that read it run.
#include <utime.h>

#include <cerrno>
#include <cstring>

#include "CContainerConfigInfo.h"
#include "FSRRecords.h"
#include "FclRestore.h"
#include "FclRestoreCodes.h"
#include "FclRestoreItemCodes.h"
#include "FclRestoreUNIX.h"
#include "FsRestoreObject.h"
#include "FsRestoreObjectsFactory.h"
#include "FsRestoreStatistics.h"
#include "FsRestoreUnixObject.h"
#include "auto_lock.h"
#include "foundation/CZuError.h"
#include "foundation/FXErrorUtil.h"
#include "hsm/QXHSM.h"
#include "jobs/KYJobClient.h"
#include "log/LogWriter.h"
#include "settings/KYPlatformInfo.h"

namespace {
// Application type whose items always carry their end of file.
constexpr unsigned long kAppTypeMissingEofExempt = 106;
// Pending cause of a validate-only restore in which files failed.
// Instance type of Spanner restores.
constexpr int kSpannerInstanceType = 37;
}  // namespace

bool FclRestore::IsDontRestoreData() { return m_internal->IsDontRestoreData(); }
bool FclRestore::isDistributedRestore() { return m_internal && m_internal->IsDistributedRestore(); }
bool FclRestore::IsVallowRestore() { return m_internal->IsVallowRestore(); }
bool FclRestore::IsVallowSyncRestore() { return m_internal->IsVallowSyncRestore(); }
bool FclRestore::IsHadoopRestore() { return m_internal->IsHadoopRestore(); }
unsigned long long FclRestore::GetHadoopDestinationInstanceID() {
  return m_internal->GetHadoopDestinationInstanceID();
}
bool FclRestore::IsReplicateHadoopExtentsAfterConcat() {
  return m_internal->IsReplicateHadoopExtentsAfterConcat();
}
bool FclRestore::IsCacheDBRestore() { return m_internal->IsCacheDBRestore(); }
int FclRestore::getGreenplumRestoreOption() { return m_internal->getGreenplumRestoreOption(); }
bool FclRestore::IsSpannerInstance() {
  return m_internal->GetInstanceType() == kSpannerInstanceType;
}
bool FclRestore::IsCloudRestore() { return m_internal->IsCloudRestore(); }
bool FclRestore::IsHBaseRestore() { return m_internal->IsHBaseRestore(); }
unsigned long long FclRestore::getDestAppType() { return m_internal->getDestAppType(); }
bool FclRestore::IsDestinationGluster() { return m_internal->IsDestinationGluster(); }
bool FclRestore::IsFileDeleteBeforeRestore() { return m_internal->GetDeleteFileBeforeRestore(); }
bool FclRestore::IsVLRBackupCopyMultiStreamRestore() {
  return m_internal->IsVLRBackupCopyMultiStreamRestore();
}
bool FclRestore::IsTimestampRestoreEnabled() { return m_internal->IsTimestampRestoreEnabled(); }
bool FclRestore::IsDistributedTimestampRestore() {
  return m_internal->IsDistributedTimestampRestore();
}
bool FclRestore::IsMultiNodeRestore() { return m_internal->IsMultiNodeRestore(); }
int FclRestore::GetMultiNodeTaskId() { return m_internal->GetMultiNodeTaskId(); }
bool FclRestore::IsContentIndexingRestore() { return m_internal->IsContentIndexingRestore(); }
bool FclRestore::IsSkipAddtoRestoreStatus() { return m_internal->IsSkipAddtoRestoreStatus(); }
void FclRestore::SetSkipAddtoRestoreStatus(bool skip) {
  // The companion sets it under the results lock: a result being recorded on the other thread
  // reads it.
  m_internal->SetSkipAddtoRestoreStatus(skip);
}
boost::shared_ptr<CRestoreTimestampHandler>& FclRestore::GetRestoreTimestampHandler() {
  return m_internal->GetRestoreTsHandler();
}
bool FclRestore::isDBRestoreFromMultiplexedBackup() {
  return m_internal->isDBRestoreFromMultiplexedBackup();
}
int FclRestore::getRestorePathParameterIndex() {
  return m_internal->getRestorePathParameterIndex();
}
void FclRestore::incrementRestorePathIndex() { m_internal->incrementRestorePathIndex(); }
std::vector<std::string>& FclRestore::getDBPathRestoreList() {
  return m_internal->getDBPathRestoreList();
}
void FclRestore::setIsProxyHeaderEntry(bool on) { m_internal->setIsProxyHeaderEntry(on); }
bool FclRestore::getIsProxyHeaderEntry() { return m_internal->getIsProxyHeaderEntry(); }
FileShareAutoMountManager* FclRestore::GetAutoMountManager() {
  return m_internal->GetAutoMountManager();
}
bool FclRestore::ShouldAutoMountShare() { return m_internal->ShouldAutoMountShare(); }
bool FclRestore::ShouldAutoMountDestShare() { return m_internal->ShouldAutoMountDestShare(); }
bool FclRestore::ShouldAutoMountAnyShare() {
  return ShouldAutoMountShare() || ShouldAutoMountDestShare();
}
bool FclRestore::IsQuellorRestore() { return m_internal && m_internal->IsQuellorRestore(); }
void FclRestore::SetQuellorRestore(bool on) {
  if (m_internal) m_internal->SetQuellorRestore(on);
}
bool FclRestore::IsAutoScaleIndexRestore() {
  return m_internal && m_internal->IsAutoScaleIndexRestore();
}
void FclRestore::SetAutoScaleIndexRestore(bool on) {
  if (m_internal) m_internal->SetAutoScaleIndexRestore(on);
}
bool FclRestore::IsStopMsgSent() { return m_internal && m_internal->IsStopMsgSent(); }

int FclRestore::GetSourceStubType() { return m_internal ? m_internal->GetSourceStubType() : 0; }
void FclRestore::SetSourceStubType(int type) {
  if (m_internal) m_internal->SetSourceStubType(type);
}
bool FclRestore::IsDoCrossPlatformStubCheck() {
  return m_internal && m_internal->IsDoCrossPlatformStubCheck();
}

bool FclRestore::ShouldRestoreCurrFileExtent(const std::string& path) {
  return m_internal->ShouldRestoreCurrFileExtent(path);
}
bool FclRestore::GetMappedPathForHdrPath(const std::string& path, std::string& out) {
  return m_internal->GetMappedPathForHdrPath(path, out);
}
void FclRestore::UpdateTotalProcExtents(unsigned long long n) {
  m_internal->UpdateTotalProcExtents(n);
}
bool FclRestore::IsSyncRestore() { return m_internal->IsSyncRestore(); }
CSyncRestorePathMapper* FclRestore::GetSyncPathMapper() { return m_internal->GetSyncPathMapper(); }
void FclRestore::SetSyncPathMapper(CSyncRestorePathMapper* mapper) {
  m_internal->SetSyncPathMapper(mapper);
}

bool FclRestore::IsLustreCopyToolEnabled() {
  // Read at most once per session: the answer must not change in the middle of a restore.
  if (m_internal->GetLustreCopyToolState() == -1) {
    unsigned int value = 0;
    const bool found =
        KYPlatformInfo().getNumber("FileSystemAgent", "bEnableLustreCopyTool", &value);
    m_internal->SetLustreCopyToolState(found && value == 1 ? 1 : 0);
  }
  return m_internal->GetLustreCopyToolState() == 1;
}

bool FclRestore::IsIphotoFileRestore() { return m_internal && m_internal->IsIphotoFileRestore(); }
void FclRestore::SetIphotoFileRestore(bool on) {
  if (m_internal) m_internal->SetIphotoFileRestore(on);
}
void FclRestore::SetIphotoPreviousImagePath(const std::string& path) {
  if (m_internal) m_internal->SetIphotoPreviousImagePath(path);
}
bool FclRestore::IsSolrDBRestore() { return m_internal->IsSolrDBRestore(); }
bool FclRestore::IsSolrCloudRestore() { return m_internal->IsSolrCloudRestore(); }
unsigned long long FclRestore::GetSolrCloudClientID() { return m_internal->GetSolrCloudClientID(); }
boost::shared_ptr<IDBBackup> FclRestore::GetSolrIndexDB() { return m_internal->GetSolrIndexDB(); }
void FclRestore::SetSolrIndexDB(boost::shared_ptr<IDBBackup> db) { m_internal->SetSolrIndexDB(db); }

FSRInitData* FclRestore::getInitData() { return m_initData; }
FSRInitDataVer2* FclRestore::getInitDataVer2() { return m_initDataVer2; }
unsigned long FclRestore::getAppType() { return m_initData ? m_initData->appType : 0; }
long FclRestore::getJobID() const { return m_initData ? m_initData->jobId : -1; }
bool FclRestore::GetSiloJobFlag() { return m_siloJob; }
bool FclRestore::isRunningOnPersonalWorstationClient() const { return m_personalWorkstation; }
bool FclRestore::isCrossMachineRestore() { return m_crossMachineRestore; }
int FclRestore::GetMinHoleSize() { return m_minHoleSize; }
bool FclRestore::isProxyClientDestination() { return m_proxyClientDestination; }
char* FclRestore::getDestClientId() { return m_destClientId; }
void FclRestore::reportPartialSuccess() { m_partialSuccess = 1; }

std::string FclRestore::getDestPath() {
  if (!m_setParams || !m_setParams->destination) return std::string();
  return std::string(m_setParams->destination);
}

bool FclRestore::isStubRestoreSupported(std::string path) {
  // operator[] records a false entry for a path seen for the first time.
  return m_stubSupportByPath[path];
}

KYRstJobClient* FclRestore::GetJobClient() {
  return (m_rstJobClient && m_jobClientReady) ? m_rstJobClient : nullptr;
}

bool FclRestore::IsFileExtentItem(const std::string&) { return false; }

void FclRestore::ResetRestoreStatsCurFileSizeAndCompSize() {
  if (m_stats) m_stats->setCurrSizes({0, 0});
}

void FclRestore::ProcessMissingEOF() {
  if (getAppType() == kAppTypeMissingEofExempt &&
      !(m_setParams && (m_setParams->options & kOptSynthFull))) {
    return;
  }
  if (!m_factory || !m_restoreObject || !m_event) return;
  KY_LOG(0, logJobId(), "Missing EOF for %s. Closing...",
         m_restoreObject->getTranslatedPathname().c_str());
  closeIncompleteItem("the next item began before its end of file", kErrIncomplete);
}

std::unique_ptr<FsRestoreObject> FclRestore::takeItemObject() {
  std::unique_ptr<FsRestoreObject> object(m_restoreObject);
  m_restoreObject = nullptr;
  if (m_hlRestoreObject == object.get()) m_hlRestoreObject = nullptr;
  m_restoreObjectOpen = false;
  return object;
}

void FclRestore::endItemObject() { takeItemObject(); }

void FclRestore::closeIncompleteItem(const char* why, unsigned int code) {
  if (!m_restoreObject) return;
  const bool open = m_restoreObjectOpen;
  const std::unique_ptr<FsRestoreObject> object = takeItemObject();
  std::string path = object->getTranslatedPathname();
  if (path.empty() && object->getOrigPathname()) path = object->getOrigPathname();
  // The close gives the item the backed-up times; with part of its data that would make a
  // rerun (the overwrite rules, a seek decision) take the piece for the whole.
  if (open) {
    object->markIncomplete();
    (void)object->closeObject();
  }
  KY_LOG_ERROR(logJobId(),
               "'%s' is not completely restored (%s); its modification time is 0 so that a "
               "later restore replaces it",
               path.c_str(), why);
  // A cause the item met before it was cut (a buffer of an unknown type, say) stays its cause.
  fclitem::setCode(*this, code);
  HandleRestoreFileUpdate(path.c_str(), fclitem::code(*this), std::string(why), nullptr, "");
  m_hardLink.firstNameDeferred = false;
  // The item is over: a phony hard-link file's state must not make the next item's end pass
  // for one of its names.
  m_phonyName = false;
  // The further names of a phony hard-link file whose data was cut are not linked to a piece.
  if (!m_hardLink.furtherNames.empty()) linkFurtherNames(std::string(), fclitem::code(*this));
}

void FclRestore::closeItemLeftOpen(bool restoreEnded) {
  // An item of which only the pre-header came: no object was made for it, but the item asked
  // for is not restored, and its result says so.
  if (m_itemStarted && !m_itemHeaderSeen && m_askedItemValid && tracksAskedItems()) {
    m_askedItemValid = false;
    m_itemStarted = false;
    // After a stop the stream ends because the job was stopped: the item was not reached.
    const bool stopped = !restoreEnded || m_stopReceived != 0;
    failAskedItems({m_askedItem}, stopped ? kErrStoppedBefore : kErrNotInStream,
                   "the stream ended after its pre-header");
  }
  if (!m_restoreObject) return;
  if (!restoreEnded) {
    // A stop that a lost link caused says which link and how.
    const std::string lost = linkLost();
    const std::string why = "the restore stopped inside it" + (lost.empty() ? "" : ": " + lost);
    closeIncompleteItem(why.c_str(), kErrIncomplete);
    return;
  }
  closeIncompleteItem("the restore ended before its end of file", kErrIncomplete);
  if (m_stopReceived == 0) {
    failJob("Restore: the stream ended inside an item, which is not completely restored.",
            kErrIncomplete);
  }
}

void FclRestore::SetValidateOnlyJPR() {
  if (!m_factory || !m_stats || !m_rstJobClient) return;
  if (m_factory->getValidateOnlyOption() && m_stats->getNumFilesFailed() >= 1) {
    m_rstJobClient->setPendingCause(kErrValidateOnlyFailed, nullptr, false, 300, 0, 0, 0, false, 0,
                                    0, 0, 0);
  }
}

CZuError FclRestore::UpdateFileTimes(const std::string& path) {
  if (!m_restoreObject) return CZuError::Success();
  CContainerConfig record;
  CZuError found = m_internal->GetFileExtentContainerConfigs().Query(path, record);
  if (found.IsError()) {
    found.Push(KY_CODE_LOCATION);
    return found;
  }
  std::string mapped;
  record.GetMappedPath(mapped);
  FsRestoreUnixObject* object = dynamic_cast<FsRestoreUnixObject*>(m_restoreObject);
  utimbuf times;
  times.actime = static_cast<time_t>(record.GetATime());
  times.modtime = static_cast<time_t>(record.GetMTime());
  errno = ENOTSUP;
  if (!object || object->SetFileExtentUtime(mapped, &times) < 0) {
    const int error = errno;
    KY_LOG_ERROR(logJobId(), "Error=%s while updating file times for item=%s", std::strerror(error),
                 mapped.c_str());
    return FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, error,
                                   "Error=%s while updating file times for item=%s",
                                   std::strerror(error), mapped.c_str());
  }
  return CZuError::Success();
}

int FclRestore::OnBufferPlFSSystemStateItemMetadataHdr(void*, int) { return 1; }

void FclRestore::GetRestoreDestinationUIDGID(unsigned long long& uid, unsigned long long& gid) {
  m_internal->GetRestoreDestinationUIDGID(uid, gid);
}

void FclRestore::PickUIDGIDFromDestDir(const std::string& dir, unsigned long long& uid,
                                       unsigned long long& gid) {
  m_internal->PickUIDGIDFromDestDir(dir, uid, gid);
}

QXHSMLowLevel* FclRestore::GetStubObjectForPath(const char* path) {
  if (!m_hsmCtx || !path) return nullptr;
  return m_hsmCtx->getByFileName(path);
}
