// The foundation library's plain (non-recursive) mutex. Results are error numbers so that a
// caller can log "KyMutex::lock failed with code %d".
#pragma once

#include <pthread.h>

#include <atomic>
#include <thread>

#include "foundation/KyThreadAnnotations.h"

class CAPABILITY("mutex") KyMutex {
 public:
  KyMutex();
  ~KyMutex();
  KyMutex(const KyMutex&) = delete;
  KyMutex& operator=(const KyMutex&) = delete;

  // Blocks until held. 0 on success, else an errno value (EDEADLK when the caller holds it).
  int lock() ACQUIRE();
  // One attempt: 0 when held, EBUSY when another thread holds it.
  int trylock() TRY_ACQUIRE(0);
  // 0 on success; EPERM when the calling thread does not hold it.
  int unlock() RELEASE();

 private:
  pthread_mutex_t m_mutex;  // error-checking mutex, so misuse returns a code, not a hang
  // The thread holding it, so that misuse (an unlock by another thread, a second lock by the
  // holder) is answered here without reaching the mutex.
  std::atomic<std::thread::id> m_owner{};
};

// Holds a KyMutex for a scope; `locked()` tells whether lock() succeeded. To the analysis the
// mutex is held from construction to unlock() or the end of the scope.
class SCOPED_CAPABILITY KyMutexGuard {
 public:
  explicit KyMutexGuard(KyMutex& mutex) ACQUIRE(mutex)
      : m_mutex(mutex), m_result(mutex.lock()), m_held(m_result == 0) {}
  ~KyMutexGuard() RELEASE() {
    if (m_held) m_mutex.unlock();
  }
  KyMutexGuard(const KyMutexGuard&) = delete;
  KyMutexGuard& operator=(const KyMutexGuard&) = delete;
  bool locked() const { return m_result == 0; }
  int result() const { return m_result; }
  // Releases the mutex before the scope ends, for a caller that checks the result: the result
  // of unlock(), or 0 when the guard no longer holds it. The destructor then does nothing.
  int unlock() RELEASE() {
    if (!m_held) return 0;
    m_held = false;
    return m_mutex.unlock();
  }

 private:
  KyMutex& m_mutex;  // the mutex held
  int m_result;      // result of lock()
  bool m_held;       // locked here and not yet released
};
