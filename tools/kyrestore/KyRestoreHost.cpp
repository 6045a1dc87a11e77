#include "KyRestoreHost.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "Catalogue.h"
#include "FSRMessageTypes.h"
#include "FSRRecords.h"
#include "FclIdentity.h"
#include "FclRestoreCodes.h"
#include "FsRestoreObject.h"
#include "FsRestoreRestart.h"
#include "FsRestoreStatistics.h"
#include "FsRestoreUnixObjectsFactory.h"
#include "KYVIRestore.h"
#include "KyParentFolders.h"
#include "KyPeerEnd.h"
#include "KyStorageServer.h"
#include "KyUnchangedItem.h"
#include "KyVolumeJob.h"
#include "PipelineBuffer.h"
#include "QXFileHeader.h"
#include "events/EvEvent.h"
#include "events/KyJournal.h"
#include "fs/KyRestoreFs.h"
#include "fs/ScopedFd.h"
#include "jobs/KYJobClient.h"
#include "log/LogWriter.h"
#include "messaging/CKyNetwork.h"
#include "messaging/KYSMessageNames.h"
#include "messaging/kysDatabuf_v2.h"
#include "msgfw/TMMsgMapFilePath.h"
#include "options/KyJobFile.h"
#include "settings/KYPI_Focus.h"
#include "settings/KYPI_PlatformBase.h"
#include "settings/KYPlatformInfo.h"
#include "settings/KySettingsStore.h"
#include "volume/KYVolume.h"

namespace {

constexpr const char* kDefaultSettings = "/etc/kyrestore/settings";

// Archive and item text as the terminal shows it: control characters escaped (\n, \t, \xNN) and
// a backslash doubled (so that "\t" in a name never reads as a TAB), so a name cannot move the
// cursor or forge a line, and a text longer than `limit` cut in its middle, its start and end
// kept.
std::string terminalText(const std::string& text, std::size_t limit = 240) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (out.size() > limit) {
    const std::size_t keep = (limit - 3) / 2;
    out = out.substr(0, keep) + "..." + out.substr(out.size() - keep);
  }
  return out;
}

// A sentence for the terminal (a cause, a reason, an item's line): escaped as terminalText does,
// with every word (a run without spaces: a name, a path) longer than 240 characters cut in its
// middle, so that the words of the reason stay whole whatever names it holds; a sentence still
// longer than 4096 characters (many long words, a forged text of spaces) loses its middle.
std::string terminalSentence(const std::string& text) {
  constexpr std::size_t kWord = 240;
  constexpr std::size_t kWhole = 4096;
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t space = text.find(' ', at);
    const std::size_t end = space == std::string::npos ? text.size() : space;
    out += terminalText(text.substr(at, end - at), kWord);
    if (space == std::string::npos) break;
    out += ' ';
    at = space + 1;
  }
  if (out.size() > kWhole) {
    const std::size_t keep = (kWhole - 5) / 2;
    out = out.substr(0, keep) + " ... " + out.substr(out.size() - keep);
  }
  return out;
}

// The first 20 of `lines` on `err`, each as "  LABEL: text", then "  ... and N MORE" for the
// rest: as many lines as a terminal shows at a glance; the run folder has them all.
void printCapped(std::FILE* err, const char* label, const std::vector<std::string>& lines,
                 const char* more) {
  constexpr std::size_t kShown = 20;
  for (std::size_t i = 0; i < lines.size() && i < kShown; ++i) {
    std::fprintf(err, "  %s: %s\n", label, terminalSentence(lines[i]).c_str());
  }
  if (lines.size() > kShown) std::fprintf(err, "  ... and %zu %s\n", lines.size() - kShown, more);
}

// The session the host builds for a volume restore: the volume-image session, counting what it
// writes so the host can show progress without touching the session's own unlocked state.
class KyHostVolumeSession : public KYVIRestore {
 public:
  int OnBufferPlData(void* buffer, int length) override REQUIRES(kyReaderThread) {
    const bool capturing = isCapturing();
    const bool toVolume = m_restoreObject != nullptr;
    const int result = KYVIRestore::OnBufferPlData(buffer, length);
    if (result != 0 && !capturing && toVolume && length > 0) {
      m_bytesWritten += static_cast<uint64_t>(length);
    }
    return result;
  }
  int OnBufferPlFsEof(void* buffer, QXFileHeader* header) override REQUIRES(kyReaderThread) {
    const bool capturing = isCapturing();
    const int result = KYVIRestore::OnBufferPlFsEof(buffer, header);
    if (!capturing && m_restoreObject != nullptr) {
      const uint64_t ended = ++m_extentsEnded;
      if (m_onItemEnded) m_onItemEnded(m_restoreObject->getTranslatedPathname(), ended);
    }
    return result;
  }

  std::atomic<uint64_t> m_bytesWritten{0};  // extent bytes handed to a volume
  std::atomic<uint64_t> m_extentsEnded{0};  // extent items ended on a volume
  std::function<void(const std::string&, uint64_t)> m_onItemEnded;
};

// The session the host builds for a file restore: the restore session with the general Unix
// objects factory (through the factory hook), counting the items and bytes it writes.
// The items of a plan by destination (the catalogue path below `dest`, or the path itself in
// place): a hash of each destination and where its line is in the catalogue, which is read
// again for a name looked up. A destination two lines name is not trusted.
class KyItemsByDestination {
 public:
  // The item whose destination is `path`; false when none is, two are, or its line cannot be
  // read.
  bool find(const std::string& dest, const std::string& path,
            kybackup::CatalogueEntry& entry) const {
    const uint64_t hash = hashOf(path);
    auto it = std::lower_bound(m_lines.begin(), m_lines.end(), Line{hash, 0, 0});
    bool found = false;
    std::string text;
    for (; it != m_lines.end() && it->hash == hash; ++it) {
      text.resize(it->length);
      kybackup::CatalogueEntry line;
      std::string why;
      if (::pread(m_catalogue.get(), &text[0], text.size(), static_cast<off_t>(it->begin)) !=
              static_cast<ssize_t>(text.size()) ||
          !kybackup::ParseCatalogueLine(text, line, why)) {
        return false;
      }
      if (dest + line.path != path) continue;
      if (found) return false;  // two lines name it
      entry = std::move(line);
      found = true;
    }
    return found;
  }
  friend KyItemsByDestination itemsByDestination(const KyRestorePlan& plan,
                                                 const std::string& dest);

 private:
  struct Line {
    uint64_t hash;    // of the destination
    uint64_t begin;   // first byte of the line in the catalogue
    uint64_t length;  // its bytes, line end included
    bool operator<(const Line& other) const {
      return hash < other.hash || (hash == other.hash && begin < other.begin);
    }
  };
  static uint64_t hashOf(const std::string& path) { return std::hash<std::string>()(path); }
  ScopedFd m_catalogue;       // the catalogue the lines are in, open for the run
  std::vector<Line> m_lines;  // sorted by hash
};

