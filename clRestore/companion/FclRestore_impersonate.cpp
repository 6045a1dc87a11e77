// Impersonation of the restore user and the restore user's access to the agent's folders.
//
// Set-up never switches the process's identity: it checks the account, loads the user's
// supplementary groups and records the user's ids and the process's real ids in the
// process-wide globals; the reader thread switches its effective ids while it writes items.
// Enforced impersonation fails closed: a restore user that cannot be resolved fails the job
// instead of leaving the restore running with the agent's own rights.
//
// The access the restore user needs (logs, temporary and job-results folders) goes to that user
// alone, through an entry of its own in the access ACL: nothing becomes readable or writable for
// everyone, and nobody else's rights change.
//
// The access given on the temporary folder, which later runs may share, is taken back when the
// session ends, by its destructor on the host thread once the session threads ended.
//
// All of this runs once, on the host thread during initialisation, before the reader exists.
#include <acl/libacl.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/shared_ptr.hpp>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "FclIdentity.h"
#include "FclRestore.h"
#include "FclRestoreCodes.h"
#include "FclRestoreUNIX.h"
#include "foundation/CZuError.h"
#include "foundation/KYPassword.h"
#include "foundation/KyIds.h"
#include "foundation/KyPwEnt.h"
#include "fs/ScopedFd.h"
#include "log/LogWriter.h"
#include "options/EvTask.h"
#include "settings/KYGlobalParam.h"
#include "settings/KYPlatformInfo.h"

namespace {

// Job options of the two routes.
constexpr unsigned int kOptEnforcedUserId = 120010;
constexpr unsigned int kOptRestoreAsUserSwitch = 0x3DC4AF91;
constexpr unsigned int kOptRestoreAsUserPassword = 0x646E91DE;
// Capacity of the clear-password buffer.
constexpr size_t kClearCapacity = 33;

// The leading decimal number of a text, when there is one: true with `value` set. A sign, a
// missing digit or a value beyond the uid range answers false.
bool leadingUid(const std::string& text, uid_t& value) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  unsigned long long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    n = n * 10 + static_cast<unsigned long long>(c - '0');
    if (n >= static_cast<unsigned long long>(static_cast<uid_t>(-1))) return false;
  }
  value = static_cast<uid_t>(n);
  return true;
}

