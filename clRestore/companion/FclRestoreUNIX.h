// FclRestoreUNIX: the platform companion of the restore session.
//
// The session makes exactly one in its constructor (member m_internal), uses it for its whole life
// and deletes it in its destructor. The companion carries the Unix-side state of a restore: the
// restore-mode flags that the init data, the set-parameters and the source-path messages switch
// on, the seek flow-control counters and the batch of pending seeks, the performance-counter
// table, the container store, the sync mapper and scan lock, and the state of the path rules,
// share mounts, impersonation and database hooks.
//
// Threads: created and deleted on the host thread. Mode flags are set by the process thread while
// the init data, set-parameters and source-path messages are handled and read afterwards by every
// thread, without a lock. The seek counters are written by the process thread and raised by the
// reader thread (probe replies), so they are atomic; the stop-sent flag is atomic so that exactly
// one thread wins TestAndSetStopMsgSent. Three locks live here: the sync-lock guard, the result
// lock and the container store's own critical section.
#ifndef KY_CLRESTORE_FCLRESTOREUNIX_H
#define KY_CLRESTORE_FCLRESTOREUNIX_H

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CContainerConfigInfo.h"
#include "FSRRecords.h"
#include "FXCriticalSection.h"
#include "FXMutex.h"
#include "archive/IndexMetaDataHelper.h"

class CZuError;
class FclRestore;
class CSyncRestorePathMapper;
class FileShareAutoMountManager;
class CRestoreTimestampHandler;
class IDBBackup;
class KyNamedMutex;
class EvRstTask;
class FsRestoreObject;
class FsRestoreObjectsFactory;
class KYRstJobClient;
struct QXFileHeader;

// One row of the performance-counter table.
struct _rstrPerfCounterInfo {
  std::string name;  // display name of the counter
  int kind;          // counter base type: 0 time, 1 time and size
  bool flag;         // handed unchanged to the counter service at registration
  int id;            // report id sent to the job performance manager
};

// Suspend reason of the message processor set by seek flow control.
constexpr int RESTORE_MSG_PROCESSOR_SUSPEND_REASON_FLAG = 1;

class FclRestoreUNIX {
 public:
  explicit FclRestoreUNIX(FclRestore* owner);
  ~FclRestoreUNIX();
  FclRestoreUNIX(const FclRestoreUNIX&) = delete;
  FclRestoreUNIX& operator=(const FclRestoreUNIX&) = delete;

  // The counter table, in index order (the index is the counter's slot in the session).
  std::vector<_rstrPerfCounterInfo>& GetRestrePerfCounterInfo() { return m_perfCounterInfo; }

  // Stop sent to the storage side. TestAndSetStopMsgSent sets it and answers whether it was
  // already set, in one indivisible step.
  bool IsStopMsgSent() const { return m_stopMsgSent.load(); }
  void SetStopMsgSent(bool sent) { m_stopMsgSent.store(sent); }
  bool TestAndSetStopMsgSent() { return m_stopMsgSent.exchange(true); }

  // Seek flow control (process thread; the reader thread raises the allowance).
  int GetSeeksSent() const { return m_seeksSent.load(); }
  void SetSeeksSent(int n) { m_seeksSent.store(n); }
  int IncrementSeeksSent() { return ++m_seeksSent; }
  int GetSeeksAllowed() const { return m_seeksAllowed.load(); }
  void SetSeeksAllowed(int n) { m_seeksAllowed.store(n); }
  // Adds one marker interval to the seeks allowed and wakes a wait for credit; answers the new
  // allowance.
  int RaiseSeeksAllowed() {
    int allowed = 0;
    {
      KyMutexHold hold(m_creditLock);
      allowed = m_seeksAllowed += m_seekMarkerInterval.load();
    }
    m_creditRaised.notify_all();
    return allowed;
  }
  // Waits at most `milliseconds` until fewer seeks were sent than are allowed; answers whether
  // they are.
  bool WaitForSeekCredit(unsigned long milliseconds) {
    KyMutexLock hold(m_creditLock);
    return hold.waitFor(m_creditRaised, std::chrono::milliseconds(milliseconds),
                        [this] { return m_seeksSent.load() < m_seeksAllowed.load(); });
  }
  int GetSeekMarkerInterval() const { return m_seekMarkerInterval.load(); }
  int GetSuspendReasons() const { return m_suspendReasons.load(); }
  // ORs `reason` into the suspend reasons, logging it.
  void SuspendRestoreMessageProcessor(int reason);
  // Clears every suspend reason, logging it.
  void ResumeRestoreMessageProcessor();
  // The pending seek batch of proxy-client destinations (capacity + 1 entries; the link-name
  // texts of the entries below the count are malloc'd and freed by the destructor).
  FSRSeekArchiveArray& GetPendingSeeks() { return m_pendingSeeks; }
  int GetPendingSeeksCapacity() const { return m_pendingSeeksCapacity; }

