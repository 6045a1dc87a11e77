// A span of time in 100-nanosecond ticks; 0 means clear.
#pragma once

#include <cstdint>

class CTimeInterval {
 public:
  static constexpr int64_t kTicksPerSecond = 10000000LL;
  static constexpr int64_t kTicksPerMillisecond = 10000LL;

  CTimeInterval() = default;
  explicit CTimeInterval(long long ticks) : m_ticks(ticks) {}

  // s x 10 000 000 ticks (so -1 gives -10 000 000, not a clear interval).
  static CTimeInterval FromSeconds(long long seconds) {
    return CTimeInterval(seconds * kTicksPerSecond);
  }
  static CTimeInterval FromMilliseconds(long long milliseconds) {
    return CTimeInterval(milliseconds * kTicksPerMillisecond);
  }
  // ticks / 10 000, truncated toward zero.
  long long AsMilliseconds() const { return m_ticks / kTicksPerMillisecond; }
  // ticks / 10 000 000 as a floating value.
  double AsSeconds() const {
    return static_cast<double>(m_ticks) / static_cast<double>(kTicksPerSecond);
  }
  bool IsClear() const { return m_ticks == 0; }
  long long GetTicks() const { return m_ticks; }

  bool operator==(const CTimeInterval& o) const { return m_ticks == o.m_ticks; }
  bool operator!=(const CTimeInterval& o) const { return m_ticks != o.m_ticks; }
  bool operator<(const CTimeInterval& o) const { return m_ticks < o.m_ticks; }

 private:
  int64_t m_ticks = 0;  // 100-ns ticks
};
