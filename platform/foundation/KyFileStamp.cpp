/*
 * Compares a file's time with the present clock, in nanoseconds.
 */
#include "foundation/KyFileStamp.h"

#include <algorithm>

bool KyStampMayHideAnEdit(const struct timespec& mtime) {
  constexpr long long kSecond = 1000000000LL;
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  long long tick = kSecond;
  struct timespec res;
  if (mtime.tv_nsec != 0 && ::clock_getres(CLOCK_REALTIME_COARSE, &res) == 0) {
    tick = std::max<long long>(res.tv_sec * kSecond + res.tv_nsec, 1000000LL);
  }
  // A stamp ahead of the clock gives a negative age, which also answers true, the cautious result.
  const long long age =
      (static_cast<long long>(now.tv_sec) - mtime.tv_sec) * kSecond + (now.tv_nsec - mtime.tv_nsec);
  return age < 2 * tick;
}
