/*
 * Reads accounts through the reentrant look-up calls and checks passwords against the stored hash.
 * An object copies its fields once, at construction, so its getters do not return to the account
 * database; the password check fetches the hash afresh by the stored name.
 */
#include "foundation/KyPwEnt.h"

#include <crypt.h>
#include <shadow.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/FXErrorUtil.h"

struct passwd* KY_getpwnam(const char* name, char* buffer) {
  if (!name || !*name || !buffer) return nullptr;
  // The record goes at the first suitably aligned byte of the buffer, the strings after it.
  const uintptr_t start = reinterpret_cast<uintptr_t>(buffer);
  // Rounds up to the alignment: with 8, address 1003 becomes 1008 and 5 bytes are skipped.
  const uintptr_t aligned =
      (start + alignof(struct passwd) - 1) & ~(uintptr_t)(alignof(struct passwd) - 1);
  const size_t skip = static_cast<size_t>(aligned - start);
  if (skip + sizeof(struct passwd) >= KY_PWNAM_BUFFER_SIZE) return nullptr;
  struct passwd* record = reinterpret_cast<struct passwd*>(buffer + skip);
  char* strings = buffer + skip + sizeof(struct passwd);
  // The room is fixed, so strings that need more make the look-up fail with ERANGE and the result
  // is null.
  const size_t room = KY_PWNAM_BUFFER_SIZE - skip - sizeof(struct passwd);
  struct passwd* found = nullptr;
  int rc;
  do {
    rc = ::getpwnam_r(name, record, strings, room, &found);
  } while (rc == EINTR);
  return (rc == 0) ? found : nullptr;
}

namespace {

// getpw*_r with a growing buffer; fills `out` and returns true when found.
template <class Lookup>
bool lookUp(Lookup lookup, struct passwd& out, std::vector<char>& strings) {
  // The size doubles on ERANGE, from 4096 bytes up to 524288 at the eighth try; an interrupted
  // call uses up a try too. The pointers in `out` lead into this vector, so the caller must keep
  // it while using the record.
  strings.assign(4096, 0);
  for (int tries = 0; tries < 8; ++tries) {
    struct passwd* found = nullptr;
    const int rc = lookup(&out, strings.data(), strings.size(), &found);
    if (rc == ERANGE) {
      strings.assign(strings.size() * 2, 0);
      continue;
    }
    if (rc == EINTR) continue;
    return rc == 0 && found != nullptr;
  }
  return false;
}

}  // namespace

// Starts with an id that cannot equal the one asked for: -1 for uid 1000, but 0 when -1 itself is
// asked. Only a successful look-up replaces it.
KyPwEnt::KyPwEnt(uid_t uid) : m_uid(uid == static_cast<uid_t>(-1) ? 0 : static_cast<uid_t>(-1)) {
  struct passwd pw;
  std::vector<char> strings;
  if (lookUp([uid](struct passwd* p, char* b, size_t n,
                   struct passwd** r) { return ::getpwuid_r(uid, p, b, n, r); },
             pw, strings)) {
    fill(&pw);
  }
}

KyPwEnt::KyPwEnt(const char* name) : m_uid(static_cast<uid_t>(-1)) {
  if (!name || !*name) return;
  struct passwd pw;
  std::vector<char> strings;
  if (lookUp([name](struct passwd* p, char* b, size_t n,
                    struct passwd** r) { return ::getpwnam_r(name, p, b, n, r); },
             pw, strings)) {
    fill(&pw);
  }
}

KyPwEnt::~KyPwEnt() = default;

void KyPwEnt::fill(const struct passwd* pw) {
  m_valid = true;
  m_name = pw->pw_name ? pw->pw_name : "";
  m_uid = pw->pw_uid;
  m_gid = pw->pw_gid;
  m_home = pw->pw_dir ? pw->pw_dir : "";
}

CZuError KyPwEnt::checkPassword(const char* clear) const {
  if (!m_valid) {
    return FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, ENOENT, "No account to check a password for");
  }
  std::string hash;
  {
    struct spwd sp;
    struct spwd* found = nullptr;
    std::vector<char> strings(4096, 0);
    if (::getspnam_r(m_name.c_str(), &sp, strings.data(), strings.size(), &found) == 0 && found &&
        found->sp_pwdp) {
      hash = found->sp_pwdp;
    }
    // The hash has been copied out by now. explicit_bzero is used because a compiler may drop a
    // plain memset on memory that is about to be freed.
    explicit_bzero(strings.data(), strings.size());
  }
  if (hash.empty()) {
    struct passwd pw;
    std::vector<char> strings;
    const std::string name = m_name;
    if (lookUp([&name](struct passwd* p, char* b, size_t n,
                       struct passwd** r) { return ::getpwnam_r(name.c_str(), p, b, n, r); },
               pw, strings) &&
        pw.pw_passwd) {
      hash = pw.pw_passwd;
    }
  }
  // "x", "*", "!..." and empty hashes lock the account: nothing can match them.
  if (hash.empty() || hash == "x" || hash[0] == '*' || hash[0] == '!') {
    return FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, EACCES,
                                   "Password of user [%s] cannot be checked", m_name.c_str());
  }
  std::unique_ptr<struct crypt_data> data(new struct crypt_data());
  std::memset(data.get(), 0, sizeof(struct crypt_data));
  // The stored hash also serves as the setting: its method and salt make crypt_r repeat the same
  // computation, so the right password gives the identical string.
  const char* computed = ::crypt_r(clear ? clear : "", hash.c_str(), data.get());
  bool match = false;
  // A result that starts with '*' is crypt's failure token, not a hash.
  if (computed && computed[0] != '*') {
    const size_t n = std::strlen(computed);
    if (n == hash.size()) {
      unsigned char diff = 0;
      // Every byte is visited whatever the earlier ones gave, so the time taken does not tell
      // where the first difference lies; diff stays 0 only for equal strings.
      for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(computed[i] ^ hash[i]);
      match = diff == 0;
    }
  }
  explicit_bzero(data.get(), sizeof(struct crypt_data));
  explicit_bzero(&hash[0], hash.size());
  if (!match) {
    return FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, EACCES,
                                   "Password does not match for user [%s]", m_name.c_str());
  }
  return CZuError::Success();
}
