// Plain small files put on disk by the file threads (KyFilePool), and the order of results.
//
// The reader takes every decision about an item as before; a plain small file's object leaves
// its file deferred (its folder resolved, its owner, mode, data and times kept), and at the
// item's end the reader hands it to the pool and goes on with the next item. The item's result
// is recorded when its thread is through with it: success once the file is at its name, else
// the failure with its "call(path): reason".
//
// Results keep the stream's order: while a file handed over is not done, every later result
// (of the reader's items, or of the process thread's) waits behind it, so the results file, the
// statistics and the restart count never count an item before an earlier one is on disk. The
// reader records what is done at each item's end and waits for every file at the end of its
// archive, a full destination and a stop; an item whose name was handed over and is not done yet
// waits for it before its own decisions (FsRestoreUnixObject::openObject). The pool and the
// results waiting are the session's FclFileHandover, which holds them under its own lock.
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "FclRestore.h"
#include "FclRestoreCodes.h"
#include "FclRestoreItemCodes.h"
#include "FclRestoreUNIX.h"
#include "FsRestoreObject.h"
#include "FsRestoreObjectsFactory.h"
#include "FsRestoreStatistics.h"
#include "auto_lock.h"
#include "fs/KyFilePool.h"
#include "fs/KyItemEntry.h"
#include "log/LogWriter.h"

KyFilePool* FclRestore::filePool() {
  if (!g_fclOnReaderThread || m_impersonating) return nullptr;
  return m_fileHandover.pool(logJobId());
}

FsRestoreObject* FclRestore::objectTakingData(std::size_t length) {
  if (!g_fclOnReaderThread || length > static_cast<std::size_t>(INT_MAX)) return nullptr;
  kyReaderThread.assertOnThread();
  // Only where the buffer's data goes to the current object's writeData as it is (see
  // OnBufferPlData).
  FsRestoreObject* const object = m_restoreObject;
  const bool writes = object != nullptr && m_restoreObjectOpen && !m_ignoreData && !m_phonyName &&
                      m_optHdrExpected == 0 && !(m_delayedOpen && !m_savedOptHdr.empty()) &&
                      !IsDistributedTimestampRestore();
  return writes ? object : nullptr;
}

void FclRestore::readerIdle() {
  if (g_fclOnReaderThread) m_fileHandover.passHeld();
}

KyFilePool* FclRestore::filePoolForItem(bool severalNames) {
  // A hard-link group's members wait for their leader's file (settleHardLinkLeader); a member
  // that continues a group is linked, not written; an iPhoto image is copied by the next
  // pre-header, which reads it from disk; a restore to a virtual machine or a Vallow drive
  // carries the file on at its end; a timestamp-only restore writes nothing.
  if (m_phonyName || m_hardLink.groupInProgress || m_hlRestoreObject != nullptr ||
      IsHlinkBaseFile() || IsIphotoFileRestore() || IsDistributedTimestampRestore()) {
    return nullptr;
  }
  if (m_internal && (m_internal->IsRestoreToVMRequested() || m_internal->IsVallowRestore() ||
                     m_internal->IsSyncRestore())) {
    return nullptr;
  }
  if (severalNames && m_severalNamesOnReader > 0) {
    --m_severalNamesOnReader;
    return nullptr;
  }
  return filePool();
}

void FclRestore::waitForHandedFile(const KyFilePool::Outcome& outcome) {
  if (outcome.done()) return;
  // Waiting empties the pool, each time: a tree whose later names come right after their first
  // names is faster with those made here.
  constexpr unsigned kSeveralNamesOnReader = 1024;
  if (m_severalNamesOnReader == 0) {
    KY_LOG(3, logJobId(),
           "A later name came before the file threads made its first; the next %u files of "
           "several names are made by the reader",
           kSeveralNamesOnReader);
  }
  m_severalNamesOnReader = kSeveralNamesOnReader;
  if (KyFilePool* pool = filePool()) pool->waitAll();
}

std::shared_ptr<const KyFilePool::Outcome> FclRestore::handOverFile(
    std::string path, std::shared_ptr<KyItemEntry> entry) {
  KyFilePool* pool = filePool();
  const unsigned long long size = m_curFileSize;
  const unsigned long long compressedSize = m_curCompSize;
  // The sizes go with the file's result: the next result the reader records (a folder's, at
  // its end) must not be counted with them.
  if (m_stats) m_stats->setCurrSizes({0, 0});
  if (pool == nullptr) {
    // Not reached: only an object the pool was offered to defers its file.
    entry->abandon();
    HandleRestoreFileUpdate(path.c_str(), static_cast<int>(kErrGeneral), nullptr, "");
    return nullptr;
  }
  return m_fileHandover.hand(std::move(path), typedSuffixOf(m_restoreObject), std::move(entry),
                             size, compressedSize);
}

void FclRestore::recordInOrder(ResultToRecord&& result) {
  if (m_fileHandover.holdBehind(result)) return;
  applyResult(result);
}

void FclRestore::settleHandedOverFiles(bool wait) {
  // Without waiting, nothing is recorded while the front file is on its way: the results and
  // statistics locks are not taken for nothing at each item's end.
  if (!(wait ? m_fileHandover.anyWaiting() : m_fileHandover.anyDue())) return;
  if (wait) m_fileHandover.waitForFiles();
  std::string fullAt;  // a file the destination had no room for
  {
    // The locks in the order a result off the reader takes them: results, statistics, then
    // the order lock, which recordDone takes.
    FXLockableResource* const resultLock = m_internal ? &m_internal->GetResultLock() : nullptr;
    auto_lock results(resultLock, true);
    FsRestoreStatistics::Hold statistics(m_stats);
    m_fileHandover.recordDone(
        resultLock, m_stats, [this](const ResultToRecord& ready) { applyResult(ready); },
        [this, &fullAt](const FclFileHandover::DoneFile& done) {
          const int itemCode = FclFileHandover::itemCodeOf(done.error);
          if (done.error != 0) {
            KY_LOG_ERROR(logJobId(), "'%s' is not restored: %s", done.path.c_str(),
                         done.reason.c_str());
            if (itemCode == static_cast<int>(kErrDiskFull) && fullAt.empty()) fullAt = done.path;
          }
          recordResultOffReader(done.path.c_str(), itemCode, done.size, done.compressedSize, false,
                                nullptr, done.typed, done.reason);
        });
  }
  if (!fullAt.empty() && !m_destinationFull) processDiskFullError(fullAt);
}
