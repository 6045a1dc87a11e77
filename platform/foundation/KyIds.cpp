#include "foundation/KyIds.h"

#include <grp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The raw system calls change the calling thread only.
int setThreadGroups(gid_t rgid, gid_t egid) {
  return syscall(SYS_setresgid, rgid, egid, static_cast<gid_t>(-1)) == 0 ? 0 : errno;
}

int setThreadUsers(uid_t ruid, uid_t euid) {
  return syscall(SYS_setresuid, ruid, euid, static_cast<uid_t>(-1)) == 0 ? 0 : errno;
}

// The raw call sets the calling thread's supplementary groups only (glibc's setgroups applies
// them to every thread of the process).
int setThreadGroupList(const std::vector<gid_t>& groups) {
  return syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data()) == 0
             ? 0
             : errno;
}

// Groups first, then the group ids; the groups are put back when the group ids fail.
int setThreadAllGroups(const KyThreadIds& to, const KyThreadIds& before) {
  if (to.withGroups) {
    if (const int err = setThreadGroupList(to.groups)) return err;
  }
  if (const int err = setThreadGroups(to.rgid, to.egid)) {
    if (to.withGroups) (void)setThreadGroupList(before.groups);
    return err;
  }
  return 0;
}

}  // namespace

KyThreadIds kyCurrentThreadIds() {
  KyThreadIds ids;
  uid_t savedUid = 0;
  gid_t savedGid = 0;
  // getresuid and getresgid read the calling thread's credentials.
  (void)syscall(SYS_getresuid, &ids.ruid, &ids.euid, &savedUid);
  (void)syscall(SYS_getresgid, &ids.rgid, &ids.egid, &savedGid);
  const long count = syscall(SYS_getgroups, 0, nullptr);
  if (count >= 0) {
    ids.groups.resize(static_cast<size_t>(count));
    const long got =
        syscall(SYS_getgroups, count, ids.groups.empty() ? nullptr : ids.groups.data());
    ids.withGroups = got == count;
    if (!ids.withGroups) ids.groups.clear();
  }
  return ids;
}

bool kyAccountGroups(const char* name, gid_t gid, std::vector<gid_t>& groups) {
  int count = 16;
  for (int tries = 0; tries < 8; ++tries) {
    groups.assign(static_cast<size_t>(count), 0);
    int n = count;
    if (::getgrouplist(name, gid, groups.data(), &n) >= 0) {
      groups.resize(static_cast<size_t>(n));
      return true;
    }
    if (n <= count) break;
    count = n;
  }
  groups.clear();
  return false;
}

int kySwitchThreadIds(const KyThreadIds& to) {
  const KyThreadIds before = kyCurrentThreadIds();
  if (to.euid == 0 && before.euid != 0) {
    if (const int err = setThreadUsers(to.ruid, to.euid)) return err;
    if (const int err = setThreadAllGroups(to, before)) {
      (void)setThreadUsers(before.ruid, before.euid);
      return err;
    }
    return 0;
  }
  if (const int err = setThreadAllGroups(to, before)) return err;
  if (const int err = setThreadUsers(to.ruid, to.euid)) {
    // The user ids did not change, so the privilege that allowed the group switch allows its
    // undoing.
    (void)setThreadGroups(before.rgid, before.egid);
    if (to.withGroups) (void)setThreadGroupList(before.groups);
    return err;
  }
  return 0;
}

int kySwitchIds(gid_t rgid, gid_t egid, uid_t ruid, uid_t euid) {
  KyThreadIds to;
  to.rgid = rgid;
  to.egid = egid;
  to.ruid = ruid;
  to.euid = euid;
  return kySwitchThreadIds(to);
}

KyScopedThreadIds::KyScopedThreadIds(const KyThreadIds& to) : m_before(kyCurrentThreadIds()) {
  m_error = kySwitchThreadIds(to);
  m_active = m_error == 0;
}

KyScopedThreadIds::~KyScopedThreadIds() {
  const int err = restore();
  if (err != 0) {
    std::fprintf(stderr, "switching the thread back to uid %u gid %u failed: %s\n",
                 static_cast<unsigned>(m_before.euid), static_cast<unsigned>(m_before.egid),
                 std::strerror(err));
  }
}

int KyScopedThreadIds::restore() {
  if (!m_active) return 0;
  m_active = false;
  return kySwitchThreadIds(m_before);
}
