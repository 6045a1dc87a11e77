// The two identities of an impersonated restore, as thread ids for KyScopedThreadIds: the
// restore user's (what the reader thread writes items as) and the agent's (what the restore
// objects step back to around ownership, modes and ACLs). Both keep the agent's real ids, so a
// thread can always come back. Built from the process-wide globals that impersonation set-up
// fills before any reader thread exists (FclRestore_impersonate.cpp).
#ifndef KY_CLRESTORE_FCLIDENTITY_H
#define KY_CLRESTORE_FCLIDENTITY_H

#include <pwd.h>
#include <sys/types.h>

#include <string>

#include "foundation/KyIds.h"

extern struct passwd uPwd;  // account entry of the restore user
extern std::string uName;   // name of the restore user (also declared with the session)
extern uid_t uid_orig;      // real user id before impersonation
extern gid_t gid_orig;      // real group id before impersonation

// Real ids the agent's, effective ids the restore user's.
inline KyThreadIds fclRestoreUserIds() {
  KyThreadIds ids;
  ids.rgid = gid_orig;
  ids.egid = uPwd.pw_gid;
  ids.ruid = uid_orig;
  ids.euid = uPwd.pw_uid;
  return ids;
}

// The agent's own ids.
inline KyThreadIds fclAgentIds() {
  KyThreadIds ids;
  ids.rgid = gid_orig;
  ids.egid = gid_orig;
  ids.ruid = uid_orig;
  ids.euid = uid_orig;
  return ids;
}

#endif  // KY_CLRESTORE_FCLIDENTITY_H