KyItemsByDestination itemsByDestination(const KyRestorePlan& plan, const std::string& dest) {
  KyItemsByDestination index;
  index.m_catalogue.reset(::open((plan.archiveDir + "/" + kybackup::kCatalogueFileName).c_str(),
                                 O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (index.m_catalogue.get() < 0) return index;
  index.m_lines.reserve(plan.items);
  std::string why;
  kybackup::ForEachCatalogueEntry(
      plan.archiveDir,
      [&](const kybackup::CatalogueEntry& e, const kybackup::CatalogueLine& line) {
        if (plan.selects(e)) {
          index.m_lines.push_back(
              {KyItemsByDestination::hashOf(dest + e.path), line.begin, line.end - line.begin});
        }
        return true;
      },
      why);
  std::sort(index.m_lines.begin(), index.m_lines.end());
  return index;
}

// The names of the items that have a result, kept in an unlinked file of the run folder rather
// than in memory: only a job that a full destination or a stop ended reads them back. Without
// the file (it could not be made) they are kept in memory. Not locked: the session's results
// lock guards it.
class KyResultNames {
 public:
  KyResultNames() = default;
  ~KyResultNames() {
    if (m_fd >= 0) ::close(m_fd);
  }
  KyResultNames(const KyResultNames&) = delete;
  KyResultNames& operator=(const KyResultNames&) = delete;

  // Keeps the names in a file of `folder` from now on (false: in memory).
  bool spillTo(const std::string& folder) {
    std::string path = folder + "/result-names.XXXXXX";
    m_fd = ::mkostemp(&path[0], O_CLOEXEC);
    if (m_fd < 0) return false;
    ::unlink(path.c_str());
    return true;
  }
  void add(const std::string& name) {
    if (m_fd < 0 || m_failed) {
      m_names.insert(name);
      return;
    }
    // A name never holds a NUL: it ends each one.
    m_buffer.append(name).push_back('\0');
    if (m_buffer.size() >= kFlushAt) flush();
  }
  // Every name added so far.
  std::unordered_set<std::string> all() {
    std::unordered_set<std::string> names = m_names;
    if (m_fd < 0) return names;
    flush();
    std::string pending;
    char chunk[65536];
    off_t at = 0;
    for (;;) {
      const ssize_t n = ::pread(m_fd, chunk, sizeof chunk, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      at += n;
      for (ssize_t i = 0; i < n; ++i) {
        if (chunk[i] != '\0') {
          pending.push_back(chunk[i]);
          continue;
        }
        names.insert(pending);
        pending.clear();
      }
    }
    return names;
  }

 private:
  static constexpr std::size_t kFlushAt = 1 << 16;
  void flush() {
    std::size_t done = 0;
    while (!m_failed && done < m_buffer.size()) {
      const ssize_t n = ::write(m_fd, m_buffer.data() + done, m_buffer.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The disk of the run folder is full or failing: from the name that did not go whole,
        // the names are kept in memory (a piece of it in the file ends in no NUL and is never
        // read back as a name).
        m_failed = true;
        std::size_t start = done == 0 ? 0 : m_buffer.rfind('\0', done - 1);
        start = start == std::string::npos || done == 0 ? 0 : start + 1;
        for (std::size_t i = start; i < m_buffer.size(); ++i) {
          if (m_buffer[i] != '\0') continue;
          m_names.emplace(m_buffer, start, i - start);
          start = i + 1;
        }
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    m_buffer.clear();
  }

  int m_fd = -1;                            // the unlinked file, -1 without one
  bool m_failed = false;                    // a write failed: names are kept in m_names
  std::string m_buffer;                     // names not written yet
  std::unordered_set<std::string> m_names;  // names kept in memory
};

class KyHostFileSession : public FclRestore {
 public:
  FsRestoreObjectsFactory* createObjectsFactory(FSRSrcPath* table, int count, const char* destDir,
                                                unsigned long long options,
                                                std::map<unsigned long, std::string>&) override {
    auto* factory =
        new FsRestoreUnixObjectsFactory(nullptr, table, count, const_cast<char*>(destDir),
                                        static_cast<unsigned long>(options), this);
    // The library never loads the mapped paths itself: without this a sync restore's map, a
    // mapping file or the job's path maps would be ignored and every item would go to --dest.
    // A mapping file that cannot be loaded (missing, not a file, no entry while unmapped items
    // are not restored) fails the job before any item is placed by a guess.
    // The job-option flags (stubs, restore only if present, do not overwrite, Apple forks, data
    // rather than stub, validate only) are the host's to read: the library leaves them false.
    factory->InitializeJobOptions(static_cast<long long>(getJobID()));
    if (factory->InitializeForMappedRestores(static_cast<long long>(getJobID())) != 0) {
      const std::string problem = factory->getMappingProblem();
      const std::string reason =
          std::string("Restore: the mapping file '") + factory->getMappingFile() +
          "' could not be loaded " +
          (problem.empty() ? "(missing, not a file, or no valid line)" : "(" + problem + ")");
      KY_LOG_ERROR(logJobId(), "%s", reason.c_str());
      failJob(reason.c_str());
    }
    return factory;
  }
  int OnBufferPlData(void* buffer, int length) override REQUIRES(kyReaderThread) {
    const int result = FclRestore::OnBufferPlData(buffer, length);
    // Only the data an open object took for an item still on its way to being restored was
    // written: an item kept (not overwritten, or found already restored) drops its data, and
    // so do one whose write failed and a name made as a hard link of an earlier one.
    const bool written = !m_ignoreData && m_restoreObject != nullptr && m_restoreObjectOpen &&
                         m_restoreObject->isFileProcessed() &&
                         (m_factory == nullptr || m_factory->getErrCode() == 0);
    if (result != 0 && written && length > 0) {
      m_bytesWritten += static_cast<uint64_t>(length);
      m_itemBytesTaken += static_cast<uint64_t>(length);
    }
    return result;
  }
  int OnBufferPlFsEof(void* buffer, QXFileHeader* header) override REQUIRES(kyReaderThread) {
    const bool toObject = m_restoreObject != nullptr;
    // The data the item's object took counts as kept once the item's result says restored
    // (now, or when its file thread is through with it).
    if (toObject && m_itemBytesTaken > 0) {
      const uint64_t key = pathKey(m_restoreObject->getTranslatedPathname());
      std::lock_guard<std::mutex> hold(m_resultsLock);
      const auto taken = m_bytesTakenBy.find(key);
      if (taken != m_bytesTakenBy.end()) {
        taken->second += m_itemBytesTaken;
      } else if (!m_spareTaken.empty()) {
        // The node of the last result taken: no allocation an item.
        m_spareTaken.key() = key;
        m_spareTaken.mapped() = m_itemBytesTaken;
        m_bytesTakenBy.insert(std::move(m_spareTaken));
      } else {
        m_bytesTakenBy.emplace(key, m_itemBytesTaken);
      }
    }
    m_itemBytesTaken = 0;
    // The end of the item clears its name: the hook's copy is made before (only with a hook,
    // which tests set).
    const bool hooked = m_onItemEnded && header;
    const std::string name = hooked ? header->h_filename : "";
    const int result = FclRestore::OnBufferPlFsEof(buffer, header);
    if (toObject) ++m_itemsEnded;
    if (hooked) m_onItemEnded(name, m_itemsEnded.load());
    return result;
  }

  // The host's hook, called after each item's end (reader thread).
  std::function<void(const std::string&, uint64_t)> m_onItemEnded;

  // The plan and the destination the items are restored below ("" in place), the folder they
  // are restored below ("/" in place) and the archive folder; set before the session starts,
  // read only after. The session shares the plan with the host: a session thread that outlives
  // the run (stuck in a call that never returns) still reads a plan that is there.
  std::shared_ptr<const KyRestorePlan> m_plan;
  std::string m_dest;
  std::string m_root = "/";
  std::string m_archives;

  using FclRestore::HandleRestoreFileUpdate;
  // An item skipped as not needed (reader and process thread) whose destination holds it as it
  // was backed up (a regular file of the catalogue's size and time; a link, FIFO or device node
  // equal to its header in the archive: KyUnchangedItemAt) is already restored: it gets a result
  // of its own, not the line of an item kept over a different destination.
  void HandleRestoreFileUpdate(const char* path, int code, const std::string& reason,
                               FsRestoreObject* object, const std::string& suffix) override {
    if (code == static_cast<int>(kErrNotOverwritten) && path && alreadyRestored(path)) {
      code = static_cast<int>(kResultAlreadyRestored);
    }
    FclRestore::HandleRestoreFileUpdate(path, code, reason, object, suffix);
  }
  // Every result that is not "restored", as the session recorded it (results lock held).
  void onItemResult(const ItemResult& item) override {
    // How far the restore got, for a rerun after this process is killed or crashes: the
    // statistics have just counted this result (results come in the stream's order, the file
    // threads' included), and the record is rewritten once more than a mebibyte was restored
    // since the last write.
    if (m_restart && !m_restart->updateRestartInfo(item.path.c_str())) {
      KY_LOG_ERROR(logJobId(), "The restart information after '%s' could not be written",
                   item.path.c_str());
    }
    const uint64_t key = pathKey(item.path);
    std::lock_guard<std::mutex> hold(m_resultsLock);
    m_resultNames.add(item.path);
    // What reached the disk: the data written for the items restored, not for those that
    // failed after their data came (a full destination removes them).
    auto taken = m_bytesTakenBy.find(key);
    if (taken != m_bytesTakenBy.end()) {
      if (item.status == kRestoredStatus) m_bytesRestored += taken->second;
      m_spareTaken = m_bytesTakenBy.extract(taken);
    }
    if (item.status == kRestoredStatus) return;
    if (item.code == static_cast<int>(kResultAlreadyRestored) ||
        item.code == static_cast<int>(kResultRestoredEarlier)) {
      ++m_alreadyRestored;
    } else if (item.code == static_cast<int>(kResultDeleted)) {
      ++m_deleted;
    } else if (item.counted != ItemResult::Counted::Succeeded) {
      m_notRestored.push_back(item);
    }
  }
  // The items of the plan that have no result when a full destination or a stop ended the job:
  // their archive files were never opened or streamed. Each fails with the end's cause.
  void recordItemsNeverAsked(unsigned int code, const char* why) override {
    if (m_plan == nullptr) return;
    // The names with a result and the plan's lines are read back: this runs once, at the end
    // of a job cut short, and only here does the host hold a name per item.
    std::unordered_set<std::string> named;
    {
      std::lock_guard<std::mutex> hold(m_resultsLock);
      named = m_resultNames.all();
    }
    std::vector<std::pair<std::string, uint64_t>> missing;  // destination name, size
    std::string error;
    const bool read = m_plan->forEachEntry(
        [&](const kybackup::CatalogueEntry& e) {
          if (named.count(e.path) == 0 && named.count(m_dest + e.path) == 0) {
            missing.emplace_back(m_dest + e.path, e.size);
          }
          return true;
        },
        &error);
    named.clear();
    for (const auto& item : missing) {
      recordResultOffReader(item.first.c_str(), static_cast<int>(code), item.second, 0, false,
                            nullptr, std::string(), why ? why : "");
    }
    if (!read) {
      KY_LOG_ERROR(logJobId(), "The items never asked for could not all be named: %s",
                   error.c_str());
    }
  }
  // Keeps the names of the items with a result in a file of `folder` (the run folder), not in
  // memory; before the session starts.
  void keepResultNamesIn(const std::string& folder) {
    std::lock_guard<std::mutex> hold(m_resultsLock);
    if (!m_resultNames.spillTo(folder)) {
      KY_LOG(0, logJobId(), "The names of the items with a result are kept in memory: %s",
             std::strerror(errno));
    }
  }
  uint64_t bytesRestored() {
    std::lock_guard<std::mutex> hold(m_resultsLock);
    return m_bytesRestored;
  }
  std::vector<ItemResult> notRestored() {
    std::lock_guard<std::mutex> hold(m_resultsLock);
    return m_notRestored;
  }
  uint64_t alreadyRestoredCount() {
    std::lock_guard<std::mutex> hold(m_resultsLock);
    return m_alreadyRestored;
  }
  uint64_t deletedCount() {
    std::lock_guard<std::mutex> hold(m_resultsLock);
    return m_deleted;
  }

  std::atomic<uint64_t> m_bytesWritten{0};  // item data restore objects wrote
  std::atomic<uint64_t> m_itemsEnded{0};    // items ended with a restore object

 private:
  static constexpr int kRestoredStatus = 5;  // the results status of a restored item
  static uint64_t pathKey(const std::string& path) { return std::hash<std::string>()(path); }
  // A sync restore's delete carried out: counted succeeded by the session, but no item restored.
  static constexpr unsigned kResultDeleted = 0x17000077;

  bool alreadyRestored(const std::string& path) {
    // Made at the first item kept over its destination: a first run never needs it.
    std::call_once(m_byDestinationMade, [this] {
      if (m_plan) m_byDestination = itemsByDestination(*m_plan, m_dest);
    });
    kybackup::CatalogueEntry entry;
    if (!m_byDestination.find(m_dest, path, entry)) return false;
    return KyUnchangedItemAt(m_root, path, m_archives, entry);
  }

  std::once_flag m_byDestinationMade;
  // The items of the plan by destination.
  KyItemsByDestination m_byDestination;

  std::mutex m_resultsLock;               // guards the members below
  std::vector<ItemResult> m_notRestored;  // failed and skipped items, in the order recorded
  uint64_t m_alreadyRestored = 0;         // items found already restored
  KyResultNames m_resultNames;            // every item with a result, as recorded
  uint64_t m_bytesRestored = 0;           // data bytes of the items restored
  uint64_t m_deleted = 0;                 // deletes of a sync restore carried out
  // Data bytes written for items ended whose result has not come yet, by the hash of the
  // destination path (pathKey): no copy of each path is kept. Two items on their way at once
  // whose paths share a 64-bit hash share one count, taken at the first one's result.
  std::unordered_map<uint64_t, uint64_t> m_bytesTakenBy;
  // A node of m_bytesTakenBy whose result came, for the next item ended (empty: none).
  std::unordered_map<uint64_t, uint64_t>::node_type m_spareTaken;
  uint64_t m_itemBytesTaken = 0;  // reader thread: data bytes written for the current item
};

// The catalogue lines of a file restore's plan that are extents of a container: "<file>/<n>"
// where <file> is a regular file of the plan (a file has no items below it otherwise). First
// the lines that could be extents ("<parent>/<digits>") are counted by parent, fed the plan's
// lines as plan() reads them; then count() reads the plan again for which of those parents are
// regular files, only when there is one. Only these parents are kept.
class KyExtentLines {
 public:
  void add(const kybackup::CatalogueEntry& e) {
    const std::string& path = e.path;
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == path.size()) return;
    if (path.find_first_not_of("0123456789", slash + 1) != std::string::npos) return;
    m_parent.assign(path, 0, slash);
    ++m_numbered[m_parent];
  }
  uint64_t count(const KyRestorePlan& plan) {
    if (m_numbered.empty()) return 0;
    uint64_t extents = 0;
    plan.forEachEntry([&](const kybackup::CatalogueEntry& e) {
      if (!S_ISREG(e.mode)) return true;
      auto it = m_numbered.find(e.path);
      if (it != m_numbered.end()) {
        extents += it->second;
        m_numbered.erase(it);
      }
      return true;
    });
    return extents;
  }

 private:
  std::unordered_map<std::string, uint64_t> m_numbered;  // parent -> lines below it
  std::string m_parent;                                  // the parent of the line being added
};

// Restores an environment variable when the run ends.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : m_name(name) {
    const char* old = std::getenv(name);
    m_had = old != nullptr;
    if (old) m_old = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (m_had) {
      ::setenv(m_name, m_old.c_str(), 1);
    } else {
      ::unsetenv(m_name);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* m_name;  // the variable
  std::string m_old;   // its value before
  bool m_had = false;  // whether it was set before
};

// The run's settings file while the run lasts: made anew by every run from the machine's
// settings, so its rewrites need not wait for the disk (each sync costs milliseconds).
class ScopedUnsyncedSettings {
 public:
  explicit ScopedUnsyncedSettings(const std::string& path) {
    KySettingsStore::instance().setUnsyncedPath(path);
  }
  ~ScopedUnsyncedSettings() { KySettingsStore::instance().setUnsyncedPath(std::string()); }
  ScopedUnsyncedSettings(const ScopedUnsyncedSettings&) = delete;
  ScopedUnsyncedSettings& operator=(const ScopedUnsyncedSettings&) = delete;
};

// A duration as m:ss (h:mm:ss from an hour on).
std::string clockText(double seconds) {
  const long long s = seconds > 0 ? std::llround(seconds) : 0;
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
  }
  return text;
}

std::string humanBytes(double bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  while (bytes >= 1024.0 && u < 4) {
    bytes /= 1024.0;
    ++u;
  }
  char text[64];
  std::snprintf(text, sizeof text, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
  return text;
}

// The volume whose image a catalogue holds, as `kybackup volume` writes it: a configuration item
// and nothing else but extents of that volume ("<volume>/extent_" and 16 hex digits). "" for a
// catalogue of files. Fed the catalogue's lines one by one.
class KyImagedVolume {
 public:
  void add(const kybackup::CatalogueEntry& e) {
    static const std::string kConfig = "/BlockDeviceConfig.kyf";
    static const std::string kExtent = "/extent_";
    constexpr std::size_t kOffsetDigits = 16;
    if (m_files) return;
    const std::string& path = e.path;
    if (path.size() >= kConfig.size() &&
        path.compare(path.size() - kConfig.size(), kConfig.size(), kConfig) == 0) {
      m_config = true;
      return;
    }
    const std::size_t tail = kExtent.size() + kOffsetDigits;
    if (!S_ISREG(e.mode) || path.size() <= tail ||
        path.compare(path.size() - tail, kExtent.size(), kExtent) != 0 ||
        !std::all_of(path.end() - kOffsetDigits, path.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; })) {
      m_files = true;
      return;
    }
    const std::string of = path.substr(0, path.size() - tail);
    if (m_volume.empty()) m_volume = of;
    if (of != m_volume) m_files = true;
  }
  std::string volume() const { return m_config && !m_files ? m_volume : std::string(); }

 private:
  bool m_config = false;  // a configuration item was met
  bool m_files = false;   // a line that is no extent of the volume was met
  std::string m_volume;   // the volume of the extents met
};

// The data bytes a file restore of the plan writes, found from the archive files' buffer headers
// (no payload is read but a hard-linked file's header): the data buffers of its regular files,
// holes left out (they are made, not written), a file of several names once (the later names
// are linked to the first and write nothing), and a link's target. An item whose buffers cannot
// be walked to its end counts its catalogue size.
uint64_t plannedDataBytes(const std::string& archives, const KyRestorePlan& plan) {
  uint64_t total = 0;
  std::set<std::tuple<uint32_t, uint32_t, uint32_t>> named;  // device, inode of files met
  for (const KyRestoreArchivePlan& archive : plan.archives) {
    const std::string path = archives + "/" + std::to_string(archive.archiveFileId) + ".kyarc";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    plan.forEachEntry(archive, [&](const kybackup::CatalogueEntry& e) {
      if (!S_ISREG(e.mode) || e.size == 0 || fd < 0) {
        if (!S_ISDIR(e.mode)) total += e.size;
        return true;
      }
      uint64_t at = e.offset;
      uint64_t data = 0;
      bool whole = false;
      bool linked = false;
      // An item's buffers (pre-header, headers, data, holes), bounded for a stream whose end
      // never comes.
      const uint64_t most = 64 + e.size / 256;
      for (uint64_t n = 0; n < most && data <= e.size; ++n) {
        unsigned char raw[PL_BUFFER_HEADER_SIZE];
        PipelineBufferHeader header;
        if (::pread(fd, raw, sizeof raw, static_cast<off_t>(at)) != ssize_t(sizeof raw) ||
            DecodePipelineBufferHeader(raw, &header) != PipelineHeaderStatus::Ok ||
            header.offset != at) {
          break;
        }
        if (header.type == PL_FS_EOF) {
          whole = true;
          break;
        }
        if (header.type == PL_DATA) data += header.length;
        if (header.type == PL_FS_HDR && e.links > 1) {
          unsigned char file[offsetof(QXFileHeader, h_inodeLow) + 4];
          if (::pread(fd, file, sizeof file, static_cast<off_t>(at + sizeof raw)) ==
              ssize_t(sizeof file)) {
            linked = !named
                          .emplace(PlGetU32(file + offsetof(QXFileHeader, h_dev)),
                                   PlGetU32(file + offsetof(QXFileHeader, h_inodeHigh)),
                                   PlGetU32(file + offsetof(QXFileHeader, h_inodeLow)))
                          .second;
          }
        }
        at += sizeof raw + header.length;
      }
      if (!linked) total += whole && data <= e.size ? data : e.size;
      return true;
    });
    if (fd >= 0) ::close(fd);
  }
  return total;
}

// The bytes of the extents a volume restore of the plan writes (its configuration item aside).
uint64_t plannedExtentBytes(const KyRestorePlan& plan) {
  static const std::string kConfig = "/BlockDeviceConfig.kyf";
  uint64_t total = 0;
  plan.forEachEntry([&](const kybackup::CatalogueEntry& e) {
    const std::string& path = e.path;
    const bool config = path.size() >= kConfig.size() &&
                        path.compare(path.size() - kConfig.size(), kConfig.size(), kConfig) == 0;
    if (!config) total += e.size;
    return true;
  });
  return total;
}

// The share done and the time left at the rate so far: "P%" and "m:ss" ("-" before any byte).
std::pair<double, std::string> shareAndLeft(double done, double total, double seconds) {
  double share = total > 0 ? done / total : 0;
  if (share > 1) share = 1;
  const double rate = seconds > 0 ? done / seconds : 0;
  std::string left = "-";
  if (share >= 1) {
    left = clockText(0);
  } else if (rate > 0) {
    left = clockText((total - done) / rate);
  }
  return {share, left};
}

// The last progress report among the session's replies, decoded; false when there is none.
bool lastProgressReport(const std::vector<KyRecordedMessage>& replies, std::size_t& count,
                        FSRProgressReport_5_9& last) {
  count = 0;
  bool found = false;
  for (const KyRecordedMessage& m : replies) {
    if (m.type != FSR_MSG_PROGRESS_REPORT && m.type != FSR_MSG_PROGRESS_REPORT_11_14) continue;
    kysDatabuf_v2 buffer;
    if (CKyNetwork::DecodeMessage(m.type, m.body.data(), m.body.size(), &buffer).IsError()) {
      continue;
    }
    const char* record = buffer.getDataBuffer();
    if (record) {
      // The extended record begins with the basic one.
      last = *reinterpret_cast<const FSRProgressReport_5_9*>(record);
      last.subclientName = nullptr;
      ++count;
      found = true;
    }
    buffer.releaseDecoded();
  }
  return found;
}

bool makeDirs(const std::string& path) {
  std::string partial = (!path.empty() && path[0] == '/') ? "/" : "";
  std::stringstream in(path);
  std::string part;
  while (std::getline(in, part, '/')) {
    if (part.empty()) continue;
    partial += part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
    partial += "/";
  }
  return true;
}

// "" when `dir` is a folder of this user that nobody else may write and no link, else why it
// cannot be the run folder: everything of the run (settings, job file, results) is written
// there, as root.
std::string privateFolderProblem(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return std::string("cannot look at it: ") + std::strerror(errno);
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "it is not a folder";
  if (st.st_uid != ::geteuid())
    return "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  if ((st.st_mode & 022) != 0)
    return "others may write into it (mode 0" + [&] {
      char m[8];
      std::snprintf(m, sizeof m, "%03o", static_cast<unsigned>(st.st_mode & 0777));
      return std::string(m);
    }() + ")";
  return std::string();
}

// Writes `text` to `path` as a new file of mode 0600, replacing what is there without following
// a link planted at the name.
bool writePrivateFile(const std::string& path, const std::string& text, std::string& why) {
  const std::string temp = path + ".tmp." + std::to_string(::getpid());
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    why = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      why = "cannot write " + path + ": " + std::strerror(errno);
      ::close(fd);
      ::unlink(temp.c_str());
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    why = "cannot write " + path + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

// `path` made absolute (the settings name folders that the session opens from anywhere).
std::string absolute(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string out = real;
  std::free(real);
  return out;
}

// Adds the value to `missing` when the settings hold none (or an empty one) for the key.
void wantSetting(KYPlatformInfo& settings, std::vector<KYPlatformInfo::Setting>& missing,
                 const char* section, const char* key, const std::string& value) {
  std::string existing;
  if (!settings.getString(section, key, existing) || existing.empty()) {
    missing.push_back({section, key, value});
  }
}

// The pending cause last set on the job, with its catalogue text and arguments.
void lastPendingCause(long long jobId, KyRestoreHostResult& result) {
  for (const KyJournalRecord& r : KyJournal::recordsOf(KY_JOURNAL_JOBS, "setPendingCause")) {
    if (static_cast<long long>(r.jobId) != jobId) continue;
    result.pendingCause = r.id;
    char text[512] = {0};
    EvEvent().evPrintf(r.id, text, sizeof text, 0);
    // The catalogue text with %1..%9 filled from the cause's arguments.
    std::string line;
    for (const char* p = text; *p; ++p) {
      if (p[0] == '%' && p[1] >= '1' && p[1] <= '9') {
        const std::size_t index = static_cast<std::size_t>(p[1] - '1');
        if (index < r.args.size()) line += r.args[index].asText();
        ++p;
      } else {
        line += *p;
      }
    }
    result.pendingCauseText = line;
  }
  for (const KyJournalRecord& r : KyJournal::recordsOf(KY_JOURNAL_JOBS, "complete")) {
    if (static_cast<long long>(r.jobId) == jobId)
      result.jobStatus = static_cast<int>(r.number("status"));
  }
}

// The names in an open folder, "." and ".." left out.
std::vector<std::string> namesIn(int dir) {
  std::vector<std::string> names;
  const int copy = ::dup(dir);
  DIR* d = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (d == nullptr) {
    if (copy >= 0) ::close(copy);
    return names;
  }
  while (const struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      names.emplace_back(e->d_name);
    }
  }
  ::closedir(d);
  return names;
}

// Removes a folder of this user and everything in it, following no link (a link is removed,
// never what it points at).
void removeTree(int parent, const char* name) {
  const int dir = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir >= 0) {
    for (const std::string& entry : namesIn(dir)) {
      if (::unlinkat(dir, entry.c_str(), 0) != 0 && errno == EISDIR) {
        removeTree(dir, entry.c_str());
      }
    }
    ::close(dir);
  }
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

// What runs of this folder that were killed left in its temporary folder: the private folder
// of each process (named by its id) and the downloaded configuration archives
// ("..._<pid>_BlockDeviceConfig.kyf.7z"), of processes that no longer run. Only entries of this
// user that others cannot write are touched.
void clearLeftovers(const std::string& tmp) {
  const int dir = ::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  const std::string archiveSuffix = "_BlockDeviceConfig.kyf.7z";
  for (const std::string& name : namesIn(dir)) {
    std::string pidText = name;
    const bool archive =
        name.size() > archiveSuffix.size() &&
        name.compare(name.size() - archiveSuffix.size(), std::string::npos, archiveSuffix) == 0;
    if (archive) {
      pidText = name.substr(0, name.size() - archiveSuffix.size());
      pidText = pidText.substr(pidText.rfind('_') + 1);
    }
    if (pidText.empty() || pidText.size() > 9 ||
        pidText.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const pid_t pid = static_cast<pid_t>(std::stol(pidText));
    if (pid <= 0 || pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != ::geteuid() ||
        (st.st_mode & 022) != 0) {
      continue;
    }
    if (archive && S_ISREG(st.st_mode)) {
      ::unlinkat(dir, name.c_str(), 0);
    } else if (!archive && S_ISDIR(st.st_mode)) {
      removeTree(dir, name.c_str());
    }
  }
  ::close(dir);
}

// What the storage side said it could not read, as what is wrong with the archive folder.
std::string archiveProblem(const std::string& archives, const KyStorageRecord& r) {
  const std::string id = std::to_string(r.archiveFileId);
  const std::string file = archives + "/" + id + ".kyarc";
  const std::string at = std::to_string(r.value);
  if (r.text.rfind("open(", 0) == 0 || r.text.rfind("fstat(", 0) == 0) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT) {
      return "the archive file " + id + " (" + file + ") that the catalogue names is missing";
    }
    return "the archive file " + id + " (" + file + ") cannot be opened: " + r.text;
  }
  // The first buffer of the item is not where the catalogue puts it.
  if (r.text.rfind("no buffer magic at offset " + at + " ", 0) == 0 ||
      r.text.rfind("buffer at offset " + at + " ", 0) == 0 ||
      r.text.rfind("offset " + at + " beyond the end", 0) == 0 ||
      r.text.rfind("short buffer header at offset " + at + " ", 0) == 0) {
    return "no item of archive file " + id + " starts at offset " + at +
           ", where the catalogue puts one: the catalogue does not match the archive file (" +
           r.text + ")";
  }
  return "the archive file " + id + " is damaged at offset " + at + ": " + r.text;
}

// Every read the storage side could not do, said as what is wrong with the archive folder. The
// items an archive file is too short for (a cut archive) are said in one line per file: "the
// archive file 1 (PATH) ends at N bytes; M items lie beyond it".
std::vector<std::string> archiveProblems(const std::string& archives,
                                         const std::vector<KyStorageRecord>& records) {
  struct Short {
    uint64_t size = 0;      // the file's length
    std::size_t items = 0;  // items asked for at or beyond it
    std::size_t line = 0;   // where its line goes among the problems
  };
  std::map<uint64_t, Short> cut;  // by archive file id
  std::vector<std::string> problems;
  for (const KyStorageRecord& r : records) {
    if (r.kind != KyStorageRecord::Sent || r.type != PL_FS_READ_ERR) continue;
    const std::string at = std::to_string(r.value);
    const std::string beyond = "offset " + at + " beyond the end of ";
    uint64_t size = 0;
    bool pastEnd = false;
    if (r.text == "end of archive file") {
      size = r.value;
      pastEnd = true;
    } else if (r.text.rfind(beyond, 0) == 0 && r.text.size() > 8 &&
               r.text.compare(r.text.size() - 7, 7, " bytes)") == 0) {
      const std::size_t open = r.text.rfind(" (");
      if (open != std::string::npos) {
        size = std::strtoull(r.text.c_str() + open + 2, nullptr, 10);
        pastEnd = true;
      }
    }
    if (!pastEnd) {
      problems.push_back(archiveProblem(archives, r));
      continue;
    }
    auto placed = cut.emplace(r.archiveFileId, Short());
    Short& file = placed.first->second;
    if (placed.second) {
      file.line = problems.size();
      problems.emplace_back();
    }
    file.size = size;
    ++file.items;
  }
  for (const auto& file : cut) {
    const std::string id = std::to_string(file.first);
    problems[file.second.line] = "the archive file " + id + " (" + archives + "/" + id +
                                 ".kyarc) ends at " + std::to_string(file.second.size) +
                                 " bytes; " + std::to_string(file.second.items) +
                                 " item(s) of the catalogue lie beyond it (the file is cut "
                                 "short, or the catalogue is not its own)";
  }
  return problems;
}

// The process's log writer when it is the file writer, else null.
KyLogWriter* fileLogWriter() { return dynamic_cast<KyLogWriter*>(g_ptrLogWriter.get()); }

// Calls `visit` with each line of the file at `path` (without its line end); nothing when it
// cannot be read. The file is read line by line: a results file of millions of lines is never
// held whole.
void forEachLine(const std::string& path, const std::function<void(std::string_view)>& visit) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) visit(line);
}

