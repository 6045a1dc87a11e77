// What a restore object asks of the objects factory that built it and of that factory's session,
// declared beside the objects so that they include no factory or session header.
//
// RestoreObjectHost is the factory's side (the Unix objects factory implements it): the job's
// options, the current item's code, the destination prepared for the next object, the
// directory-creation levels, the hard-link table, the data handler and the destination checks.
// RestoreObjectSession is the session's side (the session implements it through a small member
// of its own, so that no call of an object dispatches on the session object itself): its modes,
// its companion's state and the services it holds. A factory without a session answers a null
// session(), and every object then takes the rule's no-session value.
//
// Threads: the objects call both on the reader thread, as they called the classes themselves.
#ifndef KY_CLRESTORE_RESTOREOBJECTHOST_H
#define KY_CLRESTORE_RESTOREOBJECTHOST_H

#include <sys/types.h>

#include <boost/shared_ptr.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ClExceptError.h"
#include "fs/KyFilePool.h"

class CRestoreTimestampHandler;
class FileShareAutoMountManager;
class FsRestoreInodeTable;
class IDBBackup;
class KyItemEntry;
class QXHSMLowLevel;
class QXHSMLowLevelCtx;
class UserGroupID;
struct FSRInitData;
struct QXFileHeader;

// A byte range of an item: start offset, end offset (-1, or any value not above 0, meaning to
// the end) and the number of the item's data bytes already passed.
struct fileRange_t {
  fileRange_t() : start(0), end(-1), passed(0) {}
  fileRange_t(long long startOffset, long long endOffset)
      : start(startOffset), end(endOffset), passed(0) {}
  long long start;   // first byte to restore
  long long end;     // end offset, -1 (or <= 0) for the end of the item
  long long passed;  // data bytes of the item already passed by the writer
};

// Process-wide data of the objects factory's source file (exported), read and written by the
// objects.
extern bool g_preserveOwnership;                         // keep backed-up owners when impersonated
extern std::map<std::string, bool> g_dirMap;             // directories the restore objects created
extern std::map<std::string, fileRange_t> fileRangeMap;  // byte ranges per mapped source prefix
extern fileRange_t fileRange;                            // byte range of the current item

class RestoreObjectSession {
 public:
  RestoreObjectSession() = default;
  virtual ~RestoreObjectSession() = default;
  RestoreObjectSession(const RestoreObjectSession&) = delete;
  RestoreObjectSession& operator=(const RestoreObjectSession&) = delete;

  // The job and its destination.
  virtual FSRInitData* getInitData() = 0;
  virtual unsigned long getAppType() = 0;  // 0 without init data
  virtual std::string getDestPath() = 0;
  virtual int restoreDataInRawDevice() = 0;  // 1 for database application types
  virtual QXHSMLowLevel* hsmObject() = 0;    // driverless HSM object of the destination
  virtual QXHSMLowLevelCtx* hsmContext() = 0;

  // Modes.
  virtual bool isCrossMachineRestore() = 0;
  virtual bool isRunningOnPersonalWorstationClient() = 0;
  virtual bool isDistributedRestore() = 0;
  virtual bool IsCacheDBRestore() = 0;
  virtual bool IsDontRestoreData() = 0;
  virtual bool IsFileDeleteBeforeRestore() = 0;
  virtual bool IsDestinationGluster() = 0;
  virtual bool IsHlinkBaseFile() = 0;
  virtual bool IsLustreCopyToolEnabled() = 0;
  virtual bool GetSiloJobFlag() = 0;
  virtual bool IsSolrCloudRestore() = 0;
  virtual bool isStubRestoreSupported(std::string path) = 0;
  virtual int GetSourceStubType() = 0;
  virtual void SetSourceStubType(int type) = 0;

  // Owners of the destination folders.
  virtual void GetUIDGIDForDestDir(const std::string& dir, unsigned long long& uid,
                                   unsigned long long& gid) = 0;
  virtual void PickUIDGIDFromDestDir(const std::string& dir, unsigned long long& uid,
                                     unsigned long long& gid) = 0;

  // Folder times kept for the end of the restore, and the item's status line.
  virtual bool IsTimestampRestoreEnabled() = 0;
  virtual bool InitializeRestoreTimestampHandler() = 0;
  virtual boost::shared_ptr<CRestoreTimestampHandler>& GetRestoreTimestampHandler() = 0;
  virtual bool IsDistributedTimestampRestore() = 0;
  virtual int GetMultiNodeTaskId() = 0;
  virtual void SetSkipAddtoRestoreStatus(bool skip) = 0;

  // Services and results.
  virtual FileShareAutoMountManager* GetAutoMountManager() = 0;
  virtual boost::shared_ptr<IDBBackup> GetSolrIndexDB() = 0;
  virtual void reportPartialSuccess() = 0;

