// FsRestoreUnixObject: the common base of every Unix restore object and of the volume writer.
//
// Built from the item's header and the objects factory, it copies from the header everything the
// item needs (the header itself is not kept) and holds the per-item state that the overwrite
// decision, the open, the ownership and mode step, the data writer, the ACL step and the close
// share. It adds a second group of virtual operations, the file-system wrappers and the post-open
// step, which the subclasses use and may override.
//
// Threads: an object is used by one thread at a time (the session's reader thread). The static
// members are process-wide without a lock: written by the first object that reaches them and only
// read afterwards.
#pragma once

#include <sys/stat.h>
#include <utime.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "FsRestoreObject.h"
#include "RestoreObjectHost.h"

class EvEvent;
class FsRestoreInodeTable;
struct inode_val;
class KyItemEntry;
class KyLongPathHandler;
class QXHSMLowLevel;
class QXHSMLowLevelCtx;
namespace KyACL {
class Helper;
}

// The suite's file-descriptor type; -1 means none.
typedef int KYHANDLE;

// Argument of the post-open step.
enum IMPERSONATION_FLAG {
  IMPERSONATION_NONE = 0,                // no identity change
  IMPERSONATION_OVERWRITE_EXISTING = 1,  // impersonated restore over an existing file: owner only
  IMPERSONATION_PRESERVE_OWNERSHIP = 2,  // real ids taken back around chown and chmod
};

// Keys of the in-memory HFS streams.
enum HFS_DATA_TYPE {
  HFS_DATA_FORK = 1,
  HFS_RESOURCE_FORK = 2,    // resource fork
  HFS_ATTRIBUTE_BLOCK = 9,  // Finder information and times
};

// Size of the HFS attribute block.
constexpr int KY_HFS_ATTR_BLOCK_SIZE = 92;
// Size of the stub an HSM-managed file keeps (a stub's longer data is cut, shorter padded).
constexpr size_t KY_HSM_STUB_BYTES = 1024;

// Resource-fork write offset, reset by every construction of a Unix restore object.
extern int lastOffset;
// Hooks through which a host can store the resource fork and the Finder information as extended
// attributes of the data file (descriptor, name, value, size, position, options), and drop an
// old resource fork; null: the side file takes them.
extern int (*_fsetxattr_func)(int, const char*, const void*, size_t, uint32_t, int);
extern int (*_fremovexattr_func)(int, const char*, int);
// Whether the HFS trace switch is on (looked up by the first construction in the process).
bool KyDebugAppleDouble();
// A debug hook file in a world-writable folder counts only when root owns it and nobody else may
// write it, so another local user cannot switch the restore's behaviour.
bool KyTrustedHookFileExists(const char* path);

// Bounds on what one item may make the restore hold in memory, by setting of [FileSystemAgent]
// and their defaults: the HSM stub data of a Windows item and its reparse data. An item past its
// bound fails.
constexpr const char* kKeyMaxStubDataBytes = "nMaxStubDataBytes";
constexpr unsigned long long kDefaultMaxStubDataBytes = 1ULL << 20;
constexpr const char* kKeyMaxReparseDataBytes = "nMaxReparseDataBytes";
constexpr unsigned long long kDefaultMaxReparseDataBytes = 64ULL << 10;
// The bound the setting `key` gives when it is a positive number, else `fallback`. Read at each
// call, so a changed setting applies from the next item. Any thread.
unsigned long long KyItemBound(const char* key, unsigned long long fallback);

class FsRestoreUnixObject : public FsRestoreObject {
 public:
  FsRestoreUnixObject(QXFileHeader* header, RestoreObjectHost* factory);
  // Copies every member; the copy owns an event raiser of its own. The HFS stream entries point
  // to the same streams as the original's, so only one of the two may close the item.
  FsRestoreUnixObject(const FsRestoreUnixObject& other);
  FsRestoreUnixObject& operator=(const FsRestoreUnixObject&) = delete;
  ~FsRestoreUnixObject() override;

