// KyFilePool: a few threads that put small files on disk for the writing thread.
//
// The writing thread takes every decision about an item and resolves its folder as before; for a
// plain small file it then hands over the deferred entry (KyItemEntry with Spec::deferred: the
// folder descriptor, the name, the owner, mode, data and times) and goes on with the next item,
// while a thread of the pool makes the file, writes it, sets its attributes and links it at its
// name (KyItemEntry::commit). What costs the most of a small file, the kernel's work for a new
// inode, so runs beside the writing thread.
//
// One thread takes the files at first; another starts, and takes its share of the folders from
// then on, each time the writing thread finds the data waiting at its bound again soon after it
// last did (the threads in use do not keep up). Where one thread keeps up, it stays one: threads
// making inodes in one file system at once pay for each other's locks, so more of them cost more
// CPU for each file.
//
// Files of one folder go to one thread, in the order handed over, and only once the writing
// thread has left that folder (or handed over many files of it): the threads fill other folders
// than the one the writing thread looks at names in, so neither waits for the other's lock of a
// folder, and a file system allocates the inodes of a folder together. A thread that sleeps gets
// its files only once it has a few to do (or the writing thread waits, or is about to wait for
// a while, or has handed over a few hundred files since): each wake-up costs the writing thread
// a system call. A thread's failure leaves
// nothing at the item's name (the entry is abandoned), and its outcome says why.
//
// Threads: hand, passHeld, waitAll and holds are the writing thread's (one thread); the
// outcomes are read by any thread once done() answers true.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "foundation/KyThreadAnnotations.h"

class KyItemEntry;

class KyFilePool {
 public:
  // What became of one file handed over.
  class Outcome {
   public:
    // Whether the file's thread is through with it; the rest is valid only then.
    bool done() const { return m_done.load(std::memory_order_acquire); }
    // 0: the file is at its name; else the errno of the step that failed.
    int error() const { return m_error; }
    // The failure as "call(path): reason" ("" on success).
    const std::string& reason() const { return m_reason; }

   private:
    friend class KyFilePool;
    std::atomic<bool> m_done{false};
    int m_error = 0;
    std::string m_reason;
  };

  // At most `threads` threads, and how many bytes of data may wait before hand() waits for
  // room. Throws when not even one thread can be started.
  KyFilePool(unsigned threads, size_t maxQueuedBytes);
  // Finishes every file handed over, then ends the threads.
  ~KyFilePool();
  KyFilePool(const KyFilePool&) = delete;
  KyFilePool& operator=(const KyFilePool&) = delete;

  // Hands a deferred file entry over (its owner, mode, data and times given); it is put at its
  // name by a thread of the pool. Waits while too much data waits already.
  std::shared_ptr<const Outcome> hand(std::shared_ptr<KyItemEntry> entry);
  // Gives each thread the files kept back for it while it slept (not those of the folder being
  // filled): for a writing thread about to wait a while.
  void passHeld();
  // Gives every file handed over to its thread, those of the folder being filled too: for a
  // writing thread that hands nothing over for a while.
  void passAll();
  // Waits until every file handed over is done.
  void waitAll();
  // Whether a file handed over for `path` is not done yet.
  bool holds(const std::string& path);

  // Threads started so far (the writing thread's).
  size_t threadsInUse() const { return m_inUse; }

  // The largest file handed over: a bigger one is written by the writing thread itself.
  static constexpr size_t kLargestFile = 1 << 20;

 private:
  struct Job {
    std::shared_ptr<KyItemEntry> entry;
    std::shared_ptr<Outcome> outcome;
    size_t bytes = 0;
  };
  struct Worker {
    KyAnnotatedMutex lock;                   // guards jobs, spent, ending and sleeping
    std::condition_variable ready;           // signalled when jobs come or the pool ends
    std::vector<Job> jobs GUARDED_BY(lock);  // released to this thread, not taken yet
    // done, freed by the writing thread (which allocated them)
    std::vector<Job> spent GUARDED_BY(lock);
    bool ending GUARDED_BY(lock) = false;    // the pool ends: the thread ends once jobs is empty
    bool sleeping GUARDED_BY(lock) = false;  // the thread waits for jobs
    // The writing thread's own: released to this thread, kept back while it sleeps with little
    // to do (see pass).
    std::vector<Job> held;
    size_t heldBytes = 0;
    size_t heldSince = 0;  // m_handCount when the first of them was kept back
    std::thread thread;
  };

  void run(Worker& worker);
  void startThread(Worker& worker);
  // Starts the next thread, to take folders from now on (none past the most, or where no thread
  // can be started).
  void useOneMore();
  // Ends every thread that runs (after the files given to them).
  void stopThreads();
  // Gives the files of the folder being filled to their thread (see pass).
  void release();
  // Gives `worker` the files held for it; while it sleeps, only once it has enough to do, or
  // `always`.
  void pass(Worker& worker, bool always);
  // Frees what every thread is done with.
  void freeSpent();
  // Takes a done file out of m_handed, keeping its node for a later one.
  void forget(std::unordered_multimap<size_t, std::shared_ptr<const Outcome>>::iterator done);
  // Waits (m_lock) until `done` answers true. A thread signals a finished file only when `done`
  // may have become true: no file is pending, or at most `wakeAtOrBelow` bytes wait (-1: only
  // the first). `done` must hold in either case.
  template <typename Done>
  void waitUntil(Done done, long long wakeAtOrBelow);

  std::vector<std::unique_ptr<Worker>> m_workers;
  std::atomic<size_t> m_pending{0};      // files handed over, not done
  std::atomic<size_t> m_queuedBytes{0};  // their data
  size_t m_maxQueuedBytes;
  KyAnnotatedMutex m_lock;                     // for the waits below
  std::condition_variable m_progress;          // signalled when a file is done and someone waits
  std::atomic<int> m_waiting{0};               // threads in waitUntil
  std::atomic<long long> m_wakeAtOrBelow{-1};  // the waiter's bytes (see waitUntil)

  // The writing thread's own (no lock).
  std::vector<Job> m_batch;  // files of the folder being filled, not released
  size_t m_batchBytes = 0;
  std::string m_batchFolder;  // that folder's path
  size_t m_next = 0;          // the thread that takes it
  size_t m_inUse = 0;         // threads started: the first m_inUse of m_workers
  size_t m_waitedAt = 0;      // m_handCount when the writing thread last waited for room
  size_t m_handCount = 0;     // files handed over so far
  // The files handed over by the hash of their path (no copy of each path is kept): a path
  // that shares its hash with a file on its way only makes holds() answer true for nothing.
  std::unordered_multimap<size_t, std::shared_ptr<const Outcome>> m_handed;
  // m_handed's size at which done files are forgotten (0: set by the first file handed over)
  size_t m_forgetAt = 0;
  // Nodes of m_handed forgotten (their outcomes let go), taken again by the next files handed
  // over instead of a new allocation each.
  std::vector<decltype(m_handed)::node_type> m_spareHanded;
};
