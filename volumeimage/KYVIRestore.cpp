// KYVIRestore: construction, destruction, the volume list, closing the volumes, and the two
// control handlers it replaces. The buffer handlers are in KYVIRestore_buffers.cpp.
#include "KYVIRestore.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "FSRMessageTypes.h"
#include "FSRRecords.h"
#include "FclRestoreCodes.h"
#include "FsRestoreArchive.h"
#include "FsRestoreObjectsFactory.h"
#include "FsRestoreStatistics.h"
#include "KYVIRestoreVolume.h"
#include "KYVIVolumeSteps.h"
#include "KYVIVolumeUnixFactory.h"
#include "archive/StoreResults.h"
#include "events/EvEvent.h"
#include "foundation/CZuError.h"
#include "foundation/FXPath.h"
#include "foundation/KyClock.h"
#include "fs/CZuDirectory.h"
#include "jobs/KYJobClient.h"
#include "log/LogWriter.h"
#include "volume/BlockDeviceConfigReaderWriter.h"

std::atomic<bool> KYVIRestore::s_failVolumeRecords{false};

KYVIRestore::KYVIRestore() : FclRestore() {}

KYVIRestore::~KYVIRestore() {
  // The reader must not call into a session that is going.
  // No volume is closed under a reader thread that still writes to it.
  if (!endThreads()) return;
  closeAllVolumes();
  // The base destructor closes and destroys the current object; every other writer goes here,
  // so that none is destroyed twice.
  for (SanClVol* record : m_volumes) {
    if (record->volume != m_restoreObject) delete record->volume;
    delete record;
  }
  m_volumes.clear();
}

void KYVIRestore::debugLine(const char* function, const char* format, ...) const {
  va_list args;
  va_start(args, format);
  const std::string text = kyFormatV(format, args);
  va_end(args);
  if (m_event) {
    m_event->Debug(function, "%s", text.c_str());
  } else {
    KY_LOG(1, logJobId(), "%s: %s", function, text.c_str());
  }
}

unsigned long long KYVIRestore::restoreOptions() const {
  if (m_factory) return m_factory->getOptions();
  return m_setParams ? m_setParams->options : 0;
}

bool KYVIRestore::IsExistingVolume(const char* name, void** volume) {
  if (name == nullptr) return false;
  for (SanClVol* record : m_volumes) {
    if (std::strcmp(record->name, name) == 0) {
      *volume = record->volume;
      return true;
    }
  }
  return false;
}

