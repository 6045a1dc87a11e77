// Scoped use of an FXLockableResource: unlocks at destruction only what it locked itself.
#pragma once

#include "FXLockableResource.h"

class auto_lock {
 public:
  // Locks at once when lockNow is true; a null resource does nothing.
  auto_lock(FXLockableResource* resource, bool lockNow) : m_resource(resource), m_held(false) {
    if (lockNow) Lock();
  }
  ~auto_lock() { Unlock(); }
  auto_lock(const auto_lock&) = delete;
  auto_lock& operator=(const auto_lock&) = delete;

  // True when held afterwards; false when the resource's lock failed (nothing is unlocked later
  // for it) or there is no resource.
  bool Lock() {
    if (!m_resource) return false;
    if (m_held) return true;
    m_held = m_resource->Lock();
    return m_held;
  }
  void Unlock() {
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
