// FclRestore: the restore session, one object per restore job.
//
// A host constructs the session, calls initialize() with the controller connection, runs
// receiveRestoreMsgs() in a thread of its own until the restore is over, calls finalize() and
// deletes the session. The session owns everything the restore needs for its whole life: the
// control-message queue and its threads, the connections' send locks, the job clients, the event
// sink, the archive-reader wrapper, the objects factory and the current restore object, the
// statistics, the init-data and set-parameters records and the platform companion FclRestoreUNIX.
//
// Threads:
// - host thread: constructor, initialize, receiveRestoreMsgs (the receive loop: keep-alive and stop
//   are acted on at once, every other message is queued), finalize, destructor;
// - process thread (processRestoreMsgs): every OnMsg* handler, one at a time, in arrival order;
// - reader thread (readPipeline, one per open archive): every OnBuffer* handler and all item
//   writing.
// Any of the three may send to the controller or the storage side (each send is serialised by the
// connection's own lock) and may end the restore through terminateOnFatalError().
//
// The flags that more than one thread reads or writes are std::atomic; threads are never killed:
// every wait is bounded, so each thread ends on its terminate flag and is joined. A thread stuck
// in a call that never returns (a write to a hung mount) outlives its bounded waits: the job
// fails, and the session then keeps (never frees) what that thread uses. Other shared state
// names its guard where it is declared (m_failureLock, m_restoreItemLock, the statistics' own
// lock, the companion's results lock), or lives in a member class of datapath/ that holds it under
// a lock of its own (FclFileHandover: the file threads and the order of their results;
// FclExtentContainers: the container files of an extent-based restore).
//
// The source files of the class, by concern: FclRestore.cpp (constructor, destructor, process-wide
// data), FclRestore_pump.cpp, FclRestore_send.cpp, FclRestore_stop.cpp, FclRestore_minor.cpp,
// FclRestore_modes.cpp, and one file per later concern (initialisation, archives, seeks, restore
// end, parameters, paths, results, reader thread, item handlers). FclRestore_pending.cpp holds the
// minimal bodies of handlers whose own file has not been written yet.
#ifndef KY_CLRESTORE_FCLRESTORE_H
#define KY_CLRESTORE_FCLRESTORE_H

#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "FSRPreHeader.h"
#include "FclAskedItems.h"
#include "FclExtentContainers.h"
#include "FclFileHandover.h"
#include "FclHardLinkState.h"
#include "FclItemResult.h"
#include "FclRestoreFactorySession.h"
#include "FclRestoreObjectSession.h"
#include "FsRestoreRestart.h"
#include "HLElementByIndex.h"
#include "KySafeFlags.h"
#include "KyThreadAnnotations.h"
#include "QXFileHeader.h"
#include "SeekDecisionHost.h"
#include "archive/IndexMetaDataHelper.h"
#include "foundation/KyMutex.h"
#include "fs/KyFilePool.h"
#include "jobs/PerfCounter.h"

class CZuError;
struct FclRestoreMsg;

// Records of the control protocol (include/FSR*.h); the session holds them by pointer.
struct FSRInitData;
struct FSRInitDataVer2;
struct FSRSetParams;
struct FSRSrcPath;
struct FSRDestPath;
struct FSROpenArchive;
struct FSRPreOpenArchive;
struct FSROpenChunk;
struct FSRErrorReport;
struct FSRArchFileIdArray;
struct FSRSeekArchive;
struct FSRSeekArchiveArray;
struct FSRSeekArchive_10;
struct FSRSeekArchiveArray_10;
struct FSRSeekArchive_10_V2;
struct FSRSeekArchiveArray_10_V2;
struct FSRNasSeekArchiveArray;
struct FSRArchiveId;
struct FSRSnapSrcPath;
struct FSRSnapSrcPathArray;
struct FSRMetaDataFolder;
struct FSRVirtualServerRestoreInfo;
struct FSRVirtualServerRestoreEnd;
struct FSRProgressReport_5_9;
struct FSRProgressReport_11_14;
struct FSRRestoreItem;
struct FSRErrorReport;

// Messaging, job and event services (platform/).
class CKyNetwork;
class kysDatabuf;
class kysDatabuf_v2;
class RestoreArbiter;
class EvEvent;
class KYJobCtrlClient;
class KYRstJobClient;
class KySemaphore;
class KyThread;
class KyScopedThreadIds;
class ProxyRestore;
class StoreResults;

// HSM stub layer (platform/hsm).
class QXHSMLowLevelCtx;
class QXHSMLowLevel;

// Library classes held by pointer.
class FclRestoreUNIX;
class KyItemEntry;
class FsRestoreArchive;
class FsRestoreStatistics;
class FsRestoreObjectsFactory;
class FsRestoreObject;
class FsRestoreRestart;
class SeekDecisionBase;
class CSyncRestorePathMapper;
class FileShareAutoMountManager;
class CRestoreTimestampHandler;
class IDBBackup;

// The argument type of the directory walker's callback.
typedef CZuError (*FclFolderWalkerCallback)(const char*, const char*, bool, void*);

class FclRestore : public SeekDecisionSession, public RestoreFactoryOwner {
 public:
  FclRestore();
  // Virtual: a volume-image session is also deleted through a pointer to this class.
  virtual ~FclRestore();

  FclRestore(const FclRestore&) = delete;
  FclRestore& operator=(const FclRestore&) = delete;

  // ---------------------------------------------------------------------------------------------
  // Virtual operations, in the order of the session's handler table.
  // Handlers named OnMsg* run on the process thread; OnBuffer*, ProcessPlFsPreHdr and readPipeline
  // on the reader thread. Every OnMsg* answers a bool that the pump does not look at.
  // ---------------------------------------------------------------------------------------------

