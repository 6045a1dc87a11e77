// The companion's container and extent bookkeeping of extent-based restores: thin wrappers over
// the container store that log a failure and answer yes or no for the session.
#include <string>

#include "CContainerConfigInfo.h"
#include "FclRestore.h"
#include "FclRestoreUNIX.h"
#include "QXFileHeader.h"
#include "foundation/CZuError.h"
#include "log/LogWriter.h"

namespace {
// Times of the container records are 32-bit.
unsigned int low32(unsigned long long value) { return static_cast<unsigned int>(value); }
}  // namespace

// Builds the store's record from an item's header and the path it is mapped to. The three times
// are cut to their low 32 bits, so 0x100000005 would be kept as 5, while h_size is passed without
// that cut. An insert error goes back to the caller as it is, with nothing logged here.
CZuError FclRestoreUNIX::AddContainerItem(const QXFileHeader& header,
                                          const std::string& mappedPath) {
  const CContainerConfig record(header.h_filename, mappedPath, low32(header.h_ctime),
                                low32(header.h_atime), low32(header.h_mtime), 0, 0, header.h_size);
  return m_containers.Insert(record);
}

// For a caller that already has a complete record: it is inserted unchanged, without the 32-bit
// cut of the times that the header overload makes.
CZuError FclRestoreUNIX::AddContainerItem(const CContainerConfig& record) {
  return m_containers.Insert(record);
}

CZuError FclRestoreUNIX::UpdateContainerItemWithIdxMeta(const std::string& extentPath,
                                                        unsigned long long extentCount,
                                                        unsigned long long extentSize) {
  // Logged before the store is asked, so the line shows an attempt and not a completed update.
  KY_LOG(2, m_owner ? m_owner->logJobId() : 0,
         "Updating IdxMeta Extent#=%llu ExtentSize=%llu for item=%s", extentCount, extentSize,
         extentPath.c_str());
  CZuError error = m_containers.UpdateContainerItemWithIdxMeta(extentPath, extentCount, extentSize);
  // The error gains this location and is handed on unlogged; reporting it is left to the caller.
  if (error.IsError()) error.Push(KY_CODE_LOCATION);
  return error;
}

CZuError FclRestoreUNIX::RemoveContainerFileEntry(const std::string& path) {
  CZuError error = m_containers.Delete(path);
  if (error.IsError()) error.Push(KY_CODE_LOCATION);
  return error;
}

bool FclRestoreUNIX::ShouldRestoreCurrFileExtent(const std::string& extentPath) {
  // Starts as false, so an extent for which the store sets no answer is not restored.
  bool restore = false;
  m_containers.ShouldRestoreCurrFileExtent(extentPath, restore);
  return restore;
}

bool FclRestoreUNIX::GetMappedPathForHdrPath(const std::string& path, std::string& out) {
  // The store fills a local string, so the caller's out keeps its old value on every false return.
  std::string mapped;
  const CZuError error = m_containers.GetMappedPathForHdrPath(path, mapped);
  // An empty mapping counts as a failure even when the store reports success, so a true return
  // always comes with a usable, non-empty path.
  if (error.IsError() || mapped.empty()) {
    const std::string text =
        error.IsError() ? std::string(error.AsString().c_str()) : "empty mapped path";
    KY_LOG_ERROR(m_owner ? m_owner->logJobId() : 0, "Error=%s fetching mapped path for file=%s",
                 text.c_str(), path.c_str());
    return false;
  }
  out = mapped;
  return true;
}

// False has two meanings: extents are still outstanding, or the store failed to answer. Only the
// second logs an error, so a caller cannot tell them apart from the result.
bool FclRestoreUNIX::AreAllExtentsRestoredForContainerFile(const std::string& container) {
  bool done = false;
  const CZuError error = m_containers.AreAllExtentsRestoredForContainerFile(container, done);
  if (error.IsError()) {
    KY_LOG_ERROR(m_owner ? m_owner->logJobId() : 0, "Error=%s validating extents for file=%s",
                 error.AsString().c_str(), container.c_str());
    return false;
  }
  return done;
}

// Answers true whatever the store does, unlike HandleRestoreExtentUpdate, so the result does not
// show whether the code was recorded.
bool FclRestoreUNIX::HandleRestoreContainerUpdate(const std::string& path, int code) {
  // A container the store does not know has nothing to record the result on; the caller's own
  // result line still reports the item.
  m_containers.HandleRestoreContainerUpdate(path, code);
  return true;
}

// The result tells whether the store took the update, not how the extent fared: code is passed on
// unexamined, and a failure code that is recorded without error still gives true.
bool FclRestoreUNIX::HandleRestoreExtentUpdate(const std::string& extentPath, int code) {
  const CZuError error = m_containers.HandleRestoreExtentUpdate(extentPath, code);
  if (error.IsError()) {
    KY_LOG_ERROR(m_owner ? m_owner->logJobId() : 0, "Error=%s handling extent=%s restore update",
                 error.AsString().c_str(), extentPath.c_str());
    return false;
  }
  return true;
}

bool FclRestoreUNIX::GetContainerFileSizeForExtentPath(const std::string& extentPath,
                                                       unsigned long long& size) {
  // The caller's size goes straight to the store and is not preset here, so it should be read only
  // after a true return.
  const CZuError error = m_containers.GetContainerFileSizeForExtentPath(extentPath, size);
  if (error.IsError()) {
    KY_LOG_ERROR(m_owner ? m_owner->logJobId() : 0, "Error=%s handling container=%s restore update",
                 error.AsString().c_str(), extentPath.c_str());
    return false;
  }
  return true;
}

// The result says only whether the store could answer; anyFailed is a separate output and does not
// turn it false. Neither output is preset here, so both count only after true.
bool FclRestoreUNIX::GetProcessedExtentsForExtentPath(const std::string& extentPath,
                                                      unsigned long long& processed,
                                                      bool& anyFailed) {
  const CZuError error =
      m_containers.GetProcessedExtentsForExtentPath(extentPath, processed, anyFailed);
  if (error.IsError()) {
    KY_LOG_ERROR(m_owner ? m_owner->logJobId() : 0, "Error=%s handling container=%s restore update",
                 error.AsString().c_str(), extentPath.c_str());
    return false;
  }
  return true;
}
