// Deferred folder times: the times of restored folders are set after every item below them was
// written (writing an item changes its folder's modification time). Folders are added as they
// are restored; Apply sets every recorded time and forgets it; Close ends a stretch of adding
// (the session closes the handler at every archive close) and keeps what is still to be set,
// so folders of every archive file get their times at the restore's end.
//
// At most a bound of folders is held in memory (`[FileSystemAgent] nHeldFolderTimesInMemory`,
// 4096 by default). Past it, with a spill folder given, the held folders are written to a spill
// file there as one run sorted deepest first, and Apply merges the runs with what is held, so the
// order is the one an all-in-memory Apply takes (docs/journals.md has the file's format). A run
// that cannot be written stays in memory; a record that cannot be read back fails the folders it
// held, with the spill file and its cause in their outcome.
//
// One thread at a time (the reader thread adds, the process thread applies and closes, never at
// once: the restore end and the archive close come after the reader thread ended).
#ifndef KY_PLATFORM_APPSVC_CRESTORETIMESTAMPHANDLER_H
#define KY_PLATFORM_APPSVC_CRESTORETIMESTAMPHANDLER_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/CZuError.h"
#include "foundation/KyIds.h"
#include "fs/KySpillFile.h"

class KYJobCtrlClient;
class StoreResults;

// The times of one folder, in Unix seconds and nanoseconds.
struct CTimestampData {
  std::string path;         // the folder's destination path
  std::string reportPath;   // the path the results name ("" : path), e.g. on a share
  bool accessKnown = true;  // false: the backup has no access time; the folder keeps its own
  long long accessSeconds = 0;
  long accessNanoseconds = 0;
  long long modifySeconds = 0;
  long modifyNanoseconds = 0;
  // Permission bits set before the times (0: none): a folder's mode that would have stopped the
  // restore's own writes below it (no write or search for its owner) waits for its contents.
  unsigned int mode = 0;
  // The folder's owner was given with the service's ids (a folder the restore made, kept with
  // its backed-up owner in an impersonated restore): its mode and times are set with them too.
  bool asService = false;
  // With asService in an impersonated restore: the owner the service gave the folder. A folder
  // at the path that belongs to anyone else (one renamed into its place meanwhile) is left as it
  // is and fails.
  unsigned long long serviceOwner = 0;
};

// What Apply did for one folder: the path the results name, and 0 or the errno of the step that
// failed.
struct CTimestampOutcome {
  std::string path;
  int error = 0;
  std::string reason;  // with an error: "call(path): reason"
  // The folders it stands for: more than 1 for the folders of a spill file's record that could
  // not be read back (`path` is then the spill file).
  size_t folders = 1;
};

class CRestoreTimestampHandler {
 public:
  // The store (may be null) and the client are not owned.
  CRestoreTimestampHandler(unsigned long ostrelNumber, long long jobId,
                           KYJobCtrlClient* jobCtrlClient, StoreResults* store);
  // Removes the spill file, if one is left.
  ~CRestoreTimestampHandler();
  CRestoreTimestampHandler(const CRestoreTimestampHandler&) = delete;
  CRestoreTimestampHandler& operator=(const CRestoreTimestampHandler&) = delete;

  // Where a spill file may go (the job's own folder; "": none, everything stays in memory), and
  // how many folders are held in memory before they spill (0: the setting or its default).
  void SetSpill(const std::string& folder, size_t heldInMemory = 0);
  // The spill file's path ("" while there is none).
  const std::string& SpillPath() const { return m_spill.path(); }
  // Folders held in memory now (the rest are in the spill file).
  size_t HeldInMemory() const { return m_entries.size(); }

  CZuError Add(const CTimestampData& data) { return AddEntry(data, -1, false); }
  // A distributed restore's folder, recorded for the node task `taskId`; AddLongpath for a folder
  // whose name is longer than 1023 characters.
  CZuError Add(const CTimestampData& data, int taskId) { return AddEntry(data, taskId, false); }
  CZuError AddLongpath(const CTimestampData& data, int taskId) {
    return AddEntry(data, taskId, true);
  }
  size_t Count() const { return m_entries.size() + m_spilled; }
  // How a recorded folder was added: its task id (-1: not a distributed restore) and whether
  // through AddLongpath; false when `path` is not recorded.
  bool HowAdded(const std::string& path, int& taskId, bool& longPath) const;
  // Sets the mode (where one waits) and the times of every recorded folder, deepest first,
  // without following a symbolic link. An error names the first folder that failed (the others
  // are still set); every folder's outcome is kept for TakeOutcomes. With `user` (an
  // impersonated restore) each folder not marked asService is set with those ids on the calling
  // thread, so a folder the restore user may not change fails instead of being changed with the
  // service's rights; the thread's own ids are back before Apply returns.
  CZuError Apply(const KyThreadIds* user = nullptr);
  // The same, handing each folder's outcome to `each` as it is set instead of keeping it.
  CZuError Apply(const KyThreadIds* user,
                 const std::function<void(const CTimestampOutcome&)>& each);
  // The outcome of every folder of the last Apply, in the order they were set; forgets them.
  std::vector<CTimestampOutcome> TakeOutcomes();
  // Ends a stretch of adding; the recorded folders stay for Apply. Always succeeds.
  CZuError Close();

  unsigned long getOstrelNumber() const { return m_ostrelNumber; }
  long long getJobId() const { return m_jobId; }
  KYJobCtrlClient* getJobCtrlClient() const { return m_jobCtrlClient; }
  StoreResults* getStore() const { return m_store; }

 private:
  unsigned long m_ostrelNumber;      // job's Ostrel number
  long long m_jobId;                 // job id
  KYJobCtrlClient* m_jobCtrlClient;  // not owned
  StoreResults* m_store;             // not owned
  struct Entry {
    CTimestampData data;
    int taskId;          // node task of a distributed restore, -1 otherwise
    bool longPath;       // added with AddLongpath
    uint64_t order = 0;  // when it was added: folders of one depth are set in this order
  };
  // A sorted run of the spill file: where it starts, how many folders and bytes it holds.
  struct Run {
    uint64_t offset;
    uint64_t count;
    uint64_t bytes;
  };
  class RunReader;
  CZuError AddEntry(const CTimestampData& data, int taskId, bool longPath);
  // Writes the held folders as a run of the spill file; false (they stay held) when it fails.
  bool SpillHeld();
  // Sets one folder's mode and times; keeps the first error in `first`.
  CTimestampOutcome ApplyOne(const Entry& stored, const KyThreadIds* user, CZuError& first);
  void RemoveSpill();

  std::vector<Entry> m_entries;               // recorded folders held in memory
  std::vector<CTimestampOutcome> m_outcomes;  // what the last Apply did with each
  uint64_t m_added = 0;                       // folders added so far (their order)
  size_t m_heldLimit;                         // folders held in memory before they spill
  std::string m_spillFolder;                  // where the spill file may go ("": nowhere)
  KySpillFile m_spill;                        // made at the first spill
  bool m_spillBroken = false;                 // a write failed: folders stay in memory
  uint64_t m_spilled = 0;                     // folders in the spill file
  std::vector<Run> m_runs;                    // the spill file's runs
};

#endif  // KY_PLATFORM_APPSVC_CRESTORETIMESTAMPHANDLER_H
