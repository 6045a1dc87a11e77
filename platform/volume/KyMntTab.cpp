// KyMntTab on libmount.
#include "volume/KyMntTab.h"

#include <libmount/libmount.h>

#include <cerrno>

#include "foundation/FXErrorUtil.h"

namespace {

// Reads the kernel's mount list through libmount and copies each entry into plain strings, so the
// filled list stays valid after the table is released. Both getAll overloads share one template,
// and str turns a null field into an empty string.
std::string str(const char* s) { return s ? std::string(s) : std::string(); }

template <typename List>
CZuError readAll(List& list) {
  list.clear();
  // Reset so that an older errno isn't reported; EIO stands in when the failure sets none.
  errno = 0;
  libmnt_table* table = mnt_new_table_from_file("/proc/self/mountinfo");
  if (!table) {
    int err = errno ? errno : EIO;
    return FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, err, "cannot read mount table %s",
                                   "/proc/self/mountinfo");
  }
  libmnt_iter* it = mnt_new_iter(MNT_ITER_FORWARD);
  libmnt_fs* fs = nullptr;
  while (it && mnt_table_next_fs(table, it, &fs) == 0) {
    KyMntTab::Entry e;
    e.device = str(mnt_fs_get_source(fs));
    e.mountDir = str(mnt_fs_get_target(fs));
    e.devno = mnt_fs_get_devno(fs);
    e.options = str(mnt_fs_get_vfs_options(fs));
    std::string fsOptions = str(mnt_fs_get_fs_options(fs));
    // "rw" and "size=64k" give "rw,size=64k"; no comma appears when either half is empty.
    if (!fsOptions.empty()) e.options += (e.options.empty() ? "" : ",") + fsOptions;
    e.fsType = str(mnt_fs_get_fstype(fs));
    list.push_back(e);
  }
  mnt_free_iter(it);
  mnt_unref_table(table);
  return CZuError::Success();
}

}  // namespace

CZuError KyMntTab::getAll(std::vector<Entry>& list) { return readAll(list); }
CZuError KyMntTab::getAll(std::list<Entry>& list) { return readAll(list); }
