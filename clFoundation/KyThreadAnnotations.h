// Clang's thread-safety attributes under short names, and the two kinds of capability the
// library's shared state names: a mutex (KyAnnotatedMutex, KyMutexHold) and a thread role
// (KyThreadRole): state that only one thread touches is GUARDED_BY that thread's role, and the
// functions that run on it REQUIRES it, so `-Wthread-safety` reports a use from elsewhere.
// Other compilers see plain declarations.
#pragma once

#include <mutex>

#if defined(__clang__)
#define KY_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define KY_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) KY_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY KY_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) KY_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) KY_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define REQUIRES(...) KY_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) KY_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) KY_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KY_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) KY_THREAD_ATTRIBUTE(assert_capability(x))
#define RETURN_CAPABILITY(x) KY_THREAD_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS KY_THREAD_ATTRIBUTE(no_thread_safety_analysis)

// A std::mutex the analysis knows. Not recursive.
class CAPABILITY("mutex") KyAnnotatedMutex {
 public:
  void lock() ACQUIRE() { m_mutex.lock(); }
  void unlock() RELEASE() { m_mutex.unlock(); }

 private:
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
