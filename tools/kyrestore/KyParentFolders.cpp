#include "KyParentFolders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <set>

#include "Catalogue.h"
#include "KyUnchangedItem.h"

namespace {

// "<path>: <call>: <strerror>" of the last failed call.
std::string failure(const std::string& path, const char* call) {
  return path + ": " + call + ": " + std::strerror(errno);
}

}  // namespace

std::vector<KyParentFolder> KyMissingParentFolders(const std::string& archives,
                                                   const KyRestorePlan& plan,
                                                   const std::string& root, const std::string& dest,
                                                   int rootFd) {
  std::vector<KyParentFolder> folders;
  // The folders above the selected items (one name per folder), then the catalogue's lines of
  // those folders: nothing is kept per file.
  std::set<std::string> above;
  if (!plan.forEachEntry([&](const kybackup::CatalogueEntry& e) {
        for (std::size_t at = e.path.rfind('/'); at != std::string::npos && at > 0;
             at = e.path.rfind('/', at - 1)) {
          if (!above.insert(e.path.substr(0, at)).second) break;
        }
        return true;
      })) {
    return folders;
  }
  std::map<std::string, kybackup::CatalogueEntry> byPath;
  std::set<std::string> selected;  // folders above an item that are selected themselves
  std::string why;
  if (!kybackup::ForEachCatalogueEntry(
          archives,
          [&](const kybackup::CatalogueEntry& e, const kybackup::CatalogueLine&) {
            if (above.count(e.path) == 0) return true;
            if ((e.mode & S_IFMT) == S_IFDIR) byPath.emplace(e.path, e);
            if (plan.selects(e)) selected.insert(e.path);
            return true;
          },
          why)) {
    return folders;
  }
  for (const std::string& path : above) {
    auto found = byPath.find(path);
    if (found == byPath.end() || selected.count(path) != 0 || !found->second.mtime) continue;
    // Only a folder this run is to make: one already there (or a link on the way) is left.
    std::string leaf;
    const int dir = KyOpenHoldingFolder(root, dest + path, leaf, rootFd);
    bool missing = dir < 0 && errno == ENOENT;
    if (dir >= 0) {
      struct stat st {};
      missing = ::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
      ::close(dir);
    }
    if (missing) folders.push_back({dest + path, found->second});
  }
  return folders;
}

std::set<std::string> KyBackupFoldersAbove(const std::string& archives, const KyRestorePlan& plan) {
  std::set<std::string> folders;
  // The backup's folders, and its links: a link of the backup that stands above an item (which
  // only a forged archive holds: a backup never goes through a link) is held like a folder, so
  // that an in-place rerun never follows the link the run before restored there. The names
  // kept are those of folders and links (the catalogue's), not of files.
  std::set<std::string> catalogueFolders;
  std::string why;
  if (!kybackup::ForEachCatalogueEntry(
          archives,
          [&](const kybackup::CatalogueEntry& e, const kybackup::CatalogueLine&) {
            if ((e.mode & S_IFMT) == S_IFDIR || (e.mode & S_IFMT) == S_IFLNK) {
              catalogueFolders.insert(e.path);
            }
            return true;
          },
          why)) {
    return folders;
  }
  plan.forEachEntry([&](const kybackup::CatalogueEntry& e) {
    for (std::size_t at = e.path.rfind('/'); at != std::string::npos && at > 0;
         at = e.path.rfind('/', at - 1)) {
      const std::string above = e.path.substr(0, at);
      if (catalogueFolders.count(above) != 0 && !folders.insert(above).second) break;
    }
    return true;
  });
  return folders;
}

std::vector<std::string> KySetParentFolders(const std::string& root, const std::string& archives,
                                            const std::vector<KyParentFolder>& folders, int rootFd,
                                            const KyThreadIds* user) {
  std::vector<std::string> failures;
  std::unique_ptr<KyScopedThreadIds> identity;
  if (user != nullptr) {
    identity = std::make_unique<KyScopedThreadIds>(*user);
    if (identity->error() != 0) {
      const std::string why = std::strerror(identity->error());
      for (const KyParentFolder& f : folders) {
        failures.push_back(f.path + ": switching to the restore user (uid " +
                           std::to_string(user->euid) + ") failed: " + why);
      }
      return failures;
    }
  }
  // The restore made these folders as this thread's effective user.
  const uid_t maker = user != nullptr ? user->euid : ::geteuid();
  // Deepest first: a parent's own mode never stands in the way of reaching its children.
  std::vector<const KyParentFolder*> order;
  for (const KyParentFolder& f : folders) order.push_back(&f);
  std::sort(order.begin(), order.end(), [](const KyParentFolder* a, const KyParentFolder* b) {
    return a->path.size() > b->path.size();
  });
  for (const KyParentFolder* f : order) {
    std::string leaf;
    const int dir = KyOpenHoldingFolder(root, f->path, leaf, rootFd);
    if (dir < 0) continue;  // not made: nothing below it was restored
    const int fd = ::openat(dir, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    if (fd < 0) {
      if (errno != ENOENT) failures.push_back(failure(f->path, "open"));
      continue;
    }
    KyBackedUpHeader header;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      failures.push_back(failure(f->path, "fstat"));
    } else if (st.st_uid != maker) {
      failures.push_back(f->path + ": not the folder this restore made (it belongs to uid " +
                         std::to_string(st.st_uid) + "): left as it is");
    } else if (!KyReadBackedUpHeader(archives, f->entry, header) ||
               (header.mode & S_IFMT) != S_IFDIR) {
      failures.push_back(f->path + ": its header in the archive file cannot be read");
    } else if (::fchown(fd, static_cast<uid_t>(header.uid), static_cast<gid_t>(header.gid)) != 0) {
      failures.push_back(failure(f->path, "fchown"));
    } else if (::fchmod(fd, static_cast<mode_t>(f->entry.mode & 07777)) != 0) {
      failures.push_back(failure(f->path, "fchmod"));
    } else {
      const struct timespec times[2] = {{static_cast<time_t>(header.atime), 0},
                                        {static_cast<time_t>(*f->entry.mtime), 0}};
      if (::futimens(fd, times) != 0) failures.push_back(failure(f->path, "futimens"));
    }
    ::close(fd);
  }
  if (identity) {
    if (const int back = identity->restore()) {
      failures.push_back(root +
                         ": switching back from the restore user failed: " + std::strerror(back));
    }
  }
  return failures;
}
