#include "hsm/QXHSM.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <mntent.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "foundation/KyThreadAnnotations.h"

namespace {

std::atomic<bool> g_useCache{false};  // cache the driver probe
std::atomic<int> g_probeCount{0};     // driver probes made
std::atomic<int> g_cachedDriver{-1};  // -1 not probed, else 0 / 1

// The filter driver would show as a character device of this name; it never exists here, and
// looking for it keeps the answer honest on a machine that does have it.
bool probeDriver() {
  ++g_probeCount;
  FILE* modules = std::fopen("/proc/modules", "r");
  if (!modules) return false;
  char line[512];
  bool found = false;
  while (std::fgets(line, sizeof line, modules)) {
    // The trailing space is among the nine characters compared, so only the complete module name
    // matches: a line starting with "qxhsmfsf2 " is passed over.
    if (std::strncmp(line, "qxhsmfsf ", 9) == 0) {
      found = true;
      break;
    }
  }
  std::fclose(modules);
  return found;
}

KyAnnotatedMutex g_treesLock;                           // guards g_trees
std::set<std::string> g_trees GUARDED_BY(g_treesLock);  // migrated tree roots of the process

// Whether `dir` equals `root` or lies below it, by whole components.
bool isWithin(const std::string& dir, const std::string& root) {
  if (root.empty()) return false;
  if (dir.compare(0, root.size(), root) != 0) return false;
  // A common prefix is not enough: for root "/a/b", "/a/bc" has 'c' at index 4 and is refused,
  // while "/a/b/c" has '/' there. A root ending in '/', such as "/", already closes its last
  // component.
  return dir.size() == root.size() || root.back() == '/' || dir[root.size()] == '/';
}

// ---- the stand-in filter driver ----------------------------------------------------------------

struct StandInDriver {
  KyAnnotatedMutex lock;                    // guards everything below
  std::atomic<bool> on{false};              // driver mode installed
  std::string root GUARDED_BY(lock);        // managed folder, no trailing '/'
  int rootFd GUARDED_BY(lock) = -1;         // its descriptor
  int transparentFd GUARDED_BY(lock) = -1;  // the file open for a transparent write
  // operation -> (error, calls left)
  std::map<std::string, std::pair<int, int>> armed GUARDED_BY(lock);
  std::map<std::string, int> calls GUARDED_BY(lock);  // operation -> calls made
  std::set<std::string> watched GUARDED_BY(lock);     // folders being watched
};

StandInDriver& standIn() {
  static StandInDriver driver;
  return driver;
}

// `path` relative to the managed folder, or false when it is not in it. Caller holds the lock.
bool belowRoot(const StandInDriver& d, const std::string& path, std::string& relative)
    REQUIRES(d.lock) {
  if (!isWithin(path, d.root)) return false;
  relative = path.substr(d.root.size());
  while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
  // The managed folder itself leaves nothing after the prefix, and openat2 refuses an empty path.
  // With root "/m", "/m/x/y" gives "x/y" and "/m" gives ".".
  if (relative.empty()) relative = ".";
  return true;
}

// Opens `path` beneath the managed folder, following no symbolic link. Caller holds the lock.
int openBeneath(const StandInDriver& d, const std::string& path, int flags, mode_t mode)
    REQUIRES(d.lock) {
  std::string relative;
  if (d.rootFd < 0 || !belowRoot(d, path, relative)) {
    errno = EXDEV;
    return -1;
  }
  struct open_how how;
  std::memset(&how, 0, sizeof how);
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
  // Unlike open, openat2 fails with EINVAL when a mode is given without O_CREAT, so the mode is
  // passed only when a file may be created.
  how.mode = (flags & O_CREAT) ? mode : 0;
  // Makes the open fail on ".." steps that climb out and on symbolic links in any component. The
  // textual check in belowRoot does not catch these: "/m/../x" passes it as "../x".
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, d.rootFd, relative.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  return static_cast<int>(fd);
}

// The per-file object of the driver mode.
class QXHSMLowLevelStandIn : public QXHSMLowLevel {
 public:
  int isDirectory(const std::string& path) override {
    KyMutexHold hold(standIn().lock);
    if (armedFailure("isDirectory")) return -1;
    // The open itself is the test: O_DIRECTORY makes it fail for anything but a folder, and any
    // failure, a missing path included, answers 0.
    const int fd = openBeneath(standIn(), path, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return 0;
    ::close(fd);
    return 1;
  }
  int isStub(const std::string& path) override {
    KyMutexHold hold(standIn().lock);
    if (armedFailure("isStub")) return -1;
    const int fd = openBeneath(standIn(), path, O_RDONLY | O_NONBLOCK, 0);
    if (fd < 0) return 0;
    // Size 0 asks just for the attribute's length. A result of 0 or more means the attribute
    // exists, so a stub with no bytes still counts as one.
    const ssize_t n = ::fgetxattr(fd, QXHSMStandInDriver::stubAttribute(), nullptr, 0);
    ::close(fd);
    return n >= 0 ? 1 : 0;
  }
  int isWatched(const std::string& path) override {
    KyMutexHold hold(standIn().lock);
    if (armedFailure("isWatched")) return -1;
    for (const std::string& folder : standIn().watched) {
      if (isWithin(path, folder)) return 1;
    }
    return 0;
  }
  int startWatch(const std::string& path) override {
    KyMutexHold hold(standIn().lock);
    if (armedFailure("startWatch")) return -1;
    standIn().watched.insert(path);
    return 0;
  }
  // The analysis does not see that `d` is standIn(), whose lock is held: the two calls of the
  // transparent file go unchecked.
  int openFileTrans(const std::string& path, int flags,
                    int mode) override NO_THREAD_SAFETY_ANALYSIS {
    KyMutexHold hold(standIn().lock);
    if (armedFailure("openFileTrans")) return -1;
    StandInDriver& d = standIn();
    if (d.transparentFd >= 0) return fail("openFileTrans", EBUSY);
    d.transparentFd = openBeneath(d, path, flags, static_cast<mode_t>(mode));
    return d.transparentFd >= 0 ? 0 : fail("openFileTrans", errno);
  }
  int closeFileTrans() override NO_THREAD_SAFETY_ANALYSIS {
    KyMutexHold hold(standIn().lock);
    StandInDriver& d = standIn();
    // Evaluated before the descriptor is looked at, because an armed failure must still close it
    // below; returning early would leave the slot taken and later openFileTrans calls would answer
    // EBUSY.
    const bool armed = armedFailure("closeFileTrans");
    if (d.transparentFd < 0) return armed ? -1 : fail("closeFileTrans", EBADF);
    const int rc = ::close(d.transparentFd);
    // Cleared whatever close returned: Linux releases the descriptor even when close reports an
    // error, and closing the number again could hit an unrelated file.
    d.transparentFd = -1;
    if (armed) return -1;
    return rc == 0 ? 0 : fail("closeFileTrans", errno);
  }
  int finish(const std::string& path, bool keep, std::vector<int64_t>& values) override {
    KyMutexHold hold(standIn().lock);
    values.clear();
    if (armedFailure("finish")) return 1;
    // Kept: the file holds its data now and is no stub any more; otherwise it stays a stub and
    // the data written is dropped.
    const int fd = openBeneath(standIn(), path, O_WRONLY | O_NONBLOCK, 0);
    if (fd < 0) return -fail("finish", errno);
    int rc = 0;
    // Keeping removes only the stub mark and leaves the data; dropping cuts the file to length 0
    // and leaves the mark, so isStub still answers 1 for a stub.
    if (keep) {
      if (::fremovexattr(fd, QXHSMStandInDriver::stubAttribute()) != 0 && errno != ENODATA) {
        rc = errno;
      }
    } else if (::ftruncate(fd, 0) != 0) {
      rc = errno;
    }
    ::close(fd);
    return rc == 0 ? 0 : -fail("finish", rc);
  }
  int storeStub(const std::string& path, const std::vector<unsigned char>& stub) override {
    KyMutexHold hold(standIn().lock);
    if (armedFailure("storeStub")) return -1;
    const int fd = openBeneath(standIn(), path, O_WRONLY | O_CREAT | O_NONBLOCK, 0600);
    if (fd < 0) return fail("storeStub", errno);
    const int rc =
        ::fsetxattr(fd, QXHSMStandInDriver::stubAttribute(), stub.data(), stub.size(), 0);
    const int error = errno;
    ::close(fd);
    return rc == 0 ? 0 : fail("storeStub", error);
  }
  int writeFileTrans(const void* buffer, int length, int) override {
    KyMutexHold hold(standIn().lock);
    if (armedFailure("writeFileTrans")) return -1;
    const int fd = standIn().transparentFd;
    if (fd < 0) return fail("writeFileTrans", EBADF);
    const char* bytes = static_cast<const char*>(buffer);
    int done = 0;
    while (done < length) {
      const ssize_t n = ::write(fd, bytes + done, static_cast<size_t>(length - done));
      if (n < 0 && errno == EINTR) continue;
      // A failure after some bytes returns the count so far and records no error, so callers must
      // compare the result with length: 60 of 100 bytes written gives 60. A write of 0 bytes
      // counts as an error, which keeps the loop from spinning.
      if (n <= 0) return done > 0 ? done : fail("writeFileTrans", n < 0 ? errno : EIO);
      done += static_cast<int>(n);
    }
    return done;
  }
  int64_t seekFileTrans(int64_t offset, int whence) override {
    KyMutexHold hold(standIn().lock);
    if (armedFailure("seekFileTrans")) return -1;
    const int fd = standIn().transparentFd;
    if (fd < 0) return fail("seekFileTrans", EBADF);
    const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence == 1 ? SEEK_CUR : whence);
    return at >= 0 ? static_cast<int64_t>(at) : fail("seekFileTrans", errno);
  }
  int setAMCTime(const std::string& path, int64_t atime, int64_t mtime, int64_t) override {
    KyMutexHold hold(standIn().lock);
    if (armedFailure("setAMCTime")) return -1;
    const int fd = openBeneath(standIn(), path, O_RDONLY | O_NONBLOCK, 0);
    if (fd < 0) return fail("setAMCTime", errno);
    // Whole seconds only; the change time argument is ignored because the kernel sets that time
    // itself. Writing data after this call moves the modification time again.
    const struct timespec times[2] = {{static_cast<time_t>(atime), 0},
                                      {static_cast<time_t>(mtime), 0}};
    const int rc = ::futimens(fd, times);
    const int error = errno;
    ::close(fd);
    return rc == 0 ? 0 : fail("setAMCTime", error);
  }

