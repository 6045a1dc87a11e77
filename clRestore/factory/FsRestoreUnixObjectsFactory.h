// FsRestoreUnixObjectsFactory: the objects factory of the Unix file-system restore.
//
// Adds to the base factory what choosing restore objects and computing destination paths need on
// Unix: the owning session (optional: without one every rule that asks the session is off, which
// is how the volume-image factory runs it), the destination paths prepared for the next object,
// the per-source-path directory-creation levels, the mapping of mapped restores and the caches of
// the destination checks. Every item's source path becomes its destination path here, so this is
// where a hostile or malformed item name is stopped: a prepared destination never has a ".."
// component, is never empty or relative, and stays below the destination directory of an
// out-of-place restore (the failure is a ClExceptError for that item, logged with the source).
//
// Threads: constructor and destructor on the session's process thread or the host's thread; the
// object choice and the per-item operations on the reader thread. The seek decision calls
// translatePathname, convertWindowsPathToUnixPath and findMappingPath on the process thread: they
// read the source-path table under m_srcPathsLock (the reader re-sorts it and replaces its texts
// under the same lock), and the translation gives no destination to a rule that would read or
// move the reader's item state (an iPhoto image). The mapping is only read once it is loaded.
#ifndef KY_CLRESTORE_FSRESTOREUNIXOBJECTSFACTORY_H
#define KY_CLRESTORE_FSRESTOREUNIXOBJECTSFACTORY_H

#include <sys/types.h>

#include <list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "FsRestoreInodeTable.h"
#include "FsRestoreObjectsFactory.h"
#include "RestoreFactoryHost.h"
#include "RestoreObjectHost.h"
#include "volume/KyMntTab.h"

class CZuError;
class EvEvent;
class FsRestoreUnixObject;
class PrxRestoreHandler;
class UserGroupID;

// One cached answer of the silo mount-path plug-in.
struct CpMMSMountpathInfo {
  unsigned int mountPathId = 0;  // the id that was asked for
  std::string path;              // local mount path + "/KY_MAGNETIC"
};

// Converts a Windows source path to Unix form: '\' becomes '/', and a '/' is put in front of a
// path that begins with neither separator. With option 0x200 the path is copied unchanged. False
// (out = path, "path too long at %d bytes" logged) when the result would exceed 1024 bytes.
bool windowsPathToUnixPath(const char* path, std::string& out, unsigned long options);

// Inserts `text` into `str` before index `pos` (str must have room); returns 1.
int insertIntoString(char* str, char* text, int pos);

class FsRestoreUnixObjectsFactory : public FsRestoreObjectsFactory, public RestoreObjectHost {
 public:
  // Per-source-path state of the directory-permission matching.
  struct PathPermissions_info {
    PathPermissions_info() : processed(false) {}
    ~PathPermissions_info() = default;
    PathPermissions_info(const PathPermissions_info&) = default;
    PathPermissions_info& operator=(const PathPermissions_info&) = default;
    // Copies (the source keeps its state), so it may throw.
    // NOLINTNEXTLINE(performance-noexcept-move-constructor)
    PathPermissions_info& operator=(PathPermissions_info&& other) {
      processed = other.processed;
      strippedPath = other.strippedPath;
      top = other.top;
      return *this;
    }
    bool processed;            // a direct child of this source path has been matched
    std::string strippedPath;  // the source path less its strip levels, computed once
    // The source path's Unix form and the folder its top folder is restored into, kept with
    // what they were made from: every item asks, and these stay the same for a whole job.
    struct TopFolder {
      std::string rawSource;  // the table's text
      std::string rawDest;    // the destination as the factory had it
      long long stripLevel = 0;
      unsigned long appType = 0;
      unsigned long options = 0;  // the options the conversion read
      bool known = false;
      std::string source;     // rawSource as a Unix path
      std::string candidate;  // the folder the source path's top folder goes into
    } top;
  };

  // A cursor over a private copy of a path: yields its components, never empty ones.
  class PathSegment {
   public:
    explicit PathSegment(const char* path);
    PathSegment(const PathSegment&) = delete;
    PathSegment& operator=(const PathSegment&) = delete;
    // The next component (NUL-terminated in the private buffer), or null at the end.
    char* getNextSegment();

   private:
    std::vector<char> m_buffer;  // the path less one leading '/', NUL-terminated
    size_t m_next;               // index of the start of the next component
  };

