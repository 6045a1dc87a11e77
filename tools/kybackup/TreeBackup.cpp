#include "TreeBackup.h"

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace kybackup {

namespace {

// A problem with one item: the item is skipped, the walk goes on.
struct ItemError {
  std::string text;
};

std::string SysText(const char* call, const std::string& path, int error) {
  return std::string(call) + "(" + path + "): " + strerror(error);
}

// Closes a descriptor when the scope ends.
class ScopedFd {
 public:
  explicit ScopedFd(int fd = -1) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;  // owned descriptor or -1
};

bool Unsupported(int error) { return error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS; }

// An ACL in acl(5) long text form, with numeric ids so that a restore elsewhere does not depend
// on the names resolving the same way.
std::string AclText(acl_t acl) {
  char* text = acl_to_any_text(acl, nullptr, '\n', TEXT_NUMERIC_IDS);
  if (text == nullptr) return std::string();
  std::string out(text);
  acl_free(text);
  return out;
}

// ACL entries of the item: the access ACL when it says more than the mode bits, and a
// directory's default ACL when it has one. `fd` is an open descriptor of the item or -1; without
// one, `lookup` is the name the item is read by (its path, or the /proc name of a descriptor
// that only names it).
void CollectAcls(int fd, const std::string& path, const std::string& lookup, mode_t mode,
                 std::vector<OptHeaderEntry>& out, std::vector<std::string>& warnings) {
  if (S_ISLNK(mode)) return;  // Linux keeps no ACLs on symbolic links
  acl_t access = fd >= 0 ? acl_get_fd(fd) : acl_get_file(lookup.c_str(), ACL_TYPE_ACCESS);
  if (access == nullptr) {
    if (!Unsupported(errno)) warnings.push_back(SysText("acl_get", path, errno));
  } else {
    // An ACL that only repeats the mode bits is left to the mode.
    if (acl_equiv_mode(access, nullptr) != 0) {
      out.push_back({kOptAccessAcl, std::string(), AclText(access)});
    }
    acl_free(access);
  }
  if (!S_ISDIR(mode)) return;
  // The default ACL has no descriptor call; the descriptor's /proc name keeps the read on the
  // directory that was opened even if the path changes meanwhile.
  std::string name = fd >= 0 ? "/proc/self/fd/" + std::to_string(fd) : path;
  acl_t acl = acl_get_file(name.c_str(), ACL_TYPE_DEFAULT);
  if (acl == nullptr && fd >= 0 && errno == ENOENT) {
    acl = acl_get_file(path.c_str(), ACL_TYPE_DEFAULT);  // no /proc mounted
  }
  if (acl == nullptr) {
    if (!Unsupported(errno)) warnings.push_back(SysText("acl_get_file", path, errno));
    return;
  }
  if (acl_entries(acl) > 0) out.push_back({kOptDefaultAcl, std::string(), AclText(acl)});
  acl_free(acl);
}

// Extended attributes of the item, in name order. ACLs travel as their own entries, so their
// attribute form is left out. Without a descriptor (`fd` -1) the item is read by `lookup`: its
// path, not followed, or (`follow`) a /proc name that leads to the item itself, even a link.
void CollectXattrs(int fd, const std::string& path, const std::string& lookup, bool follow,
                   std::vector<OptHeaderEntry>& out, std::vector<std::string>& warnings) {
  const char* by = lookup.c_str();
  auto listNames = [&](char* names, size_t size) {
    if (fd >= 0) return flistxattr(fd, names, size);
    return follow ? listxattr(by, names, size) : llistxattr(by, names, size);
  };
  auto getValue = [&](const char* name, void* value, size_t size) {
    if (fd >= 0) return fgetxattr(fd, name, value, size);
    return follow ? getxattr(by, name, value, size) : lgetxattr(by, name, value, size);
  };
  std::vector<char> names;
  for (int attempt = 0;; ++attempt) {
    ssize_t size = listNames(nullptr, 0);
    if (size < 0) {
      if (!Unsupported(errno)) warnings.push_back(SysText("listxattr", path, errno));
      return;
    }
    if (size == 0) return;
    names.resize(static_cast<size_t>(size));
    ssize_t got = listNames(names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<size_t>(got));
      break;
    }
    if (errno != ERANGE || attempt == 8) {  // ERANGE: the list grew meanwhile
      warnings.push_back(SysText("listxattr", path, errno));
      return;
    }
  }
  std::vector<std::string> list;
  for (size_t i = 0; i < names.size();) {
    std::string name(&names[i]);
    i += name.size() + 1;
    if (name.empty() || name == "system.posix_acl_access" || name == "system.posix_acl_default") {
      continue;
    }
    list.push_back(name);
  }
  std::sort(list.begin(), list.end());
  for (const std::string& name : list) {
    std::string value;
    bool ok = false;
    for (int attempt = 0; attempt < 8; ++attempt) {
      ssize_t size = getValue(name.c_str(), nullptr, 0);
      if (size < 0) break;
      value.resize(static_cast<size_t>(size));
      ssize_t got = getValue(name.c_str(), &value[0], value.size());
      if (got >= 0) {
        value.resize(static_cast<size_t>(got));
        ok = true;
        break;
      }
      if (errno != ERANGE) break;
    }
    if (ok) {
      out.push_back({kOptXattr, name, value});
    } else if (errno != ENODATA) {  // ENODATA: removed since the listing, nothing to keep
      warnings.push_back(SysText("getxattr", path + " " + name, errno));
    }
  }
}

// The data ranges of the first `size` bytes of a file, from SEEK_DATA/SEEK_HOLE; one range for
// the whole file where the file system cannot tell.
std::vector<std::pair<uint64_t, uint64_t>> DataRegions(int fd, uint64_t size) {
  std::vector<std::pair<uint64_t, uint64_t>> regions;
  uint64_t pos = 0;
  while (pos < size) {
    off_t d = lseek(fd, static_cast<off_t>(pos), SEEK_DATA);
    if (d < 0 && errno == ENXIO) break;  // only a hole is left
    if (d < 0) {
      regions.clear();
      regions.push_back({0, size});
      break;
    }
    uint64_t start = static_cast<uint64_t>(d);
    if (start >= size) break;
    off_t h = lseek(fd, d, SEEK_HOLE);
    uint64_t end = h < 0 ? size : std::min<uint64_t>(static_cast<uint64_t>(h), size);
    if (end <= start) end = size;
    regions.push_back({start, end});
    pos = end;
  }
  return regions;
}

// Bytes of the hole and data buffers that carry `regions` of a `size`-byte file.
uint64_t StreamBytes(const std::vector<std::pair<uint64_t, uint64_t>>& regions, uint64_t size) {
  uint64_t bytes = 0;
  uint64_t pos = 0;
  auto hole = [&](uint64_t length) {
    bytes += (length + kMaxHolePayload - 1) / kMaxHolePayload * (PL_BUFFER_HEADER_SIZE + 4);
  };
  for (const auto& r : regions) {
    if (r.first > pos) hole(r.first - pos);
    uint64_t length = r.second - r.first;
    bytes += length + (length + kMaxDataPayload - 1) / kMaxDataPayload * PL_BUFFER_HEADER_SIZE;
    pos = r.second;
  }
  if (pos < size) hole(size - pos);
  return bytes;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// The name a header and pre-header hold for a path too long for them: the longest folder above
// it that fits (whole components, so it never ends in part of a name), or the path's first bytes
// where not even its first folder does. The real path follows in the item's index header.
std::string StandInName(const std::string& path) {
  const size_t room = std::min(kMaxHeaderName, FSR_PREHDR_NAME_MAX);
  if (path.size() <= room) return path;
  const size_t slash = path.rfind('/', room);
  if (slash == std::string::npos || slash == 0) return path.substr(0, room);
  return path.substr(0, slash);
}

}  // namespace

QXFileHeader FileHeaderFromStat(const struct stat& st, const std::string& path, uint64_t size,
                                uint32_t osType) {
  QXFileHeader h;
  memset(h.h_filename, 0, sizeof h.h_filename);
  h.h_version = 1;
  h.h_nlink = static_cast<uint32_t>(st.st_nlink);
  h.h_mode = st.st_mode;
  h.h_uid = st.st_uid;
  h.h_gid = st.st_gid;
  h.h_dev = static_cast<uint32_t>(st.st_dev);
  h.h_size = size;
  h.h_mtime = static_cast<uint64_t>(st.st_mtime);
  h.h_ctime = static_cast<uint64_t>(st.st_ctime);
  h.h_inodeHigh = static_cast<uint32_t>(static_cast<uint64_t>(st.st_ino) >> 32);
  h.h_inodeLow = static_cast<uint32_t>(st.st_ino);
  // Device numbers with majors below 4096 and minors below 2^20 keep their value in 32 bits.
  h.h_rdev = static_cast<uint32_t>(st.st_rdev);
  h.h_atime = static_cast<uint32_t>(st.st_atime);
  h.h_osType = osType;
  size_t n = std::min(path.size(), kMaxHeaderName);
  memcpy(h.h_filename, path.data(), n);
  h.h_namelen = static_cast<uint32_t>(n + 1);
  return h;
}

TreeBackup::TreeBackup(ArchiveWriter& writer, std::ostream& diagnostics, TreeBackupOptions options)
    : writer_(writer), diagnostics_(diagnostics), options_(options) {
  if (options_.dataBufferBytes == 0 || options_.dataBufferBytes > kMaxDataPayload) {
    options_.dataBufferBytes = kMaxDataPayload;
  }
  buffer_.resize(options_.dataBufferBytes);
}

void TreeBackup::report(const std::string& text) {
  diagnostics_ << "kybackup: " << text << "\n";
  ++result_.problems;
}

TreeBackupResult TreeBackup::run(const std::string& source) {
  result_ = TreeBackupResult();
  groups_.clear();
  nextLinkId_ = 1;
  lastGroupWritten_ = 0;
  if (source.empty()) {
    report("empty source path");
    return result_;
  }
  std::string absolute = source;
  if (absolute[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
      report(SysText("getcwd", source, errno));
      return result_;
    }
    absolute = JoinPath(cwd, source);
  }
  while (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
  size_t slash = absolute.rfind('/');
  std::string parent = slash == 0 ? "/" : absolute.substr(0, slash);
  std::string base = absolute.substr(slash + 1);
  if (base == "." || base == "..") {
    // The named folder itself; resolving it loses nothing, it is not a link.
    char resolved[PATH_MAX];
    if (realpath(absolute.c_str(), resolved) == nullptr) {
      report(SysText("realpath", absolute, errno));
      return result_;
    }
    absolute = resolved;
    slash = absolute.rfind('/');
    parent = slash == 0 ? "/" : absolute.substr(0, slash);
    base = absolute.substr(slash + 1);
  }
  // The folders above the source are resolved so that item paths are canonical; the source
  // itself is not, so a link given as the source is stored as a link.
  char resolvedParent[PATH_MAX];
  if (realpath(parent.c_str(), resolvedParent) == nullptr) {
    report(SysText("realpath", parent, errno));
    return result_;
  }
  ScopedFd parentFd(::open(resolvedParent, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parentFd.get() < 0) {
    report(SysText("open", resolvedParent, errno));
    return result_;
  }
  if (base.empty()) {  // the source is "/"
    backupEntry(parentFd.get(), ".", "/");
  } else {
    backupEntry(parentFd.get(), base, JoinPath(resolvedParent, base));
  }
  return result_;
}

void TreeBackup::backupEntry(int dirFd, const std::string& name, const std::string& path) {
  struct stat st;
  if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    report(SysText("lstat", path, errno));
    return;
  }
  if (excluded_.count({st.st_dev, st.st_ino}) != 0) return;
  // A path the header cannot hold goes into the item's index header, whole.
  const bool longName = path.size() > kMaxHeaderName;
  if (longName && path.size() + kIndexHeaderOverhead > PL_BUFFER_MAX_PAYLOAD) {
    report("name of " + std::to_string(path.size()) +
           " bytes is too long for an index header, skipped: " + path);
    return;
  }

  ScopedFd fd;
  std::string linkTarget;
  mode_t type = st.st_mode & S_IFMT;
  if (type == S_IFREG || type == S_IFDIR) {
    // O_NONBLOCK: should the name turn into a FIFO meanwhile, the open does not hang on it.
    int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOATIME;
    if (type == S_IFDIR) flags |= O_DIRECTORY;
    int opened = openat(dirFd, name.c_str(), flags);
    if (opened < 0 && errno == EPERM) opened = openat(dirFd, name.c_str(), flags & ~O_NOATIME);
    if (opened < 0) {
      report(SysText("open", path, errno));
      return;
    }
    fd.reset(opened);
    struct stat now;
    if (fstat(opened, &now) != 0) {
      report(SysText("fstat", path, errno));
      return;
    }
    if (now.st_ino != st.st_ino || now.st_dev != st.st_dev || (now.st_mode & S_IFMT) != type) {
      report("changed while being backed up, skipped: " + path);
      return;
    }
    st = now;
  } else if (type == S_IFLNK) {
    std::vector<char> target(std::max<size_t>(static_cast<size_t>(st.st_size) + 1, 256));
    for (;;) {
      ssize_t n = readlinkat(dirFd, name.c_str(), target.data(), target.size());
      if (n < 0) {
        report(SysText("readlink", path, errno));
        return;
      }
      if (static_cast<size_t>(n) < target.size()) {
        linkTarget.assign(target.data(), static_cast<size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
  }
  // An item without a data descriptor whose path is too long for the system's calls is read
  // through a descriptor that only names it.
  ScopedFd named;
  std::string lookup = path;
  if (fd.get() < 0 && path.size() >= PATH_MAX) {
    named.reset(openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (named.get() < 0) {
      report(SysText("open", path, errno));
      return;
    }
    lookup = "/proc/self/fd/" + std::to_string(named.get());
  }

  std::vector<OptHeaderEntry> entries;
  std::vector<std::string> warnings;
  CollectAcls(fd.get(), path, lookup, st.st_mode, entries, warnings);
  CollectXattrs(fd.get(), path, lookup, named.get() >= 0, entries, warnings);
  for (const std::string& w : warnings) report(w);

  uint64_t size = 0;
  if (type == S_IFREG) size = static_cast<uint64_t>(st.st_size);
  if (type == S_IFLNK) size = linkTarget.size();

  // Hard-link role: the first name of an inode leads its group, later names join it. The link
  // id only names the group; its valid flag stays clear, as the restore would take it for a
  // version of the item.
  uint32_t preFlags = 0;
  uint32_t linkId = 0;
  bool newGroup = false;
  std::pair<dev_t, ino_t> identity{st.st_dev, st.st_ino};
  // A name the pre-header record cannot hold whole gets no group role (the restore would cut
  // it and link to the wrong name); the restore still links it by inode.
  if (type != S_IFDIR && st.st_nlink > 1 && path.size() <= FSR_PREHDR_NAME_MAX) {
    auto found = groups_.find(identity);
    if (found == groups_.end()) {
      preFlags = kPreHeaderGroupLeader;
      linkId = nextLinkId_;
      newGroup = true;
    } else if (found->second == lastGroupWritten_) {
      preFlags = kPreHeaderGroupMember;
      linkId = found->second;
    }
    // A later name that does not follow its group in the stream gets no role: the restore
    // joins a member to the group open at its pre-header, which by then is another group or
    // none, and would link the name to another file. It links such a name by inode instead.
  }

  const std::string headerName = longName ? StandInName(path) : path;
  QXFileHeader header = FileHeaderFromStat(st, headerName, size, options_.osType);
  if (!entries.empty()) header.h_attributes |= kAttributeNetworkAcl;
  if (longName) header.h_flags |= kHeaderFlagLongPath;

  std::vector<std::pair<uint64_t, uint64_t>> regions;
  if (type == S_IFREG) regions = DataRegions(fd.get(), size);
  std::vector<uint8_t> optPayload;
  if (!entries.empty()) optPayload = EncodeOptHeader(entries);
  // What the item takes in the archive, so that the writer can start a new file before it.
  uint64_t expected = 3 * PL_BUFFER_HEADER_SIZE + FSR_PREHDR_WIRE_FIXED + headerName.size() + 1 +
                      QX_FILE_HEADER_SIZE;
  if (longName) expected += PL_BUFFER_HEADER_SIZE + kIndexHeaderOverhead + path.size();
  if (!optPayload.empty()) expected += PL_BUFFER_HEADER_SIZE + optPayload.size();
  if (type == S_IFREG) expected += StreamBytes(regions, size);
  if (type == S_IFLNK) expected += PL_BUFFER_HEADER_SIZE + size;
  writer_.beginItem(path, static_cast<uint32_t>(st.st_mode), size, expected,
                    static_cast<int64_t>(st.st_mtime), static_cast<uint32_t>(st.st_nlink));
  uint64_t dataBytes = 0;
  uint64_t holeBytes = 0;
  try {
    writer_.appendPreHeader(preFlags, linkId, headerName);
    writer_.appendFileHeader(header);
    if (longName) writer_.appendIndexHeader({{kIdxLongPath, path}});
    if (!optPayload.empty()) {
      writer_.appendBuffer(PL_FS_OPT_HDR, optPayload.data(), optPayload.size());
    }
    if (type == S_IFLNK) {
      writer_.appendData(linkTarget.data(), linkTarget.size());
      dataBytes = linkTarget.size();
    } else if (type == S_IFREG) {
      // Data and holes as the file system reported them; a file that shrinks meanwhile is
      // padded with a hole so that the item still carries exactly `size` bytes.
      uint64_t pos = 0;
      bool shrank = false;
      for (const auto& region : regions) {
        if (shrank) break;
        if (region.first > pos) {
          writer_.appendHole(region.first - pos);
          holeBytes += region.first - pos;
          pos = region.first;
        }
        while (pos < region.second) {
          size_t want =
              static_cast<size_t>(std::min<uint64_t>(region.second - pos, buffer_.size()));
          ssize_t n = pread(fd.get(), buffer_.data(), want, static_cast<off_t>(pos));
          if (n < 0) {
            if (errno == EINTR) continue;
            throw ItemError{SysText("read", path, errno)};
          }
          if (n == 0) {
            report("shrank while being backed up, rest stored as a hole: " + path);
            shrank = true;
            break;
          }
          writer_.appendData(buffer_.data(), static_cast<size_t>(n));
          dataBytes += static_cast<uint64_t>(n);
          pos += static_cast<uint64_t>(n);
        }
      }
      // The hole after the last data, or the padding of a file that shrank.
      if (pos < size) {
        writer_.appendHole(size - pos);
        holeBytes += size - pos;
      }
    }
    writer_.appendEof();
  } catch (const ItemError& e) {
    writer_.abortItem();
    report(e.text + ", skipped");
    return;
  } catch (...) {
    if (writer_.inItem()) writer_.abortItem();
    throw;
  }
  writer_.endItem();
  if (newGroup) groups_[identity] = nextLinkId_++;
  lastGroupWritten_ = preFlags != 0 ? linkId : 0;
  ++result_.items;
  result_.dataBytes += dataBytes;
  result_.holeBytes += holeBytes;

  if (type != S_IFDIR) return;
  int listFd = dup(fd.get());
  if (listFd < 0) {
    report(SysText("dup", path, errno));
    return;
  }
  DIR* dir = fdopendir(listFd);
  if (dir == nullptr) {
    report(SysText("fdopendir", path, errno));
    ::close(listFd);
    return;
  }
  std::vector<std::string> children;
  errno = 0;
  while (struct dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) children.push_back(e->d_name);
    errno = 0;
  }
  if (errno != 0) report(SysText("readdir", path, errno));
  closedir(dir);
  std::sort(children.begin(), children.end());
  for (const std::string& child : children) backupEntry(fd.get(), child, JoinPath(path, child));
}

}  // namespace kybackup
