// StaticUtils: folder chains, the data-file opens with their one retry, and the access test.
#include "StaticUtils.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>

#include "fs/KyRestoreFs.h"
#include "fs/TempFsUTF.h"

extern bool g_preserveOwnership;
extern std::map<std::string, bool> g_dirMap;
extern struct passwd uPwd;
extern std::string uName;

namespace {

// Whether `path` leads to a folder by the restore's walk rules (folders, and links that were on
// the destination before the restore, never one the restore made).
bool reachesFolder(const std::string& path) {
  std::string leaf;
  const int fd = KyRestoreFs::openParent((path + "/.").c_str(), leaf, false, nullptr);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// A folder this restore made: remembered for the ownership pass, and given to the restore user.
void recordCreated(const char* path) {
  if (g_preserveOwnership) g_dirMap.insert(std::make_pair(std::string(path), true));
  if (!uName.empty()) (void)KyRestoreFs::chown(path, uPwd.pw_uid, uPwd.pw_gid);
}

// The two attempts of the data-file opens: after ENOENT the parent of `path` is made once.
bool openWithOneRetry(const char* path, int flags, int* descriptor) {
  *descriptor = KyRestoreFs::open(path, flags, 0600);
  if (*descriptor >= 0) return true;
  if (errno != ENOENT) return false;
  std::string parent(path);
  const std::string::size_type slash = parent.find_last_of('/');
  if (slash == std::string::npos) {
    errno = ENOENT;
    return false;
  }
  parent.resize(slash);
  if (!parent.empty()) (void)StaticUtils::createDirsIteratively(&parent[0]);
  *descriptor = KyRestoreFs::open(path, flags, 0600);
  return *descriptor >= 0;
}

}  // namespace

int StaticUtils::createDirsIteratively(char* path) {
  if (path == nullptr || *path == '\0') return 0;
  const size_t length = std::strlen(path);
  size_t end = length;  // the walk stands at path[0, end)
  // Every return puts the separators back, so the caller's text is unchanged.
  auto finish = [&](int result) {
    for (size_t i = end; i < length; ++i) {
      if (path[i] == '\0') path[i] = '/';
    }
    return result;
  };
  // Walk up to the deepest folder that exists.
  for (;;) {
    if (KyRestoreFs::mkdir(path, 0700) == 0) {
      recordCreated(path);
      if (end == length) return finish(1);
      break;
    }
    int error = errno;
    struct stat st;
    if (error != EEXIST && KyRestoreFs::lstat(path, &st) == 0) error = EEXIST;
    if (error == EEXIST) {
      if (!reachesFolder(path)) return finish(0);
      if (end == length) return finish(1);
      break;
    }
    if (error != ENOENT) return finish(0);
    char* slash = nullptr;
    for (size_t i = end; i > 0; --i) {
      if (path[i - 1] == '/') {
        slash = path + i - 1;
        break;
      }
    }
    if (slash == nullptr || slash == path) return finish(0);
    *slash = '\0';
    end = static_cast<size_t>(slash - path);
  }
  // Walk down, making each missing component.
  while (end < length) {
    path[end] = '/';
    size_t next = end + 1;
    while (next < length && path[next] != '/' && path[next] != '\0') ++next;
    const bool last = next >= length;
    if (!last) path[next] = '\0';
    end = next;
    if (KyRestoreFs::mkdir(path, 0700) == 0) {
      recordCreated(path);
    } else if (errno != EEXIST || !reachesFolder(path)) {
      return finish(0);
    }
  }
  return finish(1);
}

int StaticUtils::openRestoreDirectory(char* path) { return createDirsIteratively(path); }

bool StaticUtils::openRestoreFile(const char* path, int* descriptor) {
  if (path == nullptr) {
    *descriptor = -1;
    errno = EINVAL;
    return false;
  }
  return openWithOneRetry(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY, descriptor);
}

bool StaticUtils::openImageRestoreFile(char* path, int* descriptor, bool sync) {
  if (path == nullptr) {
    *descriptor = -1;
    errno = EINVAL;
    return false;
  }
  return openWithOneRetry(path, O_WRONLY | O_CREAT | (sync ? O_DSYNC : 0), descriptor);
}

bool StaticUtils::isAccessDenied(char* path) {
  if (path == nullptr || *path == '\0') return true;
  std::string copy(path);
  if (copy.size() > 1 && copy.back() == '/') copy.pop_back();
  while (access_utf(copy.c_str(), F_OK) != 0) {
    const std::string::size_type slash = copy.find_last_of('/');
    if (slash == std::string::npos || copy == "/") break;
    copy.resize(slash == 0 ? 1 : slash);
  }
  struct stat st;
  if (stat_utf(copy.c_str(), &st) != 0) return true;
  const int wanted = S_ISDIR(st.st_mode) ? (W_OK | X_OK) : W_OK;
  return access_utf(copy.c_str(), wanted) != 0;
}