  // Host thread. Start-up and the init-data exchange; 1 on success, 0 on failure (the controller
  // then got the failure reply). `text` (cut to 256 characters) goes to both job clients; the
  // third argument is ignored.
  virtual int initialize(CKyNetwork* controller, char* text, char* unused);
  // Host thread. Shut-down after receiveRestoreMsgs returned.
  virtual int finalize();
  // Process thread. Sorts the source-path table, case-sensitive / case-insensitive.
  virtual void sortPathnames(FSRSrcPath* table);
  virtual void sortPathnamesCase(FSRSrcPath* table);
  // Host. Stores the storage-server host name in m_vtHostName; returns 0.
  virtual int setVtHostname(std::string name);
  // Reader thread. Hook after each pre-header; does nothing in this class.
  virtual void ProcessPlFsPreHdr(FSRPreHeader* preHeader, QXFileHeader* header)
      REQUIRES(kyReaderThread);
  // Reader thread: item header, optional headers, index header, virtual-server buffers.
  virtual int OnBufferPlFsHdr(void* buffer, QXFileHeader* header, FSRPreHeader* preHeader)
      REQUIRES(kyReaderThread);
  virtual int OnBufferPlFsOptHdr(void* buffer, int length) REQUIRES(kyReaderThread);
  virtual int OnBufferPlFsOptHdr2(void* buffer, int length) REQUIRES(kyReaderThread);
  virtual int OnBufferPlFsOptHdr3(void* buffer, int length) REQUIRES(kyReaderThread);
  virtual int OnBufferPlFsOptHdr4(void* buffer, int length) REQUIRES(kyReaderThread);
  virtual int OnBufferPlFsIndexHdr(void* buffer, int length) REQUIRES(kyReaderThread);
  virtual int OnBufferPlVSDiskInfo(void* buffer, int length) REQUIRES(kyReaderThread);
  virtual int OnBufferPlVSVolHeaderInfo(void* buffer, int length) REQUIRES(kyReaderThread);
  virtual int OnBufferPlVSVolHeaderMetadata(void* buffer, int length) REQUIRES(kyReaderThread);
  virtual int OnBufferPlVSVolHeaderMetadataEof(void* buffer, int length) REQUIRES(kyReaderThread);
  // Reader thread: data, end of item, damaged item, storage-side read error.
  virtual int OnBufferPlData(void* buffer, int length) REQUIRES(kyReaderThread);
  virtual int OnBufferPlFsEof(void* buffer, QXFileHeader* header) REQUIRES(kyReaderThread);
  virtual int OnBufferPlFsBadEof(void* buffer, QXFileHeader* header) REQUIRES(kyReaderThread);
  virtual int OnBufferPlFsReadErr(void* buffer) REQUIRES(kyReaderThread);
  // Reader thread: buffers this library does not restore from (they only log, or do nothing).
  virtual int OnBufferPlDmSiLink(void* buffer, int length) REQUIRES(kyReaderThread);
  virtual int OnBufferPlFsCldedup(void* buffer, int length) REQUIRES(kyReaderThread);
  virtual bool OnBufferAFileOpened(void* buffer) REQUIRES(kyReaderThread);
  virtual int OnBufferPlFsExtents(void* buffer, int length) REQUIRES(kyReaderThread);
  virtual int OnBufferPlFsExtentData(void* buffer, int length) REQUIRES(kyReaderThread);
  virtual int OnBufferPlSdmParameters(void* buffer, int length) REQUIRES(kyReaderThread);
  virtual int OnBufferPlSdmPadding(void* buffer, int length) REQUIRES(kyReaderThread);
  // Reader thread. Reply to a seek marker: may raise the seek credit.
  virtual int OnBufferPlFSProbeReply(void* buffer, int length) REQUIRES(kyReaderThread);
  // Process thread: archives and chunks.
  virtual bool OnMsgArchFilesEndingInChunk(FSRArchFileIdArray* record);
  virtual bool OnMsgOpenArchive(FSROpenArchive* record);
  virtual bool OnMsgOpenChunk(FSROpenChunk* record);
  // Reader thread. The thread body: 0 after a normal end, -1 when the switch to the restore user
  // failed.
  virtual int readPipeline();
  // Process thread: seek arrays of the three forms.
  virtual bool OnMsgSeekToOffset(FSRSeekArchiveArray* record);
  virtual bool OnMsgSeekToOffset10(FSRSeekArchiveArray_10* record);
  virtual bool OnMsgSeekToOffset10V2(FSRSeekArchiveArray_10_V2* record);
  virtual bool OnMsgCloseArchive();
  virtual bool OnMsgRestoreEnd();
  virtual bool OnMsgRestartInfo();
  virtual bool OnMsgNasSeekArchive(FSRNasSeekArchiveArray* record);
  virtual bool OnMsgArchiveId(FSRArchiveId* record);
  virtual bool OnMsgPreOpenArchive(FSRPreOpenArchive* record);
  virtual bool OnMsgSnapSrc(FSRSnapSrcPath* record);
  virtual bool OnMsgSnapSrcArray(FSRSnapSrcPathArray* record);
  virtual bool OnMsgGetMetaDataFolder(FSRMetaDataFolder* record);
  // Opens the results file (process thread, from the set-parameters handling).
  virtual int openResultsFile();
  // Host thread (initialize) / process thread: the two init-data forms.
  virtual bool OnMsgInitData(FSRInitData* record);
  virtual bool OnMsgInitDataVer2(FSRInitDataVer2* record);
  virtual bool OnMsgVSRestoreInfo(FSRVirtualServerRestoreInfo* record);
  virtual bool OnMsgVSRestoreEnd(FSRVirtualServerRestoreEnd* record);
  virtual bool OnMsgStartVMReplication();
  virtual bool OnMsgSetParams(FSRSetParams* record);
  virtual bool OnMsgSrcPath(FSRSrcPath* record);
  // Whether synthetic-full errors are ignored for per-item results.
  virtual bool ignoreSynthFullErrors();
  virtual bool OnMsgDestPath(FSRDestPath* record);
  // Progress (reader or process thread).
  virtual int updateRestoreProgress(int force);
  virtual int SendRestoreProgress(int force);
  virtual int PopulateRestoreProgress_5_9(int force, FSRProgressReport_5_9& report);
  virtual int SendRestoreProgress_5_9(int force);
  virtual int PopulateRestoreProgress_11_14(int force, FSRProgressReport_11_14& report);
  virtual int SendRestoreProgress_11_14(int force);
  // Records one item's result (reader thread; process thread for error-report replies).
  virtual void HandleRestoreFileUpdate(const char* path, int code, FsRestoreObject* object,
                                       const std::string& suffix);
  virtual void HandleRestoreFileUpdate(const char* path, int code, const std::string& reason,
                                       FsRestoreObject* object, const std::string& suffix);
  // What a results line names after the path for an item `object` restored: its kind, for the
  // application types that name it ("" otherwise, and without an object).
  std::string typedSuffixOf(FsRestoreObject* object);
  // One item's result as it was recorded, for the host that reports the job: the item's path as
  // recorded (before the results file's escapes), its code, its results status, how the
  // statistics counted it, and the text its results line gives between the brackets ("" for a
  // restored item). Called once per result that counts or has a line, with the results lock
  // held (reader or process thread). Does nothing here.
  struct ItemResult {
    enum class Counted { Succeeded, Failed, Skipped };
    std::string path;                      // as recorded
    int code = 0;                          // the item code
    int status = 0;                        // the results status (5 restored)
    Counted counted = Counted::Succeeded;  // how the statistics took it
    std::string text;                      // the bracket's text, "" when restored
  };
  virtual void onItemResult(const ItemResult& result) { (void)result; }
  // Hook, reader thread or host thread once the reader has ended, before the results file's
  // end line of a job that a full destination or a stop ended: the host records here the items
  // of the job that never reached the session (their archive files were never opened or
  // streamed), each through recordResultOffReader with `code` and `why` ("" for none). Does
  // nothing here.
  virtual void recordItemsNeverAsked(unsigned int code, const char* why) {
    (void)code;
    (void)why;
  }
  // Hook; does nothing in this class and is not called by it.
  virtual void SaveDestDirBasePath(char* path);
  virtual int OnBufferPlHole(void* buffer) REQUIRES(kyReaderThread);
  virtual bool OnMsgJobStart(kysDatabuf_v2* message);
  virtual bool OnMsgJobEnd(kysDatabuf_v2* message);
  virtual int OnBufferPlFSSystemStateItemMetadataHdr(void* buffer, int length)
      REQUIRES(kyReaderThread);

  // Process thread (last source path). The one place where the session makes its objects factory:
  // the arguments are those of the volume-image factory, which the default builds. The factory
  // takes over `table` (malloc'd, with malloc'd path texts). The file-restore mode of the host and
  // tests override it with the general Unix factory. The caller owns the result.
  virtual FsRestoreObjectsFactory* createObjectsFactory(
      FSRSrcPath* table, int count, const char* destDir, unsigned long long options,
      std::map<unsigned long, std::string>& destPaths);

  // ---------------------------------------------------------------------------------------------
  // Initialisation and finalisation (FclRestore_init.cpp, FclRestore_final.cpp). Host thread.
  // ---------------------------------------------------------------------------------------------

  // The work of initialize: 1 when the session can run, 0 otherwise (what was built stays for the
  // destructor). `extra` goes unchanged to the job-control client's Init2 (null from initialize).
  int initialize2(CKyNetwork* controller, char* text, char* extra);
  // Sends the success reply (non-zero `ok`) or the failure reply (0) to the controller.
  void sendInitResult(int ok);
  // The work of finalize: reports the end of the job; every problem is logged, nothing fails.
  void finalize2();

  // ---------------------------------------------------------------------------------------------
  // Control-message pump (FclRestore_pump.cpp).
  // ---------------------------------------------------------------------------------------------

  // Host thread, after a successful initialize. Returns when the restore is over; on return no
  // thread of the session is running any more.
  void receiveRestoreMsgs();
  // Makes the message arbiter over the session's job-failed, stop-received and process-terminate
  // flags (initialisation stores it in m_arbiter); null when it cannot be made.
  RestoreArbiter* newArbiter();
  // Starts the process thread with `entry` (processRestoreMsgsStatic); 1 on success, else 0
  // with errno set to why (EBUSY: the previous process thread still runs).
  int launchProcessRestoreMsgsThread(int (*entry)(void*));
  // Thread entry of the process thread: runs processRestoreMsgs on the session it is given.
  static int processRestoreMsgsStatic(void* session);
  // The process thread's body: 1 after an orderly end, 0 after an error end.
  int processRestoreMsgs();

  // Plain stores of the three terminate flags; each returns the session.
  FclRestore* terminateReceiveMsgsThread();
  FclRestore* terminateProcessMsgsThread();
  FclRestore* terminateReadPipelineThread();
  FclRestore* enableReceiveMsgsThread();
  FclRestore* enableProcessMsgsThread();
  FclRestore* enableReadPipelineThread();
  // Wait once, up to 10 s, for the process (PR) / reader (PL) running flag to clear; true when it
  // is clear.
  bool waitForPRThreadToDie();
  bool waitForPLThreadToDie();

  // ---------------------------------------------------------------------------------------------
  // Outbound messages and keep-alive (FclRestore_send.cpp). Any thread.
  // ---------------------------------------------------------------------------------------------

  // To the controller: 1 sent, 0 not sent.
  int sendMsgToFIR(unsigned long type);
  int sendMsgToFIR(unsigned long type, kysDatabuf* payload);
  // Forwards a storage-side read error (the PL_READ_ERR_SIZE bytes after the buffer header) to
  // the controller as FSR_MSG_ERROR_REPORT; returns the report sent.
  FSRErrorReport sendErrorReportFromWire(const void* payload);
  // To the storage side: 1 sent, 0 not sent.
  int sendMsgToRestoreHead(unsigned long type);
  int sendMsgToRestoreHead(unsigned long type, kysDatabuf* payload);
  // Sends a keep-alive to the storage side when it has been idle longer than the interval.
  void KeepAliveRestoreHeadSession();
  // Records a successful use of the storage-side connection (last use := now).
  void UpdateRestoreHeadSessionUsage();

