// Runs a system call until it does not fail with EINTR: a signal that arrives mid-call is not a
// failure of the call.
#pragma once

#include <cerrno>

template <class Call>
auto KyRetryEintr(Call call) -> decltype(call()) {
  decltype(call()) rc;
  do {
    rc = call();
  } while (rc == -1 && errno == EINTR);
  return rc;
}
