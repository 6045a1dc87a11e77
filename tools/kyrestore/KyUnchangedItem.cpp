#include "KyUnchangedItem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <vector>

#include "KyArchiveFile.h"
#include "PipelineBuffer.h"
#include "QXFileHeader.h"

namespace {

// Buffers of one item read at most: pre-header, header, optional headers, target, end.
constexpr int kMostBuffersRead = 16;
// The longest link target looked at (a longer one is never taken as unchanged).
constexpr std::size_t kLongestTarget = 65536;
// Where an item header keeps its flags, and the flag of a path held in an index header.
constexpr std::size_t kHeaderFlagsOffset = offsetof(QXFileHeader, h_flags);
constexpr uint32_t kHeaderFlagLongPath = 0x20;
// The index-header entry of a long path.
constexpr uint32_t kIndexLongPath = 0x65FEF27Du;

// Whether one part of an index header ("IDX1", u32 flags, then entries of u32 id, u32 length,
// value) names `path` as the item's long path.
bool indexNamesPath(const unsigned char* payload, std::size_t length, const std::string& path) {
  if (length < 8 || std::memcmp(payload, "IDX1", 4) != 0) return false;
  std::size_t at = 8;
  while (at + 8 <= length) {
    const uint32_t id = PlGetU32(payload + at);
    const std::size_t size = PlGetU32(payload + at + 4);
    at += 8;
    if (size > length - at) return false;
    if (id == kIndexLongPath) {
      return path.size() == size && std::memcmp(payload + at, path.data(), size) == 0;
    }
    at += size;
  }
  return false;
}

}  // namespace

bool KyReadBackedUpHeader(const std::string& archives, const kybackup::CatalogueEntry& entry,
                          KyBackedUpHeader& node) {
  KyArchiveFile file;
  if (!file.open(archives + "/" + std::to_string(entry.archiveFileId) + ".kyarc")) return false;
  uint64_t offset = entry.offset;
  bool headerSeen = false;
  // A long path's header holds a stand-in: the item is the catalogue's once its index header
  // names the catalogue's path.
  bool named = false;
  for (int i = 0; i < kMostBuffersRead; ++i) {
    if (file.readAt(offset) != KyArchiveFile::Status::Ok) return false;
    const uint32_t type = file.header().type;
    const unsigned char* payload = file.data() + PL_BUFFER_HEADER_SIZE;
    const std::size_t length = file.header().length;
    if (type == PL_FS_HDR) {
      if (headerSeen || length < QX_FILE_HEADER_SIZE) return false;
      const char* name = reinterpret_cast<const char*>(payload + QX_FILE_HEADER_NAME_OFFSET);
      const std::size_t room = QX_FILE_HEADER_SIZE - QX_FILE_HEADER_NAME_OFFSET;
      const std::string inHeader(name, strnlen(name, room));
      // A path too long for the name field travels in an index header (the header's long-path
      // flag); its name field holds a stand-in then.
      const bool longPath = (PlGetU32(payload + kHeaderFlagsOffset) & kHeaderFlagLongPath) != 0;
      if (inHeader != entry.path && !longPath) return false;
      named = !longPath;
      node.mode = PlGetU64(payload + 16);
      node.uid = PlGetU64(payload + 24);
      node.gid = PlGetU64(payload + 32);
      node.size = PlGetU64(payload + offsetof(QXFileHeader, h_size));
      node.mtime = PlGetU64(payload + 64);
      node.rdev = PlGetU32(payload + 112);
      node.atime = PlGetU32(payload + 124);
      headerSeen = true;
      // Only a link's data (its target) is read; any other item is its header.
      if (named && (node.mode & S_IFMT) != S_IFLNK) return true;
    } else if (type == PL_FS_INDEX_HDR) {
      if (!headerSeen) return false;
      named = named || indexNamesPath(payload, length, entry.path);
      if (named && (node.mode & S_IFMT) != S_IFLNK) return true;
    } else if (type == PL_DATA) {
      if (!headerSeen || !named || node.target.size() + length > kLongestTarget) return false;
      node.target.append(reinterpret_cast<const char*>(payload), length);
    } else if (type == PL_FS_EOF) {
      return headerSeen && named;
    } else if (type != PL_FS_PREHDR && type != PL_FS_OPT_HDR) {
      return false;
    }
    offset = file.nextOffset();
  }
  return false;
}

int KyOpenHoldingFolder(const std::string& root, const std::string& path, std::string& leaf,
                        int rootFd) {
  const std::string base = root == "/" ? std::string() : root;
  if (path.size() <= base.size() + 1 || path.compare(0, base.size(), base) != 0 ||
      path[base.size()] != '/' || path.back() == '/') {
    errno = EINVAL;
    return -1;
  }
  std::vector<std::string> parts;
  std::stringstream rest(path.substr(base.size() + 1));
  for (std::string part; std::getline(rest, part, '/');) {
    if (part.empty() || part == "." || part == "..") {
      errno = EINVAL;
      return -1;
    }
    parts.push_back(part);
  }
  int dir = rootFd >= 0 ? ::openat(rootFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                        : ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  for (std::size_t i = 0; dir >= 0 && i + 1 < parts.size(); ++i) {
    const int next =
        ::openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    dir = next;
  }
  leaf = parts.back();
  return dir;
}

bool KyUnchangedItemAt(const std::string& root, const std::string& path,
                       const std::string& archives, const kybackup::CatalogueEntry& entry) {
  const uint32_t kind = entry.mode & S_IFMT;
  const bool node = kind == S_IFLNK || kind == S_IFIFO || kind == S_IFCHR || kind == S_IFBLK;
  if ((kind != S_IFREG && !node) || !entry.mtime) return false;
  KyBackedUpHeader backedUp;
  // Without the item's header (an archive file missing or damaged, an offset of another item)
  // nothing says the owner and mode are the backup's.
  if (!KyReadBackedUpHeader(archives, entry, backedUp)) return false;
  std::string leaf;
  const int dir = KyOpenHoldingFolder(root, path, leaf);
  if (dir < 0) return false;
  struct stat st {};
  bool same = ::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (same && kind == S_IFLNK && S_ISLNK(st.st_mode)) {
    std::string target(kLongestTarget + 1, '\0');
    const ssize_t n = ::readlinkat(dir, leaf.c_str(), &target[0], target.size());
    if (n >= 0) target.resize(static_cast<std::size_t>(n));
    same = n >= 0 && target == backedUp.target;
  }
  ::close(dir);
  if (!same || (st.st_mode & S_IFMT) != kind) return false;
  // Owner, group and mode as the header gives them, for every kind: a file that a user gave
  // another mode or owner since is not as the backup holds it.
  if ((backedUp.mode & S_IFMT) != kind || (st.st_mode & 07777) != (backedUp.mode & 07777) ||
      st.st_uid != backedUp.uid || st.st_gid != backedUp.gid) {
    return false;
  }
  if (kind == S_IFREG) {
    return static_cast<uint64_t>(st.st_size) == entry.size &&
           static_cast<int64_t>(st.st_mtime) == *entry.mtime;
  }
  // A link's own time is not compared: it may not be settable where it was restored.
  return (kind == S_IFLNK || static_cast<uint64_t>(st.st_mtime) == backedUp.mtime) &&
         ((kind != S_IFCHR && kind != S_IFBLK) ||
          static_cast<uint32_t>(st.st_rdev) == backedUp.rdev);
}