// Adds `perms` (ACL_READ | ACL_WRITE | ACL_EXECUTE bits) for `uid` to the access ACL of what
// `fd` refers to. Widening the mask would widen every named entry and the owning group with it,
// so each of those first gets the rights the old mask left it: their effective rights stay
// exactly what they were, and only the restore user's entry gains.
bool addUserAclEntry(int fd, uid_t uid, unsigned perms, std::string& error) {
  acl_t acl = acl_get_fd(fd);
  if (acl == nullptr) {
    error = std::string("acl_get_fd: ") + std::strerror(errno);
    return false;
  }
  auto permsOf = [](acl_entry_t entry) {
    acl_permset_t set;
    unsigned bits = 0;
    if (acl_get_permset(entry, &set) != 0) return bits;
    if (acl_get_perm(set, ACL_READ) == 1) bits |= ACL_READ;
    if (acl_get_perm(set, ACL_WRITE) == 1) bits |= ACL_WRITE;
    if (acl_get_perm(set, ACL_EXECUTE) == 1) bits |= ACL_EXECUTE;
    return bits;
  };
  auto setPerms = [](acl_entry_t entry, unsigned bits) {
    acl_permset_t set;
    if (acl_get_permset(entry, &set) != 0 || acl_clear_perms(set) != 0) return false;
    if ((bits & ACL_READ) && acl_add_perm(set, ACL_READ) != 0) return false;
    if ((bits & ACL_WRITE) && acl_add_perm(set, ACL_WRITE) != 0) return false;
    if ((bits & ACL_EXECUTE) && acl_add_perm(set, ACL_EXECUTE) != 0) return false;
    return acl_set_permset(entry, set) == 0;
  };
  bool ok = true;
  acl_entry_t entry = nullptr;
  acl_entry_t userEntry = nullptr;
  acl_entry_t maskEntry = nullptr;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1;
       which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0) continue;
    if (tag == ACL_MASK) maskEntry = entry;
    if (tag == ACL_USER) {
      uid_t* qualifier = static_cast<uid_t*>(acl_get_qualifier(entry));
      if (qualifier != nullptr) {
        if (*qualifier == uid) userEntry = entry;
        acl_free(qualifier);
      }
    }
  }
  if (maskEntry != nullptr) {
    const unsigned oldMask = permsOf(maskEntry);
    const unsigned newMask = oldMask | perms;
    if (newMask != oldMask) {
      // Bake the old mask into every other entry of the group class before it widens.
      for (int which = ACL_FIRST_ENTRY; ok && acl_get_entry(acl, which, &entry) == 1;
           which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        if (acl_get_tag_type(entry, &tag) != 0) continue;
        if (tag != ACL_USER && tag != ACL_GROUP && tag != ACL_GROUP_OBJ) continue;
        if (entry == userEntry) continue;
        const unsigned had = permsOf(entry);
        if ((had & ~oldMask) != 0) ok = setPerms(entry, had & oldMask);
      }
      ok = ok && setPerms(maskEntry, newMask);
    }
  }
  if (ok && userEntry == nullptr) {
    ok = acl_create_entry(&acl, &userEntry) == 0 && acl_set_tag_type(userEntry, ACL_USER) == 0 &&
         acl_set_qualifier(userEntry, &uid) == 0 && setPerms(userEntry, 0);
  }
  ok = ok && setPerms(userEntry, permsOf(userEntry) | perms);
  // A minimal ACL gets its mask now: the union of the owning group and the new entry, which
  // leaves the owning group's own rights as they were.
  if (ok && maskEntry == nullptr) ok = acl_calc_mask(&acl) == 0;
  if (ok && acl_valid(acl) != 0) ok = false;
  if (ok && acl_set_fd(fd, acl) != 0) ok = false;
  if (!ok) error = std::string("setting the ACL: ") + std::strerror(errno);
  acl_free(acl);
  return ok;
}

}  // namespace

void FclRestore::SetPermissionForOthers(const std::string& path, mode_t bits,
                                        std::vector<AclGrant>* grants) {
  if (path.empty()) return;
  KY_LOG(4, 0, "setting permission [%o] for [%s]", static_cast<unsigned>(bits), path.c_str());
  const uid_t user = uPwd.pw_uid;
  if (user == 0) return;  // the agent's own account needs no entry
  // A symbolic link is never followed: what it points to is not the restore's to open up.
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) return;
  if (st.st_uid == user) return;  // the owner's own bits govern
  unsigned perms = 0;
  if (bits & 0444) perms |= ACL_READ;
  if (bits & 0222) perms |= ACL_WRITE;
  if (bits & 0111) perms |= ACL_EXECUTE;
  // What everyone may do already needs no entry (the ACL bits have the values of the mode's
  // bits for others).
  if (perms == 0 || (st.st_mode & perms & 07) == perms) return;
  AclGrant before;
  if (grants != nullptr) {
    acl_t acl = acl_get_fd(fd.get());
    char* text = acl != nullptr ? acl_to_any_text(acl, nullptr, ',', 0) : nullptr;
    if (text == nullptr) {
      // What cannot be put back is not changed.
      KY_LOG(-1, 0, "Could not give the restore user access to [%s]: reading its ACL: %s",
             path.c_str(), std::strerror(errno));
      if (acl != nullptr) acl_free(acl);
      return;
    }
    before = AclGrant{path, st.st_dev, st.st_ino, text};
    acl_free(text);
    acl_free(acl);
  }
  std::string error;
  const bool ok = addUserAclEntry(fd.get(), user, perms, error);
  KY_LOG(4, 0, "setting permission [%o] for [%s] ret [%d]", perms, path.c_str(), ok ? 0 : -1);
  if (!ok) {
    KY_LOG(-1, 0, "Could not give the restore user access to [%s]: %s", path.c_str(),
           error.c_str());
  } else if (grants != nullptr) {
    grants->push_back(std::move(before));
  }
}

