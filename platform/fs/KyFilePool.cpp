#include "fs/KyFilePool.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <string>
#include <utility>

#include "fs/KyItemEntry.h"

namespace {

// A folder's files go to their thread at the latest after this many, or this much data: a
// large folder is not held back whole.
constexpr size_t kBatchFiles = 4096;
constexpr size_t kBatchBytes = 16u << 20;
// Files for a thread that sleeps are kept back until it has at least this many, or this much
// data, to do: waking a thread costs the writing thread a system call, more than a file does.
constexpr size_t kWakeFiles = 32;
constexpr size_t kWakeBytes = 1u << 20;
// ... and for at most this many files handed over after them: their results, and every result
// after them, wait until they are done.
constexpr size_t kHeldAtMostFor = 256;
// Another thread starts when the writing thread waits for room twice within this many files.
constexpr size_t kGrowWithin = 4096;
// Paths of files done are forgotten once at least this many are remembered.
constexpr size_t kHandedKept = 4096;
// A file thread gives its spent jobs back this many at a time (and after the last it took).
constexpr size_t kSpentGivenBack = 32;

}  // namespace

KyFilePool::KyFilePool(unsigned threads, size_t maxQueuedBytes) : m_maxQueuedBytes(maxQueuedBytes) {
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) m_workers.push_back(std::make_unique<Worker>());
  // The first thread now (a failure to start it fails the pool); the others once needed.
  startThread(*m_workers.front());
  m_inUse = 1;
}

void KyFilePool::startThread(Worker& worker) {
  Worker* self = &worker;
  worker.thread = std::thread([this, self] { run(*self); });
}

void KyFilePool::useOneMore() {
  if (m_inUse == m_workers.size()) return;
  try {
    startThread(*m_workers[m_inUse]);
  } catch (const std::exception&) {
    // No thread to be had: the threads that run go on alone.
    m_workers.resize(m_inUse);
    return;
  }
  ++m_inUse;
}

void KyFilePool::stopThreads() {
  for (auto& worker : m_workers) {
    {
      KyMutexHold hold(worker->lock);
      worker->ending = true;
    }
    worker->ready.notify_all();
  }
  for (auto& worker : m_workers) {
    if (worker->thread.joinable()) worker->thread.join();
  }
}

KyFilePool::~KyFilePool() {
  waitAll();
  stopThreads();
}

template <typename Done>
void KyFilePool::waitUntil(Done done, long long wakeAtOrBelow) {
  KyMutexLock hold(m_lock);
  m_wakeAtOrBelow = wakeAtOrBelow;
  ++m_waiting;
  while (!done()) hold.wait(m_progress);
  --m_waiting;
}

std::shared_ptr<const KyFilePool::Outcome> KyFilePool::hand(std::shared_ptr<KyItemEntry> entry) {
  Job job;
  job.bytes = entry->dataSize();
  job.outcome = std::make_shared<Outcome>();
  // The folder by its path: a folder the writing thread comes back to (after a folder in it)
  // goes to the same thread as before, so that no two threads fill one folder (unless another
  // thread started in between: then only their locks of the folder meet).
  const std::string& path = entry->path();
  const size_t slash = path.find_last_of('/');
  const size_t folderLength = slash == std::string::npos ? 0 : slash;
  if (folderLength != m_batchFolder.size() || path.compare(0, folderLength, m_batchFolder) != 0) {
    release();
    m_batchFolder.assign(path, 0, folderLength);
    m_next = std::hash<std::string>()(m_batchFolder) % m_inUse;
  }
  // Room for the data: one file always goes, however large. Once full, the writing thread
  // waits until a quarter is free, not for each file done.
  if (m_queuedBytes.load() + job.bytes > m_maxQueuedBytes && m_pending.load() != 0) {
    // The threads in use do not keep up (the second wait not long after the first, so that a
    // moment's stall of the file system does not count): one more takes folders from now on.
    if (m_waitedAt != 0 && m_handCount - m_waitedAt <= kGrowWithin) useOneMore();
    m_waitedAt = m_handCount;
    passAll();
    const size_t resume = m_maxQueuedBytes - m_maxQueuedBytes / 4;
    const long long wakeAt = job.bytes <= resume ? static_cast<long long>(resume - job.bytes) : -1;
    waitUntil(
        [&] {
          return m_pending.load() == 0 ||
                 (wakeAt >= 0 && m_queuedBytes.load() <= static_cast<size_t>(wakeAt));
        },
        wakeAt);
  }
  // Done files are forgotten once the paths have doubled since the last time (a path of a file
  // still on its way stays): the writing thread never walks them per file.
  if (m_handed.size() >= m_forgetAt) {
    for (auto it = m_handed.begin(); it != m_handed.end();) {
      if (!it->second->done()) {
        ++it;
        continue;
      }
      const auto done = it++;
      forget(done);
    }
    m_forgetAt = std::max(kHandedKept, 2 * m_handed.size());
  }
  const size_t pathHash = std::hash<std::string>()(entry->path());
  if (m_spareHanded.empty()) {
    m_handed.emplace(pathHash, job.outcome);
  } else {
    // A node of a file forgotten: no allocation a file.
    decltype(m_handed)::node_type node = std::move(m_spareHanded.back());
    m_spareHanded.pop_back();
    node.key() = pathHash;
    node.mapped() = job.outcome;
    m_handed.insert(std::move(node));
  }
  job.entry = std::move(entry);
  std::shared_ptr<const Outcome> outcome = job.outcome;
  m_queuedBytes += job.bytes;
  ++m_pending;
  m_batchBytes += job.bytes;
  m_batch.push_back(std::move(job));
  ++m_handCount;
  if (m_batch.size() >= kBatchFiles || m_batchBytes >= kBatchBytes) release();
  for (auto& worker : m_workers) {
    if (!worker->held.empty() && m_handCount - worker->heldSince >= kHeldAtMostFor) {
      pass(*worker, true);
    }
  }
  return outcome;
}