// The one sentence for records that could not be written: a full run folder said plainly, other
// causes with each file.
std::string unwrittenSentence(const std::string& runFolder, const std::vector<std::string>& what) {
  std::string files;
  // Full only when the system said so: a results file found not whole is full only beside a
  // write that failed for want of room.
  bool full = true;
  bool noRoom = false;
  for (const std::string& w : what) {
    const std::size_t colon = w.find(": ");
    std::string file = colon == std::string::npos ? w : w.substr(0, colon);
    const std::size_t slash = file.rfind('/');
    if (slash != std::string::npos) file = file.substr(slash + 1);
    files += (files.empty() ? "" : ", ") + file;
    const std::string cause = colon == std::string::npos ? "" : w.substr(colon + 2);
    const bool room = cause == std::strerror(ENOSPC) || cause == std::strerror(EDQUOT);
    noRoom = noRoom || room;
    if (!room && cause.rfind("the results file", 0) != 0) full = false;
  }
  if (full && noRoom) {
    return "the run folder " + runFolder + " is full: " + files +
           " could not be written whole, so the job's records are incomplete";
  }
  std::string all;
  for (const std::string& w : what) all += (all.empty() ? "" : "; ") + w;
  return "the job's records could not be written whole (" + all + ")";
}

// The process holding a flock on the file (device, inode), from /proc/locks; 0 when not found.
long long flockHolder(const struct stat& st) {
  char device[64];
  std::snprintf(device, sizeof device, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    // "1: FLOCK  ADVISORY  WRITE 4711 08:01:1234 0 EOF"
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, where;
    if (!(fields >> number >> kind >> mode >> access >> pid >> where)) continue;
    if (kind == "FLOCK" && where == device) return std::atoll(pid.c_str());
  }
  return 0;
}

