// The foundation library's counting semaphore.
#pragma once

#include <condition_variable>
#include <mutex>

#include "foundation/KyThreadAnnotations.h"

class KySemaphoreH {
 public:
  explicit KySemaphoreH(int initial);
  ~KySemaphoreH();
  KySemaphoreH(const KySemaphoreH&) = delete;
  KySemaphoreH& operator=(const KySemaphoreH&) = delete;

  // Takes one count, waiting up to `milliseconds` of KyClock time for one to be released.
  // True when a count was taken. Any thread.
  bool wait(unsigned long milliseconds);
  // Adds n counts (n <= 0 adds nothing) and wakes that many waiters. Any thread.
  void release(int n);
  // Counts available now (for tests and logs).
  long count();

 private:
  KyAnnotatedMutex m_state;          // guards m_count
  std::condition_variable m_more;    // signalled on release
  long m_count GUARDED_BY(m_state);  // counts available
};
