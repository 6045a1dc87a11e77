// The foundation library's thread. Threads here are never killed or detached: the body ends on
// its own terminate flag and the object joins it (at the latest in its destructor).
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

typedef int (*KyThreadEntry)(void* argument);

class KyThread {
 public:
  KyThread();
  // Joins a started thread; blocks until its body returns.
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
  // Joins the thread when its body has returned; true when joined (or nothing to join).
  bool join();

  // Threads cannot be suspended here: returns ENOTSUP and records why in getLastError().
  int suspendThread();
  int resumeThread();
  // Threads are never killed: waits one more second for the body to end and joins it. 0 when it
  // ended, else ETIMEDOUT with getLastError() set; the body keeps running until it sees its flag.
  int terminateThread();
  // Text of the last failure of this object ("" when none).
  const char* getLastError();

 private:
  void run(KyThreadEntry entry, void* argument);

  std::mutex m_state;                // guards the fields below
  std::condition_variable m_ended;   // signalled when the body returns
  std::thread m_thread;              // the thread, joinable once started
  bool m_started = false;            // start() succeeded
  bool m_done = false;               // the body returned
  int m_exitCode = 0;                // the body's result
  std::string m_lastError;           // text of the last failure
};