namespace {
constexpr const char* kExtentViewMarker = "/{20d03aa2-7726-42d8-8381-fdda7a8a1c47}/EXTENTVIEW";
// Where the device record of a volume backup keeps its counts (docs/kybackup.md).
constexpr int kConfigVolumeBytes = 0;
constexpr int kConfigExtentItems = 4;
constexpr int kConfigExtentBytes = 5;
constexpr int kConfigFromBitmap = 8;

std::string withoutViewMarker(std::string text) {
  const std::size_t length = std::strlen(kExtentViewMarker);
  if (text.size() > length && text.compare(0, length, kExtentViewMarker) == 0)
    text.erase(0, length);
  return text;
}

std::string plural(unsigned long long n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Why the extents that ended are not what the device record of the volume lists, said as what
// failed: extents missing, extents the backup did not make, or extents of the wrong size.
std::string extentShortfall(const std::string& volume, unsigned long long gotExtents,
                            unsigned long long wantExtents, unsigned long long gotBytes,
                            unsigned long long wantBytes, unsigned long long bytesReceived) {
  if (gotExtents == 0 && bytesReceived > 0) {
    return "no extent of volume " + volume + " was written whole: only " +
           std::to_string(bytesReceived) + " bytes of its first extent reached the device (its " +
           "backup holds " + plural(wantExtents, "extent", "extents") + ", " +
           std::to_string(wantBytes) + " bytes)";
  }
  if (gotExtents == 0) {
    return "no extent of volume " + volume + " was written (its backup holds " +
           plural(wantExtents, "extent", "extents") + ", " + std::to_string(wantBytes) + " bytes)";
  }
  if (gotExtents < wantExtents) {
    return plural(wantExtents - gotExtents, "extent", "extents") + " of volume " + volume +
           " did not arrive: only " + std::to_string(gotExtents) + " of its " +
           std::to_string(wantExtents) + " extents were written (" + std::to_string(gotBytes) +
           " of " + std::to_string(wantBytes) + " bytes)";
  }
  if (gotExtents > wantExtents) {
    return "the archive holds " + plural(gotExtents, "extent", "extents") + " of volume " + volume +
           " (" + std::to_string(gotBytes) + " bytes) where its device record lists " +
           std::to_string(wantExtents) + " (" + std::to_string(wantBytes) +
           " bytes): it holds extents the backup did not make";
  }
  return "the extents of volume " + volume + " hold " + std::to_string(gotBytes) +
         " bytes where its device record lists " + std::to_string(wantBytes) +
         ": an extent is not of the size the backup wrote";
}

}  // namespace

void KYVIRestore::putResultLine(const std::string& text) {
  if (m_storeResults == nullptr || !(restoreOptions() & kOptIndexedResults)) return;
  // Names and texts of the backup (a mount point, a file-system type) are outside input: no
  // control byte starts a line or acts on a terminal, and no word of it fills the file.
  const std::string line = kyviBoundedWords(restoreOutTranslate(text.c_str()), 240);
  // A multi-stream node writes its results file raw and closes it at the restore's end: the
  // verdict of a later close is appended to that file (never through a link), one line.
  if (m_rawResultsMode != 0) {
    const std::string raw = line + '\n';
    if (m_rawResultsFile != nullptr) {
      if (std::fputs(raw.c_str(), m_rawResultsFile) >= 0 && std::fflush(m_rawResultsFile) == 0) {
        return;
      }
    } else {
      const int fd = ::open(m_storeResults->getFilePath().c_str(),
                            O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
      const bool ok =
          fd >= 0 && ::write(fd, raw.data(), raw.size()) == static_cast<ssize_t>(raw.size());
      if (fd >= 0 && ::close(fd) == 0 && ok) return;
    }
    debugLine("KYVIRestore::CloseImageRestore", "Failed to save the restore result");
    return;
  }
  if (m_storeResults->putLine(line.c_str(), true) == 0) return;
  // The restore's end closed the file already: the verdict of a later close is appended.
  if (m_storeResults->openFile(RESULTS_FILE_RESTORE, false, true) == 0 &&
      m_storeResults->putLine(line.c_str(), true) == 0 && m_storeResults->closeFile() == 0) {
    return;
  }
  debugLine("KYVIRestore::CloseImageRestore", "Failed to save the restore result");
}

bool KYVIRestore::closeVolume(SanClVol& record) {
  static const char* const fn = "KYVIRestore::CloseImageRestore";
  KYVIRestoreVolume* volume = record.volume;
  record.closed = true;
  const std::string destination = volume->getDestPath();
  const bool distributed = m_factory && dynamic_cast<KYVIVolumeUnixFactory*>(m_factory) &&
                           static_cast<KYVIVolumeUnixFactory*>(m_factory)->isDistributed();
  std::string configFile = m_configFile;
  if (configFile.empty()) {
    if (auto* factory = dynamic_cast<KYVIVolumeUnixFactory*>(m_factory)) {
      configFile = factory->getDeviceConfigFile();
    }
  }
  if (!m_configFile.empty()) {
    debugLine(fn, "Setting DeviceConfigFile for [%s] as [%s]", record.name, m_configFile.c_str());
    volume->SetDeviceConfigFile(record.name, m_configFile);
  }

  // What was written against what the backup says it holds: a missing extent (a catalogue
  // line lost, an archive file left out) leaves a file system that may check clean and still
  // hold wrong data.
  std::string cause;
  unsigned long long bytes = 0;
  for (const auto& extent : record.extents) bytes += extent.second;
  if (!distributed) {
    std::string fsType, options;
    BackupDeviceInfo entry;
    EvEvent quiet;
    kyviLookupDeviceConfig(m_event ? *m_event : quiet, configFile, record.name, fsType, options,
                           &entry);
    if (!entry.IsValid()) {
      cause = "the archive holds no device configuration for volume " +
              withoutViewMarker(record.name) + ", so its extents cannot be checked";
    } else {
      const unsigned long long wantExtents = entry.m_numbers[kConfigExtentItems];
      const unsigned long long wantBytes = entry.m_numbers[kConfigExtentBytes];
      const unsigned long long volumeBytes = entry.m_numbers[kConfigVolumeBytes];
      const unsigned long long gotExtents = record.extents.size();
      const std::string name = withoutViewMarker(record.name);
      if (gotExtents != wantExtents || bytes != wantBytes) {
        cause = extentShortfall(name, gotExtents, wantExtents, bytes, wantBytes,
                                volume->bytesReceived());
      } else if (entry.m_numbers[kConfigFromBitmap] == 0 && volumeBytes > 0) {
        // Backed up without an allocation bitmap: only non-zero blocks were kept, so the
        // ranges between the extents must read as zeros again.
        volume->setZeroGaps(volumeBytes, record.extents);
      }
    }
    // A shortfall leaves a mix of old and new data; a missing configuration only leaves the
    // extents unchecked, and the volume that every extent reached is checked and mounted back.
    if (!cause.empty() && entry.IsValid()) volume->setDataIncomplete();
  }

  volume->setCloseStepObserver([this, destination](const char* step) {
    KyMutexHold hold(m_closeStepLock);
    if (m_closeStepObserver) m_closeStepObserver(destination, step);
  });
  const int closed = volume->closeObject();
  volume->setCloseStepObserver(nullptr);
  if (closed == 0) {
    const std::string closeCause = volume->getFailureCause().empty()
                                       ? std::string("the volume could not be closed")
                                       : volume->getFailureCause();
    cause = cause.empty() ? closeCause : cause + "; " + closeCause;
  }
  for (const std::string& warning : volume->getCloseWarnings()) {
    m_closeWarnings.push_back(destination + ": " + warning);
  }
  record.failed = !cause.empty();

  char text[64] = {0};
  if (m_event)
    m_event->evPrintf(record.failed ? kErrGeneral : kResultRestored, text, sizeof text, 0);
  std::string line = withoutViewMarker(destination) + "  " + text;
  if (record.failed) line += " (" + cause + ")";
  putResultLine(line);
  if (!record.failed) return true;

  debugLine(fn, "volume %s onto %s did not come back: %s", record.name, destination.c_str(),
            cause.c_str());
  m_closeFailures.push_back(destination + ": " + cause);
  if (jobFailureReason().empty()) {
    failJob(kyFormat("Restore: the volume [%s] restored onto [%s] failed: %s",
                     withoutViewMarker(record.name).c_str(), destination.c_str(), cause.c_str())
                .c_str(),
            0, JobStop::ByCaller);
  }
  return false;
}

bool KYVIRestore::closeAllVolumes() {
  static const char* const fn = "KYVIRestore::CloseImageRestore";
  bool allBack = true;
  for (SanClVol* record : m_volumes) {
    if (record->volume == nullptr || record->closed) continue;
    if (!closeVolume(*record)) allBack = false;
  }
  if (!allBack) {
    m_closeFailed = true;
    m_jobFailed = 1;
    if (m_stats) m_stats->fileFailed();
    if (m_rstJobClient && m_jobClientReady) m_rstJobClient->complete(KY_JOB_STATUS_FAILED, 2, 0);
  }
  if (!m_configFile.empty()) {
    ::unlink(m_configFile.c_str());
    std::string folder, name;
    CZuError split = FXPath::SplitParentPath(m_configFile, folder, name);
    if (!split.IsError() && !folder.empty()) {
      // Not recursive: the folder is the size check's private folder and holds nothing else of
      // ours; anything else in it stays.
      CZuError removed = CZuDirectory::Remove(folder.c_str(), false, false);
      if (removed.IsError()) {
        debugLine(fn, "Failed to delete %s. Error %s", folder.c_str(),
                  removed.GetMessage().c_str());
      }
    }
    m_configFile.clear();
  }
  return allBack;
}

bool KYVIRestore::OnMsgRestoreEnd() {
  // The reader writes the volumes until it has ended; it sees its terminate flag within a read
  // (a second), so the wait is short and bounded. A reader still running leaves the volumes to
  // CloseImageRestore, after finalize has joined it.
  constexpr int kSliceMs = 20;
  constexpr int kMaxSlices = 30 * 1000 / kSliceMs;
  int slices = 0;
  while (int(m_readerRunning) != 0 && slices++ < kMaxSlices) {
    KyClock::instance().sleepMilliseconds(kSliceMs);
  }
  if (int(m_readerRunning) == 0) {
    // The reader ended: the state of its last item is this thread's now.
    kyReaderThread.assertOnThread();
    // A listed writer is closed through its record, and released with it.
    for (SanClVol* record : m_volumes) {
      if (record->volume == m_restoreObject) m_restoreObject = nullptr;
    }
    m_currentRecord = nullptr;
    m_currentVolume.clear();
    closeAllVolumes();
  } else {
    debugLine("KYVIRestore::OnMsgRestoreEnd",
              "the reader is still running; the volumes are closed when the session ends");
  }
  return FclRestore::OnMsgRestoreEnd();
}

bool KYVIRestore::readerLeftRunning() {
  // A reader that finalize could not join may still be writing the volumes: none of them is
  // closed under it. The session keeps them, and its destructor closes them once the reader
  // has ended.
  if (int(m_readerRunning) == 0) return false;
  debugLine("KYVIRestore::CloseImageRestore",
            "the reader is still running; the volumes are closed once it has ended");
  failJob(
      "Restore: the pipeline reader thread did not end; the volumes it writes were not closed "
      "under it.",
      0, JobStop::ByCaller);
  return true;
}

bool KYVIRestore::CloseImageRestore() {
  if (readerLeftRunning()) return false;
  // After finalize: the reader has been joined, and its state is this thread's.
  kyReaderThread.assertOnThread();
  const bool allBack = closeAllVolumes();
  // Every listed writer is closed; the current one is forgotten here so the base destructor
  // does not close it again, and all of them are released now.
  FsRestoreObject* current = m_restoreObject;
  m_restoreObject = nullptr;
  m_currentRecord = nullptr;
  bool currentListed = false;
  for (SanClVol* record : m_volumes) {
    if (record->volume == current) currentListed = true;
    delete record->volume;
    delete record;
  }
  m_volumes.clear();
  // A current object outside the list (a volume whose record could not be made, or one that
  // failed to open) is closed and released as the base destructor would have done.
  if (current && !currentListed) {
    current->closeObject();
    delete current;
  }
  m_currentVolume.clear();
  return allBack && !m_closeFailed;
}

void KYVIRestore::doCloseArchive() { sendMsgToRestoreHead(FSR_MSG_CLOSE_ARCHIVE); }

bool KYVIRestore::OnMsgCloseArchive() {
  sendMsgToRestoreHead(FSR_MSG_CLOSE_ARCHIVE);
  debugLine("KYVIRestore::OnMsgCloseArchive", "Waiting for readPipeline thread to exit...");
  // The reader sets the flag at the archive's end, and every fatal stop sets it. The flag is
  // looked at in short slices so the close follows the archive's end closely; the keep-alive
  // check still runs once a second. Bounded like every wait for the reader (3000 s): a reader
  // stuck in a device write must not hold the process thread for ever.
  constexpr int kSliceMs = 20;
  constexpr int kSlicesPerKeepAlive = 1000 / kSliceMs;
  constexpr long long kSlices = 3000LL * 1000 / kSliceMs;
  // A reader that is not running (the open failed before it started) would never set the flag:
  // the wait ends then too, or the close would hang the process thread for good.
  for (long long slice = 1; m_readTerminate == 0 && int(m_readerRunning) != 0; ++slice) {
    if (slice > kSlices) {
      failJob("Restore: the pipeline reader thread did not end after the archive was closed.");
      break;
    }
    KyClock::instance().sleepMilliseconds(kSliceMs);
    if (slice % kSlicesPerKeepAlive == 0) KeepAliveRestoreHeadSession();
  }
  return true;
}

bool KYVIRestore::OnMsgDestPath(FSRDestPath* path) {
  if (path == nullptr) return false;
  m_destPathsById[static_cast<unsigned long>(path->destId)] = path->path ? path->path : "";
  return true;
}
