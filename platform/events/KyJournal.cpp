/*
 * Numbers each record, formats it as a JSON line, appends the line to a file and keeps a copy in a
 * bounded list in memory. append() does this under one process-wide mutex, so seq, file order and
 * memory order agree within the process. A failed write does not lose the memory copy; its path
 * and first cause are kept until clear(). The readers copy data out under the same mutex, so
 * callers work on their own copies.
 */
#include "events/KyJournal.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "foundation/KyThreadAnnotations.h"
#include "log/LogWriter.h"
#include "settings/KYPI_Focus.h"
#include "settings/KYPI_PlatformBase.h"

namespace {

// The memory journal keeps this many records; older ones are dropped.
constexpr std::size_t kMemoryCapacity = 100000;

struct MemoryJournal {
  KyAnnotatedMutex lock;                                 // guards everything below
  std::deque<KyJournalRecord> records GUARDED_BY(lock);  // oldest first
  unsigned long long nextSeq GUARDED_BY(lock) = 1;       // seq of the next record
  // files whose write failed, with the cause
  std::map<std::string, std::string> failedPaths GUARDED_BY(lock);
};

MemoryJournal& memory() {
  static MemoryJournal* journal = new MemoryJournal();  // never destroyed: threads use it at exit
  return *journal;
}

void appendArgument(std::string& out, const KyEventArgument& a) {
  out += "{\"kind\":" + std::to_string(a.kind);
  if (a.kind == KY_ARG_TEXT) {
    out += ",\"text\":" + KyJournal::quote(a.data);
  } else if (a.kind == KY_ARG_ULONG) {
    out += ",\"value\":" + std::to_string(static_cast<unsigned long long>(a.asNumber()));
  } else {
    out += ",\"value\":" + std::to_string(a.asNumber());
  }
  out += "}";
}

std::string formatLine(const KyJournalRecord& r) {
  struct timeval tv;
  ::gettimeofday(&tv, nullptr);
  char stamp[64];
  // The padding of %06ld matters: 5 s and 42 us must give 5.000042, not 5.42.
  std::snprintf(stamp, sizeof stamp, "%lld.%06ld", static_cast<long long>(tv.tv_sec),
                static_cast<long>(tv.tv_usec));
  std::string out = "{\"seq\":" + std::to_string(r.seq) + ",\"time\":" + stamp +
                    ",\"pid\":" + std::to_string(::getpid()) +
                    ",\"call\":" + KyJournal::quote(r.call) +
                    ",\"jobId\":" + std::to_string(r.jobId);
  if (r.id != 0) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", r.id);
    out += ",\"id\":" + std::to_string(r.id) + ",\"idHex\":\"" + hex + "\"";
  }
  if (!r.severity.empty()) out += ",\"severity\":" + KyJournal::quote(r.severity);
  for (const auto& n : r.numbers)
    out += "," + KyJournal::quote(n.first) + ":" + std::to_string(n.second);
  for (const auto& t : r.texts)
    out += "," + KyJournal::quote(t.first) + ":" + KyJournal::quote(t.second);
  // Events carry an args array even when it is empty; other records get one only with arguments or
  // a non-zero id.
  if (!r.args.empty() || r.journal == KY_JOURNAL_EVENTS || r.id != 0) {
    out += ",\"args\":[";
    for (std::size_t i = 0; i < r.args.size(); ++i) {
      if (i > 0) out += ",";
      appendArgument(out, r.args[i]);
    }
    out += "]";
  }
  out += "}";
  return out;
}

bool writeLine(const std::string& file, const std::string& line) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. Opening the
  // file anew for each line means that one moved away in between is created again.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return false;
  const std::string data = line + "\n";
  // One write per line: O_APPEND keeps lines of concurrent writers whole.
  std::size_t done = 0;
  bool ok = true;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    // A signal that arrives before a byte is written is no failure, so the write is repeated; a
    // short write continues at done.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return ok;
}

}  // namespace

long long KyJournalRecord::number(const std::string& name, long long fallback) const {
  // The first entry of a name wins. An event raised with flags 0 has no "flags" number, so asking
  // for it returns the fallback.
  for (const auto& n : numbers) {
    if (n.first == name) return n.second;
  }
  return fallback;
}

std::string KyJournalRecord::text(const std::string& name, const std::string& fallback) const {
  for (const auto& t : texts) {
    if (t.first == name) return t.second;
  }
  return fallback;
}

std::string KyJournal::quote(const std::string& text) {
  std::string out = "\"";
  // The unsigned type matters: as a signed char, a UTF-8 byte such as 0xC3 would be negative, pass
  // the c < 0x20 test and be escaped.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out += static_cast<char>(c);  // UTF-8 bytes pass unchanged
        }
    }
  }
  return out + "\"";
}

std::string KyJournal::path(const std::string& journal) {
  const std::string dir =
      KYPI_Helvane::getJobResultsDirectory(KYPI_Focus::getFocusClientName(true));
  if (dir.empty()) return std::string();
  return dir + "/" + journal;
}

bool KyJournal::append(KyJournalRecord& record) {
  const std::string file = path(record.journal);
  MemoryJournal& m = memory();
  KyMutexLock guard(m.lock);
  record.seq = m.nextSeq++;
  record.line = formatLine(record);
  // Written under the lock so that the file holds the lines in seq order.
  const bool ok = !file.empty() && writeLine(file, record.line);
  // Saved here because the calls below can change errno before the cause is formatted. It means
  // nothing when file is empty, so both uses test that first.
  const int writeErrno = errno;
  // Drops the oldest record first: with the list full, adding record 100001 pushes out record 1.
  if (m.records.size() >= kMemoryCapacity) m.records.pop_front();
  m.records.push_back(record);
  bool logFailure = false;
  if (!ok) {
    // emplace() inserts only a path not yet present and reports this in second, so a path is
    // logged once until clear() and keeps its first cause.
    logFailure = m.failedPaths
                     .emplace(file, file.empty() ? std::string("no job-results directory")
                                                 : std::string(std::strerror(writeErrno)))
                     .second;
  }
  // Released before logging, so that appends of other threads do not wait for the log.
  guard.unlock();
  if (logFailure) {
    KY_LOG_ERROR(record.jobId, "cannot append to journal [%s]: %s", file.c_str(),
                 file.empty() ? "no job-results directory" : std::strerror(writeErrno));
  }
  return ok;
}

std::vector<KyJournalRecord> KyJournal::records(const std::string& journal) {
  MemoryJournal& m = memory();
  KyMutexHold guard(m.lock);
  std::vector<KyJournalRecord> out;
  for (const KyJournalRecord& r : m.records) {
    if (journal.empty() || r.journal == journal) out.push_back(r);
  }
  return out;
}

std::vector<KyJournalRecord> KyJournal::recordsOf(const std::string& journal,
                                                  const std::string& call) {
  std::vector<KyJournalRecord> out;
  for (KyJournalRecord& r : records(journal)) {
    // records() returned copies, so moving out of them leaves the memory journal intact.
    if (r.call == call) out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> KyJournal::writeFailures() {
  MemoryJournal& m = memory();
  KyMutexHold guard(m.lock);
  std::vector<std::string> out;
  for (const auto& failed : m.failedPaths) out.push_back(failed.first + ": " + failed.second);
  return out;
}

void KyJournal::clear() {
  MemoryJournal& m = memory();
  KyMutexHold guard(m.lock);
  // nextSeq is left alone: after records 1 to 3 and a clear(), the next record gets 4, so seq
  // stays unique in the process.
  m.records.clear();
  m.failedPaths.clear();
}