  // --- the restore-object interface ---
  int openObject() override;
  int writeData(void* buffer, int length) override;
  bool dataInPlace(const void* data, size_t length,
                   const std::shared_ptr<const void>& keep) override;
  int makeHole(int length) override;
  int writeOptHeader(void* buffer, int length) override;
  int closeObject() override;
  std::shared_ptr<KyItemEntry> takeDeferredEntry() override;
  void firstNameEnded(bool whole, std::shared_ptr<const KyFilePool::Outcome> outcome) override;
  // The close gives the item modification time 0: older than every backup copy, so the
  // overwrite rules and the seek decisions of any later restore replace it.
  void markIncomplete() override;
  std::string getFailureReason() override { return _fsError; }
  std::string getTranslatedPathname() override;
  void setArchFileAppType(unsigned long type) override;
  void setDocRestore(bool docRestore) override;
  bool isFileProcessed() override;
  std::string GetRestoredItemType() override;
  void resetFilePath(const std::string& path, QXFileHeader* header, int unused) override;
  void SetLongPathRestore() override;
  void ResetLongPathRestore() override;
  FsRestoreUnixObject* asUnixObject() override { return this; }

  // --- the Unix object's own virtual operations, in this order ---
  virtual int postOpenObject(IMPERSONATION_FLAG flag);
  virtual bool seekToExtentOffset();
  virtual int SetFileExtentUtime(const std::string& path, utimbuf* times);
  virtual int ChownFile(const std::string& path, const std::string& user, const std::string& group);
  virtual int Unlink(const std::string& path);
  virtual bool isArchiveOlder();
  virtual int IsFileLocked();
  virtual int _writeData(KYHANDLE& handle, const char* path, void* buffer, int length);
  virtual int _postOpenObject(KYHANDLE handle, const char* path, IMPERSONATION_FLAG flag);
  virtual bool CreateDirsIteratively(const std::string& path);
  virtual int ChmodFile(const std::string& path, int mode);
  virtual int lChmodFile(const std::string& path, int mode);
  virtual int StatFile(const std::string& path);
  virtual int lChownFile(const std::string& path, unsigned int uid, unsigned int gid);
  virtual int ChownFile(const std::string& path, unsigned int uid, unsigned int gid);
  virtual bool OpenRestoreFile(const std::string& path, int& handle);
  virtual int FChmodFile(int handle, int mode);
  virtual int FChownFile(int handle, unsigned int uid, unsigned int gid);
  virtual int Utime(const std::string& path, utimbuf* times);

  // --- accessors and setters ---
  void setTranslatedPathForExtentRestore(const std::string& path) {
    _translatedPathForExtentRestore = path;
  }
  void setNumExtents(const unsigned long long& n) { _numExtents = n; }
  void setExtentId(unsigned long long id) { _extentId = id; }
  void setExtentSize(unsigned long long size) { _extentSize = size; }
  void setExtentFileOffset(const unsigned long long& offset) { _extentFileOffset = offset; }
  bool IsItemExtent() const { return (_flags & 0x4000) != 0; }
  bool IsStubWithNoData() { return _stubWithNoData; }
  // The session calls it for every Unix object with the process-wide stub-without-data flag.
  void setStubWithNoData(bool b);
  std::string realName() { return _realName; }
  // Staging-path hooks: true with the converted path in `to`; false (as always in this class)
  // when the path has no other form, `to` then left as it was.
  bool ConvertPathToStagingPath(const std::string& from, std::string& to);
  bool ConvertPathFromStagingPath(const std::string& from, std::string& to);

  // --- overwrite, skip and sync-item decisions ---
  // True when the item is to be written; otherwise _dontRestore and the factory's code are set.
  // Also takes or drops the long-path handler for the item's name.
  bool ShouldRestoreFile();
  // Whether the item takes part in re-creating hard links through the job's inode table.
  bool linksByInode();
  // Records a regular file kept at the destination (not older than the backup) in the inode
  // table, so that later names of its inode are linked to it.
  void keepAsLinkTarget();
  // Whether `existing`, what stands at the item's name, is the backup's unchanged copy of a file
  // of several names (a regular file of its size and time) in a file of its own, while the inode
  // table holds another name of the file that also stands as that copy: the name is then made a
  // link to it (not kept), so the file comes back as one file, as in a hard-link group.
  bool relinksToItsFirstName(const struct stat* existing);
  // 1 when the item may be written (possibly under a conflict name, now in _filename), 0 when
  // it must be skipped.
  int ShouldRestoreSyncItem(bool isDir);
  // 1 after _filename became its conflict name, 0 when the name is too long for one.
  int CanCreateKyConflictFile();
  // The existing destination changed at or after the last sync backup.
  bool isSyncObjectOlder();