// Takes an exclusive flock on `fd` without waiting: true when this run holds it.
bool lockExclusive(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// Closes a descriptor of the run and forgets it.
void closeLock(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Releases what the run holds when run() returns by any way.
struct KyRestoreHostLocks {
  int& run;
  int& dest;
  ~KyRestoreHostLocks() {
    closeLock(run);
    closeLock(dest);
  }
};

// Forgets, when the run ends by any way, the folders of the backup that the path checks of an
// in-place restore hold; only once the run has come that far.
struct KyBackupFoldersForgotten {
  bool armed = false;  // the run has reached the session's set-up
  ~KyBackupFoldersForgotten() {
    if (armed) KyRestoreFs::SetBackupFolders({});
  }
};

// Forgets, when the run ends by any way, the destination's descriptor preset for the session;
// only once the run has come that far.
struct KyDestinationForgotten {
  bool armed = false;  // the run has reached the session's set-up
  ~KyDestinationForgotten() {
    if (armed) KyRestoreFs::PresetDestination("", -1);
  }
};

// Whatever ends the run, the controller's thread is joined (never destroyed while joinable),
// after the session's end of the link is gone so that the controller sees the end.
struct KyControllerJoin {
  std::thread& thread;
  std::unique_ptr<KyHostVolumeSession>& volume;
  std::unique_ptr<KyHostFileSession>& files;
  std::unique_ptr<CKyNetwork>& link;
  ~KyControllerJoin() {
    if (!thread.joinable()) return;
    volume.reset();
    files.reset();
    link.reset();
    thread.join();
  }
};

// Whatever ends the run, the progress thread is told to end and joined first.
struct KyProgressJoin {
  std::thread& thread;
  std::mutex& lock;
  std::condition_variable& wake;
  bool& over;
  ~KyProgressJoin() {
    if (!thread.joinable()) return;
    {
      std::lock_guard<std::mutex> hold(lock);
      over = true;
    }
    wake.notify_all();
    thread.join();
  }
};

// The close of a volume, one line per step: the volume, the steps begun since the last draw
// with when they began (null: the close ended), the step whose line is on the terminal and when
// it began, and whether the close's lines have begun.
struct KyCloseSteps {
  std::string volume;
  std::vector<std::pair<const char*, std::chrono::steady_clock::time_point>> started;
  const char* current = nullptr;
  std::chrono::steady_clock::time_point since;
  bool any = false;
};

// Whether the results file of a job that sent its restore end is whole: it has its end line,
// and (volume mode, once the session opened a volume) every volume's verdict line.
bool resultsFileWhole(const std::string& resultsFile, const KyRestoreRequest& request,
                      bool fileMode, std::size_t volumes) {
  bool ended = false;
  // A volume's verdict line comes with a volume the session opened (an archive file that
  // could not be opened opens none).
  bool verdict = fileMode || volumes == 0;
  // Every volume's verdict line, named as the session writes every name of the file
  // (control bytes escaped).
  std::set<std::string> verdictsMissing;
  if (!fileMode) {
    for (const KyRestoreSource& source : request.sources) {
      verdictsMissing.insert(FclRestore::restoreOutTranslate(source.destination.c_str()) + "  ");
    }
  }
  forEachLine(resultsFile, [&](std::string_view line) {
    // The end line of an indexed results file, or of one the session writes raw (a
    // distributed restore or a node of a multi-stream one, a database's restore by job).
    for (const char* end : {"EndIndexedRestore", "EndDistributedRestore", "EndRestoreByJob"}) {
      if (line.substr(0, std::strlen(end)) == end) ended = true;
    }
    for (auto it = verdictsMissing.begin(); it != verdictsMissing.end(); ++it) {
      if (line.substr(0, it->size()) == *it) {
        verdictsMissing.erase(it);
        break;
      }
    }
  });
  if (!fileMode && verdictsMissing.empty()) verdict = true;
  return ended && verdict;
}

// The summary of the run on `out`: the job's verdict with its counts, and the run folder.
void printSummary(std::FILE* out, const KyRestoreHostResult& result, bool fileMode, bool deletes) {
  if (out == nullptr) return;
  // One set of counts, from the session's own: asked = restored + already there + skipped +
  // failed (+ any the session never named, which the results would show as missing).
  const uint64_t already = result.itemsAlreadyRestored;
  const uint64_t named = result.itemsRestored + already + result.itemsDeleted +
                         result.itemsSkipped + result.itemsFailed;
  if (fileMode) {
    const double rate = result.seconds > 0 ? static_cast<double>(result.bytes) / result.seconds : 0;
    std::fprintf(out,
                 "kyrestore: job %lld %s: %llu item(s) asked: %llu item(s) restored, %llu already "
                 "restored (unchanged), %llu skipped, %llu failed",
                 result.jobId,
                 result.jobSucceeded ? "succeeded" : (result.stopped ? "stopped" : "failed"),
                 static_cast<unsigned long long>(result.itemsPlanned),
                 static_cast<unsigned long long>(result.itemsRestored),
                 static_cast<unsigned long long>(already),
                 static_cast<unsigned long long>(result.itemsSkipped),
                 static_cast<unsigned long long>(result.itemsFailed));
    if (deletes) {
      std::fprintf(out, ", %llu deleted", static_cast<unsigned long long>(result.itemsDeleted));
    }
    if (result.itemsPlanned > named) {
      std::fprintf(out, ", %llu without a result",
                   static_cast<unsigned long long>(result.itemsPlanned - named));
    }
    std::fprintf(out, "; %s written in %.2f s (%s/s)\n",
                 humanBytes(static_cast<double>(result.bytes)).c_str(), result.seconds,
                 humanBytes(rate).c_str());
  } else {
    const double rate = result.seconds > 0 ? static_cast<double>(result.bytes) / result.seconds : 0;
    std::fprintf(out,
                 "kyrestore: job %lld %s: %zu volume(s), %llu extent(s), %s written in %.2f s "
                 "(%s/s)\n",
                 result.jobId,
                 result.jobSucceeded ? "succeeded" : (result.stopped ? "stopped" : "failed"),
                 result.volumes, static_cast<unsigned long long>(result.extents),
                 humanBytes(static_cast<double>(result.bytes)).c_str(), result.seconds,
                 humanBytes(rate).c_str());
    if (result.progressReports > 0 && !fileMode) {
      std::fprintf(out,
                   "kyrestore: progress reported %zu time(s), last: %llu item(s) restored, %llu "
                   "skipped, %llu failed, %s\n",
                   result.progressReports,
                   static_cast<unsigned long long>(result.reportedSucceeded),
                   static_cast<unsigned long long>(result.reportedSkipped),
                   static_cast<unsigned long long>(result.reportedFailed),
                   humanBytes(static_cast<double>(result.reportedBytes)).c_str());
    }
  }
  std::fprintf(out, "kyrestore: run folder %s\n", result.workDir.c_str());
}

// The problems of the run on `err`: the volumes' warnings, and for a job that did not succeed
// why, with where to look.
void printProblems(std::FILE* err, const KyRestoreHostResult& result, bool fileMode,
                   const KyRestoreOutcome& outcome) {
  if (err == nullptr) return;
  for (const std::string& w : result.warnings)
    std::fprintf(err, "kyrestore: warning: %s\n", terminalSentence(w).c_str());
  if (result.jobSucceeded) return;
  if (result.exitStatus == kDiskFullExitStatus) {
    std::fprintf(err,
                 "kyrestore: job %lld failed: the destination is full%s%s; %s%s names what "
                 "was restored and what was not\n",
                 result.jobId, result.destinationFullAt.empty() ? "" : " writing ",
                 terminalText(result.destinationFullAt).c_str(),
                 result.resultsFile.empty() ? "the log of the run folder" : "the results file ",
                 result.resultsFile.c_str());
  } else {
    std::fprintf(err, "kyrestore: job %lld %s\n", result.jobId,
                 result.stopped ? "stopped on request" : "failed");
  }
  // Where to look, also when stdout goes elsewhere: the run folder (log, journals, results).
  std::fprintf(err, "  run folder: %s\n", result.workDir.c_str());
  std::fprintf(err, "  reason: %s\n",
               result.failureReason.empty() ? "(none given)"
                                            : terminalSentence(result.failureReason).c_str());
  if (result.pendingCause != 0) {
    std::fprintf(err, "  pending cause: 0x%08X %s\n", result.pendingCause,
                 terminalSentence(result.pendingCauseText).c_str());
  } else {
    std::fprintf(err, "  pending cause: (none)\n");
  }
  for (const std::string& f : result.volumeFailures) {
    std::fprintf(err, "  volume: %s\n", terminalSentence(f).c_str());
  }
  // As many as the item lines; the run's log has them all.
  printCapped(err, "archive", result.archiveProblems,
              "more archive problems in the log of the run folder");
  for (const std::string& folder : result.folderFailures) {
    std::fprintf(err, "  folder: %s\n", terminalSentence(folder).c_str());
  }
  if (!result.unwritten.empty()) {
    std::fprintf(err, "  records: %s\n",
                 unwrittenSentence(result.workDir, result.unwritten).c_str());
  }
  if (fileMode) {
    std::fprintf(
        err, "  items: %llu failed, %llu skipped, %llu already restored (%s%s)\n",
        static_cast<unsigned long long>(result.itemsFailed),
        static_cast<unsigned long long>(result.itemsSkipped),
        static_cast<unsigned long long>(result.itemsAlreadyRestored),
        result.resultsFile.empty() ? "no results file: options bit 0x100" : "results file ",
        result.resultsFile.c_str());
    printCapped(err, "item", result.failedItems, "more in the results file");
  }
  if (!outcome.error.empty()) {
    std::fprintf(err, "  controller: %s\n", terminalSentence(outcome.error).c_str());
  }
  if (outcome.stopSent) std::fprintf(err, "  the controller stopped the job\n");
}

// What a session thread that never ended (stuck in a call that never returns) still uses: its
// session, the session's end of the controller's link and the request's runner with the plan.
struct KyLeftRunning {
  std::unique_ptr<KyHostVolumeSession> volumeSession;
  std::unique_ptr<KyHostFileSession> fileSession;
  std::unique_ptr<CKyNetwork> sessionEnd;
  std::shared_ptr<KyRestoreRequestRunner> runner;
  // Waits for the session's threads (each round within their time limits) and frees it all
  // once they have ended: the session first, then what it used.
  void freeWhenThreadsEnd() {
    FclRestore* session = fileSession ? static_cast<FclRestore*>(fileSession.get())
                                      : static_cast<FclRestore*>(volumeSession.get());
    while (session != nullptr && !session->endThreads()) {
    }
    volumeSession.reset();
    fileSession.reset();
    sessionEnd.reset();
    runner.reset();
  }
};

// Keeps `left` until the threads of its session end, on a thread of its own that nobody waits
// for (the process may end before they do); without a thread to be had, for the rest of the
// process, never freed. Any thread.
void keepForThreadsLeftRunning(KyLeftRunning left) {
  auto kept = std::make_shared<KyLeftRunning>(std::move(left));
  try {
    std::thread([kept] { kept->freeWhenThreadsEnd(); }).detach();
  } catch (const std::system_error&) {
    static std::mutex* const lock = new std::mutex();
    static std::vector<std::shared_ptr<KyLeftRunning>>* const forever =
        new std::vector<std::shared_ptr<KyLeftRunning>>();
    std::lock_guard<std::mutex> hold(*lock);
    forever->push_back(std::move(kept));
  }
}

}  // namespace

long long KyRestoreNewJobId() {
  const long long seconds = static_cast<long long>(std::time(nullptr)) % 1000000000LL;
  const long long pid = static_cast<long long>(::getpid()) & ((1LL << 22) - 1);
  return (seconds << 22) | pid;
}

KyRestoreHost::KyRestoreHost(KyRestoreHostOptions options) : m_options(std::move(options)) {}

bool KyRestoreHost::prepareRunFolder(KyRestoreHostResult& result) {
  std::string dir = m_options.workDir;
  if (dir.empty()) {
    char pattern[] = "/var/tmp/kyrestore-run.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      result.error =
          std::string("cannot make a run folder under /var/tmp: ") + std::strerror(errno);
      return false;
    }
    dir = pattern;
  } else {
    struct stat st {};
    const bool existed = ::lstat(dir.c_str(), &st) == 0;
    if (!existed && !makeDirs(dir)) {
      result.error = "cannot make the run folder " + dir + ": " + std::strerror(errno);
      return false;
    }
    const std::string problem = privateFolderProblem(dir);
    if (!problem.empty()) {
      result.error = "the run folder " + dir + " is not a private folder of this user: " + problem;
      return false;
    }
  }
  result.workDir = absolute(dir);

  // One run at a time in a run folder: a second would rewrite the settings (the storage
  // server's address among them) and the results of the first.
  const std::string lockPath = result.workDir + "/lock";
  m_runLock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  struct stat lockStat {};
  // It is written (the holder's pid): a file with a second name elsewhere is never taken.
  if (m_runLock < 0 || ::fstat(m_runLock, &lockStat) != 0 || !S_ISREG(lockStat.st_mode) ||
      lockStat.st_uid != ::geteuid() || lockStat.st_nlink != 1) {
    const char* why = m_runLock < 0 ? nullptr
                      : (!S_ISREG(lockStat.st_mode) || lockStat.st_uid != ::geteuid())
                          ? "not a file of this user"
                          : "it has another name (a hard link)";
    result.error = "cannot use the lock file " + lockPath + " of the run folder: " +
                   (why ? std::string(why) : std::string(std::strerror(errno)));
    closeLock(m_runLock);
    return false;
  }
  if (!lockExclusive(m_runLock)) {
    const int why = errno;
    if (why != EWOULDBLOCK) {
      result.error = "cannot lock the run folder " + result.workDir + ": " + std::strerror(why);
      return false;
    }
    char text[32] = "";
    const ssize_t n = ::pread(m_runLock, text, sizeof text - 1, 0);
    const long long pid = n > 0 ? std::atoll(text) : 0;
    result.error = "the run folder " + result.workDir + " is in use by " +
                   (pid > 0 ? "pid " + std::to_string(pid) : std::string("another run"));
    closeLock(m_runLock);
    return false;
  }
  const std::string pidText = std::to_string(::getpid()) + "\n";
  if (::ftruncate(m_runLock, 0) != 0 || ::pwrite(m_runLock, pidText.data(), pidText.size(), 0) !=
                                            static_cast<ssize_t>(pidText.size())) {
    KY_LOG_ERROR(0, "Cannot write the process id into %s: %s", lockPath.c_str(),
                 std::strerror(errno));
  }

  // The run's settings start as a copy of the machine's (or the given) settings.
  std::string base = m_options.settings;
  if (base.empty()) {
    const char* env = std::getenv("KY_SETTINGS");
    base = (env && *env) ? env : kDefaultSettings;
  }
  std::string text;
  {
    struct stat st {};
    const bool exists = ::stat(base.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
      result.error = "the settings file " + base + " is not a file" +
                     (S_ISDIR(st.st_mode) ? " (a folder was given)" : "");
      return false;
    }
    std::ifstream in;
    if (exists) in.open(base, std::ios::binary);
    if (exists && in) {
      try {
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      } catch (const std::exception& e) {
        result.error = "cannot read the settings file " + base + ": " + e.what();
        return false;
      }
      if (in.bad()) {
        result.error = "cannot read the settings file " + base;
        return false;
      }
    } else if (!m_options.settings.empty()) {
      result.error = "cannot read the settings file " + base;
      return false;
    }
  }
  const std::string settingsPath = result.workDir + "/settings";
  if (!text.empty() && text.back() != '\n') text += "\n";
  std::string why;
  if (!writePrivateFile(settingsPath, text, why)) {
    result.error = why;
    return false;
  }
  return true;
}

