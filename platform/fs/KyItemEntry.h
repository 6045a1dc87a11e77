// The single create-or-replace step of the restore: every kind of item (regular file, folder,
// symbolic link, FIFO/socket/device node, hard link) is put on disk through KyItemEntry, and
// every later step of the item (data, owner, mode, times, ACLs, attributes) uses the entry's own
// descriptor, never the path again.
//
// How a name is reached: the item's folder is resolved beneath the job's destination descriptor
// (KyRestoreFs::ResolveParent: openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS |
// RESOLVE_NO_MAGICLINKS, the component walk where the kernel has no openat2, the last folder kept
// for the next item). The recovery rule is the same for every kind:
//   - ENOENT (a folder on the way is missing, or the cached folder went away): the folders are
//     made (mode 0700, recorded in the DirMap) and the step tried once more;
//   - EEXIST (something is at the name): a folder item uses an existing folder, replaces a
//     symbolic link and fails over anything else (ENOTDIR); any other kind is made under a private
//     name beside it and renamed over the old entry by commit(), so the old entry stays as it was
//     until the new one is complete, and an existing folder is never replaced by a non-folder
//     (EISDIR);
//   - ELOOP (a link on the way): the step fails; only an in-place restore's walk follows a link
//     that was there before the restore, and never one that this restore made.
// A regular file is made with O_TMPFILE where the file system has it (nothing of a cut restore
// is ever seen), else under the private name ".kyrestore~NAME" (O_CREAT|O_EXCL|O_NOFOLLOW; a
// stale one of an earlier cut run is removed first). Nothing stands at the item's name with the
// new content before commit(); an entry that is not committed is removed when the entry object
// goes (abandon()).
// One exception, the file a commit makes in one go from a deferred entry where nothing was at
// the name (knownAbsent) and its mode is known: it is made at its name (O_CREAT|O_EXCL|
// O_NOFOLLOW beneath the folder, so nothing is written through and nothing is replaced) with the
// mode kInFlightMode, which it keeps through its data, owner and times until its last step sets
// its own mode. A cut restore can so leave a file at its name, but always one of that mode, which
// the overwrite rule of the next run replaces (FsRestoreLeftByCutRestore); a failed one is
// removed from its name. Something at the name by then (EEXIST) makes it as any other file. An
// unnamed file's data descriptor is closed (and its answer checked) before the file gets a name,
// kept meanwhile by a duplicate descriptor; on a file system whose close reports nothing (ext4,
// XFS, Btrfs, tmpfs) it is linked first and closed after, which needs no duplicate: a failed close
// then removes it from the name it was just given.
//
// Every call answers 0 on success, -1 with errno on failure; lastError() then says
// "call(path): reason". One object per item, used by one thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <memory>
#include <string>

#include "fs/KyRestoreFs.h"
#include "fs/ScopedFd.h"

// Gives a deferred file's room for data of `size` bytes back to the rooms kept by the thread
// that frees it (KyItemEntry.cpp). Data kept where it was received is not a room: `keep` holds
// its memory, which goes with the deleter.
struct KyDataRoomBack {
  size_t size = 0;
  std::shared_ptr<const void> keep;
  void operator()(char* room) const;
};

class KyItemEntry {
 public:
  enum Kind { File, Folder, Symlink, Node, HardLink };

  // What to make.
  struct Spec {
    Kind kind = File;           // what the item is
    mode_t mode = 0600;         // permission bits at creation (Node: with its type bits)
    dev_t device = 0;           // device number of a Node
    std::string target;         // Symlink: the link's text; HardLink: the existing name's path
    bool createParents = true;  // missing folders on the way are made
    bool knownAbsent = false;   // File: the caller's lstat just found nothing at the name
    // File: the folder is resolved and the name looked at, but the file is made only by
    // realize() or commit(), with the owner, mode, data and times given until then (a small
    // file can so be put on disk by another thread in one go, see KyFilePool).
    bool deferred = false;
    KyRestoreFs::DirMap* dirMap;  // folders made on the way are recorded here (may be null)
    Spec() : dirMap(nullptr) {}
  };

  KyItemEntry() = default;
  // An entry that was not committed is abandoned.
  ~KyItemEntry();
  KyItemEntry(const KyItemEntry&) = delete;
  KyItemEntry& operator=(const KyItemEntry&) = delete;

