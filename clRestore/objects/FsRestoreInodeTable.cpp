/*
 * Remembers where the first name of a hard-link group was restored, in a probed hash table backed
 * by a spill file. An add grows the slots if needed, then, at the bound, moves settled entries out
 * as one sorted run, and only then places the new entry. A lookup asks memory first, then the runs
 * from newest to oldest, and holds again what it finds there. The slots are plain pointers into
 * the list that owns the entries, so the slots must be rebuilt whenever entries leave that list. A
 * miss and an unreadable run both give null; only the spill error tells them apart.
 */
#include "FsRestoreInodeTable.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <new>
#include <tuple>

#include "fs/KyRestoreFs.h"
#include "fs/KySpillFile.h"
#include "log/LogWriter.h"
#include "settings/KYPlatformInfo.h"

namespace {

constexpr size_t kDefaultHeldLinks = 65536;
constexpr const char* kKeyHeldLinks = "nHeldHardLinksInMemory";
constexpr uint32_t kRecordMagic = 0x4B59484C;  // "KYHL"
// The reader takes a state other than this one as failed, so a zeroed state never counts as whole.
constexpr uint8_t kStateWhole = 1;
constexpr uint8_t kStateFailed = 2;

// One entry of a run: fixed size, so that a run is searched by halving; its path lies after the
// run's records.
struct SpillRecord {
  uint32_t magic;
  uint32_t pathLength;
  uint64_t inode;
  uint64_t size;
  uint64_t pathOffset;  // in the file
  uint32_t device;
  uint32_t mtime;
  uint8_t state;  // kStateWhole or kStateFailed
  uint8_t unused[3];
  uint32_t pathSum;  // of the path's bytes
  uint32_t headSum;  // of the bytes before it
  uint32_t unused2;
};
// Records are written as raw bytes and located by multiplying an index by this size, so the layout
// is the file's format. The fields up to `headSum` fill 48 bytes, which is what the head checksum
// covers; `headSum` and the tail bring it to 56.
static_assert(sizeof(SpillRecord) == 56, "a spill record is 56 bytes");
constexpr size_t kHeadBytes = offsetof(SpillRecord, headSum);

// This field order sorts a run and steers both searches of it. The tuples built by hand in
// `find_spilled` must use the same order, or halving would miss entries that are there.
std::tuple<unsigned long long, unsigned int, unsigned int, unsigned long long> keyOf(
    const inode_val& e) {
  return std::make_tuple(e.inode, e.device, e.mtime, e.size);
}

constexpr size_t kSpillChunk = size_t{256} * 1024;  // bytes of a run written at once
// One block is 64 * 56 = 3584 bytes. Writer and reader share this constant: `blockFirsts` gets one
// key per block, and a lookup turns the index of that key back into a record number.
constexpr uint64_t kBlock = 64;                     // records of a run read at once by a lookup
constexpr uint64_t kFilterBits = 10;                // filter bits a key of a run
constexpr unsigned kFilterProbes = 7;               // bits set a key

// Chooses the starting slot in memory and the filter bits of a run. The hash itself is not stored
// in the spill file, but a run's filter and the lookups that test it must use the same function.
uint64_t keyHash(unsigned long long inode, unsigned int device, unsigned int mtime,
                 unsigned long long size) {
  uint64_t h = 1469598103934665603ULL;
  for (uint64_t part : {static_cast<uint64_t>(inode), static_cast<uint64_t>(device),
                        static_cast<uint64_t>(mtime), static_cast<uint64_t>(size)}) {
    h ^= part;
    h *= 0x9E3779B97F4A7C15ULL;
    h ^= h >> 29;
  }
  return h;
}

// The filter's bits of a key (double hashing).
template <typename Visit>
void filterBits(uint64_t hash, size_t bits, Visit visit) {
  // Forced odd so that the step is never zero, which would put all seven probes on one bit when
  // the upper half of the hash is zero.
  const uint64_t step = (hash >> 32) | 1;
  for (unsigned i = 0; i < kFilterProbes; ++i) visit((hash + i * step) % bits);
}

size_t heldLinksSetting() {
  unsigned long long value = 0;
  // A setting of 0 counts as not set and gives the default, so the bound is never zero.
  if (KYPlatformInfo().getNumber("FileSystemAgent", kKeyHeldLinks, &value) && value > 0) {
    return static_cast<size_t>(value);
  }
  return kDefaultHeldLinks;
}

}  // namespace