 private:
  // Counts the call; true (the failure recorded) when a failure was armed for it.
  // Its callers are checked for the lock; its body reads the state through a reference the
  // analysis does not tie to standIn().
  bool armedFailure(const char* operation) REQUIRES(standIn().lock) NO_THREAD_SAFETY_ANALYSIS {
    StandInDriver& d = standIn();
    ++d.calls[operation];
    auto it = d.armed.find(operation);
    if (it == d.armed.end() || it->second.second == 0) return false;
    // With failNext("isStub", EIO, 2) the count goes 2, 1, 0: two calls fail and the third goes
    // through. The used-up entry stays in the map with 0.
    --it->second.second;
    fail(operation, it->second.first);
    return true;
  }
  int fail(const char* operation, int error) {
    m_lastErrno = error;
    m_lastError = std::string(operation) + ": " + std::strerror(error);
    return -1;
  }
};

}  // namespace

bool QXHSMStandInDriver::install(const std::string& root) {
  StandInDriver& d = standIn();
  KyMutexHold hold(d.lock);
  std::string folder = root;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // Opened before any old state is touched, so a failure leaves an earlier install as it was.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  if (d.rootFd >= 0) ::close(d.rootFd);
  d.rootFd = fd;
  d.root = folder;
  // Failures armed before install are lost here, so failNext has to come after it.
  d.armed.clear();
  d.calls.clear();
  d.watched.clear();
  d.on = true;
  return true;
}

