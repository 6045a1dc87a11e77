// Results of extent-based restores: a large file backed up as one container item and several
// extent items gets one result, for the whole container file, when its last extent ends or when
// an extent fails. The container record of the companion counts the extents as they end.
#include <string>

#include "CContainerConfigInfo.h"
#include "FclRestore.h"
#include "FclRestoreItemCodes.h"
#include "FclRestoreUNIX.h"
#include "FsRestoreStatistics.h"
#include "QXFileHeader.h"
#include "archive/ExtentNameConverter.h"
#include "foundation/CZuError.h"
#include "foundation/FXString.h"
#include "log/LogWriter.h"

using namespace fclitem;

namespace {
constexpr unsigned int kFlagExtentContainer = 0x2000;
constexpr unsigned int kFlagExtentItem = 0x4000;
}  // namespace

void FclRestore::HandleRestoreFileUpdateForExtentBasedRestore(const char* path, int& code,
                                                              const std::string& /*reason*/,
                                                              FsRestoreObject* /*object*/,
                                                              const std::string& /*suffix*/,
                                                              QXFileHeader* header, bool& update) {
  update = true;
  if (!header || !m_internal) return;
  std::string item = m_internal->getEBLongRealPath();
  if (item.empty() && path) item = path;

  if (header->h_flags & kFlagExtentContainer) {
    if (code != kCodeSuccess) {
      if (!m_internal->HandleRestoreContainerUpdate(item, code)) {
        KY_LOG_ERROR(logJobId(),
                     "ExtentRestore: Failed to handle extent restore update for container file=%s",
                     item.c_str());
      }
      update = false;
    }
    return;
  }
  if (!(header->h_flags & kFlagExtentItem)) return;

  m_containerFileFinished = false;
  unsigned long long processed = 0;
  bool anyFailed = false;
  if (!m_internal->GetProcessedExtentsForExtentPath(item, processed, anyFailed)) {
    // No container record: none of this file's extents is restored, so the extent is failed
    // here rather than left without a result.
    if (code == kCodeSuccess) code = kErrGeneral;
    update = false;
    return;
  }
  // A container whose failure was already recorded (on its container item or an earlier extent)
  // is not reported a second time.
  CContainerConfig before;
  const bool reported = !m_internal->GetFileExtentContainerConfigs()
                             .Query(CContainerConfigInfo::ContainerPathOf(item), before)
                             .IsError() &&
                        before.m_resultCode != kCodeSuccess;
  if (!m_internal->HandleRestoreExtentUpdate(item, code)) {
    KY_LOG_ERROR(logJobId(), "ExtentRestore: Failed to handle Extent item restore update, item=%s",
                 item.c_str());
    update = false;
  }
  // The last-extent flag is raised once the container's extent count is known, which is before
  // its extents arrive: the extent that brings the recorded results up to that count is the last.
  bool lastExtent = m_internal->IsContainerFileLastExtent();
  if (lastExtent) {
    CContainerConfig record;
    if (!m_internal->GetFileExtentContainerConfigs()
             .Query(CContainerConfigInfo::ContainerPathOf(item), record)
             .IsError() &&
        record.m_totalExtents != 0) {
      lastExtent = record.m_processedExtents >= record.m_totalExtents;
    }
  }
  if (code == kCodeSuccess && !lastExtent) return;

  m_containerFileFinished = true;
  unsigned long long containerSize = 0;
  if (!m_internal->GetContainerFileSizeForExtentPath(item, containerSize)) {
    KY_LOG_ERROR(logJobId(), "ExtentRestore: Failed to fetch container fileSize for extent=%s",
                 item.c_str());
  }
  if (anyFailed || reported) {
    m_internal->UpdateTotalProcExtents(1);
    return;
  }
  if (code != kCodeSuccess) {
    m_internal->UpdateTotalProcExtents(processed);
    update = false;
    return;
  }

  std::string container;
  unsigned long long extentNumber = 0;
  ExtentNameConverter::GetFileNameAndExtentNumber(item, container, extentNumber);
  FXString::TrimRight(container, "/");
  if (m_stats) m_stats->setCurrFileSize(containerSize);
  m_internal->UpdateTotalProcExtents(processed);
  if (!m_internal->AreAllExtentsRestoredForContainerFile(container)) {
    KY_LOG_ERROR(logJobId(),
                 "ExtentRestore: Error: All the extents were not restored for container file=(%s)",
                 container.c_str());
    code = kErrGeneral;
  }
  update = false;
}