  // Extent-based restores: the container file's entry that its item made (`path`: its
  // destination), kept until its last extent, and the entry the extents of `path` write into
  // (null: none).
  virtual void keepExtentContainer(const std::string& path, std::shared_ptr<KyItemEntry> entry) = 0;
  virtual std::shared_ptr<KyItemEntry> extentContainer(const std::string& path) = 0;

  // The threads that put plain small files on disk for the reader (null: none). ForItem: null
  // as well when the item being restored must be written by the reader itself (a hard-link
  // group, an item of a restore to a virtual machine; `severalNames`: a file of several names).
  virtual KyFilePool* filePool() = 0;
  virtual KyFilePool* filePoolForItem(bool severalNames) = 0;
  // Waits until the file threads are through with a file handed over (a first name that a later
  // name is about to be linked to).
  virtual void waitForHandedFile(const KyFilePool::Outcome& outcome) = 0;
};

class RestoreObjectHost {
 public:
  RestoreObjectHost() = default;
  virtual ~RestoreObjectHost() = default;
  RestoreObjectHost(const RestoreObjectHost&) = delete;
  RestoreObjectHost& operator=(const RestoreObjectHost&) = delete;

  // The session the factory serves, or null (a factory without one).
  virtual RestoreObjectSession* session() = 0;

  // The job's options and the current item's code.
  virtual unsigned long getOptions() const = 0;
  virtual unsigned long getErrCode() const = 0;
  virtual void setErrCode(unsigned long code) = 0;
  virtual bool getOverwriteStubsOnlyOption() = 0;
  virtual bool getRestoreOnlyIfExistsOption() = 0;
  virtual bool getDoNotOverwriteOption() = 0;
  virtual bool getSkipAppleForkOption() = 0;
  virtual bool getRestoreDataNotStubOption() = 0;
  virtual bool getOpenSpecialFileFlag() = 0;
  virtual bool GetGUIFlagForTsolLLabelCheck() = 0;
  virtual bool ShouldCreateRawDeviceOnRestore() = 0;

  // The destination prepared for the next object, and the source kind.
  virtual std::string getFilename() = 0;
  virtual std::string getFilenameA() = 0;
  virtual bool preapreFileName(const char* name, std::string& path, std::string& translated,
                               QXFileHeader* header) = 0;
  // The refusal (0x1700002E, with its words) of an item whose path translation left it no
  // destination: preapreFileName answered false.
  static ClExceptError emptyTranslation(const std::string& name) {
    return ClExceptError(0x1700002E, "refused: the name " + name +
                                         " leaves no item below the destination to restore");
  }
  virtual bool isWindowsCrossRestore(unsigned int osType) = 0;
  virtual bool isNovellCrossRestore(unsigned int osType) = 0;
  virtual bool isUfsDumpFile(unsigned int flags) = 0;
  // Per source path: its top-level destination; and whether the item's came from the mapping.
  virtual const std::vector<std::string>& topLevelDestPaths() = 0;
  virtual bool itemIsMapped() = 0;
  // The hard links of this job's items.
  virtual FsRestoreInodeTable* inodeTable() = 0;

  // Directory-creation levels and parent permissions.
  virtual bool isDirectChildDir(const char* toPath, std::string& topLevelDestPath, int& srcPathIdx,
                                const char* toPathPhys) = 0;
  virtual bool isDirectChildDir(const char* toPath, std::string& topLevelDestPath,
                                int& srcPathIdx) = 0;
  virtual void resetMkdirPermOwnerGroup(const std::string& path, int srcPathIdx, mode_t mode,
                                        uid_t uid, gid_t gid) = 0;

  // The application data handler of the current item.
  virtual bool isSpecialHandlingRequired() = 0;
  virtual long long writeToDataHandler(const int& handle, void** buffer, long long& length) = 0;
  virtual bool finalizeFile(bool ok) = 0;

  // What the factory asks of the session and its sync-restore path mapper for the objects.
  virtual bool IsVallowRestore() = 0;
  virtual void GetRestoreDestinationUIDGID(unsigned long long& uid, unsigned long long& gid) = 0;
  virtual bool IsSyncRestore() = 0;
  virtual bool ShouldPreserveModifiedFilesForSync() = 0;
  virtual unsigned long long GetLastSyncBackupTime() = 0;
  virtual void GetCurrentUserAndGroup(UserGroupID& out) = 0;
  virtual bool IsVallowSyncRestore() = 0;
  virtual bool IsHadoopRestore() = 0;
  virtual bool ShouldResetOwnershipForLaptop() = 0;

  // Destination file-system checks.
  virtual bool CheckIfDestinationPathIsInLustre(const std::string& path) = 0;
  virtual bool CheckIfDestinationPathIsNFS(const std::string& path) = 0;
};

#endif  // KY_CLRESTORE_RESTOREOBJECTHOST_H
