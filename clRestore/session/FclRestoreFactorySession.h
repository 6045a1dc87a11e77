// FclRestoreFactorySession: the session's side of what its objects factory asks
// (RestoreFactoryHost.h), a member of the session that forwards each question to it. The factory
// calls this small object rather than the session class, so no call of its dispatches on the
// session while it is being built or torn down.
#ifndef KY_CLRESTORE_FCLRESTOREFACTORYSESSION_H
#define KY_CLRESTORE_FCLRESTOREFACTORYSESSION_H

#include <string>
#include <vector>

#include "RestoreFactoryHost.h"

class FclRestore;

class FclRestoreFactorySession final : public RestoreFactorySession {
 public:
  explicit FclRestoreFactorySession(FclRestore& session) : m_session(session) {}
  FSRInitData* getInitData() override;
  long getJobID() override;
  unsigned long getAppType() override;
  unsigned long long getDestAppType() override;
  std::string getDestPath() override;
  int GetMinHoleSize() override;
  bool isCrossMachineRestore() override;
  bool isRunningOnPersonalWorstationClient() override;
  bool isCaseSensitive() override;
  bool IsSyncRestore() override;
  bool IsVallowRestore() override;
  bool IsVallowSyncRestore() override;
  bool IsHadoopRestore() override;
  bool IsHBaseRestore() override;
  bool IsCloudRestore() override;
  bool IsSpannerInstance() override;
  bool IsCacheDBRestore() override;
  bool IsContentIndexingRestore() override;
  bool IsAutoScaleIndexRestore() override;
  bool GetSiloJobFlag() override;
  int getGreenplumRestoreOption() override;
  void GetRestoreDestinationUIDGID(unsigned long long& uid, unsigned long long& gid) override;
  void GetUIDGIDForDestDir(const std::string& dir, unsigned long long& uid,
                           unsigned long long& gid) override;
  void PickUIDGIDFromDestDir(const std::string& dir, unsigned long long& uid,
                             unsigned long long& gid) override;
  bool isDBRestoreFromMultiplexedBackup() override;
  std::vector<std::string>& getDBPathRestoreList() override;
  int getRestorePathParameterIndex() override;
  void incrementRestorePathIndex() override;
  bool IsSolrDBRestore() override;
  bool IsSolrCloudRestore() override;
  boost::shared_ptr<IDBBackup> GetSolrIndexDB() override;
  bool IsIphotoFileRestore() override;
  CZuError TranslateIphotoPath(std::string& to, const std::string& from,
                               const std::string& destDir) override;
  void SetIphotoPreviousImagePath(const std::string& path) override;
  bool ShouldAutoMountShare() override;
  bool ShouldAutoMountAnyShare() override;
  CSyncRestorePathMapper* GetSyncPathMapper() override;
  void sortPathnames(FSRSrcPath* table) override;
  void sortPathnamesCase(FSRSrcPath* table) override;
  int restoreDataInRawDevice() override;
  int restoreRawDeviceAsFile() override;
  int rawDeviceFound() override;
  void setRawDeviceFound() override;

 private:
  FclRestore& m_session;  // the session this object is a member of
};

#endif  // KY_CLRESTORE_FCLRESTOREFACTORYSESSION_H