  // --- ACLs and extended attributes of the optional header ---
  // True when the item's ACL block is loaded in a fresh helper (ACL options on, support, form).
  bool configureACLHelper(void* buffer, int length);
  // Applies the loaded block, before the data or (bPostData) after it. False only on a fatal
  // failure or when the impersonated identity cannot be taken back.
  bool ProcessACL(bool bPostData);
  // Given ProcessACL's result: a Lustre layout already in the attributes skips the stripe step.
  void CheckLustreACL(bool result);
  // A restored item whose stream carries no access ACL (or, for a folder, no default ACL) loses
  // the ACL it inherited from its folder's default ACL, so it ends as it was backed up.
  void dropInheritedAcls();
  // False when the ACL pass-through rule refuses the item.
  bool ShouldRestoreFileBasedOnACL(void* buffer, int length);
  bool checkACLPassthrough();

  // --- data ---
  // Sets the item's code from an errno value or a negated short count: 0x17000046 for ENOSPC and
  // EDQUOT, 0x17000012 for anything else.
  void handleError(unsigned long code);
  // A failed step of the item: `code` for the factory and, unless the item holds a cause
  // already, the cause in words, "call(path): reason" (the call, the item's name, strerror).
  void failStep(unsigned long code, const char* call, int error);
  // Length of the leading run of zero bytes (at most length).
  static long find_hole(char* buffer, long length);
  // Length of the leading run without an all-zero aligned 8-byte word (at most length).
  static long find_data(char* buffer, long length);

  static void createHoles(int on) { _createHoles = on; }
  static void setMinHoleSize(int size) { _minHoleSize = size; }

  // Process-wide settings of the restore objects.
  static int _createHoles;                // runs of zero bytes become holes
  static int _minHoleSize;                // shortest zero run that becomes a hole
  static int _firstTime;                  // the next construction is the first in the process
  static bool _preventStickyBeforeWrite;  // setuid, setgid and sticky bits only at close
  static int _ufsRestoreEventIssued;      // the ufsdump-rename event has been raised
  static int _ufsRestoreEnabled;          // kept with the class's static data; not read
  // Tries of a ufsdump rename: the name with ".ufsdump", then ".ufsdump.1" to ".ufsdump.1023".
  static constexpr int UFS_RENAME_RETRIES = 1024;

