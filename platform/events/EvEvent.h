// The event sink: raises numbered events (critical, major, minor) with typed arguments, renders
// message texts, and carries the debug channel of EvDebug.
//
// Arguments are added with operator<< (KyEventArguments) and belong to the next event raised
// through the same sink, which takes them. Each event appends one record to the events journal
// (KyJournal, "events.jsonl") with its id, severity, job id, arguments and rendered text, and
// writes a log line. Any thread: each thread's arguments go with the next event that thread
// raises (KyEventArguments), and the journal itself is thread-safe.
#ifndef KY_PLATFORM_EVENTS_EVEVENT_H
#define KY_PLATFORM_EVENTS_EVEVENT_H

#include <cstddef>

#include "events/KyEventArguments.h"
#include "log/EvDebug.h"

class EvEvent : public EvDebug, public KyEventArguments {
 public:
  EvEvent() = default;
  ~EvEvent() override = default;

  // Ties the sink to a job: its events and debug lines carry the job id.
  void setJobId(unsigned long long jobId);
  unsigned long long getJobId() const { return m_jobId; }

  // Raise an event with the 32-bit message id and the arguments added before. `jobId` non-zero
  // overrides the sink's job id for this event; `flags` is recorded. 0 when the event reached
  // the journal file, -1 when only the memory journal holds it.
  int CriticalEvent(unsigned int id, unsigned long long jobId = 0, int flags = 0);
  int MajorEvent(unsigned int id, unsigned long long jobId = 0, int flags = 0);
  int MinorEvent(unsigned int id, unsigned long long jobId = 0, int flags = 0);

  // Writes the catalogue text of `id` into `buffer` (cut to size-1, always terminated when size
  // is non-zero). `argument` is reserved (0). Returns 0 for an id of the catalogue, 1 for an id
  // without a text (the buffer then holds "Message 0x<id>").
  int evPrintf(unsigned int id, char* buffer, std::size_t size, int argument = 0);

  using KyEventArguments::operator<<;

 private:
  int raise(const char* severity, unsigned int id, unsigned long long jobId, int flags);

  unsigned long long m_jobId = 0;  // job id of the events, 0 until setJobId
};

#endif  // KY_PLATFORM_EVENTS_EVEVENT_H
