/*
 * Keeps one process-wide list of performance entries and mirrors each new one to a JSON-lines file
 * while a path is set. The static methods share record() and hold its lock, file write included,
 * so list and file receive entries in the same order. Clear empties the list but keeps the journal
 * path and the lines already written.
 */
#include "jobs/KYJobPerfManager.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <mutex>

#include "foundation/KyThreadAnnotations.h"

namespace {

struct Record {
  KyAnnotatedMutex lock;                                          // guards the fields below
  std::vector<KYJobPerfManager::Entry> entries GUARDED_BY(lock);  // all entries
  std::string journal GUARDED_BY(lock);                           // optional JSON-lines file
};

Record& record() {
  static Record r;
  return r;
}

std::string jsonEscaped(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

int KYJobPerfManager::AddPerfCounter(void* context, int kind, int id, long long time, uint64_t size,
                                     uint64_t count, const char* text) {
  Record& r = record();
  KyMutexHold hold(r.lock);
  r.entries.push_back(Entry{context, kind, id, time, size, count, text ? text : ""});
  if (!r.journal.empty()) {
    // Only the fixed part is formatted here, and 256 bytes hold it even with every number at its
    // longest. The text has no length limit, so it is joined on afterwards.
    char line[256];
    std::snprintf(line, sizeof line,
                  "{\"call\":\"AddPerfCounter\",\"kind\":%d,\"id\":%d,\"time\":%lld,"
                  "\"size\":%" PRIu64 ",\"count\":%" PRIu64 ",\"text\":\"",
                  kind, id, time, size, count);
    const std::string out = line + jsonEscaped(text ? text : "") + "\"}\n";
    const int fd =
        ::open(r.journal.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      const ssize_t written = ::write(fd, out.data(), out.size());
      (void)written;
      ::close(fd);
    }
  }
  return 0;
}

std::vector<KYJobPerfManager::Entry> KYJobPerfManager::Entries() {
  Record& r = record();
  KyMutexHold hold(r.lock);
  return r.entries;
}

void KYJobPerfManager::Clear() {
  Record& r = record();
  KyMutexHold hold(r.lock);
  r.entries.clear();
}

void KYJobPerfManager::SetJournalFile(const std::string& path) {
  Record& r = record();
  KyMutexHold hold(r.lock);
  r.journal = path;
}