  // ---------------------------------------------------------------------------------------------
  // Stop, fatal error, full destination (FclRestore_stop.cpp).
  // ---------------------------------------------------------------------------------------------

  // Host thread. Rearranges the queue for a stop; 1, or 0 when the queue lock failed.
  int processStopMsg();
  // Any thread. Ends the worker loops and sends the stop to the storage side once per session,
  // however many threads call it.
  int terminateOnFatalError();
  // Who ends the worker loops after failJob: failJob itself, or its caller, which still has a
  // reply to send or a result to return first and then takes the fatal path.
  enum class JobStop { Now, ByCaller };
  // Any thread. The one recorder of the job's failure: records `reason` as the job-failure
  // reason when none is recorded yet (the first error wins; a later reason is only logged), sets
  // the pending cause `cause` (0: none) for that first error while the restore job client is
  // ready, with the arguments this thread added to the restore job client before the call (they
  // are dropped when the cause is not set), and with JobStop::Now runs terminateOnFatalError.
  // True when this error was the first.
  bool failJob(const char* reason, unsigned int cause = 0, JobStop stop = JobStop::Now);
  // Any thread. The recorded job-failure reason ("" when none).
  std::string jobFailureReason();
  // Any thread. Notes that a link of the job (to the controller, to the storage server) was lost
  // and how, e.g. "the link to the controller was cut: connection closed by the peer"; the first
  // note stays. The items that the loss leaves out say it after their reason.
  void noteLinkLost(const std::string& how);
  // Any thread. The first lost link noted ("" when none).
  std::string linkLost();
  // Reader thread. Reports a full destination and ends the job through the fatal-error path: the
  // item being written and every item asked for after it get their results, which are written
  // out with the restart information, the controller is told, and the reader stops at its next
  // buffer. The caller returns at once (the current restore object is gone).
  // `at`: the item the destination was full at when the reader's current item is not that item
  // (a file put on disk by the file threads).
  void processDiskFullError(const std::string& at = std::string()) REQUIRES(kyReaderThread);
  // Any thread. Whether a full destination ended the job, and the item being written then ("" when
  // none).
  bool destinationFull() const { return m_destinationFull.load(); }
  std::string destinationFullAt();
  // Process thread, or the host thread once the threads ended (FclRestore_end.cpp). Applies the
  // deferred folder modes and times and records each folder's result, once per session.
  void applyDeferredFolderTimes();
  // As above. Writes the end line of the results file and closes it, once per session.
  void writeResultsEndLine();
  // Writes out the results and the restart information kept so far (before the process ends on
  // a full destination).
  void flushResultsAndRestart();
  // Converts an error report from network order in place.
  static void convertErrReportByteOrder(FSRErrorReport* report);

  // ---------------------------------------------------------------------------------------------
  // Minor handlers and small operations (FclRestore_minor.cpp).
  // ---------------------------------------------------------------------------------------------

  // Process thread. Stores the task id in the companion; 0 for a null argument, else 1.
  int OnMsgDistributedTaskId(int* taskId);
  bool isCaseSensitive();
  bool IsHlinkBaseFile();
  // Splits "DOMAIN\user" into its two parts (the full name is modified).
  static void parseUserName(char* fullName, char* domain, char* user);

  // ---------------------------------------------------------------------------------------------
  // Session modes and companion state (FclRestore_modes.cpp). Accessors marked null-safe answer
  // false or 0 without a companion.
  // ---------------------------------------------------------------------------------------------

  bool IsDontRestoreData();
  bool isDistributedRestore();  // null-safe
  bool IsVallowRestore();
  bool IsVallowSyncRestore();
  bool IsHadoopRestore();
  unsigned long long GetHadoopDestinationInstanceID();
  bool IsReplicateHadoopExtentsAfterConcat();
  bool IsCacheDBRestore();
  int getGreenplumRestoreOption();
  bool IsSpannerInstance();
  bool IsCloudRestore();
  bool IsHBaseRestore();
  unsigned long long getDestAppType();
  bool IsDestinationGluster();
  bool IsFileDeleteBeforeRestore();
  bool IsVLRBackupCopyMultiStreamRestore();
  bool IsTimestampRestoreEnabled();
  bool IsDistributedTimestampRestore();
  bool IsMultiNodeRestore();
  int GetMultiNodeTaskId();
  bool IsContentIndexingRestore();
  bool IsSkipAddtoRestoreStatus();
  void SetSkipAddtoRestoreStatus(bool skip);
  boost::shared_ptr<CRestoreTimestampHandler>& GetRestoreTimestampHandler();
  bool isDBRestoreFromMultiplexedBackup();
  int getRestorePathParameterIndex();
  void incrementRestorePathIndex();
  std::vector<std::string>& getDBPathRestoreList();
  void setIsProxyHeaderEntry(bool on);
  bool getIsProxyHeaderEntry();
  FileShareAutoMountManager* GetAutoMountManager() override;
  bool ShouldAutoMountShare() override;
  bool ShouldAutoMountDestShare();
  bool ShouldAutoMountAnyShare() override;
  bool IsQuellorRestore() override;        // null-safe
  void SetQuellorRestore(bool on);         // no effect without a companion
  bool IsAutoScaleIndexRestore();          // null-safe
  void SetAutoScaleIndexRestore(bool on);  // no effect without a companion
  bool IsStopMsgSent();                    // null-safe
  int GetSourceStubType();                 // null-safe
  void SetSourceStubType(int type);
  bool IsDoCrossPlatformStubCheck();  // null-safe
  bool ShouldRestoreCurrFileExtent(const std::string& path);
  bool GetMappedPathForHdrPath(const std::string& path, std::string& out);
  void UpdateTotalProcExtents(unsigned long long n);
  bool IsSyncRestore();
  CSyncRestorePathMapper* GetSyncPathMapper();
  void SetSyncPathMapper(CSyncRestorePathMapper* mapper);
  bool IsLustreCopyToolEnabled();
  bool IsIphotoFileRestore();
  void SetIphotoFileRestore(bool on);
  void SetIphotoPreviousImagePath(const std::string& path);
  bool IsSolrDBRestore();
  bool IsSolrCloudRestore();
  unsigned long long GetSolrCloudClientID();
  boost::shared_ptr<IDBBackup> GetSolrIndexDB();
  void SetSolrIndexDB(boost::shared_ptr<IDBBackup> db);

