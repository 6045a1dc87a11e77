#include "fs/KyItemEntry.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <vector>

#include "foundation/KyThreadAnnotations.h"
#include "fs/KyRetryEintr.h"
#include "fs/TempFsUTF.h"

void (*KyItemEntry::s_afterCreateHook)(const std::string&) = nullptr;
bool KyItemEntry::s_noTmpfile = false;
bool KyItemEntry::s_closeMayFail = false;
void (*KyItemEntry::s_beforeLastStepHook)(const std::string& path) = nullptr;

namespace {

// Prefix of the private names: a name a restored item never has on its own (the stream's
// names come from a backup of real entries, and a rerun removes a stale one before it uses it).
const char kPrivatePrefix[] = ".kyrestore~";

bool sameEntry(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The flags of a file made at its name: never through a link, never over an entry.
constexpr int kCreateFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;

// Rooms for deferred files' data are kept for reuse by the thread that frees them (the writing
// thread, which makes the entries): a restore of small files takes and gives back thousands of
// them, and memory new to the process costs a page fault for each 4 KiB received into it.
// Rooms of 4 KiB to 1 MiB, each a power of two; a larger one is the size asked for and not kept.
constexpr size_t kSmallestRoom = 4096;
constexpr int kRoomSizes = 9;
constexpr size_t kRoomsKeptBytes = 32u << 20;  // per thread

struct RoomsKept {
  std::vector<char*> bySize[kRoomSizes];
  size_t bytes = 0;
  ~RoomsKept();
};
thread_local RoomsKept t_rooms;
thread_local bool t_roomsGone = false;  // the thread's rooms went (it is ending)

RoomsKept::~RoomsKept() {
  t_roomsGone = true;
  for (auto& rooms : bySize) {
    for (char* room : rooms) delete[] room;
  }
}

// The size of room kept for `length` bytes.
size_t roomSizeFor(size_t length) {
  size_t size = kSmallestRoom;
  while (size < length && size < (kSmallestRoom << (kRoomSizes - 1))) size *= 2;
  return size < length ? length : size;
}

// The place of rooms of `size` bytes among those kept, or -1 for a size not kept.
int roomPlace(size_t size) {
  for (int place = 0; place < kRoomSizes; ++place) {
    if (size == kSmallestRoom << place) return place;
  }
  return -1;
}

// A room of `size` bytes: one this thread kept, else a new one.
char* takeRoom(size_t size) {
  const int place = roomPlace(size);
  if (place < 0 || t_roomsGone || t_rooms.bySize[place].empty()) return new char[size];
  char* room = t_rooms.bySize[place].back();
  t_rooms.bySize[place].pop_back();
  t_rooms.bytes -= size;
  return room;
}

}  // namespace

void KyDataRoomBack::operator()(char* room) const {
  if (keep) return;  // not a room: its memory goes with `keep`
  const int place = roomPlace(size);
  if (place < 0 || t_roomsGone || t_rooms.bytes + size > kRoomsKeptBytes) {
    delete[] room;
    return;
  }
  try {
    t_rooms.bySize[place].push_back(room);
    t_rooms.bytes += size;
  } catch (const std::bad_alloc&) {
    delete[] room;
  }
}

std::string KyItemEntry::privateName(const std::string& leaf) {
  std::string name = kPrivatePrefix + leaf;
  if (name.size() <= NAME_MAX) return name;
  // A long name keeps its start and a hash of the whole, within the name limit.
  char hash[24];
  std::snprintf(hash, sizeof hash, "~%016zx", std::hash<std::string>()(leaf));
  return kPrivatePrefix + leaf.substr(0, NAME_MAX - sizeof kPrivatePrefix - sizeof hash) + hash;
}

KyItemEntry::~KyItemEntry() { abandon(); }

int KyItemEntry::fail(const char* call, int error) {
  KyFsSetLastError(call, m_path.c_str(), error);
  m_error = KyFsLastError();
  errno = error;
  return -1;
}

const char* KyItemEntry::current() const {
  return m_private.empty() ? m_leaf.c_str() : m_private.c_str();
}

int KyItemEntry::create(const std::string& path, const Spec& spec) {
  abandon();
  m_spec = spec;
  m_path = path;
  m_private.clear();
  m_fd.reset();
  m_tmpfile = m_atName = m_replacing = m_reused = m_committed = m_oldDropped = false;
  m_deferred = m_ownerKept = m_modeKept = m_timesKept = false;
  m_dataSize = 0;
  m_dataExpected = 0;
  m_error.clear();
  // One recovery for every kind: a missing folder (or a kept folder that went away) is made or
  // resolved again, and the step is tried once more.
  for (int attempt = 0;; ++attempt) {
    m_parent =
        KyRestoreFs::ResolveParent(path, m_leaf, attempt > 0 && spec.createParents, spec.dirMap);
    if (!m_parent) {
      const int error = errno;
      if (error == ENOENT && attempt == 0) continue;
      m_error = KyFsLastError();
      errno = error;
      return -1;
    }
    if (m_leaf == "." || m_leaf == "..") return fail("create", EINVAL);
    int rc;
    switch (spec.kind) {
      case File:
        rc = spec.deferred ? lookAtName() : makeFile();
        if (rc == 0 && spec.deferred) {
          m_deferred = true;
          // The name is the item's from now on (unless it fails, which a later look finds):
          // the thread that makes the file later need not say so.
          KyRestoreFs::RecordNameMade(m_path);
        }
        break;
      case Folder:
        rc = makeFolder();
        break;
      default:
        rc = makeOther();
        break;
    }
    if (rc == 0) break;
    if (errno != ENOENT || attempt > 0) return -1;
    KyRestoreFs::ForgetResolvedParent();
  }
  if (s_afterCreateHook) s_afterCreateHook(m_path);
  return 0;
}

void KyItemEntry::clearPrivate() {
  const int dir = m_parent->get();
  if (::unlinkat(dir, m_private.c_str(), 0) == 0 || errno != EISDIR) return;
  // A folder at the private name (planted there, or ours) goes when it is empty.
  if (::unlinkat(dir, m_private.c_str(), AT_REMOVEDIR) == 0) return;
  // One that holds something stays as it is: only a staging folder of the session is ever
  // emptied. The entry takes another private name that nothing holds, so an entry planted in
  // the way never stops the item.
  for (unsigned n = 1; n <= 16; ++n) {
    const std::string other =
        privateName(m_leaf + "~" + std::to_string(::getpid()) + "." + std::to_string(n));
    struct stat st;
    if (::fstatat(dir, other.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
      m_private = other;
      return;
    }
  }
}

int KyItemEntry::lookAtName() {
  struct stat st;
  // Where the caller has just seen nothing at the name, the commit finds out if that changed
  // (the link answers EEXIST and the private name takes over).
  if (m_spec.knownAbsent) return 0;
  if (::fstatat(m_parent->get(), m_leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return fail("open", EISDIR);
    m_replacing = true;
    m_existing = st;
  } else if (errno != ENOENT) {
    return fail("lstat", errno);
  }
  return 0;
}

int KyItemEntry::makeFile() {
  if (lookAtName() != 0) return -1;
  return openFile();
}

int KyItemEntry::openFile() {
  const int dir = m_parent->get();
  int armed = 0;
  long shortCount = 0;
  if (KyFsFaults::Take(KyFsOp::Open, armed, shortCount)) return fail("open", armed);
  // An O_TMPFILE is linked at its name by the commit; a user other than root may not link a
  // file it no longer owns after the chown (protected hard links), so only root uses one.
  if (!s_noTmpfile && ::geteuid() == 0) {
    const int fd = KyRetryEintr(
        [&] { return ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, m_spec.mode & 0777); });
    if (fd >= 0) {
      m_fd.reset(fd);
      m_tmpfile = true;
      return 0;
    }
    // No O_TMPFILE on this file system: the private name below.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fail("open", errno);
  }
  m_private = privateName(m_leaf);
  const int flags = kCreateFlags;
  int fd =
      KyRetryEintr([&] { return ::openat(dir, m_private.c_str(), flags, m_spec.mode & 0777); });
  if (fd < 0 && errno == EEXIST) {  // left by a cut run
    clearPrivate();
    fd = KyRetryEintr([&] { return ::openat(dir, m_private.c_str(), flags, m_spec.mode & 0777); });
  }
  if (fd < 0) {
    const int error = errno;
    m_private.clear();
    return fail("open", error);
  }
  m_fd.reset(fd);
  return 0;
}

bool KyItemEntry::mayMakeAtName() const {
  // Only where nothing was at the name, the whole file is known (its mode among it: the marker
  // gives way to it), and a close reports nothing (the close follows the mode's change).
  return m_spec.knownAbsent && m_modeKept && (m_mode & 07777) != kInFlightMode && !closeMayFail();
}

int KyItemEntry::openAtName() {
  int armed = 0;
  long shortCount = 0;
  if (KyFsFaults::Take(KyFsOp::Open, armed, shortCount)) return fail("open", armed);
  const int fd = KyRetryEintr(
      [&] { return ::openat(m_parent->get(), m_leaf.c_str(), kCreateFlags, kInFlightMode); });
  if (fd >= 0) {
    m_fd.reset(fd);
    m_atName = true;
    return 0;
  }
  // Something came to the name since it was looked at: the file is made as any file that
  // replaces an entry, and goes over it at the commit.
  if (errno == EEXIST) return openFile();
  return fail("open", errno);
}

void KyItemEntry::removeFromName() {
  m_atName = false;
  struct stat mine;
  struct stat there;
  // Only the file this entry made: nothing stood at the name before it.
  if (!m_fd.valid() || ::fstat(m_fd.get(), &mine) != 0 ||
      ::fstatat(m_parent->get(), m_leaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
      !sameEntry(mine, there)) {
    return;
  }
  (void)::unlinkat(m_parent->get(), m_leaf.c_str(), 0);
}

int KyItemEntry::commitAtName() {
  if (s_beforeLastStepHook) s_beforeLastStepHook(m_path);
  // The last step: the file's own mode takes the marker's place.
  if (setMode(m_mode) != 0) return dropAfterFailure();
  m_atName = false;
  if (closeAtNameItMade() != 0) return -1;
  m_committed = true;
  return 0;
}

int KyItemEntry::closeAtNameItMade() {
  if (KyRestoreFs::close(m_fd.release()) == 0) return 0;
  const int error = errno;
  // Nothing stood at the name (this entry's create or link made it): the failed item goes from
  // there.
  (void)::unlinkat(m_parent->get(), m_leaf.c_str(), 0);
  return fail("close", error);
}

int KyItemEntry::dropAfterFailure() {
  const int error = errno;
  abandon();
  errno = error;
  return -1;
}

void KyItemEntry::reserveData(size_t length) { m_dataExpected = length; }

void KyItemEntry::growRoom(size_t length) {
  if (length <= m_dataRoom && !m_dataInPlace) return;
  const size_t size = roomSizeFor(length);
  std::unique_ptr<char[], KyDataRoomBack> bigger(takeRoom(size), KyDataRoomBack{size, nullptr});
  if (m_dataSize > 0) std::memcpy(bigger.get(), m_data.get(), m_dataSize);
  m_data = std::move(bigger);
  m_dataRoom = size;
  m_dataInPlace = false;
}

bool KyItemEntry::keepDataInPlace(const char* data, size_t length,
                                  std::shared_ptr<const void> keep) {
  if (!m_deferred || m_dataSize != 0 || length == 0 || data == nullptr || !keep) return false;
  // The memory is only read: the file's thread writes it out, and nothing is received into it.
  m_data = std::unique_ptr<char[], KyDataRoomBack>(const_cast<char*>(data),
                                                   KyDataRoomBack{0, std::move(keep)});
  m_dataRoom = length;
  m_dataInPlace = true;
  return true;
}

char* KyItemEntry::roomAtEnd(size_t length) {
  if (m_dataInPlace || length > m_dataRoom - m_dataSize) {
    growRoom(std::max({m_dataSize + length, 2 * m_dataRoom, m_dataExpected}));
  }
  return m_data.get() + m_dataSize;
}

char* KyItemEntry::dataRoom(size_t length) { return m_deferred ? roomAtEnd(length) : nullptr; }

void KyItemEntry::appendData(const void* data, size_t length) {
  if (length == 0) return;
  // Bytes received in the room already stand where they belong.
  if (m_data && data == m_data.get() + m_dataSize && length <= m_dataRoom - m_dataSize) {
    m_dataSize += length;
    return;
  }
  std::memcpy(roomAtEnd(length), data, length);
  m_dataSize += length;
}

int KyItemEntry::realize() { return makeDeferred(false); }

int KyItemEntry::makeDeferred(bool inOneGo) {
  if (!m_deferred) return 0;
  m_deferred = false;
  // The data stays with the entry: it is freed with it, by the thread that made it.
  const char* const data = m_data.get();
  const size_t size = m_dataSize;
  if (!m_parent) return fail("open", EBADF);
  if ((inOneGo && mayMakeAtName() ? openAtName() : openFile()) != 0) return -1;
  // From here on a failure leaves nothing: the new file is abandoned with its descriptor.
  if (m_ownerKept && setOwner(m_uid, m_gid) != 0) return dropAfterFailure();
  // A file at its name keeps the marker until its last step (commitAtName).
  if (m_modeKept && !m_atName && setMode(m_mode) != 0) return dropAfterFailure();
  size_t done = 0;
  while (done < size) {
    const ssize_t n = KyRestoreFs::write(m_fd.get(), data + done, size - done);
    if (n < 0) {
      fail("write", errno);
      return dropAfterFailure();
    }
    // A write that takes nothing would never end: the file system is out of room.
    if (n == 0) {
      fail("write", ENOSPC);
      return dropAfterFailure();
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

int KyItemEntry::makeFolder() {
  const int dir = m_parent->get();
  for (int attempt = 0;; ++attempt) {
    if (::mkdirat(dir, m_leaf.c_str(), m_spec.mode & 07777) == 0) {
      KyRestoreFs::RecordNameMade(m_path);
      KyRestoreFs::RecordFreshFolder(m_path, !folderHasDefaultAcl());
      break;
    }
    if (errno != EEXIST || attempt > 0) return fail("mkdir", errno);
    struct stat st;
    if (::fstatat(dir, m_leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail("lstat", errno);
    m_existing = st;
    if (S_ISDIR(st.st_mode)) {
      m_reused = true;
      KyRestoreFs::RecordNameMade(m_path);
      break;
    }
    // A link where the folder goes is replaced, never followed: the items below it would
    // otherwise land wherever it points. Any other entry there stays, and the folder fails.
    if (!S_ISLNK(st.st_mode)) return fail("mkdir", ENOTDIR);
    m_replacing = true;
    if (::unlinkat(dir, m_leaf.c_str(), 0) != 0) return fail("unlink", errno);
    KyRestoreFs::ForgetResolvedParent();
  }
  const int fd = KyRetryEintr([&] {
    return ::openat(dir, m_leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  });
  if (fd < 0) return fail("open", errno);
  m_fd.reset(fd);
  m_committed = true;
  KyRestoreFs::RecordFolder(m_path);
  return 0;
}

int KyItemEntry::makeAt(const char* name) {
  const int dir = m_parent->get();
  switch (m_spec.kind) {
    case Symlink:
      return ::symlinkat(m_spec.target.c_str(), dir, name);
    case Node:
      return ::mknodat(dir, name, m_spec.mode, m_spec.device);
    case HardLink: {
      std::string sourceLeaf;
      // The existing name is resolved like every item's, without taking the kept folder.
      ScopedFd sourceDir(KyRestoreFs::openParentBeneath(m_spec.target, sourceLeaf));
      if (!sourceDir.valid()) return -1;
      return KyRetryEintr(
          [&] { return ::linkat(sourceDir.get(), sourceLeaf.c_str(), dir, name, 0); });
    }
    default:
      errno = EINVAL;
      return -1;
  }
}

int KyItemEntry::makeOther() {
  const int dir = m_parent->get();
  if (m_spec.kind == Symlink &&
      (m_spec.target.empty() || m_spec.target.find('\0') != std::string::npos)) {
    return fail("symlink", EINVAL);
  }
  const char* call = m_spec.kind == Symlink ? "symlink" : m_spec.kind == Node ? "mknod" : "link";
  // A hard link has no later step: it is made at its name. A link or node gets its owner and
  // mode first, so it is made under the private name even where nothing is in the way, and a
  // failed item leaves nothing at its name.
  const bool direct = m_spec.kind == HardLink;
  if (direct && makeAt(m_leaf.c_str()) == 0) {
    m_committed = true;
    KyRestoreFs::RecordNameMade(m_path);
  } else {
    const int error = direct ? errno : EEXIST;
    if (error != EEXIST) return fail(call, error);
    struct stat st;
    const bool present = ::fstatat(dir, m_leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!present && errno != ENOENT) return fail("lstat", errno);
    if (present && S_ISDIR(st.st_mode)) return fail(call, EISDIR);
    if (present && m_spec.kind == HardLink) {
      // Already a name of the same file: nothing to do.
      std::string sourceLeaf;
      ScopedFd sourceDir(KyRestoreFs::openParentBeneath(m_spec.target, sourceLeaf));
      struct stat source;
      if (sourceDir.valid() &&
          ::fstatat(sourceDir.get(), sourceLeaf.c_str(), &source, AT_SYMLINK_NOFOLLOW) == 0 &&
          sameEntry(source, st)) {
        m_committed = true;
        m_reused = true;
        return 0;
      }
    }
    if (present) {
      m_replacing = true;
      m_existing = st;
    }
    m_private = privateName(m_leaf);
    if (makeAt(m_private.c_str()) != 0) {
      if (errno != EEXIST) {
        const int again = errno;
        m_private.clear();
        return fail(call, again);
      }
      clearPrivate();
      if (makeAt(m_private.c_str()) != 0) {
        const int again = errno;
        m_private.clear();
        return fail(call, again);
      }
    }
  }
  if (m_spec.kind == Symlink) {
    struct stat st;
    if (::fstatat(dir, current(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      KyRestoreFs::RememberCreatedLink(st.st_dev, st.st_ino);
    }
  }
  return 0;
}

int KyItemEntry::setOwner(uid_t uid, gid_t gid) {
  if (!m_parent) return fail("chown", EBADF);
  if (m_deferred) {
    m_ownerKept = true;
    m_uid = uid;
    m_gid = gid;
    return 0;
  }
  int rc;
  if (m_fd.valid()) {
    rc = KyRestoreFs::fchown(m_fd.get(), uid, gid);
  } else {
    rc = ::fchownat(m_parent->get(), current(), uid, gid, AT_SYMLINK_NOFOLLOW);
  }
  return rc == 0 ? 0 : fail(m_fd.valid() ? "fchown" : "lchown", errno);
}

int KyItemEntry::setMode(mode_t mode) {
  if (!m_parent) return fail("chmod", EBADF);
  if (m_spec.kind == Symlink) return 0;  // Linux links have no mode
  if (m_deferred) {
    m_modeKept = true;
    m_mode = mode;
    return 0;
  }
  int rc;
  if (m_fd.valid()) {
    rc = KyRestoreFs::fchmod(m_fd.get(), mode);
  } else {
    // A node (or the file a hard link names): by its name in its folder, never through a link.
    struct stat st;
    if (::fstatat(m_parent->get(), current(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return fail("chmod", errno);
    if (S_ISLNK(st.st_mode)) return fail("chmod", ELOOP);
    rc = ::fchmodat(m_parent->get(), current(), mode, 0);
  }
  return rc == 0 ? 0 : fail(m_fd.valid() ? "fchmod" : "chmod", errno);
}

int KyItemEntry::setTimes(const struct timespec times[2]) {
  if (!m_parent) return fail("utimes", EBADF);
  if (m_deferred) {
    m_timesKept = true;
    m_times[0] = times[0];
    m_times[1] = times[1];
    return 0;
  }
  const int rc = m_fd.valid() ? KyRestoreFs::futimens(m_fd.get(), times)
                              : KyRestoreFs::utimensatNoFollow(m_parent->get(), current(), times);
  return rc == 0 ? 0 : fail(m_fd.valid() ? "futimens" : "utimensat", errno);
}

int KyItemEntry::stat(struct stat* st) {
  if (!m_parent) return fail("stat", EBADF);
  if (realize() != 0) return -1;
  const int rc = m_fd.valid() ? ::fstat(m_fd.get(), st)
                              : ::fstatat(m_parent->get(), current(), st, AT_SYMLINK_NOFOLLOW);
  return rc == 0 ? 0 : fail("stat", errno);
}

int KyItemEntry::openDevice() {
  if (!m_parent || m_spec.kind != Node) return fail("open", EBADF);
  // A FIFO or socket node is never opened: a FIFO would wait for a reader.
  if (!S_ISCHR(m_spec.mode) && !S_ISBLK(m_spec.mode)) return fail("open", ENODEV);
  const int fd = ::openat(m_parent->get(), current(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail("open", errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return fail("fstat", error);
  }
  if (!S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode)) {
    ::close(fd);
    return fail("open", ENODEV);
  }
  return fd;
}

bool KyItemEntry::folderHasDefaultAcl() const {
  static KyAnnotatedMutex lock;          // guards the three below
  static KyRestoreFs::FolderFd checked;  // the folder asked last
  static uint64_t checkedAt = 0;         // the default ACLs the job had set by then
  static bool hasDefault = false;        // its answer
  if (!m_parent) return false;
  // The answer for the folder asked last holds until the job sets a default ACL.
  KyMutexHold hold(lock);
  const uint64_t sets = KyRestoreFs::DefaultAclsSet();
  if (checked == m_parent && checkedAt == sets) return hasDefault;
  if (KyRestoreFs::FolderKnownWithoutDefaultAcl(m_path)) {
    hasDefault = false;
  } else {
    const std::string self = "/proc/self/fd/" + std::to_string(m_parent->get());
    hasDefault = ::getxattr(self.c_str(), "system.posix_acl_default", nullptr, 0) > 0;
  }
  checked = m_parent;
  checkedAt = sets;
  return hasDefault;
}

std::string KyItemEntry::procPath() const {
  if (m_fd.valid()) return "/proc/self/fd/" + std::to_string(m_fd.get());
  if (!m_parent) return m_path;
  return "/proc/self/fd/" + std::to_string(m_parent->get()) + "/" + current();
}

int KyItemEntry::closeFd() {
  if (!m_fd.valid()) return 0;
  if (m_atName && !m_committed) removeFromName();
  if (m_tmpfile && !m_committed) {
    m_fd.reset();
    m_tmpfile = false;
    return 0;
  }
  if (KyRestoreFs::close(m_fd.release()) != 0) return fail("close", errno);
  return 0;
}

int KyItemEntry::linkTmpfile(int fd, const char* name) {
  const int dir = m_parent->get();
  if (KyRestoreFs::linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) return 0;
  if (errno != ENOENT && errno != EPERM) return -1;
  // Without CAP_DAC_READ_SEARCH: the descriptor's own entry in /proc.
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  return KyRestoreFs::linkat(AT_FDCWD, self, dir, name, AT_SYMLINK_FOLLOW);
}

int KyItemEntry::linkTmpfilePrivately(int fd) {
  m_private = privateName(m_leaf);
  if (linkTmpfile(fd, m_private.c_str()) == 0) return 0;
  if (errno == EEXIST) {
    clearPrivate();
    if (linkTmpfile(fd, m_private.c_str()) == 0) return 0;
  }
  const int error = errno;
  m_private.clear();
  return fail("link", error);
}

bool KyItemEntry::closeMayFail() const {
  // The folder asked last by this thread (files of one folder go to one thread) and its answer.
  thread_local std::weak_ptr<const ScopedFd> asked;
  thread_local bool mayFail = true;
  if (s_closeMayFail) return true;
  const bool same =
      !asked.owner_before(m_parent) && !m_parent.owner_before(asked) && !asked.expired();
  if (same) return mayFail;
  // ext4, XFS, Btrfs and tmpfs write nothing back at close(2) and answer 0 there; a network
  // file system writes back at close and reports a failure there.
  struct statfs fs;
  mayFail = ::fstatfs(m_parent->get(), &fs) != 0 ||
            (fs.f_type != EXT4_SUPER_MAGIC && fs.f_type != XFS_SUPER_MAGIC &&
             fs.f_type != BTRFS_SUPER_MAGIC && fs.f_type != TMPFS_MAGIC);
  asked = m_parent;
  return mayFail;
}

int KyItemEntry::closeBeforeCommit() {
  if (!m_fd.valid()) return 0;
  if (m_tmpfile) {
    // The file system's flush runs at every close(2), of any descriptor of the file (NFS writes
    // back and reports there): the data descriptor's close is checked while a duplicate keeps
    // the unnamed file for its link.
    const int keep = ::fcntl(m_fd.get(), F_DUPFD_CLOEXEC, 0);
    if (keep < 0) return fail("dup", errno);
    m_unnamed.reset(keep);
  }
  if (KyRestoreFs::close(m_fd.release()) != 0) return fail("close", errno);
  return 0;
}

int KyItemEntry::commitTmpfileClosingAfter() {
  const int fd = m_fd.get();
  if (linkTmpfile(fd, m_leaf.c_str()) == 0) {
    m_tmpfile = false;
    if (closeAtNameItMade() != 0) return -1;
    m_committed = true;
    if (!m_spec.deferred) KyRestoreFs::RecordNameMade(m_path);
    return 0;
  }
  if (errno != EEXIST) {
    const int error = errno;
    m_fd.reset();  // the unnamed file goes with it
    m_tmpfile = false;
    return fail("link", error);
  }
  // Something is at the name: the file goes under the private name, is closed, then goes over
  // the old entry, which stays as it was when the close fails (abandon removes the private name).
  const int linked = linkTmpfilePrivately(fd);
  m_tmpfile = false;
  if (linked != 0) {
    m_fd.reset();
    return -1;
  }
  if (KyRestoreFs::close(m_fd.release()) != 0) return fail("close", errno);
  return renameOverName();
}

int KyItemEntry::renameOverName() {
  const int dir = m_parent->get();
  if (KyRestoreFs::renameat(dir, m_private.c_str(), dir, m_leaf.c_str()) != 0)
    return fail("rename", errno);
  m_private.clear();
  m_committed = true;
  if (!m_spec.deferred) KyRestoreFs::RecordNameMade(m_path);
  return 0;
}

int KyItemEntry::commit() {
  if (m_committed) return 0;
  if (!m_parent) return fail("rename", EBADF);
  if (m_deferred) {
    const bool timesKept = m_timesKept;
    if (makeDeferred(true) != 0) return -1;
    // The times go on after the last byte of the data.
    if (timesKept && setTimes(m_times) != 0) return dropAfterFailure();
  }
  if (m_atName) return commitAtName();
  // Where a close reports nothing, an unnamed file is linked first and closed after: no second
  // descriptor is needed to keep it for its link.
  if (m_tmpfile && m_fd.valid() && !closeMayFail()) return commitTmpfileClosingAfter();
  // The data's descriptor is closed first: a close that reports an error (a write-back that
  // failed, as NFS reports it at close) fails the item while the old entry is still at its name.
  if (closeBeforeCommit() != 0) return -1;
  if (m_tmpfile) {
    if (linkTmpfile(m_unnamed.get(), m_leaf.c_str()) == 0) {
      m_tmpfile = false;
      m_unnamed.reset();
      m_committed = true;
      if (!m_spec.deferred) KyRestoreFs::RecordNameMade(m_path);
      return 0;
    }
    if (errno != EEXIST) return fail("link", errno);
    // Something is at the name: the file goes under the private name, then over the old one.
    if (linkTmpfilePrivately(m_unnamed.get()) != 0) return -1;
    m_tmpfile = false;
    m_unnamed.reset();
  }
  return renameOverName();
}

void KyItemEntry::abandon() {
  m_deferred = false;
  // The memory stays until the entry goes (freed by the thread that made it, see realize).
  m_dataSize = 0;
  if (!m_committed && m_parent && !m_private.empty()) clearPrivate();
  if (!m_committed && m_parent && m_atName) removeFromName();
  m_private.clear();
  m_tmpfile = false;  // an unlinked O_TMPFILE goes with its descriptors
  m_fd.reset();
  m_unnamed.reset();
}

bool KyItemEntry::dropOldForRoom() {
  if (!m_replacing || m_oldDropped || m_committed || !m_parent) return false;
  struct stat st;
  // Only the entry that the item replaces, and only when it still is that entry.
  if (::fstatat(m_parent->get(), m_leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !sameEntry(st, m_existing) || S_ISDIR(st.st_mode)) {
    return false;
  }
  if (::unlinkat(m_parent->get(), m_leaf.c_str(), 0) != 0) return false;
  m_oldDropped = true;
  return true;
}
