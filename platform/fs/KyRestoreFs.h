// Calls on restored paths: every path the restore objects create, open or change goes through
// here, whatever its length.
//
// A path is walked component by component with openat(2) and friends, so paths of any length
// work and no call depends on the process's current folder. The rules of the walk:
//   - the last component is never followed when it is a symbolic link (open answers ELOOP, the
//     mode and owner calls of the "l" kind act on the link itself, the following kind refuses a
//     link this restore created);
//   - a symbolic link that this restore created (recorded with RecordCreatedLink) is never
//     traversed: a path through one fails with ELOOP;
//   - any other symbolic link on the way (one that was on the destination before the restore) is
//     followed as the kernel would follow it, its target resolved through the same walk, at most
//     40 links per call (ELOOP beyond).
// Every call answers like the system call of the same name: 0 (or a descriptor, or a count) on
// success, -1 with errno on failure; KyFsLastError() then says "call(path): reason".
//
// The descriptor calls below (write, lseek, ftruncate, fchown, fchmod, futimens, close), the
// open, the owner, mode, time and link calls on paths, and the calls that put a new entry at its
// name (KyItemEntry's linkat and renameat) go through a fault seam: a test arms a fault for the
// N-th call of a kind (an errno, or a short count) and the call answers as the kernel would
// have. Nothing is armed outside tests.
//
// Threads: any thread. The record of created links and the armed faults are process-wide and
// guarded by their own locks.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <utime.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "fs/ScopedFd.h"

