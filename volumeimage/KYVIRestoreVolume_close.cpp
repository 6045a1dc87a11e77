// KYVIRestoreVolume: closing the volume (flush, file-system check, remount) and the mount-back
// check.
//
// A close reports success only when the volume is back: every byte written and on the device,
// the file system checked (or the check disabled), of the type the backup says, and mounted again
// wherever it was mounted before the restore. Whatever fails on the way, the later steps still
// run, so that a destination that was mounted is mounted back (read-only when its check
// failed); the first failure is the close's cause. Two exceptions: a device that nothing
// was written to is not checked and goes back as it was, and a volume that did not get all of its
// data (a stop, a missing extent, a failed write) is neither checked nor mounted again: a repair
// would make a half restore look usable.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "FclRestore.h"
#include "KYVIRestoreVolume.h"
#include "KYVIVolumeSteps.h"
#include "KYVIWriteQueue.h"
#include "events/EvEvent.h"
#include "settings/KYPI_PlatformBase.h"
#include "volume/BlockDeviceConfigReaderWriter.h"

void KYVIRestoreVolume::setZeroGaps(
    unsigned long long volumeBytes,
    const std::map<unsigned long long, unsigned long long>& written) {
  _zeroGaps = true;
  _zeroVolumeBytes = volumeBytes;
  _writtenExtents = written;
}

int KYVIRestoreVolume::closeObject() {
  if (_distributed) {
    const int closed = closeOnThisNode();
    if (closed == 0) _failed = true;  // never opened again
    return closed;
  }
  if (_volume == nullptr) return 0;
  _failureCause.clear();
  _closeWarnings.clear();

  bool zeroed = false;
  const bool dataOk = finishData(zeroed);
  _events->debug("No pending IO will will close object");
  _events->debug("raw devname=%s for given restore path=%s", _rawDevice.c_str(),
                 _destination.c_str());

  std::string fsType;
  std::string mountOptions;
  BackupDeviceInfo entry;
  kyviLookupDeviceConfig(*_events, _deviceConfigFile, _sourceVolume, fsType, mountOptions, &entry);
  // The check and the mount need the device; the lock against a second restore stays.
  _volume->ReleaseExclusive();
  // A device nothing was written to holds what it held before: there is nothing to check, and
  // it goes back as it was. A volume that did not get all of its data holds a mix of old and
  // new blocks: a check would repair it into a file system that looks whole, so it is neither
  // checked nor mounted again.
  const bool nothingWritten = _bytesInPlace + _bytesPassed == 0 && !zeroed;
  const bool incomplete = !nothingWritten && (!dataOk || _dataIncomplete);
  const KyviCheck check = checkFileSystem(nothingWritten, incomplete);
  // A volume that was not written whole holds no file system of the backup to compare.
  if (!incomplete) checkFileSystemType(fsType);

  const bool readOnly = check == KyviCheck::Failed;
  if (incomplete) {
    noteIncompleteData();
  } else if (_mounted == 1) {
    mountBack(fsType, mountOptions, readOnly);
  } else {
    // A device that was not mounted before the restore is not expected to be mounted after it.
    _events->debug("destination %s was not mounted before the restore; mount state not checked",
                   _destination.c_str());
  }
  releaseVolume();
  // The run's folder of mount records goes once it holds none.
  const std::string temp = KYPI_Base::getMeroviaTempDirectory();
  if (!temp.empty()) ::rmdir((temp + "/volume-mounts").c_str());
  closeStep(nullptr);
  if (_failureCause.empty()) return 1;
  // The close's verdict stands: the writer is never opened again.
  _failed = true;
  return 0;
}

void KYVIRestoreVolume::failClose(const std::string& cause) {
  if (_failureCause.empty()) _failureCause = cause;
}