  // `fileName` is ignored. `table`, `count`, `destDir` and `options` go to the base, which takes
  // over the table; `owner` may be null. Throws ClExceptError 0x1700000B when the silo cache
  // cannot be made and passes on the 0x1700002E of a source path that does not convert.
  FsRestoreUnixObjectsFactory(char* fileName, FSRSrcPath* table, int count, char* destDir,
                              unsigned long options, RestoreFactoryOwner* owner);
  ~FsRestoreUnixObjectsFactory() override;

  // --- the base's virtual interface ---
  FsRestoreObject* createRestoreObject(QXFileHeader* hdr, unsigned long version) override;
  int isReboot() const override;
  bool isFileMappingEnabled() override;
  // Destination of the item whose source path is `from`. Throws ClExceptError 0x1700002E when no
  // source path is a prefix of the item or when the result has a ".." component or leaves the
  // destination directory, 0x17000039 when too few components remain to strip.
  void translatePathname(std::string& to, const std::string& from, QXFileHeader* hdr,
                         unsigned short mode) override;
  using FsRestoreObjectsFactory::InsertInToMap;
  int InsertInToMap() override;
  int InitializeForMappedRestores(long long jobId) override;
  int InitializeForMappedRestores(long long jobId,
                                  const std::map<unsigned long, std::string>& map) override;
  // The mapping file the job names ("" when it names none), once InitializeForMappedRestores ran.
  const char* getMappingFile() const { return m_mappingFile; }
  // Why the mapping file was refused although it holds lines ("" when it was not): the first line
  // whose byte range is not decimal digits, e.g. "line 2: the byte range '-5,3' is not START or
  // START,END in decimal digits".
  const std::string& getMappingProblem() const { return m_mappingProblem; }
  // Converts with the factory's options; throws ClExceptError 0x1700002E when it fails.
  void convertWindowsPathToUnixPath(const char* path, std::string& out) override;
  int getMappingPath(std::string& to, std::string& from) override;
  int findMappingPath(std::string& to, const std::string& from) const override;

  // --- what the restore objects ask (RestoreObjectHost.h) ---
  // The owner's side for the objects, null without an owner.
  RestoreObjectSession* session() override;
  // The base's options and item code, for the objects.
  unsigned long getOptions() const override { return FsRestoreObjectsFactory::getOptions(); }
  unsigned long getErrCode() const override { return FsRestoreObjectsFactory::getErrCode(); }
  void setErrCode(unsigned long code) override { FsRestoreObjectsFactory::setErrCode(code); }
  bool getOverwriteStubsOnlyOption() override {
    return FsRestoreObjectsFactory::getOverwriteStubsOnlyOption();
  }
  bool getRestoreOnlyIfExistsOption() override {
    return FsRestoreObjectsFactory::getRestoreOnlyIfExistsOption();
  }
  bool getDoNotOverwriteOption() override {
    return FsRestoreObjectsFactory::getDoNotOverwriteOption();
  }
  bool getSkipAppleForkOption() override {
    return FsRestoreObjectsFactory::getSkipAppleForkOption();
  }
  bool getRestoreDataNotStubOption() override {
    return FsRestoreObjectsFactory::getRestoreDataNotStubOption();
  }
  const std::vector<std::string>& topLevelDestPaths() override { return m_topLevelDestPaths; }
  bool itemIsMapped() override { return m_mappedItem != 0; }
  FsRestoreInodeTable* inodeTable() override { return &m_inodeTable; }

  // --- small accessors ---
  bool getOpenSpecialFileFlag() override;
  std::string getFilename() override;
  std::string getFilenameA() override;
  bool GetGUIFlagForTsolLLabelCheck() override;
  bool ShouldCreateRawDeviceOnRestore() override;
  void SetGUIFlagForTsolLLabelCheck();

  // --- the application data handler of the current item ---
  bool isSpecialHandlingRequired() override;
  long long writeToDataHandler(const int& handle, void** buffer, long long& length) override;
  int finalizeData(const int& handle, void** buffer, long long& length);
  bool finalizeFile(bool ok) override;

  // --- directory-creation levels and parent permissions ---
  void calculateMkdirLevel();
  bool isDirectChildDir(const char* toPath, std::string& topLevelDestPath, int& srcPathIdx,
                        const char* toPathPhys) override;
  bool isDirectChildDir(const char* toPath, std::string& topLevelDestPath,
                        int& srcPathIdx) override;
  void resetMkdirPermOwnerGroup(const std::string& path, int srcPathIdx, mode_t mode, uid_t uid,
                                gid_t gid) override;

