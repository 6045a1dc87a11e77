// FsRestoreUnixObjectsFactory: what the restore objects ask about the destination (Lustre or NFS
// file systems, a personal workstation) and about the kind of restore (sync, Vallow, Hadoop) and
// the owners of its items.
//
// The file-system checks compare the destination with the machine's mounts, read once per
// factory, and decide for the whole restore where they can, so that most items cost no path
// comparison. Reader thread; no lock.
#include <algorithm>
#include <cstring>

#include "CSyncRestorePathMapper.h"
#include "FclRestoreCodes.h"
#include "FsRestoreUnixObjectsFactory.h"
#include "UserGroupID.h"
#include "foundation/FXPath.h"
#include "log/LogWriter.h"

namespace {

// Indexes of the four flags of each check.
constexpr int kDestinationAnswer = 0;    // the destination of an out-of-place restore is on it
constexpr int kDestinationComputed = 1;  // that answer was computed
constexpr int kInPlaceComputed = 2;      // the in-place state was computed
constexpr int kListBuilt = 3;            // the check's mount list was built

// A mount covers a path when its directory is the path or one of its ancestors.
bool covers(const KyMntTab::Entry& mount, const std::string& path) {
  return FXPath::IsAncestorOf(mount.mountDir, path, false) ||
         FXPath::IsSamePathAs(mount.mountDir, path);
}

// Returns the first match in list order. The lists passed here keep the descending order of the
// mount table, so of two nested mounts the deeper one is found first. The pointer refers into
// `mounts` and holds only while that entry stays in the list; the callers just compare it with
// nullptr.
const KyMntTab::Entry* findCovering(const std::list<KyMntTab::Entry>& mounts,
                                    const std::string& path) {
  for (const KyMntTab::Entry& mount : mounts) {
    if (covers(mount, path)) {
      return &mount;
    }
  }
  return nullptr;
}

}  // namespace

// A longer string compares greater than its own prefix, so "/data/nfs" sorts before "/data". Equal
// directories give false, which the strict ordering needed by list::sort demands.
bool FsRestoreUnixObjectsFactory::SortMntListInDescending(const KyMntTab::Entry& a,
                                                          const KyMntTab::Entry& b) {
  return std::strcmp(a.mountDir.c_str(), b.mountDir.c_str()) > 0;
}

void FsRestoreUnixObjectsFactory::getLogicalVolumeList() {
  if (m_mountedVolumesLoaded) {
    return;
  }
  // Set before the read, so a table that could not be read is not tried again for each later item.
  m_mountedVolumesLoaded = true;
  // A table that cannot be read leaves the list empty: no destination is on Lustre or NFS.
  (void)KyMntTab::getAll(m_mountedVolumes);
  m_mountedVolumes.sort(&FsRestoreUnixObjectsFactory::SortMntListInDescending);
}

