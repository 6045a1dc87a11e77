/*
 * Tracks files that are restored in extents, from the first record to the check that everything
 * arrived. Insert adds a file's record, the index metadata sets how many extents to expect, and
 * each extent result then raises the processed count and may mark a failure. The completion check
 * compares the two counts and looks at the recorded failures. Calls that receive an extent path
 * turn it into the container's path first, then take the lock and look up the record. If the lock
 * cannot be had, the table stays as it was.
 */
#include "CContainerConfigInfo.h"

#include <cerrno>

#include "archive/ExtentNameConverter.h"
#include "auto_lock.h"
#include "foundation/CZuError.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/FXString.h"
#include "log/LogWriter.h"

// The processed count, result code and failed flag are not parameters: they start at zero and
// false, so a new record has no progress.
CContainerConfig::CContainerConfig(const std::string& name, const std::string& mappedPath,
                                   unsigned int ctime, unsigned int atime, unsigned int mtime,
                                   unsigned long long extentSize, unsigned long long totalExtents,
                                   unsigned long long fileSize)
    : m_name(name),
      m_mappedPath(mappedPath),
      m_ctime(ctime),
      m_atime(atime),
      m_mtime(mtime),
      m_extentSize(extentSize),
      m_totalExtents(totalExtents),
      m_fileSize(fileSize) {}

namespace {
// The error of an operation whose lock could not be taken: the table is left untouched.
CZuError lockFailed() {
  // EDEADLK lets a caller tell a lock failure from a missing record, which carries errno 2.
  return FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, EDEADLK,
                                 "The lock of the container table could not be taken");
}
}  // namespace

CZuError CContainerConfigInfo::Insert(const CContainerConfig& record) {
  auto_lock hold(&m_lock, true);
  if (!hold.IsHeld()) return lockFailed();
  // Assignment replaces the progress fields too, so inserting a fresh record for a known name
  // restarts its count. The name is used as given: one that ends in '/' would not be found by the
  // extent calls, which look up a trimmed path.
  m_records[record.m_name] = record;
  return CZuError::Success();
}

// The caller passes its own code location, so the error points at the operation that failed and
// not at this helper.
CZuError CContainerConfigInfo::missing(const FXCodeLocation& where, const std::string& path) {
  return FXErrorUtil::ErrorErrNo(where, 2, "An entry does not exists for container file=%s",
                                 path.c_str());
}

// The pointer leads into the map and is valid only while the lock is held; after that, Delete
// could remove the record.
CContainerConfig* CContainerConfigInfo::find(const std::string& path) {
  auto found = m_records.find(path);
  return found == m_records.end() ? nullptr : &found->second;
}

// Touches no member, so it can run before the lock is taken. The extent number is needed only for
// the converter's signature and is dropped.
std::string CContainerConfigInfo::ContainerPathOf(const std::string& extentPath) {
  std::string fileName;
  unsigned long long extentNumber = 0;
  ExtentNameConverter::GetFileNameAndExtentNumber(extentPath, fileName, extentNumber);
  FXString::TrimRight(fileName, "/");
  return fileName;
}

CZuError CContainerConfigInfo::Query(const std::string& path, CContainerConfig& out) {
  auto_lock hold(&m_lock, true);
  if (!hold.IsHeld()) return lockFailed();
  const CContainerConfig* record = find(path);
  if (!record) return missing(KY_CODE_LOCATION, path);
  // The caller gets a copy, which later updates to the table do not change.
  out = *record;
  return CZuError::Success();
}

CZuError CContainerConfigInfo::Delete(const std::string& path) {
  auto_lock hold(&m_lock, true);
  if (!hold.IsHeld()) return lockFailed();
  if (m_records.erase(path) == 0) return missing(KY_CODE_LOCATION, path);
  return CZuError::Success();
}

CZuError CContainerConfigInfo::UpdateContainerItemWithIdxMeta(const std::string& extentPath,
                                                              unsigned long long extentCount,
                                                              unsigned long long extentSize) {
  const std::string path = ContainerPathOf(extentPath);
  auto_lock hold(&m_lock, true);
  if (!hold.IsHeld()) return lockFailed();
  CContainerConfig* record = find(path);
  if (!record) return missing(KY_CODE_LOCATION, path);
  // Only the announced figures change; extents already counted as processed stay counted.
  record->m_totalExtents = extentCount;
  record->m_extentSize = extentSize;
  return CZuError::Success();
}

CZuError CContainerConfigInfo::ShouldRestoreCurrFileExtent(const std::string& extentPath,
                                                           bool& restore) {
  const std::string path = ContainerPathOf(extentPath);
  auto_lock hold(&m_lock, true);
  if (!hold.IsHeld()) {
    restore = false;
    return lockFailed();
  }
  const CContainerConfig* record = find(path);
  // The result code is tested besides the flag because a failure of the container item sets only
  // the code. After a container result of 5, the flag is still false but further extents are
  // turned down.
  restore = record && !record->m_anyExtentFailed && record->m_resultCode == 0;
  return CZuError::Success();
}