int KYVIRestoreVolume::closeOnThisNode() {
  // The other nodes close the volume, but what this node still holds is its own data.
  if (_volume == nullptr) return 1;
  const bool handedOver = _bytesBuffered == 0 || writeDataBuffer(true) == 1;
  if (waitForWrites() != 1 || !handedOver || _writeFailed) {
    _failureCause = describeWriteFailure(0, 0);
    return 0;
  }
  _volume->IsPendingIO();
  // A write or flush that failed on this node lost data, even with nothing left buffered.
  if (_volume->HadWriteError()) {
    _events->debug("writing to %s failed: %s", _rawDevice.c_str(), _volume->GetErrorString());
    _failureCause =
        std::string("writing to ") + _rawDevice + " failed: " + _volume->GetErrorString();
    return 0;
  }
  return 1;
}

bool KYVIRestoreVolume::finishData(bool& zeroed) {
  // Everything still buffered goes to the device, and every write handed over must have ended
  // before the device is used here again.
  closeStep("writing the last data");
  const unsigned long long tailBytes = _bytesBuffered;
  const unsigned long long tailOffset = _currentOffset;
  const bool earlierFailure = _writeFailed;
  const bool handedOver = _bytesBuffered == 0 || writeDataBuffer(true) == 1;
  const bool writesOk = waitForWrites() == 1;
  bool dataOk = !earlierFailure && handedOver && writesOk;
  if (!dataOk) failClose(describeWriteFailure(earlierFailure ? 0 : tailBytes, tailOffset));
  _events->debug("every write handed to %s has ended", _rawDevice.c_str());
  _events->debug("%llu bytes of data were received in place, %llu passed to be copied",
                 _bytesInPlace, _bytesPassed);
  if (dataOk && _zeroGaps) dataOk = zeroUnwrittenRanges(zeroed);
  // The volume's first bytes (its superblock) go last, and only onto a volume that got all of
  // its data: a cut one never shows a file system that passes as whole.
  if (dataOk && !_dataIncomplete && _volume->WriteHeldStart() != 1) {
    failClose("writing the first " + std::to_string(4096) + " bytes of " + _rawDevice +
              " failed: " + _volume->GetErrorString());
    dataOk = false;
  }
  closeStep("waiting for the device to settle");
  kyviWaitForIdle(*_events, *_volume);
  if (_volume->HadWriteError()) {
    _events->debug("writing to %s failed: %s", _rawDevice.c_str(), _volume->GetErrorString());
    if (dataOk)
      failClose(std::string("writing to ") + _rawDevice + " failed: " + _volume->GetErrorString());
    dataOk = false;
  }
  return dataOk;
}

bool KYVIRestoreVolume::zeroUnwrittenRanges(bool& zeroed) {
  // What no extent wrote reads as zeros, whatever the device held before.
  closeStep("zeroing what no extent wrote");
  bool dataOk = true;
  unsigned long long at = 0;
  auto zero = [&](unsigned long long from, unsigned long long to) {
    if (to <= from || !dataOk) return;
    zeroed = true;
    if (_volume->ZeroRange(from, to - from) != 1) {
      dataOk = false;
      failClose("zeroing " + std::to_string(to - from) + " bytes at offset " +
                std::to_string(from) + " of " + _rawDevice +
                " failed: " + _volume->GetErrorString());
    }
  };
  for (const auto& extent : _writtenExtents) {
    zero(at, std::min(extent.first, _zeroVolumeBytes));
    at = std::max(at, extent.first + extent.second);
  }
  zero(at, _zeroVolumeBytes);
  return dataOk;
}

KyviCheck KYVIRestoreVolume::checkFileSystem(bool nothingWritten, bool incomplete) {
  std::string checkNote;
  KyviCheck check = KyviCheck::NotRun;
  if (nothingWritten || incomplete) {
    closeStep("flushing the device");
    KyFlushBufferCache(_rawDevice);
    _events->debug("%s is not checked: %s", _rawDevice.c_str(),
                   nothingWritten ? "nothing was written to it" : "its data is incomplete");
  } else {
    closeStep("flushing the device and checking its file system");
    check = kyviFlushAndCheck(*_events, _rawDevice, _destination, checkNote);
  }
  if (check == KyviCheck::Failed) failClose(checkNote);
  if ((check == KyviCheck::Repaired || check == KyviCheck::NotRun) && !checkNote.empty()) {
    _closeWarnings.push_back(checkNote);
  }
  return check;
}

