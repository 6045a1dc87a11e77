// KyParentFolders: the folders of the backup above the items a selection restores. A selection
// (`--source`) restores the items at or below each source, and the restore makes the folders
// above them as it goes, with modes of its own. Those that are folders of the backup get, once
// the session has ended, their catalogue mode, the owner and group of their header in the
// archive file, and their catalogue time. Process thread of the host; no state.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "RestoreRequest.h"
#include "foundation/KyIds.h"

struct KyParentFolder {
  std::string path;                // the folder at the destination
  kybackup::CatalogueEntry entry;  // its catalogue line
};

// The catalogue folders of `archives` that are above a selected item of `plan` without being
// selected, and that `root` (the destination, "/" in place) does not hold yet, each at its path
// `dest` + catalogue path; shallowest first. `rootFd`, when not -1, is the descriptor of
// `root` that the run took at its start: the folders are looked at beneath it. Empty when the
// catalogue cannot be read.
std::vector<KyParentFolder> KyMissingParentFolders(const std::string& archives,
                                                   const KyRestorePlan& plan,
                                                   const std::string& root, const std::string& dest,
                                                   int rootFd = -1);

// The catalogue folders of `archives` at or above a selected item of `plan`, by catalogue path,
// and the catalogue's symbolic links that stand above a selected item (a forged catalogue's).
// Empty when the catalogue cannot be read.
std::set<std::string> KyBackupFoldersAbove(const std::string& archives, const KyRestorePlan& plan);

// Gives each folder, looked at below `root` with no link followed, its backed-up owner, group,
// mode and modification time. `rootFd`, when not -1, is the descriptor of `root` that the run
// took at its start: the folders are reached beneath it, never by `root`'s path, which may lead
// elsewhere once the session ended. Only a folder that belongs to the identity the restore made
// it as is changed: one of another owner found at its name (renamed there while the restore
// ran) is left as it is and named. With `user` (an impersonated restore) every step runs with
// those ids on the calling thread, so nothing is done there that the restore user could not do.
// Returns "<folder>: <cause>" for each one that could not be set.
std::vector<std::string> KySetParentFolders(const std::string& root, const std::string& archives,
                                            const std::vector<KyParentFolder>& folders,
                                            int rootFd = -1, const KyThreadIds* user = nullptr);