  FSRInitData* getInitData() override;
  FSRInitDataVer2* getInitDataVer2();
  unsigned long getAppType();  // 0 without init data
  long getJobID() const;       // -1 without init data
  bool GetSiloJobFlag() override;
  bool isRunningOnPersonalWorstationClient() const;
  bool isCrossMachineRestore();
  int GetMinHoleSize();
  bool isProxyClientDestination();
  char* getDestClientId();
  void reportPartialSuccess();
  std::string getDestPath();
  bool isStubRestoreSupported(std::string path);
  KYRstJobClient* GetJobClient();  // null unless the client is ready
  bool IsFileExtentItem(const std::string& path);
  void ResetRestoreStatsCurFileSizeAndCompSize();
  // Reader thread. Closes an item left open when the next header arrives.
  void ProcessMissingEOF() REQUIRES(kyReaderThread);
  // Reader thread, or the host once the reader has ended. Closes the current item, whose data
  // stopped part way, as not completely restored: failed in the results with `code`
  // (kErrIncomplete unless the cause has its own), `why` in the log, and given modification
  // time 0, so that a later restore replaces it.
  void closeIncompleteItem(const char* why, unsigned int code) REQUIRES(kyReaderThread);
  // Takes the current item object out of the session: no member names it any more (nor as the
  // hard-link object) and it counts as not open. The object ends with the pointer given back.
  std::unique_ptr<FsRestoreObject> takeItemObject() REQUIRES(kyReaderThread);
  // Ends the current item object, if any.
  void endItemObject() REQUIRES(kyReaderThread);
  // Reader thread. No restore object could be made for the item (out of memory): the item's
  // code, the event, the job's reason and its pending cause say so.
  void reportObjectAllocationFailure() REQUIRES(kyReaderThread);
  // Once the reader has ended, or as it ends because it was told to: an item still open never
  // got its end of file. At the restore's end (`restoreEnded`) that also fails the job unless
  // a stop ended it. The volume session keeps its volumes open and closes them itself.
  virtual void closeItemLeftOpen(bool restoreEnded) REQUIRES(kyReaderThread);
  // Whether the session checks each streamed item against the seek entry that asked for it and
  // names every item asked for that never came (FclAskedItems.h). The volume-image session,
  // whose extents its own handlers account for, does not.
  virtual bool tracksAskedItems() const { return true; }
  // Whether the stream is received by a thread of its own ahead of the reader (KYArchive's
  // read-ahead): a file restore's reader is busy with its items. The volume-image session, whose
  // payloads are received in place into its writers' memory, does not.
  virtual bool readsAhead() const { return true; }
  // Reader thread: a read failed in a data buffer's payload (damaged, or cut by the stream's
  // end). The file session has nothing to undo: the payload reached no item.
  virtual void dataPayloadLost() REQUIRES(kyReaderThread) {}
  // Any thread (the reader's item state untouched). Records each of `items` as not restored,
  // with `code` and `why` for the log (and `cause`, when given, in its result), and returns how
  // many there were.
  std::size_t failAskedItems(const std::vector<FclAskedItems::Item>& items, unsigned int code,
                             const char* why, const std::string& cause = std::string());
  // Reader thread. The buffer `buffer` begins the stream's next item.
  void noteItemStart(const void* buffer) REQUIRES(kyReaderThread);
  // Reader thread, at an item's end before its object closes: its bytes against its header's
  // size, and a failed item's times kept off the backed-up ones.
  void checkItemBeforeClose(const QXFileHeader* header, FsRestoreObject* object)
      REQUIRES(kyReaderThread);
  // Reader thread. The index header's path for the current object; false (the item failed,
  // its object gone) when path translation refuses it.
  bool resetItemPath(const std::string& path) REQUIRES(kyReaderThread);
  // Reader thread. A buffer of `type` that the file path does not handle came inside an item:
  // the item is not whole.
  void failItemForBuffer(unsigned long type) REQUIRES(kyReaderThread);
  // Reader thread, or the process thread once the reader has ended: every item asked for up to
  // the archive open `generation` (every one with UINT64_MAX) that has not come fails with
  // `code`.
  void failItemsNotStreamed(uint64_t generation, unsigned int code, const char* why);
  // Process thread. A seek array of the controller came for the open archive: its items are
  // asked for by seeks, whatever the decision or the restart point leaves of them.
  void noteSeekArray();
  // Process thread, at the archive's close. When the controller's seek arrays for it left no
  // entry to forward (every item settled without its data), the storage side gets an array
  // without entries: a close after no seek at all would have it stream the whole archive file.
  void sendNoSeekLeft();
  // Process thread. Adds a seek array's `count` entries, all of them whatever is forwarded of
  // them, to the current file number; true when a restarted restore's record says the earlier
  // run finished every item of the array (logged).
  bool belowRestartPoint(uint32_t count);
  // Process thread. Each item of an array below the restart point gets its result: restored by
  // the earlier run of the job.
  void settleByRestartPoint(const FSRSeekArchiveArray* record);
  // Host. Sets the validate-only pending cause when files failed.
  void SetValidateOnlyJPR();
  // Host. Sets the current object's times from its container record.
  CZuError UpdateFileTimes(const std::string& path) REQUIRES(kyReaderThread);

  // ---------------------------------------------------------------------------------------------
  // Operations of later concerns, each built in its own source file (bodies in
  // FclRestore_pending.cpp until then).
  // ---------------------------------------------------------------------------------------------

  // Performance counters (initialisation).
  void initPerfCounters(EvEvent* event);
  void StartPerfCounter(const char* tag, int index);
  void StopPerfCounter(const char* tag, int index, unsigned long long amount);
  void CancelPerfCounter(const char* tag, int index);
  void ResetPerfCounters(const char* tag, const char* text, long long value);
  void StopPerfCounters(const char* tag, const char* text, bool a, bool b, long long value);

  // Reader thread start and one read.
  int launchReadPipelineThread(int (*entry)(void*));
  static int readPipelineStatic(void* session);
  int readOneBuffer(void** buffer, size_t* length, u_long* type) REQUIRES(kyReaderThread);
  int OnBufferPlFsPreHdr(void* buffer, FSRPreHeader* preHeader) REQUIRES(kyReaderThread);
  int OnBufferPlFsHiWaterMark() REQUIRES(kyReaderThread);
  int OnBufferPlFsLoWaterMark() REQUIRES(kyReaderThread);
  static void initializePreHdr(FSRPreHeader* preHeader);

 private:
  // The steps of readPipeline (FclRestore_reader.cpp), in the order it takes them. Reader thread.
  struct ReaderLoopState;  // what the loop carries from one buffer to the next
  // The loop of readPipeline: one buffer after another until the thread is told to end.
  void readBuffers(ReaderLoopState* loop) REQUIRES(kyReaderThread);
  // An exception ended the loop: the job fails with its text as the cause (and the fatal stop).
  void failReaderOnException(const std::exception_ptr& escaped) REQUIRES(kyReaderThread);
  // The text of an exception caught (its what(), a thrown text, or "an unknown exception").
  static std::string exceptionText(const std::exception_ptr& escaped);
  // The reader's item state as a new reader begins.
  void resetReaderItemState() REQUIRES(kyReaderThread);
  // Switches the thread to the restore user into `identity`; false (the job failed) when the
  // switch failed.
  bool switchToRestoreUser(std::unique_ptr<KyScopedThreadIds>* identity) REQUIRES(kyReaderThread);
  // One read, timed; true when a buffer came. A failed read is reported (the first of a row
  // fails the job).
  bool readNextBuffer(void** buffer, size_t* length, u_long* type, ReaderLoopState* loop)
      REQUIRES(kyReaderThread);
  void reportReadFailure(int failuresInRow) REQUIRES(kyReaderThread);
  // Where the buffer of `type` begins an item, the item before it ends and the new one starts.
  void noteItemBoundary(void* buffer, u_long type) REQUIRES(kyReaderThread);
  // Hands the buffer to the handler of its type; what a handler throws is logged and takes the
  // fatal-error path.
  void handleBuffer(void* buffer, u_long type, size_t length, ReaderLoopState* loop)
      REQUIRES(kyReaderThread);
  // The buffers of the item stream and the timed ones; any other goes to dispatchPlainBuffer.
  void dispatchBuffer(void* buffer, u_long type, size_t length, ReaderLoopState* loop)
      REQUIRES(kyReaderThread);
  void handleHeaderBuffer(void* buffer, ReaderLoopState* loop) REQUIRES(kyReaderThread);
  // After an item's end or damage buffer: the stream is outside an item.
  void leaveItem(ReaderLoopState* loop) REQUIRES(kyReaderThread);
  void handleArchiveEnd(ReaderLoopState* loop) REQUIRES(kyReaderThread);
  // Buffers handed to their handler as they are; a type not of this library fails its item.
  void dispatchPlainBuffer(void* buffer, u_long type, size_t length) REQUIRES(kyReaderThread);
  // Gives the handled buffer back to the archive reader.
  void giveBufferBack(void* buffer) REQUIRES(kyReaderThread);
  // The loop has ended: the item left open and the files handed over are settled.
  void endReaderStream(bool archiveEnded) REQUIRES(kyReaderThread);
  // Back to the ids and mask from before the switch, when there was one (`identity` non-null).
  void leaveRestoreUser(KyScopedThreadIds* identity) REQUIRES(kyReaderThread);

 public:
  // Seek forwarding and flow control.
  int MakeSeekOptimizationDecision(FSRSeekArchive* entry);
  int MakeSeekOptimizationDecision(FSRSeekArchive_10* entry);
  int MakeSeekOptimizationDecision(FSRSeekArchive_10_V2* entry);
  int SendSeekMarker(int numMsgs);
  // Proxy-client destinations: forwards the pending seek entries (the close handler, before the
  // close); true when there were none or the forward succeeded.
  bool FlushPendingProxySeeks();

  // Per-item results and progress.
  // Reader or process thread. Records an item's result with its sizes; off the reader thread
  // through recordResultOffReader.
  void UpdateStatistics(const char* path, int code, unsigned long long size,
                        unsigned long long compressedSize, FsRestoreObject* object);
  // Process thread. Records the result of an item that is not the reader's current one (a seek
  // the session drops, a storage-side error report). The statistics' current sizes and the
  // skip-results flag belong to the reader's item: they are set for this item and put back
  // afterwards while the results lock and the statistics' lock are held, so the reader's item
  // never sees them and this item never counts the reader's bytes.
  void recordResultOffReader(const char* path, int code, unsigned long long size,
                             unsigned long long compressedSize, bool skipResultsLine,
                             FsRestoreObject* object, const std::string& suffix,
                             const std::string& fsReason = std::string());
  // Bookkeeping of an extent-based restore item (header flag 0x2000 container, 0x4000 extent) on
  // the companion's container record, keyed by the companion's long real path (`path` when that
  // is empty). On return `update` tells the caller what to do with the item's result: false,
  // record it now with `code` (which may have changed: an incomplete container after its last
  // extent fails with 0x1700003E); true, the container record holds it (a container item or an
  // extent that succeeded before the last, or a later failure of a container already reported)
  // and no line is written for this item. Call it for extent-based items only: other headers
  // leave `update` true and change nothing. Reader thread, or the process thread under the
  // results lock.
  void HandleRestoreFileUpdateForExtentBasedRestore(const char* path, int& code,
                                                    const std::string& reason,
                                                    FsRestoreObject* object,
                                                    const std::string& suffix, QXFileHeader* header,
                                                    bool& update);
  bool shouldFileBeAccounted();
  // A name as the results file writes it: line breaks as <CR> and <LF>, so no name starts a line.
  static std::string restoreOutTranslate(const char* text);
  // The same appended to `out` (nothing for a null text): a line is built without a copy of
  // each of its parts.
  static void appendRestoreOutTranslated(std::string& out, const char* text);
  int sendRestoreItem(QXFileHeader* header);
  int sendSrcPathToFIR(char* path);
  bool DependantPathAlreadySentToFIR(const char* path);

