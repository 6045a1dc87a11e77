// Seek forwarding: the controller's seek arrays go to the storage side, the version-10 forms
// first through the restore-optimisation decision and converted to the older form, with a credit
// that bounds the arrays in flight. Every so many forwarded arrays a seek marker follows; the
// storage side's probe replies (reader thread) raise the credit, and once the arrays sent reach
// it the process thread stops taking control messages until it is raised again (the pump).
//
// Every operation here runs on the process thread.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "FSRMessageTypes.h"
#include "FSRRecords.h"
#include "FclIdentity.h"
#include "FclPerfCounters.h"
#include "FclRestore.h"
#include "FclRestoreCodes.h"
#include "FclRestoreUNIX.h"
#include "FsRestoreArchive.h"
#include "FsRestoreObjectsFactory.h"
#include "FsRestoreStatistics.h"
#include "SeekDecisionBase.h"
#include "archive/ExtentNameConverter.h"
#include "foundation/FXString.h"
#include "jobs/KYJobClient.h"
#include "log/LogWriter.h"
#include "messaging/kysDatabuf.h"

namespace {

// Length declared with a forwarded seek array (the array record; the layer encodes the entries).
constexpr unsigned long kSeekArrayDeclaredLength = 16;
// Length declared with a seek marker.
constexpr unsigned long kSeekMarkerDeclaredLength = sizeof(FSRProbeRstHead);

// Version-10 entry flags of extent items.
constexpr unsigned long long kFlagExtentItem = 0x1000;
constexpr unsigned long long kFlagExtentNoDecision = 0x800;

// Reasons recorded for dropped entries.

// Tag of the decision timing in the performance counters.
const char kSeekTag[] = "FclRestore::MakeSeekOptimizationDecision";
// Performance counter of the decision call.
constexpr int kPerfSeekDecision = 18;
// Version-10 entry flag of a delete to replay in a sync restore.
constexpr unsigned long long kFlagDelete = 0x200;
constexpr unsigned long long kFlagDirectory = 0x4;
// Flag of an entry whose successor has the same offset.
constexpr unsigned long long kFlagPreHeaderHold = 0x100;
// Length declared with a version-10 array forwarded unchanged.
constexpr unsigned long kSeekArray10DeclaredLength = 16;

// One item of a converted array: the name and size its result is recorded under when the
// forward fails.
struct ConvertedItem {
  const char* path;         // entry path without one leading backslash (in the received message)
  unsigned long long size;  // entry size
};
// The items of the converted array being forwarded (process thread), in entry order; null
// while an array of the older form is forwarded.
thread_local const std::vector<ConvertedItem>* t_convertedItems = nullptr;

// Cache-database moniker at the start of a seek path.
const char kCacheDbMoniker[] = "/%CACHEDB%/";
constexpr std::size_t kCacheDbMonikerLength = sizeof kCacheDbMoniker - 1;

const char* textOr(const char* text) { return text ? text : "unavailable"; }

// The path as recorded for a dropped item: without one leading backslash.
const char* withoutLeadingBackslash(const char* path) {
  if (!path) return "";
  return path[0] == '\\' ? path + 1 : path;
}

// An array whose count announces entries it does not carry cannot be read or forwarded.
template <class Array>
bool isMalformed(const Array* array) {
  return array == nullptr || (array->count != 0 && array->entries == nullptr);
}

// A malformed array would lose the items it names without a trace: the job ends.
void failMalformedArray(FclRestore& session, const char* form, const void* array,
                        unsigned int count) {
  KY_LOG_ERROR(session.logJobId(),
               "Malformed seek array (%s): %u entries announced, %s; ending the restore", form,
               count, array ? "none carried" : "no array");
  session.failJob("Restore: a malformed seek message was received from the controller");
}

// The items of an array that did not reach the storage side: each is recorded as failed, under
// its path when the array was converted from a version-10 form, else under its link name or
// offset.
void failUnforwardedItems(FclRestore& session, const FSRSeekArchiveArray* record) {
  KY_LOG_ERROR(session.logJobId(),
               "Failed to forward a seek array of %u entries to the storage side; its items fail",
               record->count);
  const std::vector<ConvertedItem>* items = t_convertedItems;
  const bool named = items && items->size() == record->count;
  for (uint32_t i = 0; i < record->count; ++i) {
    if (named) {
      session.UpdateStatistics((*items)[i].path, kErrGeneral, (*items)[i].size, 0, nullptr);
      continue;
    }
    const FSRSeekArchive& e = record->entries[i];
    char label[64];
    std::snprintf(label, sizeof label, "<archive offset %llu>",
                  static_cast<unsigned long long>(e.offset));
    session.UpdateStatistics(e.linkName && *e.linkName ? e.linkName : label, kErrGeneral, 0, 0,
                             nullptr);
  }
}

// True when entry `i` of a forwarded array is asked for with the one before it: that one is
// held for it, at the same offset.
bool askedWithPrevious(const FSRSeekArchiveArray* record, uint32_t i) {
  return i > 0 && (record->entries[i - 1].flags & kFlagPreHeaderHold) &&
         record->entries[i - 1].offset == record->entries[i].offset;
}

// The items of a forwarded array, as the job asked for them: their path when the array was
// converted from a version-10 form, else their link name (or nothing); an entry held for the
// next one at the same offset asks for one item with it.
std::vector<FclAskedItems::Item> askedItemsOf(const FSRSeekArchiveArray* record,
                                              uint64_t generation) {
  std::vector<FclAskedItems::Item> out;
  out.reserve(record->count);
  const std::vector<ConvertedItem>* items = t_convertedItems;
  const bool named = items && items->size() == record->count;
  for (uint32_t i = 0; i < record->count; ++i) {
    if (askedWithPrevious(record, i)) continue;
    FclAskedItems::Item& item = out.emplace_back();
    item.generation = generation;
    item.offset = record->entries[i].offset;
    if (named) {
      item.path = (*items)[i].path ? (*items)[i].path : "";
      item.size = (*items)[i].size;
    }
  }
  return out;
}

// Proxy-client destinations: forwards the first `n` pending entries as one array of the older
// form, then frees their texts and clears their slots.
bool flushPendingSeeks(FclRestore& session, uint32_t n) {
  FSRSeekArchiveArray& pending = session.m_internal->GetPendingSeeks();
  KY_LOG(3, session.logJobId(), "Sending %u seek messages to VT", n);
  FSRSeekArchiveArray batch;
  batch.count = n;
  batch.entries = pending.entries;
  const bool result = session.OnMsgSeekToOffset(&batch);
  for (uint32_t i = 0; i < n; ++i) {
    std::free(pending.entries[i].linkName);
    pending.entries[i] = FSRSeekArchive();
  }
  return result;
}

// Proxy-client destinations: while the archive reader is not in use the array goes to the
// storage side as it came; otherwise its entries join the pending batch, which is forwarded in
// batches of the capacity. The decision is not asked.
template <class Array>
bool forwardForProxyDestination(FclRestore& session, Array* array, unsigned long type) {
  const unsigned long long job = session.logJobId();
  if (session.m_archive && !session.m_archive->isKYArchive()) {
    kysDatabuf forward(reinterpret_cast<char*>(array), kSeekArray10DeclaredLength);
    return session.sendMsgToRestoreHead(type, &forward) != 0;
  }
  FSRSeekArchiveArray& pending = session.m_internal->GetPendingSeeks();
  const uint32_t capacity = static_cast<uint32_t>(session.m_internal->GetPendingSeeksCapacity());
  if (!pending.entries) {
    KY_LOG_ERROR(job, "No pending seek batch for a proxy-client destination");
    return false;
  }
  for (uint32_t i = 0; i < array->count; ++i) {
    const auto& entry = array->entries[i];
    const uint32_t n = pending.count;
    FSRSeekArchive& slot = pending.entries[n];
    slot.offset = entry.offset;
    slot.passThrough = entry.passThrough;
    slot.version = entry.version;
    slot.flags = entry.flags;
    slot.linkName = nullptr;
    if (entry.linkName) {
      char* text = nullptr;
      if (asprintf(&text, "%s?%lu", entry.linkName, static_cast<unsigned long>(entry.mtime)) >= 0) {
        slot.linkName = text;
      }
    }
    KY_LOG(3, job, "Processing offset [%llu:%04llX:%s] seekBuffer_len:%u",
           static_cast<unsigned long long>(slot.offset),
           static_cast<unsigned long long>(slot.flags), textOr(slot.linkName), n);
    if (n > 0 && pending.entries[n - 1].offset == slot.offset) {
      FSRSeekArchive& previous = pending.entries[n - 1];
      previous.flags |= kFlagPreHeaderHold;
      KY_LOG(0, job, "Adding SEEK_ARCHIVE_PRE_HDR_HOLD flag. [%llu:%04llX:%s]",
             static_cast<unsigned long long>(previous.offset),
             static_cast<unsigned long long>(previous.flags), textOr(previous.linkName));
    }
    if (n < capacity) {
      pending.count = n + 1;
      continue;
    }
    // The batch is full: it goes, and the entry that arrived in the spare slot starts the next.
    pending.count = n;
    if (!flushPendingSeeks(session, n)) {
      std::free(pending.entries[n].linkName);
      pending.entries[n] = FSRSeekArchive();
      pending.count = 0;
      return false;
    }
    pending.entries[0] = pending.entries[n];
    pending.entries[n] = FSRSeekArchive();
    pending.count = 1;
  }
  return true;
}

// The change time that only the V2 form carries.
uint64_t changeTimeOf(const FSRSeekArchive_10*) { return 0; }
uint64_t changeTimeOf(const FSRSeekArchive_10_V2* entry) { return entry->ctime; }

// The decision's outcome for one entry of either version-10 form (kept or recorded as skipped).
template <class Entry>
bool decide(FclRestore& session, Entry* entry, bool withChangeTime) {
  SeekDecisionBase* decision = session.m_seekDecision;
  if (!decision || !decision->isSeekOptimizationAvailable() ||
      (entry->flags & kFlagExtentNoDecision)) {
    return true;
  }
  const char* path = entry->path ? entry->path : "";
  FclPerfScope decisionTime(session, kSeekTag, kPerfSeekDecision);
  int keep = 0;
  if (withChangeTime) {
    keep = decision->shouldFileBeRestored(path, static_cast<unsigned long>(entry->mtime),
                                          entry->flags, static_cast<unsigned long>(entry->version),
                                          static_cast<unsigned long>(changeTimeOf(entry)));
  } else {
    keep = decision->shouldFileBeRestored(path, static_cast<unsigned long>(entry->mtime),
                                          entry->flags, static_cast<unsigned long>(entry->version));
  }
  decisionTime.stop(0);
  if (keep != 0) return true;
  // A file left out may be the container of the extents that follow it.
  if (!(entry->flags & kFlagDirectory)) {
    session.m_containerLeftOut = withoutLeadingBackslash(entry->path);
  }
  std::string restored;
  decision->GetRestoredPath(restored);
  const std::string recorded =
      restored.empty() ? std::string(withoutLeadingBackslash(entry->path)) : restored;
  session.UpdateStatistics(recorded.c_str(), decision->GetSkipReason(), entry->size, 0, nullptr);
  return false;
}

// After a stop nothing more is asked of the storage side and no delete is replayed: each entry
// that was still waiting is named as not reached.
template <class Array>
void failEntriesAfterStop(FclRestore& session, const Array* array) {
  std::vector<FclAskedItems::Item> left;
  left.reserve(array->count);
  for (uint32_t i = 0; i < array->count; ++i) {
    FclAskedItems::Item item;
    item.offset = array->entries[i].offset;
    item.path = array->entries[i].path ? withoutLeadingBackslash(array->entries[i].path) : "";
    item.size = array->entries[i].size;
    left.push_back(item);
  }
  session.failAskedItems(left, kErrStoppedBefore, "the job was stopped before it came");
}

// The restart point counts every entry, whatever the decision leaves of them. Below it, the
// decision (when there is one) still looks at each item: what the earlier run left whole at
// its destination is settled there, anything else is asked for again, so a record that ran
// ahead of what reached the disk never loses an item. Without a decision the record is taken
// at its word and each item is recorded as the earlier run's: true then, with `converted` (of
// the array's count) used to settle them.
template <class Array>
bool settledByRestartPoint(FclRestore& session, unsigned long long job, const Array* array,
                           FSRSeekArchive* converted) {
  const uint32_t count = array->count;
  const bool decides =
      session.m_seekDecision && session.m_seekDecision->isSeekOptimizationAvailable();
  if (!decides) {
    std::vector<ConvertedItem> named;
    FSRSeekArchive* entries = converted;
    for (uint32_t i = 0; i < count; ++i) {
      entries[i].offset = array->entries[i].offset;
      entries[i].flags = array->entries[i].flags;
      named.push_back({withoutLeadingBackslash(array->entries[i].path), array->entries[i].size});
    }
    FSRSeekArchiveArray settled;
    settled.count = count;
    settled.entries = entries;
    t_convertedItems = &named;
    session.settleByRestartPoint(&settled);
    t_convertedItems = nullptr;
    return true;
  }
  KY_LOG(1, job, "The items of this seek array are looked for where the earlier run left them");
  return false;
}

// Extent items cannot be validated or restored to cloud: true when the entry is one of those,
// recorded and dropped.
template <class Entry>
bool droppedAsExtent(FclRestore& session, unsigned long long job, const Entry* entry) {
  if (!((entry->flags & (kFlagExtentItem | kFlagExtentNoDecision)) &&
        ((session.m_factory && session.m_factory->getValidateOnlyOption()) ||
         session.IsCloudRestore()))) {
    return false;
  }
  const bool toCloud = session.IsCloudRestore();
  if (toCloud) {
    KY_LOG(0, job, "Files backed up as extents cannot be currently restored to cloud. skipping[%s]",
           textOr(entry->path));
  }
  const int code = static_cast<int>(toCloud ? kErrGeneral : kErrExtentValidateOnly);
  const char* path = entry->path ? entry->path : "";
  if (entry->flags & kFlagExtentItem) {
    session.UpdateStatistics(path, code, entry->size, 0, nullptr);
  } else {
    // Not the reader's item: its sizes and the skip flag must not reach the reader's.
    if (session.m_stats) {
      session.recordResultOffReader(path, code, entry->size, 0, true, nullptr,
                                    std::string("Extent"));
    }
  }
  return true;
}

// A cache-database moniker makes this a partial cache-database restore, once per session.
template <class Entry>
void noteCacheDbMoniker(FclRestore& session, unsigned long long job, const Entry* entry) {
  if (session.m_internal && !session.m_internal->IsCacheDBRestore() && entry->path &&
      std::strncmp(entry->path, "/%", 2) == 0 && std::strlen(entry->path) > kCacheDbMonikerLength &&
      strncasecmp(entry->path, kCacheDbMoniker, kCacheDbMonikerLength) == 0) {
    session.m_internal->SetCacheDBRestore(true);
    KY_LOG(0, job, "Found CACHEDB MONIKER in seek Path, this IS PARTIAL Cache DB Restore");
  }
}

// A delete of a sync restore is replayed here and never forwarded. False when the thread cannot
// return to the service's ids afterwards: the job has failed and is ending.
template <class Entry>
bool replaySyncDelete(FclRestore& session, unsigned long long job, const Entry* entry) {
  // An impersonated restore deletes as its restore user, on this thread for this call
  // only: what that user could not remove stays, and the delete fails with its cause.
  int code = 0;
  std::string cause;
  {
    std::unique_ptr<KyScopedThreadIds> identity;
    if (session.m_impersonating) {
      identity = std::make_unique<KyScopedThreadIds>(fclRestoreUserIds());
      if (identity->error() != 0) {
        KY_LOG_ERROR(job, "Not deleting [%s]: switching to the restore user uid [%d] failed: %s",
                     entry->path ? entry->path : "", static_cast<int>(uPwd.pw_uid),
                     std::strerror(identity->error()));
        code = static_cast<int>(SKIP_REASON_DELETE_FAILED);
        cause = std::string("switching to the restore user failed: ") +
                std::strerror(identity->error());
      }
    }
    if (code == 0) {
      session.m_seekDecision->ProcessDelete(entry->path ? entry->path : "", entry->flags);
      code = static_cast<int>(session.m_seekDecision->GetSkipReason());
      cause = session.m_seekDecision->GetDeleteCause();
    }
    if (identity) {
      if (const int back = identity->restore()) {
        // The thread cannot return to the service's ids: nothing more of this job may run on
        // it.
        KY_LOG_ERROR(job, "switching back from the restore user failed: %s", std::strerror(back));
        session.failJob("Restore: Error impersonating as user.", kErrImpersonate);
        session.terminateOnFatalError();
        return false;
      }
    }
  }
  // A delete not carried out is said with its cause.
  session.recordResultOffReader(withoutLeadingBackslash(entry->path), code, entry->size, 0, false,
                                nullptr, std::string(), cause);
  return true;
}

// True when the entry is an iPhoto smart-content entry that is no item: settled by the seek.
template <class Entry>
bool settledAsSmartContent(FclRestore& session, const Entry* entry) {
  if (entry->path && session.m_internal) {
    std::string rest;
    bool isItem = false;
    if (session.m_internal->IsIphotoSmartContent(entry->path, rest, isItem) && !isItem) {
      session.UpdateStatistics(withoutLeadingBackslash(entry->path), kResultSettledBySeek,
                               entry->size, 0, nullptr);
      return true;
    }
  }
  return false;
}

// The extents of a container file that the decision left out (it is at its destination,
// unchanged, and has its result) are not asked for either: without their container they
// could not be restored. True for such an extent.
template <class Entry>
bool extentOfLeftOutContainer(FclRestore& session, unsigned long long job, const Entry* entry) {
  if (entry->path && !session.m_containerLeftOut.empty()) {
    std::string container;
    unsigned long long number = 0;
    if (ExtentNameConverter::GetFileNameAndExtentNumber(withoutLeadingBackslash(entry->path),
                                                        container, number)) {
      FXString::TrimRight(container, "/");
      if (container == session.m_containerLeftOut) {
        KY_LOG(3, job, "Extent %llu of [%s], which is left out, is not asked for", number,
               container.c_str());
        return true;
      }
    }
  }
  return false;
}

// What becomes of one entry of a version-10 array before the decision.
enum class EntryFate {
  kAsk,      // it goes on to the decision
  kDropped,  // it is settled here and not forwarded
  kEndJob,   // the job has failed: nothing more is forwarded
};

// The steps an entry goes through before the decision, in order: the extents that cannot be
// restored here, the cache-database moniker, the deletes of a sync restore, the smart content
// that is no item, and the extents of a container left out.
template <class Entry>
EntryFate screenEntry(FclRestore& session, unsigned long long job, const Entry* entry) {
  KY_LOG(3, job,
         "Processing seek message (offset, flags, ver, path, linkname) [%llu:%04llX:%lu:%s:%s]",
         static_cast<unsigned long long>(entry->offset),
         static_cast<unsigned long long>(entry->flags), static_cast<unsigned long>(entry->version),
         textOr(entry->path), textOr(entry->linkName));
  if (droppedAsExtent(session, job, entry)) return EntryFate::kDropped;
  noteCacheDbMoniker(session, job, entry);
  if (session.IsSyncRestore() && session.m_seekDecision && (entry->flags & kFlagDelete)) {
    return replaySyncDelete(session, job, entry) ? EntryFate::kDropped : EntryFate::kEndJob;
  }
  if (settledAsSmartContent(session, entry)) return EntryFate::kDropped;
  if (extentOfLeftOutContainer(session, job, entry)) return EntryFate::kDropped;
  return EntryFate::kAsk;
}

// A pre-header hold says the next entry has the same offset. When the entry after a held one
// was dropped, the hold must not be forwarded as it came: it would name the wrong successor,
// or one that never comes. A hold on the array's last entry speaks of the next array.
// `keptFrom` holds the received index of each of the `kept` converted entries, of `count`.
void clearOrphanedHolds(unsigned long long job, FSRSeekArchive* converted, uint32_t kept,
                        const std::vector<uint32_t>& keptFrom, uint32_t count) {
  for (uint32_t k = 0; k < kept; ++k) {
    FSRSeekArchive& out = converted[k];
    if (!(out.flags & kFlagPreHeaderHold)) continue;
    const bool partnerKept =
        k + 1 < kept ? converted[k + 1].offset == out.offset : keptFrom[k] + 1 == count;
    if (!partnerKept) {
      KY_LOG(3, job,
             "Clearing SEEK_ARCHIVE_PRE_HDR_HOLD of offset [%llu]: its successor was dropped",
             static_cast<unsigned long long>(out.offset));
      out.flags &= ~kFlagPreHeaderHold;
    }
  }
}

// Converts a version-10 array to the older form, dropping the entries that need no seek, and
// forwards what is left through OnMsgSeekToOffset.
template <class Array>
bool OnMsgSeekToOffsetTemplate(FclRestore& session, Array* array) {
  const unsigned long long job = session.logJobId();
  if (session.m_archiveOpen) session.noteSeekArray();
  if (array->count == 0) return true;

  if (session.m_stopReceived && session.tracksAskedItems()) {
    failEntriesAfterStop(session, array);
    return true;
  }

  const uint32_t count = array->count;
  FSRSeekArchive* converted = new (std::nothrow) FSRSeekArchive[count]();
  if (!converted) {
    KY_LOG_ERROR(job, "Not enough memory available while processing the seek offset message (10).");
    if (session.m_jobClientReady && session.m_rstJobClient) {
      session.m_rstJobClient->setPendingCause(kErrNoMemory, nullptr, false, 300);
    }
    session.terminateOnFatalError();
    return false;
  }

  if (session.m_archiveOpen && session.belowRestartPoint(count) &&
      settledByRestartPoint(session, job, array, converted)) {
    delete[] converted;
    return false;
  }

  uint32_t kept = 0;
  std::vector<ConvertedItem> items;
  items.reserve(count);
  std::vector<uint32_t> keptFrom;  // the received index of each converted entry
  keptFrom.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    auto* entry = &array->entries[i];
    const EntryFate fate = screenEntry(session, job, entry);
    if (fate == EntryFate::kEndJob) {
      delete[] converted;
      return false;
    }
    if (fate == EntryFate::kDropped) continue;
    if (!session.MakeSeekOptimizationDecision(entry)) continue;
    // The texts are not copied: the received message outlives this handler's forward.
    items.push_back({withoutLeadingBackslash(entry->path), entry->size});
    FSRSeekArchive& out = converted[kept++];
    out.offset = entry->offset;
    out.passThrough = entry->passThrough;
    out.version = entry->version;
    out.linkName = entry->linkName;
    out.flags = entry->flags;
    keptFrom.push_back(i);
  }
  clearOrphanedHolds(job, converted, kept, keptFrom, count);

