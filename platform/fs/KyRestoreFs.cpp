#include "fs/KyRestoreFs.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/KyThreadAnnotations.h"
#include "fs/KyRetryEintr.h"
#include "fs/ScopedFd.h"
#include "fs/TempFsUTF.h"

namespace {

// Links followed by one walk before it answers ELOOP, as the kernel's own limit.
constexpr int kMaxLinks = 40;

KyAnnotatedMutex g_linksLock;  // guards g_createdLinks, g_confinedRoot, g_jobFolders, g_hostFolders

// The names made in fresh folders: each as its folder's number and a 64-bit hash of the name, in
// one open-addressed table (at most half full) for all of them. No copy of a name is kept and
// nothing is allocated per name, only when the table grows. A name that shares its folder and
// its hash with one made only makes KnownAbsent answer "not known", and the name is looked at.
class FreshNames {
 public:
  // Records a name; false when it is there already. `folder` is never 0.
  bool insert(uint64_t folder, uint64_t name) {
    if (2 * (m_count + 1) > m_slots.size()) grow();
    Slot& slot = m_slots[indexOf(folder, name)];
    if (slot.folder != 0) return false;
    slot = Slot{folder, name};
    ++m_count;
    return true;
  }
  bool contains(uint64_t folder, uint64_t name) const {
    return m_count != 0 && m_slots[indexOf(folder, name)].folder != 0;
  }
  // Keeps the names whose folder's number `keep` answers true for; the table keeps its room.
  template <typename Keep>
  void keepIf(Keep keep) {
    std::vector<Slot> kept;
    for (const Slot& slot : m_slots) {
      if (slot.folder != 0 && keep(slot.folder)) kept.push_back(slot);
    }
    std::fill(m_slots.begin(), m_slots.end(), Slot());
    m_count = 0;
    for (const Slot& slot : kept) insert(slot.folder, slot.name);
  }
  // Forgets every name, and the table's room.
  void clear() {
    std::vector<Slot>().swap(m_slots);
    m_count = 0;
  }

 private:
  struct Slot {
    uint64_t folder = 0;  // 0: free
    uint64_t name = 0;
  };
  // The slot that holds the name, or the free one where it would go (the table is never full).
  size_t indexOf(uint64_t folder, uint64_t name) const {
    const size_t mask = m_slots.size() - 1;
    size_t at = static_cast<size_t>(name ^ (folder * 0x9E3779B97F4A7C15ULL)) & mask;
    while (m_slots[at].folder != 0 && (m_slots[at].folder != folder || m_slots[at].name != name)) {
      at = (at + 1) & mask;
    }
    return at;
  }
  void grow() {
    std::vector<Slot> old(std::max<size_t>(1024, 2 * m_slots.size()));
    old.swap(m_slots);
    for (const Slot& slot : old) {
      if (slot.folder != 0) m_slots[indexOf(slot.folder, slot.name)] = slot;
    }
  }

  std::vector<Slot> m_slots;  // a power of two of them, or none
  size_t m_count = 0;         // slots in use
};

// Folders this job made, with the names made in them since (see KnownAbsent).
struct FreshFolder {
  uint64_t number = 0;             // its names' folder in g_freshNamesMade
  size_t names = 0;                // names made in it since
  bool withoutDefaultAcl = false;  // made in a folder without a default ACL
};
KyAnnotatedMutex g_freshLock;  // guards the five below
std::unordered_map<std::string, FreshFolder> g_freshFolders GUARDED_BY(g_freshLock);
FreshNames g_freshNamesMade GUARDED_BY(g_freshLock);     // the names made in them
uint64_t g_lastFreshNumber GUARDED_BY(g_freshLock) = 0;  // the number of the last folder recorded
size_t g_freshNames GUARDED_BY(g_freshLock) = 0;         // folders and names in g_freshFolders
// the job set a default ACL (none is known absent then)
bool g_defaultAclSet GUARDED_BY(g_freshLock) = false;
std::atomic<uint64_t> g_defaultAclsSet{0};  // default ACLs set by this process
// Folders and names kept for all fresh folders (a few MiB): a new fresh folder past this many
// forgets the others, and so does a name past it; a folder that alone reaches it is forgotten
// itself. What is forgotten is looked at.
constexpr size_t kFreshNamesKept = 65536;

// Whether `path` is spelled as freshKey spells it already (the usual case): absolute, not "/",
// no component empty or starting with '.' (no "//" or "/."), no last '/'. One pass over it:
// asked for every item, several times.
bool spelledAsKey(const std::string& path) {
  const size_t size = path.size();
  if (size < 2 || path[0] != '/' || path[size - 1] == '/') return false;
  const char* at = path.data();
  const char* const end = at + size;
  while ((at = static_cast<const char*>(std::memchr(at, '/', static_cast<size_t>(end - at)))) !=
         nullptr) {
    ++at;  // not the end: the last character is not '/'
    if (*at == '/' || *at == '.') return false;
  }
  return true;
}

// `path` spelled one way: absolute, no empty or "." component, no trailing '/'. False for a
// relative path or one with a ".." component (not known).
bool freshKey(const std::string& path, std::string& key) {
  if (path.empty() || path[0] != '/') return false;
  if (spelledAsKey(path)) {
    key = path;
    return true;
  }
  key.clear();
  key.reserve(path.size());
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    const size_t end = std::min(path.find('/', i), path.size());
    if (end == i) break;
    const size_t length = end - i;
    if (length == 2 && path[i] == '.' && path[i + 1] == '.') return false;
    if (!(length == 1 && path[i] == '.')) {
      key += '/';
      key.append(path, i, length);
    }
    i = end;
  }
  if (key.empty()) key = "/";
  return true;
}

// freshKey's spelling of `path` split into its folder and its last name, in `folder` and `leaf`
// (kept by the caller from item to item: no allocation per item). False for a path freshKey
// refuses or "/".
bool freshFolderAndLeaf(const std::string& path, std::string& folder, std::string& leaf) {
  const std::string* spelled = &path;
  if (!spelledAsKey(path)) {
    if (!freshKey(path, folder) || folder.size() <= 1) return false;
    leaf = folder;
    spelled = &leaf;
  }
  const size_t slash = spelled->rfind('/');
  if (spelled == &leaf) {
    leaf.erase(0, slash + 1);
    folder.resize(slash == 0 ? 1 : slash);
    return true;
  }
  leaf.assign(*spelled, slash + 1, std::string::npos);
  folder.assign(*spelled, 0, slash == 0 ? 1 : slash);
  return true;
}

