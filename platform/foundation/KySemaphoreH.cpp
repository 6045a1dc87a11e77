#include "foundation/KySemaphoreH.h"

#include "foundation/KyClock.h"

KySemaphoreH::KySemaphoreH(int initial) : m_count(initial > 0 ? initial : 0) {}
KySemaphoreH::~KySemaphoreH() = default;

bool KySemaphoreH::wait(unsigned long milliseconds) {
  std::unique_lock<std::mutex> hold(m_state);
  const bool taken =
      KyClock::instance().waitFor(static_cast<int64_t>(milliseconds), [&](int64_t realMs) {
        return m_more.wait_for(hold, std::chrono::milliseconds(realMs),
                               [this] { return m_count > 0; });
      });
  if (!taken) return false;
  --m_count;
  return true;
}

void KySemaphoreH::release(int n) {
  if (n <= 0) return;
  std::lock_guard<std::mutex> hold(m_state);
  m_count += n;
  if (n == 1) {
    m_more.notify_one();
  } else {
    m_more.notify_all();
  }
}

long KySemaphoreH::count() {
  std::lock_guard<std::mutex> hold(m_state);
  return m_count;
}
