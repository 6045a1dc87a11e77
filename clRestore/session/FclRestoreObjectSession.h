// FclRestoreObjectSession: the session's side of what a restore object asks
// (RestoreObjectHost.h), a member of the session that forwards each question to it. The objects
// call this small object rather than the session class, so no call of theirs dispatches on the
// session while it is being built or torn down.
#ifndef KY_CLRESTORE_FCLRESTOREOBJECTSESSION_H
#define KY_CLRESTORE_FCLRESTOREOBJECTSESSION_H

#include <memory>
#include <string>

#include "RestoreObjectHost.h"

class FclRestore;

class FclRestoreObjectSession final : public RestoreObjectSession {
 public:
  explicit FclRestoreObjectSession(FclRestore& session) : m_session(session) {}

  FSRInitData* getInitData() override;
  unsigned long getAppType() override;
  std::string getDestPath() override;
  int restoreDataInRawDevice() override;
  QXHSMLowLevel* hsmObject() override;
  QXHSMLowLevelCtx* hsmContext() override;

  bool isCrossMachineRestore() override;
  bool isRunningOnPersonalWorstationClient() override;
  bool isDistributedRestore() override;
  bool IsCacheDBRestore() override;
  bool IsDontRestoreData() override;
  bool IsFileDeleteBeforeRestore() override;
  bool IsDestinationGluster() override;
  bool IsHlinkBaseFile() override;
  bool IsLustreCopyToolEnabled() override;
  bool GetSiloJobFlag() override;
  bool IsSolrCloudRestore() override;
  bool isStubRestoreSupported(std::string path) override;
  int GetSourceStubType() override;
  void SetSourceStubType(int type) override;

  void GetUIDGIDForDestDir(const std::string& dir, unsigned long long& uid,
                           unsigned long long& gid) override;
  void PickUIDGIDFromDestDir(const std::string& dir, unsigned long long& uid,
                             unsigned long long& gid) override;

  bool IsTimestampRestoreEnabled() override;
  bool InitializeRestoreTimestampHandler() override;
  boost::shared_ptr<CRestoreTimestampHandler>& GetRestoreTimestampHandler() override;
  bool IsDistributedTimestampRestore() override;
  int GetMultiNodeTaskId() override;
  void SetSkipAddtoRestoreStatus(bool skip) override;

  FileShareAutoMountManager* GetAutoMountManager() override;
  boost::shared_ptr<IDBBackup> GetSolrIndexDB() override;
  void reportPartialSuccess() override;

  void keepExtentContainer(const std::string& path, std::shared_ptr<KyItemEntry> entry) override;
  std::shared_ptr<KyItemEntry> extentContainer(const std::string& path) override;
  KyFilePool* filePool() override;
  KyFilePool* filePoolForItem(bool severalNames) override;
  void waitForHandedFile(const KyFilePool::Outcome& outcome) override;

 private:
  FclRestore& m_session;  // the session this object is a member of
};

#endif  // KY_CLRESTORE_FCLRESTOREOBJECTSESSION_H
