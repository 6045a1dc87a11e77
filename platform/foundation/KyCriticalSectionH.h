// The foundation library's critical section: a recursive lock a thread may enter repeatedly.
#pragma once

#include <mutex>

class KyCriticalSectionH {
 public:
  KyCriticalSectionH();
  ~KyCriticalSectionH() = default;
  KyCriticalSectionH(const KyCriticalSectionH&) = delete;
  KyCriticalSectionH& operator=(const KyCriticalSectionH&) = delete;

  // wait true: blocks until the section is entered and returns true. wait false: one attempt,
  // true when entered. The owning thread may enter again; each enter needs one leave. Any thread.
  bool enter(bool wait);
  // Leaves once; only the thread that entered may leave.
  void leave();

 private:
  std::recursive_mutex m_mutex;  // the lock itself
};
