// Owner of a foundation critical section, and a scoped holder of one.
#pragma once

#include <new>

#include "foundation/KyCriticalSectionH.h"
#include "foundation/KyThreadAnnotations.h"

class CAPABILITY("mutex") KyCriticalSection {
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
  bool enter(bool wait) TRY_ACQUIRE(true) NO_THREAD_SAFETY_ANALYSIS {
    return m_handle->enter(wait);
  }
  void leave() RELEASE() NO_THREAD_SAFETY_ANALYSIS { m_handle->leave(); }

 private:
  KyCriticalSectionH* m_handle;  // owned
};

// Holds a section (entered with enter(true)) from construction to destruction; a null pointer
// holds nothing.
class SCOPED_CAPABILITY KyCriticalSectionLock {
 public:
  explicit KyCriticalSectionLock(KyCriticalSection* section)
      ACQUIRE(section) NO_THREAD_SAFETY_ANALYSIS : m_section(section) {
    if (m_section) m_section->enter(true);
  }
  ~KyCriticalSectionLock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    if (m_section) m_section->leave();
  }
  KyCriticalSectionLock(const KyCriticalSectionLock&) = delete;
  KyCriticalSectionLock& operator=(const KyCriticalSectionLock&) = delete;

  // Leaves the section held (if any), then holds and enters the new one (if not null).
  // The analysis cannot follow a hold that changes its lock: it sees the first one.
  void resetCriticalSection(KyCriticalSection* section) NO_THREAD_SAFETY_ANALYSIS {
    if (m_section) m_section->leave();
    m_section = section;
    if (m_section) m_section->enter(true);
  }

 private:
  KyCriticalSection* m_section;  // held section, not owned; may be null
};
