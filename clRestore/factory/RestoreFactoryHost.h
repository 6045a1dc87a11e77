// What the objects factory asks of the session that owns it, declared beside the factory so that
// it includes no session, data-path or companion header.
//
// RestoreFactorySession is the session's side: its modes, its init data and job, the destination
// owners, the database, Solr, iPhoto and auto-mount rules, the sync-restore path mapper, the
// order of its source-path table and its raw-device state. The session implements it through a
// small member of its own (session/FclRestoreFactorySession.h), so that no call of the factory or
// of its objects dispatches on the session class itself. RestoreFactoryOwner is the base of the
// session that a factory holds as its owner: it hands out that member and the objects' side of
// the session (RestoreObjectHost.h).
//
// Threads: the factory calls it where it called the session, on the reader thread, and on the
// process thread for the translation of the seek decision.
#ifndef KY_CLRESTORE_RESTOREFACTORYHOST_H
#define KY_CLRESTORE_RESTOREFACTORYHOST_H

#include <boost/shared_ptr.hpp>
#include <string>
#include <vector>

#include "RestoreObjectHost.h"

class CSyncRestorePathMapper;
class CZuError;
class IDBBackup;
struct FSRInitData;
struct FSRSrcPath;

// True on the reader thread: the data path's reader sets it for the thread's life (defined
// with the factory's process-wide data).
extern thread_local bool g_fclOnReaderThread;

class RestoreFactorySession {
 public:
  RestoreFactorySession() = default;
  virtual ~RestoreFactorySession() = default;
  RestoreFactorySession(const RestoreFactorySession&) = delete;
  RestoreFactorySession& operator=(const RestoreFactorySession&) = delete;

  // The job and its destination.
  virtual FSRInitData* getInitData() = 0;
  virtual long getJobID() = 0;             // -1 without init data
  virtual unsigned long getAppType() = 0;  // 0 without init data
  virtual unsigned long long getDestAppType() = 0;
  virtual std::string getDestPath() = 0;
  virtual int GetMinHoleSize() = 0;

  // Modes.
  virtual bool isCrossMachineRestore() = 0;
  virtual bool isRunningOnPersonalWorstationClient() = 0;
  virtual bool isCaseSensitive() = 0;
  virtual bool IsSyncRestore() = 0;
  virtual bool IsVallowRestore() = 0;
  virtual bool IsVallowSyncRestore() = 0;
  virtual bool IsHadoopRestore() = 0;
  virtual bool IsHBaseRestore() = 0;
  virtual bool IsCloudRestore() = 0;
  virtual bool IsSpannerInstance() = 0;
  virtual bool IsCacheDBRestore() = 0;
  virtual bool IsContentIndexingRestore() = 0;
  virtual bool IsAutoScaleIndexRestore() = 0;
  virtual bool GetSiloJobFlag() = 0;
  virtual int getGreenplumRestoreOption() = 0;

  // Owners of the destination folders.
  virtual void GetRestoreDestinationUIDGID(unsigned long long& uid, unsigned long long& gid) = 0;
  virtual void GetUIDGIDForDestDir(const std::string& dir, unsigned long long& uid,
                                   unsigned long long& gid) = 0;
  virtual void PickUIDGIDFromDestDir(const std::string& dir, unsigned long long& uid,
                                     unsigned long long& gid) = 0;

  // Database restores from a multiplexed backup: the list of paths and the index of the next.
  virtual bool isDBRestoreFromMultiplexedBackup() = 0;
  virtual std::vector<std::string>& getDBPathRestoreList() = 0;
  virtual int getRestorePathParameterIndex() = 0;
  virtual void incrementRestorePathIndex() = 0;

  // Solr index restores.
  virtual bool IsSolrDBRestore() = 0;
  virtual bool IsSolrCloudRestore() = 0;
  virtual boost::shared_ptr<IDBBackup> GetSolrIndexDB() = 0;

  // iPhoto libraries: the reader's current image.
  virtual bool IsIphotoFileRestore() = 0;
  virtual CZuError TranslateIphotoPath(std::string& to, const std::string& from,
                                       const std::string& destDir) = 0;
  virtual void SetIphotoPreviousImagePath(const std::string& path) = 0;

  // Network shares mounted for the restore.
  virtual bool ShouldAutoMountShare() = 0;
  virtual bool ShouldAutoMountAnyShare() = 0;

  // The sync-restore path mapper, null when the restore has none.
  virtual CSyncRestorePathMapper* GetSyncPathMapper() = 0;

  // The order of the source-path table.
  virtual void sortPathnames(FSRSrcPath* table) = 0;
  virtual void sortPathnamesCase(FSRSrcPath* table) = 0;

  // Raw devices: whether the data goes to a raw device (1 for database application types),
  // whether a raw device is restored as a file, and whether a destination raw device was found.
  virtual int restoreDataInRawDevice() = 0;
  virtual int restoreRawDeviceAsFile() = 0;
  virtual int rawDeviceFound() = 0;
  virtual void setRawDeviceFound() = 0;
};

// The base of the session that its objects factory holds as its owner.
class RestoreFactoryOwner {
 public:
  RestoreFactoryOwner(const RestoreFactoryOwner&) = delete;
  RestoreFactoryOwner& operator=(const RestoreFactoryOwner&) = delete;

  // What the factory asks of the session.
  RestoreFactorySession* factorySession() const { return m_factorySession; }
  // What the factory's restore objects ask of the session.
  RestoreObjectSession* objectSession() const { return m_objectSession; }

 protected:
  // Both are members of the session, which outlive every factory call.
  RestoreFactoryOwner(RestoreFactorySession* factorySide, RestoreObjectSession* objectSide)
      : m_factorySession(factorySide), m_objectSession(objectSide) {}
  ~RestoreFactoryOwner() = default;

 private:
  RestoreFactorySession* m_factorySession;  // not owned
  RestoreObjectSession* m_objectSession;    // not owned
};

#endif  // KY_CLRESTORE_RESTOREFACTORYHOST_H