namespace KyRestoreFs {

// Directories the restore created: path -> true (an existing entry keeps its value).
typedef std::map<std::string, bool> DirMap;

// --- symbolic links created by the restore --------------------------------------------------

// Records the symbolic link at `path` (looked at without following it) as one this restore
// made. False when `path` is not a symbolic link.
bool RecordCreatedLink(const char* path);
// Whether the entry (device, inode) is a link this restore made.
bool IsCreatedLink(dev_t device, ino_t inode);
// Forgets every recorded link: each job starts with none.
void ForgetCreatedLinks();
// Below `root` (an absolute folder) the walk follows no link at all, whoever made it: an
// out-of-place restore keeps every item inside its destination even where links were there
// before the restore. "" lifts the confinement (an in-place restore follows existing links).
void ConfineBelow(const std::string& root);
// The destination folder as the host opened it before the job: `fd` a descriptor of it (taken
// without following a link), `path` its absolute path as the descriptor names it. A later
// ConfineBelow of a folder (the job's destination, whatever its text resolves to by then) takes
// that path and a descriptor of the folder `fd` names instead of opening it by its path again, so a
// destination swapped for a link after the host opened it is never followed. "" and -1 forget it.
void PresetDestination(const std::string& path, int fd);
// Whether `folder` (as the walk spells it) is the confined root or below it.
bool IsConfined(const std::string& folder);
// Folders of the job: in place, a symbolic link found on the way at one of them is never
// followed (ELOOP), as the backup holds a folder there (a link standing there now was put there
// after the restore made or restored the folder, or is not the backup's). RecordFolder takes a
// folder this restore made or restored (forgotten with ForgetCreatedLinks, per job; one strictly
// below a confined destination is not kept, as no link below it is followed anyway);
// SetBackupFolders the folders that the host knows the backup holds above the items it selected
// (kept until the host sets others). Absolute paths; others are ignored.
void RecordFolder(const std::string& path);
void SetBackupFolders(const std::set<std::string>& paths);
bool IsHeldFolder(const std::string& path);

// --- names in folders this job made ---------------------------------------------------------

// A folder this job made held nothing before: a name that the job did not put there is not
// there, and the look at it costs no call (a fresh restore looks at every item's name before
// the overwrite rule). RecordFreshFolder takes a folder that a mkdir of this job just made,
// RecordNameMade every name the job puts in a folder (made, linked or renamed to), KnownAbsent
// answers true only for a name of a fresh folder that was not made. Any other way of making an
// entry (a create by path through this layer) forgets every fresh folder, and so does a new job
// (ForgetCreatedLinks): what is not known is looked at. Absolute paths; others are not known.
void RecordFreshFolder(const std::string& path, bool withoutDefaultAcl = false);
void RecordNameMade(const std::string& path);
bool KnownAbsent(const std::string& path);
void ForgetFreshFolders();
// A new folder takes the default ACL of the folder it is made in: RecordFreshFolder with
// `withoutDefaultAcl` says that folder had none. FolderKnownWithoutDefaultAcl answers true only
// for the folder of `path` when it is fresh and so recorded and the job has set no default ACL
// (NoteDefaultAclSet, forgotten with the fresh folders of the job); else it is looked at.
bool FolderKnownWithoutDefaultAcl(const std::string& path);
void NoteDefaultAclSet();
// How many default ACLs this process has set (NoteDefaultAclSet): an answer about a folder's
// default ACL holds while this stays the same.
uint64_t DefaultAclsSet();

// --- the walk ----------------------------------------------------------------------------------

// Opens the folder that holds the last component of `path` (an O_PATH descriptor) and gives that
// component in `leaf` ("." for "/"). With createMissing the missing folders on the way are made
// with mode 0700 and each is recorded in `dirMap` (when given). Out of place, a path below the
// destination is resolved beneath the destination's descriptor (taken when the job confined
// it), never by its text again, so a destination renamed and replaced by a link during the job
// takes nothing outside it; the walk rules apply elsewhere. A descriptor, or -1 with errno.
int openParent(const char* path, std::string& leaf, bool createMissing, DirMap* dirMap);
// Opens the folder `path` for reading (O_RDONLY | O_DIRECTORY): out of place, below the
// destination, as openParent resolves it; elsewhere by the path, as the kernel resolves it. A
// descriptor, or -1 with errno.
int openDirectory(const char* path);

// --- the job's destination and the folder of an item -------------------------------------------

// A folder descriptor (O_PATH | O_DIRECTORY) shared by the parent cache and the items using it.
typedef std::shared_ptr<const ScopedFd> FolderFd;

// Resolves the folder holding the last component of `path` and gives that component in `leaf`.
// The folder is resolved beneath the job's destination (the root given to ConfineBelow, "/" in
// place), from the destination's own descriptor (opened once per job): one openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS; the component walk where the
// kernel answers ENOSYS; in place, the walk also where a link lies on the way (it follows a
// link that was there before the restore, never one the restore made). Out of place, a link on
// the way answers ELOOP. A path that a mapping puts outside the destination's root is resolved
// by the walk (with its rules: no link this restore made). With createMissing the missing
// folders are made (0700) and recorded in dirMap. The last two folders resolved are kept for
// the next calls (items come in tree order, and come back to the folder above). Null with errno
// and KyFsLastError() on failure. Any thread (the cache has its own lock).
FolderFd ResolveParent(const std::string& path, std::string& leaf, bool createMissing,
                       DirMap* dirMap);
// Forgets the kept folders: a folder on the way to one was replaced.
void ForgetResolvedParent();
// Tests: openat2 is taken as missing (ENOSYS), so the component walk is used.
void SetOpenat2Missing(bool missing);
// lstat of `path` through ResolveParent (the kept folder serves the item's later steps): one
// fstatat where the folder is kept. 0, or -1 with errno.
int lstatBeneath(const std::string& path, struct stat* st);
// lstat of `path` with its folder resolved as ResolveParent resolves it (out of place no link on
// the way, in place no link this restore made), for a thread that looks at items ahead of their
// steps (the seek decision): the folder it kept from its last call serves (one that was not
// there answers every name in it and below it as missing), the item steps' kept folder is
// neither used nor replaced. 0, or -1 with errno and KyFsLastError().
int lstatAhead(const std::string& path, struct stat* st);
// Opens the folder holding the last component of `path` as ResolveParent does, and keeps it as
// ResolveParent would (the kept folder before it stays, as the prior one): an owned descriptor,
// or -1 with errno.
int openParentBeneath(const std::string& path, std::string& leaf);
// Records the symbolic link (device, inode) as one this restore made.
void RememberCreatedLink(dev_t device, ino_t inode);
// Why the folder of `path` cannot be reached beneath the destination, in words: "a symbolic
// link stands at X inside the destination" for the first folder on the way that is a link, "X
// inside the destination is not a folder" for one that is something else; "" when `path` is
// not beneath a confined destination or nothing on its way is in the way; in place, "a symbolic
// link stands at X, where the backup holds a folder" for a link at a held folder (see
// RecordFolder). Looks only, follows no link.
std::string InTheWay(const std::string& path);

// --- path calls --------------------------------------------------------------------------------

// open(2) with O_NOFOLLOW and O_CLOEXEC always added. With createParents a missing folder on the
// way is made (0700, recorded in dirMap).
int open(const char* path, int flags, mode_t mode, bool createParents = false,
         DirMap* dirMap = nullptr);
int lstat(const char* path, struct stat* st);
// chmod of the entry; a symbolic link answers EOPNOTSUPP (Linux links have no mode).
int lchmod(const char* path, mode_t mode);
// chmod following a last link, unless this restore made that link (ELOOP).
int chmod(const char* path, mode_t mode);
int lchown(const char* path, uid_t uid, gid_t gid);
// chown following a last link, unless this restore made that link (ELOOP).
int chown(const char* path, uid_t uid, gid_t gid);
// Times of the entry (a last link is not followed); null times means now.
int utime(const char* path, const struct utimbuf* times);
int unlink(const char* path);
int rmdir(const char* path);
int mkdir(const char* path, mode_t mode);
// mknod(2): a FIFO, socket or device node (the mode carries the type bits).
int mknod(const char* path, mode_t mode, dev_t device);
// access(2) of the entry itself (a last link is not followed).
int access(const char* path, int mode);
// A hard link `path` to the entry `target` (a last link of `target` is linked, not followed).
int link(const char* target, const char* path);
// symlink(2); the new link is recorded as one this restore made.
int symlink(const char* target, const char* path);

// --- descriptor calls (through the fault seam) -------------------------------------------------

// Writes all `length` bytes, retrying after EINTR and after a short count that made progress.
// The number written: `length`, or less when the kernel stopped taking bytes (a write answered
// 0); -1 with errno when a write failed before anything of this call was written, or after part
// of it was (the part stays written).
ssize_t write(int fd, const void* buffer, size_t length);
off_t lseek(int fd, off_t offset, int whence);
int ftruncate(int fd, off_t length);
int fchown(int fd, uid_t uid, gid_t gid);
int fchmod(int fd, mode_t mode);
// Times of the open entry (null times means now).
int futimens(int fd, const struct timespec times[2]);
// Times of `leaf` in the folder `dir`, a last link not followed (the entry calls).
int utimensatNoFollow(int dir, const char* leaf, const struct timespec times[2]);
// close(2) of a descriptor the restore wrote through: its answer, the descriptor closed either
// way. EINTR counts as closed (Linux closes the descriptor before it reports EINTR).
int close(int fd);
// renameat(2) and linkat(2) of the entry calls.
int renameat(int fromDir, const char* from, int toDir, const char* to);
int linkat(int fromDir, const char* from, int toDir, const char* to, int flags);

}  // namespace KyRestoreFs