  // Restore end, parameters, paths, overwrite check.
  bool InitializeRestoreTimestampHandler();
  CZuError InitializeSolrRestore();
  void InitializeShouldRestoreFolderTimestamp();
  unsigned long long getRestartFileNum();
  void CreateSkipPreventOverwriteOnRestartFile();
  bool IsPreventOverwriteFailJob(const char* destDir);

  // Companion services that are members of the session.
  // Process thread, at every archive open: puts the seek decision of the restore in place; true
  // when one is in place (FclRestore_optimisation.cpp).
  bool EnableRestoreOptimization();
  // Restore paths of the seek decision (FclRestoreUNIX_paths.cpp). The suffix form appends the
  // init data's file extension when its tag asks for one; the version form appends ",<version>"
  // for a non-zero version, except for the application types that keep versions elsewhere.
  void UpdatePathBasedOnRestoreSuffix(std::string& path) override;
  void UpdatePathBasedOnFileVersion(uint32_t version, std::string& path) override;
  // stat(2) of `path`: -1 for a null path or a Hadoop restore, else stat's result.
  int GetStatResult(const char* path, struct stat* st) override;
  // The stub object of the session's HSM context for `path`; null without one.
  QXHSMLowLevel* GetStubObjectForPath(const char* path) override;
  int CheckAndDoRevertForDB(FSROpenArchive* record, bool& reverted);
  int FetchMySqlIndexMetadata(bool browse);
  // FetchMySqlIndexMetadata once per process, whichever thread asks first: 0 fetched (now or
  // before), the fetch's failure otherwise (a later call tries again). Any thread.
  int fetchMySqlIndexOnce(bool browse);
  // 0: nothing to do or impersonation set up; -1: failure. `user` names the user tried.
  int CheckImpersonateUser(std::string& user);
  // 1: the restore-as user is settled (set up, or already the process's user); 0: not asked
  // for; -1: failure. The clear password exists only while it is checked.
  int VerifyUserPassword(std::string& user);
  // An access ACL as it was before the restore user was given an entry in it, to be put back.
  struct AclGrant {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string acl;  // the earlier ACL, in its text form
  };
  // Gives the restore user `bits` (read 0444, write 0222, search 0111) on `path` through an
  // ACL entry of its own; nobody else's rights change, links are not followed. With `grants`,
  // the ACL as it was before a change is added to it.
  static void SetPermissionForOthers(const std::string& path, mode_t bits,
                                     std::vector<AclGrant>* grants = nullptr);
  // Puts back, last first, the ACLs of `grants` whose objects are still the ones changed, and
  // empties the list.
  static void UndoAclGrants(std::vector<AclGrant>& grants);
  static CZuError FolderWalkerCallBack(const char* dir, const char* name, bool isDir,
                                       void* context);
  void GetRestoreDestinationUIDGID(unsigned long long& uid, unsigned long long& gid);
  void GetUIDGIDForDestDir(const std::string& dir, unsigned long long& uid,
                           unsigned long long& gid);
  void PickUIDGIDFromDestDir(const std::string& dir, unsigned long long& uid,
                             unsigned long long& gid);
  CZuError TranslateIphotoPath(std::string& to, const std::string& from,
                               const std::string& destDir);

  // IBM i library-system path rules, forwarded to the companion with a copy of the path (false
  // or empty without a companion). Host; any thread.
  bool isValidIASPPath(std::string path);
  bool isValidQSYSPath(std::string path);
  std::string stripPathLevlel(std::string path, int level);

  // ---------------------------------------------------------------------------------------------
  // Test seam (tests/unit/clRestore/session). Sets up what initialize would for the pump and the
  // senders, without the init-data exchange and the job registration: the event sink, the two job
  // clients (not ready), the arbiter, the queue and its semaphores, the controller connection
  // `controller` and the storage-side connection `restoreHead` (either may be null). When
  // `startProcessThread` is true, also launches the process thread (which needs an archive-reader
  // wrapper in m_archive, as initialize makes one). 1 on success, 0 when a part could not be
  // made. Call once, on the host thread, before receiveRestoreMsgs. Time values of the session
  // come from KyClock::instance(), so a test installs a ManualClock for keep-alive timing.
  int setUpForTest(CKyNetwork* controller, CKyNetwork* restoreHead, bool startProcessThread);

  // The job id for log lines: the init data's job id, 0 before it arrived.
  unsigned long long logJobId() const;
  unsigned long long decisionJobId() const override { return logJobId(); }

  // Host thread (destructors). Asks every session thread to end and joins the process thread,
  // then the reader thread, each waiting at most KyThread::kDestroyWaitMs. True when none runs
  // any more; a thread still running keeps its object, and the caller frees nothing it uses.
  bool endThreads();

  // ---------------------------------------------------------------------------------------------
  // Process-wide data defined with the session.
  // ---------------------------------------------------------------------------------------------

  // Set when the receive loop left after a fatal receive error: the reader thread then skips the
  // factory's thread-end hook.
  static std::atomic<bool> suddenExitFlag;
  // Set after a successful snapshot revert: later control messages are ignored.
  static std::atomic<bool> m_ignoreMsgsForRevert;
  // MySQL index metadata already fetched: set once by whichever thread fetched it first (the
  // snapshot source-path handler on the process thread or the item renames on the reader).
  static std::atomic<bool> m_mysqlIndexFetched;
  // Storage-server host name, set through setVtHostname.
  static std::string m_vtHostName;

  // ---------------------------------------------------------------------------------------------
  // Members, in declaration order. Owned members are freed by the destructor. Members marked
  // "host" are set by nothing in the library; a host may set them before initialize.
  // ---------------------------------------------------------------------------------------------

