/*
 * Gives the process a replaceable source of time. instance() reads an atomic pointer and falls
 * back to a static system clock while it is null. ManualClock keeps its own time under a mutex:
 * sleeps and advance move it, and waitFor measures its deadline on it while blocking in short real
 * slices. ScopedKyClock objects nest, so they must be destroyed in reverse order of creation.
 */
#include "foundation/KyClock.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

namespace {

KyClock& systemClock() {
  static KyClock clock;
  return clock;
}

std::atomic<KyClock*> g_clock{nullptr};

// Longest real wait of one slice while a manual clock decides the deadline: short enough that an
// advance by the test is noticed quickly, long enough not to spin.
constexpr int64_t kManualSliceMs = 2;

}  // namespace

KyClock::~KyClock() = default;

int64_t KyClock::nowMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t KyClock::nowSeconds() { return static_cast<int64_t>(::time(nullptr)); }

void KyClock::sleepMilliseconds(int64_t milliseconds) {
  if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

bool KyClock::waitFor(int64_t milliseconds, const std::function<bool(int64_t)>& waitReal) {
  if (milliseconds < 0) milliseconds = 0;
  const int64_t deadline = nowMilliseconds() + milliseconds;
  int64_t remaining = milliseconds;
  for (;;) {
    if (waitReal(remaining)) return true;
    // waitReal may return early, so the rest is measured again: after 30 of 100 ms the next call
    // gets 70.
    remaining = deadline - nowMilliseconds();
    if (remaining <= 0) return false;
  }
}

KyClock& KyClock::instance() {
  KyClock* clock = g_clock.load(std::memory_order_acquire);
  return clock ? *clock : systemClock();
}

// Release pairs with the acquire in instance(), so a thread that sees the pointer also sees the
// finished clock object.
void KyClock::setInstance(KyClock* clock) { g_clock.store(clock, std::memory_order_release); }

ManualClock::ManualClock(int64_t startMilliseconds) : m_now(startMilliseconds) {}

ManualClock::~ManualClock() = default;

int64_t ManualClock::nowMilliseconds() {
  KyMutexHold hold(m_lock);
  return m_now;
}

int64_t ManualClock::nowSeconds() { return nowMilliseconds() / 1000; }

void ManualClock::sleepMilliseconds(int64_t milliseconds) {
  KyMutexHold hold(m_lock);
  ++m_sleepCount;
  if (milliseconds > 0) {
    m_now += milliseconds;
    m_sleptTotal += milliseconds;
  }
}

bool ManualClock::waitFor(int64_t milliseconds, const std::function<bool(int64_t)>& waitReal) {
  if (milliseconds < 0) milliseconds = 0;
  const int64_t deadline = nowMilliseconds() + milliseconds;
  for (;;) {
    const int64_t remaining = deadline - nowMilliseconds();
    // m_lock is not held during waitReal, so another thread can advance the time. Past the
    // deadline there is one last call with 0, which still catches a condition that came true
    // during the advance.
    if (waitReal(remaining > 0 ? kManualSliceMs : 0)) return true;
    if (remaining <= 0) return false;
  }
}

void ManualClock::advance(int64_t milliseconds) {
  KyMutexHold hold(m_lock);
  if (milliseconds > 0) m_now += milliseconds;
}

int64_t ManualClock::sleepCount() {
  KyMutexHold hold(m_lock);
  return m_sleepCount;
}

int64_t ManualClock::sleptMilliseconds() {
  KyMutexHold hold(m_lock);
  return m_sleptTotal;
}

// The current clock is read before it is replaced; if none was installed, m_previous points to the
// system clock and is not null.
ScopedKyClock::ScopedKyClock(KyClock* clock) : m_previous(&KyClock::instance()) {
  KyClock::setInstance(clock);
}

ScopedKyClock::~ScopedKyClock() { KyClock::setInstance(m_previous); }

void ZUSLEEP_InTeRnAl(unsigned long milliseconds) {
  KyClock::instance().sleepMilliseconds(static_cast<int64_t>(milliseconds));
}