// The fault seam of the calls above (tests only). Times: futimens and the entry's utimensat;
// Utime: the path call utime; Chmod: the path calls chmod and lchmod; Link: link, linkat;
// Rename: renameat; Acl: the ACL sets of KyACL::Helper; Xattr: its extended-attribute sets.
enum class KyFsOp {
  Open,
  Write,
  Seek,
  Truncate,
  Fchown,
  Fchmod,
  Chown,
  Link,
  Close,
  Times,
  Utime,
  Chmod,
  Rename,
  Acl,
  Xattr
};

class KyFsFaults {
 public:
  // From the (skip + 1)-th call of `op` on, `times` calls (-1: every later call) answer as
  // armed: with shortCount < 0, -1 and errno `error` without doing anything; with shortCount >= 0
  // (writes only), the call writes at most shortCount bytes and answers that count.
  static void Arm(KyFsOp op, int skip, int error, long shortCount = -1, int times = 1);
  // Disarms every fault.
  static void Clear();
  // The armed answer for this call of `op`, when one applies: true, with `error` and
  // `shortCount` filled.
  static bool Take(KyFsOp op, int& error, long& shortCount);
  // Tests: called with the count of bytes written so far by write() before each write call,
  // while any fault or hook is armed (a test stops the writing thread there). Null: none.
  static void SetWriteHook(void (*hook)(unsigned long long written));
};
