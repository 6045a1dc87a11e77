// What a seek decision asks of the restore it serves, and nothing more: the decisions know the
// session and its objects factory only through these two interfaces, which the session
// (FclRestore) and the objects factory (FsRestoreObjectsFactory) implement.
//
// Threads: the decisions call them on the session's process thread.
#ifndef KY_SDMRESTORE_SEEKDECISIONHOST_H
#define KY_SDMRESTORE_SEEKDECISIONHOST_H

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "FSRRecords.h"
#include "QXFileHeader.h"

class FileShareAutoMountManager;
class QXHSMLowLevel;

// The session's side: the job, its init data, its modes, the destination's state and the
// path rules that follow a translation.
class SeekDecisionSession {
 public:
  virtual ~SeekDecisionSession() = default;

  // The job id for log lines; 0 before the init data. (A name of its own: the session's
  // `logJobId`, which its destructor calls, stays non-virtual.)
  virtual unsigned long long decisionJobId() const = 0;
  // The init data of the job; null before it arrived.
  virtual FSRInitData* getInitData() = 0;
  // True for a restore of the cross-platform stub application.
  virtual bool IsQuellorRestore() = 0;
  // True when the job restores into a silo path.
  virtual bool GetSiloJobFlag() = 0;
  // True when network shares of the source paths are mounted automatically.
  virtual bool ShouldAutoMountShare() = 0;
  // True when any share is mounted automatically (source or destination).
  virtual bool ShouldAutoMountAnyShare() = 0;
  // The share mounter of the job; null without automatic mounts.
  virtual FileShareAutoMountManager* GetAutoMountManager() = 0;
  // stat(2) of a destination path without following its last component: 0 or -1 with errno.
  virtual int GetStatResult(const char* path, struct stat* st) = 0;
  // The HSM stub object that answers for `path`; null where none does.
  virtual QXHSMLowLevel* GetStubObjectForPath(const char* path) = 0;
  // The version suffix and the restore suffix of the job applied to a translated path.
  virtual void UpdatePathBasedOnFileVersion(uint32_t version, std::string& path) = 0;
  virtual void UpdatePathBasedOnRestoreSuffix(std::string& path) = 0;
};

// The objects factory's side: the options word and option flags of the job, and the
// translation of a source path into its destination.
class SeekDecisionPaths {
 public:
  virtual ~SeekDecisionPaths() = default;

  // The restore options word of the job.
  virtual unsigned long getOptions() const = 0;
  virtual bool getOverwriteStubsOnlyOption() = 0;
  virtual bool getRestoreOnlyIfExistsOption() = 0;
  virtual bool getDoNotOverwriteOption() = 0;
  virtual bool getRestoreDataNotStubOption() = 0;
  // True when the job maps source paths to destinations of its own.
  virtual bool isFileMappingEnabled() = 0;
  // A Windows-form path in Unix form.
  virtual void convertWindowsPathToUnixPath(const char* path, std::string& out) = 0;
  // The mapped destination of `from` without effects on the current item; non-zero when mapped.
  virtual int findMappingPath(std::string& to, const std::string& from) const = 0;
  // The destination of `from` (null header: the seek decision's translation).
  virtual void translatePathname(std::string& to, const std::string& from, QXFileHeader* hdr,
                                 unsigned short mode) = 0;
};

#endif  // KY_SDMRESTORE_SEEKDECISIONHOST_H
