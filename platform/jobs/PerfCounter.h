// Per-job performance counters: each counter, by index, adds up how long its start/stop pairs
// took, how many pairs completed and how many bytes they moved. Counters are off until enabled
// (SetEnabled, or KY_PERF_COUNTERS at initPerfCounters time); reports go to an in-memory list and,
// when a report file is set, one line each to that file.
//
// The library tests IsEnabled(), IsPerItemMode() and IsReportAfterStop() before it calls the
// virtual operations; a test subclass overrides those to see exactly which calls arrive.
// Thread-safe: every operation may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/KyThreadAnnotations.h"

class EvEvent;

// Base type of a counter: a time counter, or one that also counts bytes.
enum CTRBASETYPE { CTR_BASE_TIME = 0, CTR_BASE_TIME_AND_SIZE = 1 };

class PerfCounter {
 public:
  PerfCounter();
  virtual ~PerfCounter();
  PerfCounter(const PerfCounter&) = delete;
  PerfCounter& operator=(const PerfCounter&) = delete;

  // Binds the job's event sink (may be null) and reads KY_PERF_COUNTERS: a comma list of "on",
  // "peritem", "report" turns the matching switches on. Returns 0.
  virtual int initPerfCounters(EvEvent* event);
  // Registers counter `index` (0..255). Returns 0, or -1 for an index out of range.
  virtual int AddPerfCounter(int index, const char* name, int baseType, bool flag);

  // The counter object's own operations. Unknown indexes are ignored.
  virtual void Start(const char* tag, int index);
  // Adds the time since Start, one completed pair and `amount` bytes; a Stop without a Start
  // adds only the bytes.
  virtual void Stop(const char* tag, int index, uint64_t amount);
  // Forgets the running Start.
  virtual void Cancel(const char* tag, int index);
  // Reports the current item's totals under `text` (name) and `value` (size), then zeroes them.
  virtual void Reset(const char* tag, const char* text, int64_t value);
  // Stops every running counter (without adding time) and reports the totals.
  virtual void StopAll(const char* tag, const char* text, bool final, bool log, int64_t value);
  // Adds one report of every registered counter, tagged, to the report list.
  virtual void Report(const char* tag, const char* text, int64_t value);

  // Switches the library tests.
  bool IsEnabled() const;
  bool IsPerItemMode() const;
  bool IsReportAfterStop() const;
  void SetEnabled(bool on);
  void SetPerItemMode(bool on);
  void SetReportAfterStop(bool on);
  // Also write each report line to this file (appended); empty = memory only.
  void SetReportFile(const std::string& path);

  // Totals of one counter since the start (or last Reset): time in milliseconds and completed
  // pairs; bytes. Outputs are left untouched for an index that was never registered.
  void GetStatTime(int index, double* milliseconds, uint64_t* count);
  void GetStatSize(int index, uint64_t* bytes);
  // Report lines so far, oldest first.
  std::vector<std::string> Reports();

 private:
  struct Counter {
    bool registered = false;  // AddPerfCounter was called
    std::string name;         // display name
    int baseType = 0;         // CTRBASETYPE
    bool flag = false;        // as registered
    bool running = false;     // Start without Stop/Cancel yet
    int64_t startedMs = 0;    // KyClock time of the running Start
    double totalMs = 0;       // time of completed pairs
    uint64_t count = 0;       // completed pairs
    uint64_t bytes = 0;       // bytes given on Stop
  };
  // True for a registered index; called with m_lock held.
  bool known(int index) const REQUIRES(m_lock);
  void reportLocked(const char* tag, const char* text, int64_t value) REQUIRES(m_lock);

  // The switches are read before every operation, from any thread, and mostly find the
  // counters off: atomics, so that a disabled test costs a load and takes no lock.
  std::atomic<bool> m_enabled{false};          // counters on
  std::atomic<bool> m_perItem{false};          // Reset reports per item; StopAll is skipped
  std::atomic<bool> m_reportAfterStop{false};  // Report after every stop

  mutable KyAnnotatedMutex m_lock;                        // guards everything below
  EvEvent* m_event GUARDED_BY(m_lock) = nullptr;          // the job's event sink, not owned
  std::string m_reportFile GUARDED_BY(m_lock);            // optional report file
  std::vector<Counter> m_counters GUARDED_BY(m_lock);     // by index
  std::vector<std::string> m_reports GUARDED_BY(m_lock);  // report lines
};
