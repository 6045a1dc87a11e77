// The foundation library's thread. Threads here are never killed: the body ends on its own
// terminate flag and the object joins it. Every wait is bounded: join(ms) waits at most its time
// limit, and the destructor at most kDestroyWaitMs; a body still running after that is left to
// finish on its own (its bookkeeping outlives the object), so no caller blocks for ever on a
// body stuck in a call that never returns.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/KyThreadAnnotations.h"

typedef int (*KyThreadEntry)(void* argument);

class KyThread {
 public:
  // How long the destructor waits for a body that still runs, in KyClock milliseconds.
  static constexpr unsigned long kDestroyWaitMs = 10000;

  KyThread();
  // Waits up to kDestroyWaitMs for a started body to return and joins it. A body still running
  // after that is let go: it keeps running and ends on its own; whatever it uses must outlive it
  // (the owner keeps such objects instead of freeing them).
  ~KyThread();
  KyThread(const KyThread&) = delete;
  KyThread& operator=(const KyThread&) = delete;

  // Runs entry(argument) on a new thread. 0 on success; an errno value when a thread cannot be
  // made or this object already started one. An exception leaving the body ends it with -1.
  int start(KyThreadEntry entry, void* argument);
  // Waits up to `milliseconds` of KyClock time for the body to return. True when it has (or was
  // never started).
  bool wait(unsigned long milliseconds);
  // True from a successful start until the body returns.
  bool isRunning();
  // The body's result once it returned (0 before).
  int exitCode();
  // Waits up to `milliseconds` of KyClock time for the body to return, then joins it. True when
  // joined (or nothing to join); false when the body still runs after the limit (nothing is
  // joined then, the thread stays this object's). Never called from the thread itself.
  bool join(unsigned long milliseconds);

  // Threads cannot be suspended here: returns ENOTSUP and records why in getLastError().
  int suspendThread();
  int resumeThread();
  // Threads are never killed: waits one more second for the body to end and joins it. 0 when it
  // ended, else ETIMEDOUT with getLastError() set; the body keeps running until it sees its flag.
  int terminateThread();
  // Text of the last failure of this object ("" when none).
  const char* getLastError();

  // Test hook: when set, start() calls it with the object after the thread was made and before
  // it returns, so a test can hold the starter back (for example until the body has ended).
  // Set it before any thread starts and clear it (null) after; process-wide.
  typedef void (*StartedHook)(KyThread& thread);
  static void setStartedHookForTest(StartedHook hook);
  // Test hook: while non-zero, start() makes no thread and returns this errno value, as when
  // the system has no thread to give; process-wide.
  static void setStartFailureForTest(int error);

 private:
  // What the body and the object share; the body holds it too, so it outlives an object that
  // let a running body go.
  struct State {
    KyAnnotatedMutex lock;               // guards the fields below
    std::condition_variable ended;       // signalled when the body returns
    bool done GUARDED_BY(lock) = false;  // the body returned
    int exitCode GUARDED_BY(lock) = 0;   // the body's result
  };
  static void run(std::shared_ptr<State> state, KyThreadEntry entry, void* argument);

  std::shared_ptr<State> m_shared;  // shared with the body
  KyAnnotatedMutex m_state;         // guards the fields below (never held with m_shared->lock)
  std::thread m_thread GUARDED_BY(m_state);     // the thread, joinable once started
  bool m_started GUARDED_BY(m_state) = false;   // start() succeeded
  std::string m_lastError GUARDED_BY(m_state);  // text of the last failure
};
