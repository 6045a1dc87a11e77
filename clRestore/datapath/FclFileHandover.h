// The plain small files the reader hands to the file threads (KyFilePool), and the order their
// results keep: while a file handed over is not done, every later result waits behind it, so
// nothing counts an item before an earlier one is on disk (FclRestore_handover.cpp tells the
// whole story).
//
// Threads: the pool is the reader's (started, asked and waited for on the reader thread); the
// results waiting are taken by any thread that records a result, under the order lock.
//
// Lock order: the companion's results lock, then the statistics' lock, then the order lock. A
// result is held back with the results lock held; recordDone, which takes the order lock,
// requires the other two held, so the analysis refuses a caller that does not take them first.
// The thread that records the results waiting records its own directly, without the order lock
// again.
#ifndef KY_CLRESTORE_FCLFILEHANDOVER_H
#define KY_CLRESTORE_FCLFILEHANDOVER_H

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "FXLockableResource.h"
#include "FsRestoreStatistics.h"
#include "KyThreadAnnotations.h"
#include "fs/KyFilePool.h"

class KyItemEntry;
// An item's result as the session records it (FclRestore.h).
struct FclResultToRecord;

class FclFileHandover {
 public:
  // A file handed over whose thread is through with it, as recordDone passes it on.
  struct DoneFile {
    std::string path;             // its destination
    unsigned long long size = 0;  // its size when it was handed over
    unsigned long long compressedSize = 0;
    int error = 0;       // 0: it is at its name; else the errno of the step that failed
    std::string reason;  // the failure as "call(path): reason" ("" on success)
    std::string typed;   // the kind of item its results line names after the path ("": none)
  };

  FclFileHandover();
  ~FclFileHandover();
  FclFileHandover(const FclFileHandover&) = delete;
  FclFileHandover& operator=(const FclFileHandover&) = delete;

  // Reader thread. The pool, started at the first call; null when it has no threads or they
  // could not be started (logged under `jobId` once; the reader then writes every file).
  KyFilePool* pool(unsigned long long jobId) REQUIRES(kyReaderThread);
  // Reader thread, about to wait for the stream: the files kept back for a sleeping thread go
  // to it (nothing when no pool was started).
  void passHeld() REQUIRES(kyReaderThread);
  // Reader thread: waits until every file handed over is done (nothing when no pool was started).
  void waitForFiles() REQUIRES(kyReaderThread);
  // Host thread, when a session thread never ended: the pool is left as it is, never freed or
  // waited for, since one of its threads may be in a call that never returns.
  void abandonPool() NO_THREAD_SAFETY_ANALYSIS;

  // Reader thread, the pool started. Hands `entry` (the deferred file of `path`, `size` and
  // `compressedSize` bytes, whose results line names it as `typed`) to the pool, waiting for
  // room first without the order lock, and queues its result behind the results waiting (a
  // thread the pool started for it is logged). What becomes of the file.
  std::shared_ptr<const KyFilePool::Outcome> hand(std::string path, std::string typed,
                                                  std::shared_ptr<KyItemEntry> entry,
                                                  unsigned long long size,
                                                  unsigned long long compressedSize)
      REQUIRES(kyReaderThread) EXCLUDES(m_lock);
  // Any thread, the results lock held. True when `result` is taken (moved from) to wait behind
  // a file handed over; false when nothing waits, or the caller is the thread recording the
  // results waiting: the caller records it now.
  bool holdBehind(FclResultToRecord& result) EXCLUDES(m_lock);
  // Whether any result waits (a file handed over and not yet recorded, or one behind it).
  bool anyWaiting() EXCLUDES(m_lock);
  // Reader thread. Whether recordDone would record anything now: the front result waiting is
  // ready, or its file's thread is through with it. When many results wait behind a file not
  // done, the files handed over go to their threads, those of the folder last filled too: the
  // reader may hand over no more for a long while (links, folders, large files after them).
  bool anyDue() REQUIRES(kyReaderThread) EXCLUDES(m_lock);
  // The results lock `results` (the companion's; null: none) and `statistics`' lock held, in
  // that order. Records, in the stream's order, every result at the front that may be recorded
  // now: `ready` for a result that waited, `file` for a file whose thread is through with it;
  // it stops at the first file not done. Results recorded from inside `ready` and `file` on
  // this thread are recorded directly.
  void recordDone(FXLockableResource* results, FsRestoreStatistics* statistics,
                  const std::function<void(const FclResultToRecord&)>& ready,
                  const std::function<void(const DoneFile&)>& file)
      REQUIRES(results, statistics->heldLock()) EXCLUDES(m_lock);

  // The item code of a file its thread ended with `error` (an errno; 0: restored): the
  // destination full (ENOSPC, EDQUOT), or any other failure at its write or close.
  static int itemCodeOf(int error);

  // Tests: how many threads the pool may start (0: none, every file is written by the reader).
  static unsigned s_threads;
  // How much data may wait for the file threads before the reader waits for room (and the pool
  // starts another thread): a few thousand small files keep three threads busy; more only lets
  // the reader run ahead and hold memory.
  static constexpr std::size_t kPoolBytes = 4u << 20;

 private:
  // A result waiting for its turn: ready, or the file handed over whose outcome it waits for.
  struct Waiting {
    std::shared_ptr<const KyFilePool::Outcome> outcome;  // null: `ready` holds the result
    std::string path;                                    // the file's destination
    std::string typed;                                   // what its line names it
    unsigned long long size = 0;                         // the file's sizes
    unsigned long long compressedSize = 0;
    std::unique_ptr<FclResultToRecord> ready;  // the result, when it is not a file's
  };

  // the threads for plain small files
  std::unique_ptr<KyFilePool> m_pool GUARDED_BY(kyReaderThread);
  // they could not be started: the reader writes every file
  bool m_refused GUARDED_BY(kyReaderThread) = false;
  unsigned long long m_jobId GUARDED_BY(kyReaderThread) = 0;   // the job the pool logs for
  std::size_t m_threadsLogged GUARDED_BY(kyReaderThread) = 1;  // the pool's threads last logged
  // the file at the front when many results waited behind it and the files went to their threads
  const KyFilePool::Outcome* m_passedFor GUARDED_BY(kyReaderThread) = nullptr;
  // Guards the results waiting; taken after the results lock and the statistics' lock.
  KyAnnotatedMutex m_lock;
  // results waiting for an earlier file handed over, in the stream's order
  std::deque<Waiting> m_waiting GUARDED_BY(m_lock);
};

#endif  // KY_CLRESTORE_FCLFILEHANDOVER_H