  if (kept == 0) {
    KY_LOG(1, job, "Nothing needs to be restored, per the seek message.");
    delete[] converted;
    return true;
  }
  KY_LOG(5, job, "converted %d to FSR_MSG_SEEK_TO_OFFSET", static_cast<int>(kept));
  FSRSeekArchiveArray forward;
  forward.count = kept;
  forward.entries = converted;
  t_convertedItems = &items;
  const bool result = session.OnMsgSeekToOffset(&forward);
  t_convertedItems = nullptr;
  delete[] converted;
  return result;
}

}  // namespace

bool FclRestore::OnMsgSeekToOffset(FSRSeekArchiveArray* record) {
  const unsigned long long job = logJobId();
  if (isMalformed(record)) {
    failMalformedArray(*this, "FSR_MSG_SEEK_TO_OFFSET", record, record ? record->count : 0);
    return false;
  }

  // After a stop nothing more is asked of the storage side: each item of an array that was
  // still waiting is named as not reached.
  if (m_stopReceived && tracksAskedItems()) {
    failAskedItems(askedItemsOf(record, 0), kErrStoppedBefore,
                   "the job was stopped before it came");
    return true;
  }

  if (!m_archiveOpen) {
    if (m_failOnSeekFailure) {
      KY_LOG_ERROR(job,
                   "Failing the restore as the option to Fail on Failure is selected and archive "
                   "file is not opened as expected.");
      terminateOnFatalError();
    }
    KY_LOG(0, job, "Ignoring Seek message because no archive file is open");
    // Each item asked for is named, not only counted: no archive could bring it.
    if (tracksAskedItems()) {
      failAskedItems(
          askedItemsOf(record, 0), kErrNotInStream, "its archive file could not be opened",
          "its archive file " + std::to_string(m_unopenedArchiveFileId) + " could not be opened");
    } else if (m_stats) {
      for (uint32_t i = 0; i < record->count; ++i) m_stats->fileFailed();
    }
    return true;
  }

  noteSeekArray();
  // A converted array was counted whole, before the decision left items out of it.
  if (t_convertedItems == nullptr && belowRestartPoint(record->count)) {
    settleByRestartPoint(record);
    return false;
  }

  for (uint32_t i = 0; i < record->count; ++i) {
    const FSRSeekArchive& e = record->entries[i];
    KY_LOG(5, job, "FSR_MSG_SEEK_TO_OFFSET [%llu:%llu:%lu:%04llX:%s]",
           static_cast<unsigned long long>(e.offset),
           static_cast<unsigned long long>(e.passThrough), static_cast<unsigned long>(e.version),
           static_cast<unsigned long long>(e.flags), textOr(e.linkName));
  }

  // A forward that fails is not retried and still counts: the credit follows the controller's
  // arrays, not the storage side's answers. Its items never reach the storage side, so each is
  // recorded as failed rather than left to look sent.
  kysDatabuf forward(reinterpret_cast<char*>(record), kSeekArrayDeclaredLength);
  // The items are noted as asked for before they can arrive, so the reader finds them.
  const uint64_t generation = m_archiveGeneration.load();
  bool added = false;
  if (tracksAskedItems()) {
    std::vector<FclAskedItems::Item> asked = askedItemsOf(record, generation);
    added = !asked.empty();
    if (added) m_askedItems.add(std::move(asked));
  }
  const bool forwarded = sendMsgToRestoreHead(FSR_MSG_SEEK_TO_OFFSET, &forward) != 0;
  if (forwarded) m_seekSentThisOpen = true;
  if (!forwarded) {
    for (uint32_t i = 0; added && i < record->count; ++i) {
      if (askedWithPrevious(record, i)) continue;
      FclAskedItems::Item taken;
      (void)m_askedItems.take(generation, record->entries[i].offset, taken);
    }
    failUnforwardedItems(*this, record);
  }

  const int sent = m_internal->IncrementSeeksSent();
  const int interval = m_internal->GetSeekMarkerInterval();
  if (interval > 0 && sent % interval == 0) SendSeekMarker(sent);
  const int allowed = m_internal->GetSeeksAllowed();
  // After a stop no credit comes back: the process thread must stay free for the restore end.
  if (sent >= allowed && !m_stopReceived) {
    KY_LOG(0, job, "Suspending seek forwarding, seeks sent=%d, seeks allowed=%d", sent, allowed);
    m_internal->SuspendRestoreMessageProcessor(RESTORE_MSG_PROCESSOR_SUSPEND_REASON_FLAG);
  }
  return forwarded;
}