  // Results lock, taken around one per-item result.
  FXCriticalSection& GetResultLock() { return m_resultLock; }

  // Modes set by the init data, set parameters and source paths.
  // Database hooks: the newest MySQL backup job whose files were kept, and the storage server
  // the index is fetched from (its mangled network name and its host).
  unsigned long long GetLatestMySqlJobId() const { return m_latestMySqlJobId; }
  void SetLatestMySqlJobId(unsigned long long id) { m_latestMySqlJobId = id; }
  const std::string& GetStorageNetworkName() const { return m_storageNetworkName; }
  void SetStorageNetworkName(const std::string& name) { m_storageNetworkName = name; }
  const std::string& GetStorageHost() const { return m_storageHost; }
  void SetStorageHost(const std::string& host) { m_storageHost = host; }
  bool IsHlinkBaseFile() const { return m_hlinkBaseFile; }
  void SetHlinkBaseFile(bool on) { m_hlinkBaseFile = on; }
  bool IsSolrDBRestore() const { return m_solrDBRestore; }
  void SetSolrDBRestore(bool on) { m_solrDBRestore = on; }
  bool IsSolrCloudRestore() const { return m_solrCloudRestore; }
  void SetSolrCloudRestore(bool on) { m_solrCloudRestore = on; }
  unsigned long long GetSolrCloudClientID() const { return m_solrCloudClientId; }
  void SetSolrCloudClientID(unsigned long long id) { m_solrCloudClientId = id; }
  boost::shared_ptr<IDBBackup> GetSolrIndexDB() const { return m_solrIndexDB; }
  void SetSolrIndexDB(boost::shared_ptr<IDBBackup> db) { m_solrIndexDB = db; }
  void setIsProxyHeaderEntry(bool on) { m_proxyHeaderEntry = on; }
  bool getIsProxyHeaderEntry() const { return m_proxyHeaderEntry; }
  bool IsVallowSyncRestore() const { return m_vallowSyncRestore; }
  void SetVallowSyncRestore(bool on) { m_vallowSyncRestore = on; }
  int GetVallowWebFolderID() const { return m_vallowWebFolderId; }
  void SetVallowWebFolderID(int id) { m_vallowWebFolderId = id; }
  void SetVallowSyncObjects(const std::string& guid, const std::string& path,
                            const std::string& tag, bool lastFile);
  void ResetVallowObjects();
  bool EmptyVallowSyncRestoreObjects() const;
  std::string GenerateVallowRestoreStagingPath(const std::string& path) const;
  const std::string& GetVallowSyncGuid() const { return m_vallowGuid; }
  const std::string& GetVallowSyncPath() const { return m_vallowPath; }
  const std::string& GetVallowSyncVersionTag() const { return m_vallowVersionTag; }
  bool IsVallowLastFile() const { return m_vallowLastFile; }
  void GetRestoreDestinationUIDGID(unsigned long long& uid, unsigned long long& gid) const {
    uid = m_destUid;
    gid = m_destGid;
  }
  void SetRestoreDestinationUIDGID(unsigned long long uid, unsigned long long gid) {
    m_destUid = uid;
    m_destGid = gid;
  }
  bool IsSiblingProcess() const { return m_siblingProcess; }
  void SetSiblingProcess(bool on) { m_siblingProcess = on; }
  std::vector<std::string>& getDBPathRestoreList() { return m_dbPathsToRestore; }
  bool IsHadoopRestore() const { return m_hadoopRestore; }
  void SetHadoopRestore(bool on) { m_hadoopRestore = on; }
  bool IsReplicateHadoopExtentsAfterConcat() const { return m_replicateHadoopExtents; }
  void SetReplicateHadoopExtentsAfterConcat(bool on) { m_replicateHadoopExtents = on; }
  bool IsCacheDBRestore() const { return m_cacheDBRestore; }
  void SetCacheDBRestore(bool on) { m_cacheDBRestore = on; }
  unsigned long long GetHadoopDestinationInstanceID() const { return m_hadoopInstanceId; }
  void SetHadoopDestinationInstanceID(unsigned long long id) { m_hadoopInstanceId = id; }
  unsigned int GetHadoopRestUtilPort() const { return m_hadoopRestUtilPort; }
  void SetHadoopRestUtilPort(unsigned int port) { m_hadoopRestUtilPort = port; }
  bool IsDistributedRestore() const { return m_distributedRestore; }
  void SetDistributedRestore(bool on) { m_distributedRestore = on; }
  int getGreenplumRestoreOption() const { return m_greenplumOption; }
  void setGreenplumRestoreOption(int option) { m_greenplumOption = option; }
  bool IsDontRestoreData() const { return m_dontRestoreData; }
  void SetDontRestoreData(bool on) { m_dontRestoreData = on; }
  IndexMetaDataHelper* GetIndexMetaDataHelper() { return &m_idxMetaHelper; }
  bool IsVallowRestore() const { return m_vallowRestore; }
  void SetVallowRestore(bool on) { m_vallowRestore = on; }
  std::map<std::string, std::pair<unsigned long long, unsigned long long>>& GetOwnerPerDestDir() {
    return m_ownerPerDestDir;
  }
  bool IsCloudRestore() const { return m_cloudRestore; }
  unsigned long long getDestAppType() const { return m_destAppType; }
  void setDestAppType(unsigned long long type) { m_destAppType = type; }
  bool IsPreOpenArchiveMsgReceived() const { return m_preOpenReceived; }
  void SetPreOpenArchiveMsgReceived(bool on) { m_preOpenReceived = on; }
  bool IsDestinationGluster() const { return m_destinationGluster; }
  void SetDestinationGluster(bool on) { m_destinationGluster = on; }
  const std::string& GetIphotoCurrentLinkName() const { return m_iphotoCurrentLinkName; }
  void SetIphotoCurrentLinkName(const std::string& name) { m_iphotoCurrentLinkName = name; }
  const std::string& GetIphotoLinkNameCopy() const { return m_iphotoLinkNameCopy; }
  void SetIphotoLinkNameCopy(const std::string& name) { m_iphotoLinkNameCopy = name; }
  const std::string& GetIphotoPreviousImagePath() const { return m_iphotoPreviousImagePath; }
  void SetIphotoPreviousImagePath(const std::string& path) { m_iphotoPreviousImagePath = path; }
  bool IsIphotoFileRestore() const { return m_iphotoFileRestore.load(); }
  void SetIphotoFileRestore(bool on) { m_iphotoFileRestore.store(on); }
  bool IsVLRBackupCopyMultiStreamRestore() const { return m_vlrBackupCopyMultiStream; }
  void SetVLRBackupCopyMultiStreamRestore(bool on) { m_vlrBackupCopyMultiStream = on; }
  const std::string& GetBackupCopyRawDeviceNameMapping() const { return m_rawDeviceNameMapping; }
  void SetBackupCopyRawDeviceNameMapping(const std::string& s) { m_rawDeviceNameMapping = s; }
  const std::string& GetBlockDeviceConfigFile() const { return m_blockDeviceConfigFile; }
  void SetBlockDeviceConfigFile(const std::string& s) { m_blockDeviceConfigFile = s; }
  std::vector<std::string>& GetRestoredLogFilesList() { return m_restoredLogPaths; }
  const std::string& GetDiskFullPath() const { return m_diskFullPath; }
  void DisableACLPassthrough() { m_aclPassthroughDisabled = true; }
  bool IsACLPassthroughDisabled() const { return m_aclPassthroughDisabled; }
  bool IsQuellorRestore() const { return m_quellorRestore; }
  void SetQuellorRestore(bool on) { m_quellorRestore = on; }
  bool IsAutoScaleIndexRestore() const { return m_autoScaleIndexRestore; }
  void SetAutoScaleIndexRestore(bool on) { m_autoScaleIndexRestore = on; }
  int GetInstanceType() const { return m_instanceType; }
  const std::string& GetPgSrcWalDir() const { return m_pgSrcWalDir; }
  void SetPgSrcWalDir(const std::string& dir) { m_pgSrcWalDir = dir; }
  FclRestore* GetOwner() const { return m_owner; }
  CSyncRestorePathMapper* GetSyncPathMapper() const { return m_syncPathMapper; }
  // Stores the pointer only.
  void SetSyncPathMapper(CSyncRestorePathMapper* mapper) { m_syncPathMapper = mapper; }
  bool IsSyncRestore() const { return m_syncRestore; }
  bool IsRefCopyRestore() const { return m_refCopyRestore; }
  void SetDeleteFileBeforeRestore(bool on) { m_deleteFileBeforeRestore = on; }
  bool GetDeleteFileBeforeRestore() const { return m_deleteFileBeforeRestore; }
  std::map<std::string, std::string>& GetClientShortNames() { return m_clientShortNames; }
  bool IsFsBlockLevelLiveRestore() const { return m_fsBlockLevelLiveRestore; }
  void SetFsBlockLevelLiveRestore(bool on) { m_fsBlockLevelLiveRestore = on; }
  int getRestorePathParameterIndex() const { return m_restorePathIndex; }
  void incrementRestorePathIndex() { ++m_restorePathIndex; }
  bool isDBRestoreFromMultiplexedBackup() const { return m_dbRestoreFromMultiplexed; }
  void setDBRestoreFromMultiplexedBackup(bool on) { m_dbRestoreFromMultiplexed = on; }
  // Path index 0, multiplexed flag false.
  void resetDBRestoreFromMultiplexedBackup() {
    m_restorePathIndex = 0;
    m_dbRestoreFromMultiplexed = false;
  }
  CContainerConfigInfo& GetFileExtentContainerConfigs() { return m_containers; }
  void SetContainerFileLastExtent(bool on) { m_containerLastExtent = on; }
  bool IsContainerFileLastExtent() const { return m_containerLastExtent; }
  bool IsExtentItemRestore() const { return m_extentItemRestore; }
  void SetExtentItemRestore(bool on) { m_extentItemRestore = on; }
  void UpdateTotalProcExtents(unsigned long long n) { m_totalProcExtents += n; }
  unsigned long long GetTotalProcExtents() const { return m_totalProcExtents; }
  void setEBLongRealPath(const std::string& path) { m_ebLongRealPath = path; }
  const std::string& getEBLongRealPath() const { return m_ebLongRealPath; }
  // The decision of the cross-platform stub check, then the source stub type.
  int GetSourceStubType();
  void SetSourceStubType(int type) { m_sourceStubType = type; }
  bool IsDoCrossPlatformStubCheckFlag() const { return m_crossPlatformStubCheck; }
  void SetDoCrossPlatformStubCheckFlag(bool on) { m_crossPlatformStubCheck = on; }
  bool IsStubCheckParamsDecided() const { return m_stubCheckDecided; }
  bool IsTimestampRestoreEnabled() const { return m_timestampRestore; }
  void SetTimestampRestoreEnabled(bool on) { m_timestampRestore = on; }
  bool IsDistributedTimestampRestore() const { return m_distributedTimestampPhase; }
  void SetDistributedTimestampRestore(bool on) { m_distributedTimestampPhase = on; }
  bool IsMultiNodeRestore() const { return m_multiNodeRestore; }
  void SetMultiNodeRestore(bool on) { m_multiNodeRestore = on; }
  int GetMultiNodeTaskId() const { return m_multiNodeTaskId; }
  void SetMultiNodeTaskId(int id) { m_multiNodeTaskId = id; }
  bool IsSkipAddtoRestoreStatus() const { return m_skipAddToRestoreStatus; }
  // Under the results lock, so that a set by the reader never falls inside another thread's
  // recording of its own item (which holds the lock while it lends the flag its own value).
  void SetSkipAddtoRestoreStatus(bool on);
  bool IsContentIndexingRestore() const { return m_contentIndexingRestore; }
  void SetContentIndexingRestore(bool on) { m_contentIndexingRestore = on; }
  boost::shared_ptr<CRestoreTimestampHandler>& GetRestoreTsHandler() { return m_restoreTsHandler; }
  const std::string& GetMongoDbLogRestore() const { return m_mongoDbLogRestore; }
  void SetMongoDbLogRestore(const std::string& s) { m_mongoDbLogRestore = s; }
  bool IsHBaseRestore() const { return m_hbaseRestore; }
  void SetHBaseRestore(bool on) { m_hbaseRestore = on; }
  bool IsMongoDbRestore() const { return m_mongoDbRestore; }
  void SetMongoDbRestore(bool on) { m_mongoDbRestore = on; }
  bool IsSplunkRestore() const { return m_splunkRestore; }
  void SetSplunkRestore(bool on) { m_splunkRestore = on; }
  bool IsCassandraRestore() const { return m_cassandraRestore; }
  void SetCassandraRestore(bool on) { m_cassandraRestore = on; }
  bool IsCassandraStagedRestore() const { return m_cassandraStagedRestore; }
  void SetCassandraStagedRestore(bool on) { m_cassandraStagedRestore = on; }
  std::map<std::string, std::string>& GetCassandraMeta() { return m_cassandraMeta; }
  std::map<std::string, std::string>& GetCassandraDataDirs() { return m_cassandraDataDirs; }
  std::map<std::string, std::string>& GetCassandraStagingLocs() { return m_cassandraStagingLocs; }
  void* GetRestoreToVMObject() const { return m_restoreToVM; }
  // The slot that the restore-to-VM plug-in's entry fills (set parameters).
  void** GetRestoreToVMSlot() { return &m_restoreToVM; }
  bool IsRestoreToVMSetUp() const { return m_restoreToVMSetUp; }
  void SetRestoreToVMSetUp(bool on) { m_restoreToVMSetUp = on; }
  // The job asks for a restore to a virtual machine (whether or not the plug-in could be had).
  bool IsRestoreToVMRequested() const { return m_restoreToVMRequested; }
  void SetRestoreToVMRequested(bool on) { m_restoreToVMRequested = on; }
  int GetLustreCopyToolState() const { return m_lustreCopyTool; }
  void SetLustreCopyToolState(int state) { m_lustreCopyTool = state; }
  bool IsIndexingV2() const { return m_indexingV2; }
  void SetIndexingV2(bool on) { m_indexingV2 = on; }
  const std::string& GetAutoMountOptions() const { return m_autoMountOptions; }
  // Also hands the text to the auto-mount manager once one exists (later).
  void SetAutoMountOptions(const std::string& options);
  void SetDestDirOrig(const std::string& dir) { m_destDirOrig = dir; }
  const std::string& GetDestDirOrig() const { return m_destDirOrig; }
  bool ShouldAutoMountShare() const { return m_autoMountSourceShares; }
  void SetAutoMountShare(bool on) { m_autoMountSourceShares = on; }
  bool ShouldAutoMountDestShare() const { return m_autoMountDestShare; }
  bool ShouldUnmountShares() const { return !m_keepSharesMounted; }
  void SetDoNotUnmountShares(bool on) { m_keepSharesMounted = on; }
  FileShareAutoMountManager* GetAutoMountManager() const { return m_autoMountManager; }

