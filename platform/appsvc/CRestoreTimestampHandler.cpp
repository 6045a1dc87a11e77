/*
 * Collects folder times during a restore and sets them afterwards, deepest folder first. AddEntry
 * holds entries in memory. At the limit, SpillHeld writes them as one sorted run of
 * length-prefixed, checksummed records and empties the list. Apply sorts what is still held,
 * merges it with one RunReader per run, passes each folder to ApplyOne and then drops entries and
 * spill file. The merge gives the full order only because spilling and Apply sort with the same
 * setsBefore. A failure on one folder or run goes into its outcome and the first returned error,
 * and the rest continue.
 */
#include "appsvc/CRestoreTimestampHandler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "fs/KyRestoreFs.h"
#include "fs/KySpillFile.h"
#include "fs/ScopedFd.h"
#include "log/LogWriter.h"
#include "settings/KYPlatformInfo.h"

namespace {

constexpr size_t kDefaultHeldFolders = 4096;
constexpr const char* kKeyHeldFolders = "nHeldFolderTimesInMemory";
constexpr uint32_t kRecordMagic = 0x4B594654;  // "KYFT"
constexpr size_t kRecordHead = 12;             // magic, body length, checksum
constexpr uint32_t kLongestBody = 1U << 20;    // two paths of at most PATH_MAX and then some
constexpr size_t kReadChunk = 16384;           // bytes each run's reader holds

// Independent bits packed into one byte of the record: a long path recorded as service is 1 | 4 =
// 5, and next() tests each bit separately.
enum : uint8_t { kFlagLongPath = 1, kFlagAccessKnown = 2, kFlagAsService = 4 };

// Appends the value's raw bytes in the machine's own byte order. Callers cast to fixed-width types
// first, and next() must take the same types in the same order, or every later field shifts.
template <typename T>
void put(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// The subtraction cannot wrap because `at` never passes in.size(). On a short input neither `at`
// nor `value` changes.
template <typename T>
bool take(const std::string& in, size_t& at, T& value) {
  if (in.size() - at < sizeof value) return false;
  std::memcpy(&value, in.data() + at, sizeof value);
  at += sizeof value;
  return true;
}

// The length is checked against the bytes that remain before anything is copied. On failure `at`
// may already stand past the length, so the caller has to give up the whole record.
bool takeText(const std::string& in, size_t& at, std::string& text) {
  uint32_t length = 0;
  if (!take(in, at, length) || in.size() - at < length) return false;
  text.assign(in, at, length);
  at += length;
  return true;
}

// A missing setting and a setting of 0 both give the default, so the limit from here is at least
// 1.
size_t heldFoldersSetting() {
  unsigned long long value = 0;
  if (KYPlatformInfo().getNumber("FileSystemAgent", kKeyHeldFolders, &value) && value > 0) {
    return static_cast<size_t>(value);
  }
  return kDefaultHeldFolders;
}

}  // namespace

// Reads one run of the spill file back, record by record, through a small buffer.
class CRestoreTimestampHandler::RunReader {
 public:
  RunReader(const KySpillFile& file, const Run& run)
      : m_file(file), m_at(run.offset), m_end(run.offset + run.bytes), m_left(run.count) {}
  uint64_t left() const { return m_left; }
  uint64_t at() const { return m_at; }
  // 1: `entry` holds the next folder; 0: the run is over; -1: `why` says what is wrong there.
  int next(Entry& entry, std::string& why) {
    // The count, not the byte position, ends a run: after the last record m_left is 0 and the
    // reader is not touched again.
    if (m_left == 0) return 0;
    std::string head;
    if (!read(kRecordHead, head, why)) return -1;
    uint32_t magic = 0;
    uint32_t length = 0;
    uint32_t sum = 0;
    size_t at = 0;
    take(head, at, magic);
    take(head, at, length);
    take(head, at, sum);
    // Checked before the body is read, so a damaged length cannot make read() gather more than 1
    // MiB (1 << 20 = 1048576 bytes).
    if (magic != kRecordMagic || length > kLongestBody) {
      why = "not a folder record";
      return -1;
    }
    std::string body;
    if (!read(length, body, why)) return -1;
    if (KySpillFile::checksum(body.data(), body.size()) != sum) {
      why = "checksum mismatch";
      return -1;
    }
    at = 0;
    uint8_t flags = 0;
    CTimestampData& data = entry.data;
    int64_t accessSeconds = 0;
    int64_t accessNanoseconds = 0;
    int64_t modifySeconds = 0;
    int64_t modifyNanoseconds = 0;
    int32_t taskId = 0;
    uint32_t mode = 0;
    uint64_t owner = 0;
    // Fields come back in the order SpillHeld put them. The fixed ones take 57 bytes and the two
    // text lengths 8, so a 4-byte path with no report path makes a body of 69. Leftover bytes or
    // an empty path reject the record even when its checksum matches.
    if (!take(body, at, entry.order) || !take(body, at, taskId) || !take(body, at, flags) ||
        !take(body, at, accessSeconds) || !take(body, at, accessNanoseconds) ||
        !take(body, at, modifySeconds) || !take(body, at, modifyNanoseconds) ||
        !take(body, at, mode) || !take(body, at, owner) || !takeText(body, at, data.path) ||
        !takeText(body, at, data.reportPath) || at != body.size() || data.path.empty()) {
      why = "a folder record of the wrong shape";
      return -1;
    }
    entry.taskId = taskId;
    entry.longPath = (flags & kFlagLongPath) != 0;
    data.accessKnown = (flags & kFlagAccessKnown) != 0;
    data.asService = (flags & kFlagAsService) != 0;
    data.accessSeconds = accessSeconds;
    data.accessNanoseconds = static_cast<long>(accessNanoseconds);
    data.modifySeconds = modifySeconds;
    data.modifyNanoseconds = static_cast<long>(modifyNanoseconds);
    data.mode = mode;
    data.serviceOwner = owner;
    // Lowered only once a record is complete, so after a failure left() still counts the bad
    // record together with those behind it. `entry` may then be half filled and must not be used.
    --m_left;
    return 1;
  }

