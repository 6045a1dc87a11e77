#include "foundation/KyMutex.h"

KyMutex::KyMutex() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  pthread_mutex_init(&m_mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

KyMutex::~KyMutex() { pthread_mutex_destroy(&m_mutex); }

int KyMutex::lock() { return pthread_mutex_lock(&m_mutex); }

int KyMutex::trylock() { return pthread_mutex_trylock(&m_mutex); }

int KyMutex::unlock() { return pthread_mutex_unlock(&m_mutex); }