  // Container and extent bookkeeping of extent-based restores, on the container store
  // (FclRestoreUNIX_containers.cpp). Reader thread, and the process thread for items that seek
  // handling settles; the store locks itself. Failures are logged as errors; the bool answers
  // are true on success.
  // Adds (or replaces) the record of a container item: name = the header's path, its times (low
  // 32 bits) and size, extent count and size 0.
  CZuError AddContainerItem(const QXFileHeader& header, const std::string& mappedPath);
  CZuError AddContainerItem(const CContainerConfig& record);
  // The index metadata's extent count and size for the container of an extent path.
  CZuError UpdateContainerItemWithIdxMeta(const std::string& extentPath,
                                          unsigned long long extentCount,
                                          unsigned long long extentSize);
  CZuError RemoveContainerFileEntry(const std::string& path);
  // Whether the next extent of the container is to be restored.
  bool ShouldRestoreCurrFileExtent(const std::string& extentPath);
  // False when the container has no record or its mapped path is empty.
  bool GetMappedPathForHdrPath(const std::string& path, std::string& out);
  bool AreAllExtentsRestoredForContainerFile(const std::string& container);
  // A container without a record is not reported: true.
  bool HandleRestoreContainerUpdate(const std::string& path, int code);
  bool HandleRestoreExtentUpdate(const std::string& extentPath, int code);
  bool GetContainerFileSizeForExtentPath(const std::string& extentPath, unsigned long long& size);
  bool GetProcessedExtentsForExtentPath(const std::string& extentPath,
                                        unsigned long long& processed, bool& anyFailed);