// Answers for one file system type, choosing between three cases: mapped restores compare every
// item, out-of-place restores reuse one answer for the destination, and in-place restores reuse a
// state worked out from the top-level destinations. `mounts`, `flags` and `state` carry results
// from call to call, so each check must pass its own set every time; sharing them would mix Lustre
// answers with NFS ones.
bool FsRestoreUnixObjectsFactory::checkDestinationFileSystem(const std::string& path,
                                                             const FileSystemCheck& check,
                                                             std::list<KyMntTab::Entry>& mounts,
                                                             bool* flags, int& state) {
  if (!flags[kListBuilt]) {
    getLogicalVolumeList();
    mounts.clear();
    for (const KyMntTab::Entry& mount : m_mountedVolumes) {
      if (check.matches(mount.fsType)) {
        if (check.logEachMount) {
          KY_LOG(3, 0, "NFS mount: device [%s] dir [%s] fstype [%s]", mount.device.c_str(),
                 mount.mountDir.c_str(), mount.fsType.c_str());
        }
        // Appending keeps the sorted order of m_mountedVolumes, so the filtered list needs no sort
        // of its own.
        mounts.push_back(mount);
      }
    }
    flags[kListBuilt] = true;
  }
  // Without a mount of this type no path can be on one, so the call ends before any path is
  // compared.
  if (mounts.empty()) {
    return false;
  }

  // Each mapping entry can lead to a different place, so no single answer holds for the whole
  // restore. This test comes before the out-of-place one and therefore wins when both apply.
  if (isFileMappingEnabled()) {
    if (findCovering(mounts, path) != nullptr) {
      KY_LOG(30, 0, check.pathBelongs, path.c_str());
      return true;
    }
    return false;
  }

  if (getOptions() & kOptDestinationGiven) {
    // `path` plays no part here: everything goes below one destination, whose answer is stored at
    // the first call. Without an owner nothing is computed and the flag stays unset, so a later
    // call that has an owner can still do it.
    if (!flags[kDestinationComputed] && m_owner != nullptr) {
      const std::string destination = host()->getDestPath();
      flags[kDestinationAnswer] = findCovering(mounts, destination) != nullptr;
      KY_LOG(0, 0, check.destinationBelongs, destination.c_str(),
             flags[kDestinationAnswer] ? "" : "does not ");
      flags[kDestinationComputed] = true;
    }
    return flags[kDestinationAnswer];
  }

  // `state` becomes 1 when all top-level destinations are on the file system, 0 when none has
  // anything to do with it, and 2 when items must be compared one by one. With destinations /a and
  // /b and a mount at /a, `covered` is 1 of 2, which gives state 2.
  if (!flags[kInPlaceComputed]) {
    size_t covered = 0;
    for (size_t i = 0; i < m_topLevelDestPaths.size(); ++i) {
      const bool on = findCovering(mounts, m_topLevelDestPaths[i]) != nullptr;
      KY_LOG(2, 0, check.sourceBelongs, static_cast<int>(i), m_topLevelDestPaths[i].c_str(),
             on ? "" : "does not ");
      covered += on ? 1 : 0;
    }
    if (covered == m_topLevelDestPaths.size()) {
      state = 1;
      KY_LOG(0, 0, "%s", check.allOn);
    } else if (covered > 0) {
      state = 2;
      KY_LOG(0, 0, "%s", check.someOn);
    } else {
      state = 0;
      KY_LOG(0, 0, "%s", check.noneOn);
      // A top-level destination above a mount point has items on it and items elsewhere.
      for (size_t i = 0; i < m_topLevelDestPaths.size() && state == 0; ++i) {
        // An empty top-level path stands for the root. With a mount at /mnt/nfs, "/" is not
        // covered by it but contains it, so the state goes from 0 to 2 and items below /mnt/nfs
        // are still recognised.
        const std::string top = m_topLevelDestPaths[i].empty() ? "/" : m_topLevelDestPaths[i];
        for (const KyMntTab::Entry& mount : mounts) {
          if (FXPath::IsAncestorOf(top, mount.mountDir, false) ||
              FXPath::IsSamePathAs(top, mount.mountDir)) {
            KY_LOG(2, 0, check.sourceContains, static_cast<int>(i), top.c_str(), "");
            if (check.ancestorHit != nullptr) {
              KY_LOG(0, 0, "%s", check.ancestorHit);
            }
            // Leaves the inner loop through the break and the outer one through its `state == 0`
            // condition; one such mount is enough.
            state = 2;
            break;
          }
        }
      }
    }
    flags[kInPlaceComputed] = true;
  }
  // Only the mixed state costs a path comparison per item; 0 and 1 answer directly.
  if (state == 2) {
    return findCovering(mounts, path) != nullptr;
  }
  return state == 1;
}

bool FsRestoreUnixObjectsFactory::CheckIfDestinationPathIsInLustre(const std::string& path) {
  // The entries are positional, and each text is used as a format string by
  // checkDestinationFileSystem, so its placeholders must match the arguments given there in
  // number, type and order. The closing nullptr means no extra message when a destination contains
  // a mount point.
  static const FileSystemCheck kLustre = {
      [](const std::string& type) { return type == "lustre"; },
      false,
      "The Destination path %s belongs to the Lustre Filesystem",
      "The Destination Path %s %sbelongs to Lustre Filesystem",
      "srcIdx : %d destPath : %s %sbelongs to Lustre Filesystem",
      "All Destination Paths are in Lustre Filesystem",
      "Some destination paths are in Lustre Filesystem",
      "All Destination paths are not in Lustre Filesystem",
      "srcIdx : %d destPath : %s %scontain Lustre Filesystem mount point",
      nullptr,
  };
  return checkDestinationFileSystem(path, kLustre, m_lustreMounts, m_lustreFlags, m_lustreCount);
}

