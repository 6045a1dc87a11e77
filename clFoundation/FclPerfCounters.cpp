/*
 * Forwards each timing call to the counter object once its switches allow it, and sends every path
 * that ends a timing through one shared report step.
 */
#include "FclPerfCounters.h"

namespace {
const char kAllFiles[] = "For All The Files";
}

void FclPerfCounters::reportAfterStop(const char* tag) {
  // Uses the pointer untested: callers must have passed enabled() first, which also rules out
  // null.
  if (m_counter->IsReportAfterStop()) m_counter->Report(tag, kAllFiles, -1);
}

void FclPerfCounters::StartPerfCounter(const char* tag, int index) {
  if (!enabled()) return;
  m_counter->Start(tag, index);
}

void FclPerfCounters::StopPerfCounter(const char* tag, int index, uint64_t amount) {
  if (!enabled()) return;
  m_counter->Stop(tag, index, amount);
  reportAfterStop(tag);
}

void FclPerfCounters::CancelPerfCounter(const char* tag, int index) {
  if (!enabled()) return;
  m_counter->Cancel(tag, index);
  reportAfterStop(tag);
}

void FclPerfCounters::ResetPerfCounters(const char* tag, const char* text, int64_t value) {
  if (reportsPerItem()) m_counter->Reset(tag, text ? text : kAllFiles, value);
}

void FclPerfCounters::StopPerfCounters(const char* tag, const char* text, bool final, bool log,
                                       int64_t value) {
  if (!enabled()) return;
  if (!m_counter->IsPerItemMode())
    m_counter->StopAll(tag, text ? text : kAllFiles, final, log, value);
  // Sits outside the mode test, so per-item mode stops nothing here but can still report.
  reportAfterStop(tag);
}
