// A point in time: 100-nanosecond ticks since 1601-01-01 00:00 UTC. 0 means clear (no time),
// 0x7FFFFFFFFFFFFFFF means filled (the latest possible time).
#pragma once

#include <cstdint>

class CTimeStamp {
 public:
  // Ticks between 1601-01-01 and the Unix epoch 1970-01-01.
  static constexpr int64_t kUnixEpochTicks = 116444736000000000LL;
  static constexpr int64_t kTicksPerSecond = 10000000LL;
  static constexpr int64_t kFilledTicks = 0x7FFFFFFFFFFFFFFFLL;

  CTimeStamp() = default;
  explicit CTimeStamp(long long ticks) : m_ticks(ticks) {}

  // Clear for 0, else t x 10 000 000 + the epoch offset.
  static CTimeStamp FromUnixTime(long long t) {
    return t == 0 ? CTimeStamp() : CTimeStamp(t * kTicksPerSecond + kUnixEpochTicks);
  }
  static CTimeStamp Filled() { return CTimeStamp(kFilledTicks); }

  // 0 when clear, 0x7FFFFFFFFFFFFFFF when filled, else (ticks - offset) / 10 000 000 (integer
  // division, truncating toward zero).
  long long AsUnixTime() const {
    if (IsClear()) return 0;
    if (IsFilled()) return kFilledTicks;
    return (m_ticks - kUnixEpochTicks) / kTicksPerSecond;
  }
  bool IsClear() const { return m_ticks == 0; }
  bool IsFilled() const { return m_ticks == kFilledTicks; }
  long long GetTicks() const { return m_ticks; }

  bool operator==(const CTimeStamp& o) const { return m_ticks == o.m_ticks; }
  bool operator!=(const CTimeStamp& o) const { return m_ticks != o.m_ticks; }
  bool operator<(const CTimeStamp& o) const { return m_ticks < o.m_ticks; }

 private:
  int64_t m_ticks = 0;  // 100-ns ticks since 1601
};
