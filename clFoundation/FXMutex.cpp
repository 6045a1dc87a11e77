#include "FXMutex.h"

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

void FXMutex::Lock() {
  if (pthread_mutex_lock(&m_mutex) != 0) return;
  ++m_count;
  SetLockOwner();
}

int FXMutex::Unlock() {
  // Only the owner may touch the count; an unlock by another thread just fails below.
  if (m_count != 0 && GetOwnerThreadId() == GetCurrentThreadId()) {
    if (--m_count == 0) ClearLockOwner();
  }
  return pthread_mutex_unlock(&m_mutex);
}
