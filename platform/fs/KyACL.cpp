/*
 * Parses a metadata block into access ACLs (kind 1), default ACLs (kind 2) and extended attributes
 * (kind 3), and applies them to a path or an open descriptor. fromNetworkBuffer must run first.
 * The setBeforeData and setAfterData calls then share apply, which splits the entries in two with
 * afterData, so both are needed to set everything. Each apply run clears the recorded failure, so
 * a caller must read it before starting the next one. The options are process-wide.
 */
#include "fs/KyACL.h"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "fs/KyRestoreFs.h"

namespace KyACL {

namespace {

std::atomic<unsigned> g_options{0};

const char kCapability[] = "security.capability";

uint32_t readU32(const unsigned char* p) {
  // Most significant byte first: 00 00 01 02 is 258. The casts come before the shifts because a
  // byte of 0x80 or more shifted by 24 would not fit an int.
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The name works only while the descriptor stays open.
std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// An armed fault for this set call: true with errno set.
bool faulted(KyFsOp op) {
  int error = 0;
  long shortCount = -1;
  if (!KyFsFaults::Take(op, error, shortCount)) return false;
  errno = error;
  return true;
}

}  // namespace

// Makes a new object on each call, despite the name; the caller owns it.
Helper* Helper::getInstance(int type) { return new Helper(type); }

bool Helper::isAclSupported() {
  acl_t probe = acl_init(1);
  if (!probe) return false;
  acl_free(probe);
  return true;
}

unsigned Helper::GetOptions() { return g_options.load(); }
void Helper::SetOptions(enum_OptionSet options) { g_options.store(options); }
// Replaces the whole set of bits; to add one option, combine it with GetOptions first.
void Helper::SetOptions(unsigned options) { g_options.store(options); }

Helper::Helper(int type) : m_type(type) {}
Helper::~Helper() = default;

void Helper::recordFailure(const char* call, const std::string& what, int error) {
  // Only the first failure is kept. Callers must therefore zero m_errno before a new operation, or
  // an older failure would stay in place.
  if (m_errno == 0) {
    m_errno = error;
    m_error = std::string(call) + "(" + what + "): " + std::strerror(error);
    m_errorIsAttribute = std::strcmp(call, "setxattr") == 0;
  }
}

int Helper::fromNetworkBuffer(const void* buffer, int length, uint64_t /*attributes*/) {
  m_entries.clear();
  m_errno = 0;
  m_error.clear();
  // An empty block is valid and means there is nothing to apply.
  if (length == 0) return 0;
  const auto malformed = [this](const char* why) {
    m_entries.clear();
    m_errno = EINVAL;
    m_error = std::string("metadata block: ") + why;
    return -1;
  };
  if (length < 0 || !buffer) return malformed("no data");
  const unsigned char* p = static_cast<const unsigned char*>(buffer);
  const size_t size = static_cast<size_t>(length);
  if (size < 8 || std::memcmp(p, "KYOH", 4) != 0) return malformed("no KYOH signature");
  if (readU32(p + 4) != 1) return malformed("unknown version");
  size_t at = 8;
  // An entry is kind, name length, name, value length, value. With a 6-byte name and a 2-byte
  // value, `at` goes 8, 16, 22, 26, 28. It never exceeds size, so `size - at` cannot wrap, and
  // comparing lengths with that remainder avoids an overflowing sum.
  while (at < size) {
    if (size - at < 8) return malformed("truncated entry");
    const uint32_t kind = readU32(p + at);
    const uint32_t nameLength = readU32(p + at + 4);
    at += 8;
    if (nameLength > size - at) return malformed("name past the end");
    std::string name(reinterpret_cast<const char*>(p + at), nameLength);
    at += nameLength;
    if (size - at < 4) return malformed("truncated entry");
    const uint32_t valueLength = readU32(p + at);
    at += 4;
    if (valueLength > size - at) return malformed("value past the end");
    std::string value(reinterpret_cast<const char*>(p + at), valueLength);
    at += valueLength;
    // Unknown kinds are skipped only after their lengths were checked, since those lengths lead to
    // the next entry.
    if (kind < 1 || kind > 3) continue;
    // The name is later passed as a C string, so an embedded zero byte would silently shorten it
    // to a different attribute.
    if (kind == 3 && (name.empty() || name.find('\0') != std::string::npos)) {
      return malformed("attribute without a usable name");
    }
    m_entries.push_back(Entry{kind, std::move(name), std::move(value)});
  }
  return 0;
}

bool Helper::holds(uint32_t kind) const {
  for (const Entry& e : m_entries) {
    if (e.kind == kind) return true;
  }
  return false;
}

int Helper::hasExtendedACL() const {
  for (const Entry& e : m_entries) {
    if (e.kind == 2) return 1;
    if (e.kind != 1) continue;
    acl_t acl = acl_from_text(e.value.c_str());
    if (!acl) continue;
    // Gives 1 when the ACL says more than the mode bits can. Plain owner, group and other entries
    // give 0; an added named user gives 1. Text that does not parse is passed over here.
    const int equivalent = acl_equiv_mode(acl, nullptr);
    acl_free(acl);
    if (equivalent == 1) return 1;
  }
  return 0;
}

// Nothing in apply consults this, so the caller must choose the path calls when it answers false.
bool Helper::supportsDescriptor() const { return (GetOptions() & OPTION_GLUSTER) == 0; }

// The kernel drops a file's capability attribute when the file is written to, so that one has to
// wait until the data is complete.
bool Helper::afterData(const Entry& e) const { return e.kind != 3 || e.name == kCapability; }

bool Helper::mustSetAfterData() const {
  for (const Entry& e : m_entries) {
    if (afterData(e)) return true;
  }
  return false;
}

int Helper::apply(bool after, const char* path, int fd, bool isSymlink) {
  m_errno = 0;
  m_error.clear();
  const std::string what = path ? std::string(path) : "fd " + std::to_string(fd);
  if (!path && fd < 0) {
    recordFailure("acl_set", what, EBADF);
    return -1;
  }
  for (const Entry& e : m_entries) {
    // An entry of the other phase is left for the other call. A failure in this phase does not
    // stop the loop; the remaining entries are still tried.
    if (afterData(e) != after) continue;
    if (e.kind == 3) {
      int rc;
      if (faulted(KyFsOp::Xattr)) {
        rc = -1;
      } else if (path) {
        // lsetxattr works on the link itself, while setxattr would follow it and change the
        // target.
        rc = isSymlink ? ::lsetxattr(path, e.name.c_str(), e.value.data(), e.value.size(), 0)
                       : ::setxattr(path, e.name.c_str(), e.value.data(), e.value.size(), 0);
      } else {
        rc = ::fsetxattr(fd, e.name.c_str(), e.value.data(), e.value.size(), 0);
      }
      if (rc != 0) recordFailure("setxattr", what + ", " + e.name, errno);
      // Whatever it answered: a folder's default ACL may have been set.
      if (e.name == "system.posix_acl_default") KyRestoreFs::NoteDefaultAclSet();
      continue;
    }
    if (isSymlink) continue;  // no ACLs on links
    acl_t acl = acl_from_text(e.value.c_str());
    if (!acl) {
      recordFailure("acl_from_text", what, EINVAL);
      continue;
    }
    int rc;
    if (faulted(KyFsOp::Acl)) {
      rc = -1;
    } else if (e.kind == 1) {
      rc = path ? acl_set_file(path, ACL_TYPE_ACCESS, acl) : acl_set_fd(fd, acl);
    } else {
      // A default ACL has no descriptor call; the descriptor's /proc name reaches the same
      // folder without walking the path again.
      const std::string target = path ? std::string(path) : procPath(fd);
      KyRestoreFs::NoteDefaultAclSet();
      rc = acl_set_file(target.c_str(), ACL_TYPE_DEFAULT, acl);
    }
    // errno is read before acl_free, which could change it.
    if (rc != 0) recordFailure("acl_set", what, errno);
    acl_free(acl);
  }
  return m_errno == 0 ? 0 : -1;
}

int Helper::setBeforeData(const char* path, bool isSymlink) {
  if (!path) {
    // Cleared by hand because apply is not reached, and recordFailure would otherwise keep an
    // earlier error.
    m_errno = 0;
    recordFailure("acl_set", "(null)", EINVAL);
    return -1;
  }
  return apply(false, path, -1, isSymlink);
}

int Helper::setBeforeData(int fd) { return apply(false, nullptr, fd, false); }

int Helper::setAfterData(const char* path, bool isSymlink) {
  if (!path) {
    m_errno = 0;
    recordFailure("acl_set", "(null)", EINVAL);
    return -1;
  }
  return apply(true, path, -1, isSymlink);
}

int Helper::setAfterData(int fd) { return apply(true, nullptr, fd, false); }

bool Helper::isFailureFatal() const { return m_errno != 0; }

// Reads from a link itself, not its target. A size of 0 returns the length needed without writing
// to the buffer; null arguments give -1 without setting errno.
ssize_t Helper::getXattr(const char* path, const char* name, void* buffer, size_t size) {
  if (!path || !name) return -1;
  return ::lgetxattr(path, name, buffer, size);
}

}  // namespace KyACL
