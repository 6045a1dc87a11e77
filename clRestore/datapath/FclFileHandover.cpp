// The file threads' pool and the results waiting behind the files handed to it.
#include "FclFileHandover.h"

#include <cerrno>
#include <exception>
#include <memory>
#include <utility>

#include "FclRestore.h"
#include "FclRestoreCodes.h"
#include "FclRestoreItemCodes.h"
#include "fs/KyItemEntry.h"
#include "log/LogWriter.h"

namespace {

// True on the thread recording the results waiting, while it holds the order lock: a result it
// records on the way is recorded directly, neither queued behind itself nor locked again.
thread_local bool t_settling = false;

}  // namespace

unsigned FclFileHandover::s_threads = 3;

int FclFileHandover::itemCodeOf(int error) {
  if (error == 0) return fclitem::kCodeSuccess;
  const bool full = error == ENOSPC || error == EDQUOT;
  return static_cast<int>(full ? kErrDiskFull : kErrCloseFailure);
}

FclFileHandover::FclFileHandover() = default;

// Out of line, where a waiting result's type is complete.
FclFileHandover::~FclFileHandover() = default;

KyFilePool* FclFileHandover::pool(unsigned long long jobId) {
  if (s_threads == 0 || m_refused) return nullptr;
  if (!m_pool) {
    m_jobId = jobId;
    try {
      m_pool = std::make_unique<KyFilePool>(s_threads, kPoolBytes);
    } catch (const std::exception& e) {
      // No threads to be had: the reader writes every file itself, as it can.
      KY_LOG_ERROR(jobId,
                   "The file threads could not be started (%s); files are written "
                   "by the reader",
                   e.what());
      m_refused = true;
      return nullptr;
    }
  }
  return m_pool.get();
}

void FclFileHandover::passHeld() {
  if (m_pool) m_pool->passHeld();
}

void FclFileHandover::waitForFiles() {
  if (m_pool) m_pool->waitAll();
}

// Unchecked: the session's destructor runs on the host thread once the reader is known to be
// stuck, and only lets go of the reader's pool without touching it.
void FclFileHandover::abandonPool() NO_THREAD_SAFETY_ANALYSIS { (void)m_pool.release(); }

std::shared_ptr<const KyFilePool::Outcome> FclFileHandover::hand(
    std::string path, std::string typed, std::shared_ptr<KyItemEntry> entry,
    unsigned long long size, unsigned long long compressedSize) {
  Waiting waiting;
  waiting.path = std::move(path);
  waiting.typed = std::move(typed);
  waiting.size = size;
  waiting.compressedSize = compressedSize;
  // Waits for room without a lock that another thread's result needs.
  waiting.outcome = m_pool->hand(std::move(entry));
  if (m_pool->threadsInUse() > m_threadsLogged) {
    m_threadsLogged = m_pool->threadsInUse();
    KY_LOG(0, m_jobId, "File threads: %zu (those before did not keep up with the reader)",
           m_threadsLogged);
  }
  std::shared_ptr<const KyFilePool::Outcome> outcome = waiting.outcome;
  KyMutexHold order(m_lock);
  m_waiting.push_back(std::move(waiting));
  return outcome;
}

bool FclFileHandover::holdBehind(FclResultToRecord& result) {
  // The recording thread holds the order lock already; its own results are due now.
  if (t_settling) return false;
  KyMutexHold order(m_lock);
  if (m_waiting.empty()) return false;
  Waiting waiting;
  waiting.ready = std::make_unique<FclResultToRecord>(std::move(result));
  waiting.ready->waited = true;
  m_waiting.push_back(std::move(waiting));
  return true;
}

bool FclFileHandover::anyWaiting() {
  KyMutexHold order(m_lock);
  return !m_waiting.empty();
}

bool FclFileHandover::anyDue() {
  // As many results as files may wait behind a folder's files kept back before they go.
  constexpr std::size_t kResultsBehind = 256;
  const KyFilePool::Outcome* front = nullptr;
  {
    KyMutexHold order(m_lock);
    if (m_waiting.empty()) return false;
    if (!m_waiting.front().outcome || m_waiting.front().outcome->done()) return true;
    if (m_waiting.size() > kResultsBehind) front = m_waiting.front().outcome.get();
  }
  if (front != nullptr && front != m_passedFor && m_pool) {
    m_passedFor = front;
    m_pool->passAll();
  }
  return false;
}

void FclFileHandover::recordDone(FXLockableResource* /*results*/,
                                 FsRestoreStatistics* /*statistics*/,
                                 const std::function<void(const FclResultToRecord&)>& ready,
                                 const std::function<void(const DoneFile&)>& file) {
  KyMutexHold order(m_lock);
  t_settling = true;
  while (!m_waiting.empty()) {
    if (m_waiting.front().outcome && !m_waiting.front().outcome->done()) break;
    Waiting next = std::move(m_waiting.front());
    m_waiting.pop_front();
    if (!next.outcome) {
      ready(*next.ready);
      continue;
    }
    DoneFile done;
    done.path = std::move(next.path);
    done.size = next.size;
    done.compressedSize = next.compressedSize;
    done.error = next.outcome->error();
    done.reason = next.outcome->reason();
    done.typed = std::move(next.typed);
    file(done);
  }
  t_settling = false;
}
