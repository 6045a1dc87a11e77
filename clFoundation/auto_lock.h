// Scoped use of an FXLockableResource: unlocks at destruction only what it locked itself.
#pragma once

#include "FXLockableResource.h"

class SCOPED_CAPABILITY auto_lock {
 public:
  // Locks at once when lockNow is true; a null resource does nothing.
  // To the analysis the resource is held from construction to Unlock() or the end of the scope
  // (the library always locks at once).
  auto_lock(FXLockableResource* resource, bool lockNow) ACQUIRE(resource)
      : m_resource(resource), m_held(false) {
    if (lockNow) Lock();
  }
  ~auto_lock() RELEASE() { Unlock(); }
  auto_lock(const auto_lock&) = delete;
  auto_lock& operator=(const auto_lock&) = delete;

  // True when held afterwards; false when the resource's lock failed (nothing is unlocked later
  // for it) or there is no resource.
  // The analysis cannot follow a lock taken only when not yet held: Lock and Unlock are the
  // primitive and go unchecked; their callers are checked against the constructor and destructor.
  bool Lock() NO_THREAD_SAFETY_ANALYSIS {
    if (!m_resource) return false;
    if (m_held) return true;
    m_held = m_resource->Lock();
    return m_held;
  }
  void Unlock() NO_THREAD_SAFETY_ANALYSIS {
    if (!m_resource || !m_held) return;
    m_resource->Unlock();
    m_held = false;
  }
  // Whether this holder holds the lock (false after a failed lock).
  bool IsHeld() const { return m_held; }

 private:
  FXLockableResource* m_resource;  // not owned; may be null
  bool m_held;                     // whether this holder locked it
};
