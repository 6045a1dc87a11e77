// The session's use of its performance counters: each operation first tests the counter
// object's switches, so that disabled counters cost one test and make no call.
//   - nothing at all unless the object is enabled;
//   - Reset only in per-item mode, stop-all only outside it (a null text becomes
//     "For All The Files");
//   - after stop, cancel and stop-all, a report with the tag, "For All The Files" and -1 when the
//     object asks for one after every stop.
// A thin view: it does not own the counter object. Any thread.
#pragma once

#include <cstdint>

#include "jobs/PerfCounter.h"

class EvEvent;

class FclPerfCounters {
 public:
  explicit FclPerfCounters(PerfCounter* counter) : m_counter(counter) {}

  // Initialises the object with the event sink, then registers every row in index order:
  // AddPerfCounter(index, row.name, row.kind, row.flag). Rows is any sequence of records with
  // those fields (the companion's counter table).
  template <class Rows>
  void initPerfCounters(EvEvent* event, const Rows& rows) {
    if (!m_counter) return;
    m_counter->initPerfCounters(event);
    int index = 0;
    for (const auto& row : rows) {
      m_counter->AddPerfCounter(index++, row.name.c_str(), row.kind, row.flag);
    }
  }

  void StartPerfCounter(const char* tag, int index);
  void StopPerfCounter(const char* tag, int index, uint64_t amount);
  void CancelPerfCounter(const char* tag, int index);
  void ResetPerfCounters(const char* tag, const char* text, int64_t value);
  void StopPerfCounters(const char* tag, const char* text, bool final, bool log, int64_t value);
  // Whether ResetPerfCounters would report: a caller that builds the report's text first skips
  // the building when it would be thrown away.
  bool reportsPerItem() const { return enabled() && m_counter->IsPerItemMode(); }

 private:
  bool enabled() const { return m_counter && m_counter->IsEnabled(); }
  void reportAfterStop(const char* tag);

  PerfCounter* m_counter;  // the session's counter object, not owned; may be null
};

// One counter running for a scope: started at construction; stop(amount) or cancel() ends it
// where the timed step ends, and a scope left without either (an early return, an exception out
// of the timed step) cancels it, so that no counter stays running into its next start.
// `Counters` is anything with StartPerfCounter, StopPerfCounter and CancelPerfCounter of the
// signatures above (FclPerfCounters, the session). Used on one thread.
template <class Counters>
class FclPerfScope {
 public:
  FclPerfScope(Counters& counters, const char* tag, int index)
      : m_counters(counters), m_tag(tag), m_index(index) {
    m_counters.StartPerfCounter(m_tag, m_index);
  }
  ~FclPerfScope() { cancel(); }
  FclPerfScope(const FclPerfScope&) = delete;
  FclPerfScope& operator=(const FclPerfScope&) = delete;

  // Ends the timing, counting `amount` bytes; nothing once ended.
  void stop(uint64_t amount = 0) {
    if (!m_running) return;
    m_running = false;
    m_counters.StopPerfCounter(m_tag, m_index, amount);
  }
  // Ends the timing without counting it; nothing once ended.
  void cancel() {
    if (!m_running) return;
    m_running = false;
    m_counters.CancelPerfCounter(m_tag, m_index);
  }

 private:
  Counters& m_counters;   // where the counter lives; outlives the scope
  const char* m_tag;      // tag of the calls
  int m_index;            // the counter
  bool m_running = true;  // started and not yet stopped or cancelled
};
