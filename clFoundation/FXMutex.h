// A recursive POSIX mutex that counts how often its owner holds it. Never throws: a failed
// Lock() or TryLock() answers false.
#pragma once

#include <pthread.h>

#include "FXLockableResource.h"

class FXMutex : public FXLockableResource {
 public:
  FXMutex();
  // Unlocks as often as the destroying thread still holds it; a mutex held by another thread is
  // left alone.
  ~FXMutex() override;

  bool TryLock() TRY_ACQUIRE(true) override;
  bool TryLock(CTimeInterval interval) TRY_ACQUIRE(true) override;
  bool Lock() ACQUIRE() override;
  // Releases once; EPERM (nothing touched) when the calling thread does not hold it.
  int Unlock() RELEASE() override;
  // Owner := none; initialises the mutex as recursive; the pthread result (0 = success).
  virtual int Init();

  // Times the current owner holds it.
  int GetLockCount() const { return m_count; }

 private:
  pthread_mutex_t m_mutex;  // recursive mutex
  int m_count = 0;          // holds by the current owner; changed only while the mutex is held
};