  // Collects the index metadata of the current item from one PL_FS_INDEX_HDR buffer (header and
  // payload; `length` is the payload length dispatched, which the header's payload length may
  // not exceed) into `params` and `metadata`, which the caller keeps across the buffers of one
  // item. 0 when the metadata is complete, 1 while more buffers are awaited, -1 when the buffer
  // cannot be parsed (FclRestoreUNIX_collate.cpp). Reader thread.
  int CollateIdxMetadataIfRequired(void* buffer, int length, ParseBufferParams& params,
                                   IdxMetadata::IdxMetaData& metadata);

  // Cross-platform stub check (FclRestoreUNIX_stubs.cpp). Decides once, on the first call,
  // whether the check applies and the source's stub type; later calls do nothing. Any thread
  // after the init data; the first call comes from the reader thread.
  void InitializeCrossPlatformStubCheckParams();
  // The decision, then: the check is on and the do-not-restore-data flag is clear.
  bool IsDoCrossPlatformStubCheck();

  // IBM i library-system path rules (FclRestoreUNIX_ibmi.cpp): pure text operations. Any thread.
  // Whether the path's second component is "QSYS.LIB" (a path on an auxiliary storage pool).
  bool isValidIASPPath(std::string path);
  // Whether the path names the library file system, a library, an object or a member in it.
  bool isValidQSYSPath(std::string path);
  // The path without its first `level` components (empty components dropped).
  std::string stripPathLevlel(std::string path, int level);

