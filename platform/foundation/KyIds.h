// Switching the process's group and user ids as one step.
#pragma once

#include <sys/types.h>

// setregid(rgid, egid), then setreuid(ruid, euid). 0 when both succeeded. When the group switch
// fails nothing changed; when the user switch fails the group ids are put back as they were, so
// a failed switch never leaves the process with another user's group. Returns the errno of the
// failed call. Any thread (the ids are the whole process's).
int kySwitchIds(gid_t rgid, gid_t egid, uid_t ruid, uid_t euid);
