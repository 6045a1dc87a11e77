// SeekDecisionBase: the seek decision that the session asks, for every requested item of a
// version-10 seek array, whether the seek must go to the storage side, and to which it hands the
// delete entries of a sync restore.
//
// This class is at the same time the interface and the decision that keeps every requested file:
// its optimisation is never available and it computes no destination path. It carries the whole
// delete replay, which the Unix file-system decision inherits unchanged.
//
// Threads: made, set up, asked and deleted on the session's process thread only; no locks.
#ifndef KY_SDMRESTORE_SEEKDECISIONBASE_H
#define KY_SDMRESTORE_SEEKDECISIONBASE_H

#include <sys/types.h>

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <list>
#include <string>

#include "CTimeStamp.h"
#include "foundation/CZuError.h"
#include "fs/FVBase.h"
#include "fs/FXFile.h"

class EvEvent;
class SeekDecisionPaths;
class SeekDecisionSession;

// The 64-bit flags word of a seek entry.
typedef unsigned long long u_longlong_t;

// Per-item status ids that a decision leaves for the session (GetSkipReason).
enum SkipReason : uint32_t {
  SKIP_REASON_NOT_NEEDED = 0x17000040,       // need not be restored; a delete kept (newer item)
  SKIP_REASON_NOT_PRESENT = 0x17000065,      // not on the destination / not found for a delete
  SKIP_REASON_DELETE_FAILED = 0x1700003E,    // the delete failed
  SKIP_REASON_DELETE_NOT_DONE = 0x1700005B,  // hard link, long path or excluded by the map
  SKIP_REASON_DELETED = 0x17000077,          // the item was deleted
  SKIP_REASON_DELETE_ASKED = 0x17000076,     // set by the session before a delete; always replaced
};

// The context handed to the folder walker of a delete: the last backup time (not owned).
class CallbackContext : public FVBase {
 public:
  explicit CallbackContext(CTimeStamp* lastBackupTime) : m_lastBackupTime(lastBackupTime) {}
  ~CallbackContext() override {}
  CTimeStamp* getLastBackupTime() const { return m_lastBackupTime; }

 private:
  CTimeStamp* m_lastBackupTime;  // the decision's copy, or null when no time was given
};

class SeekDecisionBase {
 public:
  // Seek flags read by the decisions.
  static constexpr u_longlong_t kFlagDirectory = 0x4;
  static constexpr u_longlong_t kFlagHardLink = 0x8;
  static constexpr u_longlong_t kFlagLongPath = 0x10;

  SeekDecisionBase();
  virtual ~SeekDecisionBase();
  SeekDecisionBase(const SeekDecisionBase&) = delete;
  SeekDecisionBase& operator=(const SeekDecisionBase&) = delete;

  // Stores the restore's objects, whether deletes are replayed and a copy of the last backup
  // time (when given); warns about a null factory or session. 1 on success.
  virtual int init(SeekDecisionPaths* factory, SeekDecisionSession* restore, EvEvent* event,
                   bool replayDeletes, CTimeStamp* lastBackupTime);
  // Non-zero: send the seek; 0: skip the item (the reason is GetSkipReason()). The base keeps
  // everything.
  virtual int shouldFileBeRestored(const char* path, unsigned long mtime, u_longlong_t flags);
  virtual int shouldFileBeRestored(const char* path, unsigned long mtime, u_longlong_t flags,
                                   unsigned long version);
  virtual int shouldFileBeRestored(const char* path, unsigned long mtime, u_longlong_t flags,
                                   unsigned long version, unsigned long ctime);
  // The reason id of the last decision or delete.
  virtual uint32_t GetSkipReason();
  // The destination path of the last decision; empty when none was computed.
  virtual void GetRestoredPath(std::string& out);
  virtual void SetRestoredPath(const std::string& path);
  // Logs the decision's counts (restore end).
  virtual void printStats();
  virtual bool isSeekOptimizationAvailable();
  virtual void printPerfCounter();
  // Replays the delete of a sync restore: 2 deleted, 0 not found or kept, 3 failed; the reason
  // is then GetSkipReason().
  virtual int ProcessDelete(const char* path, u_longlong_t flags);
  // True when `out` holds the destination path of `path`; the base computes none.
  virtual bool computeRestoredPath(const char* path, bool isDir, std::string* out);
  virtual bool computeRestoredPath(const char* path, bool isDir, std::string* out,
                                   unsigned long version);
  // 0 `out` holds the path the restore map gives, 1 no restore map, 2 discard the item (reason
  // set), 3 empty or unmapped path. The base answers 0 and leaves `out` as it is.
  virtual int computeMappedPath(const char* path, std::string* out);
  // Decides whether the calls for `path` are traced; the base traces nothing.
  virtual void enableTracingIfNecessary(const char* path);

  // Removes the destination item `target` through the restored-path walk (no link the restore
  // made, nor below an out-of-place destination any link, is followed): 2 deleted, 0 not found
  // or kept, 3 failed. A folder goes only when it is empty; one that still holds something is
  // kept with reason 0x1700005B.
  int ProcessDelete(const std::string& target, bool isDir);
  uint64_t GetDeletedCount() const { return m_nDeletedCount; }
  // Why the last delete was not carried out, in words for its result ("" when it was, or when
  // no delete was asked).
  const std::string& GetDeleteCause() const { return m_deleteCause; }
  // Decides for one entry of a folder being removed with its contents: removes it unless it
  // changed after the last backup time of the context (then a Win32 error 774 "NEWER" keeps
  // it). The delete replay removes no folder with contents, so it does not call it.
  static CZuError RemoveDirectoryWalker(const char* path, const CFileDataPtr& entry,
                                        const FVBasePtr& context);

 protected:
  // A trace line: written through the event's debug channel only while the current item is
  // traced.
  void trace(const char* function, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // The job id for log lines (0 without a session).
  unsigned long long jobId() const;

  bool m_bSeekOptimizationAvailable;      // skipping is in force (only the Unix decision sets it)
  SeekDecisionPaths* m_pFactory;          // the restore's objects factory (not owned)
  SeekDecisionSession* m_pRestore;        // the restore session (not owned)
  EvEvent* m_pEvent;                      // the job's event object: trace and warnings (not owned)
  uint32_t m_nSkipReason;                 // reason id of the last decision or delete
  bool m_bReplayDeletes;                  // the restore replays deletes (a sync restore)
  uint64_t m_nDeletedCount;               // items deleted by ProcessDelete so far
  std::string m_deleteCause;              // why the last delete was not carried out
  CTimeStamp* m_pLastBackupTime;          // owned copy of the last backup time; null when none
  std::list<std::string> m_filesToTrace;  // names whose decisions are traced
  std::string m_tracedFile;               // the name traced for the current call; empty: none
};

#endif  // KY_SDMRESTORE_SEEKDECISIONBASE_H