  int restoreDataInRawDev;     // 1 for database application types (initialisation)
  int restoreRawDevAsFile;     // host; read by the factory's object choice
  int rawDevFound;             // set by the factory when a destination raw device was found
  QXHSMLowLevel* m_hsmObject;  // driverless HSM object of the destination (not owned)
  QXHSMLowLevelCtx* m_hsmCtx;  // owned: the HSM stub context of the session
  FclRestoreObjectSession m_objectSession{*this};    // the objects' side of the session
  FclRestoreFactorySession m_factorySession{*this};  // the objects factory's side of it
  // owned: control messages waiting for the process thread
  std::queue<FclRestoreMsg*>* m_msgQueue PT_GUARDED_BY(m_queueLock);
  KySemaphore* m_freeSlots;            // owned: one count per free queue slot (256)
  KySemaphore* m_queuedMsgs;           // owned: one count per queued entry
  KyThread* m_processThread;           // owned: the process thread
  KyThread* m_readerThread;            // owned: the current reader thread
  KySafeFlags m_readerRunning;         // 1 while the reader thread runs
  KySafeFlags m_processRunning;        // 1 while the process thread runs
  KyMutex m_queueLock;                 // guards m_msgQueue
  KyMutex m_restoreHeadSendLock;       // serialises sends to the storage side
  KyMutex m_firSendLock;               // serialises sends to the controller
  CKyNetwork* m_firNetwork;            // controller connection (not owned), set by initialize
  CKyNetwork* m_restoreHeadSession;    // storage-side connection (not owned), set by each open
  FsRestoreArchive* m_archive;         // owned: the archive-reader wrapper
  FsRestoreObjectsFactory* m_factory;  // owned: the objects factory, built at the last source path
  FsRestoreObject* m_restoreObject GUARDED_BY(kyReaderThread);  // owned: the item being written
  FsRestoreStatistics* m_stats;                                 // owned: the restore statistics
  // owned (new), name buffer new char[1024]: current item; its fields and name only under
  // m_restoreItemLock
  FSRRestoreItem* m_restoreItem PT_GUARDED_BY(m_restoreItemLock);
  FsRestoreRestart* m_restart;          // owned: restart information
  StoreResults* m_storeResults;         // owned: the results store
  long long m_curFileNum;               // current file number (seek forwarding)
  unsigned long long m_restartFileNum;  // restart file number
  char m_jobCtrlText[257];              // the text given to initialize, handed to both job clients
  char* m_clientHostName;               // owned (free): client host name
  char* m_jobResultsDir;                // owned (free): job-results directory
  FSRInitData* m_initData;              // owned (new) with its eight strings (malloc, free)
  FSRInitDataVer2* m_initDataVer2;      // owned (new): the version-2 init data
  FSRSetParams* m_setParams;            // owned (new), destination malloc'd: the options word
  FSRSrcPath* m_srcPaths;  // the source-path table (malloc'd; the factory takes it over)
  std::atomic<int> m_receiveTerminate;  // non-zero asks the receive loop to end
  std::atomic<int> m_processTerminate;  // non-zero asks the process thread to end
  std::atomic<int> m_readTerminate;     // non-zero asks the reader thread to end
  int m_impersonating;                  // the restore runs as another user
  std::atomic<int> m_progressSent;      // 1 once the first progress report was filled (any thread)
  std::atomic<int> m_jobFailed;         // set by the fatal-error handling
  std::atomic<int> m_stopReceived;      // set by the stop handling
  int m_successOverride;                // host; read by the success test of finalize
  std::atomic<int> m_partialSuccess;    // set by reportPartialSuccess (reader), read by finalize
  int m_readErrorsInRow GUARDED_BY(kyReaderThread);  // read failures in a row (reader thread)
  // the archive reader's last read error (reader thread)
  int m_lastReadError GUARDED_BY(kyReaderThread) = 0;
  long long m_dataPosition;          // running data position of the item
  long long m_itemSize;              // size of the item
  long long m_curChunkId;            // current chunk id
  EvEvent* m_event;                  // owned: the event sink
  KYJobCtrlClient* m_jobCtrlClient;  // owned: the job-control client
  int m_minHoleSize;                 // minimum hole size, -1 until set
  bool m_crossMachineRestore;        // source and destination clients differ
  KYRstJobClient* m_rstJobClient;    // owned: the restore job client (pending causes)
  // The sentence reported as the job's failure reason; written only under m_failureLock
  // (failJob), first error wins.
  char m_jobFailureReason[1024] GUARDED_BY(m_failureLock);
  // How a link of the job was lost ("" none); written only under m_failureLock, first one wins.
  std::string m_linkLost GUARDED_BY(m_failureLock);
  std::atomic<int> m_jobClientReady;              // 1 once the restore job client initialised
  RestoreArbiter* m_arbiter;                      // owned: the message arbiter
  std::vector<std::string> m_dependantPathsSent;  // dependent paths already sent
  std::atomic<long long> m_restoreHeadLastUse;    // seconds of the last storage-side send, 0 never
  long long m_keepAliveInterval;                  // seconds; 0 disables keep-alives
  std::atomic<int> m_archiveOpen;  // an archive is open (process thread; read by progress reports)
  // An archive file of the job could not be opened (process thread): the job's end names no
  // other cause for the items it held.
  bool m_archiveNotOpened = false;
  // Process thread: the storage side answered the last open with a read error, and may still
  // close that archive file before it answers the next open.
  bool m_failedOpenUnclosed = false;
  // Process thread: the id of the archive file whose open failed last, for its items' cause.
  unsigned long long m_unopenedArchiveFileId = 0;
  int m_failOnSeekFailure;                          // a failed seek forward fails the job
  bool m_caseSensitive;                             // the source paths compare case-sensitively
  unsigned long long m_archFileAppType;             // application type of the archive file
  FILE* m_rawResultsFile;                           // owned: the raw results file
  int m_rawResultsMode;                             // results written raw
  std::map<std::string, bool> m_stubSupportByPath;  // stub support per destination path
  std::map<unsigned long, std::string> m_destPathsById;  // destination paths by id
  PerfCounter m_perfCounter;                             // the session's performance counters
  bool m_siloJob;                                        // silo restore
  std::map<std::string, std::vector<_HLElementByIndex>> m_realLinkPathsMap;  // hard-link groups
  std::string m_previousName;        // previous item name (hard-link groups)
  std::string m_translatedLinkName;  // translated link name
  QXFileHeader m_fileHeader;         // current item header (all zero at construction)
  FSRPreHeader m_preHeader;          // current pre-header (all zero at construction)
  FsRestoreObject* m_hlRestoreObject GUARDED_BY(kyReaderThread);  // hard-link restore object
  bool m_nameFromPreHeader;               // the item's name came from its pre-header
  bool m_aclsNotRestorable;               // ACLs could not be restored (finalize's pending cause)
  bool m_docRestore;                      // document restore
  bool m_bIsFileCountable;                // the item counts in the statistics
  bool m_stubsNotRestored;                // stubs were not restored (finalize's pending cause)
  int m_synthFullMode;                    // host: multi-stream synthetic-full mode
  std::string m_clientName;               // client name, given to the archive reader
  bool m_removePartialFile;               // a full destination removes the partial item
  KySafeFlags m_outstandingErrorReports;  // error reports sent and not yet answered
  // (archive id, offset) of the error reports whose item the reader itself recorded failed (it
  // was in progress); their replies do not record it a second time. Guarded by its lock.
  std::set<std::pair<uint64_t, uint64_t>> m_readErrorItemsRecorded GUARDED_BY(m_readErrorItemsLock);
  KyAnnotatedMutex m_readErrorItemsLock;  // guards m_readErrorItemsRecorded
  bool m_waitingForErrorReplies;  // process thread: a wait-archive-closed reply is held back
  std::atomic<long long> m_errorReplyDeadline;  // seconds: when the held-back reply goes anyway
  int m_headerCount;                            // item headers of the current hard-link group
  bool m_delayedOpen;                           // the item's open waits for its index header
  long long m_savedOptHdrPos;                   // saved optional-header position
  int m_savedOptHdrA;                           // saved optional-header position, second word
  int m_savedOptHdrB;                           // saved optional-header position, third word
  ProxyRestore* m_proxyRestore;                 // host: proxy-restore object (not owned)
  bool m_proxyReporting;                        // host: proxy reporting
  bool m_proxyClientDestination;                // host: the destination is a proxy client
  char* m_destClientId;                         // host: destination client id
  SeekDecisionBase* m_seekDecision;             // owned: the seek decision of the open archive
  bool m_personalWorkstation;                   // personal-workstation client
  FclRestoreUNIX* m_internal;                   // owned: the platform companion
  KyAnnotatedMutex m_failureLock;  // guards m_jobFailureReason and the first error's cause
  std::atomic<bool> m_destinationFull{false};                 // a full destination ended the job
  std::atomic<bool> m_folderTimesApplied{false};              // applyDeferredFolderTimes ran
  std::atomic<bool> m_resultsEndWritten{false};               // writeResultsEndLine ran
  std::string m_destinationFullAt GUARDED_BY(m_failureLock);  // the item being written then
  // Guards *m_restoreItem and its name: the reader fills it at each header, and the report is
  // encoded by whichever thread sends progress.
  KyAnnotatedMutex m_restoreItemLock;

  // The grants on the temporary folder, taken back when the session ends: filled on the host
  // thread during initialisation, undone by the destructor once the threads ended.
  std::vector<AclGrant> m_tempDirGrants;

  // The source-path table while the session still owns it (from set parameters until the
  // objects factory takes it over): its number of entries, and the table freed with its paths
  // when the session ends first (FclRestore_paths.cpp).
  struct SrcPathTableOwner {
    SrcPathTableOwner() = default;
    SrcPathTableOwner(const SrcPathTableOwner&) = delete;
    SrcPathTableOwner& operator=(const SrcPathTableOwner&) = delete;
    ~SrcPathTableOwner();
    // Frees the held table and its paths; holds `table` of `count` entries instead.
    void reset(FSRSrcPath* newTable, std::size_t newCount);
    // Gives the table up (its new owner frees it); the owner then holds none.
    FSRSrcPath* release();
    FSRSrcPath* table = nullptr;  // the table, null when none is held
    std::size_t count = 0;        // its number of entries
  };
  SrcPathTableOwner m_srcPathsOwned;
  // The entries of the table m_srcPaths points at (the session's own, or the factory's once it
  // took the table over); 0 without one. The record's count is the wire's and may be larger.
  std::size_t heldSrcPathCount() const;