// What the phases of one run share. Its members are destroyed in the reverse of their order:
// the progress thread is joined first, then the controller's thread (once the session and its
// end of the link are gone), the file system's presets for the session are forgotten, the link,
// the request and the storage server go, and last KY_SETTINGS is given back.
struct KyRestoreHost::RunState {
  RunState(KyRestoreHostResult& runResult, std::FILE* runOut, std::FILE* runErr)
      : result(runResult), out(runOut), err(runErr) {}

  // The run cannot go on: says why on `err` (naming the run folder once it exists, as it holds
  // the log of what went wrong) and sets exit status 2. False, for the phase to return.
  bool fail(const std::string& reason) {
    result.error = reason;
    result.exitStatus = 2;
    if (err) std::fprintf(err, "kyrestore: %s\n", reason.c_str());
    if (err && !result.workDir.empty()) {
      std::fprintf(err, "kyrestore: run folder %s\n", result.workDir.c_str());
    }
    return false;
  }
  // The bytes the session has written so far (items' data, or extents).
  uint64_t bytesWritten() const {
    return fileMode ? fileSession->m_bytesWritten.load() : volumeSession->m_bytesWritten.load();
  }
  // Redraws the progress line (and a volume's close steps); with progressLock held, or once
  // the progress thread has ended.
  void drawProgress(bool last);

  KyRestoreHostResult& result;  // what run() returns
  std::FILE* out;               // progress and summary (may be null)
  std::FILE* err;               // problems (may be null)
  bool fileMode = false;        // a file restore (no --volume)
  // Volume mode: the destination of each --source, the n-th for the n-th.
  std::vector<std::string> volumeDests;
  std::size_t journalFailuresBefore = 0;   // journal write failures before the run's own
  std::unique_ptr<ScopedEnv> settingsEnv;  // KY_SETTINGS at the run's settings
  std::unique_ptr<ScopedUnsyncedSettings> settingsUnsynced;  // ... and their rewrites not synced
  std::unique_ptr<KyStorageServer> storage;  // the storage server on the archive folder
  std::string why;                           // why the last step that failed did
  KyRestoreRequest request;                  // what the controller asks for
  // The controller's run of the request; its plan is shared with the file session.
  std::shared_ptr<KyRestoreRequestRunner> runner;
  std::unique_ptr<CKyNetwork> sessionEnd;        // the session's end of the link
  std::unique_ptr<KyControllerPeer> controller;  // the controller's end of the link
  // The folders of the backup above the selected items, which the restore makes as it goes:
  // they get their backed-up mode, owner and time once the session has ended.
  std::vector<KyParentFolder> parentFolders;
  KyBackupFoldersForgotten backupFoldersForgotten;     // undoes SetBackupFolders
  KyDestinationForgotten destinationForgotten;         // undoes PresetDestination
  std::unique_ptr<KyHostVolumeSession> volumeSession;  // the session of a volume restore
  std::unique_ptr<KyHostFileSession> fileSession;      // the session of a file restore
  FclRestore* session = nullptr;                       // the one of the two the run has
  KyRestoreOutcome outcome;      // what the controller saw, once its thread has ended
  std::thread controllerThread;  // runs the request against the session
  // Joins the controller's thread however the run ends.
  KyControllerJoin controllerJoin{controllerThread, volumeSession, fileSession, sessionEnd};
  bool showProgress = false;                      // progress is drawn on `out`
  std::mutex progressLock;                        // guards sessionOver and closing
  std::condition_variable progressWake;           // wakes the progress thread
  bool sessionOver = false;                       // the session's life is over
  KyCloseSteps closing;                           // the close of a volume, one line per step
  std::chrono::steady_clock::time_point started;  // when the session's life began
  double total = 0;                               // the bytes progress counts against
  std::thread progressThread;                     // redraws the progress once a second
  // Ends and joins the progress thread however the run ends.
  KyProgressJoin progressJoin{progressThread, progressLock, progressWake, sessionOver};
  char sessionName[10] = "kyrestore";  // the name the session is initialized with
  // The items the session recorded as not restored, and how many it found already restored;
  // read once no session thread records items any more.
  std::vector<FclRestore::ItemResult> notRestored;
  uint64_t alreadyThere = 0;
};

