#include "KyArchiveReadAhead.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

namespace {

// Parts of the file that exist at most: the reader's, the one being read, the rest ready.
constexpr std::size_t kParts = 8;
// Bytes the first part after a start reads, and the most a part reads ahead: an item far from
// the last one costs little, a long run of buffers one pread per megabyte.
constexpr std::size_t kFirstPart = 128u << 10;
constexpr std::size_t kLargestPart = 1u << 20;
// Checked bytes that may wait for the reader: the thread reads no further part beyond them
// (one part always, however large its buffer).
constexpr std::size_t kAheadBytes = 4u << 20;
// A part whose storage grew beyond this (a buffer of several MiB) gives it back when it is
// released, so that one large buffer does not keep its memory for the rest of the file.
constexpr std::size_t kKeptCapacity = 2u << 20;
// Storage of a part grows in steps of this, so that a part of a 1 MiB buffer and its header is
// not grown again for the next one.
constexpr std::size_t kGrowthStep = 64u << 10;
// Storage kept back for parts whose own went with kept buffers: a reader that keeps buffers
// meets a couple of such parts between its releases.
constexpr std::size_t kSpareStores = 2;

}  // namespace

// One part of the file: bytes from `start`, and every buffer checked in them.
struct KyArchiveReadAhead::Part {
  // One buffer of the part.
  struct Entry {
    uint64_t offset = 0;         // where it lies in the file
    std::size_t at = 0;          // where it lies in `bytes`
    KyArchiveFile::Found found;  // what its checks found
  };
  KyArchiveFile::Bytes bytes;  // storage; the first `count` bytes are read
  uint64_t start = 0;          // offset of bytes[0] in the file
  std::size_t count = 0;       // bytes read
  std::vector<Entry> entries;  // the buffers, in file order
  uint64_t end = 0;            // where the next part begins
  bool last = false;           // the last entry ends the read-ahead (its end is not known)
  bool kept = false;           // a buffer of `bytes` was taken to be kept
};

// The bytes of a part from one buffer on, read into the part as the checks need them. Only the
// part's first buffer reads: the later ones are taken only when the part holds them whole.
class KyArchiveReadAhead::PartSource : public KyArchiveFile::Source {
 public:
  PartSource(const KyArchiveReadAhead& owner, Part& part, std::size_t base, std::size_t partSize)
      : m_owner(owner), m_part(part), m_base(base), m_partSize(partSize) {}

  bool fill(std::size_t need, std::string& error) override {
    const std::size_t have = m_part.count - m_base;
    if (have >= need) return true;
    // As much as the part reads, but no further than the file's size at open; what the buffer
    // itself needs is asked for even past that, as a direct read does.
    const uint64_t offset = m_part.start + m_base;
    const uint64_t toEnd = offset < m_owner.m_size ? m_owner.m_size - offset : 0;
    const std::size_t want =
        m_base + std::max(need, static_cast<std::size_t>(std::min<uint64_t>(m_partSize, toEnd)));
    if (m_part.bytes.size() < want) {
      const std::size_t room = (want + kGrowthStep - 1) / kGrowthStep * kGrowthStep;
      KyArchiveFile::Bytes bigger(room);
      if (m_part.count) std::memcpy(bigger.data(), m_part.bytes.data(), m_part.count);
      m_part.bytes.swap(bigger);
    }
    const long long got =
        KyArchiveFile::readFully(m_owner.m_fd, m_owner.m_path, m_part.start + m_part.count,
                                 m_part.bytes.data() + m_part.count, want - m_part.count, error);
    if (got < 0) return false;
    m_part.count += static_cast<std::size_t>(got);
    return true;
  }
  const unsigned char* bytes() const override { return m_part.bytes.data() + m_base; }
  std::size_t held() const override { return m_part.count - m_base; }

 private:
  const KyArchiveReadAhead& m_owner;  // whose file it is
  Part& m_part;                       // the part read into
  const std::size_t m_base;           // where the buffer begins in the part
  const std::size_t m_partSize;       // bytes the part reads at least
};

KyArchiveReadAhead::KyArchiveReadAhead(int fd, std::string path, uint64_t size)
    : m_fd(fd), m_path(std::move(path)), m_size(size) {
  for (std::size_t i = 0; i < kParts; ++i) {
    m_parts.push_back(std::make_unique<Part>());
    m_free.push_back(m_parts.back().get());
  }
}

