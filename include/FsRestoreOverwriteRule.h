// The overwrite rule, in one place for the restore objects, the seek decisions and the members
// of hard-link groups: whether an item is written over what exists at its destination, given
// the job's keep options (FclRestoreCodes.h's options word and the factory's job options), and
// whether the old entry goes before the new one is made (delete-before-restore).
//
// The seek decision asks it before the item is sent for, the restore object when the item
// arrives; both must answer alike, or a seek would skip an item the object would write (or send
// one the object then keeps). Each caller maps a refusal to its own result code, and the rules
// that only one of them has (protected folders, HSM stub checks, sync conflicts) stay with it.
#pragma once

#include <sys/stat.h>

#include "FclRestoreCodes.h"

// A regular file of exactly the mode sticky-and-nothing-else is one a cut restore left at its
// name before its last step (KyItemEntry::kInFlightMode): its data, owner and times may be
// partial, so it is replaced whatever the keep options and times.
constexpr mode_t kFsCutRestoreMode = S_ISVTX;
inline bool FsRestoreLeftByCutRestore(const struct stat& existing) {
  return S_ISREG(existing.st_mode) && (existing.st_mode & 07777) == kFsCutRestoreMode;
}

// An existing entry is as new as the backup copy (and so kept unless the job overwrites
// unconditionally) when its modification time is at or after the backup's, and its
// status-change time too where the backup gives one (0: not compared). A file left by a cut
// restore never is.
inline bool FsRestoreExistingIsAsNew(const struct stat& existing, unsigned long long mtime,
                                     unsigned long long ctime) {
  return !FsRestoreLeftByCutRestore(existing) &&
         static_cast<unsigned long long>(existing.st_mtime) >= mtime &&
         (ctime == 0 || static_cast<unsigned long long>(existing.st_ctime) >= ctime);
}

// The job's keep options.
struct FsOverwriteOptions {
  // kOptOverwrite: overwrite whatever exists, as it holds for the item: a silo restore sets it
  // too, and with stubs only it is whether the entry at the destination is a stub.
  bool overwrite = false;
  bool noResults = false;       // kOptNoResults: lifts only-if-exists
  bool stubsOnly = false;       // overwrite only HSM stubs (the caller says which are)
  bool onlyIfExists = false;    // restore only items that exist at the destination
  bool doNotOverwrite = false;  // never overwrite an existing non-folder
  bool deleteFirst = false;     // an existing file is removed before it is restored

  static FsOverwriteOptions of(unsigned long long options, bool stubsOnly, bool onlyIfExists,
                               bool doNotOverwrite, bool deleteFirst) {
    FsOverwriteOptions o;
    o.overwrite = (options & kOptOverwrite) != 0;
    o.noResults = (options & kOptNoResults) != 0;
    o.stubsOnly = stubsOnly;
    o.onlyIfExists = onlyIfExists;
    o.doNotOverwrite = doNotOverwrite;
    o.deleteFirst = deleteFirst;
    return o;
  }
};

enum class FsOverwriteVerdict {
  Restore,       // the item is written
  KeepAbsent,    // only-if-exists, and nothing is there
  KeepExisting,  // the job overwrites nothing, and something is there
  KeepNewer,     // what is there is as new as the backup copy (or stubs only refused it)
};

// One item against what is at its destination. `existing` is the lstat of the destination
// (null: nothing there); `mtime` and `ctime` are the backup copy's.
inline FsOverwriteVerdict FsRestoreOverwriteDecision(const FsOverwriteOptions& job, bool isDir,
                                                     const struct stat* existing,
                                                     unsigned long long mtime,
                                                     unsigned long long ctime) {
  if (!job.stubsOnly && job.onlyIfExists && existing == nullptr && !job.noResults) {
    return FsOverwriteVerdict::KeepAbsent;
  }
  // Nothing of anyone's: the item the cut restore was making.
  if (!isDir && existing != nullptr && FsRestoreLeftByCutRestore(*existing)) {
    return FsOverwriteVerdict::Restore;
  }
  if (!job.stubsOnly && job.doNotOverwrite && !isDir && existing != nullptr) {
    return FsOverwriteVerdict::KeepExisting;
  }
  const bool asNew = existing != nullptr && FsRestoreExistingIsAsNew(*existing, mtime, ctime);
  if (!isDir && !job.overwrite && (job.stubsOnly || asNew)) return FsOverwriteVerdict::KeepNewer;
  return FsOverwriteVerdict::Restore;
}

// Whether the old entry is removed before the new one is made: only for an item the rule lets
// through, never for a folder, and never for one that is kept.
inline bool FsRestoreRemovesOldFirst(const FsOverwriteOptions& job, FsOverwriteVerdict verdict,
                                     bool isDir, const struct stat* existing) {
  return job.deleteFirst && verdict == FsOverwriteVerdict::Restore && !isDir &&
         existing != nullptr && !S_ISDIR(existing->st_mode);
}
