// Account look-ups of the foundation library.
#pragma once

#include <pwd.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "foundation/CZuError.h"

// Size of the caller's buffer for KY_getpwnam.
constexpr size_t KY_PWNAM_BUFFER_SIZE = 4144;

// Looks the account up by name into `buffer` (KY_PWNAM_BUFFER_SIZE bytes, zero-filled by the
// caller): the record and its strings live in the buffer. Returns the record, or null when
// there is no such user, the name is null or empty, or the entry does not fit. Any thread.
struct passwd* KY_getpwnam(const char* name, char* buffer);

// One account entry, built from a uid or from a user name.
class KyPwEnt {
 public:
  // From a uid. When the uid does not exist, getUid() differs from `uid` (that is how callers
  // detect a missing user) and the name is empty.
  explicit KyPwEnt(uid_t uid);
  // From a user name; isValid() tells whether it exists.
  explicit KyPwEnt(const char* name);
  ~KyPwEnt();
  KyPwEnt(const KyPwEnt&) = delete;
  KyPwEnt& operator=(const KyPwEnt&) = delete;

  bool isValid() const { return m_valid; }
  const char* getName() const { return m_name.c_str(); }
  uid_t getUid() const { return m_uid; }
  gid_t getGid() const { return m_gid; }
  const char* getHomeDir() const { return m_home.c_str(); }

  // Success when `clear` is this account's password (crypt(3) against the shadow entry, or the
  // passwd entry when there is no shadow entry). An error (errno EACCES) when it does not match,
  // the account does not exist, has no usable hash, or the hash cannot be read. The working
  // copy of the computed hash is wiped before returning. Any thread.
  CZuError checkPassword(const char* clear) const;

 private:
  void fill(const struct passwd* pw);

  bool m_valid = false;  // the account exists
  std::string m_name;    // user name
  uid_t m_uid;           // user id (differs from the asked uid when the account is missing)
  gid_t m_gid = 0;       // primary group id
  std::string m_home;    // home folder
};