  // --- source-to-destination path translation ---
  // Replaces every source path by its Unix form, under the table's lock.
  void convertWindowsSourcePaths() EXCLUDES(m_srcPathsLock);
  // True for a Windows source type; switches the compare mode (and, with a session, the table
  // order) to the source kind.
  bool isWindowsCrossRestore(unsigned int osType) override;
  bool isNovellCrossRestore(unsigned int osType) override;
  bool isUfsDumpFile(unsigned int flags) override;
  // Search comparators over FSRSrcPath records: walk both paths component by component; 0 when
  // the entry's path is the key's path or a prefix of it by whole components.
  static int cmpFunc(const void* key, const void* entry);
  static int cmpFuncCase(const void* key, const void* entry);
  // Sort comparators that put the table in the order the search walks it: component by
  // component, a path before its descendants. The session sorts the source-path table with these
  // (qsort of FSRSrcPath records) so that every listed source path is found.
  static int sortCmpFunc(const void* a, const void* b);
  static int sortCmpFuncCase(const void* a, const void* b);
  // The text after the last '/', "" when there is none.
  static std::string getBasename(const std::string& path);

  // --- preparing the destination file name ---
  // Fills `path` and `translated` (always equal) with the item's destination and answers true.
  // A path translation that gives an empty path answers false with both outputs empty (the
  // callers that place an item refuse it with 0x1700002E). An item that gets no destination
  // otherwise throws ClExceptError with both outputs empty: 0x1700005C a
  // mapping entry without a destination, 0x1700005B outside the mapping or not translated through
  // a mounted share, 0x1700002E no source prefix, an unconvertible Windows name, or a destination
  // that is empty, relative, has a ".." component or leaves the destination folder; 0x17000039
  // too few components to strip. Sets the mapped-item flag and resets `fileRange`.
  bool preapreFileName(const char* name, std::string& path, std::string& translated,
                       QXFileHeader* header) override;

  // --- Solr index restores ---
  // Sets the file name and file name A of a Solr item from its placeholder path (a copy of the
  // header is taken). Throws ClExceptError 0x1700005B for an item not to be restored, 0x17000040
  // when a newer cloud configuration file exists, 0x1700002E for a destination with a ".."
  // component or, out of place, outside the destination folder.
  CZuError processSolrDBFileHeader(QXFileHeader header);
  CZuError processSolrOutOfplaceRestore(QXFileHeader& header);
  CZuError processSolrInplaceRestore(QXFileHeader& header);
  CZuError processSolrInplaceRestore_HandleSolrCloud(QXFileHeader& header, std::string& path,
                                                     bool& skip);
  CZuError processSolrInplaceRestore_HandleSolrIndex(QXFileHeader& header, std::string& path,
                                                     bool& skip);
  // A new FSRestoreSolrDBFile; ClExceptError 0x1700000B when it cannot be allocated.
  FsRestoreUnixObject* CreateSolrDBRestoreFileObject(QXFileHeader* hdr);

  // --- queries that the restore objects ask (forwarded to the session and its sync-restore
  // path mapper); without a session: false, 0xFFFF for the sync time, owner 0 and group 0, and
  // GetRestoreDestinationUIDGID leaves its arguments alone ---
  bool IsVallowRestore() override;
  void GetRestoreDestinationUIDGID(unsigned long long& uid, unsigned long long& gid) override;
  bool IsSyncRestore() override;
  bool ShouldPreserveModifiedFilesForSync() override;
  unsigned long long GetLastSyncBackupTime() override;
  // The owner the sync-restore path mapper gives the destination of the mapping entry that
  // matched last; 0 and 0 when the restore is not a sync restore.
  void GetCurrentUserAndGroup(UserGroupID& out) override;
  bool IsVallowSyncRestore() override;
  bool IsHadoopRestore() override;

  // --- destination file-system checks ---
  // True with a session on a personal workstation, unless the restore is a Vallow, sync or
  // Vallow sync restore: parent folders then get the owner of the workstation's user.
  bool ShouldResetOwnershipForLaptop() override;
  // Loads the machine's mounts once, sorted by mount directory in descending byte order.
  void getLogicalVolumeList();
  static bool SortMntListInDescending(const KyMntTab::Entry& a, const KyMntTab::Entry& b);
  // Whether `path` lies on a Lustre mount (type exactly "lustre"), decided once per restore
  // where the destination allows it.
  bool CheckIfDestinationPathIsInLustre(const std::string& path) override;
  // Whether `path` lies on an NFS mount (type beginning with "nfs"), or the job mounts network
  // shares automatically.
  bool CheckIfDestinationPathIsNFS(const std::string& path) override;