bool FclRestore::belowRestartPoint(uint32_t count) {
  m_curFileNum += count;
  if (!m_factory || !(m_factory->getOptions() & kOptRestarted) ||
      static_cast<unsigned long long>(m_curFileNum) >= getRestartFileNum()) {
    return false;
  }
  KY_LOG(0, logJobId(), "Current file number = %ld < restart file number = %ld",
         static_cast<long>(m_curFileNum), static_cast<long>(getRestartFileNum()));
  return true;
}

void FclRestore::settleByRestartPoint(const FSRSeekArchiveArray* record) {
  // One result per item asked for: an entry held for the next one at its offset asks with it.
  for (const FclAskedItems::Item& item : askedItemsOf(record, 0)) {
    std::string name = item.path;
    if (name.empty()) {
      char label[64];
      std::snprintf(label, sizeof label, "<archive offset %llu>",
                    static_cast<unsigned long long>(item.offset));
      name = label;
    }
    UpdateStatistics(name.c_str(), static_cast<int>(kResultRestoredEarlier), item.size, 0, nullptr);
  }
}

void FclRestore::noteSeekArray() {
  m_seekArrayThisOpen = true;
  if (tracksAskedItems()) m_askedItems.track(m_archiveGeneration.load());
}

void FclRestore::sendNoSeekLeft() {
  // After a stop the storage side has ended the archive already.
  if (!m_seekArrayThisOpen || m_seekSentThisOpen || m_stopReceived) return;
  KY_LOG(1, logJobId(),
         "No item of this archive file needs its data: the storage side is asked for none");
  FSRSeekArchiveArray none;
  none.count = 0;
  none.entries = nullptr;
  kysDatabuf forward(reinterpret_cast<char*>(&none), kSeekArrayDeclaredLength);
  if (sendMsgToRestoreHead(FSR_MSG_SEEK_TO_OFFSET, &forward) != 0) {
    m_seekSentThisOpen = true;
  } else {
    KY_LOG_ERROR(logJobId(),
                 "Failed to tell the storage side that no item of the archive is "
                 "wanted; it may stream the archive file, whose items are dropped");
  }
}