void KyRestoreHost::RunState::drawProgress(bool last) {
  const auto now = std::chrono::steady_clock::now();
  const double seconds = std::chrono::duration<double>(now - started).count();
  const double bytes = static_cast<double>(bytesWritten());
  const double rate = seconds > 0 ? bytes / seconds : 0;
  // The share and the time left by the bytes still to write; a restore that succeeded wrote
  // all it had to (an item found already restored writes nothing).
  const std::pair<double, std::string> soFar = shareAndLeft(bytes, total, seconds);
  double share = soFar.first;
  std::string left = soFar.second;
  if (fileMode) {
    // Items ended and failed so far from the session's own counts (locked), the totals from
    // the catalogue and the archive files.
    FsRestoreStatistics* stats = fileSession->m_stats;
    const unsigned long long failed = stats ? stats->getNumFilesFailed() : 0;
    const unsigned long long done =
        stats ? stats->getNumFilesSucceeded() + stats->getNumFilesSkipped() + failed : 0;
    double shown = total;
    if (total <= 0 && result.itemsPlanned > 0) {
      share = static_cast<double>(done) / static_cast<double>(result.itemsPlanned);
      if (share > 1) share = 1;
      left = share >= 1 ? clockText(0) : "-";
    }
    if (last && failed == 0 && done >= result.itemsPlanned && bytes < total) {
      // Items kept or found already restored: what was to be written was.
      shown = bytes;
      share = 1;
      left = clockText(0);
    }
    std::fprintf(
        out, "\r  items %llu/%llu, %s/%s (%.0f%%), %s/s, elapsed %s, left %s, %llu failed%s", done,
        static_cast<unsigned long long>(result.itemsPlanned), humanBytes(bytes).c_str(),
        humanBytes(shown).c_str(), share * 100, humanBytes(rate).c_str(),
        clockText(seconds).c_str(), left.c_str(), failed, last ? "\n" : "   ");
    std::fflush(out);
    return;
  }
  // What the session last told the controller.
  std::size_t reports = 0;
  FSRProgressReport_5_9 report;
  char reported[96] = "";
  if (lastProgressReport(controller->messages(), reports, report)) {
    std::snprintf(reported, sizeof reported, ", reported %llu ok %llu skipped %llu failed",
                  static_cast<unsigned long long>(report.filesSucceeded),
                  static_cast<unsigned long long>(report.filesSkipped),
                  static_cast<unsigned long long>(report.filesFailed));
  }
  auto bytesLine = [&](const char* end) {
    std::fprintf(out, "\r  %s/%s (%.0f%%), %s/s, extents %llu/%llu, elapsed %s, left %s%s%s",
                 humanBytes(bytes).c_str(), humanBytes(total).c_str(), share * 100,
                 humanBytes(rate).c_str(),
                 static_cast<unsigned long long>(volumeSession->m_extentsEnded.load()),
                 static_cast<unsigned long long>(result.extentsPlanned), clockText(seconds).c_str(),
                 left.c_str(), reported, end);
  };
  if (closing.started.empty() && !closing.any) {
    bytesLine(last ? "\n" : "   ");
    std::fflush(out);
    return;
  }
  // The data's line ends once the close begins; each step of the close gets a line of its
  // own, redrawn with its time while it runs and left with the time it took.
  if (!closing.any) bytesLine("\n");
  closing.any = true;
  const std::string volume = terminalText(closing.volume);
  auto stepLine = [&](std::chrono::steady_clock::time_point until, const char* end) {
    const double took = std::chrono::duration<double>(until - closing.since).count();
    std::fprintf(out, "\r  closing %s: %s (%s)%s", volume.c_str(), closing.current,
                 clockText(took).c_str(), end);
  };
  for (const auto& begun : closing.started) {
    if (closing.current != nullptr) stepLine(begun.second, "\n");
    closing.current = begun.first;
    closing.since = begun.second;
  }
  closing.started.clear();
  if (closing.current != nullptr) stepLine(now, last ? "\n" : "   ");
  std::fflush(out);
}

KyRestoreHostResult KyRestoreHost::run(std::FILE* out, std::FILE* err) {
  KyRestoreHostResult result;
  KyRestoreHostLocks locks{m_runLock, m_destLock};
  RunState state(result, out, err);
  if (!checkOptions(state) || !openDestination(state) || !prepareRun(state) ||
      !applyRunSettings(state) || !startStorage(state) || !buildRequest(state) ||
      !prepareVolumeJob(state) || !readCatalogue(state) || !planJob(state) ||
      !connectController(state)) {
    return result;
  }
  prepareSession(state);
  startController(state);
  startProgress(state);
  runSession(state);
  endSession(state);
  checkRecords(state);
  collectItemResults(state);
  decideOutcome(state);
  printSummary(out, result, state.fileMode, !state.request.deletes.empty());
  printProblems(err, result, state.fileMode, state.outcome);
  return result;
}

bool KyRestoreHost::checkOptions(RunState& state) {
  state.fileMode = !m_options.volume;
  const bool fileMode = state.fileMode;
  if (m_options.archives.empty()) return state.fail("--archives is required");
  if (m_options.volume && m_options.dest.empty()) {
    return state.fail("a volume restore needs --dest");
  }
  if (m_options.volume && m_options.inPlace) {
    return state.fail("--in-place is for file restores, not with --volume");
  }
  if (fileMode && m_options.dest.empty() && !m_options.inPlace) {
    return state.fail(
        "a file restore needs --dest DIR (restored below it), or --in-place to restore every item "
        "at its own path, over what is there");
  }
  if (fileMode && !m_options.dest.empty() && m_options.inPlace) {
    return state.fail("--in-place and --dest exclude each other");
  }
  // Volume mode: each --source goes onto its own --dest, the n-th onto the n-th.
  state.volumeDests =
      m_options.dests.empty() ? std::vector<std::string>{m_options.dest} : m_options.dests;
  const std::vector<std::string>& volumeDests = state.volumeDests;
  if (m_options.volume && m_options.sources.size() > 1 &&
      m_options.sources.size() != volumeDests.size()) {
    return state.fail("a volume restore of several volumes gives each --source its own --dest: " +
                      std::to_string(m_options.sources.size()) + " --source, " +
                      std::to_string(volumeDests.size()) + " --dest");
  }
  if (m_options.volume) {
    std::set<std::string> seen;
    for (const std::string& d : volumeDests) {
      if (!seen.insert(d).second) {
        return state.fail("the destination " + terminalText(d) + " is given for two volumes");
      }
    }
  }
  if (m_options.multiStream && !m_options.volume) {
    return state.fail("--multi-stream is for volume restores (--volume)");
  }
  if (m_options.multiStream) {
    // This node neither unmounts nor checks: it writes only onto devices nothing has mounted.
    for (const std::string& d : volumeDests) {
      struct stat device {};
      if (::stat(d.c_str(), &device) != 0 || !S_ISBLK(device.st_mode) ||
          !KyMountPointsOfDevice(d).empty()) {
        return state.fail("--multi-stream writes onto block devices that are not mounted: " +
                          terminalText(d) + " is not one");
      }
    }
  }
  return true;
}