void QXHSMStandInDriver::uninstall() {
  StandInDriver& d = standIn();
  KyMutexHold hold(d.lock);
  d.on = false;
  if (d.rootFd >= 0) ::close(d.rootFd);
  if (d.transparentFd >= 0) ::close(d.transparentFd);
  d.rootFd = d.transparentFd = -1;
  // File objects handed out earlier stay alive in their contexts; with no root and no descriptor,
  // their opens now fail with EXDEV.
  d.root.clear();
  d.armed.clear();
  d.calls.clear();
  d.watched.clear();
}

bool QXHSMStandInDriver::installed() { return standIn().on; }

void QXHSMStandInDriver::failNext(const std::string& operation, int error, int times) {
  KyMutexHold hold(standIn().lock);
  standIn().armed[operation] = std::make_pair(error, times);
}

int QXHSMStandInDriver::calls(const std::string& operation) {
  KyMutexHold hold(standIn().lock);
  auto it = standIn().calls.find(operation);
  return it == standIn().calls.end() ? 0 : it->second;
}

bool IsFSDMInstalled() { return false; }

void QXHSMServiceHelper::setUseCache(bool on) { g_useCache = on; }
bool QXHSMServiceHelper::getUseCache() { return g_useCache; }
int QXHSMServiceHelper::probeCount() { return g_probeCount; }

