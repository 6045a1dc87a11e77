// The one clock of the process: every sleep, timed wait and interval the library measures goes
// through KyClock::instance(), so that a test can swap in a ManualClock and run a 180 s timeout
// in milliseconds.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "foundation/KyThreadAnnotations.h"

class KyClock {
 public:
  virtual ~KyClock();

  // Monotonic milliseconds (never jumps back); only differences are meaningful.
  virtual int64_t nowMilliseconds();
  // Wall-clock Unix seconds, for "last use" stamps and intervals counted in seconds.
  virtual int64_t nowSeconds();
  // Blocks the calling thread for the given time of this clock (negative counts as 0).
  virtual void sleepMilliseconds(int64_t milliseconds);

  // Waits up to `milliseconds` of this clock's time. `waitReal(ms)` blocks on the caller's own
  // condition for at most ms REAL milliseconds and returns true once the condition holds; it is
  // called at least once (with 0 for a zero timeout). Returns true when the condition held before
  // the time ran out. Any thread.
  virtual bool waitFor(int64_t milliseconds, const std::function<bool(int64_t)>& waitReal);

  // The clock in use: the system clock unless a test installed another one.
  static KyClock& instance();
  // Installs `clock` for the whole process (not owned); null restores the system clock. Tests call
  // it before any thread that uses the clock starts and restore it after they have been joined.
  static void setInstance(KyClock* clock);
};

// A clock whose time moves only when a test advances it (or a sleep on it passes). Timed waits
// on it end when the condition holds or when the time has been advanced past their deadline.
class ManualClock : public KyClock {
 public:
  // Starts at `startMilliseconds`, by default a plausible Unix time so nowSeconds() looks real.
  explicit ManualClock(int64_t startMilliseconds = 1700000000000LL);
  ~ManualClock() override;

  int64_t nowMilliseconds() override;
  // nowMilliseconds() / 1000.
  int64_t nowSeconds() override;
  // Advances the time by the amount at once and counts the sleep; never blocks.
  void sleepMilliseconds(int64_t milliseconds) override;
  bool waitFor(int64_t milliseconds, const std::function<bool(int64_t)>& waitReal) override;

  // Moves the time forward (negative amounts are ignored).
  void advance(int64_t milliseconds);
  // Number of sleepMilliseconds calls and their total so far.
  int64_t sleepCount();
  int64_t sleptMilliseconds();

 private:
  KyAnnotatedMutex m_lock;                      // guards the fields below
  int64_t m_now GUARDED_BY(m_lock);             // current time in milliseconds
  int64_t m_sleepCount GUARDED_BY(m_lock) = 0;  // sleepMilliseconds calls
  int64_t m_sleptTotal GUARDED_BY(m_lock) = 0;  // milliseconds passed by those calls
};

// Installs a clock for the lifetime of the object and restores the previous one after.
class ScopedKyClock {
 public:
  explicit ScopedKyClock(KyClock* clock);
  ~ScopedKyClock();
  ScopedKyClock(const ScopedKyClock&) = delete;
  ScopedKyClock& operator=(const ScopedKyClock&) = delete;

 private:
  KyClock* m_previous;  // clock installed before this one
};

// The foundation library's sleep: milliseconds on KyClock::instance().
void ZUSLEEP_InTeRnAl(unsigned long milliseconds);
#define ZUSLEEP(ms) ZUSLEEP_InTeRnAl(ms)
