// Owner of a foundation counting semaphore.
#pragma once

#include <new>

#include "foundation/KySemaphoreH.h"

class KySemaphore {
 public:
  // Throws the text "Not enough memory to initialize KySemaphore" when the handle cannot be
  // allocated.
  explicit KySemaphore(int initial) : m_handle(new (std::nothrow) KySemaphoreH(initial)) {
    if (!m_handle) throw "Not enough memory to initialize KySemaphore";
  }
  ~KySemaphore() { delete m_handle; }
  KySemaphore(const KySemaphore&) = delete;
  KySemaphore& operator=(const KySemaphore&) = delete;

  // True when a count was taken within the time (KyClock milliseconds).
  bool wait(unsigned long milliseconds) { return m_handle->wait(milliseconds); }
  // Adds n counts.
  void release(int n) { m_handle->release(n); }
  long count() { return m_handle->count(); }

 private:
  KySemaphoreH* m_handle;  // owned
};
