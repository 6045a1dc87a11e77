#include "FXMutex.h"

#include <cerrno>

FXMutex::FXMutex() { Init(); }

FXMutex::~FXMutex() {
  while (m_count > 0 && GetOwnerThreadId() == GetCurrentThreadId()) Unlock();
  pthread_mutex_destroy(&m_mutex);
}

int FXMutex::Init() {
  ClearLockOwner();
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  const int rc = pthread_mutex_init(&m_mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  return rc;
}

bool FXMutex::TryLock() {
  if (pthread_mutex_trylock(&m_mutex) != 0) return false;
  ++m_count;
  SetLockOwner();
  return true;
}

bool FXMutex::TryLock(CTimeInterval interval) { return FXLockableResource::TryLock(interval); }

bool FXMutex::Lock() {
  if (pthread_mutex_lock(&m_mutex) != 0) return false;
  ++m_count;
  SetLockOwner();
  return true;
}

int FXMutex::Unlock() {
  // Only the owner may unlock: another thread's attempt is refused before it reaches the mutex,
  // whose unlock by a thread that does not hold it is undefined for some mutex kinds.
  if (m_count == 0 || GetOwnerThreadId() != GetCurrentThreadId()) return EPERM;
  if (--m_count == 0) ClearLockOwner();
  return pthread_mutex_unlock(&m_mutex);
}
