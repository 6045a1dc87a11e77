// The job's performance record: every counter report the archive reader hands over becomes one
// entry, kept in memory (for tests and the job summary) and, when a journal file is set, appended
// to it as one JSON line. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class KYJobPerfManager {
 public:
  struct Entry {
    void* context;     // the caller's context, as given
    int kind;          // record kind (202 for restore counters)
    int id;            // counter report id
    long long time;    // whole milliseconds
    uint64_t size;     // bytes (0 for time-only counters)
    uint64_t count;    // completed measurements
    std::string text;  // optional text
  };

  // Adds one entry. Returns 0 (the record cannot fail in memory; a journal write failure is
  // ignored so counters never fail a job).
  static int AddPerfCounter(void* context, int kind, int id, long long time, uint64_t size,
                            uint64_t count, const char* text);
  // Entries so far, oldest first.
  static std::vector<Entry> Entries();
  static void Clear();
  // Also append each entry to this file as a JSON line; empty = memory only.
  static void SetJournalFile(const std::string& path);
};
