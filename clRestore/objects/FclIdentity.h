// The two identities of an impersonated restore, as thread ids for KyScopedThreadIds: the
// restore user's (what the reader thread writes items as, and what the process thread takes
// around the deferred folder modes and the delete replay) and the agent's (what the restore
// objects step back to around ownership, modes and ACLs, and session work such as hook files). Both
// keep the agent's real ids, so a thread can always come back. Built from the process-wide globals
// that impersonation set-up fills before any reader thread exists (FclRestore_impersonate.cpp).
#ifndef KY_CLRESTORE_FCLIDENTITY_H
#define KY_CLRESTORE_FCLIDENTITY_H

#include <pwd.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "foundation/KyIds.h"

extern struct passwd uPwd;   // account entry of the restore user
extern bool g_impersonated;  // impersonation is set up (never cleared)
extern std::string uName;    // name of the restore user (also declared with the session)
extern uid_t uid_orig;       // real user id before impersonation
extern gid_t gid_orig;       // real group id before impersonation
// Supplementary groups of the restore user, and the agent's own, both read when impersonation
// is set up (before any reader thread exists) and only read afterwards. The process keeps its
// own groups: each thread that works as the restore user takes the user's with its ids.
extern std::vector<gid_t> uGroups;
extern std::vector<gid_t> groups_orig;

// Real ids the agent's, effective ids the restore user's.
inline KyThreadIds fclRestoreUserIds() {
  KyThreadIds ids;
  ids.rgid = gid_orig;
  ids.egid = uPwd.pw_gid;
  ids.ruid = uid_orig;
  ids.euid = uPwd.pw_uid;
  ids.withGroups = true;
  ids.groups = uGroups;
  return ids;
}

// The agent's own ids.
inline KyThreadIds fclAgentIds() {
  KyThreadIds ids;
  ids.rgid = gid_orig;
  ids.egid = gid_orig;
  ids.ruid = uid_orig;
  ids.euid = uid_orig;
  ids.withGroups = true;
  ids.groups = groups_orig;
  return ids;
}

#endif  // KY_CLRESTORE_FCLIDENTITY_H
