// A user id and a group id, both 0 when made.
#pragma once

#include <cstdint>

class UserGroupID {
 public:
  UserGroupID() = default;
  UserGroupID(uint32_t uid, uint32_t gid) : m_uid(uid), m_gid(gid) {}
  uint32_t getUID() const { return m_uid; }
  uint32_t getGID() const { return m_gid; }
  void setUID(uint32_t uid) { m_uid = uid; }
  void setGID(uint32_t gid) { m_gid = gid; }

 private:
  uint32_t m_uid = 0;  // user id
  uint32_t m_gid = 0;  // group id
};
