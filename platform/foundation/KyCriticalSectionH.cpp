/*
 * Wraps a recursive mutex; each successful enter, blocking or not, needs its own leave.
 */
#include "foundation/KyCriticalSectionH.h"

KyCriticalSectionH::KyCriticalSectionH() = default;

bool KyCriticalSectionH::enter(bool wait) {
  if (wait) {
    m_mutex.lock();
    return true;
  }
  return m_mutex.try_lock();
}

void KyCriticalSectionH::leave() { m_mutex.unlock(); }
