// The identity of the calling thread: its real and effective group and user ids, switched with
// the raw system calls so that no other thread of the process changes (glibc's setuid family
// applies a switch to every thread of the process). The saved ids are left as they are, so a
// thread that started as root can always come back.
#pragma once

#include <sys/types.h>

#include <vector>

// Real and effective ids of one thread, and its supplementary groups.
struct KyThreadIds {
  gid_t rgid = 0;  // real group id
  gid_t egid = 0;  // effective group id
  uid_t ruid = 0;  // real user id
  uid_t euid = 0;  // effective user id
  // With withGroups, the thread's supplementary groups become `groups` (set for the calling
  // thread only, like the ids); without, the thread keeps the groups it has.
  bool withGroups = false;
  std::vector<gid_t> groups;
};

// The calling thread's ids and supplementary groups (withGroups set).
KyThreadIds kyCurrentThreadIds();

// The supplementary groups of the account `name` whose own group is `gid` (the groups
// initgroups(3) would set), or false when they cannot be read. Changes no thread.
bool kyAccountGroups(const char* name, gid_t gid, std::vector<gid_t>& groups);

// Sets the calling thread's real and effective group and user ids, and its supplementary groups
// when `to` has them. When the switch gains root the user ids change first (the group switch
// needs the privilege), otherwise the groups first (the user switch drops it). 0 when both
// succeeded; otherwise the errno of the failed call, with the first switch undone, so a failed
// switch never leaves the thread half switched. Other threads keep their ids.
int kySwitchThreadIds(const KyThreadIds& to);

// The old name of the switch, for the same effect on the calling thread only.
int kySwitchIds(gid_t rgid, gid_t egid, uid_t ruid, uid_t euid);

// A switch of the calling thread's ids for one scope: the constructor switches, the destructor
// (or an earlier restore()) puts back the ids that the thread had before, on every way out of
// the scope, exceptions included. A guard is used on the thread that made it.
class KyScopedThreadIds {
 public:
  explicit KyScopedThreadIds(const KyThreadIds& to);
  // Puts the ids back when they were switched; a failure is logged (a destructor cannot report).
  ~KyScopedThreadIds();
  KyScopedThreadIds(const KyScopedThreadIds&) = delete;
  KyScopedThreadIds& operator=(const KyScopedThreadIds&) = delete;

  // 0 when the switch is in force, else the errno of the failed switch (nothing changed then).
  int error() const { return m_error; }
  bool active() const { return m_active; }
  // Puts the ids of before back now: 0, or the errno of the failed switch back (then the guard
  // no longer tries). A second call answers 0.
  int restore();

 private:
  KyThreadIds m_before;   // the thread's ids before the switch
  int m_error = 0;        // errno of the failed switch, 0 when in force
  bool m_active = false;  // the switch is in force and not yet undone
};
