/*
 * Keeps container records in a table keyed by name, which Insert, Query, Delete and Size reach
 * under one shared lock. Each holds it through a scoped auto_lock until it returns, and tests
 * IsHeld() before touching the table, because the constructor gives no other sign of a failed
 * lock.
 */
#include "CContainerConfigInfo.h"

#include <cerrno>

#include "auto_lock.h"
#include "foundation/CZuError.h"
#include "foundation/FXErrorUtil.h"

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
  return FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, EDEADLK,
                                 "The lock of the container table could not be taken");
}
}  // namespace

CZuError CContainerConfigInfo::Insert(const CContainerConfig& record) {
  auto_lock hold(&m_lock, true);
  if (!hold.IsHeld()) return lockFailed();
  // Overwrites a record already stored under this name, so a repeated Insert succeeds and Size()
  // does not grow.
  m_records[record.m_name] = record;
  return CZuError::Success();
}

CZuError CContainerConfigInfo::Query(const std::string& path, CContainerConfig& out) {
  auto_lock hold(&m_lock, true);
  if (!hold.IsHeld()) return lockFailed();
  auto found = m_records.find(path);
  if (found == m_records.end()) {
    return FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, 2,
                                   "An entry does not exists for container file=%s", path.c_str());
  }
  // Copied while the lock is held, so a later Insert or Delete cannot change what the caller
  // received. On the error paths above, out is left untouched.
  out = found->second;
  return CZuError::Success();
}

CZuError CContainerConfigInfo::Delete(const std::string& path) {
  auto_lock hold(&m_lock, true);
  if (!hold.IsHeld()) return lockFailed();
  // One call both removes and detects absence: a second Delete of the same path erases 0 entries
  // and gets the error.
  if (m_records.erase(path) == 0) {
    return FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, 2,
                                   "An entry does not exists for container file=%s", path.c_str());
  }
  return CZuError::Success();
}

std::size_t CContainerConfigInfo::Size() {
  auto_lock hold(&m_lock, true);
  // Without the lock the count cannot be read safely; none is reported.
  if (!hold.IsHeld()) return 0;
  return m_records.size();
}
