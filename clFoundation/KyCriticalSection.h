// Owner of a foundation critical section, and a scoped holder of one.
#pragma once

#include <new>

#include "foundation/KyCriticalSectionH.h"

class KyCriticalSection {
 public:
  // Throws the text "Not enough memory to initialize KyCriticalSection" when the handle cannot
  // be allocated.
  KyCriticalSection() : m_handle(new (std::nothrow) KyCriticalSectionH()) {
    if (!m_handle) throw "Not enough memory to initialize KyCriticalSection";
  }
  ~KyCriticalSection() { delete m_handle; }
  KyCriticalSection(const KyCriticalSection&) = delete;
  KyCriticalSection& operator=(const KyCriticalSection&) = delete;

  // wait true blocks until entered; false tries once. Recursive for the owning thread.
  bool enter(bool wait) { return m_handle->enter(wait); }
  void leave() { m_handle->leave(); }

 private:
  KyCriticalSectionH* m_handle;  // owned
};

// Holds a section (entered with enter(true)) from construction to destruction; a null pointer
// holds nothing.
class KyCriticalSectionLock {
 public:
  explicit KyCriticalSectionLock(KyCriticalSection* section) : m_section(section) {
    if (m_section) m_section->enter(true);
  }
  ~KyCriticalSectionLock() {
    if (m_section) m_section->leave();
  }
  KyCriticalSectionLock(const KyCriticalSectionLock&) = delete;
  KyCriticalSectionLock& operator=(const KyCriticalSectionLock&) = delete;

  // Leaves the section held (if any), then holds and enters the new one (if not null).
  void resetCriticalSection(KyCriticalSection* section) {
    if (m_section) m_section->leave();
    m_section = section;
    if (m_section) m_section->enter(true);
  }

 private:
  KyCriticalSection* m_section;  // held section, not owned; may be null
};