void KyFilePool::release() {
  if (m_batch.empty()) return;
  Worker& worker = *m_workers[m_next];
  if (worker.held.empty()) worker.heldSince = m_handCount;
  for (Job& job : m_batch) worker.held.push_back(std::move(job));
  worker.heldBytes += m_batchBytes;
  m_batch.clear();
  m_batchBytes = 0;
  pass(worker, false);
}

void KyFilePool::pass(Worker& worker, bool always) {
  if (worker.held.empty()) return;
  std::vector<Job> spent;
  bool wake = false;
  {
    KyMutexHold hold(worker.lock);
    wake = worker.sleeping;
    if (wake && !always && worker.held.size() < kWakeFiles && worker.heldBytes < kWakeBytes) {
      return;
    }
    for (Job& job : worker.held) worker.jobs.push_back(std::move(job));
    spent.swap(worker.spent);
  }
  if (wake) worker.ready.notify_one();
  worker.held.clear();
  worker.heldBytes = 0;
}

void KyFilePool::passHeld() {
  for (auto& worker : m_workers) pass(*worker, true);
}

void KyFilePool::passAll() {
  release();
  passHeld();
}

void KyFilePool::freeSpent() {
  for (auto& worker : m_workers) {
    std::vector<Job> spent;
    KyMutexHold hold(worker->lock);
    spent.swap(worker->spent);
  }
}

void KyFilePool::waitAll() {
  passAll();
  if (m_pending.load() != 0) waitUntil([&] { return m_pending.load() == 0; }, -1);
  freeSpent();
}

bool KyFilePool::holds(const std::string& path) {
  const auto same = m_handed.equal_range(std::hash<std::string>()(path));
  for (auto it = same.first; it != same.second; ++it) {
    if (!it->second->done()) return true;
  }
  for (auto it = same.first; it != same.second;) {
    const auto done = it++;
    forget(done);
  }
  return false;
}

void KyFilePool::forget(decltype(m_handed)::iterator done) {
  decltype(m_handed)::node_type node = m_handed.extract(done);
  // The outcome goes now, as an erase would free it; the node is kept for a later file.
  node.mapped().reset();
  m_spareHanded.push_back(std::move(node));
}

void KyFilePool::run(Worker& worker) {
  // The jobs released to this thread are taken all at once, and the spent ones given back a few
  // at a time: the lock the writing thread passes files under is taken seldom, not twice a file.
  // The vector taken is emptied without freeing and given back with the next take: this thread
  // frees none of the writing thread's allocations (each free would take its allocator's lock).
  std::vector<Job> mine;
  size_t next = 0;  // mine's next job
  std::vector<Job> spent;
  for (;;) {
    if (next == mine.size()) {
      mine.clear();
      next = 0;
      KyMutexLock hold(worker.lock);
      if (worker.jobs.empty() && !worker.ending) {
        worker.sleeping = true;
        while (!worker.ending && worker.jobs.empty()) hold.wait(worker.ready);
        worker.sleeping = false;
      }
      if (worker.jobs.empty()) return;
      mine.swap(worker.jobs);
    }
    Job job = std::move(mine[next++]);
    try {
      if (job.entry->commit() != 0) {
        job.outcome->m_error = errno != 0 ? errno : EIO;
        job.outcome->m_reason = job.entry->lastError();
        job.entry->abandon();
      }
    } catch (const std::exception& e) {
      // No memory for a name or a message: the file fails, the thread goes on.
      job.entry->abandon();
      job.outcome->m_error = ENOMEM;
      job.outcome->m_reason = std::string("put on disk(") + job.entry->path() + "): " + e.what();
    }
    // Its descriptors are closed (by the commit, or by abandon) before the file counts as
    // done; its memory goes back to the writing thread, whose allocations they are (freeing
    // them here would make the two threads take turns at the allocator's lock). The last file
    // taken goes back before it counts as done: once none is pending, every spent job is back.
    // The writing thread keeps the outcome until it sees it done.
    const size_t bytes = job.bytes;
    Outcome* outcome = job.outcome.get();
    spent.push_back(std::move(job));
    if (next == mine.size() || spent.size() >= kSpentGivenBack) {
      KyMutexHold hold(worker.lock);
      for (Job& done : spent) worker.spent.push_back(std::move(done));
      spent.clear();
    }
    outcome->m_done.store(true, std::memory_order_release);
    const size_t queued = m_queuedBytes -= bytes;
    const size_t pending = --m_pending;
    if (m_waiting.load() > 0 &&
        (pending == 0 || static_cast<long long>(queued) <= m_wakeAtOrBelow.load())) {
      KyMutexHold hold(m_lock);
      m_progress.notify_all();
    }
  }
}
