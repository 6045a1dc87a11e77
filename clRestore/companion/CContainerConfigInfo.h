// The container store of extent-based restores: one record per container file, keyed by its path.
//
// A large file backed up as one container item and several extent items is restored extent by
// extent; the store tells the session where the file goes, its size and times, how many extents
// the index announced, how many results were recorded and whether any failed. Every operation
// holds the store's own recursive critical section; it may be called from the reader and the
// process thread.
#ifndef KY_CLRESTORE_CCONTAINERCONFIGINFO_H
#define KY_CLRESTORE_CCONTAINERCONFIGINFO_H

#include <map>
#include <string>
#include <vector>

#include "FXCriticalSection.h"

class CZuError;
class FXCodeLocation;

class CContainerConfig {
 public:
  CContainerConfig() = default;
  CContainerConfig(const std::string& name, const std::string& mappedPath, unsigned int ctime,
                   unsigned int atime, unsigned int mtime, unsigned long long extentSize,
                   unsigned long long totalExtents, unsigned long long fileSize);

  void GetMappedPath(std::string& out) const { out = m_mappedPath; }
  unsigned int GetATime() const { return m_atime; }
  unsigned int GetMTime() const { return m_mtime; }
  unsigned long long GetProcessedExtents() const { return m_processedExtents; }
  unsigned long long GetFileSize() const { return m_fileSize; }
  bool AnyExtentRestoreFailed() const { return m_anyExtentFailed; }

  std::string m_name;                         // the container file's path (the store's key)
  std::string m_mappedPath;                   // where the container file is restored
  unsigned int m_ctime = 0;                   // change time, Unix seconds
  unsigned int m_atime = 0;                   // access time, Unix seconds
  unsigned int m_mtime = 0;                   // modification time, Unix seconds
  unsigned long long m_extentSize = 0;        // extent size from the index metadata
  unsigned long long m_totalExtents = 0;      // extents the index metadata announces
  unsigned long long m_processedExtents = 0;  // extents whose result was recorded
  unsigned long long m_fileSize = 0;          // the container file's size
  int m_resultCode = 0;                       // 0 or the last non-zero result recorded
  bool m_anyExtentFailed = false;             // an extent's result was non-zero
};

class CContainerConfigInfo {
 public:
  CContainerConfigInfo() = default;
  CContainerConfigInfo(const CContainerConfigInfo&) = delete;
  CContainerConfigInfo& operator=(const CContainerConfigInfo&) = delete;

  // Replaces the record of the same name field by field, or adds it; always success.
  CZuError Insert(const CContainerConfig& record);
  // Copies the record of `path` out; an error (errno 2) when there is none.
  CZuError Query(const std::string& path, CContainerConfig& out);
  // Removes the record of `path`; an error when there is none.
  CZuError Delete(const std::string& path);
  // Number of records (for tests and logs).
  std::size_t Size();
  // A copy of every record, in path order (empty when the lock cannot be had).
  std::vector<CContainerConfig> Records();

  // Operations below that take an extent item's path look up its container file: the path's
  // file name (ExtentNameConverter) without its trailing '/'. The conversion is done before the
  // lock is taken. "Missing" is the error of Query.

  // Total extents := extentCount, extent size := extentSize; missing: error.
  CZuError UpdateContainerItemWithIdxMeta(const std::string& extentPath,
                                          unsigned long long extentCount,
                                          unsigned long long extentSize);
  // restore := the container has a record with no failed extent and a result code of 0. A file
  // without a record gets none of its extents restored. Always success.
  CZuError ShouldRestoreCurrFileExtent(const std::string& extentPath, bool& restore);
  // done := no extent failed, the result code is 0 and every announced extent has a recorded
  // result; when not done the totals are logged as an error. Missing: done false and error.
  CZuError AreAllExtentsRestoredForContainerFile(const std::string& path, bool& done);
  // Copies the mapped path of `path` out; missing: error (out untouched).
  CZuError GetMappedPathForHdrPath(const std::string& path, std::string& mapped);
  // A non-zero rc becomes the file's result code (the failed flag is left alone); missing: error.
  CZuError HandleRestoreContainerUpdate(const std::string& path, int rc);
  // Counts one extent result (a failed one too); a non-zero rc becomes the result code and sets
  // the failed flag. Missing: error.
  CZuError HandleRestoreExtentUpdate(const std::string& extentPath, int rc);
  // size := the container file's size; missing: size 0 and error.
  CZuError GetContainerFileSizeForExtentPath(const std::string& extentPath,
                                             unsigned long long& size);
  // Copies processed extents and the failed flag out; missing: both 0 and error.
  CZuError GetProcessedExtentsForExtentPath(const std::string& extentPath,
                                            unsigned long long& processed, bool& failed);

  // The container file's path of an extent path.
  static std::string ContainerPathOf(const std::string& extentPath);

 private:
  // The record of `path`, or null; the caller holds m_lock.
  CContainerConfig* find(const std::string& path) REQUIRES(m_lock);
  // The error of a missing record.
  static CZuError missing(const FXCodeLocation& where, const std::string& path);

  // The lock comes after the map, so it is destroyed first.
  std::map<std::string, CContainerConfig> m_records GUARDED_BY(m_lock);  // records by path
  FXCriticalSection m_lock;  // serialises every operation
};

#endif  // KY_CLRESTORE_CCONTAINERCONFIGINFO_H