  // --- silo paths ---
  // The local path of a silo source path (mount path of the plug-in + "/KY_MAGNETIC" + the rest);
  // false, `to` untouched, when it cannot be had. The plug-in is asked once per mount path id.
  bool translateSiloPathname(std::string& to, const std::string& from);
  // The number after the first "MPATHID_" up to the next '/', with `rest` a malloc'ed copy of the
  // text after that '/' (the caller frees it); 0 and `rest` unset without both.
  static unsigned long long getMountPathId(const char* path, char*& rest);
  // The number after the first "V_" up to the next '/' or the end; 0 without the marker.
  static unsigned long long getVolumeId(const char* path);
  // The text after the first "OSTREL_" up to the next '/' or the end.
  static std::string getOstrelGUID(const char* path);
  // `dst` = a malloc'ed copy of the `len` bytes at `src` and a NUL (null when out of memory).
  static void AllocAndSet(char*& dst, const char* src, size_t len);

  // Members, in declaration order.
  RestoreFactoryOwner* m_owner;                  // owning session, not owned; may be null
  FsRestoreInodeTable m_inodeTable;              // hard links of this job's items
  std::list<KyMntTab::Entry> m_mountedVolumes;   // mounted file systems, loaded once
  bool m_mountedVolumesLoaded;                   // whether m_mountedVolumes was loaded
  std::vector<std::string> m_topLevelDestPaths;  // per source path: top-level destination ("/" end)
  std::list<KyMntTab::Entry> m_lustreMounts;     // cache of the Lustre check: its mounts,
  bool m_lustreFlags[4];                         //   its flags (answer, computed, in place, built)
  int m_lustreCount;                             //   and its state (0 none, 1 all, 2 per item)
  int m_mappedItem;                              // 1 when the item's destination came from mapping
  std::list<KyMntTab::Entry> m_nfsMounts;        // cache of the NFS check: its mounts,
  int m_nfsState;                                //   auto-mounted shares (-1 unknown, 0, 1),
  bool m_nfsFlags[4];                            //   its flags (as for Lustre)
  int m_nfsCount;                                //   and its state (as for Lustre)
  std::string m_currentMappedDest;               // destination of the mapping entry matched last
  std::string m_fileName;                        // destination prepared for the next object
  std::string m_fileNameA;                       // second destination prepared with it
  EvEvent* m_event;                              // event sink handed to data handlers, owned
  std::vector<int> m_mkdirLevels;                // per source path: directories that existed
  char m_mappingFile[1024];                      // mapping file of a mapped restore
  std::string m_mappingProblem;  // the first refused line of the mapping file ("" none)
  int m_restoreUnmapped;         // restore items outside the mapping normally
  std::map<std::string, std::string> m_mapping;  // mapped source prefix to destination
  int m_longestSource;                           // length of the longest mapped source prefix
  PrxRestoreHandler* m_dataHandler;              // data handler of the current item, owned
  int m_reboot;                                  // answered by isReboot; never set
  // Source-path components compared with case; changes with the table's order.
  bool m_srcCompareCaseSensitive GUARDED_BY(m_srcPathsLock);
  std::map<unsigned long, CpMMSMountpathInfo>* m_siloCache;  // silo mount paths, owned
  void* m_siloLibrary;                                       // dlopen handle of the silo plug-in
  bool m_labelCheckFlag;  // false: the Trusted Solaris label check applies
  std::map<int, PathPermissions_info> m_srcPathPermissions;  // per source path index
  std::string m_sourceAsked;  // isDirectChildDir's copy of a table entry (its room kept)
  std::string m_childTarget;  // isDirectChildDir's copies of the path asked about (room kept)
  std::string m_childPhysical;
  bool m_createRawDevice;  // create raw devices as per restore options

 private:
  // The object of a character or block device item: the raw-device rules (a walk of the
  // destination and its ancestors for an existing device node, following links).
  FsRestoreObject* createDeviceObject(QXFileHeader* hdr, unsigned long fileClass);
  // A link leading to a raw device is restored at its source path.
  void applyLinkRule(QXFileHeader* hdr);