KyArchiveReadAhead::~KyArchiveReadAhead() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_quit = true;
  }
  m_changed.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

bool KyArchiveReadAhead::start() {
  try {
    m_thread = std::thread(&KyArchiveReadAhead::run, this);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

bool KyArchiveReadAhead::lowOnReady() const {
  std::size_t ready = 0;
  for (const Part* p : m_ready) ready += p->count;
  return m_free.size() >= kParts / 2 && ready <= kAheadBytes / 2;
}

bool KyArchiveReadAhead::dueToRead() const { return mayRead() && (m_refilling || lowOnReady()); }

void KyArchiveReadAhead::wakeThreadIfDue() {
  if (m_threadWaiting && dueToRead()) m_changed.notify_all();
}

bool KyArchiveReadAhead::mayRead() const {
  if (!m_active || m_ended || m_failed || m_free.empty()) return false;
  std::size_t ready = 0;
  for (const Part* p : m_ready) ready += p->count;
  return ready < kAheadBytes;
}

void KyArchiveReadAhead::release(Part* part) {
  if (part->kept) {
    // The reader still needs the bytes: they stay as they are, and the part reads into others.
    m_keptBytes.push_back(std::move(part->bytes));
    m_keptStores = m_keptBytes.size();
    KyArchiveFile::Bytes spare;
    if (!m_spareBytes.empty()) {
      spare.swap(m_spareBytes.back());
      m_spareBytes.pop_back();
    }
    part->bytes.swap(spare);
    part->kept = false;
  }
  if (part->bytes.size() > kKeptCapacity) KyArchiveFile::Bytes().swap(part->bytes);
  m_free.push_back(part);
}

void KyArchiveReadAhead::dropAll() {
  if (m_current) release(m_current);
  m_current = nullptr;
  m_currentEntry = 0;
  for (Part* p : m_ready) release(p);
  m_ready.clear();
}

void KyArchiveReadAhead::startOver(bool active) {
  ++m_generation;
  dropAll();
  m_active = active;
  m_ended = false;
  m_failed = false;
}

void KyArchiveReadAhead::run() {
  std::unique_lock<std::mutex> hold(m_lock);
  for (;;) {
    m_threadWaiting = true;
    m_changed.wait(hold, [this] { return m_quit || dueToRead(); });
    m_threadWaiting = false;
    if (m_quit) return;
    m_refilling = true;
    Part* part = m_free.back();
    m_free.pop_back();
    const uint64_t generation = m_generation;
    const uint64_t start = m_next;
    const std::size_t partSize = m_partSize;
    m_partSize = std::min(m_partSize * 2, kLargestPart);
    hold.unlock();
    bool failed = false;
    try {
      readPart(*part, start, partSize);
    } catch (...) {
      // Out of memory for the part or its texts: the reader reads the rest itself, where the
      // same want of memory meets it as it would without the read-ahead.
      failed = true;
    }
    hold.lock();
    if (generation != m_generation) {
      // A restart or cancel came while the part was read: nobody wants it.
      release(part);
      continue;
    }
    if (failed) {
      m_failed = true;
      release(part);
    } else {
      m_ready.push_back(part);
      m_next = part->end;
      m_ended = part->last;
      // Full: the next parts are read once the reader has taken half of what waits, so that the
      // two threads wake each other once for several parts, not for each.
      if (!mayRead()) m_refilling = false;
    }
    if (m_readerWaiting) m_changed.notify_all();
  }
}

void KyArchiveReadAhead::readPart(Part& part, uint64_t start, std::size_t partSize) {
  part.start = start;
  part.count = 0;
  part.entries.clear();
  part.last = false;
  std::size_t base = 0;  // where the next buffer begins in the part
  for (;;) {
    const uint64_t offset = start + base;
    // A buffer the part holds only in part is the next part's first, read from its start there.
    if (!part.entries.empty() && offset < m_size &&
        !KyArchiveFile::holdsWholeBuffer(part.bytes.data() + base, part.count - base)) {
      part.end = offset;
      return;
    }
    PartSource source(*this, part, base, partSize);
    Part::Entry entry;
    entry.offset = offset;
    entry.at = base;
    KyArchiveFile::check(m_path, m_size, offset, source, entry.found);
    const bool goesOn = entry.found.nextKnown;
    const uint64_t next = entry.found.next;
    part.entries.push_back(std::move(entry));
    if (!goesOn) {
      // End of file, a short file, a damaged header or a failed read: nothing after it is known.
      part.last = true;
      part.end = offset;
      return;
    }
    base += static_cast<std::size_t>(next - offset);
    if (base >= partSize || base >= part.count) {
      part.end = next;
      return;
    }
  }
}

KyArchiveReadAhead::Taken KyArchiveReadAhead::hit(const KyArchiveFile::Found** found,
                                                  const unsigned char** data) {
  // Pointed at, not copied: the part stays the reader's until its next call here.
  const Part::Entry& entry = m_current->entries[m_currentEntry];
  ++m_currentEntry;
  *found = &entry.found;
  *data = entry.found.status == KyArchiveFile::Status::Ok ? m_current->bytes.data() + entry.at
                                                          : nullptr;
  if (*data) m_lastTaken = m_current;
  return Taken::Hit;
}

KyArchiveReadAhead::Taken KyArchiveReadAhead::take(uint64_t offset, bool wait,
                                                   const KyArchiveFile::Found** found,
                                                   const unsigned char** data) {
  m_lastTaken = nullptr;
  // The reader's part is its own (the thread never looks at it): a buffer in it is taken without
  // the lock, which only a part that comes or goes needs.
  if (m_current) {
    while (m_currentEntry < m_current->entries.size()) {
      const Part::Entry& entry = m_current->entries[m_currentEntry];
      if (entry.offset < offset) {
        ++m_currentEntry;
        continue;
      }
      if (entry.offset > offset) return Taken::Miss;
      return hit(found, data);
    }
  }
  std::unique_lock<std::mutex> hold(m_lock);
  for (;;) {
    // The buffers read ahead, in file order; the ones before `offset` are behind the reader.
    for (;;) {
      if (m_current && m_currentEntry == m_current->entries.size()) {
        release(m_current);
        m_current = nullptr;
        wakeThreadIfDue();
      }
      if (!m_current) {
        if (m_ready.empty()) break;
        m_current = m_ready.front();
        m_ready.pop_front();
        m_currentEntry = 0;
        wakeThreadIfDue();
      }
      const Part::Entry& entry = m_current->entries[m_currentEntry];
      if (entry.offset < offset) {
        ++m_currentEntry;
        continue;
      }
      // Past it: `offset` is no buffer boundary of the read-ahead's way.
      if (entry.offset > offset) return Taken::Miss;
      return hit(found, data);
    }
    // Everything read ahead lies before `offset`: it comes only if the read-ahead goes on there,
    // and is worth waiting for only if it is not far.
    if (!m_active || m_ended || m_failed) return Taken::Miss;
    if (offset < m_next || offset - m_next > kLargestPart) return Taken::Miss;
    if (!wait) return Taken::Pending;
    m_readerWaiting = true;
    m_changed.wait(hold);
    m_readerWaiting = false;
  }
}

void KyArchiveReadAhead::restart(uint64_t offset) {
  m_lastTaken = nullptr;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    startOver(true);
    m_next = offset;
    m_partSize = kFirstPart;
    m_refilling = true;
  }
  m_changed.notify_all();
}

void KyArchiveReadAhead::keepTaken() {
  // The part is the reader's until its next call here, which gives it back under the lock.
  if (!m_lastTaken) return;
  m_lastTaken->kept = true;
  m_keptTaken = true;
}

void KyArchiveReadAhead::releaseKept() {
  // Nothing taken to be kept since the last release: no storage to give back.
  if (!m_keptTaken) return;
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_current) m_current->kept = false;
  for (KyArchiveFile::Bytes& bytes : m_keptBytes) {
    // A few spares, and none of the large storage a release gives back.
    if (bytes.size() <= kKeptCapacity && m_spareBytes.size() < kSpareStores) {
      m_spareBytes.push_back(std::move(bytes));
    }
  }
  m_keptBytes.clear();
  m_keptStores = 0;
  m_keptTaken = false;
}

void KyArchiveReadAhead::cancel() {
  m_lastTaken = nullptr;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    startOver(false);
  }
  m_changed.notify_all();
}