 private:
  // The next `size` bytes of the run into `out`.
  bool read(size_t size, std::string& out, std::string& why) {
    out.clear();
    // A record may straddle two chunks, so the loop joins pieces until `size` bytes are gathered.
    while (out.size() < size) {
      if (m_pos == m_buffer.size()) {
        if (m_at >= m_end) {
          why = "the run ends early";
          return false;
        }
        // Cut at m_end so the reader never runs into the next run: a run of 20000 bytes is read as
        // 16384 and then 3616.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kReadChunk, m_end - m_at));
        m_buffer.resize(want);
        if (!m_file.readAt(&m_buffer[0], want, m_at, why)) {
          // Empties the buffer that was resized for the failed read, so its bytes cannot be handed
          // out as data.
          m_buffer.clear();
          m_pos = 0;
          return false;
        }
        // Moves by whole chunks, so at() is usually ahead of the record being decoded; messages
        // therefore say "near offset".
        m_at += want;
        m_pos = 0;
      }
      const size_t step = std::min(size - out.size(), m_buffer.size() - m_pos);
      out.append(m_buffer, m_pos, step);
      m_pos += step;
    }
    return true;
  }

  const KySpillFile& m_file;
  uint64_t m_at;   // file offset of the next read
  uint64_t m_end;  // where the run ends
  uint64_t m_left;
  std::string m_buffer;
  size_t m_pos = 0;
};

CRestoreTimestampHandler::CRestoreTimestampHandler(unsigned long ostrelNumber, long long jobId,
                                                   KYJobCtrlClient* jobCtrlClient,
                                                   StoreResults* store)
    : m_ostrelNumber(ostrelNumber),
      m_jobId(jobId),
      m_jobCtrlClient(jobCtrlClient),
      m_store(store),
      m_heldLimit(heldFoldersSetting()) {}

CRestoreTimestampHandler::~CRestoreTimestampHandler() { RemoveSpill(); }

void CRestoreTimestampHandler::SetSpill(const std::string& folder, size_t heldInMemory) {
  m_spillFolder = folder;
  m_heldLimit = heldInMemory != 0 ? heldInMemory : heldFoldersSetting();
}

namespace {

// Whether folder `a` is set before folder `b`: deeper (longer) names first, then as added.
template <typename E>
bool setsBefore(const E& a, const E& b) {
  // A sub-folder's path contains its parent's and is longer, so "/r/a/b" (6) comes before "/r/a"
  // (4). Unrelated folders may fall in either order. Since `order` is unique, no two entries tie.
  if (a.data.path.size() != b.data.path.size()) return a.data.path.size() > b.data.path.size();
  return a.order < b.order;
}

}  // namespace

// Spills before adding: with a limit of 4096, the 4097th folder sends the first 4096 to the file
// and is then held alone. The result of the spill can be ignored because a failed one leaves the
// entries held, and m_spillBroken stops further tries.
CZuError CRestoreTimestampHandler::AddEntry(const CTimestampData& data, int taskId, bool longPath) {
  if (m_entries.size() >= m_heldLimit && !m_spillFolder.empty() && !m_spillBroken) {
    (void)SpillHeld();
  }
  m_entries.push_back(Entry{data, taskId, longPath, m_added++});
  return CZuError::Success();
}

bool CRestoreTimestampHandler::SpillHeld() {
  if (!m_spill.isOpen()) {
    std::string tried;
    std::string why;
    if (!m_spill.create(m_spillFolder, "HeldFolderTimes", tried, why)) {
      KY_LOG_ERROR(m_jobId,
                   "Cannot make the spill file %s of the held folder times: %s; the %zu folders "
                   "held stay in memory",
                   tried.c_str(), why.c_str(), m_entries.size());
      m_spillBroken = true;
      return false;
    }
    KY_LOG(2, m_jobId, "Folder times past %zu held spill to %s", m_heldLimit,
           m_spill.path().c_str());
  }
  // Reorders the held list in place; `order` keeps the sequence of adding, so nothing is lost if
  // the write then fails.
  std::sort(m_entries.begin(), m_entries.end(), setsBefore<Entry>);
  std::string out;
  std::string body;
  for (const Entry& entry : m_entries) {
    const CTimestampData& data = entry.data;
    body.clear();
    put(body, entry.order);
    put(body, static_cast<int32_t>(entry.taskId));
    put(body, static_cast<uint8_t>((entry.longPath ? kFlagLongPath : 0) |
                                   (data.accessKnown ? kFlagAccessKnown : 0) |
                                   (data.asService ? kFlagAsService : 0)));
    put(body, static_cast<int64_t>(data.accessSeconds));
    put(body, static_cast<int64_t>(data.accessNanoseconds));
    put(body, static_cast<int64_t>(data.modifySeconds));
    put(body, static_cast<int64_t>(data.modifyNanoseconds));
    put(body, static_cast<uint32_t>(data.mode));
    put(body, static_cast<uint64_t>(data.serviceOwner));
    put(body, static_cast<uint32_t>(data.path.size()));
    body += data.path;
    put(body, static_cast<uint32_t>(data.reportPath.size()));
    body += data.reportPath;
    put(out, kRecordMagic);
    put(out, static_cast<uint32_t>(body.size()));
    put(out, KySpillFile::checksum(body.data(), body.size()));
    out += body;
  }
  // The run's offset has to be taken before the append moves the end of the file.
  const uint64_t start = m_spill.end();
  std::string why;
  if (!m_spill.append(out, why)) {
    KY_LOG_ERROR(m_jobId,
                 "Cannot write the held folder times to %s: %s; the %zu folders held stay in "
                 "memory",
                 m_spill.path().c_str(), why.c_str(), m_entries.size());
    m_spillBroken = true;
    return false;
  }
  // Recorded only after the append succeeded, so m_runs names no partly written run, and the
  // entries are cleared only once the file has them.
  m_runs.push_back(Run{start, m_entries.size(), out.size()});
  m_spilled += m_entries.size();
  m_entries.clear();
  m_entries.shrink_to_fit();
  return true;
}

void CRestoreTimestampHandler::RemoveSpill() {
  const std::string path = m_spill.path();
  std::string why;
  if (!m_spill.remove(why)) {
    KY_LOG_ERROR(m_jobId, "Cannot remove the spill file %s: %s", path.c_str(), why.c_str());
  }
  m_runs.clear();
  m_spilled = 0;
  // Lets a handler that is used again after Apply try to spill once more.
  m_spillBroken = false;
}

// Searches memory first, then reads the runs from disk one after another, so a miss costs a pass
// over the whole spill file. An unreadable record ends the search of its run only; later runs are
// still tried.
bool CRestoreTimestampHandler::HowAdded(const std::string& path, int& taskId,
                                        bool& longPath) const {
  for (const Entry& entry : m_entries) {
    if (entry.data.path != path) continue;
    taskId = entry.taskId;
    longPath = entry.longPath;
    return true;
  }
  for (const Run& run : m_runs) {
    RunReader reader(m_spill, run);
    Entry entry;
    std::string why;
    while (reader.next(entry, why) == 1) {
      if (entry.data.path != path) continue;
      taskId = entry.taskId;
      longPath = entry.longPath;
      return true;
    }
  }
  return false;
}

// Outcomes gather in m_outcomes until TakeOutcomes swaps them out.
CZuError CRestoreTimestampHandler::Apply(const KyThreadIds* user) {
  return Apply(user, [this](const CTimestampOutcome& outcome) { m_outcomes.push_back(outcome); });
}

CZuError CRestoreTimestampHandler::Apply(
    const KyThreadIds* user, const std::function<void(const CTimestampOutcome&)>& each) {
  // A folder's time is set after its sub-folders', which would otherwise change it again.
  std::sort(m_entries.begin(), m_entries.end(), setsBefore<Entry>);
  CZuError first;
  // The held folders and each run of the spill file are in that order: merged, they are too.
  std::vector<std::unique_ptr<RunReader>> readers;
  std::vector<Entry> heads;
  std::vector<bool> live;
  for (const Run& run : m_runs) {
    readers.push_back(std::make_unique<RunReader>(m_spill, run));
    heads.emplace_back();
    live.push_back(true);
  }
  // Takes the next folder of run `r` into its head; a record that cannot be read ends the run
  // and fails the folders it still held.
  auto advance = [&](size_t r) {
    std::string why;
    // Position and count are taken before next() changes them. If 40 of a run's 100 folders were
    // read and the 41st record is bad, `left` is 60 and one outcome stands for all 60.
    const uint64_t at = readers[r]->at();
    const uint64_t left = readers[r]->left();
    const int got = readers[r]->next(heads[r], why);
    if (got == 1) return;
    live[r] = false;
    if (got == 0) return;
    CTimestampOutcome lost;
    lost.path = m_spill.path();
    lost.error = EIO;
    lost.folders = static_cast<size_t>(left);
    lost.reason = std::to_string(left) + " held folder(s) not read back from " + m_spill.path() +
                  " (" + why + " near offset " + std::to_string(at) +
                  "): their modes and times are not set";
    if (!first.IsError()) {
      first = CZuError(-1, CZuError::KIND_ERRNO, lost.error, KY_CODE_LOCATION, lost.reason);
    }
    KY_LOG_ERROR(m_jobId, "%s", lost.reason.c_str());
    each(lost);
  };
  // Loads the first folder of each run, since the merge compares heads only.
  for (size_t r = 0; r < readers.size(); ++r) advance(r);
  size_t held = 0;
  for (;;) {
    // Picks the entry that sorts first among the next held folder and the live heads. With held
    // paths of 9 and 4 characters and a run head of 7, the order set is 9, 7, 4.
    const Entry* next = held < m_entries.size() ? &m_entries[held] : nullptr;
    size_t from = readers.size();  // readers.size(): the held folders
    for (size_t r = 0; r < readers.size(); ++r) {
      if (live[r] && (next == nullptr || setsBefore(heads[r], *next))) {
        next = &heads[r];
        from = r;
      }
    }
    if (next == nullptr) break;
    each(ApplyOne(*next, user, first));
    if (from == readers.size()) {
      ++held;
    } else {
      // Must come after ApplyOne, because `next` points into heads[from] and this overwrites it.
      advance(from);
    }
  }
  m_entries.clear();
  m_entries.shrink_to_fit();
  // The readers refer to m_spill, so they go before the file is removed.
  readers.clear();
  RemoveSpill();
  return first;
}

CTimestampOutcome CRestoreTimestampHandler::ApplyOne(const Entry& stored, const KyThreadIds* user,
                                                     CZuError& first) {
  const CTimestampData& entry = stored.data;
  // Through the restored-path walk: a link this restore made on the way (a folder replaced
  // by a link later in the stream) is never followed, so no time outside it changes.
  CTimestampOutcome outcome;
  outcome.path = entry.reportPath.empty() ? entry.path : entry.reportPath;
  std::string call;
  std::unique_ptr<KyScopedThreadIds> identity;
  // Without `user`, or for a folder marked asService, the thread keeps the ids it has.
  if (user != nullptr && !entry.asService) {
    identity = std::make_unique<KyScopedThreadIds>(*user);
    if (identity->error() != 0) {
      outcome.error = identity->error();
      outcome.reason = "switching to the restore user (uid " + std::to_string(user->euid) +
                       ") for " + entry.path + ": " + std::strerror(outcome.error);
      if (!first.IsError()) {
        first = CZuError(-1, CZuError::KIND_ERRNO, outcome.error, KY_CODE_LOCATION, outcome.reason);
      }
      return outcome;
    }
  }
  if (user != nullptr && entry.asService) {
    // A folder the restore made and gave its owner with the service's ids: set through its
    // own descriptor, and only while it still belongs to that owner (a folder of anyone else
    // renamed into its place meanwhile is left as it is).
    ScopedFd dir(KyRestoreFs::openDirectory(entry.path.c_str()));
    struct stat now;
    struct timespec stamps[2] = {{static_cast<time_t>(entry.accessSeconds), 0},
                                 {static_cast<time_t>(entry.modifySeconds), 0}};
    // UTIME_OMIT makes futimens leave the access time as it is.
    if (!entry.accessKnown) stamps[0].tv_nsec = UTIME_OMIT;
    if (!dir.valid() || ::fstat(dir.get(), &now) != 0) {
      outcome.error = errno;
      call = "open(";
    } else if (static_cast<unsigned long long>(now.st_uid) != entry.serviceOwner) {
      // Sets its own reason, which the general "call(path)" text further down then leaves alone.
      outcome.error = EPERM;
      outcome.reason = entry.path + ": not the folder this restore made (it belongs to uid " +
                       std::to_string(now.st_uid) + "): left as it is";
    } else if (entry.mode != 0 && KyRestoreFs::fchmod(dir.get(), entry.mode) != 0) {
      outcome.error = errno;
      call = "chmod(";
    } else if (KyRestoreFs::futimens(dir.get(), stamps) != 0) {
      outcome.error = errno;
      call = "utimensat(";
    }
  } else {
    if (entry.mode != 0 && KyRestoreFs::lchmod(entry.path.c_str(), entry.mode) != 0) {
      outcome.error = errno;
      call = "chmod(";
    }
    struct utimbuf times;
    times.actime = static_cast<time_t>(entry.accessSeconds);
    times.modtime = static_cast<time_t>(entry.modifySeconds);
    struct stat st;
    // A folder whose mode failed does not take the backed-up times: a later restore must not
    // take it for the backed-up folder.
    bool ok = outcome.error == 0;
    if (ok && !entry.accessKnown) {
      // No access time in the backup: the folder keeps the one it has.
      ok = KyRestoreFs::lstat(entry.path.c_str(), &st) == 0;
      // utime writes both times at once, so keeping the access time means reading it and writing
      // it back.
      if (ok) times.actime = st.st_atime;
    }
    if (ok) ok = KyRestoreFs::utime(entry.path.c_str(), &times) == 0;
    if (!ok && outcome.error == 0) {
      outcome.error = errno;
      call = "utimensat(";
    }
  }
  if (identity) {
    // Switches the ids back whether or not the folder failed. A failure here is reported only when
    // the folder has no error of its own, so the earlier cause is kept.
    const int back = identity->restore();
    if (back != 0 && outcome.error == 0) {
      outcome.error = back;
      call = "switching back from the restore user (";
    }
  }
  if (outcome.error != 0 && outcome.reason.empty())
    outcome.reason = call + entry.path + "): " + std::strerror(outcome.error);
  if (outcome.error != 0 && !first.IsError()) {
    first = CZuError(-1, CZuError::KIND_ERRNO, outcome.error, KY_CODE_LOCATION, outcome.reason);
  }
  return outcome;
}

std::vector<CTimestampOutcome> CRestoreTimestampHandler::TakeOutcomes() {
  std::vector<CTimestampOutcome> out;
  out.swap(m_outcomes);
  return out;
}

CZuError CRestoreTimestampHandler::Close() { return CZuError::Success(); }