  // Translation proper; `joined` tells whether the result was built below the destination.
  void translateUnchecked(std::string& to, const std::string& from, QXFileHeader* hdr,
                          unsigned short mode, bool& joined);
  // What the translation rules read of one item, taken once as the translation begins.
  // Nothing is copied from the item or the factory unless a rule must change it.
  struct TranslationItem {
    TranslationItem(const std::string& source, QXFileHeader* header, bool directory,
                    unsigned long optionsWord, const char* destination)
        : from(source),
          work(&source),
          hdr(header),
          isDirectory(directory),
          options(optionsWord),
          destDir(destination) {}
    TranslationItem(const TranslationItem&) = delete;
    TranslationItem& operator=(const TranslationItem&) = delete;
    const std::string& from;   // the item's source path
    const std::string* work;   // the text the rules read: `from`, or siloWork once made
    std::string siloWork;      // a silo path with its '\' made '/' (only once the rule ran)
    QXFileHeader* hdr;         // the item's header, or null
    bool isDirectory;          // the item is a directory
    unsigned long options;     // the restore options word
    std::string_view destDir;  // the factory's destination directory ("" when none); its text
                               // is NUL-terminated there, so data() may be logged with %s
  };
  // The rules of translateUnchecked, in the order it applies them. Each leaves the item's
  // destination in `to`, and sets `joined` when it built that below the destination.
  // Silo restore: true when the rule ended the translation (a path without the silo marker).
  bool translateSiloRule(std::string& to, TranslationItem& item);
  // iPhoto restore: the session translates, on the reader thread only.
  void translateIphotoRule(std::string& to, const std::string& from, bool& joined);
  // Component indexing: the destination plus the source path's last two components.
  void translateLastTwoComponents(std::string& to, const TranslationItem& item, bool& joined);
  // Index reconstruction: the path after the index marker, less the first entry's strip level.
  void translateIndexReconstruction(std::string& to, const TranslationItem& item, bool& joined);
  // Flat restore: the item's name below the destination.
  void translateFlat(std::string& to, const TranslationItem& item, unsigned long appType,
                     bool& joined);
  // The source tree below the destination, less the strip level.
  void translateKeepingTree(std::string& to, const TranslationItem& item, unsigned long appType,
                            bool& joined);
  // The strip level of the keep-tree rule for the key `key` (which the searches may rewrite).
  long long keepTreeStripLevel(std::string& key, const TranslationItem& item,
                               unsigned long appType);
  // Application type 106: the strip level of the source entry the path falls under.
  long long fbrStripLevel(std::string& key, const TranslationItem& item);
  // Every other restore: the strip level of the source-table entry that is a prefix of `key`;
  // a cache-DB restore rewrites `key` from the header's name. Throws 0x1700002E for no entry.
  long long sourceTableStripLevel(std::string& key, const TranslationItem& item);
  // The source-table search of the keep-tree rule: the most specific entry whose path is a
  // component-wise prefix of `key` (index -1 for none), with its strip level and that of the
  // first entry, all read under the table's lock.
  struct SourceMatch {
    int index = -1;                 // entry found, -1 for none
    long long stripLevel = 0;       // its strip level
    long long firstStripLevel = 0;  // strip level of the table's first entry
  };
  SourceMatch findSourceEntry(const std::string& key) EXCLUDES(m_srcPathsLock);
  int findSourceIndex(const std::string& key) REQUIRES(m_srcPathsLock);
  // The ordered search: the entry that is the ancestor key[0, end) (-1 for none), and the first
  // such entry from that ancestor up to the root.
  int searchAncestorAt(const std::string& key, size_t end) REQUIRES(m_srcPathsLock);
  int searchAncestors(const std::string& key, size_t end) REQUIRES(m_srcPathsLock);
  // Forgets the table's order and the kept search answer: to be called on every change of the
  // table's order, texts or compare mode.
  void tableChangedLocked() REQUIRES(m_srcPathsLock);
  // Whether the table is in the order of the current compare mode (checked once per change).
  bool tableInSearchOrder() REQUIRES(m_srcPathsLock);
  void setCompareMode(bool caseSensitive) REQUIRES(m_srcPathsLock);
  // Replaces every source path by its Unix form (table texts freed and made anew).
  void convertSourcePathsLocked() REQUIRES(m_srcPathsLock);
  // The source paths and strip levels as they stand, copied under the lock, for a walk that
  // calls out (settings, the session, the disk) while the reader may re-sort the table.
  std::vector<std::pair<std::string, long long>> sourcePathsCopy() EXCLUDES(m_srcPathsLock);
  // How many entries sourcePathsCopy would return, without copying them.
  int sourcePathCount() EXCLUDES(m_srcPathsLock);
  // Entry `index` of the table as it stands, into strings whose room is used again; false past
  // its end.
  bool sourcePathAt(int index, std::string& path, long long& stripLevel) EXCLUDES(m_srcPathsLock);
  // Entry's source path in Unix form and the folder its top folder goes into, made again only
  // when what they are made from changed.
  const PathPermissions_info::TopFolder& topFolderOf(PathPermissions_info& entry,
                                                     const std::string& rawSource,
                                                     long long stripLevel, const char* rawDest,
                                                     unsigned long appType);
  // Refuses (throws `errorId`) a prepared destination that is empty, relative, has a ".."
  // component, or is not `base` or below it when `base` is not empty.
  void checkContained(const std::string& result, const char* base, const char* source, int errorId);