void FclRestore::UndoAclGrants(std::vector<AclGrant>& grants) {
  for (auto grant = grants.rbegin(); grant != grants.rend(); ++grant) {
    ScopedFd fd(
        ::open(grant->path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    // Gone or replaced since: the grant went with what it was on.
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || st.st_dev != grant->dev ||
        st.st_ino != grant->ino) {
      continue;
    }
    acl_t acl = acl_from_text(grant->acl.c_str());
    if (acl == nullptr || acl_set_fd(fd.get(), acl) != 0) {
      KY_LOG(-1, 0, "Could not take back the restore user's access to [%s]: %s",
             grant->path.c_str(), std::strerror(errno));
    } else {
      KY_LOG(4, 0, "took back the restore user's access to [%s]", grant->path.c_str());
    }
    if (acl != nullptr) acl_free(acl);
  }
  grants.clear();
}

CZuError FclRestore::FolderWalkerCallBack(const char* dir, const char* name, bool isDir,
                                          void* context) {
  mode_t dirBits = 0111;
  mode_t fileBits = 0444;
  if (context != nullptr) {
    const mode_t* bits = static_cast<const mode_t*>(context);
    dirBits = bits[0];
    fileBits = bits[1];
  }
  const std::string path = std::string(dir ? dir : "") + "/" + (name ? name : "");
  SetPermissionForOthers(path, isDir ? dirBits : fileBits);
  return CZuError::Success();
}

int FclRestore::CheckImpersonateUser(std::string& user) {
  const unsigned long long job = logJobId();
  boost::shared_ptr<EvRstTask> task;
  CZuError fetched = m_internal->getRestoreTaskObject(getJobID(), task, false);
  if (fetched.IsError() || !task) {
    KY_LOG(-1, job, "%s", fetched.AsString().c_str());
    return -1;
  }
  const int verified = VerifyUserPassword(user);
  if (verified == 1) return 0;
  if (verified == -1) return -1;

  std::string enforce;
  KYGlobalParam::getProperty("EnforceUnixUserPermissionsOnRestore", enforce, nullptr);
  uid_t enforceValue = 0;
  if (enforce.empty() || !leadingUid(enforce, enforceValue) || enforceValue != 1) {
    KY_LOG(0, job, "impersonation is not enforced");
    return 0;
  }
  KY_LOG(0, job, "global param is set to enforce impersonate user");
  std::string text;
  if (task->getOptionString(kOptEnforcedUserId, text, nullptr) != 0 || text.empty()) {
    // Enforcement asks for a restore user; none given is one that cannot be resolved.
    KY_LOG(-1, job, "User ID is not set");
    return -1;
  }
  const std::string::size_type colon = text.find(':');
  if (colon != std::string::npos) text.resize(colon);
  KY_LOG(0, job, "User ID [%s] is set", text.c_str());
  user = text;
  uid_t requested = 0;
  if (!leadingUid(text, requested)) {
    KY_LOG(-1, job, "user ID [%s] not found in system", text.c_str());
    return -1;
  }
  KyPwEnt account(requested);
  if (account.getUid() != requested) {
    KY_LOG(-1, job, "user ID [%d] not found in system", static_cast<int>(requested));
    return -1;
  }
  uid_orig = ::getuid();
  gid_orig = ::getgid();
  if (uid_orig == requested) {
    KY_LOG(0, job, "no need to impersonate as restore user [%d] is same as current user",
           static_cast<int>(requested));
    return 0;
  }
  // The user's groups go with its ids to each thread that works as the user, never to the
  // process.
  if (!kyAccountGroups(account.getName(), account.getGid(), uGroups)) {
    KY_LOG(-1, job, "Failed to set groups for impersonate user ");
    return -1;
  }
  groups_orig = kyCurrentThreadIds().groups;
  uPwd.pw_uid = account.getUid();
  uPwd.pw_gid = account.getGid();
  g_impersonated = true;
  m_impersonating = 1;
  return 0;
}

int FclRestore::VerifyUserPassword(std::string& user) {
  const unsigned long long job = logJobId();
  boost::shared_ptr<EvRstTask> task;
  CZuError fetched = m_internal->getRestoreTaskObject(getJobID(), task, false);
  if (fetched.IsError() || !task) {
    KY_LOG(-1, job, "%s", fetched.AsString().c_str());
    return -1;
  }
  int restoreAsUser = 0;
  const int got = task->getOptionInt(kOptRestoreAsUserSwitch, restoreAsUser, nullptr);
  if (got != 0) {
    KY_LOG(-1, job, "error getting restore as user option [%d]", got);
    return 0;
  }
  KY_LOG(0, job, "restore as user [%d]", restoreAsUser);
  if (restoreAsUser == 0) return 0;
  if (task->getOptionString(kJobOptionRestoreAsUserName, user, nullptr) != 0 || user.empty()) {
    KY_LOG(-1, job, "error getting user name for restore or username is empty");
    return -1;
  }
  char buffer[KY_PWNAM_BUFFER_SIZE] = {};
  struct passwd* found = KY_getpwnam(user.c_str(), buffer);
  if (found == nullptr) {
    KY_LOG(-1, job, "impersonate user [%s] does not exist", user.c_str());
    return -1;
  }
  const uid_t accountUid = found->pw_uid;
  const gid_t accountGid = found->pw_gid;
  std::string stored;
  if (task->getOptionString(kOptRestoreAsUserPassword, stored, nullptr) != 0) {
    KY_LOG(-1, job, "error getting password for impersonation");
    return -1;
  }

  KyPwEnt account(user.c_str());
  char clear[kClearCapacity] = {};
  size_t length = sizeof clear;
  CZuError checked;
  KY_LOG(0, job, "verifying passwd for user [%s]", user.c_str());
  if (KYPassword::decrypt(stored.c_str(), clear, &length) != 0) {
    checked =
        CZuError(-1, KY_CODE_LOCATION, "The stored password of user [" + user + "] cannot be read");
  } else {
    checked = account.checkPassword(clear);
  }
  // The clear text lives only in this buffer, and only until the check is done.
  KYPassword::wipe(clear, sizeof clear);
  KYPassword::wipe(&stored[0], stored.size());
  if (checked.IsError()) {
    KY_LOG(-1, job, "%s", checked.AsString().c_str());
    return -1;
  }

  // The suite's home and its sshf folder are reachable for the user whose password matched.
  std::string home;
  if (KYPlatformInfo().getString("Base", "dBASEHOME", home) && !home.empty()) {
    const uid_t savedUid = uPwd.pw_uid;
    uPwd.pw_uid = accountUid;
    SetPermissionForOthers(home, 0111);
    SetPermissionForOthers(home + "/sshf", 0111);
    uPwd.pw_uid = savedUid;
  }

  uPwd.pw_uid = 0;
  uPwd.pw_gid = 0;
  uid_orig = ::getuid();
  gid_orig = ::getgid();
  if (accountUid == uid_orig) {
    KY_LOG(-1, job, "restore process is already running as impersonate user");
    return 1;
  }
  if (!kyAccountGroups(user.c_str(), accountGid, uGroups)) {
    KY_LOG(-1, job, "Failed to set groups for impersonate user ");
    return -1;
  }
  groups_orig = kyCurrentThreadIds().groups;
  KY_LOG(0, job, "impersonate user=%s, gid=%d, uid=%d", user.c_str(), static_cast<int>(accountGid),
         static_cast<int>(accountUid));
  uPwd.pw_uid = accountUid;
  uPwd.pw_gid = accountGid;
  g_impersonated = true;
  m_impersonating = 1;
  return 1;
}

void FclRestore::GetUIDGIDForDestDir(const std::string& dir, unsigned long long& uid,
                                     unsigned long long& gid) {
  m_internal->GetUIDGIDForDestDir(dir, uid, gid);
}
