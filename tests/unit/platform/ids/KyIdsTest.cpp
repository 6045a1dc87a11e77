// Switching group and user ids as one step: a user switch that fails leaves the group as it was.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/KyIds.h"

namespace {

// In a child process only: drops CAP_SETUID (so that a user switch fails) and keeps the rest.
bool dropSetuidCapability() {
  struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  struct __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  data[0].effective &= ~(1u << CAP_SETUID);
  data[0].permitted &= ~(1u << CAP_SETUID);
  data[0].inheritable &= ~(1u << CAP_SETUID);
  return syscall(SYS_capset, &header, data) == 0;
}

// Runs `body` in a child process; its exit status (0 when every check held), 1000 + the signal
// that ended it, or -1 when it could not be run.
template <class Body>
int inChild(Body body) {
  const pid_t child = fork();
  if (child == 0) _exit(body());
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  if (WIFSIGNALED(status)) return 1000 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(KyIdsTest, AFailedUserSwitchPutsTheGroupBack) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch ids";
#if defined(__SANITIZE_THREAD__)
  // Capabilities are per thread and the id switch is made on every thread: ThreadSanitizer's own
  // thread keeps CAP_SETUID, so the switch would succeed there and fail here (glibc aborts).
  GTEST_SKIP() << "the sanitizer's own thread keeps the capability this test drops";
#endif
  const int status = inChild([] {
    if (!dropSetuidCapability()) return 10;
    const gid_t realBefore = getgid();
    const gid_t effectiveBefore = getegid();
    // The group switch is allowed (CAP_SETGID), the user switch is not.
    const int rc = kySwitchIds(4321, 4321, 4321, 4321);
    if (rc != EPERM) return 11;
    if (getgid() != realBefore) return 12;  // the restore user's group was left behind
    if (getegid() != effectiveBefore) return 13;
    if (getuid() != 0 || geteuid() != 0) return 14;
    return 0;
  });
  EXPECT_EQ(status, 0) << "10: capabilities not dropped, 11: wrong result, 12/13: the group "
                          "stayed switched, 14: the user changed";
}

TEST(KyIdsTest, BothSwitchesAndBackSucceedForRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch ids";
  const int status = inChild([] {
    if (kySwitchIds(0, 4321, 0, 4321) != 0) return 20;
    if (getegid() != 4321 || geteuid() != 4321) return 21;
    if (kySwitchIds(0, 0, 0, 0) != 0) return 22;  // the real ids are still root's
    return (getegid() == 0 && geteuid() == 0) ? 0 : 23;
  });
  EXPECT_EQ(status, 0);
}
