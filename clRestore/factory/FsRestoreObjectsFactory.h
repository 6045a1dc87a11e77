// FsRestoreObjectsFactory: the abstract base of every objects factory.
//
// The session builds one factory per restore from its source-path table and from then on drives
// it: on the reader thread it asks for one restore object per item header and calls the thread
// hooks; the restore objects, the seek decisions, the companion and the volume-image restore read
// the factory's options, destination, source paths and job-option flags and leave the item's
// status code in it. The base answers every platform hook with a neutral value (no, zero,
// nothing), so that a subclass overrides only what it implements. Exported: a host may build and
// drive any factory of the family.
//
// Threads: the object choice and the per-item operations run on the reader thread; the job-option
// readers run on the host's thread before the restore starts. The source-path table is also
// searched by the seek decision on the process thread while the reader may re-sort it and
// replace its texts (a Windows source switches the compare mode), so every use of its entries
// holds m_srcPathsLock.
#ifndef KY_CLRESTORE_FSRESTOREOBJECTSFACTORY_H
#define KY_CLRESTORE_FSRESTOREOBJECTSFACTORY_H

#include <map>
#include <string>

#include "FclItemResult.h"
#include "KyThreadAnnotations.h"
#include "SeekDecisionHost.h"

struct FSRSrcPath;
struct QXFileHeader;
class FsRestoreObject;

class FsRestoreObjectsFactory : public SeekDecisionPaths {
 public:
  // Takes over `table` (one malloc'ed block of `count` records whose path texts are separate heap
  // strings), keeps `count` and `options` and stores a copy of `destDir`, which must not be null
  // (the session passes "" when the restore has no destination). Reads no job option.
  FsRestoreObjectsFactory(FSRSrcPath* table, int count, char* destDir, unsigned long options);
  // Frees every entry's path text (null ones skipped), the table and the destination copy.
  virtual ~FsRestoreObjectsFactory();

  FsRestoreObjectsFactory(const FsRestoreObjectsFactory&) = delete;
  FsRestoreObjectsFactory& operator=(const FsRestoreObjectsFactory&) = delete;

  // A new restore object for the item, owned by the caller.
  virtual FsRestoreObject* createRestoreObject(QXFileHeader* hdr, unsigned long version) = 0;
  // Reads every job-option flag, through the virtual readers below and last the validate-only
  // option. The library never calls it; a host that wants the flags calls it after construction.
  virtual void InitializeJobOptions(long long jobId);
  virtual int isReboot() const = 0;

  // What the session knows at the last source path that a factory's own checks may need.
  struct RestoreStart {
    const char* reservedOptions = nullptr;  // reserved option string of the init data, never null
    long long jobId = 0;                    // the job the restore runs for
    unsigned long long logJob = 0;          // the job id the log lines carry
    bool distributedCopy = false;           // a multi-stream restore from a backup copy
    std::string rawDeviceMapping;           // its raw-device mapping (distributedCopy only)
    std::string deviceConfigFile;           // its block-device configuration file (same)
  };
  // Runs once on the process thread, right after the session built the factory and before any
  // archive is opened: the checks this kind of restore makes of its destinations. True when the
  // restore may go on; on false the session fails the job. The base checks nothing.
  virtual bool checkBeforeRestore(const RestoreStart& start);
  // Why the last checkBeforeRestore said false, in words for the user ("" when it does not say).
  virtual std::string checkFailureCause() const { return std::string(); }
  // Reader-thread hooks: called when the reader thread starts (1 = go on) and ends.
  virtual int initializeThread();
  virtual void terminateThread();

  // Hooks for factories of other platforms; nothing in the library overrides or calls them.
  virtual bool IsMeroviaPathOverWritten(QXFileHeader* hdr);
  virtual bool IsDummyBrowseFolder(QXFileHeader* hdr);
  virtual int computeOutOfPlacePathName(char* to, char* from, QXFileHeader* hdr,
                                        unsigned short mode, bool flag);
  virtual bool isFilePathUnderDC(const char* path);
  virtual bool isFilePathUnderDorvelLogFileFolder(const char* path);
  virtual bool IsFileFromBaseOrGuiFolder(const char* path);
  virtual bool CheckIfSystemPathIsOverWritten(const char* path);
  virtual bool isMeroviaOverwriteCheckDisabled();
  virtual int enableUnconditionalOverwriteForFile(bool enable);
  virtual int computeMappedFileName(const char* from, char* to);

