/*
 * Creates and checks folders and files that other users of the machine must not be able to alter
 * or redirect. kyMakePrivateDirectories walks a path from the top, making what is absent and
 * passing what it finds to trustedAncestor; the last folder must then meet the stricter
 * privateFolder. The checks read ownership and mode bits against the effective user and put the
 * first reason for refusal into `why`, which may be null.
 */
#include "settings/KyPrivatePath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Reads errno, so it must run before any other call that could change it.
std::string errnoText(const std::string& call, const std::string& path) {
  return call + "(" + path + "): " + std::strerror(errno);
}

// An existing ancestor: a folder of root or ours; writable by others only with the sticky bit.
// A link on the way is followed only when root or we made it (as /var/run is): one that another
// user planted in a shared folder could lead anywhere.
bool trustedAncestor(const std::string& path, std::string* why) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (why) *why = errnoText("lstat", path);
    return false;
  }
  if (S_ISLNK(st.st_mode) && st.st_uid != 0 && st.st_uid != ::geteuid()) {
    if (why) *why = path + " is a link of another user";
    return false;
  }
  // lstat above described the link itself; stat now describes what it leads to, so the remaining
  // tests apply to the real folder.
  if (::stat(path.c_str(), &st) != 0) {
    if (why) *why = errnoText("stat", path);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (why) *why = path + " is not a folder";
    return false;
  }
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    if (why) *why = path + " belongs to another user";
    return false;
  }
  // With the sticky bit, others may add entries but not rename or delete ours: 01777 passes, while
  // 0777 and 0775 fail.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX)) {
    if (why) *why = path + " may be changed by others";
    return false;
  }
  return true;
}

// The folder itself: a real folder (no link), ours, writable by nobody else.
bool privateFolder(const std::string& path, std::string* why) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (why) *why = errnoText("lstat", path);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (why) *why = path + " is not a folder (a link is not followed)";
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    if (why) *why = path + " belongs to another user";
    return false;
  }
  // The sticky bit does not help here, since others could still add files: 0755 passes, 0775 and
  // 01777 fail.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    if (why) *why = path + " may be written by others";
    return false;
  }
  return true;
}

}  // namespace

bool kyMakePrivateDirectories(const std::string& path, std::string* why) {
  if (path.empty()) {
    if (why) *why = "no folder given";
    return false;
  }
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // The search starts at 1 to skip a leading slash: "/var/tmp/ky/" gives "/var", "/var/tmp", then
  // "/var/tmp/ky" as the leaf.
  for (std::size_t slash = trimmed.find('/', 1);; slash = trimmed.find('/', slash + 1)) {
    const bool leaf = slash == std::string::npos;
    const std::string prefix = leaf ? trimmed : trimmed.substr(0, slash);
    if (prefix.empty()) continue;
    // Trying mkdir first leaves no gap between a test and the creation; EEXIST then means that the
    // entry needs checking.
    if (::mkdir(prefix.c_str(), 0700) != 0) {
      if (errno != EEXIST) {
        if (why) *why = errnoText("mkdir", prefix);
        return false;
      }
      if (!leaf && !trustedAncestor(prefix, why)) return false;
    }
    if (leaf) break;
  }
  return privateFolder(trimmed, why);
}

std::FILE* kyOpenPrivateFile(const std::string& path, bool exclusive, bool readToo) {
  int flags = (readToo ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
  if (exclusive) flags |= O_EXCL;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, readToo ? "w+" : "w");
  if (!file) {
    // close may change errno, and the caller is to see the reason fdopen failed.
    const int err = errno;
    ::close(fd);
    errno = err;
  }
  return file;
}

bool kyIsTrustedMarkerFile(const std::string& path) {
  struct stat st {};
  // lstat does not follow a link, so a link fails the regular-file test whatever it points to.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  return (st.st_mode & S_IWOTH) == 0;
}
