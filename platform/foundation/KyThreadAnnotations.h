// Clang's thread-safety attributes under short names, and the two kinds of capability the
// library's shared state names: a mutex (KyAnnotatedMutex with KyMutexHold or KyMutexLock,
// KyAnnotatedRecursiveMutex with KyRecursiveMutexHold, and the foundation's KyMutex with
// KyMutexGuard) and a thread role (KyThreadRole): state that only one thread touches is
// GUARDED_BY that thread's role, and the functions that run on it REQUIRES it, so
// `-Wthread-safety` reports a use from elsewhere. Other compilers see plain declarations.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#if defined(__clang__)
#define KY_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define KY_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) KY_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY KY_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) KY_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) KY_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) KY_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) KY_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define REQUIRES(...) KY_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) KY_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) KY_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KY_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KY_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) KY_THREAD_ATTRIBUTE(assert_capability(x))
#define RETURN_CAPABILITY(x) KY_THREAD_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS KY_THREAD_ATTRIBUTE(no_thread_safety_analysis)

class KyMutexLock;

// A std::mutex the analysis knows. Not recursive.
class CAPABILITY("mutex") KyAnnotatedMutex {
 public:
  void lock() ACQUIRE() { m_mutex.lock(); }
  void unlock() RELEASE() { m_mutex.unlock(); }
  // One attempt: true when held.
  bool try_lock() TRY_ACQUIRE(true) { return m_mutex.try_lock(); }

 private:
  friend class KyMutexLock;
  std::mutex m_mutex;  // the lock
};

// Holds a KyAnnotatedMutex for its scope.
class SCOPED_CAPABILITY KyMutexHold {
 public:
  explicit KyMutexHold(KyAnnotatedMutex& mutex) ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.lock(); }
  ~KyMutexHold() RELEASE() { m_mutex.unlock(); }
  KyMutexHold(const KyMutexHold&) = delete;
  KyMutexHold& operator=(const KyMutexHold&) = delete;

 private:
  KyAnnotatedMutex& m_mutex;  // the held mutex
};

// Holds a KyAnnotatedMutex for its scope like KyMutexHold, and may let it go and take it again
// inside the scope, or wait on a condition variable (which lets it go while it waits: to the
// analysis the mutex stays held across the wait, as it is again when the wait returns).
class SCOPED_CAPABILITY KyMutexLock {
 public:
  explicit KyMutexLock(KyAnnotatedMutex& mutex) ACQUIRE(mutex) : m_lock(mutex.m_mutex) {}
  ~KyMutexLock() RELEASE() {}
  KyMutexLock(const KyMutexLock&) = delete;
  KyMutexLock& operator=(const KyMutexLock&) = delete;

  // Lets the mutex go before the scope ends; lock() takes it again.
  void unlock() RELEASE() { m_lock.unlock(); }
  void lock() ACQUIRE() { m_lock.lock(); }
  // Waits for a notification of `condition` (or a spurious wake-up).
  void wait(std::condition_variable& condition) { condition.wait(m_lock); }
  // The same, at most until `deadline`; std::cv_status::timeout when it passed.
  template <class Clock, class Duration>
  std::cv_status waitUntil(std::condition_variable& condition,
                           const std::chrono::time_point<Clock, Duration>& deadline) {
    return condition.wait_until(m_lock, deadline);
  }
  // The same, at most `duration`.
  template <class Rep, class Period>
  std::cv_status waitFor(std::condition_variable& condition,
                         const std::chrono::duration<Rep, Period>& duration) {
    return condition.wait_for(m_lock, duration);
  }
  // Waits at most `duration` until `done()` answers true; its last answer. `done` runs with the
  // mutex held, but is checked by the analysis as a function of its own: a predicate that reads
  // state guarded by this mutex is written as a loop around waitFor in the holding function.
  template <class Rep, class Period, class Predicate>
  bool waitFor(std::condition_variable& condition,
               const std::chrono::duration<Rep, Period>& duration, Predicate done) {
    return condition.wait_for(m_lock, duration, std::move(done));
  }

 private:
  std::unique_lock<std::mutex> m_lock;  // the held mutex
};

// A std::recursive_mutex the analysis knows. The analysis does not follow a second lock by the
// holder: a function that takes it again while a caller holds it does so through a call.
class CAPABILITY("mutex") KyAnnotatedRecursiveMutex {
 public:
  void lock() ACQUIRE() { m_mutex.lock(); }
  void unlock() RELEASE() { m_mutex.unlock(); }

 private:
  std::recursive_mutex m_mutex;  // the lock
};

// Holds a KyAnnotatedRecursiveMutex for its scope.
class SCOPED_CAPABILITY KyRecursiveMutexHold {
 public:
  explicit KyRecursiveMutexHold(KyAnnotatedRecursiveMutex& mutex) ACQUIRE(mutex) : m_mutex(mutex) {
    m_mutex.lock();
  }
  ~KyRecursiveMutexHold() RELEASE() { m_mutex.unlock(); }
  KyRecursiveMutexHold(const KyRecursiveMutexHold&) = delete;
  KyRecursiveMutexHold& operator=(const KyRecursiveMutexHold&) = delete;

 private:
  KyAnnotatedRecursiveMutex& m_mutex;  // the held mutex
};

// The role of one thread of the session (reader, process). Holding it means "running on that
// thread": the thread's entry point asserts it once (assertOnThread), and the analysis then
// accepts the thread's own state there and in what it calls. Nothing is locked at run time.
class CAPABILITY("role") KyThreadRole {
 public:
  // Declares that the caller runs on this role's thread.
  void assertOnThread() const ASSERT_CAPABILITY(this) {}
};

// The reader thread of a session: item writing, the objects factory's per-item state and the
// restore objects.
inline const KyThreadRole kyReaderThread{};
