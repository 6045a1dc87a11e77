#include "hsm/QXHSM.h"

#include <errno.h>
#include <mntent.h>

#include <atomic>
#include <cstdio>
#include <cstring>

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
    if (std::strncmp(line, "qxhsmfsf ", 9) == 0) {
      found = true;
      break;
    }
  }
  std::fclose(modules);
  return found;
}

std::mutex g_treesLock;         // guards g_trees
std::set<std::string> g_trees;  // migrated tree roots of the process

// Whether `dir` equals `root` or lies below it, by whole components.
bool isWithin(const std::string& dir, const std::string& root) {
  if (root.empty()) return false;
  if (dir.compare(0, root.size(), root) != 0) return false;
  return dir.size() == root.size() || root.back() == '/' || dir[root.size()] == '/';
}

}  // namespace

bool IsFSDMInstalled() { return false; }

void QXHSMServiceHelper::setUseCache(bool on) { g_useCache = on; }
bool QXHSMServiceHelper::getUseCache() { return g_useCache; }
int QXHSMServiceHelper::probeCount() { return g_probeCount; }

bool QXHSMServiceHelper::IsFSFDriverLoaded() {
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
  std::lock_guard<std::mutex> hold(m_lock);
  return m_driver;
}

void QXHSMLowLevelCtx::setuseDriver(int driver) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_driver = driver;
}

QXHSMLowLevel* QXHSMLowLevelCtx::getByFileName(const std::string&) { return nullptr; }

bool QXHSMMntTab::find(const std::string& path, Entry& out) {
  FILE* table = setmntent("/proc/self/mounts", "r");
  if (!table) return false;
  bool found = false;
  size_t best = 0;
  struct mntent entry;
  char buffer[4096];
  while (getmntent_r(table, &entry, buffer, sizeof buffer)) {
    const std::string dir = entry.mnt_dir;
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
  std::lock_guard<std::mutex> hold(g_treesLock);
  for (const std::string& tree : g_trees) {
    if (isWithin(dir, tree)) {
      if (root) *root = tree;
      return true;
    }
  }
  return false;
}

bool QXHSMMigratedDirTrees::wasAnySubDirMigrated(const std::string& dir) {
  std::lock_guard<std::mutex> hold(g_treesLock);
  for (const std::string& tree : g_trees) {
    if (tree != dir && isWithin(tree, dir)) return true;
  }
  return false;
}

void QXHSMMigratedDirTrees::addTree(const std::string& root) {
  std::lock_guard<std::mutex> hold(g_treesLock);
  g_trees.insert(root);
}

void QXHSMMigratedDirTrees::clearAll() {
  std::lock_guard<std::mutex> hold(g_treesLock);
  g_trees.clear();
}
