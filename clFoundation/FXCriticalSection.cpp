/*
 * Passes each call to the Boost mutex and keeps the owner id in step, writing it only after a lock
 * has succeeded.
 */
#include "FXCriticalSection.h"

#include <boost/interprocess/exceptions.hpp>

bool FXCriticalSection::TryLock() {
  try {
    if (!m_mutex.try_lock()) return false;
  } catch (const boost::interprocess::interprocess_exception&) {
    return false;
  }
  SetLockOwner();
  return true;
}

bool FXCriticalSection::TryLock(CTimeInterval interval) {
  return FXLockableResource::TryLock(interval);
}

bool FXCriticalSection::Lock() {
  try {
    m_mutex.lock();
  } catch (const boost::interprocess::interprocess_exception&) {
    return false;
  }
  SetLockOwner();
  return true;
}

int FXCriticalSection::Unlock() {
  // Cleared before the unlock, since afterwards it could wipe the id of the next holder.
  ClearLockOwner();
  try {
    m_mutex.unlock();
  } catch (const boost::interprocess::interprocess_exception&) {
    return -1;
  }
  return 0;
}
