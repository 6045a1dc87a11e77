/*
 * Pairs a pthread mutex with the holder's id and checks that id before each call.
 */
#include "foundation/KyMutex.h"

#include <cerrno>

KyMutex::KyMutex() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  pthread_mutex_init(&m_mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

KyMutex::~KyMutex() { pthread_mutex_destroy(&m_mutex); }

int KyMutex::lock() {
  const std::thread::id self = std::this_thread::get_id();
  // Only this thread stores its own id, so a match is reliable although the mutex is not held.
  if (m_owner.load() == self) return EDEADLK;
  const int rc = pthread_mutex_lock(&m_mutex);
  if (rc == 0) m_owner = self;
  return rc;
}

int KyMutex::trylock() {
  const std::thread::id self = std::this_thread::get_id();
  if (m_owner.load() == self) return EBUSY;
  const int rc = pthread_mutex_trylock(&m_mutex);
  if (rc == 0) m_owner = self;
  return rc;
}

int KyMutex::unlock() {
  if (m_owner.load() != std::this_thread::get_id()) return EPERM;
  // Cleared before the release; afterwards it could erase the next holder's id.
  m_owner = std::thread::id();
  return pthread_mutex_unlock(&m_mutex);
}