  // Makes the new entry for `path` (absolute or relative to the destination's root, as the
  // restore objects spell it). File: the descriptor is open O_RDWR; Folder: O_RDONLY |
  // O_DIRECTORY, on the folder made or the existing one. Other kinds carry no descriptor.
  int create(const std::string& path, const Spec& spec);

  // The entry's descriptor (-1 for links, nodes, hard links and a deferred file).
  int fd() const { return m_fd.get(); }
  // A deferred file not made yet: setOwner, setMode and setTimes are kept, appendData keeps
  // the data.
  bool deferred() const { return m_deferred; }
  // Data for a deferred file, in order. `data` may be the room that dataRoom() gave: the bytes
  // received there are then counted, not copied.
  void appendData(const void* data, size_t length);
  size_t dataSize() const { return m_dataSize; }
  // Room for the next `length` bytes of a deferred file's data, so that they can be received
  // in place; the same answer until data is appended. Null when the entry is not deferred.
  char* dataRoom(size_t length);
  // The data will be `length` bytes in all (the size the item announces): the first room is
  // taken at that size, with the first data that needs one (data kept where it was received
  // needs none).
  void reserveData(size_t length);
  // The first data of a deferred file, kept where it was received (`keep` holds that memory,
  // which is never written): true when taken, and then `data` stands for the room that
  // dataRoom() would have given. Later data goes to a room of the entry's own.
  bool keepDataInPlace(const char* data, size_t length, std::shared_ptr<const void> keep);
  // Makes a deferred file now: the unnamed (or private) file, its owner and mode, its data.
  // The entry is then as create() leaves a File, with its descriptor. 0, or -1 with errno and
  // lastError(); nothing stays made after a failure.
  int realize();
  // Whether an old entry stood at the name when the item was made, and what it was.
  bool replacesExisting() const { return m_replacing; }
  const struct stat& existing() const { return m_existing; }
  // Whether the entry is at its name already (a folder, a hard link to the same file, or after
  // commit()).
  bool committed() const { return m_committed; }
  // Whether the entry existed (a folder that was there before: its attributes are kept).
  bool reused() const { return m_reused; }
  const std::string& path() const { return m_path; }
  const std::string& lastError() const { return m_error; }

  // Attributes of the new entry: on its descriptor, or for links and nodes relative to the
  // folder's descriptor without following a link. A symbolic link has no mode (0, nothing done).
  int setOwner(uid_t uid, gid_t gid);
  int setMode(mode_t mode);
  int setTimes(const struct timespec times[2]);
  int stat(struct stat* st);
  // Opens a Node entry (a device that takes the item's data) write-only beneath its folder's
  // descriptor by its current name, never following a link and never creating or truncating:
  // a descriptor the caller owns, or -1 with errno and lastError(). ENODEV when what the name
  // holds is not a character or block device.
  int openDevice();

  // A path that reaches the new entry through descriptors alone (its own, or its folder's and
  // its current name), for the calls that have no descriptor form (default ACLs, attributes of
  // a link): "/proc/self/fd/N" or "/proc/self/fd/N/name".
  std::string procPath() const;
  // Closes the entry's descriptor: close(2)'s answer (0, or -1 with errno). An unnamed file
  // that is not committed goes with it (commit() closes a File's descriptor itself).
  int closeFd();

  // Whether the entry's folder has a default ACL (which a new entry inherits); asked of the
  // file system once per folder.
  bool folderHasDefaultAcl() const;

  // Puts the new entry at the item's name, over the old entry, after the item's last step
  // (a deferred file is made first, and its times set after its data).
  // A File's descriptor is closed first (fd() is -1 afterwards): a failed close fails the
  // commit ("close(path): reason"), and nothing of the item is at its name.
  int commit();
  // Removes the new entry (nothing when it is at its name already); the old entry stays.
  void abandon();
  // ENOSPC while the old entry still holds its blocks: removes the old name (once) so that its
  // blocks can go; true when it did. The caller says so in the log and tries once more.
  bool dropOldForRoom();

  // The mode of a file at its name until its last step: sticky, no permission (a mode no
  // finished file has in practice; a file of exactly this mode is taken as left by a cut run).
  static constexpr mode_t kInFlightMode = S_ISVTX;

  // Tests: between the create and the first attribute step (nothing outside tests).
  static void (*s_afterCreateHook)(const std::string& path);
  // Tests: a file made at its name, just before its last step (its mode).
  static void (*s_beforeLastStepHook)(const std::string& path);
  // Tests: O_TMPFILE is taken as missing, so the private name is used.
  static bool s_noTmpfile;
  // Tests: every close is taken as one that may report a failure, so an unnamed file's data
  // descriptor is closed before its link (as on a network file system).
  static bool s_closeMayFail;
  // The private name of `leaf` in its folder.
  static std::string privateName(const std::string& leaf);