void KYVIRestoreVolume::checkFileSystemType(const std::string& fsType) {
  // The backup's type must be what the device now holds; a file system mounted with another
  // type's name (or a tmpfs over its mount point) is never what was restored.
  struct stat st {};
  if (::stat(_rawDevice.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return;
  const std::string probed = KyProbeFileSystemType(_rawDevice);
  if (!fsType.empty() && fsType != probed) {
    // The type is the archive's text: escaped and bounded wherever it is said.
    failClose("the backup names file-system type '" +
              kyviBoundedWords(FclRestore::restoreOutTranslate(fsType.c_str()), 120) + "' but " +
              _rawDevice + " holds " +
              (probed.empty() ? std::string("no file system that is recognised") : probed));
  }
}

void KYVIRestoreVolume::noteIncompleteData() {
  std::string where;
  for (const std::string& m : _volume->GetUnmountedMountPoints()) where += " " + m;
  const std::string mix =
      _destination + " holds a mix of old and new data: it was not checked or repaired" +
      (_mounted == 1 ? " and is left unmounted (it was mounted at" + where + ")" : std::string());
  _failureCause = _failureCause.empty() ? mix : _failureCause + "; " + mix;
}

void KYVIRestoreVolume::mountBack(const std::string& fsType, const std::string& mountOptions,
                                  bool readOnly) {
  closeStep("mounting it back");
  const int unlocked = _volume->Remount(fsType, mountOptions, readOnly);
  for (const std::string& note : _volume->GetRemountNotes()) {
    _events->debug("remount of %s: %s", _destination.c_str(), note.c_str());
    if (note.find("file-system type") == std::string::npos) _closeWarnings.push_back(note);
  }
  if (unlocked == 0) {
    _events->debug("Failed To get unLock volume %s  <Err Ret = %s>", _destination.c_str(),
                   _volume->GetErrorString());
    std::string where;
    for (const std::string& m : _volume->GetUnmountedMountPoints()) where += " " + m;
    failClose(_destination + " is not mounted back (not mounted at" + where +
              "): " + _volume->GetErrorString());
    return;
  }
  if (!checkMountBackStatusOk()) failClose(_destination + " is not mounted back");
  if (readOnly) {
    const std::string note = _destination + " was mounted back read-only";
    if (_failureCause.empty()) {
      _closeWarnings.push_back(note);
    } else {
      _failureCause += "; " + note;
    }
  }
}

std::string KYVIRestoreVolume::describeWriteFailure(unsigned long long tailBytes,
                                                    unsigned long long tailOffset) const {
  if (_queue && _queue->failed()) {
    const KYVIWriteQueue::Failure f = _queue->failure();
    if (tailBytes > 0 && f.offset >= tailOffset) {
      return "writing the last " + std::to_string(tailBytes) + " bytes at offset " +
             std::to_string(tailOffset) + " of " + _rawDevice + " failed: " + f.error;
    }
    return "writing " + std::to_string(f.length) + " bytes at offset " + std::to_string(f.offset) +
           " of " + _rawDevice + " failed: " + f.error;
  }
  if (!_writeError.empty()) return "writing to " + _rawDevice + " failed: " + _writeError;
  if (_volume != nullptr && _volume->HadWriteError()) {
    return std::string("writing to ") + _rawDevice + " failed: " + _volume->GetErrorString();
  }
  return "data buffered for " + _rawDevice + " could not be written";
}

void KYVIRestoreVolume::checkMountBackStatus() { kyviCheckMountBack(*_events, _destination); }

bool KYVIRestoreVolume::checkMountBackStatusOk() {
  return kyviCheckMountBack(*_events, _destination);
}
