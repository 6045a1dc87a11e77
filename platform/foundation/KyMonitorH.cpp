/*
 * Builds a recursive monitor from a mutex, an owner id and a depth. A thread holds the monitor
 * through those fields, not through the mutex, which is free while the owner works.
 */
#include "foundation/KyMonitorH.h"

#include "foundation/KyClock.h"

KyMonitorH::KyMonitorH() = default;
KyMonitorH::~KyMonitorH() = default;

void KyMonitorH::enter() {
  const std::thread::id self = std::this_thread::get_id();
  KyMutexLock hold(m_state);
  if (m_depth > 0 && m_owner == self) {
    ++m_depth;
    return;
  }
  while (m_depth != 0) hold.wait(m_entry);
  m_owner = self;
  m_depth = 1;
}

void KyMonitorH::leave() {
  KyMutexHold hold(m_state);
  if (m_depth == 0 || m_owner != std::this_thread::get_id()) return;
  if (--m_depth == 0) {
    m_owner = std::thread::id();
    m_entry.notify_one();
  }
}

bool KyMonitorH::wait(unsigned long milliseconds) {
  const std::thread::id self = std::this_thread::get_id();
  KyMutexLock hold(m_state);
  if (m_depth == 0 || m_owner != self) return false;
  const int depth = m_depth;
  // Read under the lock before the monitor is given up, so a broadcast that comes before the sleep
  // starts still ends the wait.
  const uint64_t generation = m_generation;
  m_depth = 0;
  m_owner = std::thread::id();
  m_entry.notify_one();
  const bool woken = KyClock::instance().waitFor(
      static_cast<int64_t>(milliseconds), [&](int64_t realMs) REQUIRES(m_state) {
        return hold.waitFor(m_signal, std::chrono::milliseconds(realMs),
                            [&]() REQUIRES(m_state) { return m_generation != generation; });
      });
  while (m_depth != 0) hold.wait(m_entry);
  m_owner = self;
  // A depth of 3 is 3 again, so the caller's leaves still balance, after a time-out too.
  m_depth = depth;
  return woken;
}

void KyMonitorH::broadcast() {
  KyMutexHold hold(m_state);
  ++m_generation;
  m_signal.notify_all();
}
