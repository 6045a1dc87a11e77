// The journals of the job manager and of the event service: every job-client call and every event
// appends one JSON line to "jobmanager.jsonl" or "events.jsonl" in the job-results directory
// (KYPI_Helvane::getJobResultsDirectory of the local client) and keeps the same record in a
// process-wide memory journal that tests read and clear. The line format is in docs/journals.md.
// All calls are thread-safe.
#ifndef KY_PLATFORM_EVENTS_KYJOURNAL_H
#define KY_PLATFORM_EVENTS_KYJOURNAL_H

#include <string>
#include <vector>

#include "events/KyEventArguments.h"

constexpr const char* KY_JOURNAL_EVENTS = "events.jsonl";
constexpr const char* KY_JOURNAL_JOBS = "jobmanager.jsonl";

// One journal record. Fields that a call does not use keep their defaults and are left out of
// the JSON line.
struct KyJournalRecord {
  std::string journal;                // KY_JOURNAL_EVENTS or KY_JOURNAL_JOBS
  std::string call;                   // what happened: "event", "setPendingCause", ...
  unsigned long long jobId = 0;       // job id, 0 when none
  unsigned int id = 0;                // event id or pending cause, 0 when none
  std::string severity;               // "critical", "major", "minor" for events
  std::vector<KyEventArgument> args;  // typed arguments of the event or cause
  std::vector<std::pair<std::string, long long>> numbers;  // named numbers (progress, status...)
  std::vector<std::pair<std::string, std::string>> texts;  // named texts (message text, blob...)
  unsigned long long seq = 0;  // order of the record in the process, from 1
  std::string line;            // the JSON line as written (without the newline)

  // The named number or text; `fallback` when the record has none of that name.
  long long number(const std::string& name, long long fallback = -1) const;
  std::string text(const std::string& name, const std::string& fallback = "") const;
};

class KyJournal {
 public:
  // Appends a record to its journal file and to memory; fills seq and line. Returns false when
  // the file could not be written (the memory record is kept; the failure is logged once per
  // path).
  static bool append(KyJournalRecord& record);

  // The records kept in memory, oldest first; `journal` "" means both journals.
  static std::vector<KyJournalRecord> records(const std::string& journal = "");
  // Only the records of one call ("event", "setPendingCause"...), oldest first.
  static std::vector<KyJournalRecord> recordsOf(const std::string& journal,
                                                const std::string& call);
  // "<file>: <cause>" of every journal file a record could not be written to since the last
  // clear(), once per file.
  static std::vector<std::string> writeFailures();
  // Forgets the memory records and the write failures (the files stay).
  static void clear();

  // The path of a journal file, "" when there is no job-results directory.
  static std::string path(const std::string& journal);

  // The JSON form of a text (quoted, escaped).
  static std::string quote(const std::string& text);
};

#endif  // KY_PLATFORM_EVENTS_KYJOURNAL_H