// The last path the fresh-folder checks of this thread split, and what they made of it: the
// checks of one item ask about its path several times in a row, and the strings are kept from
// item to item (no allocation per item).
struct FreshSplit {
  std::string path;       // the path split
  std::string folder;     // its folder, as freshKey spells it
  std::string leaf;       // its last name
  uint64_t leafHash = 0;  // the hash of `leaf` (FreshNames)
  bool known = false;     // `path` holds the last path split
  bool ok = false;        // whether that path could be split
};
thread_local FreshSplit t_freshSplit;

// The split of `path` (null for one freshKey refuses, or "/"): made anew only when `path` is not
// the last path split on this thread.
const FreshSplit* splitFresh(const std::string& path) {
  FreshSplit& split = t_freshSplit;
  if (!split.known || split.path != path) {
    split.ok = freshFolderAndLeaf(path, split.folder, split.leaf);
    if (split.ok) split.leafHash = std::hash<std::string>()(split.leaf);
    split.path = path;
    split.known = true;
  }
  return split.ok ? &split : nullptr;
}
// links this restore made
std::set<std::pair<dev_t, ino_t>> g_createdLinks GUARDED_BY(g_linksLock);
std::string g_confinedRoot GUARDED_BY(g_linksLock);  // links below it are never followed ("" none)
// folders this restore made or restored (per job)
std::set<std::string> g_jobFolders GUARDED_BY(g_linksLock);
// folders the host says the backup holds
std::set<std::string> g_hostFolders GUARDED_BY(g_linksLock);

struct Fault {
  KyFsOp op;        // the kind of call
  int skip;         // calls of that kind still let through before the fault applies
  int error;        // errno of the armed answer
  long shortCount;  // short count of a write, or -1
  int times;        // answers left, -1 for every later call
};
KyAnnotatedMutex g_faultsLock;                         // guards g_faults
std::vector<Fault> g_faults GUARDED_BY(g_faultsLock);  // armed faults
std::atomic<bool> g_anyArmed{false};  // g_faults is not empty (read without the lock)
std::atomic<void (*)(unsigned long long)> g_writeHook{nullptr};  // tests: before each write
std::atomic<unsigned long long> g_written{0};  // bytes written while the hook is set

std::deque<std::string> components(const std::string& path) {
  std::deque<std::string> out;
  std::string current;
  for (char c : path) {
    if (c == '/') {
      if (!current.empty()) out.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) out.push_back(current);
  return out;
}

// `path` as the walk spells a folder: absolute, one slash between components, "." dropped.
std::string folderKey(const std::string& path) {
  std::string key;
  for (const std::string& part : components(path)) {
    if (part != ".") key += "/" + part;
  }
  return key.empty() ? "/" : key;
}

int fail(const char* call, const char* path, int error) {
  KyFsSetLastError(call, path, error);
  errno = error;
  return -1;
}

int openRoot(bool absolute) {
  return KyRetryEintr(
      [&] { return ::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC); });
}

// The folder of a path and its last component.
struct Parent {
  ScopedFd fd;       // folder holding the last component
  std::string leaf;  // the last component
};

bool parentOf(const char* call, const char* path, Parent& out, bool createMissing = false,
              KyRestoreFs::DirMap* dirMap = nullptr) {
  if (!path) {
    fail(call, "(null)", EINVAL);
    return false;
  }
  out.fd.reset(KyRestoreFs::openParent(path, out.leaf, createMissing, dirMap));
  if (!out.fd.valid()) {
    fail(call, path, errno);
    return false;
  }
  return true;
}

template <class At>
int onLeaf(const char* call, const char* path, At at) {
  Parent parent;
  if (!parentOf(call, path, parent)) return -1;
  const int rc = KyRetryEintr([&] { return at(parent.fd.get(), parent.leaf.c_str()); });
  if (rc == -1) fail(call, path, errno);
  return rc;
}

// For the calls that follow a last link: refuses one this restore made.
bool leafIsCreatedLink(int dir, const char* leaf) {
  struct stat st;
  if (::fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISLNK(st.st_mode) && KyRestoreFs::IsCreatedLink(st.st_dev, st.st_ino);
}

// The component walk of openParent from "/" (or the current folder), by the path's text.
int walkPath(const char* path, std::string& leaf, bool createMissing, KyRestoreFs::DirMap* dirMap);

// An armed fault for this call, applied: true with errno set (and `shortCount` for writes).
bool faulted(KyFsOp op, long& shortCount) {
  int error = 0;
  shortCount = -1;
  if (!KyFsFaults::Take(op, error, shortCount)) return false;
  if (shortCount < 0) errno = error;
  return true;
}

}  // namespace

// ---- the job's destination ------------------------------------------------------------------

