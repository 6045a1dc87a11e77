// UserGroupID: the owner pair that a restored item is given.
#ifndef KY_CLRESTORE_USERGROUPID_H
#define KY_CLRESTORE_USERGROUPID_H

#include <cstdint>

struct UserGroupID {
  uint32_t uid = 0;  // user id
  uint32_t gid = 0;  // group id
};

#endif  // KY_CLRESTORE_USERGROUPID_H
