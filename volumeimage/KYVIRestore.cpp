// KYVIRestore: construction, destruction, the volume list, closing the volumes, and the two
// control handlers it replaces. The buffer handlers are in KYVIRestore_buffers.cpp.
#include "KYVIRestore.h"

#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <new>

#include "FSRMessageTypes.h"
#include "FSRRecords.h"
#include "FsRestoreObjectsFactory.h"
#include "KYVIRestoreVolume.h"
#include "events/EvEvent.h"
#include "foundation/CZuError.h"
#include "foundation/FXPath.h"
#include "foundation/KyClock.h"
#include "fs/CZuDirectory.h"
#include "log/LogWriter.h"

KYVIRestore::KYVIRestore() : FclRestore() {}

KYVIRestore::~KYVIRestore() {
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

void KYVIRestore::closeAllVolumes() {
  static const char* const fn = "KYVIRestore::CloseImageRestore";
  for (SanClVol* record : m_volumes) {
    if (record->volume == nullptr) continue;
    if (!m_configFile.empty()) {
      debugLine(fn, "Setting DeviceConfigFile for [%s] as [%s]", record->name,
                m_configFile.c_str());
      record->volume->SetDeviceConfigFile(record->name, m_configFile);
    }
    record->volume->closeObject();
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
}

void KYVIRestore::CloseImageRestore() {
  closeAllVolumes();
  // Every listed writer is closed; the current one is forgotten here so the base destructor
  // does not close it again, and all of them are released now.
  FsRestoreObject* current = m_restoreObject;
  m_restoreObject = nullptr;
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
