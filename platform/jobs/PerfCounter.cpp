/*
 * Adds up time, completed pairs and bytes per counter index, and turns the totals into report
 * lines. AddPerfCounter must register an index before Start, Stop or the getters have any effect
 * on it. Start notes the clock and Stop adds the difference; Reset, StopAll and Report all build
 * their line through reportLocked under the one lock. The operations do not test the on/off
 * switches themselves, so that is left to the caller.
 */
#include "jobs/PerfCounter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/KyClock.h"

namespace {
constexpr int kMaxCounters = 256;
}

// The size test alone is not enough, because the vector can have gaps: registering index 5 first
// also creates 0 to 4, which stay unregistered.
bool PerfCounter::known(int index) const {
  return index >= 0 && static_cast<size_t>(index) < m_counters.size() &&
         m_counters[static_cast<size_t>(index)].registered;
}

PerfCounter::PerfCounter() = default;
PerfCounter::~PerfCounter() = default;

int PerfCounter::initPerfCounters(EvEvent* event) {
  KyMutexHold hold(m_lock);
  m_event = event;
  if (const char* env = ::getenv("KY_PERF_COUNTERS")) {
    // Commas at both ends make whole words match: "on,report" becomes ",on,report,", while "only"
    // does not count as "on". Spaces are not trimmed, and a missing word leaves its switch as it
    // was.
    const std::string list = std::string(",") + env + ",";
    if (list.find(",on,") != std::string::npos) m_enabled = true;
    if (list.find(",peritem,") != std::string::npos) m_perItem = true;
    if (list.find(",report,") != std::string::npos) m_reportAfterStop = true;
  }
  return 0;
}

int PerfCounter::AddPerfCounter(int index, const char* name, int baseType, bool flag) {
  if (index < 0 || index >= kMaxCounters) return -1;
  KyMutexHold hold(m_lock);
  if (static_cast<size_t>(index) >= m_counters.size())
    m_counters.resize(static_cast<size_t>(index) + 1);
  Counter& c = m_counters[static_cast<size_t>(index)];
  // Registering an index again starts it afresh, dropping its totals and any running Start.
  c = Counter();
  c.registered = true;
  c.name = name ? name : "";
  c.baseType = baseType;
  c.flag = flag;
  return 0;
}

void PerfCounter::Start(const char* /*tag*/, int index) {
  const int64_t now = KyClock::instance().nowMilliseconds();
  KyMutexHold hold(m_lock);
  if (!known(index)) return;
  Counter& c = m_counters[static_cast<size_t>(index)];
  // There is one start time per counter, so a second Start replaces the first: starts at 1000 and
  // 1200 and a Stop at 1500 add 300 ms and one pair.
  c.running = true;
  c.startedMs = now;
}

void PerfCounter::Stop(const char* /*tag*/, int index, uint64_t amount) {
  // Read before the lock is taken, so that waiting for the lock does not lengthen the measured
  // time.
  const int64_t now = KyClock::instance().nowMilliseconds();
  KyMutexHold hold(m_lock);
  if (!known(index)) return;
  Counter& c = m_counters[static_cast<size_t>(index)];
  if (c.running) {
    c.totalMs += static_cast<double>(now - c.startedMs);
    ++c.count;
    c.running = false;
  }
  c.bytes += amount;
}

void PerfCounter::Cancel(const char* /*tag*/, int index) {
  KyMutexHold hold(m_lock);
  if (!known(index)) return;
  m_counters[static_cast<size_t>(index)].running = false;
}

void PerfCounter::Reset(const char* tag, const char* text, int64_t value) {
  KyMutexHold hold(m_lock);
  reportLocked(tag, text, value);
  // Zeroing follows the report, under the same lock, so no Stop can fall between them and be lost.
  // A running Start is kept, and its whole time counts towards the next item.
  for (Counter& c : m_counters) {
    c.totalMs = 0;
    c.count = 0;
    c.bytes = 0;
  }
}

void PerfCounter::StopAll(const char* tag, const char* text, bool /*final*/, bool /*log*/,
                          int64_t value) {
  KyMutexHold hold(m_lock);
  for (Counter& c : m_counters) c.running = false;
  reportLocked(tag, text, value);
}

void PerfCounter::Report(const char* tag, const char* text, int64_t value) {
  KyMutexHold hold(m_lock);
  reportLocked(tag, text, value);
}

void PerfCounter::reportLocked(const char* tag, const char* text, int64_t value) {
  std::string line =
      std::string(tag ? tag : "") + " [" + (text ? text : "") + "] " + std::to_string(value) + ":";
  for (size_t i = 0; i < m_counters.size(); ++i) {
    const Counter& c = m_counters[i];
    if (!c.registered) continue;
    char part[512];
    // A counter "read" with 12 ms, 3 pairs and 4096 bytes prints as " read=12ms/3/4096B;". A
    // time-only counter prints 0B even if Stop was given bytes, and a part longer than 511
    // characters is cut.
    std::snprintf(part, sizeof part, " %s=%.0fms/%" PRIu64 "/%" PRIu64 "B;", c.name.c_str(),
                  c.totalMs, c.count, c.baseType == CTR_BASE_TIME_AND_SIZE ? c.bytes : 0);
    line += part;
  }
  m_reports.push_back(line);
  if (!m_reportFile.empty()) {
    // Opened anew for each line, so a path change applies from the next report; if the open fails,
    // the line is still in memory.
    const int fd =
        ::open(m_reportFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      const std::string out = line + "\n";
      const ssize_t written = ::write(fd, out.data(), out.size());
      (void)written;
      ::close(fd);
    }
  }
}

bool PerfCounter::IsEnabled() const { return m_enabled.load(); }

bool PerfCounter::IsPerItemMode() const { return m_perItem.load(); }

bool PerfCounter::IsReportAfterStop() const { return m_reportAfterStop.load(); }

void PerfCounter::SetEnabled(bool on) { m_enabled.store(on); }

void PerfCounter::SetPerItemMode(bool on) { m_perItem.store(on); }

void PerfCounter::SetReportAfterStop(bool on) { m_reportAfterStop.store(on); }

void PerfCounter::SetReportFile(const std::string& path) {
  KyMutexHold hold(m_lock);
  m_reportFile = path;
}

void PerfCounter::GetStatTime(int index, double* milliseconds, uint64_t* count) {
  KyMutexHold hold(m_lock);
  if (!known(index)) return;
  const Counter& c = m_counters[static_cast<size_t>(index)];
  if (milliseconds) *milliseconds = c.totalMs;
  if (count) *count = c.count;
}

void PerfCounter::GetStatSize(int index, uint64_t* bytes) {
  KyMutexHold hold(m_lock);
  if (!known(index)) return;
  if (bytes) *bytes = m_counters[static_cast<size_t>(index)].bytes;
}

std::vector<std::string> PerfCounter::Reports() {
  KyMutexHold hold(m_lock);
  return m_reports;
}