namespace {

KyAnnotatedMutex g_destLock;  // guards the destination state below
// the destination's root as text ("/" in place)
std::string g_destRoot GUARDED_BY(g_destLock) = "/";
// out of place: no link below the root is followed
bool g_destConfined GUARDED_BY(g_destLock) = false;
// the root's descriptor, opened on first use per job
std::shared_ptr<ScopedFd> g_destFd GUARDED_BY(g_destLock);
std::string g_presetPath GUARDED_BY(g_destLock);  // the destination the host opened ("" none)
// its descriptor, as the host opened it
std::shared_ptr<ScopedFd> g_presetFd GUARDED_BY(g_destLock);
std::string g_keptFolder GUARDED_BY(g_destLock);        // text of the folder resolved last
KyRestoreFs::FolderFd g_keptFd GUARDED_BY(g_destLock);  // its descriptor
// The folder kept before it: items come in tree order, so the next one is often back in the
// folder above (the next folder of a folder's folder) or in the first name's folder (a hard
// link). Dropped with the kept one.
std::string g_priorFolder GUARDED_BY(g_destLock);
KyRestoreFs::FolderFd g_priorFd GUARDED_BY(g_destLock);
std::atomic<bool> g_noOpenat2{false};  // the kernel has no openat2 (or a test says so)

// The folder kept for the looks of a thread that decides ahead of the items (lstatAhead): its
// own, so that the item steps' kept folder is neither used nor replaced by them. Anything that
// drops the items' kept folder (a new job, a folder replaced) drops this one too, by a new
// generation.
KyAnnotatedMutex g_aheadLock;                             // guards the four below
std::string g_aheadFolder GUARDED_BY(g_aheadLock);        // text of the folder looked in last
KyRestoreFs::FolderFd g_aheadFd GUARDED_BY(g_aheadLock);  // its descriptor
int g_aheadError GUARDED_BY(g_aheadLock) = 0;  // why it could not be opened (no descriptor then)
unsigned long g_aheadGeneration GUARDED_BY(g_aheadLock) = 0;  // the generation it was opened in
std::atomic<unsigned long> g_foldersGeneration{0};            // bumped when kept folders go

// The folder part and the last component of a path, "." and empty components dropped.
bool splitPath(const std::string& path, std::string& folder, std::string& leaf) {
  std::deque<std::string> parts = components(path);
  while (!parts.empty() && parts.back() == ".") parts.pop_back();
  if (parts.empty()) return false;
  leaf = parts.back();
  parts.pop_back();
  folder = path[0] == '/' ? "" : ".";
  for (const std::string& part : parts) {
    if (part != ".") folder += "/" + part;
  }
  if (folder.empty()) folder = "/";
  return true;
}

// Where splitPath would answer a path's own text: an absolute path without empty or "."
// components, with at most one slash at its end (a folder's name may have one). Then its
// folder part is path[0, folderEnd) ("/" where folderEnd is 0) and its last component is
// path[folderEnd + 1, leafEnd). False for every other path (splitPath spells those).
bool plainSplit(const std::string& path, std::size_t& folderEnd, std::size_t& leafEnd) {
  std::size_t size = path.size();
  if (size > 0 && path[size - 1] == '/') --size;
  if (size < 2 || path[0] != '/') return false;
  // One pass over the characters: a look-up per component cost more than the path's length.
  const char* const text = path.data();
  std::size_t start = 1;  // the component in hand starts here
  for (std::size_t end = 1;; ++end) {
    if (end < size && text[end] != '/') continue;
    const std::size_t length = end - start;
    if (length == 0 || (length == 1 && text[start] == '.')) return false;
    if (end == size) {
      folderEnd = start - 1;
      leafEnd = end;
      return true;
    }
    start = end + 1;
  }
}

// The folder part of a path split by plainSplit.
std::string plainFolder(const std::string& path, std::size_t folderEnd) {
  return folderEnd == 0 ? std::string("/") : path.substr(0, folderEnd);
}

// The kept folder is the folder part of a path split by plainSplit. Guarded by g_destLock.
bool keptIs(const std::string& path, std::size_t folderEnd) REQUIRES(g_destLock) {
  if (!g_keptFd) return false;
  if (folderEnd == 0) return g_keptFolder == "/";
  return g_keptFolder.size() == folderEnd && path.compare(0, folderEnd, g_keptFolder) == 0;
}

// A path split for its folder: its last component goes to `leaf`; the folder's text is made
// at once only where the path is not plain (spellFolder makes it for a plain one when needed).
struct FolderSplit {
  bool plain = false;
  std::size_t folderEnd = 0;  // plain: the folder is path[0, folderEnd)
  std::string folder;
};

// Splits `path` (see FolderSplit). False with errno and the failure text of a path that has no
// last component (ENOENT for an empty one).
bool splitForFolder(const std::string& path, FolderSplit& split, std::string& leaf) {
  std::size_t leafEnd = 0;
  split.plain = plainSplit(path, split.folderEnd, leafEnd);
  if (split.plain) {
    leaf.assign(path, split.folderEnd + 1, leafEnd - split.folderEnd - 1);
    return true;
  }
  if (!path.empty() && splitPath(path, split.folder, leaf)) return true;
  fail("resolve", path.c_str(), path.empty() ? ENOENT : EINVAL);
  return false;
}

// Whether the kept folder is the split path's folder; where the prior one is, the two change
// places first. Guarded by g_destLock.
bool keptServes(const std::string& path, const FolderSplit& split) REQUIRES(g_destLock) {
  if (split.plain ? keptIs(path, split.folderEnd) : (g_keptFd && split.folder == g_keptFolder)) {
    return true;
  }
  if (!g_priorFd) return false;
  const bool prior = split.plain ? (split.folderEnd == 0
                                        ? g_priorFolder == "/"
                                        : g_priorFolder.size() == split.folderEnd &&
                                              path.compare(0, split.folderEnd, g_priorFolder) == 0)
                                 : split.folder == g_priorFolder;
  if (!prior) return false;
  g_keptFolder.swap(g_priorFolder);
  g_keptFd.swap(g_priorFd);
  return true;
}

// Keeps `fd`, the folder `folder` just resolved; the kept one becomes the prior one.
const KyRestoreFs::FolderFd& keepFolder(const std::string& folder, int fd) REQUIRES(g_destLock) {
  g_priorFolder.swap(g_keptFolder);
  g_priorFd.swap(g_keptFd);
  g_keptFolder = folder;
  g_keptFd = std::make_shared<const ScopedFd>(fd);
  return g_keptFd;
}

// Forgets both kept folders. Guarded by g_destLock.
void dropKeptFolders() REQUIRES(g_destLock) {
  g_keptFd.reset();
  g_keptFolder.clear();
  g_priorFd.reset();
  g_priorFolder.clear();
}

// The split path's folder as text.
const std::string& spellFolder(const std::string& path, FolderSplit& split) {
  if (split.plain && split.folder.empty()) split.folder = plainFolder(path, split.folderEnd);
  return split.folder;
}

// The split path's folder, spelled only where the split did spell it (a path that is not
// plain): for comparing with a kept folder's text without making a string of it.
std::string_view folderView(const std::string& path, const FolderSplit& split) {
  if (!split.plain) return split.folder;
  if (split.folderEnd == 0) return "/";
  return std::string_view(path.data(), split.folderEnd);
}

// The destination's descriptor, opened (and made, when asked) on first use. Guarded by
// g_destLock.
int destinationFd(bool createMissing, KyRestoreFs::DirMap* dirMap) REQUIRES(g_destLock) {
  if (g_destFd && g_destFd->valid()) return g_destFd->get();
  // The folder the host opened, never the path again.
  if (g_presetFd && g_presetFd->valid() && g_destRoot == g_presetPath) {
    const int preset = g_presetFd->get();  // read here, where the analysis sees the lock
    const int fd = KyRetryEintr([&] { return ::fcntl(preset, F_DUPFD_CLOEXEC, 0); });
    if (fd < 0) return -1;
    g_destFd = std::make_shared<ScopedFd>(fd);
    return fd;
  }
  const char* const root = g_destRoot.c_str();  // read here, where the analysis sees the lock
  int fd = KyRetryEintr([&] { return ::open(root, O_PATH | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0 && errno == ENOENT && createMissing) {
    std::string leaf;
    ScopedFd above(walkPath((g_destRoot + "/.").c_str(), leaf, true, dirMap));
    if (!above.valid()) return -1;
    fd = KyRetryEintr([&] { return ::open(root, O_PATH | O_DIRECTORY | O_CLOEXEC); });
  }
  if (fd < 0) return -1;
  g_destFd = std::make_shared<ScopedFd>(fd);
  return fd;
}

// Whether the absolute `folder` is the destination's root or below it, with `relative` its
// path from the root ("" for the root itself). Guarded by g_destLock.
bool relativeToRoot(const std::string& folder, std::string& relative) REQUIRES(g_destLock) {
  relative.clear();
  if (folder.empty() || folder[0] != '/') return false;
  if (g_destRoot == "/") {
    relative = folder.substr(1);
    return true;
  }
  if (folder == g_destRoot) return true;
  if (folder.size() > g_destRoot.size() && folder.compare(0, g_destRoot.size(), g_destRoot) == 0 &&
      folder[g_destRoot.size()] == '/') {
    relative = folder.substr(g_destRoot.size() + 1);
    return true;
  }
  return false;
}

// Whether `folder` is the confined root or below it (IsConfined with the lock held).
bool confinedLocked(const std::string& folder) REQUIRES(g_linksLock) {
  if (g_confinedRoot.empty()) return false;
  if (g_confinedRoot == "/") return true;
  return folder == g_confinedRoot ||
         (folder.size() > g_confinedRoot.size() &&
          folder.compare(0, g_confinedRoot.size(), g_confinedRoot) == 0 &&
          folder[g_confinedRoot.size()] == '/');
}

// One step of a walk: the entry `part` of the folder `dir` (`walked` is its path), opened O_PATH
// with no link followed, and its lstat in `st`; with createMissing a missing one is made a folder
// (0700) first, put in dirMap and, with `record`, recorded as made by this restore. A
// descriptor, or -1 with errno.
int openStep(int dir, const std::string& part, bool createMissing, KyRestoreFs::DirMap* dirMap,
             const std::string& walked, bool record, struct stat& st) {
  auto open = [&] {
    return KyRetryEintr(
        [&] { return ::openat(dir, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); });
  };
  int next = open();
  if (next < 0 && errno == ENOENT && createMissing) {
    if (::mkdirat(dir, part.c_str(), 0700) == 0) {
      if (dirMap) dirMap->insert(std::make_pair(walked + "/" + part, true));
      if (record) KyRestoreFs::RecordFolder(walked + "/" + part);
      KyRestoreFs::RecordNameMade(walked + "/" + part);
      KyRestoreFs::RecordFreshFolder(walked + "/" + part);
    } else if (errno != EEXIST) {
      return -1;
    }
    next = open();
  }
  if (next < 0) return -1;
  ScopedFd entry(next);
  if (::fstat(entry.get(), &st) != 0) return -1;
  return entry.release();
}

// The folder `relative` below the destination's descriptor `root`, walked component by component
// from that descriptor (never from the destination's path, which may name another folder by now):
// no link is followed (ELOOP) and ".." is refused (EXDEV). With createMissing the missing
// folders are made (0700) and recorded in dirMap. A descriptor, or -1 with errno. Guarded by
// g_destLock.
int walkBeneath(int root, const std::string& relative, bool createMissing,
                KyRestoreFs::DirMap* dirMap) REQUIRES(g_destLock) {
  ScopedFd dir(KyRetryEintr([&] { return ::openat(root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  if (!dir.valid()) return -1;
  std::string walked = g_destRoot == "/" ? std::string() : g_destRoot;  // for dirMap
  for (const std::string& part : components(relative)) {
    if (part == ".") continue;
    if (part == "..") {
      errno = EXDEV;
      return -1;
    }
    struct stat st;
    ScopedFd entry(openStep(dir.get(), part, createMissing, dirMap, walked, true, st));
    if (!entry.valid()) return -1;
    if (!S_ISDIR(st.st_mode)) {
      errno = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
      return -1;
    }
    dir = std::move(entry);
    walked += "/" + part;
  }
  return dir.release();
}

// The folder `folder` (as splitPath gives it) beneath the destination: a new descriptor, or -1
// with errno and the failure text. Out of place, a folder below the destination is only ever
// resolved from the destination's descriptor: its path may name another folder by now (the
// destination renamed and a link put in its place). Guarded by g_destLock.
// The folder `relative` ("" the root itself) below `root` by the kernel's resolve: beneath it,
// no link on the way. A descriptor, or -1 with errno.
int openFolderResolved(int root, const std::string& relative) {
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const char* text = relative.empty() ? "." : relative.c_str();
  return static_cast<int>(
      KyRetryEintr([&] { return ::syscall(SYS_openat2, root, text, &how, sizeof how); }));
}

int openFolderBeneath(const std::string& folder, const std::string& path, bool createMissing,
                      KyRestoreFs::DirMap* dirMap) REQUIRES(g_destLock) {
  std::string relative;
  const bool beneath = relativeToRoot(folder, relative);
  if (beneath && (g_destConfined || !g_noOpenat2)) {
    const int root = destinationFd(createMissing, dirMap);
    if (root < 0) return fail("open", g_destRoot.c_str(), errno);
    if (!g_noOpenat2) {
      const int fd = openFolderResolved(root, relative);
      if (fd >= 0) return fd;
      const int error = errno;
      // The walk below takes over where the kernel has no openat2 (ENOSYS), where folders are
      // missing and to be made (ENOENT), where the path is longer than one call takes, and in
      // place where a link of the destination system is on the way (it follows one unless this
      // restore made it).
      const bool walk = error == ENOSYS || (error == ENOENT && createMissing) ||
                        error == ENAMETOOLONG ||
                        ((error == ELOOP || error == EXDEV) && !g_destConfined);
      if (!walk) return fail("openat2", path.c_str(), error);
      if (error == ENOSYS) g_noOpenat2 = true;
    }
    if (g_destConfined) {
      const int fd = walkBeneath(root, relative, createMissing, dirMap);
      return fd >= 0 ? fd : fail("open", path.c_str(), errno);
    }
  }
  std::string leaf;
  const int fd = walkPath((folder + "/.").c_str(), leaf, createMissing, dirMap);
  if (fd < 0) return fail("open", path.c_str(), errno);
  return fd;
}

}  // namespace

namespace KyRestoreFs {

bool RecordCreatedLink(const char* path) {
  struct stat st;
  if (!path || KyRestoreFs::lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  KyMutexHold hold(g_linksLock);
  g_createdLinks.insert(std::make_pair(st.st_dev, st.st_ino));
  return true;
}

bool IsCreatedLink(dev_t device, ino_t inode) {
  KyMutexHold hold(g_linksLock);
  return g_createdLinks.count(std::make_pair(device, inode)) != 0;
}

void ForgetCreatedLinks() {
  {
    KyMutexHold hold(g_linksLock);
    g_createdLinks.clear();
    g_jobFolders.clear();
  }
  ForgetFreshFolders();
  KyMutexHold hold(g_freshLock);
  g_defaultAclSet = false;
}

void RecordFreshFolder(const std::string& path, bool withoutDefaultAcl) {
  std::string folder;
  if (!freshKey(path, folder)) return ForgetFreshFolders();
  KyMutexHold hold(g_freshLock);
  if (g_freshNames >= kFreshNamesKept) {
    g_freshFolders.clear();
    g_freshNamesMade.clear();
    g_freshNames = 0;
  }
  // A folder counts as a name of its own, so that folders that hold nothing are bounded too.
  auto made = g_freshFolders.emplace(folder, FreshFolder());
  FreshFolder& fresh = made.first->second;
  if (made.second) ++g_freshNames;
  // A folder made again holds nothing again: it takes a new number. The names made in it before
  // stay in the table under the old one, never asked for, and count until the table is cleared.
  fresh.number = ++g_lastFreshNumber;
  fresh.names = 0;
  fresh.withoutDefaultAcl = withoutDefaultAcl;
}

void RecordNameMade(const std::string& path) {
  const FreshSplit* split = splitFresh(path);
  if (split == nullptr) return ForgetFreshFolders();
  KyMutexHold hold(g_freshLock);
  auto it = g_freshFolders.find(split->folder);
  if (it == g_freshFolders.end() || !g_freshNamesMade.insert(it->second.number, split->leafHash)) {
    return;
  }
  ++it->second.names;
  if (++g_freshNames < kFreshNamesKept) return;
  const uint64_t filling = it->second.number;
  // The folder being filled stays known (the others were left, as a rule, and a restore seldom
  // comes back to them); only a folder that alone holds that many names is forgotten itself.
  if (it->second.names + 1 >= kFreshNamesKept) {
    g_freshNames -= it->second.names + 1;
    g_freshFolders.erase(it);
    g_freshNamesMade.keepIf([filling](uint64_t folder) { return folder != filling; });
    return;
  }
  FreshFolder kept = it->second;
  g_freshFolders.clear();
  g_freshNamesMade.keepIf([filling](uint64_t folder) { return folder == filling; });
  g_freshNames = kept.names + 1;
  g_freshFolders.emplace(split->folder, kept);
}

bool KnownAbsent(const std::string& path) {
  const FreshSplit* split = splitFresh(path);
  if (split == nullptr) return false;
  KyMutexHold hold(g_freshLock);
  if (g_freshFolders.empty()) return false;
  auto it = g_freshFolders.find(split->folder);
  return it != g_freshFolders.end() &&
         !g_freshNamesMade.contains(it->second.number, split->leafHash);
}

bool FolderKnownWithoutDefaultAcl(const std::string& path) {
  const FreshSplit* split = splitFresh(path);
  if (split == nullptr) return false;
  KyMutexHold hold(g_freshLock);
  if (g_defaultAclSet || g_freshFolders.empty()) return false;
  auto it = g_freshFolders.find(split->folder);
  return it != g_freshFolders.end() && it->second.withoutDefaultAcl;
}

void NoteDefaultAclSet() {
  g_defaultAclsSet.fetch_add(1);
  KyMutexHold hold(g_freshLock);
  g_defaultAclSet = true;
}

uint64_t DefaultAclsSet() { return g_defaultAclsSet.load(); }

void ForgetFreshFolders() {
  KyMutexHold hold(g_freshLock);
  g_freshFolders.clear();
  g_freshNamesMade.clear();
  g_freshNames = 0;
}

void RecordFolder(const std::string& path) {
  if (path.empty() || path[0] != '/') return;
  std::string key = folderKey(path);
  KyMutexHold hold(g_linksLock);
  // A link at a folder strictly below a confined destination has a confined folder above it and
  // is refused whatever the folder was, so such a folder is never asked about: an out-of-place
  // restore of many folders keeps none of them.
  if (key != g_confinedRoot && confinedLocked(key)) return;
  g_jobFolders.insert(std::move(key));
}

void SetBackupFolders(const std::set<std::string>& paths) {
  std::set<std::string> keys;
  for (const std::string& path : paths) {
    if (!path.empty() && path[0] == '/') keys.insert(folderKey(path));
  }
  KyMutexHold hold(g_linksLock);
  g_hostFolders.swap(keys);
}

bool IsHeldFolder(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  const std::string key = folderKey(path);
  KyMutexHold hold(g_linksLock);
  return g_jobFolders.count(key) != 0 || g_hostFolders.count(key) != 0;
}

void PresetDestination(const std::string& path, int fd) {
  KyMutexHold hold(g_destLock);
  g_presetPath.clear();
  g_presetFd.reset();
  if (path.empty() || fd < 0) return;
  // A descriptor of its own (not a duplicate), so that the host's lock on its descriptor is not
  // held by this one once the host lets it go.
  const int copy =
      KyRetryEintr([&] { return ::openat(fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC); });
  if (copy < 0) return;
  g_presetPath = path;
  g_presetFd = std::make_shared<ScopedFd>(copy);
}

void ConfineBelow(const std::string& root) {
  {
    KyMutexHold ahead(g_aheadLock);
    g_aheadFd.reset();
    g_aheadFolder.clear();
    g_aheadError = 0;
  }
  std::string text = root;
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  {
    // A destination the host opened is the job's: its path stands for whatever the job's
    // destination text resolved to (a link swapped in since resolves elsewhere).
    KyMutexHold hold(g_destLock);
    if (!text.empty() && g_presetFd) text = g_presetPath;
  }
  {
    KyMutexHold hold(g_linksLock);
    g_confinedRoot = text;
  }
  KyMutexHold hold(g_destLock);
  g_destRoot = text.empty() ? "/" : text;
  g_destConfined = !text.empty();
  g_destFd.reset();
  dropKeptFolders();
  g_foldersGeneration.fetch_add(1);
  // Out of place, the descriptor is taken now, at the job's start: every later step resolves
  // beneath the folder the destination was then (one that does not exist yet is made and
  // opened with the first item).
  if (g_destConfined) (void)destinationFd(false, nullptr);
}

bool IsConfined(const std::string& folder) {
  KyMutexHold hold(g_linksLock);
  return confinedLocked(folder);
}

}  // namespace KyRestoreFs

namespace {

int walkPath(const char* path, std::string& leaf, bool createMissing, KyRestoreFs::DirMap* dirMap) {
  using namespace KyRestoreFs;
  if (!path || !*path) {
    errno = path ? ENOENT : EINVAL;
    return -1;
  }
  std::deque<std::string> todo = components(path);
  const bool absolute = path[0] == '/';
  ScopedFd dir(openRoot(absolute));
  if (!dir.valid()) return -1;
  if (todo.empty()) {  // "/" or only slashes
    leaf = ".";
    return dir.release();
  }
  leaf = todo.back();
  todo.pop_back();
  std::string walked = absolute ? "" : ".";  // text of the folder reached, for dirMap
  int links = 0;
  while (!todo.empty()) {
    const std::string part = todo.front();
    todo.pop_front();
    if (part == ".") continue;
    struct stat st;
    ScopedFd entry(openStep(dir.get(), part, createMissing, dirMap, walked, absolute, st));
    if (!entry.valid()) return -1;
    if (S_ISDIR(st.st_mode)) {
      dir = std::move(entry);
      walked += "/" + part;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
    // A link on the way: never one of ours, never one below a confined destination (whoever
    // made it), never one standing where the backup holds a folder or this restore made or
    // restored one (it came after the restore, or is not the backup's); another is resolved
    // through this same walk.
    if (IsCreatedLink(st.st_dev, st.st_ino) || IsConfined(walked.empty() ? "/" : walked) ||
        (absolute && IsHeldFolder(walked + "/" + part)) || ++links > kMaxLinks) {
      errno = ELOOP;
      return -1;
    }
    std::vector<char> target(4096);
    ssize_t n;
    for (;;) {
      n = KyRetryEintr(
          [&] { return ::readlinkat(dir.get(), part.c_str(), target.data(), target.size()); });
      if (n < 0) return -1;
      if (static_cast<size_t>(n) < target.size()) break;
      target.resize(target.size() * 2);
    }
    const std::string text(target.data(), static_cast<size_t>(n));
    std::deque<std::string> more = components(text);
    todo.insert(todo.begin(), more.begin(), more.end());
    if (!text.empty() && text[0] == '/') {
      dir.reset(openRoot(true));
      if (!dir.valid()) return -1;
      walked.clear();
    }
  }
  return dir.release();
}

}  // namespace

namespace KyRestoreFs {

int openParent(const char* path, std::string& leaf, bool createMissing, DirMap* dirMap) {
  if (path && path[0] == '/') {
    std::deque<std::string> parts = components(path);
    if (!parts.empty()) {
      const std::string last = parts.back();
      parts.pop_back();
      std::string folder;
      for (const std::string& part : parts) {
        if (part != ".") folder += "/" + part;
      }
      if (folder.empty()) folder = "/";
      KyMutexHold hold(g_destLock);
      std::string relative;
      // Out of place, a path below the destination is resolved from the destination's
      // descriptor, never again by its text.
      if (g_destConfined && relativeToRoot(folder, relative)) {
        leaf = last;
        FolderSplit split;
        split.folder = folder;
        if (keptServes(folder, split)) {
          const int kept = g_keptFd->get();  // read here, where the analysis sees the lock
          return KyRetryEintr([&] { return ::fcntl(kept, F_DUPFD_CLOEXEC, 0); });
        }
        // Kept as ResolveParent keeps what it resolves: the folders' times at the job's end
        // come deepest first, the folders of one folder one after the other.
        const int fd = openFolderBeneath(folder, path, createMissing, dirMap);
        if (fd < 0) return fd;
        const int given = KyRetryEintr([&] { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); });
        if (given < 0) return fd;
        keepFolder(folder, fd);
        return given;
      }
    }
  }
  return walkPath(path, leaf, createMissing, dirMap);
}

int openDirectory(const char* path) {
  bool beneath = false;
  if (path && path[0] == '/') {
    KyMutexHold hold(g_destLock);
    std::string relative;
    beneath = g_destConfined && relativeToRoot(folderKey(path), relative);
  }
  if (!beneath) {
    return KyRetryEintr([&] { return ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  }
  std::string leaf;
  ScopedFd folder(openParent((std::string(path) + "/.").c_str(), leaf, false, nullptr));
  if (!folder.valid()) return -1;
  return KyRetryEintr(
      [&] { return ::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
}

int open(const char* path, int flags, mode_t mode, bool createParents, DirMap* dirMap) {
  // A name made by path is not one the fresh folders know of.
  if (flags & O_CREAT) ForgetFreshFolders();
  long shortCount;
  if (faulted(KyFsOp::Open, shortCount)) return fail("open", path, errno);
  Parent parent;
  if (!parentOf("open", path, parent, createParents, dirMap)) return -1;
  const int sysFlags = flags | O_NOFOLLOW | O_CLOEXEC;
  const int fd =
      KyRetryEintr([&] { return ::openat(parent.fd.get(), parent.leaf.c_str(), sysFlags, mode); });
  if (fd < 0) return fail("open", path, errno);
  return fd;
}

int lstat(const char* path, struct stat* st) {
  return onLeaf("lstat", path, [&](int dir, const char* leaf) {
    return ::fstatat(dir, leaf, st, AT_SYMLINK_NOFOLLOW);
  });
}

int lchmod(const char* path, mode_t mode) {
  long shortCount;
  if (faulted(KyFsOp::Chmod, shortCount)) return fail("lchmod", path, errno);
  return onLeaf("lchmod", path, [&](int dir, const char* leaf) {
    struct stat st;
    if (::fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
      errno = EOPNOTSUPP;
      return -1;
    }
    return ::fchmodat(dir, leaf, mode, 0);
  });
}

int chmod(const char* path, mode_t mode) {
  long shortCount;
  if (faulted(KyFsOp::Chmod, shortCount)) return fail("chmod", path, errno);
  return onLeaf("chmod", path, [&](int dir, const char* leaf) {
    if (leafIsCreatedLink(dir, leaf)) {
      errno = ELOOP;
      return -1;
    }
    return ::fchmodat(dir, leaf, mode, 0);
  });
}

int lchown(const char* path, uid_t uid, gid_t gid) {
  long shortCount;
  if (faulted(KyFsOp::Chown, shortCount)) return fail("lchown", path, errno);
  return onLeaf("lchown", path, [&](int dir, const char* leaf) {
    return ::fchownat(dir, leaf, uid, gid, AT_SYMLINK_NOFOLLOW);
  });
}

int chown(const char* path, uid_t uid, gid_t gid) {
  long shortCount;
  if (faulted(KyFsOp::Chown, shortCount)) return fail("chown", path, errno);
  return onLeaf("chown", path, [&](int dir, const char* leaf) {
    if (leafIsCreatedLink(dir, leaf)) {
      errno = ELOOP;
      return -1;
    }
    return ::fchownat(dir, leaf, uid, gid, 0);
  });
}

int utime(const char* path, const struct utimbuf* times) {
  long shortCount;
  if (faulted(KyFsOp::Utime, shortCount)) return fail("utime", path, errno);
  return onLeaf("utime", path, [&](int dir, const char* leaf) {
    if (!times) return ::utimensat(dir, leaf, nullptr, AT_SYMLINK_NOFOLLOW);
    struct timespec ts[2];
    ts[0].tv_sec = times->actime;
    ts[0].tv_nsec = 0;
    ts[1].tv_sec = times->modtime;
    ts[1].tv_nsec = 0;
    return ::utimensat(dir, leaf, ts, AT_SYMLINK_NOFOLLOW);
  });
}

int unlink(const char* path) {
  return onLeaf("unlink", path,
                [&](int dir, const char* leaf) { return ::unlinkat(dir, leaf, 0); });
}

int rmdir(const char* path) {
  return onLeaf("rmdir", path,
                [&](int dir, const char* leaf) { return ::unlinkat(dir, leaf, AT_REMOVEDIR); });
}

int mkdir(const char* path, mode_t mode) {
  ForgetFreshFolders();
  return onLeaf("mkdir", path,
                [&](int dir, const char* leaf) { return ::mkdirat(dir, leaf, mode); });
}

int mknod(const char* path, mode_t mode, dev_t device) {
  ForgetFreshFolders();
  return onLeaf("mknod", path,
                [&](int dir, const char* leaf) { return ::mknodat(dir, leaf, mode, device); });
}

int access(const char* path, int mode) {
  return onLeaf("access", path, [&](int dir, const char* leaf) {
    return ::faccessat(dir, leaf, mode, AT_SYMLINK_NOFOLLOW);
  });
}

int link(const char* target, const char* path) {
  ForgetFreshFolders();
  long shortCount;
  if (faulted(KyFsOp::Link, shortCount)) return fail("link", path, errno);
  Parent source, dest;
  if (!parentOf("link", target, source) || !parentOf("link", path, dest)) return -1;
  const int rc = KyRetryEintr([&] {
    return ::linkat(source.fd.get(), source.leaf.c_str(), dest.fd.get(), dest.leaf.c_str(), 0);
  });
  return rc == 0 ? 0 : fail("link", path, errno);
}

int symlink(const char* target, const char* path) {
  ForgetFreshFolders();
  if (!target) return fail("symlink", path, EINVAL);
  const int rc = onLeaf("symlink", path,
                        [&](int dir, const char* leaf) { return ::symlinkat(target, dir, leaf); });
  if (rc == 0) RecordCreatedLink(path);
  return rc;
}

ssize_t write(int fd, const void* buffer, size_t length) {
  const char* p = static_cast<const char*>(buffer);
  size_t done = 0;
  while (done < length) {
    long shortCount;
    ssize_t n;
    if (auto hook = g_writeHook.load()) hook(g_written.load());
    if (faulted(KyFsOp::Write, shortCount)) {
      if (shortCount < 0) {
        n = -1;
      } else {
        const size_t part = std::min(length - done, static_cast<size_t>(shortCount));
        n = part == 0 ? 0 : ::write(fd, p + done, part);
      }
    } else {
      n = ::write(fd, p + done, length - done);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      KyFsSetLastError("write", "(descriptor)", error);
      errno = error;
      return -1;
    }
    if (n == 0) break;  // the kernel takes no more: the caller sees the short count
    done += static_cast<size_t>(n);
    if (g_writeHook.load()) g_written += static_cast<unsigned long long>(n);
  }
  return static_cast<ssize_t>(done);
}

off_t lseek(int fd, off_t offset, int whence) {
  long shortCount;
  if (faulted(KyFsOp::Seek, shortCount)) return -1;
  return ::lseek(fd, offset, whence);
}

int ftruncate(int fd, off_t length) {
  long shortCount;
  if (faulted(KyFsOp::Truncate, shortCount)) return -1;
  return KyRetryEintr([&] { return ::ftruncate(fd, length); });
}

int fchown(int fd, uid_t uid, gid_t gid) {
  long shortCount;
  if (faulted(KyFsOp::Fchown, shortCount)) return -1;
  return ::fchown(fd, uid, gid);
}

int fchmod(int fd, mode_t mode) {
  long shortCount;
  if (faulted(KyFsOp::Fchmod, shortCount)) return -1;
  return ::fchmod(fd, mode);
}

int futimens(int fd, const struct timespec times[2]) {
  long shortCount;
  if (faulted(KyFsOp::Times, shortCount)) return -1;
  return ::futimens(fd, times);
}

int utimensatNoFollow(int dir, const char* leaf, const struct timespec times[2]) {
  long shortCount;
  if (faulted(KyFsOp::Times, shortCount)) return -1;
  return ::utimensat(dir, leaf, times, AT_SYMLINK_NOFOLLOW);
}

int close(int fd) {
  long shortCount;
  if (faulted(KyFsOp::Close, shortCount)) {
    const int error = errno;
    (void)::close(fd);  // a failed close has closed the descriptor all the same
    errno = error;
    return -1;
  }
  if (::close(fd) == 0 || errno == EINTR) return 0;
  return -1;
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  long shortCount;
  if (faulted(KyFsOp::Rename, shortCount)) return -1;
  return ::renameat(fromDir, from, toDir, to);
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  long shortCount;
  if (faulted(KyFsOp::Link, shortCount)) return -1;
  return ::linkat(fromDir, from, toDir, to, flags);
}

FolderFd ResolveParent(const std::string& path, std::string& leaf, bool createMissing,
                       DirMap* dirMap) {
  // The usual path is split in place, and no folder text is made while the kept folder serves.
  FolderSplit split;
  if (!splitForFolder(path, split, leaf)) return FolderFd();
  KyMutexHold hold(g_destLock);
  if (keptServes(path, split)) return g_keptFd;
  const std::string& folder = spellFolder(path, split);
  const int fd = openFolderBeneath(folder, path, createMissing, dirMap);
  if (fd < 0) return FolderFd();
  return keepFolder(folder, fd);
}

int openParentBeneath(const std::string& path, std::string& leaf) {
  FolderSplit split;
  if (!splitForFolder(path, split, leaf)) return -1;
  KyMutexHold hold(g_destLock);
  if (keptServes(path, split)) {
    const int fd = ::fcntl(g_keptFd->get(), F_DUPFD_CLOEXEC, 0);
    return fd >= 0 ? fd : fail("dup", path.c_str(), errno);
  }
  const std::string& folder = spellFolder(path, split);
  const int fd = openFolderBeneath(folder, path, false, nullptr);
  if (fd < 0) return fd;
  // Kept as ResolveParent keeps what it resolves (the item's own folder becomes the prior one):
  // the first names that a folder of later names links to lie most often in one folder too.
  const int given = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (given < 0) return fd;
  keepFolder(folder, fd);
  return given;
}

namespace {

// In place: "a symbolic link stands at X, where the backup holds a folder" for the first folder
// on the way to `path` that is a held folder and a link; "" otherwise. Looks only.
std::string linkAtHeldFolder(const std::string& path) {
  if (path.empty() || path[0] != '/') return std::string();
  std::deque<std::string> parts = components(path);
  if (!parts.empty()) parts.pop_back();
  std::string reached;
  for (const std::string& part : parts) {
    if (part == ".") continue;
    reached += "/" + part;
    struct stat st {};
    if (::lstat(reached.c_str(), &st) != 0) return std::string();
    if (S_ISLNK(st.st_mode) && IsHeldFolder(reached))
      return "a symbolic link stands at " + reached + ", where the backup holds a folder";
  }
  return std::string();
}

}  // namespace

std::string InTheWay(const std::string& path) {
  std::string root;
  bool confined;
  {
    KyMutexHold hold(g_destLock);
    confined = g_destConfined;
    root = g_destRoot;
  }
  if (!confined) return linkAtHeldFolder(path);
  const std::string base = root == "/" ? std::string() : root;
  if (path.size() <= base.size() + 1 || path.compare(0, base.size(), base) != 0 ||
      path[base.size()] != '/') {
    return std::string();
  }
  std::deque<std::string> parts = components(path.substr(base.size()));
  if (!parts.empty()) parts.pop_back();  // the item itself may be anything
  ScopedFd dir(KyRetryEintr(
      [&] { return ::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  std::string reached = base;
  for (const std::string& part : parts) {
    if (!dir.valid()) return std::string();
    reached += "/" + part;
    struct stat st {};
    if (::fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::string();
    if (S_ISLNK(st.st_mode))
      return "a symbolic link stands at " + reached + " inside the destination";
    if (!S_ISDIR(st.st_mode)) return reached + " inside the destination is not a folder";
    dir.reset(KyRetryEintr([&] {
      return ::openat(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }));
  }
  return std::string();
}

int lstatBeneath(const std::string& path, struct stat* st) {
  std::string leaf;
  FolderFd folder = ResolveParent(path, leaf, false, nullptr);
  if (!folder) return -1;
  if (::fstatat(folder->get(), leaf.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0) return 0;
  return fail("lstat", path.c_str(), errno);
}

void ForgetResolvedParent() {
  KyMutexHold hold(g_destLock);
  dropKeptFolders();
  g_foldersGeneration.fetch_add(1);
}

int lstatAhead(const std::string& path, struct stat* st) {
  FolderSplit split;
  std::string leaf;
  if (!splitForFolder(path, split, leaf)) return -1;
  // The folder is spelled only when it is not the one looked in last: the items of a folder
  // come one after another.
  const std::string_view folder = folderView(path, split);
  KyMutexHold ahead(g_aheadLock);
  const unsigned long generation = g_foldersGeneration.load();
  // Below a folder that is not there yet nothing is there either: no look (a fresh tree's
  // folders alternate with the folders in them).
  const std::size_t missingEnd = g_aheadFolder.size();
  if (g_aheadGeneration == generation && !g_aheadFd && g_aheadError == ENOENT && missingEnd > 1 &&
      folder.size() > missingEnd && folder[missingEnd] == '/' &&
      folder.compare(0, missingEnd, g_aheadFolder) == 0) {
    return fail("lstat", path.c_str(), ENOENT);
  }
  if (g_aheadGeneration != generation || g_aheadFolder != folder) {
    const std::string& spelled = spellFolder(path, split);
    g_aheadFd.reset();
    g_aheadError = 0;
    int fd = -1;
    bool opened = false;
    std::shared_ptr<ScopedFd> root;  // the destination, for a look without the items' lock
    std::string relative;
    {
      KyMutexHold hold(g_destLock);
      if (keptServes(path, split)) {
        fd = ::fcntl(g_keptFd->get(), F_DUPFD_CLOEXEC, 0);
        opened = true;
      } else if (!g_noOpenat2 && g_destFd && relativeToRoot(spelled, relative)) {
        root = g_destFd;
      }
    }
    // The folder is opened without holding the item steps' lock: the open may wait for a
    // folder another thread is adding a name to, and the items' steps must not wait with it.
    // What the kernel's resolve cannot answer alone (no openat2, a link of the destination
    // system in place) goes the locked way.
    if (!opened && root) {
      fd = openFolderResolved(root->get(), relative);
      const int error = fd < 0 ? errno : 0;
      opened = fd >= 0 || error == ENOENT || error == ENOTDIR;
      if (fd < 0 && opened) fail("openat2", path.c_str(), error);
    }
    if (!opened) {
      KyMutexHold hold(g_destLock);
      fd = openFolderBeneath(spelled, path, false, nullptr);
    }
    // A folder that cannot be reached now (most often one the items' steps have not made yet)
    // is answered so for the names in it that follow: nothing there, the item is asked for, and
    // its own steps decide on what they find.
    if (fd < 0) g_aheadError = errno;
    g_aheadFd = fd < 0 ? KyRestoreFs::FolderFd() : std::make_shared<const ScopedFd>(fd);
    g_aheadFolder = spelled;
    g_aheadGeneration = generation;
  }
  if (!g_aheadFd) return fail("lstat", path.c_str(), g_aheadError);
  if (::fstatat(g_aheadFd->get(), leaf.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0) return 0;
  return fail("lstat", path.c_str(), errno);
}

void SetOpenat2Missing(bool missing) { g_noOpenat2 = missing; }

void RememberCreatedLink(dev_t device, ino_t inode) {
  KyMutexHold hold(g_linksLock);
  g_createdLinks.insert(std::make_pair(device, inode));
}

}  // namespace KyRestoreFs

void KyFsFaults::Arm(KyFsOp op, int skip, int error, long shortCount, int times) {
  KyMutexHold hold(g_faultsLock);
  g_faults.push_back(Fault{op, skip, error, shortCount, times});
  g_anyArmed = true;
}

void KyFsFaults::Clear() {
  KyMutexHold hold(g_faultsLock);
  g_faults.clear();
  g_anyArmed = false;
}

void KyFsFaults::SetWriteHook(void (*hook)(unsigned long long written)) {
  g_written = 0;
  g_writeHook = hook;
}

bool KyFsFaults::Take(KyFsOp op, int& error, long& shortCount) {
  if (!g_anyArmed) return false;  // the usual case: no test has armed anything
  KyMutexHold hold(g_faultsLock);
  for (auto it = g_faults.begin(); it != g_faults.end(); ++it) {
    if (it->op != op) continue;
    if (it->skip > 0) {
      --it->skip;
      return false;
    }
    error = it->error;
    shortCount = it->shortCount;
    if (it->times > 0 && --it->times == 0) g_faults.erase(it);
    g_anyArmed = !g_faults.empty();
    return true;
  }
  return false;
}