bool FclRestore::OnMsgSeekToOffset10(FSRSeekArchiveArray_10* record) {
  if (isMalformed(record)) {
    failMalformedArray(*this, "FSR_MSG_SEEK_TO_OFFSET_10", record, record ? record->count : 0);
    return false;
  }
  if (isProxyClientDestination()) {
    return forwardForProxyDestination(*this, record, FSR_MSG_SEEK_TO_OFFSET_10);
  }
  return OnMsgSeekToOffsetTemplate(*this, record);
}

bool FclRestore::OnMsgSeekToOffset10V2(FSRSeekArchiveArray_10_V2* record) {
  if (isMalformed(record)) {
    failMalformedArray(*this, "FSR_MSG_SEEK_TO_OFFSET_10_V2", record, record ? record->count : 0);
    return false;
  }
  // An array with extra seek information keeps its own form: its entries are longer.
  if (isProxyClientDestination()) {
    return forwardForProxyDestination(*this, record, FSR_MSG_SEEK_TO_OFFSET_10_V2);
  }
  return OnMsgSeekToOffsetTemplate(*this, record);
}

// Entries of the older form carry no path to decide on: they are always kept.
int FclRestore::MakeSeekOptimizationDecision(FSRSeekArchive*) { return 1; }

int FclRestore::MakeSeekOptimizationDecision(FSRSeekArchive_10* entry) {
  return decide(*this, entry, false) ? 1 : 0;
}

