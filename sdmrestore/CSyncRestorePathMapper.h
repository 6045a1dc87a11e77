// CSyncRestorePathMapper: the source-to-destination pairs of a sync restore, the owner that the
// items restored under each destination receive, the time of the last sync backup and whether
// destination items changed since then are preserved.
//
// One mapper exists per restore: the session's companion makes it when the init data arrives,
// keeps it while the restore runs and deletes it at the end. The pairs come from the job's map
// option or, on a machine that forces it, from the hook file "/tmp/SourceDestMap.kyf".
//
// Threads: built and set up on the host thread while the init data is handled, before the
// process and reader threads exist; from then on only read: by the seek decision on the process
// thread and by the restore objects' owner queries (through the objects factory) on the reader
// thread. Nothing changes it after set-up, so the readers need no lock.
#ifndef KY_SDMRESTORE_CSYNCRESTOREPATHMAPPER_H
#define KY_SDMRESTORE_CSYNCRESTOREPATHMAPPER_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "UserGroupID.h"
#include "foundation/CZuError.h"

class WellKnownFolderImpl;

// A source path and its destination in a sync restore.
class SrcDestMap {
 public:
  SrcDestMap(const std::string& src, const std::string& dest) : srcPath(src), destPath(dest) {}
  SrcDestMap(const SrcDestMap&) = default;
  SrcDestMap& operator=(const SrcDestMap&) = default;

  std::string srcPath;   // source path (native form)
  std::string destPath;  // destination path
};

class CSyncRestorePathMapper {
 public:
  // Job options read here.
  static constexpr unsigned int kOptSyncRestore = 0x1686915F;
  static constexpr unsigned int kOptPreserveModified = 0x17F79268;
  static constexpr unsigned int kOptMigration = 0x3520EB46;

  explicit CSyncRestorePathMapper(long long jobId);
  ~CSyncRestorePathMapper();
  CSyncRestorePathMapper(const CSyncRestorePathMapper&) = delete;
  CSyncRestorePathMapper& operator=(const CSyncRestorePathMapper&) = delete;

  // Set-up from the job options: 0 a sync restore was set up, 1 the job is not one (or a map
  // element cannot be decoded), -1 a critical error.
  int InitSyncRestore();
  // Set-up from the hook file (the argument has no effect): 0, or -1 when the well-known-folder
  // object cannot be made.
  int InitSyncRestore(int fromHookFile);

  bool ShouldPreserveModifiedFiles() const { return m_bPreserveModifiedFiles; }
  long long GetLastSyncBackupTime() const { return m_nLastSyncBackupTime; }
  std::vector<SrcDestMap>& GetMappedPaths() { return m_mappedPaths; }
  bool IsInitialized() const { return m_bInitialized; }
  bool IsMigration() const { return m_bMigration; }

  // out := in with every '\' replaced by '/'.
  static void ConvertPathToNativeFormat(const std::string& in, std::string& out);
  // Splits "!#22!<user>|<moniker>"; false (user and moniker empty) for any other path.
  bool ProcessMapPath(const std::string& path, std::string& user, std::string& moniker);
  // Sets the last sync backup time from the "SyncContent.kyf" files of the job results.
  void FindLastSyncBackupTime();

  // The source path to use for a sync restore; records the moniker of a moniker source.
  std::string InitSrcPath(const std::string& path);
  // Replaces moniker sources of the pairs by their absolute paths.
  CZuError InitMappedFileRestore();
  // Fills the pairs and the destination owners at the end of a set-up.
  void ExpandDestMonikers(WellKnownFolderImpl* folders, std::vector<SrcDestMap>& pairs);
  // Records the owner of one destination; always success.
  CZuError PopulateDestUserAndGroupID(const std::string& user, const std::string& destination);
  // The recorded owner of `path`, or 0 and 0.
  void GetUserAndGroupIDForPath(const std::string& path, UserGroupID& id);
  void GetUserAndGroupIDForUser(const std::string& user, UserGroupID& id);
  static bool IsMigrationAssistantMoniker(const std::string& text);
  bool ProcessMonikerFromDestMonikerPath(const std::string& path, std::string& moniker,
                                         std::string& rest);

  // Where the hook files live: "/tmp" unless a test points elsewhere (a folder of its own).
  static void SetHookFolderForTest(const std::string& folder);

 private:
  // Applies the moniker rule of one destination; -1 when the folder object cannot be made, 0
  // skip the element, 1 go on.
  int checkDestinationMoniker(const std::string& destination, WellKnownFolderImpl*& folders);

  std::map<std::string, UserGroupID> m_userIDs;        // owner by user name
  std::map<std::string, UserGroupID> m_destPathIDs;    // owner by destination path
  std::map<std::string, std::string> m_srcMonikerMap;  // source moniker -> absolute source path
  std::vector<SrcDestMap> m_mappedPaths;               // the final pairs, in map order
  long long m_nJobId;                                  // the job
  bool m_bSrcMonikersFound;                            // a moniker source path was seen
  bool m_bPreserveModifiedFiles;                       // destination items changed since are kept
  long long m_nLastSyncBackupTime;                     // Unix seconds; 0 when none was found
  bool m_bInitialized;                                 // set-up from the job options completed
  bool m_bMigration;                                   // the job is a migration job
};

#endif  // KY_SDMRESTORE_CSYNCRESTOREPATHMAPPER_H