  // Writes the restored PostgreSQL log list of the job to
  // "<job results>/KY_JobResults/2/0/<job>/postgresLog_<job>", one path a line (line breaks in
  // a path escaped), for the database agent. Process thread, at its end. 0, or -1 when the file
  // cannot be written (FclRestoreUNIX_db.cpp).
  int copyLogFilesList(long long jobId);

  // Sync restores (FclRestoreUNIX_sync.cpp). CreateSyncPathMapper makes the mapper and keeps it
  // for a sync restore; an error only when the set-up failed critically. lockSyncScan takes the
  // machine-wide sync-scan lock when modified destination files are preserved (waiting without
  // limit, or up to the configured time-out); unLockSyncScan releases it.
  CZuError CreateSyncPathMapper(unsigned long jobId);
  CZuError lockSyncScan();
  CZuError unLockSyncScan();
  // Whether the sync-scan lock is held by this restore (tests and the shut-down's log).
  bool IsSyncScanLocked();

  // Operations of the special restore modes. Until their own files exist they have the least
  // behaviour their callers rely on (FclRestoreUNIX_pending.cpp).
  bool IsDisableACLPassthroughFeatureConfigured() const;
  bool ProcessDisableACLPassthroughFeature(FsRestoreObject* object, const void* block, int length);
  CZuError getRestoreTaskObject(long long jobId, boost::shared_ptr<EvRstTask>& task,
                                bool fetchContent);
  void SetAutoMountDestShare(FSRSetParams* params);
  CZuError CreateAutoMountMgr(unsigned long ostrelNumber, unsigned long applicationNumber,
                              long long jobId, const std::string& mountFolder);
  CZuError MountShares(const FSRSrcPath* table, int count, const char* destDir,
                       KYRstJobClient* client);
  CZuError UnmountShares(const FSRSrcPath* table, int count);
  // The halves of MountShares and UnmountShares: every source path, or the destination share.
  CZuError MountSrcPaths(const FSRSrcPath* table, int count, KYRstJobClient* client);
  CZuError MountDestPath(const char* destDir);
  CZuError UnmountSrcPaths(const FSRSrcPath* table, int count);
  CZuError UnmountDestPath();
  void CheckIfDestinationIsGluster(const std::string& destDir);
  // Owner of `dir`, or of its nearest existing ancestor ("/" at the latest); the outputs are
  // left as they are when an lstat fails other than with ENOENT.
  void PickUIDGIDFromDestDir(const std::string& dir, unsigned long long& uid,
                             unsigned long long& gid);
  // PickUIDGIDFromDestDir through a cache by the exact directory text (0/0 when not found).
  void GetUIDGIDForDestDir(const std::string& dir, unsigned long long& uid,
                           unsigned long long& gid);
  int CheckIfRefCopyRestore(const FSRInitData* init);
  int GetRefCopyPath(const char* path, std::string& out);
  // A view, not a string: the seek screening asks it of every entry's path as received.
  bool IsIphotoSmartContent(std::string_view path, std::string& rest, bool& isItem);
  // Path rules (FclRestoreUNIX_paths.cpp). Codes: 0 a path was produced, -1 file mapping is off
  // (ComputeMappedPath only), 0x1700002D no factory or no translation, 0x1700002E the
  // translation threw, 0x1700005B not in the mapping file, 0x1700005C mapped to an empty path.
  int TranslatePath(FsRestoreObjectsFactory* factory, const std::string& source, bool isDirectory,
                    std::string& out);
  int ComputeMappedPath(FsRestoreObjectsFactory* factory, const std::string& path,
                        std::string& out);
  int ComputeRestorePath(FsRestoreObjectsFactory* factory, const std::string& path,
                         bool isDirectory, std::string& out);
  // The short name of the client with `guid`: 0, -1 empty guid, -2 lookup failed, -3 a failed
  // lookup cached earlier.
  int GetClientNameFromGuid(const std::string& guid, std::string& name);
  void MarkVallowDriveFileRestoreComplete(bool notOverwritten);
  // Reads the init data's reserved option string into the modes (FclRestore_options.cpp). A
  // null or empty text changes nothing. Success, or the error of the endpoint sync check.
  CZuError ParseInitDataReservedString(const char* text);
  // Endpoint proxy connection: nothing to connect here; both answer success.
  CZuError ConnectVallowSyncProxyApiConnection(const std::string& path);
  CZuError DisconnectVallowProxyApiConnection();

