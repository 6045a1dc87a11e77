// Owner of a foundation monitor (recursive lock + broadcast condition), and a scoped holder.
#pragma once

#include <new>

#include "foundation/KyMonitorH.h"
#include "foundation/KyThreadAnnotations.h"

class CAPABILITY("mutex") KyMonitor {
 public:
  // Throws the text "Not enough memory to initialize KyMonitor" when the handle cannot be
  // allocated.
  KyMonitor() : m_handle(new (std::nothrow) KyMonitorH()) {
    if (!m_handle) throw "Not enough memory to initialize KyMonitor";
  }
  virtual ~KyMonitor() { delete m_handle; }
  KyMonitor(const KyMonitor&) = delete;
  KyMonitor& operator=(const KyMonitor&) = delete;

  void enter() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS { m_handle->enter(); }
  void leave() RELEASE() NO_THREAD_SAFETY_ANALYSIS { m_handle->leave(); }
  // The holder waits for a broadcast, at most the given KyClock milliseconds; true when woken.
  bool wait(unsigned long milliseconds) { return m_handle->wait(milliseconds); }
  void broadcast() { m_handle->broadcast(); }

 private:
  KyMonitorH* m_handle;  // owned
};

// Holds a monitor from construction to destruction; a null pointer holds nothing.
class SCOPED_CAPABILITY KyMonitorLock {
 public:
  explicit KyMonitorLock(KyMonitor* monitor) ACQUIRE(monitor) NO_THREAD_SAFETY_ANALYSIS
      : m_monitor(monitor) {
    if (m_monitor) m_monitor->enter();
  }
  ~KyMonitorLock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    if (m_monitor) m_monitor->leave();
  }
  KyMonitorLock(const KyMonitorLock&) = delete;
  KyMonitorLock& operator=(const KyMonitorLock&) = delete;

 private:
  KyMonitor* m_monitor;  // held monitor, not owned; may be null
};