  // Reader-thread state of the item data path (FclRestore_reader.cpp, FclRestore_header.cpp,
  // FclRestore_data.cpp). What is held by kyReaderThread only the reader touches; the other
  // members are read off the reader as well (objectTakingData, a result recorded off the reader).
  // payload length of the buffer being dispatched
  std::size_t m_bufferLength GUARDED_BY(kyReaderThread) = 0;
  // Where the payload of that buffer lies (in it, or where it was received), and the memory it
  // lies in, which the item's writer may hold to keep the payload there.
  const void* m_bufferWithPayload GUARDED_BY(kyReaderThread) = nullptr;
  char* m_bufferPayload GUARDED_BY(kyReaderThread) = nullptr;
  std::shared_ptr<const void> m_bufferOwner GUARDED_BY(kyReaderThread);
  // data bytes of the current item received so far
  unsigned long long m_curFileSize GUARDED_BY(kyReaderThread) = 0;
  // stored (compressed) bytes of the current item so far
  unsigned long long m_curCompSize GUARDED_BY(kyReaderThread) = 0;
  bool m_ignoreData GUARDED_BY(kyReaderThread) = false;  // the current item's data is dropped
  bool m_phonyName GUARDED_BY(kyReaderThread) =
      false;  // the item lies under the hard-link phony directory
  // Reader thread: the names of a file under the phony directory are results of one item (one
  // seek, one catalogue line), counted once, with the first name's result that counts.
  bool m_inPhonyItem GUARDED_BY(kyReaderThread) = false;
  bool m_phonyItemCounted GUARDED_BY(kyReaderThread) = false;
  bool m_restoreObjectOpen GUARDED_BY(kyReaderThread) =
      false;  // m_restoreObject is open and takes data
  std::string m_failedOpenReason
      GUARDED_BY(kyReaderThread);   // "call(path): reason" of the item whose open failed
  std::string m_offReaderFsReason;  // "call(path): reason" of a result recorded off the reader
                                    // (guarded by the results lock)
  // a bad buffer of the current item: it is not restored
  bool m_itemRefused GUARDED_BY(kyReaderThread) = false;
  // link id of an item whose open is delayed
  unsigned int m_savedLinkId GUARDED_BY(kyReaderThread) = 0;
  std::vector<char> m_savedOptHdr;  // optional header kept for a delayed open
  FclItemResult m_itemResult;       // the item's result while there is no objects factory
  // The real path (index header) of the current item when it was refused or failed there: its
  // result names it, not the stand-in name its header holds.
  std::string m_refusedItemPath GUARDED_BY(kyReaderThread);
  bool m_containerFileFinished = false;  // the last extent (or a failed one) ended a container
  // Item data path beyond plain data (FclRestore_opthdr.cpp, FclRestore_index.cpp,
  // FclRestore_hardlink.cpp, FclRestore_renames.cpp).
  std::vector<char> m_optHdrPending;  // parts of a metadata block that spans buffers
  std::size_t m_optHdrExpected = 0;   // whole length of that block, 0 when none is pending
  // The index header being joined by the companion's collator: its entries in arrival order
  // (the parse parameters) and by id.
  ParseBufferParams m_idxParams;
  IdxMetadata::IdxMetaData m_idxMeta;
  bool m_idxCollecting = false;  // more parts of the index header are awaited
  // Container files of extent-based restores between their item and their result (guards
  // itself).
  FclExtentContainers m_extentContainers;
  // Process thread: the last file the seek decision left out; the extents that follow it in the
  // seeks are its own when it is a container file.
  std::string m_containerLeftOut;
  // The current item's hard-link group: its role, the leader's outcome, the deferred names.
  FclHardLinkState m_hardLink GUARDED_BY(kyReaderThread);
  // files of several names still to be made by the reader, after a later name waited
  unsigned m_severalNamesOnReader GUARDED_BY(kyReaderThread) = 0;
  // Items the job asked for, and how each streamed item compares with its seek entry.
  FclAskedItems m_askedItems;     // asked for and not ended yet
  bool m_resultLineOnly = false;  // process thread: the result being written was counted before
  std::atomic<uint64_t> m_archiveGeneration{0};  // archive opens so far (process thread counts)
  bool m_seekArrayThisOpen = false;  // process thread: a seek array came for the open archive
  bool m_seekSentThisOpen = false;   // process thread: one went on to the storage side
  // reader: the open its archive came from
  uint64_t m_readerGeneration GUARDED_BY(kyReaderThread) = 0;
  bool m_itemStarted GUARDED_BY(kyReaderThread) = false;     // reader: the stream is inside an item
  bool m_itemHeaderSeen GUARDED_BY(kyReaderThread) = false;  // reader: that item's header has come
  // reader: no seek entry asked for that item
  bool m_itemNotAsked GUARDED_BY(kyReaderThread) = false;
  // reader: m_askedItem asked for the current item
  bool m_askedItemValid GUARDED_BY(kyReaderThread) = false;
  // reader: the seek entry of the current item
  FclAskedItems::Item m_askedItem GUARDED_BY(kyReaderThread);
  // reader: the current pre-header's name, its room kept from item to item
  std::string m_preHeaderName GUARDED_BY(kyReaderThread);
  // reader: the current header's name as the application rules read it, its room kept
  std::string m_renameName GUARDED_BY(kyReaderThread);

  // What an application-specific rule did with an item.
  enum class RenameOutcome { Keep, Skip };
  // Applies the rule of the job's application type to the converted header (rename or skip).
  RenameOutcome applyItemRenames(QXFileHeader* header) REQUIRES(kyReaderThread);
  // Hard-link roles of a pre-header (`name` without its trailing '/'), and the end of a group.
  void handleHardLinkRole(const std::string& name, unsigned int flags) REQUIRES(kyReaderThread);
  void handleStubCopy(const std::string& name);
  void finishHardLinkGroup(const char* unlinkFormat) REQUIRES(kyReaderThread);
  bool hardLinkLeaderUsable() const REQUIRES(kyReaderThread);
  // Waits for the group leader's file when the file threads have it, and takes its result.
  void settleHardLinkLeader() REQUIRES(kyReaderThread);
  // The further names of a phony hard-link file, once its first name `first` has its result
  // `firstResult`: each is linked to it and recorded, or fails when the first did not restore.
  void linkFurtherNames(const std::string& first, int firstResult) REQUIRES(kyReaderThread);
  // Copies the previous iPhoto image to `target`; the item's code, and why it failed.
  int copyIphotoImage(const std::string& target, std::string& why);
  // Process thread, once an open went to the storage side and before the reader starts: waits
  // for the storage side's answer. 0 when it opened the archive file, else why not (KYArchive's
  // error codes).
  int awaitArchiveOpened();
  // The item's metadata block is damaged: it fails with a code and the restore goes on.
  void failItemMetadata(const char* why) REQUIRES(kyReaderThread);
  // A metadata block still waiting for parts when the item moves on fails the item; true when
  // none was pending.
  bool finishPendingOptHdr() REQUIRES(kyReaderThread);
  // Forgets an index header whose parts stopped coming (its item ended or a new one began).
  void dropPartialIndexHeader();

 private:
  // The steps of OnBufferPlFsHdr (FclRestore_header.cpp), in the order it takes them. Reader
  // thread. A step that returns a value has ended the item's header there and the handler
  // returns that value; an empty answer lets the next step go on.
  // Ends the item before when its end of file never came, and clears what it left.
  void startItemHeader() REQUIRES(kyReaderThread);
  // Refuses the item whose `length`-byte header `payload` cannot be converted; `why` goes to
  // its results line.
  void refuseItemHeader(QXFileHeader* header, const char* payload, std::size_t length,
                        const char* why) REQUIRES(kyReaderThread);
  // The refusal gates and the conversion from network order; drops an item nobody asked for.
  std::optional<int> admitItemHeader(const char* payload, std::size_t length, QXFileHeader* header)
      REQUIRES(kyReaderThread);
  // A member linked at its pre-header: its own data is passed over.
  std::optional<int> passOverLinkedMember(const QXFileHeader* header, const FSRPreHeader* preHeader)
      REQUIRES(kyReaderThread);
  void endPreviousHardLinkGroup() REQUIRES(kyReaderThread);
  void applyRefCopyName(QXFileHeader* header) REQUIRES(kyReaderThread);
  // Names the item after its open hard-link group, or holds a phony group file back.
  std::optional<int> joinHardLinkGroup(QXFileHeader* header, const FSRPreHeader* preHeader)
      REQUIRES(kyReaderThread);
  // The restore item and progress reports of an indexed-results job.
  void reportItemStarted(QXFileHeader* header, unsigned long long options) REQUIRES(kyReaderThread);
  // Vallow restores: the staging or real name, or the item is skipped.
  std::optional<int> applyVallowName(QXFileHeader* header) REQUIRES(kyReaderThread);
  // The item's restore object from the objects factory (`version`: the pre-header's link id).
  std::optional<int> createItemObject(QXFileHeader* header, unsigned long version,
                                      bool validateOnly) REQUIRES(kyReaderThread);
  // A group leader's first name is where its object restores it.
  void noteHardLinkLeader(const QXFileHeader* header, const FSRPreHeader* preHeader)
      REQUIRES(kyReaderThread);
  void trackExtentBasedItem(const QXFileHeader* header) REQUIRES(kyReaderThread);
  // An extent of a short name goes into its container file now.
  void placeExtentItem(const QXFileHeader* header, unsigned long long options)
      REQUIRES(kyReaderThread);
  // Opens the object now or marks its open delayed.
  std::optional<int> openItemObject(QXFileHeader* header, unsigned long version,
                                    unsigned long long options) REQUIRES(kyReaderThread);
  // The object did not open: the item fails, a full destination ends the job.
  std::optional<int> failItemOpen(const QXFileHeader* header) REQUIRES(kyReaderThread);
  // The steps of OnBufferPlFsPreHdr, in its order and with the same return convention; `name`
  // is the pre-header's name and `wireFlags` its flags.
  // Vallow and Vallow sync restores take the name as their objects' paths.
  std::optional<int> takeVallowPreHeader(const std::string& name, uint32_t wireFlags)
      REQUIRES(kyReaderThread);
  void mapRefCopyPreHeaderName(std::string& name) REQUIRES(kyReaderThread);
  // An iPhoto smart-content name: its image is copied here, and the pre-header is done.
  std::optional<int> takeIphotoPreHeader(const std::string& name, uint32_t wireFlags)
      REQUIRES(kyReaderThread);

