// Extent-based restores: a large file backed up as one container item and several extent items.
// The container item makes the file and is recorded in the companion's container store with
// its destination, size and times; its index header gives the number of extents. The file is
// made by the create-or-replace step and stays off its name (a private name, or unnamed) while
// its extents come: each extent item is written at its offset through the file's descriptor,
// never by reopening the name, and the file is put at its name, over whatever is there, when
// its last extent ends (with its size checked and its times set). It gets one result, under its
// destination path, then or when an item of it fails; a failed file or one whose extents do not
// all arrive (at the restore's end) never reaches its name, and the old entry stays.
#include <sys/stat.h>
#include <utime.h>

#include <string>
#include <utility>

#include "CContainerConfigInfo.h"
#include "FclRestore.h"
#include "FclRestoreItemCodes.h"
#include "FclRestoreUNIX.h"
#include "FsRestoreObject.h"
#include "FsRestoreStatistics.h"
#include "FsRestoreUnixObject.h"
#include "QXFileHeader.h"
#include "archive/ExtentNameConverter.h"
#include "foundation/CZuError.h"
#include "foundation/FXString.h"
#include "fs/KyItemEntry.h"
#include "fs/KyRestoreFs.h"
#include "log/LogWriter.h"

using namespace fclitem;

namespace {
constexpr unsigned int kFlagExtentContainer = 0x2000;
constexpr unsigned int kFlagExtentItem = 0x4000;
}  // namespace

void (*FclRestore::s_beforeExtentHook)(const std::string& container) = nullptr;

void FclRestore::keepExtentContainer(const std::string& path, std::shared_ptr<KyItemEntry> entry) {
  m_extentContainers.keep(path, std::move(entry));
}

std::shared_ptr<KyItemEntry> FclRestore::extentContainer(const std::string& path) {
  return m_extentContainers.find(path);
}

std::shared_ptr<KyItemEntry> FclRestore::takeExtentContainer(const std::string& path) {
  return m_extentContainers.take(path);
}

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

void FclRestore::recordExtentContainer(const std::string& key, const QXFileHeader& header) {
  if (!m_internal || !m_restoreObject) return;
  m_extentContainers.resultDue(key);
  const std::string mapped = m_restoreObject->getTranslatedPathname();
  const CContainerConfig record(key, mapped, static_cast<unsigned int>(header.h_ctime),
                                static_cast<unsigned int>(header.h_atime),
                                static_cast<unsigned int>(header.h_mtime), 0, 0, header.h_size);
  m_internal->AddContainerItem(record);
  KY_LOG(3, logJobId(), "ExtentRestore: container file=%s goes to %s (%llu bytes)", key.c_str(),
         mapped.c_str(), static_cast<unsigned long long>(header.h_size));
}

bool FclRestore::placeExtentInContainer(const std::string& extentPath) {
  auto refuse = [&](const char* why) {
    KY_LOG_ERROR(logJobId(), "ExtentRestore: extent %s is not restored: %s", extentPath.c_str(),
                 why);
    setCode(*this, kErrGeneral);
    return false;
  };
  if (!m_internal || !m_restoreObject) return false;
  std::string container;
  unsigned long long number = 0;
  if (!ExtentNameConverter::GetFileNameAndExtentNumber(extentPath, container, number)) {
    return refuse("its name carries no extent number");
  }
  FXString::TrimRight(container, "/");
  if (!m_internal->ShouldRestoreCurrFileExtent(extentPath)) {
    return refuse("its container file was not restored");
  }
  std::string mapped;
  if (!m_internal->GetMappedPathForHdrPath(container, mapped)) {
    return refuse("its container file has no destination");
  }
  FsRestoreUnixObject* object = dynamic_cast<FsRestoreUnixObject*>(m_restoreObject);
  if (!object) return refuse("its restore object cannot take extents");
  if (s_beforeExtentHook) s_beforeExtentHook(mapped);
  if (!extentContainer(mapped)) return refuse("its container file is not open");
  object->setTranslatedPathForExtentRestore(mapped);
  object->setExtentId(number);
  KY_LOG(4, logJobId(), "ExtentRestore: extent %llu of %s goes into %s", number, container.c_str(),
         mapped.c_str());
  return true;
}