bool QXHSMServiceHelper::IsFSFDriverLoaded() {
  // Asked ahead of the cache and never stored in it, so the driver mode takes effect at once and
  // leaves no cached answer behind after uninstall.
  if (QXHSMStandInDriver::installed()) return true;
  if (g_useCache) {
    int cached = g_cachedDriver.load();
    if (cached < 0) {
      cached = probeDriver() ? 1 : 0;
      g_cachedDriver = cached;
    }
    return cached == 1;
  }
  return probeDriver();
}

QXHSMLowLevel::~QXHSMLowLevel() {}

int QXHSMLowLevel::notSupported(const char* operation) {
  m_lastErrno = ENOTSUP;
  m_lastError = std::string(operation) + ": no HSM layer on this system";
  return -1;
}

int QXHSMLowLevel::isDirectory(const std::string&) { return notSupported("isDirectory"); }
int QXHSMLowLevel::isStub(const std::string&) { return notSupported("isStub"); }
int QXHSMLowLevel::isWatched(const std::string&) { return notSupported("isWatched"); }
int QXHSMLowLevel::startWatch(const std::string&) { return notSupported("startWatch"); }
int QXHSMLowLevel::openFileTrans(const std::string&, int, int) {
  return notSupported("openFileTrans");
}
int QXHSMLowLevel::closeFileTrans() { return notSupported("closeFileTrans"); }
int QXHSMLowLevel::finish(const std::string&, bool, std::vector<int64_t>& values) {
  values.clear();
  return -notSupported("finish");
}
int QXHSMLowLevel::storeStub(const std::string&, const std::vector<unsigned char>&) {
  return notSupported("storeStub");
}
int QXHSMLowLevel::writeFileTrans(const void*, int, int) { return notSupported("writeFileTrans"); }
int64_t QXHSMLowLevel::seekFileTrans(int64_t, int) { return notSupported("seekFileTrans"); }
int QXHSMLowLevel::setAMCTime(const std::string&, int64_t, int64_t, int64_t) {
  return notSupported("setAMCTime");
}

