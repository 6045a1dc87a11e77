// SeekDecisionUnixFS: the seek decision that saves work on Unix file systems. For each requested
// item it decides, from the restore map, the destination path, the job's overwrite options and
// the item as it stands on disk, whether the seek must go to the storage side or the item can be
// skipped with a reason. It inherits the delete replay and the trace mechanism of the base.
//
// Threads: the session's process thread only; no locks.
#ifndef KY_SDMRESTORE_SEEKDECISIONUNIXFS_H
#define KY_SDMRESTORE_SEEKDECISIONUNIXFS_H

#include <cstdint>
#include <string>

#include "SeekDecisionBase.h"

class SeekDecisionUnixFS : public SeekDecisionBase {
 public:
  SeekDecisionUnixFS();
  ~SeekDecisionUnixFS() override;

  // 0 without a factory or a session; otherwise the base set-up, then the settings switch, the
  // trace list and the job options; 1.
  int init(SeekDecisionPaths* factory, SeekDecisionSession* restore, EvEvent* event,
           bool replayDeletes, CTimeStamp* lastBackupTime) override;
  int shouldFileBeRestored(const char* path, unsigned long mtime, u_longlong_t flags) override;
  int shouldFileBeRestored(const char* path, unsigned long mtime, u_longlong_t flags,
                           unsigned long version) override;
  int shouldFileBeRestored(const char* path, unsigned long mtime, u_longlong_t flags,
                           unsigned long version, unsigned long ctime) override;
  void GetRestoredPath(std::string& out) override;
  void SetRestoredPath(const std::string& path) override;
  void printStats() override;
  bool isSeekOptimizationAvailable() override;
  using SeekDecisionBase::computeRestoredPath;
  bool computeRestoredPath(const char* path, bool isDir, std::string* out,
                           unsigned long version) override;
  int computeMappedPath(const char* path, std::string* out) override;
  void enableTracingIfNecessary(const char* path) override;
  // Hooks for other file systems: this one never forces or forbids an item.
  virtual bool shouldFileNeverBeRestored(const char* path, bool isDir);
  virtual bool shouldFileAlwaysBeRestored(const char* path, bool isDir);
  // Turns optimisation on unless "bDisableSeekOptimization" says otherwise; -1 without an event
  // object (optimisation stays off), else 1.
  virtual int readRegistryHook();

  int shouldFileBeRestoredPrivate(const char* path, unsigned long mtime, u_longlong_t flags,
                                  unsigned long version, unsigned long ctime);
  bool shouldFileBeRestoredBasedOnJobOptions(const char* path, unsigned long mtime, bool isDir,
                                             unsigned long ctime);
  bool disableSeekOptimizationBasedOnRestoreOptions();
  void loadFilesToTraceList();
  void loadJobOptions();
  // Returns its argument: the paths compared here keep their leading backslash.
  const char* removeLeadingBackslash(const char* path) { return path; }
  uint64_t GetSkippedCount() const { return m_nSkippedCount; }

 private:
  uint64_t m_nSkippedCount;        // decisions that returned 0
  bool m_bOverwriteStubsOnly;      // job option: overwrite only items that are stubs on disk
  bool m_bRestoreOnlyIfExists;     // job option: restore only items that exist on the destination
  bool m_bIndexCacheRestore;       // factory options bit 0x100
  bool m_bDonotOverwrite;          // job option: never overwrite an existing item
  bool m_bUnconditionalOverwrite;  // factory options bit 0x4
  std::string m_restoredPath;      // destination path of the current decision
  // computeRestoredPath's source path in Unix form: kept so that its buffer serves every item.
  std::string m_unixPath;
};

#endif  // KY_SDMRESTORE_SEEKDECISIONUNIXFS_H