bool FclRestore::recordExtentBasedItem(const char* path, int itemCode, FsRestoreObject* object,
                                       QXFileHeader* header) {
  if (!header || !m_internal || !(header->h_flags & (kFlagExtentContainer | kFlagExtentItem))) {
    return false;
  }
  bool update = true;
  HandleRestoreFileUpdateForExtentBasedRestore(path, itemCode, std::string(), object, std::string(),
                                               header, update);
  // The container record holds this item's result for now.
  if (update) return true;

  const std::string item = m_internal->getEBLongRealPath();
  const std::string key = (header->h_flags & kFlagExtentItem)
                              ? CContainerConfigInfo::ContainerPathOf(item.empty() ? path : item)
                              : (item.empty() ? std::string(path ? path : "") : item);
  CContainerConfig record;
  const bool known = !m_internal->GetFileExtentContainerConfigs().Query(key, record).IsError();
  std::string name = path ? path : "";
  if (known && !record.m_mappedPath.empty()) name = record.m_mappedPath;

  // The container's end: its entry leaves the session's keeping, and only a whole file with its
  // times goes to its name (a failed one is abandoned, the old entry stays).
  const std::shared_ptr<KyItemEntry> entry =
      known && !record.m_mappedPath.empty() ? takeExtentContainer(record.m_mappedPath) : nullptr;
  std::string why;  // the cause in words of a container that fails here
  if (known && (header->h_flags & kFlagExtentItem) && itemCode == kCodeSuccess) {
    // Every extent is in: the file must have the size its header gave, and its times.
    struct stat st {};
    if (!entry || entry->stat(&st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<unsigned long long>(st.st_size) != record.m_fileSize) {
      KY_LOG_ERROR(logJobId(),
                   "ExtentRestore: container file=(%s) holds %lld bytes, not the %llu of its "
                   "header",
                   name.c_str(), static_cast<long long>(st.st_size), record.m_fileSize);
      why = entry && S_ISREG(st.st_mode)
                ? "its extents make " + std::to_string(st.st_size) + " bytes, not the " +
                      std::to_string(record.m_fileSize) + " bytes of its header"
                : "its file is not there to check against the " +
                      std::to_string(record.m_fileSize) + " bytes of its header";
      itemCode = kErrGeneral;
    } else {
      const struct timespec times[2] = {{static_cast<time_t>(record.GetATime()), 0},
                                        {static_cast<time_t>(record.GetMTime()), 0}};
      if (entry->setTimes(times) != 0) {
        KY_LOG_ERROR(logJobId(), "Error while updating file times for item=%s: %s", name.c_str(),
                     entry->lastError().c_str());
        why = entry->lastError();
        itemCode = kErrGeneral;
      } else if (entry->commit() != 0 || entry->closeFd() != 0) {
        KY_LOG_ERROR(logJobId(), "ExtentRestore: container file=(%s) not put at its name: %s",
                     name.c_str(), entry->lastError().c_str());
        why = entry->lastError();
        itemCode = kErrGeneral;
      }
    }
  }
  if (entry && !entry->committed()) entry->abandon();
  if (known) (void)m_extentContainers.resultGiven(key);
  HandleRestoreFileUpdate(name.c_str(), itemCode, why, object, "");
  return true;
}

void FclRestore::failUnfinishedContainers() {
  if (!m_internal) return;
  for (const CContainerConfig& record : m_internal->GetFileExtentContainerConfigs().Records()) {
    if (!m_extentContainers.resultGiven(record.m_name)) continue;
    KY_LOG_ERROR(logJobId(),
                 "ExtentRestore: container file=(%s) is not restored: %llu of %llu extents "
                 "arrived",
                 record.m_mappedPath.c_str(), record.m_processedExtents, record.m_totalExtents);
    // The file never reaches its name: the old entry (if any) stays as it was.
    if (!record.m_mappedPath.empty()) {
      const std::shared_ptr<KyItemEntry> entry = takeExtentContainer(record.m_mappedPath);
      if (entry) entry->abandon();
    }
    const std::string name = record.m_mappedPath.empty() ? record.m_name : record.m_mappedPath;
    const std::string why = "only " + std::to_string(record.m_processedExtents) + " of its " +
                            std::to_string(record.m_totalExtents) + " extents arrived";
    recordResultOffReader(name.c_str(), kErrGeneral, 0, 0, false, nullptr, std::string(), why);
  }
}
