// Base of the library's recursive mutexes: the lock operations and the owner thread id.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "CTimeInterval.h"
#include "KyThreadAnnotations.h"

// The current thread id: pthread_self() kept in 32 bits.
inline uint32_t GetCurrentThreadId() { return static_cast<uint32_t>((uintptr_t)pthread_self()); }

class CAPABILITY("mutex") FXLockableResource {
 public:
  FXLockableResource() = default;
  virtual ~FXLockableResource() {}
  FXLockableResource(const FXLockableResource&) = delete;
  FXLockableResource& operator=(const FXLockableResource&) = delete;

  // One non-blocking attempt; true when locked.
  virtual bool TryLock() TRY_ACQUIRE(true) = 0;
  // Pure, with a definition the subclasses call: one TryLock(); the interval is not used, so a
  // mutex held elsewhere answers false at once.
  virtual bool TryLock(CTimeInterval interval) TRY_ACQUIRE(true) = 0;
  // Blocks until locked. True when locked; false when the lock failed: the caller does not hold
  // it and must not unlock it.
  virtual bool Lock() ACQUIRE() = 0;
  // Releases once; the result of the underlying unlock (0 = success).
  virtual int Unlock() RELEASE() = 0;

  // The owner is read by other threads (an unlock attempt, a try from elsewhere): atomic.
  uint32_t GetOwnerThreadId() const { return m_owner.load(); }
  void SetLockOwner() { m_owner = GetCurrentThreadId(); }
  void ClearLockOwner() { m_owner = 0; }

 private:
  std::atomic<uint32_t> m_owner{0};  // thread holding the lock; 0 = none
};

inline bool FXLockableResource::TryLock(CTimeInterval /*interval*/) { return TryLock(); }
