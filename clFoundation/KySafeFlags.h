// An int shared between threads: every read and change holds the monitor, every change wakes
// all waiters. A waiter holds the monitor, tests the value and calls wait(ms):
//
//   KyMonitorLock hold(&flag);
//   while (int(flag) != 0 && waited++ < limit) flag.wait(1000);
#pragma once

#include "KyMonitor.h"

class KySafeFlags : public KyMonitor {
 public:
  explicit KySafeFlags(int initial = 0) : m_value(initial) {}
  ~KySafeFlags() override {}

  operator int() {  // NOLINT: read like a plain int
    KyMonitorLock hold(this);
    return m_value;
  }
  KySafeFlags& operator=(int value) {
    KyMonitorLock hold(this);
    m_value = value;
    broadcast();
    return *this;
  }
  // Post-increment and post-decrement; return the value before the change.
  int operator++(int) {
    KyMonitorLock hold(this);
    const int before = m_value++;
    broadcast();
    return before;
  }
  int operator--(int) {
    KyMonitorLock hold(this);
    const int before = m_value--;
    broadcast();
    return before;
  }

 private:
  int m_value GUARDED_BY(this);  // the shared value, guarded by the monitor
};
