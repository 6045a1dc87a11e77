// The foundation library's monitor: a recursive lock with a condition to wait on and broadcast.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "foundation/KyThreadAnnotations.h"

class KyMonitorH {
 public:
  KyMonitorH();
  ~KyMonitorH();
  KyMonitorH(const KyMonitorH&) = delete;
  KyMonitorH& operator=(const KyMonitorH&) = delete;

  // Enters the monitor (recursive: the owner may enter again; each enter needs one leave).
  void enter();
  // Leaves once. Only the owner may leave.
  void leave();
  // The owner gives the monitor up completely, waits for a broadcast or until `milliseconds` of
  // KyClock time pass, and takes the monitor back at the same depth. True when woken by a
  // broadcast, false on time-out. A caller that does not own the monitor gets false at once.
  bool wait(unsigned long milliseconds);
  // Wakes every thread waiting in wait(). Any thread (owner or not).
  void broadcast();

 private:
  KyAnnotatedMutex m_state;                     // guards the fields below
  std::condition_variable m_entry;              // signalled when the monitor becomes free
  std::condition_variable m_signal;             // signalled by broadcast()
  std::thread::id m_owner GUARDED_BY(m_state);  // thread holding the monitor (none when free)
  int m_depth GUARDED_BY(m_state) = 0;          // how many times the owner entered
  // counts broadcasts, so a waiter sees a wake-up it missed
  uint64_t m_generation GUARDED_BY(m_state) = 0;
};