  // The owning session's side for the factory; only with an owner.
  RestoreFactorySession* host() const { return m_owner->factorySession(); }
  // What the rules ask of the owning session, in one place; each answers the no-session value
  // when there is no owner.
  bool ownerIsContentIndexingRestore();
  bool ownerGetSiloJobFlag();
  bool ownerIsIphotoFileRestore();
  // The iPhoto state is the reader's current image: reader thread only (checked at compile time).
  bool ownerTranslateIphotoPath(std::string& to, const std::string& from, std::string& error)
      REQUIRES(kyReaderThread);
  void ownerSetIphotoPreviousImagePath(const std::string& path) REQUIRES(kyReaderThread);
  bool ownerIsHBaseRestore();
  unsigned long ownerGetDestAppType();
  bool ownerIsCloudRestore();
  bool ownerIsSpannerInstance();
  unsigned long ownerGetAppType();
  unsigned int ownerGetGreenplumRestoreOption();
  bool ownerIsCacheDBRestore();
  bool ownerIsCaseSensitive(bool& known);
  void ownerSortPathnames(bool caseSensitive) REQUIRES(m_srcPathsLock);
  bool ownerIsAutoScaleIndexRestore();
  long long ownerGetJobID();
  bool ownerIsPersonalWorkstationCrossMachine();
  void ownerGetUIDGIDForDestDir(const std::string& path, uid_t& uid, gid_t& gid);
  bool ownerIsCrossMachineRestore();
  void ownerPickUIDGIDFromDestDir(const std::string& path, uid_t& uid, gid_t& gid);
  bool ownerIsDBRestoreFromMultiplexedBackup();
  bool ownerNextDBRestorePath(std::string& path, QXFileHeader* header);
  bool ownerShouldAutoMountShare();
  bool ownerAutoMountTranslate(const std::string& from, std::string& to);
  bool ownerFileExtension(std::string& extension);

  // Mapped restores: one line of the mapping file; the checks shared by lines and path-map
  // records (false, with the rule's message ending in `what`, refuses the pair); adding an entry
  // (the first for a source wins).
  void parseMappingLine(const std::string& line);
  bool acceptMappingPair(const std::string& source, std::string& destination,
                         const std::string& what);
  void addMappingEntry(const std::string& source, const std::string& destination);

  // The texts and the type test of one destination file-system check.
  struct FileSystemCheck {
    bool (*matches)(const std::string& fsType);
    bool logEachMount;               // each matching mount is logged
    const char* pathBelongs;         // a mapped item's path is on it
    const char* destinationBelongs;  // the out-of-place destination is (or is not) on it
    const char* sourceBelongs;       // a top-level destination is (or is not) on it
    const char* allOn;
    const char* someOn;
    const char* noneOn;
    const char* sourceContains;  // a top-level destination lies above a mount of it
    const char* ancestorHit;     // logged with sourceContains, or null
  };
  // The shared steps of the two checks over their own list, flags and state.
  bool checkDestinationFileSystem(const std::string& path, const FileSystemCheck& check,
                                  std::list<KyMntTab::Entry>& mounts, bool* flags, int& state);

  // -1 unknown, 0 not in search order, 1 in search order (current mode).
  int m_tableOrder GUARDED_BY(m_srcPathsLock);
  // The ordered search's answer for the parent folder of the last key, kept because the items of
  // one folder come one after the other; tableChangedLocked forgets it.
  std::string m_searchedParent GUARDED_BY(m_srcPathsLock);  // that folder's text, as in the key
  int m_searchedParentIndex GUARDED_BY(m_srcPathsLock);     // its entry, -1 for none
  bool m_searchedParentKnown GUARDED_BY(m_srcPathsLock);    // whether the two above hold one
};

#endif  // KY_CLRESTORE_FSRESTOREUNIXOBJECTSFACTORY_H