CZuError CContainerConfigInfo::AreAllExtentsRestoredForContainerFile(const std::string& path,
                                                                     bool& done) {
  auto_lock hold(&m_lock, true);
  if (!hold.IsHeld()) {
    done = false;
    return lockFailed();
  }
  const CContainerConfig* record = find(path);
  if (!record) {
    done = false;
    return missing(KY_CODE_LOCATION, path);
  }
  // The counts must be equal: 3 of 4 is not done, 4 of 4 is, and 5 of 4 is not. A record with both
  // counts at 0 and no failure is done.
  done = !record->m_anyExtentFailed && record->m_resultCode == 0 &&
         record->m_totalExtents == record->m_processedExtents;
  if (!done) {
    // A call made while extents are still outstanding logs this line as well, not just one made
    // after a failure.
    KY_LOG_ERROR(0, "ExtentRestore: Total(%llu) processed(%llu) AnyExtentFailure(%s) rc(%d)",
                 record->m_totalExtents, record->m_processedExtents,
                 record->m_anyExtentFailed ? "YES" : "NO", record->m_resultCode);
  }
  return CZuError::Success();
}

CZuError CContainerConfigInfo::GetMappedPathForHdrPath(const std::string& path,
                                                       std::string& mapped) {
  auto_lock hold(&m_lock, true);
  if (!hold.IsHeld()) return lockFailed();
  const CContainerConfig* record = find(path);
  if (!record) return missing(KY_CODE_LOCATION, path);
  mapped = record->m_mappedPath;
  return CZuError::Success();
}

CZuError CContainerConfigInfo::HandleRestoreContainerUpdate(const std::string& path, int rc) {
  auto_lock hold(&m_lock, true);
  if (!hold.IsHeld()) return lockFailed();
  CContainerConfig* record = find(path);
  if (!record) return missing(KY_CODE_LOCATION, path);
  // A later success does not wipe out an earlier failure; zero leaves the stored code alone.
  if (rc != 0) record->m_resultCode = rc;
  return CZuError::Success();
}

CZuError CContainerConfigInfo::HandleRestoreExtentUpdate(const std::string& extentPath, int rc) {
  const std::string path = ContainerPathOf(extentPath);
  auto_lock hold(&m_lock, true);
  if (!hold.IsHeld()) return lockFailed();
  CContainerConfig* record = find(path);
  if (!record) return missing(KY_CODE_LOCATION, path);
  // Counted before rc is examined, so failures count as processed. With 3 announced and results 0,
  // 7, 0, the count reaches 3, the code stays 7 and the flag is set, so the file is complete in
  // number but not done.
  ++record->m_processedExtents;
  if (rc != 0) {
    record->m_resultCode = rc;
    record->m_anyExtentFailed = true;
  }
  return CZuError::Success();
}

CZuError CContainerConfigInfo::GetContainerFileSizeForExtentPath(const std::string& extentPath,
                                                                 unsigned long long& size) {
  const std::string path = ContainerPathOf(extentPath);
  auto_lock hold(&m_lock, true);
  if (!hold.IsHeld()) {
    // The output is set on the error paths too, so a caller does not read a size left from another
    // file. A size of 0 can also be genuine, so the returned error has to be checked.
    size = 0;
    return lockFailed();
  }
  const CContainerConfig* record = find(path);
  if (!record) {
    size = 0;
    return missing(KY_CODE_LOCATION, path);
  }
  size = record->m_fileSize;
  return CZuError::Success();
}

CZuError CContainerConfigInfo::GetProcessedExtentsForExtentPath(const std::string& extentPath,
                                                                unsigned long long& processed,
                                                                bool& failed) {
  const std::string path = ContainerPathOf(extentPath);
  auto_lock hold(&m_lock, true);
  if (!hold.IsHeld()) {
    processed = 0;
    failed = false;
    return lockFailed();
  }
  const CContainerConfig* record = find(path);
  if (!record) {
    processed = 0;
    // False here means unknown, not that the extents succeeded; only the returned error tells the
    // two apart.
    failed = false;
    return missing(KY_CODE_LOCATION, path);
  }
  processed = record->m_processedExtents;
  failed = record->m_anyExtentFailed;
  return CZuError::Success();
}

// Takes a snapshot under one hold of the lock, so the records are consistent with each other but
// may be out of date once returned.
std::vector<CContainerConfig> CContainerConfigInfo::Records() {
  std::vector<CContainerConfig> out;
  auto_lock hold(&m_lock, true);
  if (!hold.IsHeld()) return out;
  for (const auto& entry : m_records) out.push_back(entry.second);
  return out;
}

// Zero can mean an empty table or a lock that was not obtained; the caller cannot tell which.
std::size_t CContainerConfigInfo::Size() {
  auto_lock hold(&m_lock, true);
  // Without the lock the count cannot be read safely; none is reported.
  if (!hold.IsHeld()) return 0;
  return m_records.size();
}
