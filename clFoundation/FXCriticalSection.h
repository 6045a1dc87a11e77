// A recursive mutex over boost::interprocess::interprocess_recursive_mutex. Never throws: an
// interprocess exception counts as a failed attempt (TryLock) or a failed lock (Lock answers
// false, and the caller does not hold it).
#pragma once

#include <boost/interprocess/sync/interprocess_recursive_mutex.hpp>

#include "FXLockableResource.h"

class FXCriticalSection : public FXLockableResource {
 public:
  FXCriticalSection() = default;
  // Destroys the mutex without unlocking it.
  ~FXCriticalSection() override {}

  bool TryLock() TRY_ACQUIRE(true) override;
  bool TryLock(CTimeInterval interval) TRY_ACQUIRE(true) override;
  bool Lock() ACQUIRE() override;
  // Owner := none (also while the thread still holds it recursively), then one unlock; 0.
  int Unlock() RELEASE() override;

 private:
  boost::interprocess::interprocess_recursive_mutex m_mutex;  // the lock
};