 protected:
  // The common open of the kinds that add steps of their own: FsRestoreUnixObject::openObject,
  // and on its failure the log line and the item's code (0x17000046 for a full destination,
  // else 0x17000017). 1 on success, 0 on failure.
  int openCommonPart();
  // The end of the data step, for the close of every kind: a file whose last step was a hole
  // gets its full size (ftruncate at the current offset), and the setuid, setgid and sticky
  // bits held back at the open go on now that the owner and the data are in place (a chown or a
  // write by anyone but root would clear them). 1 on success; 0 with the factory's code set.
  int finishDataAndModes();
  // The steps of _postOpenObject, in their order.
  // Holds the setuid, setgid and sticky bits back to the close (_heldBackModeBits, and
  // _heldBackAsAgent when the agent's ids must set them) and returns the mode to apply now
  // (rw------- for the owner in IBRIX mode).
  unsigned int holdBackModeBits(IMPERSONATION_FLAG flag);
  // Replaces _uid and _gid when the restore gives the item another owner than the backed-up one:
  // the sync user's, the restore destination's, or the destination folder's of `path`.
  void chooseOwner(const char* path, unsigned long options);
  // An impersonated restore: whether the restore user may read the item of mode `perm`
  // (`readable`, then a failed chown or chmod may stand). False with code 0x170000AD when the
  // user may not read it (a folder it may not read goes on).
  bool checkRestoreUserAccess(unsigned int perm, bool& readable);
  // False, with errno EOVERFLOW, code 0x17000014 and _fsError, when _uid or _gid does not fit
  // this system's ids.
  bool ownerFitsIds(const char* path);
  // Whether a chown that failed with `error` may stand: the destination is on NFS, the settings
  // say so, or the restore user may read the item; logs the one of the two texts that applies.
  bool chownTolerated(int error, bool readable, const char* einvalText, const char* anyText);
  // The chown by path, the link itself first (chown when lchown answers ENOSYS, from then on);
  // over an existing entry while impersonated, only whether the restore user could (nothing
  // changes). 0, or -1 with errno.
  int chownByPath(const char* path, uid_t uid, gid_t gid, IMPERSONATION_FLAG flag);
  // The owner and mode of the item at `path`, which has no descriptor. 1 on success, 0 with the
  // item's code set; over an existing entry while impersonated, the owner is only judged.
  int setOwnerAndModeByPath(const char* path, uid_t uid, gid_t gid, unsigned int perm,
                            IMPERSONATION_FLAG flag, bool readable);
  // The owner and mode through the item's descriptor. 1 on success, 0 with the item's code set.
  int setOwnerAndModeByDescriptor(KYHANDLE handle, const char* path, uid_t uid, gid_t gid,
                                  unsigned int perm, bool readable);
  // The steps of closeObject that have a name of their own, in their order.
  // A deferred file whose close needs its descriptor (an ACL, an inherited ACL to drop, a last
  // hole, held-back bits, IBRIX's mode, a Mac item's streams) is made now; false when that fails.
  bool materializeForClose();
  // The last byte of a file written through the HSM layer that ends in a hole, written there.
  // False with code 0x17000014 when the layer refuses it.
  bool writeLastByteThroughHsm();
  // The Finder information goes on as the data file's attribute through the host's hook. False
  // when it fails: the item's code is set, its descriptor closed and its side file dropped.
  bool writeFinderInfo();
  // A time of the item that cannot be set: logs `reason`, keeps it as the item's cause (unless
  // it holds one) and sets code 0x17000014. The caller fails the item.
  void timesFailed(const std::string& reason);
  // The Mac item's side file: its layout, its times `stamps`, then its name when the item
  // succeeded (`result` and the item's code), its close. The item's result after it.
  int closeSideFile(const struct timespec stamps[2], int result);
  // The times that were not set through the descriptor or the entry (`timesSet`): through the
  // HSM layer, else by path now that the item is closed. The item's result after them.
  int setTimesAfterClose(bool timesSet, int result);
  // Closes _handle; 1 on success, 0 with code 0x17000014 when the close reports a failure (the
  // data may not have reached the disk).
  int closeHandle();
  // The side file of a Mac item is open (_rsrchandle): fixes its layout (its entries and where
  // the resource fork starts) and puts its descriptor where the resource fork's first byte goes,
  // so the fork is written there as it arrives. False with code 0x17000017.
  bool prepareSideFile();
  // Appends resource-fork bytes to the side file; false with the write's code set.
  bool writeSideFileFork(const char* bytes, long long length);
  // Writes the side file's head, descriptors, Finder information and private entry around the
  // resource fork already in it, and sets its length. 1 on success, 0 with the code set.
  int finishSideFile();
  // Moves a closed ufsdump-format file to the first free name "<name>.ufsdump[.N]".
  bool ufsRestore();
  // Makes _filename a hard link to `target` through the create-or-replace step (another entry
  // of that name is replaced). False with code 0x17000017 on failure.
  bool makeHardLink(const std::string& target);
  // The hard-link table of the item's job (the factory's), or null without a factory.
  FsRestoreInodeTable* inodeTable();
  // Whether the first name of an entry was restored whole by this job (or kept as the backup's
  // copy), waiting for the file threads when they have it.
  bool firstNameWhole(const inode_val& first);

