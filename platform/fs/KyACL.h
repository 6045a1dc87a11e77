// The ACL helper of the restore objects: loads an item's metadata block (access ACL, default ACL
// and extended attributes) and applies it to the restored item, before or after its data.
//
// Metadata block, all numbers big-endian: "KYOH", u32 version 1, then entries of u32 kind
// (1 access ACL, 2 default ACL, both in acl(5) text form; 3 extended attribute), u32 name length,
// name, u32 value length, value. Entries of other kinds are skipped.
//
// What goes when: extended attributes other than "security.capability" are set before the data
// (a file-system layout attribute such as "lustre.lov" only works on an empty file); the ACLs
// and "security.capability" (which a chown clears) are set after the data, so the after-data
// query is true when the block holds any of those.
//
// One helper per item, used on the reader thread; the option word is process-wide.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace KyACL {

// Bits of the process-wide option word.
enum enum_OptionSet : unsigned {
  OPTION_NONE = 0,
  OPTION_TSOL_LABEL_CHECK = 1,  // label check of labelled systems (kept, no effect on Linux)
  OPTION_GLUSTER = 8,           // Gluster destination: ACLs by path only, never by descriptor
};

class Helper {
 public:
  // A new helper; the caller owns it. type: 17 for Hadoop restores, 19 otherwise (kept).
  static Helper* getInstance(int type);
  // True when ACLs can be set on this system (the ACL library works).
  static bool isAclSupported();
  static unsigned GetOptions();
  static void SetOptions(enum_OptionSet options);
  static void SetOptions(unsigned options);

  virtual ~Helper();

  // Loads a metadata block (the bytes after the optional header's prefix). 0 when loaded (an
  // empty block loads nothing); -1 for a malformed block, with getLastErrno() EINVAL and the
  // reason in getLastError(). attributes: the item's attribute bits (kept).
  int fromNetworkBuffer(const void* buffer, int length, uint64_t attributes);

  // Errno of the last operation (0 = none) and its text.
  int getLastErrno() const { return m_errno; }
  const char* getLastError() const { return m_error.c_str(); }
  // True when the first failure of the last operation was an extended attribute's, not an ACL's.
  bool lastFailureIsAttribute() const { return m_errorIsAttribute; }

  // 1 when the loaded access ACL has entries beyond owner, group and other (or a default ACL
  // is loaded), else 0.
  int hasExtendedACL() const;
  // True when the loaded block holds an entry of `kind` (1 access ACL, 2 default ACL, 3 attribute).
  bool holds(uint32_t kind) const;
  // False for a Gluster destination (OPTION_GLUSTER).
  bool supportsDescriptor() const;
  // True when the loaded block has something to set after the data.
  bool mustSetAfterData() const;

  // Sets what belongs before / after the data. By path: isSymlink sets attributes on the link
  // itself and skips ACLs (Linux links carry none). 0 on success; -1 with getLastErrno() set
  // by the first failure (every entry is still tried).
  int setBeforeData(const char* path, bool isSymlink);
  int setBeforeData(int fd);
  int setAfterData(const char* path, bool isSymlink);
  int setAfterData(int fd);
  // True when the last failure must fail the item: every failure does. An ACL or attribute the
  // destination cannot take (ENOTSUP, EOPNOTSUPP on a file system without them, EPERM, ...)
  // leaves the item without what the backup holds, so it is not restored whole.
  bool isFailureFatal() const;

  // Reads an extended attribute of path (the link itself is not followed): its length, or
  // negative when absent or unreadable.
  ssize_t getXattr(const char* path, const char* name, void* buffer, size_t size);

  int getType() const { return m_type; }

 private:
  explicit Helper(int type);
  struct Entry {
    uint32_t kind;      // 1 access ACL, 2 default ACL, 3 extended attribute
    std::string name;   // attribute name (empty for ACLs)
    std::string value;  // ACL text or attribute bytes
  };
  bool afterData(const Entry& e) const;
  int apply(bool after, const char* path, int fd, bool isSymlink);
  void recordFailure(const char* call, const std::string& what, int error);

  int m_type;                       // kind of restore the helper serves
  std::vector<Entry> m_entries;     // loaded block
  int m_errno = 0;                  // errno of the last operation
  std::string m_error;              // text of the last failure
  bool m_errorIsAttribute = false;  // the last failure was an extended attribute's
};

}  // namespace KyACL