  // Mapped restores and path translation; the Unix factory implements these.
  virtual bool isFileMappingEnabled();
  virtual int fixPossibleFileNameClash(std::string& name, std::wstring& wideName);
  virtual void translatePathname(std::string& to, const std::string& from, QXFileHeader* hdr,
                                 unsigned short mode);
  virtual int InsertInToMap();
  virtual int InsertInToMap(const std::string& from, const std::string& to);
  virtual int InitializeForMappedRestores(long long jobId);
  virtual int InitializeForMappedRestores(long long jobId,
                                          const std::map<unsigned long, std::string>& map);
  virtual void convertWindowsPathToUnixPath(const char* path, std::string& out);
  virtual int getMappingPath(std::string& to, std::string& from);
  // The same look-up without its effects on the current item (byte range, matched entry), for
  // callers on another thread than the reader's (the seek decision). Non-zero when mapped.
  virtual int findMappingPath(std::string& to, const std::string& from) const;

  // Job-option readers, each writing one flag; never fail (a failed query is logged).
  virtual void InitializeStubOverwriteOption(long long jobId);
  virtual void InitializeRestoreOnlyIfExistsOption(long long jobId);
  virtual void InitializeDoNotOverwriteOption(long long jobId);
  virtual void InitializeSkipAppleForksOption(long long jobId);
  virtual void InitializeRestoreDataNotStubOption(long long jobId);

  // The current item's code (FclItemResult.h): setErrCode records a code under the item-result
  // rule (the first cause stays unless a graver one comes; 0 records nothing), and
  // beginItemResult starts the next item (or the next name of a phony hard-link file) clean.
  unsigned long getErrCode() const { return m_errCode.code(); }
  void setErrCode(unsigned long code) { m_errCode.record(code); }
  void beginItemResult() { m_errCode.begin(); }
  unsigned long getOptions() const { return m_options; }
  char* getDestDir() { return m_destDir; }
  FSRSrcPath* getSrcPaths() { return m_srcPaths; }
  int getNumSrcPaths() { return m_numSrcPaths; }
  unsigned long getVersion() { return m_version; }
  void setVersion(unsigned long version) { m_version = version; }
  // Replaces the destination copy when `dir` is neither null nor empty; a single leading
  // backslash (not a double one) is left out. Returns 0.
  int setDestDir(char* dir);

  bool getOverwriteStubsOnlyOption() { return m_overwriteStubsOnly; }
  bool getRestoreOnlyIfExistsOption() { return m_restoreOnlyIfExists; }
  bool getDoNotOverwriteOption() { return m_doNotOverwrite; }
  bool getSkipAppleForkOption() { return m_skipAppleForks; }
  bool getRestoreDataNotStubOption() { return m_restoreDataNotStub; }
  bool getValidateOnlyOption() const { return m_validateOnly; }
  void InitializeValidateOnlyOption(long long jobId);

  // True for an extent container (h_flags 0x2000) or an extent item (0x4000); false for null.
  static bool IsValidationSkippedForFile(QXFileHeader* hdr);

  // Public data, in the order the family relies on.
  FclItemResult m_errCode;          // the current item's result (0x17000000 family), 0 = none
  unsigned long m_version;          // version argument of the last createRestoreObject call
  KyAnnotatedMutex m_srcPathsLock;  // guards the entries of m_srcPaths (order and texts)
  FSRSrcPath* m_srcPaths PT_GUARDED_BY(m_srcPathsLock);  // the session's source-path table, owned
  int m_numSrcPaths;                   // number of entries of m_srcPaths; fixed at construction
  char* m_destDir;                     // destination of an out-of-place restore, "" for none; owned
  unsigned long m_options;             // the restore options word
  bool m_overwriteStubsOnly;           // task option 7/5: overwrite stubs only
  bool m_restoreOnlyIfExists;          // task option 7/49: restore only files that exist
  bool m_doNotOverwrite;               // negation of job option "overwriteFiles"
  bool m_skipAppleForks;               // task option 7/56: skip Apple resource forks
  bool m_restoreDataNotStub;           // task option 7/84: restore the data, not the stub
  bool m_validateOnly;                 // job option "Validate Only"
  unsigned int m_openSpecialFileFlag;  // cleared for every item; nothing sets it non-zero
};

#endif  // KY_CLRESTORE_FSRESTOREOBJECTSFACTORY_H