  // What the rules ask of the objects factory and its session, in one place; each answers the
  // no-session value when there is none.
  bool askIsSyncRestore();
  bool askIsVallowSyncRestore();
  bool askDestinationIsNfs(const std::string& path);
  bool askDestinationIsInLustre(const std::string& path);
  bool askShouldPreserveModifiedFilesForSync();
  unsigned long long askLastSyncBackupTime();
  void askCurrentUserAndGroup(unsigned long long& uid, unsigned long long& gid);
  bool askIsCrossMachineRestore();
  bool askIsDontRestoreData();
  bool askIsFileDeleteBeforeRestore();
  bool askSiloJob();
  void askUIDGIDForDestDir(const std::string& dir, unsigned long long& uid,
                           unsigned long long& gid);
  void askPickUIDGIDFromDestDir(const std::string& dir, unsigned long long& uid,
                                unsigned long long& gid);
  std::string askSourceMachineName();

  // Members, in declaration order.
  RestoreObjectHost* _factory;           // factory that built the object; not owned
  EvEvent* _events;                      // event raiser of this item; owned
  std::string _filename;                 // destination path of the item
  std::string _realName;                 // second prepared name of the item
  std::string _rsrcname;                 // resource-fork side file of an HFS item, else ""
  int _statReturn;                       // last lstat of _filename: 0 exists, -1 failed, 2 not done
  int _statErrno;                        // errno of that lstat
  struct stat _statBuf;                  // what that lstat returned
  int _handle;                           // descriptor of the opened data file
  unsigned long long _inode;             // source inode
  unsigned int _nlink;                   // link count
  unsigned int _dev;                     // source device
  unsigned int _rdev;                    // device number of a device item
  unsigned int _mode;                    // st_mode
  unsigned int _mtime;                   // modification time
  unsigned int _ctime;                   // change time
  unsigned int _atime;                   // access time
  unsigned int _sourceOS;                // operating-system type of the source client
  unsigned int _flags;                   // item flags
  unsigned long long _filesize;          // size (of the source volume for a volume extent)
  unsigned long long _uid;               // owner to give the item
  unsigned long long _gid;               // group to give the item
  unsigned long long _attributes;        // attribute bits
  int _dontRestore;                      // the item is not to be written
  int _hardLink;                         // the item was made as a hard link
  int _lastWasHole;                      // the last write step was a hole
  int _openSpecialFile;                  // the destination cannot be positioned
  bool _removeOldFirst = false;          // delete-before-restore: the old entry goes first
  unsigned long long _archFileAppType;   // application type of the archive file
  bool _dontRestoreStubWithGUID;         // a data-less stub that the job does not write
  bool _docRestore;                      // document-view restore
  bool _dmrEnabled;                      // the session works through the DMR stub layer
  bool _isStub;                          // the item is an HSM stub
  bool _stubToLayer;                     // a stub object of the HSM layer takes the stub's data
  inode_val* _inodeEntry = nullptr;      // the hard-link table's entry this item is first name of
  bool _transparentAccess;               // data goes through the DMR transparent access
  std::vector<unsigned char> _stubData;  // stub content collected for the DMR layer
  QXHSMLowLevel* _dmrObject;             // per-item DMR object; not owned
  QXHSMLowLevelCtx* _dmrContext;         // the session's DMR context; not owned
  long long hfsDataSize;                 // data-fork size of an HFS item
  long long hfsRsrcSize;                 // resource-fork size of an HFS item
  long long hfsAttrSize;                 // 92 for an HFS item, else 0
  int isFromHFS;                         // the item comes from an HFS source
  int _separateRsrcFile;                 // resource fork goes to a side file
  bool _skipAppleForks;                  // the job skips Apple forks
  int _rsrchandle;                       // descriptor of the resource-fork side file
  unsigned char _hfsAttrBlock[KY_HFS_ATTR_BLOCK_SIZE];  // HFS attribute block (side-file route)
  std::map<HFS_DATA_TYPE, std::shared_ptr<std::stringstream>> _hfsStreams;  // in-memory streams
  KyLongPathHandler* _longPathHandler;        // handler of long paths; not owned
  bool _ibrixEnabled;                         // IBRIX restore mode
  bool _stubWithNoData;                       // the item is a stub restored without data
  std::shared_ptr<KyACL::Helper> _aclHelper;  // ACL helper of the item
  bool _isLustreDest;                         // the destination lies on a Lustre mount
  bool _lustreStripeNeeded;  // the Lustre stripe of the new file is still to be set
  bool _lustreStripeDone;    // the Lustre stripe has been set
  std::string _translatedPathForExtentRestore;  // file that an extent item belongs to
  unsigned long long _extentFileOffset;         // offset of the extent within its file
  unsigned long long _numExtents;               // number of extents of the item's file
  unsigned long long _extentId;                 // extent id of the item
  unsigned long long _extentSize;               // size of the extent
  unsigned int _heldBackModeBits;               // setuid/setgid/sticky bits the close of every kind
                                                // still has to apply (finishDataAndModes)
  bool _heldBackAsAgent;                        // those bits need the agent's ids (ownership kept)
  long long _rsrcForkStart;                     // offset of the resource fork in the side file
                                                // (-1: the fork is not in the side file)
  unsigned long long _rsrcForkBytes;            // resource-fork bytes written to the side file
  // The item's entry on disk, made by the single create-or-replace step: every later step uses
  // its descriptor, and the close puts it at the item's name (null for kept items, extents and
  // the objects that write into an existing device).
  std::shared_ptr<KyItemEntry> _entry;
  // The Mac item's side file, made by the same step (_rsrchandle is its descriptor); put at its
  // name at the close when the item succeeded.
  std::shared_ptr<KyItemEntry> _rsrcEntry;
  bool _incomplete = false;  // markIncomplete: the close drops the entry, the old one stays
  std::string _fsError;      // "call(path): reason" of the item's failed file-system step
  // Makes _entry for _filename (see KyItemEntry). False with errno and the "call(path): reason"
  // text logged and kept for the item's result.
  // knownAbsent: the item's lstat just found nothing at its name.
  // deferred: a regular file left to be made in one go at the close (see poolable()).
  bool createEntry(int kind, mode_t mode, const std::string& target = std::string(),
                   dev_t device = 0, bool knownAbsent = false, bool deferred = false);
  // Opens the device that a special item's data goes into: the node its entry made, or the
  // device node that stood at `path` and was kept. Nothing is created or truncated, no link is
  // followed, and anything but a character or block device is refused. False with errno and
  // _fsError.
  bool openDeviceForData(const std::string& path, int& handle);
  // Whether this item's file may be made by the session's file threads: a plain regular file
  // of at most KyFilePool::kLargestFile bytes with nothing at its name, whose only steps are
  // its data, owner, mode and times (no HSM stub or HSM-managed data, fork, extent, hole, range,
  // set-id bit, impersonation, hard link, sync or special data handling).
  bool poolable();
  // A deferred file that turns out to need more (an ACL, a hole, an attribute) is made now by
  // the writing thread, with what it was given so far; false with the item's code set.
  bool materialize();
  bool deferredEntry() const;
  // Whether the item's data is dropped rather than written (not restored, a hard link, a stub).
  bool dropsData() const;
  // Whether `length` more bytes of data stay with the deferred entry.
  bool keepsDataDeferred(size_t length) const;
  // Whether the next `length` bytes of data, received for this object, go to its deferred entry
  // as they are (dataInPlace).
  bool takesReceivedData(size_t length) const;
  // The close left the deferred file for the session (takeDeferredEntry).
  bool _entryForSession = false;
  // The close's last step: the entry goes to its name when every step succeeded and the item's
  // code is a success, else it is dropped. 1 on success; 0 with code 0x17000014.
  int commitOrDropEntry(int result);
  // The side file of a failed item goes, and its descriptor is closed.
  void dropSideFile();
  // The entry's descriptor path for calls that have no descriptor form, else _filename.
  std::string entryPath() const;
};