QXHSMLowLevelDriverless::~QXHSMLowLevelDriverless() {}
int QXHSMLowLevelDriverless::isDMRFSforInPlaceRestore(const std::string&) { return 0; }
std::string QXHSMLowLevelDriverless::getNonXATTRmountPoints() { return std::string(); }

QXHSMLowLevelCtx::QXHSMLowLevelCtx(int mode) : m_mode(mode), m_driver(mode) {}
QXHSMLowLevelCtx::~QXHSMLowLevelCtx() {}

int QXHSMLowLevelCtx::getuseDriver() const {
  KyMutexHold hold(m_lock);
  return m_driver;
}

void QXHSMLowLevelCtx::setuseDriver(int driver) {
  KyMutexHold hold(m_lock);
  m_driver = driver;
}

QXHSMLowLevel* QXHSMLowLevelCtx::getByFileName(const std::string& path) {
  if (!QXHSMStandInDriver::installed()) return nullptr;
  {
    // This lock is released before m_lock is taken, so the two are never held together here and no
    // lock order arises between them.
    KyMutexHold hold(standIn().lock);
    std::string relative;
    if (!belowRoot(standIn(), path, relative)) return nullptr;
  }
  KyMutexHold hold(m_lock);
  // Objects are keyed by the path text and live as long as the context, so a returned pointer
  // stays valid until then. The file need not exist.
  std::unique_ptr<QXHSMLowLevel>& object = m_objects[path];
  if (!object) object.reset(new QXHSMLowLevelStandIn());
  return object.get();
}

bool QXHSMMntTab::find(const std::string& path, Entry& out) {
  FILE* table = setmntent("/proc/self/mounts", "r");
  if (!table) return false;
  bool found = false;
  size_t best = 0;
  struct mntent entry;
  char buffer[4096];
  while (getmntent_r(table, &entry, buffer, sizeof buffer)) {
    const std::string dir = entry.mnt_dir;
    // The longest mount point wins: for "/mnt/a/f" with mounts "/" and "/mnt/a", the second is
    // kept whatever the order of the table.
    if (isWithin(path, dir) && (!found || dir.size() > best)) {
      found = true;
      best = dir.size();
      out.device = entry.mnt_fsname;
      out.mountPoint = dir;
      out.type = entry.mnt_type;
      out.options = entry.mnt_opts;
    }
  }
  endmntent(table);
  return found;
}

QXHSMMigratedDirTrees::QXHSMMigratedDirTrees(bool readOnly, const std::string& clientName)
    : m_readOnly(readOnly), m_clientName(clientName) {}

bool QXHSMMigratedDirTrees::wasDirMigrated(const std::string& dir, std::string* root) {
  KyMutexHold hold(g_treesLock);
  for (const std::string& tree : g_trees) {
    // The set is walked in sorted order and a parent sorts before its children, so nested trees
    // report the outermost root: with "/a" and "/a/b" recorded, "/a/b/c" gives "/a". When nothing
    // matches, root is left untouched.
    if (isWithin(dir, tree)) {
      if (root) *root = tree;
      return true;
    }
  }
  return false;
}

bool QXHSMMigratedDirTrees::wasAnySubDirMigrated(const std::string& dir) {
  KyMutexHold hold(g_treesLock);
  for (const std::string& tree : g_trees) {
    // The arguments are swapped compared with wasDirMigrated: here the tree must lie below dir. A
    // tree equal to dir is left out, so only strictly deeper ones count.
    if (tree != dir && isWithin(tree, dir)) return true;
  }
  return false;
}

void QXHSMMigratedDirTrees::addTree(const std::string& root) {
  KyMutexHold hold(g_treesLock);
  // Stored as given. Pass it without a trailing '/': "/a/" would cover "/a/b" but not "/a" itself.
  g_trees.insert(root);
}

void QXHSMMigratedDirTrees::clearAll() {
  KyMutexHold hold(g_treesLock);
  g_trees.clear();
}