bool FsRestoreUnixObjectsFactory::CheckIfDestinationPathIsNFS(const std::string& path) {
  // The type is matched by its first three characters, so "nfs4" counts as well as "nfs".
  static const FileSystemCheck kNfs = {
      [](const std::string& type) { return type.compare(0, 3, "nfs") == 0; },
      true,
      "The Destination path %s belongs to NFS Filesystem",
      "The Destination Path %s %sbelongs to NFS Filesystem",
      "srcIdx : %d destPath : %s %sbelongs to NFS Filesystem",
      "All Destination Paths are NFS Filesystem",
      "Some destination paths are in NFS Filesystem, need to check each file",
      "All Destination paths are not in NFS Filesystem",
      "srcIdx : %d destPath : %s %scontain NFS Filesystem mount point",
      "Source path is ancestor of NFS, need to check each file",
  };
  // -1 means not decided yet. The answer about automounted shares is taken once, at the first
  // call, and a missing owner settles it as 0. This is separate from m_nfsCount, which holds the
  // in-place state of the general check.
  if (m_nfsState == -1) {
    if (m_owner != nullptr && host()->ShouldAutoMountAnyShare()) {
      m_nfsState = 1;
      KY_LOG(0, 0, "ignoreChownErrors because restoring to automounted NFS directories");
    } else {
      m_nfsState = 0;
    }
  }
  // Automounted shares count as NFS for every path, without consulting the mount table.
  if (m_nfsState == 1) {
    return true;
  }
  return checkDestinationFileSystem(path, kNfs, m_nfsMounts, m_nfsFlags, m_nfsCount);
}

// True only on a personal workstation when the restore is none of the three excluded kinds. The
// owner is tested first because the rest asks the host.
bool FsRestoreUnixObjectsFactory::ShouldResetOwnershipForLaptop() {
  return m_owner != nullptr && host()->isRunningOnPersonalWorstationClient() &&
         !host()->IsVallowRestore() && !IsSyncRestore() && !host()->IsVallowSyncRestore();
}

// --- sync and ownership queries ---

bool FsRestoreUnixObjectsFactory::IsSyncRestore() {
  return m_owner != nullptr && host()->IsSyncRestore();
}

// False also when a sync restore has no path mapper.
bool FsRestoreUnixObjectsFactory::ShouldPreserveModifiedFilesForSync() {
  if (IsSyncRestore() && host()->GetSyncPathMapper() != nullptr) {
    return host()->GetSyncPathMapper()->ShouldPreserveModifiedFiles();
  }
  return false;
}

unsigned long long FsRestoreUnixObjectsFactory::GetLastSyncBackupTime() {
  if (IsSyncRestore() && host()->GetSyncPathMapper() != nullptr) {
    return host()->GetSyncPathMapper()->GetLastSyncBackupTime();
  }
  // 65535, not 0, is the answer outside a sync restore or when there is no path mapper.
  return 0xFFFF;
}

// The lookup uses m_currentMappedDest, which getMappingPath sets when an item matches an entry
// with a destination, so the item's mapping has to be resolved before this call. `out` is
// overwritten in every case; without a mapper it receives a default-constructed UserGroupID.
void FsRestoreUnixObjectsFactory::GetCurrentUserAndGroup(UserGroupID& out) {
  UserGroupID id;
  if (IsSyncRestore() && host()->GetSyncPathMapper() != nullptr) {
    host()->GetSyncPathMapper()->GetUserAndGroupIDForPath(m_currentMappedDest, id);
    KY_LOG(30, 0, "Using uid=[%d] gid=[%d] for currentMappedPath=[%s]",
           static_cast<int>(id.getUID()), static_cast<int>(id.getGID()),
           m_currentMappedDest.c_str());
  }
  out = id;
}

bool FsRestoreUnixObjectsFactory::IsVallowSyncRestore() {
  return m_owner != nullptr && host()->IsVallowSyncRestore();
}

bool FsRestoreUnixObjectsFactory::IsHadoopRestore() {
  return m_owner != nullptr && host()->IsHadoopRestore();
}