FsRestoreInodeTable::FsRestoreInodeTable() : m_heldLimit(heldLinksSetting()) {
  KyRestoreFs::ForgetCreatedLinks();
}

FsRestoreInodeTable::~FsRestoreInodeTable() { remove_spill(); }

// Moves nothing by itself: entries already held stay where they are, and the new bound is first
// applied by the next add. A spill file that is already open stays in use, since the folder is
// read only when one is created.
void FsRestoreInodeTable::setSpill(const std::string& folder, size_t heldInMemory) {
  m_spillFolder = folder;
  m_heldLimit = heldInMemory != 0 ? heldInMemory : heldLinksSetting();
}

const char* FsRestoreInodeTable::find_inode_file(unsigned long long inode, unsigned int device,
                                                 unsigned int mtime, unsigned long long size) {
  const inode_val* e = find_inode(inode, device, mtime, size);
  return e != nullptr ? e->path.c_str() : nullptr;
}

// Gives null both for an entry that does not exist and for one that could not be read back or held
// again. The error is cleared first, so after a null the caller can tell the two apart by
// `spillError()`.
inode_val* FsRestoreInodeTable::find_inode(unsigned long long inode, unsigned int device,
                                           unsigned int mtime, unsigned long long size) {
  m_spillError.clear();
  if (inode_val* held = find_held(inode, device, mtime, size)) return held;
  if (m_runs.empty()) return nullptr;
  inode_val key{inode, device, mtime, size, std::string(), inode_val::State::Pending, nullptr};
  inode_val found = key;
  if (!find_spilled(key, found)) return nullptr;
  // Held again: a later change of it (a first name restored anew) is kept in memory, and a later
  // spill writes it to a newer run, which is searched first.
  if (add_inode(inode, found.path.c_str(), device, mtime, size) < 0) {
    m_spillError = "no memory to hold the first name " + found.path + " again";
    return nullptr;
  }
  // Looked up anew because the add returns only a status. The add left the entry Pending; the
  // state from the run is final, so no outcome is attached and the entry may spill again, which
  // can leave one key in several runs.
  inode_val* held = find_held(inode, device, mtime, size);
  if (held != nullptr) held->state = found.state;
  return held;
}

inode_val* FsRestoreInodeTable::find_held(unsigned long long inode, unsigned int device,
                                          unsigned int mtime, unsigned long long size) const {
  KY_LOG(7, 0,
         "Finding linked file with parameters => Inode : %llu  , Dev_num : %d , M-Time : %d , "
         "FileSize : %llu",
         inode, static_cast<int>(device), static_cast<int>(mtime), size);
  if (hash_table.empty()) return nullptr;
  const size_t slots = hash_table.size();
  const size_t start = static_cast<size_t>(keyHash(inode, device, mtime, size) % slots);
  size_t slot = start;
  do {
    inode_val* e = hash_table[slot];
    // A free slot ends the probe, so freeing a single slot would hide entries placed beyond it.
    // That is why the slots are rebuilt as a whole after a spill.
    if (e == nullptr) return nullptr;
    if (e->inode == inode && e->device == device && e->mtime == mtime && e->size == size) {
      return e;
    }
    slot = (slot + 1) % slots;
  } while (slot != start);
  return nullptr;
}

// Needs at least one free slot, or the loop would not end; growing at three quarters before each
// insert keeps that true. It does not look for an equal key already present.
void FsRestoreInodeTable::hash_insert(inode_val* entry) {
  const size_t slots = hash_table.size();
  size_t slot =
      static_cast<size_t>(keyHash(entry->inode, entry->device, entry->mtime, entry->size) % slots);
  while (hash_table[slot] != nullptr) slot = (slot + 1) % slots;
  hash_table[slot] = entry;
}