bool KyRestoreHost::openDestination(RunState& state) {
  if (!state.fileMode || m_options.dest.empty()) return true;
  // Items go below the destination folder, which must be a folder (not a link to one).
  struct stat dest {};
  if (::lstat(m_options.dest.c_str(), &dest) != 0 && errno == ENOENT) {
    if (!makeDirs(m_options.dest)) {
      return state.fail("cannot make the destination folder " + m_options.dest + ": " +
                        std::strerror(errno));
    }
  } else if (S_ISBLK(dest.st_mode)) {
    return state.fail("the destination " + m_options.dest +
                      " is a block device, not a folder: restore a volume onto it with --volume");
  } else if (S_ISLNK(dest.st_mode)) {
    // The destination's own name is never followed: give the folder the link points to.
    char target[PATH_MAX];
    const ssize_t n = ::readlink(m_options.dest.c_str(), target, sizeof target - 1);
    const std::string to = n > 0 ? " to " + terminalText(std::string(target, size_t(n))) : "";
    return state.fail("the destination " + m_options.dest + " is a symbolic link" + to +
                      ", not a folder: give the folder it points to");
  } else if (!S_ISDIR(dest.st_mode)) {
    return state.fail("the destination " + m_options.dest + " is not a folder");
  }
  // The folder is opened once, by the name given and without following a link there; its
  // path is the one that descriptor has, and the restore works beneath the descriptor, so a
  // link swapped in for the name from now on is never followed.
  m_destLock = ::open(m_options.dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (m_destLock < 0) {
    return state.fail("cannot open the destination folder " + m_options.dest + ": " +
                      std::strerror(errno));
  }
  {
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", m_destLock);
    char opened[PATH_MAX];
    const ssize_t n = ::readlink(self, opened, sizeof opened - 1);
    m_options.dest =
        n > 0 && opened[0] == '/' ? std::string(opened, std::size_t(n)) : absolute(m_options.dest);
  }
  // One restore at a time into a destination folder: two would each take the other's new
  // items for ones to keep or replace.
  if (!lockExclusive(m_destLock)) {
    const int why = errno;
    struct stat held {};
    const long long pid = ::fstat(m_destLock, &held) == 0 ? flockHolder(held) : 0;
    closeLock(m_destLock);
    if (why != EWOULDBLOCK) {
      return state.fail("cannot lock the destination folder " + m_options.dest + ": " +
                        std::strerror(why));
    }
    return state.fail("the destination " + m_options.dest + " is in use by another restore" +
                      (pid > 0 ? " (pid " + std::to_string(pid) + ")" : std::string()));
  }
  return true;
}

bool KyRestoreHost::prepareRun(RunState& state) {
  struct stat st {};
  if (::stat(m_options.archives.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return state.fail("the archive folder " + m_options.archives + " is not a folder");
  }
  m_options.archives = absolute(m_options.archives);
  if (!prepareRunFolder(state.result)) return state.fail(state.result.error);
  const std::string settings = state.result.workDir + "/settings";
  state.settingsEnv = std::make_unique<ScopedEnv>("KY_SETTINGS", settings);
  state.settingsUnsynced = std::make_unique<ScopedUnsyncedSettings>(settings);
  return true;
}

bool KyRestoreHost::applyRunSettings(RunState& state) {
  KyRestoreHostResult& result = state.result;
  KYPlatformInfo settings;
  // The run's defaults, where the settings name none, written in one rewrite of the file.
  std::vector<KYPlatformInfo::Setting> missing;
  wantSetting(settings, missing, "Base", "dJOBRESULTSDIR", result.workDir + "/JobResults");
  wantSetting(settings, missing, "Base", "dMEROVIATEMPDIR", result.workDir + "/tmp");
  if (std::getenv("KY_LOG_FILE") == nullptr) {
    wantSetting(settings, missing, "EventManager", "dEVLOGDIR", result.workDir);
  }
  if (state.fileMode) {
    // A file restore brings back FIFOs and device nodes as nodes, as an archiver does.
    wantSetting(settings, missing, "FileSystemAgent", "nCreateRawDeviceOnRestore", "1");
    // The session forwards the controller's seek arrays a few at a time, as the storage side
    // reaches them (a marker every 4 arrays, 8 in flight): what it lists as asked for and what
    // the storage side queues stays a few thousand items, however many the job asks for.
    wantSetting(settings, missing, "FileSystemAgent", "nSeekMarkerBatchSize", "4");
  }
  if (!missing.empty()) settings.setStrings(missing);
  std::string jr;
  settings.getString("Base", "dJOBRESULTSDIR", jr);
  result.jobResultsDir = jr;
  makeDirs(jr);
  std::string tmp;
  settings.getString("Base", "dMEROVIATEMPDIR", tmp);
  makeDirs(tmp);
  // The job's records and its private files are written there, as root: a link or a folder
  // others may write is refused before anything is written.
  for (const auto& folder : {std::make_pair("job-results", jr), std::make_pair("temporary", tmp)}) {
    const std::string problem = privateFolderProblem(folder.second);
    if (!problem.empty()) {
      return state.fail("the " + std::string(folder.first) + " folder " + folder.second +
                        " of the run cannot be used: " + problem);
    }
  }
  // Only the run's own temporary folder: one the settings name may be shared with others.
  if (tmp == result.workDir + "/tmp") clearLeftovers(tmp);
  // The log goes to the run's folder from here on; a failed write counts from here on too.
  if (KyLogWriter* log = fileLogWriter()) log->reload();
  state.journalFailuresBefore = KyJournal::writeFailures().size();
  return true;
}

bool KyRestoreHost::startStorage(RunState& state) {
  // The storage server, in a thread of this process, on a free loopback port.
  state.storage = std::make_unique<KyStorageServer>(m_options.archives);
  KyStorageServer& storage = *state.storage;
  storage.recordSeekOffsets(recordSeekOffsets);
  if (!storage.start(&state.why)) return state.fail("storage server: " + state.why);
  KYPlatformInfo().setString("Storage", "sAddress", storage.address());
  if (onStorageStarted) onStorageStarted(storage);
  return true;
}

bool KyRestoreHost::buildRequest(RunState& state) {
  const bool fileMode = state.fileMode;
  KyRestoreRequest& request = state.request;
  request.archiveDir = m_options.archives;
  request.volume = !fileMode;
  request.options = m_options.options;
  // Items keep their folders below the destination (a flat restore would merge equal names),
  // and the holes of the stream stay holes.
  if (fileMode) request.options |= kOptKeepTreeStripMatch | kOptSparse;
  request.jobId = m_options.jobId > 0 ? m_options.jobId : KyRestoreNewJobId();
  request.clientName = KYPI_Focus::getFocusClientName(true);
  request.appType = m_options.appType;
  request.reservedOptions = m_options.reserved;
  request.jobOptions = m_options.jobOptions;
  if (m_options.sync) {
    // The job option that makes the job a sync restore, unless the command line set it.
    const std::string kSyncRestoreKey = KyJobFile::jobOptionKey(0x1686915F);
    bool given = false;
    for (const auto& line : m_options.jobOptions) given |= line.first == kSyncRestoreKey;
    if (!given) request.jobOptions.emplace_back(kSyncRestoreKey, "1");
  }
  request.deletes = m_options.deletes;
  if (fileMode) {
    request.destination = m_options.dest;
    for (const std::string& source : m_options.sources) request.sources.push_back({source, ""});
  } else if (m_options.sources.empty()) {
    // The volume of the folder is found from its catalogue; --dest is where it goes.
    KyRestoreRequestRunner probe(request);
    if (!probe.plan(&state.why)) {
      state.storage->stop();
      return state.fail(state.why);
    }
    if (probe.getPlan().sources.size() != 1) {
      state.storage->stop();
      return state.fail("the archive folder holds several volumes: name one with --source");
    }
    request.sources.push_back({probe.getPlan().sources[0].path, m_options.dest});
  } else {
    for (std::size_t i = 0; i < m_options.sources.size(); ++i) {
      request.sources.push_back({m_options.sources[i], state.volumeDests[i]});
    }
  }
  return true;
}

bool KyRestoreHost::prepareVolumeJob(RunState& state) {
  // A volume job carries its snapshot list, as the suite's controller sends it: the size check,
  // the job-manager update and the configuration's download run with it.
  if (state.fileMode) return true;
  KyRestoreRequest& request = state.request;
  KyRestoreRequestRunner probe(request);
  KyMultiStreamNode node;
  node.on = m_options.multiStream;
  std::string reserved = request.reservedOptions;
  std::string note;
  if (!probe.plan(&state.why) ||
      !KyPrepareVolumeJob(probe.getPlan(), m_options.archives, state.result.workDir, request.jobId,
                          node, reserved, note, state.why)) {
    state.storage->stop();
    return state.fail(state.why);
  }
  if (!note.empty()) KY_LOG(0, request.jobId, "%s", note.c_str());
  request.reservedOptions = reserved;
  return true;
}

bool KyRestoreHost::readCatalogue(RunState& state) {
  const bool fileMode = state.fileMode;
  KyRestoreRequest& request = state.request;
  // A file restore's catalogue is read line by line for what the request needs to know of it
  // (no line is kept): whether it is a volume's image, whether every selected item has its
  // time, and the top folders of the backup.
  KyImagedVolume imaged;
  KySelectedItemsTimed timed(request);
  std::set<std::string> tops;
  std::string catalogueError;
  const bool catalogueRead =
      fileMode &&
      kybackup::ForEachCatalogueEntry(
          request.archiveDir,
          [&](const kybackup::CatalogueEntry& e, const kybackup::CatalogueLine&) {
            imaged.add(e);
            timed.add(e);
            if (m_options.sync && m_options.sources.empty()) {
              const std::string::size_type slash = e.path.find('/', 1);
              tops.insert(slash == std::string::npos ? e.path : e.path.substr(0, slash));
            }
            return true;
          },
          catalogueError);
  // A volume's image holds no files: a file restore of it would write its extents as files.
  const std::string volumeImaged = catalogueRead ? imaged.volume() : std::string();
  if (!volumeImaged.empty()) {
    state.storage->stop();
    return state.fail("the archive folder " + terminalText(m_options.archives) +
                      " holds the image of the volume " + terminalText(volumeImaged) +
                      ", not files: restore it with --volume onto a device of its size");
  }
  // Version-10 seek arrays let the session's decision leave out what is already at its
  // destination; they need the modification time of every selected item.
  if (catalogueRead && timed.everyTimed()) {
    request.seekForm = KySeekForm::Version10;
  }
  // The sync map: each selected source (without one, each top folder of the backup) to where a
  // file restore puts it, unless the command line gave a map of its own.
  if (m_options.sync && fileMode) {
    const std::string kSyncMapKey = KyJobFile::jobOptionKey(kJobOptionPathMaps);
    bool mapped = false;
    for (const auto& line : m_options.jobOptions) mapped |= line.first == kSyncMapKey;
    std::vector<std::string> sources = m_options.sources;
    if (sources.empty()) sources.assign(tops.begin(), tops.end());
    for (std::size_t i = 0; !mapped && i < sources.size(); ++i) {
      std::string source = sources[i];
      while (source.size() > 1 && source.back() == '/') source.pop_back();
      if (source == "/") continue;
      const std::string target = m_options.inPlace ? source : m_options.dest + source;
      TMMsg::MapFilePath element;
      element.setstring(0, TMMsg::MapFilePath::kSourcePath, source + "/");
      element.setstring(1, TMMsg::MapFilePath::kDestinationPath, target);
      std::string text;
      element.serialize(text);
      request.jobOptions.emplace_back(kSyncMapKey, text);
    }
  }
  return true;
}

bool KyRestoreHost::planJob(RunState& state) {
  KyRestoreHostResult& result = state.result;
  KyRestoreRequest& request = state.request;
  if (onRequest) onRequest(request);
  result.jobId = request.jobId;
  result.versionTenSeeks = request.seekForm == KySeekForm::Version10;

  state.runner = std::make_shared<KyRestoreRequestRunner>(request);
  KyRestoreRequestRunner& runner = *state.runner;
  KyExtentLines extentLines;
  const bool planned = runner.plan(&state.why, [&](const kybackup::CatalogueEntry& e) {
    if (!m_options.volume) extentLines.add(e);
  });
  if (!planned || !runner.writeJobFile(&state.why)) {
    state.storage->stop();
    return state.fail(state.why);
  }
  result.extentsPlanned = runner.getPlan().extents;
  // A sync restore's deletes are asked for as the items are, each with a result of its own.
  result.itemsPlanned = runner.getPlan().items + request.deletes.size();
  result.bytesPlanned = runner.getPlan().bytes;
  // The extents of a file backed up in pieces are lines of the catalogue, not items of their
  // own: their container's result says what became of them.
  if (!m_options.volume) result.itemsPlanned -= extentLines.count(runner.getPlan());
  return true;
}

bool KyRestoreHost::connectController(RunState& state) {
  state.controller = KyPeerEnd::CreatePair<KyControllerPeer>(state.sessionEnd);
  if (!state.controller) {
    state.storage->stop();
    return state.fail("cannot make the controller connection");
  }
  return true;
}

void KyRestoreHost::prepareSession(RunState& state) {
  const bool fileMode = state.fileMode;
  const KyRestorePlan& plan = state.runner->getPlan();
  // The folders of the backup above the selected items, which the restore makes as it goes.
  if (fileMode && !m_options.sources.empty()) {
    state.parentFolders = KyMissingParentFolders(m_options.archives, plan,
                                                 m_options.dest.empty() ? "/" : m_options.dest,
                                                 m_options.dest, m_destLock);
  }
  // In place, a link standing where the backup holds a folder above a selected item is not
  // followed: the restore would put the items wherever it points.
  if (fileMode && m_options.inPlace) {
    KyRestoreFs::SetBackupFolders(KyBackupFoldersAbove(m_options.archives, plan));
  }
  state.backupFoldersForgotten.armed = true;
  // Out of place, the session works beneath the destination folder opened above, never the
  // folder its path names by the time the session starts.
  if (fileMode && m_destLock >= 0) KyRestoreFs::PresetDestination(m_options.dest, m_destLock);
  state.destinationForgotten.armed = true;
  if (fileMode) {
    state.fileSession = std::make_unique<KyHostFileSession>();
    KyHostFileSession& fileSession = *state.fileSession;
    fileSession.m_onItemEnded = onItemEnded;
    fileSession.m_plan = std::shared_ptr<const KyRestorePlan>(state.runner, &plan);
    fileSession.m_dest = m_options.dest;
    if (!m_options.dest.empty()) fileSession.m_root = m_options.dest;
    fileSession.m_archives = m_options.archives;
    fileSession.keepResultNamesIn(state.result.workDir);
    // A database restore's device items onto what the destination holds at their place.
    fileSession.restoreRawDevAsFile = m_options.rawDeviceAsFile ? 1 : 0;
    state.session = state.fileSession.get();
  } else {
    state.volumeSession = std::make_unique<KyHostVolumeSession>();
    state.volumeSession->m_onItemEnded = onItemEnded;
    state.session = state.volumeSession.get();
  }
}

void KyRestoreHost::startController(RunState& state) {
  {
    std::lock_guard<std::mutex> hold(m_runnerLock);
    m_runner = state.runner.get();
    m_controller = state.controller.get();
  }
  state.controllerThread = std::thread([this, &state]() {
    KyRestoreRequestRunner& runner = *state.runner;
    if (onControllerStart) onControllerStart(runner);
    if (m_stopRequested) runner.stop();  // asked before the request started
    state.outcome = runner.run(*state.controller);
  });
}

void KyRestoreHost::startProgress(RunState& state) {
  // Progress on a terminal, redrawn once a second until the session's life is over, and at
  // once when a step of a volume's close starts or ends.
  state.showProgress =
      state.out != nullptr &&
      (m_options.progress == 1 || (m_options.progress == -1 && ::isatty(::fileno(state.out))));
  state.started = std::chrono::steady_clock::now();
  // What progress counts against; a file restore's walks the archive files' buffer headers, so
  // only a run that draws progress pays for it.
  if (state.showProgress) {
    state.result.bytesToWrite = state.fileMode
                                    ? plannedDataBytes(m_options.archives, state.runner->getPlan())
                                    : plannedExtentBytes(state.runner->getPlan());
  }
  state.total = static_cast<double>(state.result.bytesToWrite);
  if (!state.showProgress) return;
  state.progressThread = std::thread([&state]() {
    std::unique_lock<std::mutex> lock(state.progressLock);
    while (!state.sessionOver) {
      state.progressWake.wait_for(lock, std::chrono::seconds(1), [&] {
        return state.sessionOver || !state.closing.started.empty();
      });
      if (!state.sessionOver) state.drawProgress(false);
    }
  });
  if (state.volumeSession) {
    state.volumeSession->setCloseStepObserver(
        [&state](const std::string& volume, const char* step) {
          {
            std::lock_guard<std::mutex> hold(state.progressLock);
            state.closing.volume = volume;
            state.closing.started.emplace_back(step, std::chrono::steady_clock::now());
          }
          state.progressWake.notify_all();
        });
  }
}

void KyRestoreHost::runSession(RunState& state) {
  KyRestoreHostResult& result = state.result;
  if (state.session->initialize(state.sessionEnd.get(), state.sessionName, nullptr) == 1) {
    state.session->receiveRestoreMsgs();
    state.session->finalize();
  }
  if (state.volumeSession) {
    result.volumes = state.volumeSession->openVolumeCount();
    // Volumes still open (the restore did not reach its end) are closed and put back here,
    // unless the reader did not end: then they stay with the session, which endSession keeps
    // until its threads have ended, and the job fails with that cause.
    result.volumesBack = state.volumeSession->CloseImageRestore();
    result.volumeFailures = state.volumeSession->closeFailures();
    result.warnings = state.volumeSession->closeWarnings();
  } else {
    result.volumesBack = true;
  }
  result.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - state.started).count();
  {
    std::lock_guard<std::mutex> lock(state.progressLock);
    state.sessionOver = true;
  }
  state.progressWake.notify_all();
  if (state.progressThread.joinable()) state.progressThread.join();
  if (state.volumeSession) state.volumeSession->setCloseStepObserver(nullptr);
  if (state.showProgress) {
    std::lock_guard<std::mutex> lock(state.progressLock);
    state.drawProgress(true);
  }
}

void KyRestoreHost::endSession(RunState& state) {
  KyRestoreHostResult& result = state.result;
  FclRestore* session = state.session;
  // A file restore says what it kept: the data of the items restored, not what was written of
  // items that then failed (a full destination removes them).
  result.bytes = state.fileSession ? state.fileSession->bytesRestored() : state.bytesWritten();
  if (state.volumeSession) result.extents = state.volumeSession->m_extentsEnded.load();
  if (state.fileSession) result.items = state.fileSession->m_itemsEnded.load();
  result.failureReason = session->jobFailureReason();
  result.destinationFull = session->destinationFull();
  result.destinationFullAt = session->destinationFullAt();
  if (state.fileMode && session->m_stats) {
    result.itemsFailed = session->m_stats->getNumFilesFailed();
    result.itemsSkipped = session->m_stats->getNumFilesSkipped();
    result.itemsRestored = session->m_stats->getNumFilesSucceeded();
  }
  const bool threadsEnded = session->endThreads();
  // Read once no session thread records items any more.
  if (state.fileSession) {
    state.notRestored = state.fileSession->notRestored();
    state.alreadyThere = state.fileSession->alreadyRestoredCount();
    result.itemsDeleted =
        std::min<uint64_t>(state.fileSession->deletedCount(), result.itemsRestored);
    result.itemsRestored -= result.itemsDeleted;
  }
  if (threadsEnded && !state.parentFolders.empty()) {
    // Beneath the destination's descriptor taken at the start: its path may lead elsewhere now.
    // As the restore user in an impersonated restore, as the items were written.
    const KyThreadIds user = fclRestoreUserIds();
    result.folderFailures =
        KySetParentFolders(m_options.dest.empty() ? "/" : m_options.dest, m_options.archives,
                           state.parentFolders, m_destLock, g_impersonated ? &user : nullptr);
  }
  if (!threadsEnded) {
    // A session thread is stuck in a call that never returns (a write to a hung mount): the
    // session it uses is not freed under it, and the process can end.
    if (state.err) {
      std::fprintf(state.err, "kyrestore: a restore thread did not end; it is left running\n");
    }
    // What it reads stays too, until its threads end: the request's runner with the plan
    // (which the file session shares) and the session's end of the controller's link, shut
    // down (the controller still sees the end) but not freed.
    state.sessionEnd->Shutdown();
    keepForThreadsLeftRunning({std::move(state.volumeSession), std::move(state.fileSession),
                               std::move(state.sessionEnd), state.runner});
  }
  state.session = nullptr;
  state.volumeSession.reset();
  state.fileSession.reset();
  // The controller learns that the session is gone from the end of its connection.
  state.sessionEnd.reset();
  state.controllerThread.join();
  const KyRestoreOutcome& outcome = state.outcome;
  // The controller stopped the job itself when the catalogue changed under it: that is the
  // cause, whatever the session says of the stop.
  if (outcome.cutShort) {
    result.failureReason = "the controller stopped the job: " + outcome.error +
                           (result.failureReason.empty() ? "" : " (" + result.failureReason + ")");
  }
  {
    std::lock_guard<std::mutex> hold(m_runnerLock);
    m_runner = nullptr;
    m_controller = nullptr;
  }
  state.controller->disconnect();
  if (onSessionEnded) onSessionEnded(*state.storage);
  result.archiveProblems = archiveProblems(m_options.archives, state.storage->records());
  state.storage->stop();

  result.outcome = outcome;
  lastPendingCause(result.jobId, result);
}

void KyRestoreHost::checkRecords(RunState& state) {
  KyRestoreHostResult& result = state.result;
  const KyRestoreRequest& request = state.request;
  // What the session sent the controller, in order, for whoever looks at the run afterwards.
  {
    std::string replies;
    for (const KyRecordedMessage& m : state.outcome.replies) {
      char line[160];
      std::snprintf(line, sizeof line, "0x%08lX %s %zu\n", m.type,
                    KYS_FileSystemRestore_PM_STRING(m.type), m.body.size());
      replies += line;
    }
    std::string writeWhy;
    if (!writePrivateFile(result.workDir + "/controller-replies.txt", replies, writeWhy)) {
      result.unwritten.push_back(result.workDir +
                                 "/controller-replies.txt: " + std::strerror(errno));
    }
  }
  // What the run promised to keep: the journals, the log and the results file, whole.
  const std::vector<std::string> journals = KyJournal::writeFailures();
  for (std::size_t i = state.journalFailuresBefore; i < journals.size(); ++i) {
    result.unwritten.push_back(journals[i]);
  }
  if (KyLogWriter* log = fileLogWriter()) {
    const std::string failure = log->writeFailure();
    if (!failure.empty()) result.unwritten.push_back(failure);
  }
  const std::string resultsFile =
      result.jobResultsDir + "/0/" + std::to_string(result.jobId) + "/restore.out";
  // kOptNoResults asks the session for no results file: there is none to check.
  if ((request.options & kOptIndexedResults) && !(request.options & kOptNoResults) &&
      state.outcome.restoreEnd &&
      !resultsFileWhole(resultsFile, request, state.fileMode, result.volumes)) {
    result.unwritten.push_back(resultsFile + ": the results file is not whole");
  }
}

void KyRestoreHost::collectItemResults(RunState& state) {
  KyRestoreHostResult& result = state.result;
  {
    FSRProgressReport_5_9 report;
    if (lastProgressReport(state.outcome.replies, result.progressReports, report)) {
      result.reportedSucceeded = report.filesSucceeded;
      result.reportedSkipped = report.filesSkipped;
      result.reportedFailed = report.filesFailed;
      result.reportedBytes = report.bytes;
    }
  }
  if (!state.fileMode) return;
  if (!(state.request.options & kOptNoResults)) {
    result.resultsFile =
        result.jobResultsDir + "/0/" + std::to_string(result.jobId) + "/restore.out";
  }
  // The items that were not restored, from the session's own results (never read back from
  // the results file, where a name could pass for a line). Each is named by its destination:
  // an item that failed before it had one (the archive never brought it, it could not be
  // opened) is recorded by its backed-up path, which the destination prefixes; an item refused
  // for its name (or mapped elsewhere) keeps its backed-up name.
  // Only the names of those items are looked for among the plan's lines (read again).
  const std::string& dest = m_options.dest;
  auto byName = [](const FclRestore::ItemResult& item) {
    return item.code == static_cast<int>(kErrPathConversion) ||
           item.code == static_cast<int>(kErrNoTranslation) ||
           item.code == static_cast<int>(kErrUnmapped) ||
           item.code == static_cast<int>(kErrMappedToEmpty);
  };
  auto outsideDest = [&](const std::string& name) {
    return !dest.empty() && name.compare(0, dest.size() + 1, dest + "/") != 0;
  };
  std::unordered_set<std::string> unprefixed;  // names that may be backed-up paths
  for (const FclRestore::ItemResult& item : state.notRestored) {
    if (!byName(item) && outsideDest(item.path)) unprefixed.insert(item.path);
  }
  std::unordered_set<std::string> backedUp;  // those that are
  if (!unprefixed.empty()) {
    state.runner->getPlan().forEachEntry([&](const kybackup::CatalogueEntry& e) {
      if (unprefixed.count(e.path) != 0) backedUp.insert(e.path);
      return true;
    });
  }
  for (const FclRestore::ItemResult& item : state.notRestored) {
    std::string name = item.path;
    if (!byName(item) && outsideDest(name) && backedUp.count(name) != 0) name = dest + name;
    result.failedItems.push_back(name + ": " + item.text);
  }
  result.itemsAlreadyRestored = std::min<uint64_t>(state.alreadyThere, result.itemsRestored);
  result.itemsRestored -= result.itemsAlreadyRestored;
}

void KyRestoreHost::decideOutcome(RunState& state) {
  KyRestoreHostResult& result = state.result;
  const bool fileMode = state.fileMode;
  // A file restore succeeds only when every item it selected came back or was already there,
  // and every one of them has its result.
  const uint64_t withResult = result.itemsRestored + result.itemsAlreadyRestored +
                              result.itemsDeleted + result.itemsSkipped + result.itemsFailed;
  const bool everyItem =
      !fileMode || (result.failedItems.empty() && result.itemsFailed == 0 &&
                    result.itemsSkipped == 0 && withResult >= result.itemsPlanned);
  if (fileMode && withResult < result.itemsPlanned && result.failureReason.empty()) {
    result.failureReason = std::to_string(result.itemsPlanned - withResult) +
                           " item(s) asked for have no result: the restore never said what "
                           "became of them";
  }
  // A restore that was asked for items and restored none of them (nor found any already there)
  // did not do its job, whatever else it reports.
  const bool somethingCame = !fileMode || result.itemsPlanned == 0 ||
                             result.itemsRestored + result.itemsAlreadyRestored > 0;
  if (!somethingCame && result.failureReason.empty()) {
    result.failureReason = "nothing of what was asked for was restored";
  }
  // Nor did a volume restore that was asked for extents and opened no volume for them (its
  // archive file could not be opened, say).
  const bool volumeCame = fileMode || result.extentsPlanned == 0 || result.volumes > 0;
  if (!volumeCame && result.failureReason.empty()) {
    result.failureReason = "no volume of what was asked for was opened";
  }
  // Records that could not be written are the job's cause when nothing else is.
  if (!result.unwritten.empty() && result.failureReason.empty()) {
    result.failureReason = unwrittenSentence(result.workDir, result.unwritten);
  }
  if (!everyItem && result.failureReason.empty()) {
    result.failureReason =
        "not every item asked for was restored: " + std::to_string(result.itemsFailed) +
        " failed, " + std::to_string(result.itemsSkipped) + " skipped";
  }
  result.jobSucceeded = state.outcome.succeeded() && result.volumesBack && everyItem &&
                        somethingCame && volumeCame && result.unwritten.empty() &&
                        result.folderFailures.empty() && result.jobStatus != KY_JOB_STATUS_FAILED &&
                        result.jobStatus != KY_JOB_STATUS_PARTIAL;
  // A job stopped on request did not do what was asked, whatever the session reported.
  result.stopped = m_stopRequested.load();
  if (result.stopped) result.jobSucceeded = false;
  result.exitStatus = result.jobSucceeded ? 0 : 1;
  // A full destination has a status of its own: the user must make room before a rerun.
  if (result.destinationFull && !result.jobSucceeded && !result.stopped) {
    result.exitStatus = kDiskFullExitStatus;
  }
}

bool KyRestoreHost::cutControllerLink() {
  std::lock_guard<std::mutex> hold(m_runnerLock);
  if (m_controller == nullptr) return false;
  m_controller->disconnect();
  return true;
}

bool KyRestoreHost::requestStop() {
  m_stopRequested = true;
  std::lock_guard<std::mutex> hold(m_runnerLock);
  return m_runner != nullptr && m_runner->stop();
}
