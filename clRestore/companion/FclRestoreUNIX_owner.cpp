// The owner of a restore destination: the uid and gid of the destination folder, or of its
// nearest existing ancestor, kept per folder. Asked on the process thread while the factory is
// built and on the reader thread while items are written; never both at once, so no lock.
#include <errno.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "FclRestoreUNIX.h"
#include "fs/KyRestoreFs.h"
#include "log/LogWriter.h"

void FclRestoreUNIX::PickUIDGIDFromDestDir(const std::string& dir, unsigned long long& uid,
                                           unsigned long long& gid) {
  std::string path = dir.empty() ? std::string("/") : dir;
  for (;;) {
    struct stat st;
    // Reached as the item will be: out of place, a link on the way is not followed elsewhere.
    if (KyRestoreFs::lstat(path.c_str(), &st) == 0) {
      uid = st.st_uid;
      gid = st.st_gid;
      KY_LOG(0, 0,
             "This restored will restore files/folders with uid=%d, gid=%d, as collected "
             "from '%s'",
             static_cast<int>(st.st_uid), static_cast<int>(st.st_gid), path.c_str());
      return;
    }
    if (errno != ENOENT || path == "/") {
      KY_LOG(-1, 0, "stat(%s) failed, error=%s, restored files/folders will have uid=0, gid=0",
             path.c_str(), std::strerror(errno));
      return;
    }
    // A relative text without any '/' left ends at "/" too, so the walk always ends.
    const std::string::size_type slash = path.find_last_of('/');
    path = slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
  }
}

void FclRestoreUNIX::GetUIDGIDForDestDir(const std::string& dir, unsigned long long& uid,
                                         unsigned long long& gid) {
  uid = 0;
  gid = 0;
  auto found = m_destOwnerCache.find(dir);
  if (found != m_destOwnerCache.end()) {
    uid = found->second.first;
    gid = found->second.second;
    return;
  }
  PickUIDGIDFromDestDir(dir, uid, gid);
  m_destOwnerCache[dir] = std::make_pair(uid, gid);
}