int FclRestore::MakeSeekOptimizationDecision(FSRSeekArchive_10_V2* entry) {
  KY_LOG(5, logJobId(), "Using extra seek informations for seek optimization [%lu:%lu:%llu]",
         static_cast<unsigned long>(entry->ctime), static_cast<unsigned long>(entry->word11),
         static_cast<unsigned long long>(entry->word12));
  return decide(*this, entry, true) ? 1 : 0;
}

bool FclRestore::FlushPendingProxySeeks() {
  if (!m_internal) return true;
  const uint32_t n = m_internal->GetPendingSeeks().count;
  if (n == 0 || !m_internal->GetPendingSeeks().entries) return true;
  m_internal->GetPendingSeeks().count = 0;
  return flushPendingSeeks(*this, n);
}

int FclRestore::SendSeekMarker(int numMsgs) {
  FSRProbeRstHead marker;
  marker.numMsgs = numMsgs;
  marker.flags = 1;
  KY_LOG(0, logJobId(), "Sending seek marker, num-msgs=%d", numMsgs);
  kysDatabuf buffer(reinterpret_cast<char*>(&marker), kSeekMarkerDeclaredLength);
  if (!sendMsgToRestoreHead(FSR_MSG_SEEK_MARKER, &buffer)) {
    KY_LOG_ERROR(logJobId(), "Failed to send seek marker, num-msgs=%d", numMsgs);
    return 0;
  }
  return 1;
}