 public:
  // Extent-based restores (FclRestore_extents.cpp), reader thread.
  // Records the container item just opened (`key`: its path as the stream names it) with its
  // destination, size and times; its extents are written into that file.
  void recordExtentContainer(const std::string& key, const QXFileHeader& header)
      REQUIRES(kyReaderThread);
  // Points the current object of the extent item `extentPath` at its container file and the
  // extent's number. False (a reason logged and the item's code set) when the extent is not
  // to be restored: its container has no record, failed or has no destination.
  bool placeExtentInContainer(const std::string& extentPath) REQUIRES(kyReaderThread);
  // The result of an extent-based item at its end: the container's one result when it is due
  // (under the container's destination path, with its times set), nothing while the container
  // record holds it. True when the item was handled here.
  bool recordExtentBasedItem(const char* path, int code, FsRestoreObject* object,
                             QXFileHeader* header);
  // Process thread, at the restore's end: each container file still without its result (an
  // extent never came) fails, named by its destination path.
  void failUnfinishedContainers();
  // The container file's entry that its item made (`path`: its destination), kept until its
  // last extent; the entry the extents of `path` write into (null: none); and the entry taken
  // out for the container's end (it is abandoned when not committed).
  void keepExtentContainer(const std::string& path, std::shared_ptr<KyItemEntry> entry);
  std::shared_ptr<KyItemEntry> extentContainer(const std::string& path);
  std::shared_ptr<KyItemEntry> takeExtentContainer(const std::string& path);
  // Tests: before an extent is placed into its container file (nothing outside tests).
  static void (*s_beforeExtentHook)(const std::string& container);

  // Plain small files put on disk by a few threads (KyFilePool), their results in the stream's
  // order (FclRestore_handover.cpp).
  // Reader thread. The pool (made with the reader, null while the reader impersonates), and the
  // pool for the item being restored (null for an item the reader writes itself; `severalNames`:
  // the item is a file of several names, whose later names need it made).
  KyFilePool* filePool() REQUIRES(kyReaderThread);
  KyFilePool* filePoolForItem(bool severalNames) REQUIRES(kyReaderThread);
  // Reader thread. Waits until the file threads are through with a file handed over that a
  // later name of it needs. When that name came first, the files of several names after it are
  // made by the reader for a while: their later names follow them closely.
  void waitForHandedFile(const KyFilePool::Outcome& outcome) REQUIRES(kyReaderThread);
  // Reader thread. Hands the item's deferred file to the pool; its result is recorded when its
  // thread is through with it, in the stream's order. What becomes of the file (null when it
  // could not be handed over).
  std::shared_ptr<const KyFilePool::Outcome> handOverFile(std::string path,
                                                          std::shared_ptr<KyItemEntry> entry)
      REQUIRES(kyReaderThread);
  // Reader thread. Records the results of the files handed over that are done, with every
  // result that waited behind them; `wait`: waits for every file handed over first. A file the
  // destination had no room for then ends the job as a full destination does.
  void settleHandedOverFiles(bool wait) REQUIRES(kyReaderThread);
  // The current item's object when a PL_DATA buffer's `length`-byte payload would go to its
  // writeData as it is, else null (also off the reader thread).
  FsRestoreObject* objectTakingData(std::size_t length);
  // Reader thread: it is about to wait for the stream. The files kept back for a sleeping file
  // thread go to it.
  void readerIdle() REQUIRES(kyReaderThread);

 private:
  // The steps of initialize2 (FclRestore_init.cpp), in the order it takes them. Host thread. A
  // step that returns false has failed the initialisation after logging, raising and storing
  // what its failure calls for; what it built stays for the destructor.
  bool createInitClients();  // event sink, job-control client, arbiter, performance counters
  void readMinimumHoleSize();
  bool createJobClientAndQueueSemaphores();
  bool takeClientAndJobResultsDirectory();
  bool createSessionRecords();  // the init-data and set-parameters records
  bool receiveInitData();       // the controller's first message, applied by OnMsgInitData
  void initJobClients(long long jobId, int platformType, char* extra);
  void readSeekFailurePolicy(long long jobId);
  bool checkRestoreUser();               // Unix file-system restores: the restore user is usable
  void grantRestoreUserAccess();         // while impersonating: the files the restore writes beside
  bool takeSyncScanLock();               // sync restores
  bool createReaderStatisticsAndItem();  // the archive reader, statistics and restore item
  bool readDatabaseRestoreUser(long long jobId);  // database restores: the restore-as user
  bool readDocumentumOption(long long jobId);
  void readProgressInterval(unsigned long progressAppType);
  void readKeepAliveInterval();
  bool startProcessThread();  // the message queue and the process thread
  bool readDeleteFilesBeforeRestore(long long jobId);

  // An item's result as it goes to the statistics, the host and the results file (defined
  // after the class).
  using ResultToRecord = FclResultToRecord;
  // Any thread, results lock held. Records the result now, or after the results waiting.
  void recordInOrder(ResultToRecord&& result);
  void applyResult(const ResultToRecord& result);

  // The file threads and the results waiting behind their files (guards itself).
  FclFileHandover m_fileHandover;

  // What the restart record counts: the results recorded in the stream's order up to the first
  // one that is not a success (a failed or skipped item is never counted as done, so a rerun
  // asks for it again), and the bytes restored. Written with the results lock held.
  class RestartCounters final : public FsRestoreRestartCounters {
   public:
    explicit RestartCounters(FclRestore& session) : m_session(session) {}
    unsigned long long getNumBytes() const override;
    unsigned long long getCurrFileNum() const override { return done.load(); }
    std::atomic<unsigned long long> done{0};
    std::atomic<bool> held{false};  // a result that was not a success came

   private:
    FclRestore& m_session;
  };
  RestartCounters m_restartCounters{*this};

  // Frees one queue entry as the process thread does after dispatch (any thread holding no lock
  // it needs).
  void freeQueueEntry(FclRestoreMsg* entry);
  // Dispatches one vetted entry by type (process thread); exceptions are caught by the caller.
  void dispatchMessage(FclRestoreMsg* entry);
  // Joins a session thread when it exists (host thread), waiting at most `milliseconds` of
  // KyClock time; true when joined (or none), false when it still runs (logged).
  static bool joinThread(KyThread* thread, unsigned long milliseconds);
};

// An item's result as it goes to the statistics, the host and the results file.
struct FclResultToRecord {
  bool accounted = false;        // the statistics count it
  FclRestore::ItemResult noted;  // what the host is told
  std::string line;              // the results-file line
  bool skipLine = false;         // no results-file line for it
  // The item's sizes as they were when its result was taken: a result that waits for an
  // earlier file is counted with its own, not with those of whatever item is current then.
  unsigned long long size = 0;
  unsigned long long compressedSize = 0;
  bool waited = false;  // it waited behind a file handed over
};

// A malloc'd copy of `text` with 20 spare bytes, so that its owner may lengthen it in place by up
// to 19 characters; null (logged) when memory runs out. The owner frees it with free().
char* myStrdup(const char* text);

// Process-wide data of the restore user and the current item.
extern struct passwd uPwd;   // account entry of the restore user
extern std::string uName;    // name of the restore user
extern bool g_impersonated;  // the restore runs as the restore user
extern uid_t uid_orig;       // real user id before impersonation
extern gid_t gid_orig;       // real group id before impersonation
extern mode_t orig_mask;     // file-creation mask saved at initialisation
// The reader's current item is a stub restored without data. Written by the reader thread only;
// read on the reader thread for its own item (other threads' results ignore it).
extern std::atomic<bool> g_bStubWithNoData;

// The record the suite's GetSubclientDirAndFiles fills for a subclient.
struct subclientFiles {
  subclientFiles();
  unsigned long long word0;  // first word
  unsigned long long word1;  // second word
  char subclientDir[1025];   // the subclient's directory
  char text[10][1024];       // the ten further text fields
};

#endif  // KY_CLRESTORE_FCLRESTORE_H