int FsRestoreInodeTable::add_inode(unsigned long long inode, const char* path, unsigned int device,
                                   unsigned int mtime, unsigned long long size) {
  KY_LOG(7, 0, "Adding inode value [ %llu ] to table for file : %s", inode, path ? path : "");
  try {
    std::unique_ptr<inode_val> entry(new inode_val{inode, device, mtime, size, path ? path : "",
                                                   inode_val::State::Pending, nullptr});
    // Grown at three quarters: a fuller table makes a lookup that misses (every first name's)
    // walk a long run of taken slots.
    if (hash_table.empty() || 4 * static_cast<long long>(hash_num) >= 3LL * hash_size) {
      // The first add gives 2 * 22 + 3 = 47 slots. With 36 entries stored, 4 * 36 = 144 reaches 3
      // * 47 = 141, so the next add grows the table to 97.
      const int grown = 2 * hash_size + 3;
      std::vector<inode_val*> bigger(static_cast<size_t>(grown), nullptr);
      hash_table.swap(bigger);
      hash_size = grown;
      // After the swap `bigger` holds the old slots, and their entries are placed again because
      // the slot depends on the table size.
      for (inode_val* old : bigger) {
        if (old != nullptr) hash_insert(old);
      }
    }
    // The bound is soft: with no folder, after a failed write, or while nothing is settled, the
    // add goes on and memory grows past it. The new entry is not in the table yet, so it cannot be
    // spilled by its own add.
    if (hash_num >= 0 && static_cast<size_t>(hash_num) >= m_heldLimit && !m_spillFolder.empty() &&
        !m_spillBroken && spill_settled()) {
      // The settled entries went to the spill file: what is held is placed anew.
      std::vector<inode_val*> slots(hash_table.size(), nullptr);
      hash_table.swap(slots);
      for (const std::unique_ptr<inode_val>& kept : owned) hash_insert(kept.get());
    }
    // Room is made before the slot is set, so that `push_back` cannot throw and leave a slot
    // pointing at an entry that is then freed.
    if (owned.size() == owned.capacity()) owned.reserve(owned.size() * 2 + 16);
    hash_insert(entry.get());
    owned.push_back(std::move(entry));
    ++hash_num;
    return 0;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

void FsRestoreInodeTable::clear() {
  hash_table.clear();
  owned.clear();
  // Back to the starting value, from which the next add computes 47 slots again.
  hash_size = 22;
  hash_num = 0;
  remove_spill();
}

// When this returns true, the slots still point at entries that have been freed, so the caller
// must rebuild `hash_table` before the next lookup or insert.
bool FsRestoreInodeTable::spill_settled() {
  // Only a first name whose outcome is known may leave memory: an item still open holds its
  // entry, and the file threads' outcome of one still being written is not known yet.
  std::vector<inode_val*> settled;
  for (const std::unique_ptr<inode_val>& e : owned) {
    if (e->state == inode_val::State::Pending) continue;
    if (e->outcome && !e->outcome->done()) continue;
    settled.push_back(e.get());
  }
  if (settled.empty()) return false;
  if (!m_spill.isOpen()) {
    std::string tried;
    std::string why;
    if (!m_spill.create(m_spillFolder, "HeldHardLinks", tried, why)) {
      KY_LOG_ERROR(0,
                   "Cannot make the spill file %s of the held hard-link first names: %s; the %d "
                   "held stay in memory",
                   tried.c_str(), why.c_str(), hash_num);
      // Stops later adds from trying again until `remove_spill` resets it.
      m_spillBroken = true;
      return false;
    }
    KY_LOG(2, 0, "Hard-link first names past %zu held spill to %s", m_heldLimit,
           m_spill.path().c_str());
  }
  std::sort(settled.begin(), settled.end(),
            [](const inode_val* a, const inode_val* b) { return keyOf(*a) < keyOf(*b); });
  // Taken before the write, because appending moves the end of the file.
  const uint64_t start = m_spill.end();
  std::string why;
  if (!write_run(settled, why)) {
    KY_LOG_ERROR(0,
                 "Cannot write the held hard-link first names to %s: %s; the %d held stay in "
                 "memory",
                 m_spill.path().c_str(), why.c_str(), hash_num);
    m_spillBroken = true;
    return false;
  }
  Run run{start, settled.size(), {}, {}};
  // 100 entries ask for 1000 bits, which round up to 16 words, or 1024 bits. Setting and testing
  // both take the modulus from the rounded size; using the unrounded one on either side would make
  // lookups miss.
  const size_t bits = std::max<size_t>(64, settled.size() * kFilterBits);
  run.filter.assign((bits + 63) / 64, 0);
  for (size_t i = 0; i < settled.size(); ++i) {
    const inode_val* e = settled[i];
    filterBits(keyHash(e->inode, e->device, e->mtime, e->size), run.filter.size() * 64,
               [&](uint64_t bit) { run.filter[bit / 64] |= 1ULL << (bit % 64); });
    // A run of 130 entries keeps the keys of records 0, 64 and 128.
    if (i % kBlock == 0) run.blockFirsts.push_back(Key{e->inode, e->device, e->mtime, e->size});
  }
  m_runs.push_back(std::move(run));
  // Forget what went out.
  std::vector<std::unique_ptr<inode_val>> kept;
  for (std::unique_ptr<inode_val>& e : owned) {
    const bool out_now = std::binary_search(
        settled.begin(), settled.end(), e.get(),
        [](const inode_val* a, const inode_val* b) { return keyOf(*a) < keyOf(*b); });
    if (!out_now) kept.push_back(std::move(e));
  }
  // The entries that went out live until this function returns, since the search above still reads
  // them through `settled`.
  owned.swap(kept);
  hash_num = static_cast<int>(owned.size());
  return true;
}

bool FsRestoreInodeTable::write_run(const std::vector<inode_val*>& settled, std::string& why) {
  // Paths follow all the records. Two entries with paths of 10 and 20 bytes, written at offset 0,
  // have their paths at 112 and 122.
  uint64_t pathAt = m_spill.end() + settled.size() * sizeof(SpillRecord);
  // Written a chunk at a time: the run is not built whole in memory beside the entries. A run
  // whose write fails is never searched (what of it reached the file stays unread).
  std::string out;
  out.reserve(kSpillChunk);
  auto flush = [&](bool last) {
    if (out.empty() || (!last && out.size() < kSpillChunk)) return true;
    if (!m_spill.append(out, why)) return false;
    out.clear();
    return true;
  };
  bool written = true;
  for (size_t i = 0; written && i < settled.size(); ++i) {
    const inode_val* e = settled[i];
    SpillRecord record;
    std::memset(&record, 0, sizeof record);
    record.magic = kRecordMagic;
    record.pathLength = static_cast<uint32_t>(e->path.size());
    record.inode = e->inode;
    record.size = e->size;
    record.pathOffset = pathAt;
    record.device = e->device;
    record.mtime = e->mtime;
    // A first name handed to the file threads is whole once its outcome says so.
    const bool whole = e->outcome ? e->outcome->error() == 0 : e->state == inode_val::State::Whole;
    record.state = whole ? kStateWhole : kStateFailed;
    record.pathSum = KySpillFile::checksum(e->path.data(), e->path.size());
    record.headSum = KySpillFile::checksum(&record, kHeadBytes);
    out.append(reinterpret_cast<const char*>(&record), sizeof record);
    pathAt += e->path.size();
    written = flush(false);
  }
  for (size_t i = 0; written && i < settled.size(); ++i) {
    out += settled[i]->path;
    // Records left over from the first loop go out together with the paths; the last path forces
    // out whatever remains.
    written = flush(i + 1 == settled.size());
  }
  return written;
}

// False means either not found or unreadable, the latter with `m_spillError` set. A read failure
// ends the search instead of trying older runs, which might hold an outdated state for the key.
bool FsRestoreInodeTable::find_spilled(const inode_val& key, inode_val& out) {
  const uint64_t hash = keyHash(key.inode, key.device, key.mtime, key.size);
  const auto wanted = keyOf(key);
  auto failed = [this](const std::string& why, uint64_t at) {
    m_spillError = "the held hard-link first names in " + m_spill.path() +
                   " cannot be read back (" + why + " at offset " + std::to_string(at) + ")";
    KY_LOG_ERROR(0, "%s", m_spillError.c_str());
    return false;
  };
  std::vector<SpillRecord> block;
  for (auto run = m_runs.rbegin(); run != m_runs.rend(); ++run) {
    bool maybe = true;
    filterBits(hash, run->filter.size() * 64, [&](uint64_t bit) {
      if ((run->filter[bit / 64] & (1ULL << (bit % 64))) == 0) maybe = false;
    });
    // A clear bit proves that the key is not in this run; all bits set may be chance, so the
    // records still decide.
    if (!maybe) continue;
    // The block whose first key is the last one not above the key.
    auto after = std::upper_bound(run->blockFirsts.begin(), run->blockFirsts.end(), wanted,
                                  [](const auto& k, const Key& b) {
                                    return k < std::make_tuple(b.inode, b.device, b.mtime, b.size);
                                  });
    // The key sorts before the first record of the run.
    if (after == run->blockFirsts.begin()) continue;
    const uint64_t first = static_cast<uint64_t>(after - run->blockFirsts.begin() - 1) * kBlock;
    // The last block may be short: in a run of 130, the block starting at 128 has 2 records.
    const uint64_t records = std::min(kBlock, run->count - first);
    const uint64_t at = run->offset + first * sizeof(SpillRecord);
    block.resize(records);
    std::string why;
    if (!m_spill.readAt(block.data(), records * sizeof(SpillRecord), at, why)) {
      return failed(why, at);
    }
    uint64_t low = 0;
    uint64_t high = records;
    while (low < high) {
      const uint64_t middle = low + (high - low) / 2;
      const SpillRecord& record = block[middle];
      // Checked before the record is used, so a damaged key cannot steer the halving and a damaged
      // length cannot size the path buffer.
      if (record.magic != kRecordMagic ||
          record.headSum != KySpillFile::checksum(&record, kHeadBytes) || record.pathLength == 0 ||
          record.pathLength > PATH_MAX * 4) {
        return failed("a damaged record", at + middle * sizeof(SpillRecord));
      }
      const auto probe = std::make_tuple(record.inode, record.device, record.mtime, record.size);
      if (probe < wanted) {
        low = middle + 1;
      } else if (wanted < probe) {
        high = middle;
      } else {
        std::string path(record.pathLength, '\0');
        if (m_spill.readAt(&path[0], path.size(), record.pathOffset, why) &&
            record.pathSum != KySpillFile::checksum(path.data(), path.size())) {
          why = "a damaged name";
        }
        if (!why.empty()) return failed(why, record.pathOffset);
        out.path = path;
        out.state =
            record.state == kStateWhole ? inode_val::State::Whole : inode_val::State::Failed;
        return true;
      }
    }
    // A block whose first record is not what memory says it is has been changed.
    const SpillRecord& head = block[0];
    const Key& expected = *(after - 1);
    if (head.magic != kRecordMagic || head.headSum != KySpillFile::checksum(&head, kHeadBytes) ||
        head.inode != expected.inode || head.device != expected.device ||
        head.mtime != expected.mtime || head.size != expected.size) {
      return failed("a damaged record", at);
    }
  }
  return false;
}

void FsRestoreInodeTable::remove_spill() {
  // Copied first so that the message can still name the file after the removal attempt.
  const std::string path = m_spill.path();
  std::string why;
  if (!m_spill.remove(why)) {
    KY_LOG_ERROR(0, "Cannot remove the spill file %s: %s", path.c_str(), why.c_str());
  }
  // Done even when the removal failed: the runs are only offsets into that file, and a later spill
  // may try again.
  m_runs.clear();
  m_spillBroken = false;
}
