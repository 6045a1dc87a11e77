// The HSM stub layer, driverless stand-in, with a driver mode that tests switch on.
//
// The suite's HSM layer restores stub files through a filter driver or, without one, through a
// per-path driverless object. No HSM filter driver and no stub file-system package exist on this
// machine: IsFSFDriverLoaded and IsFSDMInstalled answer false, a context runs in the mode it was
// made with (the session asks for mode 2, driverless), and no path has a stub object, so
// getByFileName answers null.
//
// Driver mode (QXHSMStandInDriver::install): a stand-in filter driver that manages the files
// below one folder, so that the restore objects' HSM branches run. IsFSFDriverLoaded then answers
// true and a context hands out a per-file object for every path in that folder. A stub is a file
// whose extended attribute "user.kyhsm.stub" holds the stub's bytes; the transparent calls write
// a file's data through the driver's own descriptor. Every path is resolved beneath the managed
// folder without following a symbolic link (openat2 RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), so the
// stand-in never touches anything outside it. Tests can make the next calls of an operation fail
// with an error number, and count the calls made.
//
// The mount table and the migrated-directory record are real: the first reads /proc/self/mounts
// through libmount, the second is an in-memory record. Every call may be made from any thread.
#ifndef KY_PLATFORM_HSM_QXHSM_H
#define KY_PLATFORM_HSM_QXHSM_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/KyThreadAnnotations.h"

// Whether the stub file-system package (FSDM) is installed: always false here.
bool IsFSDMInstalled();

// Filter-driver presence, with an optional cache of the answer.
class QXHSMServiceHelper {
 public:
  // Caches the driver probe for later calls when `on` is true.
  static void setUseCache(bool on);
  static bool getUseCache();
  // Whether the HSM filter driver is loaded: false (no driver module on this system).
  static bool IsFSFDriverLoaded();
  // How many times the driver was probed (the cache keeps this at 1); for tests.
  static int probeCount();
};

// The stand-in filter driver (tests only).
class QXHSMStandInDriver {
 public:
  // Switches the driver mode on for the process: the files below `root` (an absolute folder that
  // exists) are managed. False when `root` cannot be opened.
  static bool install(const std::string& root);
  // Switches it off; calls, armed failures and watched folders are forgotten.
  static void uninstall();
  static bool installed();
  // The next `times` calls of `operation` (the per-file object's name of it, "openFileTrans",
  // "writeFileTrans", "seekFileTrans", "setAMCTime", ...) fail with `error`.
  static void failNext(const std::string& operation, int error, int times = 1);
  // How many calls of `operation` were made since install.
  static int calls(const std::string& operation);
  // The attribute that marks a stub and holds its bytes.
  static const char* stubAttribute() { return "user.kyhsm.stub"; }
};

// The per-file HSM object. Every call reports failure with a negative result (finish with a
// non-zero one); the reason is in getLastErrno / getLastError. Without the driver mode this layer
// never hands one out (there are no stubs here), but the interface is the one the restore
// objects call.
class QXHSMLowLevel {
 public:
  QXHSMLowLevel() = default;
  virtual ~QXHSMLowLevel();
  QXHSMLowLevel(const QXHSMLowLevel&) = delete;
  QXHSMLowLevel& operator=(const QXHSMLowLevel&) = delete;

  // > 0 when the directory can take stubs.
  virtual int isDirectory(const std::string& path);
  // 1 when the file on disk is a stub.
  virtual int isStub(const std::string& path);
  // > 0 when the directory is already watched; startWatch < 0 on failure.
  virtual int isWatched(const std::string& path);
  virtual int startWatch(const std::string& path);
  // 0 when the HSM layer takes the file's data; closeFileTrans < 0 on failure.
  virtual int openFileTrans(const std::string& path, int flags, int mode);
  virtual int closeFileTrans();
  // Non-zero on failure.
  virtual int finish(const std::string& path, bool keep, std::vector<int64_t>& values);
  virtual int storeStub(const std::string& path, const std::vector<unsigned char>& stub);
  // Bytes written, or a negative value.
  virtual int writeFileTrans(const void* buffer, int length, int flags);
  virtual int64_t seekFileTrans(int64_t offset, int whence);
  virtual int setAMCTime(const std::string& path, int64_t atime, int64_t mtime, int64_t ctime);

  int getLastErrno() const { return m_lastErrno; }
  std::string getLastError() const { return m_lastError; }

 protected:
  // Records a failure with ENOTSUP: every operation of this stand-in fails that way.
  int notSupported(const char* operation);

  int m_lastErrno = 0;      // last error number, 0 when none
  std::string m_lastError;  // last error text
};

// The driverless per-file object.
class QXHSMLowLevelDriverless : public QXHSMLowLevel {
 public:
  QXHSMLowLevelDriverless() = default;
  ~QXHSMLowLevelDriverless() override;

  // 0 when the directory cannot take stubs in an in-place restore: always 0 here.
  int isDMRFSforInPlaceRestore(const std::string& directory);
  // The mount points without extended-attribute support, as one text (empty: none known).
  std::string getNonXATTRmountPoints();
};

// The HSM context of a session: its driver mode and the per-file objects.
class QXHSMLowLevelCtx {
 public:
  // mode 1: through the filter driver; 2: driverless.
  explicit QXHSMLowLevelCtx(int mode);
  ~QXHSMLowLevelCtx();
  QXHSMLowLevelCtx(const QXHSMLowLevelCtx&) = delete;
  QXHSMLowLevelCtx& operator=(const QXHSMLowLevelCtx&) = delete;

  int getMode() const { return m_mode; }
  // The driver number used for restores (the mode at first; 4 lustre copy tool, 5 glusterfs).
  int getuseDriver() const;
  void setuseDriver(int driver);
  // The per-file object for `path`, owned by the context, or null when there is none: null
  // unless the driver mode is on and `path` lies in its managed folder.
  QXHSMLowLevel* getByFileName(const std::string& path);

 private:
  const int m_mode;                 // mode the context was made with
  mutable KyAnnotatedMutex m_lock;  // guards m_driver and m_objects
  int m_driver GUARDED_BY(m_lock);  // current driver number
  // driver mode: by path
  std::map<std::string, std::unique_ptr<QXHSMLowLevel>> m_objects GUARDED_BY(m_lock);
};

// The mount table of the machine.
class QXHSMMntTab {
 public:
  struct Entry {
    std::string device;      // mounted device or source
    std::string mountPoint;  // mount directory
    std::string type;        // file-system type
    std::string options;     // mount options
  };
  // The entry of the longest mount point that contains `path`; false when none was found or the
  // table could not be read.
  static bool find(const std::string& path, Entry& out);
};

// The record of directory trees whose files were migrated to stubs; kept per process.
class QXHSMMigratedDirTrees {
 public:
  QXHSMMigratedDirTrees(bool readOnly, const std::string& clientName);
  // True when `dir` lies in a recorded tree; `root` then receives that tree's root.
  bool wasDirMigrated(const std::string& dir, std::string* root);
  // True when a recorded tree lies below `dir`.
  bool wasAnySubDirMigrated(const std::string& dir);
  // Records `root` as a migrated tree.
  void addTree(const std::string& root);
  // Forgets every tree (tests).
  static void clearAll();
  // True when the record was opened for reading only.
  bool isReadOnly() const { return m_readOnly; }

 private:
  bool m_readOnly;           // opened for reading only (addTree still records, in memory)
  std::string m_clientName;  // the client whose record this is
};

#endif  // KY_PLATFORM_HSM_QXHSM_H