 private:
  int fail(const char* call, int error);
  int makeFile();
  // A File: whether something is at the name (an old entry is noted, a folder refused).
  int lookAtName();
  // A File: the unnamed file, or the file under its private name.
  int openFile();
  // A deferred file made now: in one go (by the commit: at its name where it may be) or not.
  int makeDeferred(bool inOneGo);
  // Whether the deferred file may be made at its name (see the top of this file).
  bool mayMakeAtName() const;
  // The file at its name with the marker mode (O_EXCL); what is at the name takes openFile().
  int openAtName();
  // The file's own mode, then its close: the commit of a file made at its name.
  int commitAtName();
  // Closes the data descriptor of a file at the name this entry made; a failed close removes it
  // from that name and fails the entry.
  int closeAtNameItMade();
  // A file made at its name that failed goes from there (when the name still holds it).
  void removeFromName();
  // After a step of a made file failed: the file goes, errno stays; -1.
  int dropAfterFailure();
  // Room for `length` more bytes after the data kept (grown when short): where they go.
  char* roomAtEnd(size_t length);
  // A room of its own for at least `length` bytes in all, with the data kept so far.
  void growRoom(size_t length);
  int makeFolder();
  int makeOther();
  int makeAt(const char* name);
  // Links the unnamed file open as `fd` at `name` in its folder: 0, or -1 with errno.
  int linkTmpfile(int fd, const char* name);
  // ... at its private name (a stale entry there is cleared first): 0, or -1 and lastError().
  int linkTmpfilePrivately(int fd);
  // Whether close(2) may report a failure on the folder's file system (a network file system
  // writes back there; ext4, XFS, Btrfs and tmpfs do not): asked once per folder and thread.
  bool closeMayFail() const;
  // Closes the data descriptor before the commit (an unnamed file kept by a duplicate).
  int closeBeforeCommit();
  // The commit of an unnamed file where close reports nothing: linked, then closed (a failed
  // close removes it from the name it was just linked at).
  int commitTmpfileClosingAfter();
  // Renames the private name over the item's name.
  int renameOverName();
  // The private name is taken (a stale entry of a cut run, or one planted there): a file, link
  // or empty folder there goes; a folder that holds something stays, and m_private becomes
  // another private name that nothing holds.
  void clearPrivate();
  // Where the new entry stands until commit(): its private name, or the item's name.
  const char* current() const;

  Spec m_spec;                     // what is made
  std::string m_path;              // the item's path
  KyRestoreFs::FolderFd m_parent;  // the folder holding the item's name
  std::string m_leaf;              // the item's name in that folder
  std::string m_private;           // private name in use ("" none: at the name, or tmpfile)
  ScopedFd m_fd;                   // the entry's descriptor (File, Folder)
  ScopedFd m_unnamed;              // an O_TMPFILE's duplicate descriptor from close to link
                                   // (where a close may report a failure)
  bool m_tmpfile = false;          // the file is an O_TMPFILE not linked yet
  bool m_atName = false;           // the file is at its name with the marker mode
  bool m_replacing = false;        // an old entry was at the name
  bool m_reused = false;           // the existing folder is used
  bool m_committed = false;        // the entry is at its name
  bool m_oldDropped = false;       // dropOldForRoom removed the old name
  struct stat m_existing {};       // the old entry (valid when m_replacing or m_reused)
  // A deferred file: what it is to be made with.
  bool m_deferred = false;                         // not made yet
  std::unique_ptr<char[], KyDataRoomBack> m_data;  // its data: m_dataSize bytes of m_dataRoom
  size_t m_dataSize = 0;
  size_t m_dataRoom = 0;
  size_t m_dataExpected = 0;     // the size reserveData announced
  bool m_dataInPlace = false;    // m_data is memory it was received in (never written)
  bool m_ownerKept = false;      // setOwner was called
  uid_t m_uid = 0;               // its owner
  gid_t m_gid = 0;               // and group
  bool m_modeKept = false;       // setMode was called
  mode_t m_mode = 0;             // its mode
  bool m_timesKept = false;      // setTimes was called
  struct timespec m_times[2]{};  // its times
  std::string m_error;           // "call(path): reason" of the last failure
};
