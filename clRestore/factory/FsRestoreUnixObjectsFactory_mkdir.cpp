// FsRestoreUnixObjectsFactory: directory-creation levels and the permissions of the parent
// directories that a restore creates.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "FSRRecords.h"
#include "FclRestoreCodes.h"
#include "FsRestorePaths.h"
#include "FsRestoreUnixObjectsFactory.h"
#include "foundation/FXPath.h"
#include "fs/KyRestoreFs.h"
#include "log/LogWriter.h"

namespace {

using FsRestorePaths::joinPaths;

constexpr char kSeparator = '/';
constexpr const char* kPhotoSource = "/%Photo%/";

// The file-system calls of this file, in one place.
namespace fs {

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// An open directory descriptor, closed on scope exit.
class Dir {
 public:
  explicit Dir(int fd) : m_fd(fd) {}
  ~Dir() {
    if (m_fd >= 0) {
      ::close(m_fd);
    }
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  int fd() const { return m_fd; }
  void reset(int fd) {
    if (m_fd >= 0) {
      ::close(m_fd);
    }
    m_fd = fd;
  }

 private:
  int m_fd;  // the descriptor, -1 when none
};

// Out of place, a folder below the destination is opened beneath the destination's descriptor:
// its path may lead elsewhere by now.
int openDirectory(const std::string& path) { return KyRestoreFs::openDirectory(path.c_str()); }

// Opens `name` below `parent` without following a symbolic link in its place.
int openChildDirectory(int parent, const std::string& name) {
  int fd;
  do {
    fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

void setModeAndOwner(int fd, mode_t mode, uid_t uid, gid_t gid) {
  // Results are ignored: a directory that cannot be changed keeps what it has.
  (void)::fchmod(fd, mode);
  (void)::fchown(fd, uid, gid);
}

}  // namespace fs

// `path` without trailing '/', except that the root stays "/".
std::string trimTrailingSeparators(std::string path) {
  while (path.size() > 1 && path.back() == kSeparator) {
    path.pop_back();
  }
  return path;
}

// Parent and name of a path (trailing '/' ignored); false when it has no '/'.
bool splitParentPath(const std::string& path, std::string& parent, std::string& name) {
  const std::string trimmed = trimTrailingSeparators(path);
  const size_t last = trimmed.rfind(kSeparator);
  if (last == std::string::npos) {
    return false;
  }
  parent = last == 0 ? std::string("/") : trimmed.substr(0, last);
  name = trimmed.substr(last + 1);
  return true;
}

// The name of a path (trailing '/' ignored), as splitParentPath gives it, without a copy; false
// when it has no '/'.
bool lastComponentOf(std::string_view path, std::string_view& name) {
  while (path.size() > 1 && path.back() == kSeparator) path.remove_suffix(1);
  const size_t last = path.rfind(kSeparator);
  if (last == std::string_view::npos) return false;
  name = path.substr(last + 1);
  return true;
}

// Whether `ancestor` is `path` or one of its ancestors by whole components.
bool isAncestorOf(const std::string& ancestor, const std::string& path) {
  const std::string root = trimTrailingSeparators(ancestor);
  if (root == "/") {
    return !path.empty() && path[0] == kSeparator;
  }
  return path.compare(0, root.size(), root) == 0 &&
         (path.size() == root.size() || path[root.size()] == kSeparator);
}

std::string replaceAll(std::string text, const std::string& what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

}  // namespace

void FsRestoreUnixObjectsFactory::calculateMkdirLevel() {
  if (getOptions() & kOptNdmp) {
    KY_LOG(0, 0, "Skipping calculateMkdirLevel for NDMP restores");
    return;
  }
  const std::string dest = trimTrailingSeparators(getDestDir() != nullptr ? getDestDir() : "");
  // The root as destination joins like any other folder; only "" means in place.
  const bool inPlace = dest.empty();
  m_mkdirLevels.assign(m_numSrcPaths > 0 ? m_numSrcPaths : 0, 0);
  const std::vector<std::pair<std::string, long long>> sources = sourcePathsCopy();
  for (int i = 0; i < static_cast<int>(sources.size()); ++i) {
    m_srcPathPermissions[i] = PathPermissions_info();
    const char* sourcePath = sources[i].first.c_str();
    std::string source;
    convertWindowsPathToUnixPath(sourcePath, source);
    if (source.empty()) {
      source = "/";
    }
    if (source.back() != kSeparator) {
      source += kSeparator;
    }

    // The strip position: one '/' further per strip level.
    size_t position = 0;
    bool none = false;
    const long long stripLevel = sources[i].second;
    for (long long level = 0; level < stripLevel; ++level) {
      ++position;
      if (position >= source.size()) {
        none = true;
        break;
      }
      position = source.find(kSeparator, position);
      if (position == std::string::npos) {
        none = true;
        break;
      }
    }
    if (none && source[0] == kSeparator) {
      position = 1;
      none = false;
    }

    std::string top;
    if (inPlace) {
      top = none ? source : source.substr(0, position);
    } else if (!none && position < source.size()) {
      if (source == kPhotoSource) {
        // The photo library keeps its whole marker folder below the destination.
        top = dest;
        FXPath::Append(top, source);
      } else {
        // Joined with one separator: the text after a strip position of 1 has none of its own.
        top = joinPaths(dest, source.substr(position));
      }
    } else {
      top = dest;
    }
    if (top.size() > 1) {
      top = trimTrailingSeparators(top);
      if (top != "/") {
        top += kSeparator;
      }
    }

    int level = 0;
    for (size_t at = 1; at < top.size(); ++at) {
      if (top[at] != kSeparator) {
        continue;
      }
      if (!fs::exists(top.substr(0, at))) {
        break;
      }
      ++level;
    }
    m_mkdirLevels[i] = level;
    KY_LOG(2, 0, "dest path :%s: srcPath :%s: topLevelDestPath :%s: mkdirLevel=%d, srcPathIdx =%d",
           dest.c_str(), sourcePath, top.c_str(), level, i);
    m_topLevelDestPaths.push_back(top);

    if (m_owner != nullptr && !(getOptions() & kOptDestinationGiven) &&
        ownerIsPersonalWorkstationCrossMachine()) {
      uid_t uid = 0;
      gid_t gid = 0;
      ownerGetUIDGIDForDestDir(top, uid, gid);
    }
  }
}

bool FsRestoreUnixObjectsFactory::isDirectChildDir(const char* toPath,
                                                   std::string& topLevelDestPath, int& srcPathIdx) {
  return isDirectChildDir(toPath, topLevelDestPath, srcPathIdx, toPath);
}

bool FsRestoreUnixObjectsFactory::isDirectChildDir(const char* toPath,
                                                   std::string& topLevelDestPath, int& srcPathIdx,
                                                   const char* toPathPhys) {
  // A file is passed with a trailing '/' and matches at level 1; a directory at level 2.
  const char* given = toPath != nullptr ? toPath : "";
  while (given[0] == kSeparator && given[1] == kSeparator) ++given;
  const size_t givenLength = std::strlen(given);
  const int matchLevel = givenLength >= 2 && given[givenLength - 1] == kSeparator ? 1 : 2;

  // Each source path's top folder is settled once per level; once all of them are (and this is
  // no iPhoto restore, which answers every item), no entry is left to match: nothing is copied
  // or spelled for the later items.
  if (!ownerIsIphotoFileRestore()) {
    const int count = sourcePathCount();
    bool open = false;
    for (int i = 0; i < count && !open; ++i) {
      const auto known = m_srcPathPermissions.find(i);
      open = known == m_srcPathPermissions.end() || (known->second.processed ? 1 : 0) < matchLevel;
    }
    if (!open) {
      srcPathIdx = count;
      KY_LOG(30, 0, "target path :%s: belongs to :%s: but not a direct child",
             toPathPhys != nullptr ? toPathPhys : given, topLevelDestPath.c_str());
      return false;
    }
  }

  // The two paths go into strings kept between calls (their room kept): no allocation a call.
  std::string& target = m_childTarget;
  std::string& physical = m_childPhysical;
  target.assign(given);
  physical.assign(toPathPhys != nullptr ? toPathPhys : (toPath != nullptr ? toPath : ""));
  KY_LOG(5, 0, "isDirectChildDir called with csToPath [%s] csToPathPhys [%s] topLevelDestPath [%s]",
         target.c_str(), physical.c_str(), topLevelDestPath.c_str());
  if (matchLevel == 1) target.pop_back();
  if (physical.size() >= 2 && physical.back() == kSeparator) {
    physical.pop_back();
  }

  if (ownerIsIphotoFileRestore()) {
    std::string parent;
    std::string name;
    if (!splitParentPath(target, parent, name)) {
      parent.clear();
    }
    topLevelDestPath = parent;
    KY_LOG(7, 0, "strParentOfToPath %s, strNameofToPath %s", parent.c_str(), name.c_str());
    srcPathIdx = 0;
    return true;
  }

  const unsigned long appType = ownerGetAppType();
  const char* dest = getDestDir() != nullptr ? getDestDir() : "";
  const int count = sourcePathCount();
  for (srcPathIdx = 0; srcPathIdx < count; ++srcPathIdx) {
    long long stripLevel = 0;
    if (!sourcePathAt(srcPathIdx, m_sourceAsked, stripLevel)) break;
    PathPermissions_info& entry = m_srcPathPermissions[srcPathIdx];
    if ((entry.processed ? 1 : 0) >= matchLevel) {
      continue;
    }
    const PathPermissions_info::TopFolder& top =
        topFolderOf(entry, m_sourceAsked, stripLevel, dest, appType);
    const std::string& source = top.source;
    const std::string& stripped = entry.strippedPath;
    topLevelDestPath = top.candidate;
    KY_LOG(30, 0,
           "dest path :%s:%d srcPath :%s: strippedPath:%s: topLevelDestPath:%s: toPath:%s: "
           "toPathPhys:%s:",
           dest, srcPathIdx, source.c_str(), stripped.c_str(), top.candidate.c_str(),
           target.c_str(), physical.c_str());

    bool qualified = false;
    if (source == "/") {
      qualified = true;
    } else {
      std::string_view sourceName;
      std::string_view targetName;
      if (lastComponentOf(source, sourceName) && lastComponentOf(target, targetName)) {
        if (sourceName == targetName) {
          qualified = true;
        } else if (ownerIsCacheDBRestore() && stripLevel <= 3 && isAncestorOf(source, target)) {
          KY_LOG(4, 0, "Cache FORCING FAKE MATCH source [%s] ToPath [%s] striplevel %d",
                 source.c_str(), target.c_str(), static_cast<int>(stripLevel));
          qualified = true;
        }
        KY_LOG(4, 0, "strNameOfSrc = %.*s, strNameofToPath = %.*s",
               static_cast<int>(sourceName.size()), sourceName.data(),
               static_cast<int>(targetName.size()), targetName.data());
      }
      KY_LOG(4, 0, "checkSourceQualified = %d", qualified ? 1 : 0);
    }
    if (appType == 106) {
      target = replaceAll(target, "//", "/");
    }

    const std::string& candidate = top.candidate;
    if (physical.size() > candidate.size() &&
        physical.compare(0, candidate.size(), candidate) == 0 && qualified) {
      const size_t restStart = candidate.size() + 1;
      if (restStart < physical.size() &&
          physical.find(kSeparator, restStart) != std::string::npos) {
        break;  // below the top-level directory, but not a direct child
      }
      KY_LOG(2, 0, "target path :%s: belongs to :%s: and it is direct child, set processed=%d",
             physical.c_str(), candidate.c_str(), matchLevel);
      entry.processed = true;
      return true;
    }
    if (physical == candidate && matchLevel == 1) {
      const size_t lastSeparator = candidate.rfind(kSeparator);
      topLevelDestPath = lastSeparator != std::string::npos && lastSeparator > 1
                             ? candidate.substr(0, lastSeparator)
                             : candidate;
      KY_LOG(30, 0,
             "target path :%s: is file and belongs to :%s: and as direct child, set processed=%d",
             physical.c_str(), topLevelDestPath.c_str(), matchLevel);
      entry.processed = true;
      return true;
    }
  }
  KY_LOG(30, 0, "target path :%s: belongs to :%s: but not a direct child", physical.c_str(),
         topLevelDestPath.c_str());
  return false;
}

const FsRestoreUnixObjectsFactory::PathPermissions_info::TopFolder&
FsRestoreUnixObjectsFactory::topFolderOf(PathPermissions_info& entry, const std::string& rawSource,
                                         long long stripLevel, const char* rawDest,
                                         unsigned long appType) {
  PathPermissions_info::TopFolder& top = entry.top;
  const unsigned long options = getOptions();
  if (top.known && top.stripLevel == stripLevel && top.appType == appType &&
      top.options == options && top.rawSource == rawSource && top.rawDest == rawDest) {
    return top;
  }
  std::string source;
  convertWindowsPathToUnixPath(rawSource.c_str(), source);
  if (appType == 106) {
    const size_t first = source.find(kSeparator);
    const size_t second =
        first == std::string::npos ? std::string::npos : source.find(kSeparator, first + 1);
    if (second != std::string::npos) {
      source = source.substr(second);
    }
  }
  if (entry.strippedPath.empty()) {
    std::string withSeparator = source;
    if (withSeparator.empty() || withSeparator.back() != kSeparator) {
      withSeparator += kSeparator;
    }
    size_t position = 0;
    for (long long level = 0; level < stripLevel && position != std::string::npos; ++level) {
      position = withSeparator.find(kSeparator, position + 1);
    }
    entry.strippedPath =
        position == std::string::npos ? std::string("/") : withSeparator.substr(position);
  }
  const std::string& stripped = entry.strippedPath;
  const std::string dest = trimTrailingSeparators(rawDest);
  std::string candidate = dest.empty() ? source : joinPaths(dest, stripped);
  if (stripped != "/" && candidate != "/") {
    candidate = trimTrailingSeparators(candidate);
  }
  const size_t last = candidate.rfind(kSeparator);
  if (last != std::string::npos && last > 0) {
    candidate = candidate.substr(0, last);
  }
  top.known = false;  // until every field below is set
  top.source = std::move(source);
  top.candidate = std::move(candidate);
  top.rawSource = rawSource;
  top.rawDest = rawDest;
  top.stripLevel = stripLevel;
  top.appType = appType;
  top.options = options;
  top.known = true;
  return top;
}

void FsRestoreUnixObjectsFactory::resetMkdirPermOwnerGroup(const std::string& path, int srcPathIdx,
                                                           mode_t mode, uid_t uid, gid_t gid) {
  if (srcPathIdx < 0 || static_cast<size_t>(srcPathIdx) >= m_mkdirLevels.size()) {
    return;
  }
  const int level = m_mkdirLevels[srcPathIdx];
  std::string copy = path;
  // In place there is no folder below which the restore makes every folder: the levels would
  // take folders that were there before (/tmp, /home, or /home/a of a source stripped by one)
  // for ones the restore made, and change their owner and mode.
  if ((getOptions() & kOptDestinationGiven) == 0 ||
      (srcPathIdx < static_cast<int>(m_topLevelDestPaths.size()) &&
       m_topLevelDestPaths[srcPathIdx].empty())) {
    KY_LOG(4, 0, "No folders made below an in-place source path: [%s] is left as it is",
           copy.c_str());
    return;
  }

  if (IsVallowRestore()) {
    unsigned long long destUid = uid;
    unsigned long long destGid = gid;
    GetRestoreDestinationUIDGID(destUid, destGid);
    uid = static_cast<uid_t>(destUid);
    gid = static_cast<gid_t>(destGid);
  }
  if (ShouldResetOwnershipForLaptop()) {
    uid_t laptopUid = 0;
    gid_t laptopGid = 0;
    if (getOptions() & kOptDestinationGiven) {
      unsigned long long destUid = 0;
      unsigned long long destGid = 0;
      GetRestoreDestinationUIDGID(destUid, destGid);
      laptopUid = static_cast<uid_t>(destUid);
      laptopGid = static_cast<gid_t>(destGid);
    } else if (ownerIsCrossMachineRestore()) {
      ownerGetUIDGIDForDestDir(copy, laptopUid, laptopGid);
    } else if (m_mappedItem) {
      ownerPickUIDGIDFromDestDir(copy, laptopUid, laptopGid);
    }
    uid = laptopUid;
    gid = laptopGid;
  }
  KY_LOG(4, 0, "getMkdirLevel=%d reset path :%s:, srcPathIdx = %d", level, copy.c_str(),
         srcPathIdx);
  if (copy.empty() || copy == "/") {
    return;
  }
  if (copy.back() != kSeparator) {
    copy += kSeparator;
  }
  // Runs of '/' name no directory: the level counts directories, so each run counts as one.
  copy = replaceAll(copy, "//", "/");
  while (copy.find("//") != std::string::npos) {
    copy = replaceAll(copy, "//", "/");
  }

  // The directories up to the level existed before the restore and may be reached through the
  // system's own links; those beyond it were made by this restore, so each is opened below its
  // parent without following a link that an item of the stream may have put in its place.
  fs::Dir current(-1);
  size_t opened = 0;  // length of the prefix that `current` stands for
  int skip = level;
  for (size_t at = 1; at < copy.size(); ++at) {
    if (copy[at] != kSeparator) {
      continue;
    }
    if (skip > 0) {
      --skip;
      continue;
    }
    if (at <= 1) {
      continue;
    }
    const std::string text = copy.substr(0, at + 1);
    if (current.fd() < 0) {
      // The part that existed: every component up to the last counted-down one.
      const size_t existing = copy.rfind(kSeparator, at - 1);
      const std::string base = existing == 0 ? std::string("/") : copy.substr(0, existing);
      current.reset(fs::openDirectory(base));
      opened = existing;
      if (current.fd() < 0) {
        break;
      }
    }
    // Components between the opened prefix and this '/' (runs of '/' give empty ones).
    bool ok = true;
    size_t start = opened + 1;
    while (start < at) {
      size_t end = copy.find(kSeparator, start);
      if (end == std::string::npos || end > at) {
        end = at;
      }
      if (end > start) {
        const int child = fs::openChildDirectory(current.fd(), copy.substr(start, end - start));
        if (child < 0) {
          ok = false;
          break;
        }
        current.reset(child);
      }
      start = end + 1;
    }
    opened = at;
    if (!ok) {
      break;
    }
    fs::setModeAndOwner(current.fd(), mode, uid, gid);
    KY_LOG(0, 0, "changed %s to mode 0%o owner %d group %d", text.c_str(),
           static_cast<unsigned int>(mode), static_cast<int>(uid), static_cast<int>(gid));
  }
  KY_LOG(4, 0, "complete for reset path :%s:", copy.c_str());
}
