/*
 * Keeps a count under a mutex; waiters sleep until it is above zero, then take one.
 */
#include "foundation/KySemaphoreH.h"

#include "foundation/KyClock.h"

KySemaphoreH::KySemaphoreH(int initial) : m_count(initial > 0 ? initial : 0) {}
KySemaphoreH::~KySemaphoreH() = default;

bool KySemaphoreH::wait(unsigned long milliseconds) {
  KyMutexLock hold(m_state);
  const bool taken = KyClock::instance().waitFor(
      static_cast<int64_t>(milliseconds), [&](int64_t realMs) REQUIRES(m_state) {
        return hold.waitFor(m_more, std::chrono::milliseconds(realMs),
                            [this]() REQUIRES(m_state) { return m_count > 0; });
      });
  if (!taken) return false;
  // The lock is still held since the check, so no other waiter can take this count first.
  --m_count;
  return true;
}

void KySemaphoreH::release(int n) {
  if (n <= 0) return;
  KyMutexHold hold(m_state);
  m_count += n;
  // Several counts wake everyone; those who find none left sleep again.
  if (n == 1) {
    m_more.notify_one();
  } else {
    m_more.notify_all();
  }
}

long KySemaphoreH::count() {
  KyMutexHold hold(m_state);
  return m_count;
}
