// The free functions of hard-link groups: whether an existing destination of a member may be
// replaced, making a member a hard link to the first member (with its missing parents), the
// destination path of a member, and the Windows-to-Unix form of a member's path.
//
// Reader thread. Failures are reported through the factory's error code and the boolean result;
// only HLConvertWindowsPathToUnixPath throws (ClExceptError 0x1700002E).
#ifndef KY_CLRESTORE_FCLHARDLINKS_H
#define KY_CLRESTORE_FCLHARDLINKS_H

#include <string>

class EvEvent;
class FsRestoreObjectsFactory;
struct QXFileHeader;

// Passed where the caller does not want the hard-link base-file flag.
extern bool dummyHlinkVar;

// True when a first name that the restore kept (the destination's copy was not replaced) is the
// backup's own copy: a regular file, found beneath the destination without following a link,
// with the backed-up size and modification time and, where the backup recorded the file's link
// count
// (`archiveLinks` above 1), fewer names than that count, so a further name has its place. Only
// such a first name may take further names; a newer file, a link or a planted name of another
// file (which has a name the group does not give it) never does.
bool KeptHardLinkLeaderIsTheBackups(const std::string& leader, unsigned long long archiveTime,
                                    unsigned long long archiveSize,
                                    unsigned long long archiveLinks);

// True when `name` holds the backup's own unchanged copy of its group's file: a regular file,
// found beneath the destination without following a link, of the backed-up size and
// modification time. Such a name stands for the group's file as the backup holds it, so it may be
// swapped for a link to the group's first name; anything else there (a changed file) is kept.
bool HardLinkNameIsTheBackups(const std::string& name, unsigned long long archiveTime,
                              unsigned long long archiveSize);

// True when a destination at `path` may be (re)created. `baseFile` is set, when `setBaseFile` is
// true, for a first member that does not exist on disk in a restore-only-if-exists job.
bool IfHLToBeOverWritten(std::string& path, unsigned long long archiveTime,
                         FsRestoreObjectsFactory* factory, EvEvent* event, bool& baseFile,
                         bool setBaseFile);
// Makes `link` a hard link to `target`; true when the link stands afterwards. Leaves 0 (made),
// 0x17000040 (existing destination kept) or 0x17000017 (failure) in the factory's error code.
bool CreateHLDirTree(std::string& target, std::string& link, unsigned long long archiveTime,
                     FsRestoreObjectsFactory* factory, EvEvent* event);
// Makes `link` a hard link to `target` through the one create-or-replace step, whatever
// non-folder stands at `link` (that entry is swapped for the link, never written through); true
// when the link stands afterwards. Leaves 0 (made) or 0x17000017 (failure) in the factory's code.
bool ReplaceWithHardLink(const std::string& target, const std::string& link,
                         FsRestoreObjectsFactory* factory);
// Why the last hard link of the calling thread was not made ("" when none failed since the last
// call), cleared by the call: the cause in words of a member's failed result.
std::string HLTakeFailure();
// The destination path of a member named `name` (trailing '/' removed), "" when it has none.
std::string HLTranslatePathNameUsingRestoreObjFacotry(std::string& name, QXFileHeader* header,
                                                      FsRestoreObjectsFactory* factory,
                                                      EvEvent* event);
// Windows path to Unix path (a leading '/' added to a relative path, '\' as '/'); unchanged with
// factory option 0x200.
void HLConvertWindowsPathToUnixPath(const char* path, std::string& out,
                                    FsRestoreObjectsFactory* factory, EvEvent* event);

#endif  // KY_CLRESTORE_FCLHARDLINKS_H
