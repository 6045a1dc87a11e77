#include "foundation/KyIds.h"

#include <unistd.h>

#include <cerrno>

int kySwitchIds(gid_t rgid, gid_t egid, uid_t ruid, uid_t euid) {
  const gid_t savedReal = getgid();
  const gid_t savedEffective = getegid();
  if (setregid(rgid, egid) != 0) return errno;
  if (setreuid(ruid, euid) != 0) {
    const int err = errno;
    // Put the group back first: the user ids did not change, so the same privilege that
    // allowed the group switch allows its undoing.
    (void)setregid(savedReal, savedEffective);
    return err;
  }
  return 0;
}
