// Switching group and user ids (and the supplementary groups) as one step, for the calling
// thread only: a user switch that fails leaves the group as it was, another thread keeps its ids,
// and a scoped switch is undone on every way out.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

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

TEST(KyIdsTest, ASwitchIsTheCallingThreadsOnlyAndItsScopeUndoesIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch ids";
  KyThreadIds user;
  user.ruid = 0;
  user.rgid = 0;
  user.euid = 4321;
  user.egid = 4322;
  user.withGroups = true;
  user.groups = {4323, 4324};
  const KyThreadIds before = kyCurrentThreadIds();
  // The "reader" switches and waits while the "process thread" looks at its own ids; then it
  // leaves its scope by an exception.
  std::mutex lock;
  std::condition_variable wake;
  bool switched = false;
  bool looked = false;
  KyThreadIds inside;
  KyThreadIds after;
  int switchError = -1;
  std::thread reader([&] {
    try {
      KyScopedThreadIds scope(user);
      switchError = scope.error();
      inside = kyCurrentThreadIds();
      std::unique_lock<std::mutex> hold(lock);
      switched = true;
      wake.notify_all();
      wake.wait(hold, [&] { return looked; });
      throw std::runtime_error("an item failed");
    } catch (const std::runtime_error&) {
      after = kyCurrentThreadIds();
    }
  });
  KyThreadIds mine;
  {
    std::unique_lock<std::mutex> hold(lock);
    wake.wait(hold, [&] { return switched; });
    mine = kyCurrentThreadIds();
    looked = true;
    wake.notify_all();
  }
  reader.join();
  EXPECT_EQ(switchError, 0);
  EXPECT_EQ(inside.euid, 4321u);
  EXPECT_EQ(inside.egid, 4322u);
  EXPECT_EQ(inside.ruid, 0u) << "the real ids stay the agent's";
  EXPECT_EQ(mine.euid, 0u) << "another thread took the reader's user";
  EXPECT_EQ(mine.egid, 0u) << "another thread took the reader's group";
  EXPECT_EQ(after.euid, 0u) << "the exception left the thread as the restore user";
  EXPECT_EQ(after.egid, 0u);
  // The supplementary groups go with the ids, on the switching thread only.
  EXPECT_EQ(inside.groups, user.groups);
  EXPECT_EQ(mine.groups, before.groups) << "another thread took the reader's groups";
  EXPECT_EQ(after.groups, before.groups) << "the exception left the thread with the user's groups";
  EXPECT_EQ(kyCurrentThreadIds().groups, before.groups);
}

TEST(KyIdsTest, AScopeInsideAScopeComesBackToTheOuterIds) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch ids";
  const int status = inChild([] {
    KyThreadIds user;
    user.euid = 4321;
    user.egid = 4322;
    KyScopedThreadIds reader(user);
    if (reader.error() != 0) return 30;
    {
      // The agent's ids around one step, as the restore objects take them.
      KyScopedThreadIds agent(KyThreadIds{});
      if (agent.error() != 0) return 31;
      if (geteuid() != 0 || getegid() != 0) return 32;
    }
    if (geteuid() != 4321 || getegid() != 4322) return 33;  // back to the restore user
    if (reader.restore() != 0) return 34;
    if (reader.restore() != 0) return 35;  // a second restore does nothing
    return (geteuid() == 0 && getegid() == 0) ? 0 : 36;
  });
  EXPECT_EQ(status, 0) << "30/31: a switch failed, 32: not the agent inside, 33: not back to the "
                          "user, 34-36: not back to the agent";
}