 private:
  // Reads "nSeekMarkerBatchSize" once (constructor).
  void readSeekMarkerSetting();
  // Fills the counter table (constructor).
  void fillPerfCounterTable();

  bool m_hlinkBaseFile = false;                // 1: current item is the base file of a group
  unsigned long long m_latestMySqlJobId = 0;   // 2: latest MySQL job id
  std::string m_storageNetworkName;            // 3: storage-server network name (mangled)
  std::string m_storageHost;                   // 4: storage-server host taken from that name
  bool m_solrDBRestore = false;                // 5: single-node Solr restore
  bool m_solrCloudRestore = false;             // 6: Solr cloud restore
  unsigned long long m_solrCloudClientId = 0;  // 7: Solr cloud client id
  boost::shared_ptr<IDBBackup> m_solrIndexDB;  // 8: Solr index database
  FSRSeekArchiveArray m_pendingSeeks;          // 9: pending seeks (capacity + 1 entries)
  int m_pendingSeeksCapacity = 16;             // 10: pending-seek capacity
  bool m_proxyHeaderEntry = true;              // 11: proxy header entry
  bool m_vallowSyncRestore = false;            // 12: Vallow sync restore
  bool m_vallowLastFile = false;               // 13: Vallow item is the last file
  std::string m_vallowGuid;                    // 14: Vallow sync GUID of the current file
  std::string m_vallowPath;                    // 15: Vallow sync path of the current file
  std::string m_vallowVersionTag;              // 16: Vallow version tag of the current file
  int m_vallowWebFolderId = 0;                 // 17: Vallow web folder id
  unsigned long long m_destUid = 0;            // 18: destination owner uid
  unsigned long long m_destGid = 0;            // 19: destination owner gid
  std::map<std::string, std::pair<unsigned long long, unsigned long long>>
      m_destOwnerCache;                         // owner per destination folder asked for
  bool m_siblingProcess = false;                // 20: host is the virtual-server restore process
  std::vector<std::string> m_dbPathsToRestore;  // 21: database paths to restore
  bool m_hadoopRestore = false;                 // 22: Hadoop restore
  bool m_replicateHadoopExtents = false;        // 23: replicate extents after concatenation
  // 24: cache-database restore; set by the seek handler (process thread), read by the reader's
  // translation.
  std::atomic<bool> m_cacheDBRestore{false};
  unsigned long long m_hadoopInstanceId = 0;  // 25: Hadoop destination instance id
  unsigned int m_hadoopRestUtilPort = 0;      // 26: Hadoop REST utility port
  bool m_distributedRestore = false;          // 27: distributed restore
  int m_greenplumOption = 0;                  // 28: Greenplum restore option
  bool m_dontRestoreData = false;             // 29: do not restore data
  IndexMetaDataHelper m_idxMetaHelper;        // 30: index-metadata collator
  bool m_vallowRestore = false;               // 31: Vallow restore
  FXCriticalSection m_resultLock;             // 32: serialises per-item result bookkeeping
  std::map<std::string, std::pair<unsigned long long, unsigned long long>>
      m_ownerPerDestDir;                  // 33: owner (uid, gid) per destination directory
  bool m_cloudRestore = false;            // 34: cloud restore (nothing sets it)
  unsigned long long m_destAppType = 0;   // 35: destination application type
  bool m_preOpenReceived = false;         // 36: pre-open-archive message received
  bool m_destinationGluster = false;      // 37: destination lies on a Gluster mount
  std::string m_iphotoCurrentLinkName;    // 38: iPhoto current link name
  std::string m_iphotoLinkNameCopy;       // 39: copy of the iPhoto link name
  std::string m_iphotoPreviousImagePath;  // 40: iPhoto previous image path
  // 41: iPhoto file restore in progress; set by the reader, read by the seek decision's path
  // translation on the process thread.
  std::atomic<bool> m_iphotoFileRestore{false};
  bool m_vlrBackupCopyMultiStream = false;      // 42: backup-copy multi-stream restore
  std::string m_rawDeviceNameMapping;           // 43: raw-device name mapping
  std::string m_blockDeviceConfigFile;          // 44: block-device configuration file
  std::vector<std::string> m_restoredLogPaths;  // 45: restored PostgreSQL log paths
  std::string m_diskFullPath;                   // 46: path reported with a disk-full failure
  bool m_aclPassthroughDisabled = false;        // 47: ACL pass-through disabled
  bool m_quellorRestore = false;                // 48: Quellor restore
  bool m_autoScaleIndexRestore = false;         // 49: auto-scale index restore
  int m_instanceType = 0;                       // 50: instance type (37 Spanner; nothing sets it)
  std::string m_pgSrcWalDir;                    // 51: PostgreSQL source WAL directory
  FclRestore* m_owner;                          // 52: the session (not owned)
  CSyncRestorePathMapper* m_syncPathMapper = nullptr;     // 53: owned sync-restore path mapper
  bool m_syncRestore = false;                             // 54: sync restore
  bool m_refCopyRestore = false;                          // 55: reference-copy restore
  bool m_deleteFileBeforeRestore = false;                 // 56: delete files before restore
  bool m_crossPlatformStubCheck = true;                   // 57: cross-platform stub check on
  std::map<std::string, std::string> m_clientShortNames;  // 58: client short name per GUID
  FXMutex m_syncLockGuard;                                // 59: guards m_syncScanLock
  KyNamedMutex* m_syncScanLock GUARDED_BY(m_syncLockGuard) = nullptr;  // 60: owned sync-scan lock
  bool m_fsBlockLevelLiveRestore = false;               // 61: block-level live restore
  int m_restorePathIndex = 0;                           // 62: restore-path parameter index
  bool m_dbRestoreFromMultiplexed = false;              // 63: DB restore from a multiplexed backup
  std::vector<_rstrPerfCounterInfo> m_perfCounterInfo;  // 64: the performance-counter table
  std::atomic<bool> m_stopMsgSent{false};               // 65: stop message sent to the storage side
  CContainerConfigInfo m_containers;                    // 66: container store
  bool m_containerLastExtent = false;         // 67: current container reached its last extent
  bool m_extentItemRestore = false;           // 68: extent item restore
  unsigned long long m_totalProcExtents = 0;  // 69: total processed extents
  std::string m_ebLongRealPath;               // 70: long real path of an extent-based item
  int m_sourceStubType = 0;                   // 71: source stub type
  bool m_stubCheckDecided = false;            // 72: stub-check parameters decided
  bool m_timestampRestore = false;            // 73: timestamp restore
  bool m_distributedTimestampPhase = false;   // 74: distributed timestamp phase
  bool m_multiNodeRestore = false;            // 75: multi-node restore
  int m_multiNodeTaskId = 0;                  // 76: multi-node task id
  // 77: the results line of the reader's current item is held back (a folder that the timestamp
  // handler reports later). Written only under the results lock; read by the reader and, under
  // that lock, by a result recorded off the reader.
  std::atomic<bool> m_skipAddToRestoreStatus{false};
  bool m_contentIndexingRestore = false;                           // 78: content-indexing restore
  boost::shared_ptr<CRestoreTimestampHandler> m_restoreTsHandler;  // 79: restore timestamp handler
  std::string m_mongoDbLogRestore;                                 // 80: MongoDB log restore
  bool m_hbaseRestore = false;                                     // 81: HBase restore
  bool m_mongoDbRestore = false;                                   // 82: MongoDB restore
  bool m_splunkRestore = false;                                    // 83: Splunk restore
  bool m_cassandraRestore = false;                                 // 84: Cassandra restore
  bool m_cassandraStagedRestore = false;                           // 85: staged Cassandra restore
  std::map<std::string, std::string> m_cassandraMeta;              // 86: Cassandra metadata
  std::map<std::string, std::string> m_cassandraDataDirs;          // 87: Cassandra data directories
  std::map<std::string, std::string> m_cassandraStagingLocs;  // 88: Cassandra staging locations
  void* m_restoreToVM = nullptr;                // 89: restore-to-virtual-machine object
  bool m_restoreToVMSetUp = false;              // 90: restore to a virtual machine set up
  bool m_restoreToVMRequested = false;          // the job asks for a restore to a virtual machine
  int m_lustreCopyTool = -1;                    // 91: Lustre copy tool, -1 not yet read
  std::atomic<int> m_seeksSent{0};              // 92: seeks sent
  std::atomic<int> m_seeksAllowed{8192};        // 93: seeks allowed
  std::atomic<int> m_seekMarkerInterval{4096};  // 94: seek-marker interval
  std::atomic<int> m_suspendReasons{0};         // 95: suspend reasons of the message processor
  bool m_indexingV2 = false;                    // 96: indexing version 2
  std::string m_autoMountOptions;               // 97: share auto-mount options
  bool m_restoreTaskFetched = false;            // 98: restore task fetched
  boost::shared_ptr<EvRstTask> m_restoreTask;   // 99: restore task
  std::string m_destDirOrig;                    // 100: destination directory as first given
  bool m_autoMountSourceShares = false;         // 101: auto-mount source shares
  bool m_autoMountDestShare = false;            // 102: auto-mount the destination share
  bool m_keepSharesMounted = false;             // 103: keep shares mounted
  FileShareAutoMountManager* m_autoMountManager = nullptr;  // 104: owned share auto-mount manager

  KyAnnotatedMutex m_creditLock;           // taken around raising the allowance and waiting for it
  std::condition_variable m_creditRaised;  // signalled when the allowance is raised
};

#endif  // KY_CLRESTORE_FCLRESTOREUNIX_H
