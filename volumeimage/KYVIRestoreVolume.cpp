// KYVIRestoreVolume: construction, set-up and opening of the destination volume.
#include "KYVIRestoreVolume.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FclRestoreCodes.h"
#include "KYVIVolumeSteps.h"
#include "KYVIVolumeUnixFactory.h"
#include "KYVIWriteQueue.h"
#include "events/EvEvent.h"
#include "settings/KYPI_PlatformBase.h"

namespace {

// The first bytes of a volume, where its file system's primary superblock lies (ext2/3/4 at
// 1024, xfs and FAT at 0): written last, once every other byte is on the device.
constexpr unsigned long long kHeldStartBytes = 4096;

// One trailing "/" is not part of a mount point or device name.
std::string normaliseKey(std::string key) {
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

}  // namespace

KYVIRestoreVolume::KYVIRestoreVolume(QXFileHeader* header, KYVIVolumeUnixFactory* factory)
    : FsRestoreFile(header, factory) {}

KYVIRestoreVolume::KYVIRestoreVolume(QXFileHeader* header, KYVIVolumeUnixFactory* factory,
                                     const std::string& destination)
    : FsRestoreFile(header, factory), _destination(destination) {}

KYVIRestoreVolume::~KYVIRestoreVolume() { releaseVolume(); }

void KYVIRestoreVolume::releaseVolume() {
  // The writing thread uses the device: it ends first. Bytes not written by now are lost.
  _queue.reset();
  _buffer = nullptr;
  _reservedAt = nullptr;
  _bytesBuffered = 0;
  delete _volume;
  _volume = nullptr;
}

std::string KYVIRestoreVolume::logName() const {
  if (_destination.empty()) return _realName;
  std::string::size_type pos = _destination.find(KY_ALTERNATE_PATH_DELIMITER);
  if (pos != std::string::npos && pos > 0) return _destination.substr(0, pos);
  return _destination;
}

void KYVIRestoreVolume::SetDeviceConfigFile(std::string sourceVolume, std::string configFile) {
  _sourceVolume = sourceVolume;
  _deviceConfigFile = configFile;
}

void KYVIRestoreVolume::SetRawDevMapping(std::string mapping) {
  _distributed = 1;
  _rawDevMappingText = mapping;
  // Every entry ends with "|"; text after the last "|" is not an entry.
  std::string::size_type start = 0;
  for (;;) {
    std::string::size_type bar = mapping.find('|', start);
    if (bar == std::string::npos) break;
    std::string entry = mapping.substr(start, bar - start);
    start = bar + 1;
    std::string::size_type comma = entry.find(',');
    std::string mountPoint = entry.substr(0, comma);
    _events->debug(" mount point %s ", mountPoint.c_str());
    if (comma == std::string::npos || entry.find(',', comma + 1) != std::string::npos) continue;
    _rawDevMap.emplace(normaliseKey(mountPoint), entry.substr(comma + 1));
  }
}

std::string KYVIRestoreVolume::getRawDeviceNameFromMap(std::string key) {
  auto it = _rawDevMap.find(normaliseKey(key));
  return it == _rawDevMap.end() ? std::string() : it->second;
}

long KYVIRestoreVolume::GetTotalVolumeBlocks(std::string device) {
  return kyviTotalVolumeBlocks(*_events, device);
}

int KYVIRestoreVolume::openObject() {
  // A second open, or an open once the writer has failed (an open, a write or a close), changes
  // nothing: what the failure left the destination as (untouched, unmounted with a mix of old
  // and new data, mounted back read-only) is never undone by opening it again.
  if (_volume != nullptr || _failed || _writeFailed) return 0;
  const std::string name = logName();
  _failureCause.clear();
  const int opened = openSteps(name);
  if (opened == 0) _failed = true;
  return opened;
}

int KYVIRestoreVolume::openSteps(const std::string& name) {
  kyviWaitForHoldMarker(*_events);
  if (!findDevice()) return 0;
  if (!openDevice(name)) return 0;
  if (!checkDeviceSize(name)) return 0;
  if (_distributed == 0) adoptMountsLeftBehind();
  if (!takeDevice(name)) return 0;
  if (KYVolume::isQXBFDevice(_rawDevice) != 1) {
    _events->debug("Not setting bitmaps since destination=%s is a NON qxbf device.",
                   _rawDevice.c_str());
    return 1;
  }
  return setChangeBitmaps(name);
}

bool KYVIRestoreVolume::findDevice() {
  if (_destination.find(KY_RAW_DEVICE_PREFIX) != std::string::npos ||
      _destination.find(KY_QXBF_DEVICE_PREFIX) != std::string::npos) {
    _rawDevice = _destination;
    _mounted = 0;
    // A raw or filter name is only a name: a mounted block device behind it is unmounted like a
    // mount point.
    if (!_distributed && kyviIsMountedBlockDevice(_rawDevice)) {
      _events->debug("device %s is mounted; it is unmounted for the restore", _rawDevice.c_str());
      _mounted = 1;
    }
    return true;
  }
  const std::string candidate = deviceOfMountPoint();
  if (!candidate.empty()) {
    _rawDevice = candidate;
    _mounted = 1;
    return true;
  }
  _events->debug("could not find mountpoint for device=%s", _destination.c_str());
  return takeDestinationAsDevice();
}

std::string KYVIRestoreVolume::deviceOfMountPoint() {
  std::string candidate =
      _distributed ? getRawDeviceNameFromMap(_destination) : getrawdev(_destination);
  // A mount point that a run before took its device off and never put back: the record of
  // that run names the device, and this restore puts the mount back.
  std::string leftBy;
  if (candidate.empty() && !_distributed) {
    leftBy = kyviDeviceLeftUnmountedAt(kyviMountRecordFolder(), _destination);
    candidate = leftBy;
  }
  if (!leftBy.empty()) {
    _events->debug("%s was left unmounted by a restore that did not end; its device is %s",
                   _destination.c_str(), leftBy.c_str());
  }
  return candidate;
}

bool KYVIRestoreVolume::takeDestinationAsDevice() {
  struct stat st {};
  if (::stat(_destination.c_str(), &st) != 0) {
    const int err = errno;
    _events->debug("stat failied for path=%s errno=%d", _destination.c_str(), err);
    _failureCause = err == ENOENT ? "it does not exist"
                                  : std::string("it cannot be looked at: ") + std::strerror(err);
    return false;
  }
  if (!S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode)) {
    _events->debug("Not a block/char special device %s", _destination.c_str());
    _failureCause = S_ISDIR(st.st_mode) ? "not a block device (a folder with no file system "
                                          "mounted on it)"
                                        : "not a block device";
    return false;
  }
  _rawDevice = _destination;
  _events->debug("Raw dev path is %s", _rawDevice.c_str());
  _mounted = 0;
  // Writing under a live file system would corrupt it: a device that is mounted somewhere is
  // unmounted like a mount point.
  if (S_ISBLK(st.st_mode) && !_distributed && !KyMountPointsOfDevice(_rawDevice).empty()) {
    _events->debug("device %s is mounted; it is unmounted for the restore", _rawDevice.c_str());
    _mounted = 1;
  }
  return true;
}

bool KYVIRestoreVolume::openDevice(const std::string& name) {
  _volume = new KYVolumeUnix(_rawDevice);
  _volume->SetDeviceName(_rawDevice);
  if (_volume->Open() == 1) return true;
  _events->debug("failed to open kyvolume object for vol=%s errno=%d", name.c_str(), errno);
  // A device that never opened is never flushed, checked, unlocked or remounted.
  _events->debug("open error: %s", _volume->GetErrorString());
  const int err = _volume->GetLastErrno();
  // A read-only refusal that already says so keeps its own text (the last branch).
  const bool saysReadOnly = std::strncmp(_volume->GetErrorString(), "read-only", 9) == 0;
  if ((err == EROFS && !saysReadOnly) || err == EACCES || err == EPERM) {
    _failureCause =
        "read-only: " + _rawDevice + " cannot be opened for writing (" + std::strerror(err) + ")";
  } else if (err == ENOTBLK) {
    _failureCause = "not a block device";
  } else if (err == ENOENT || err == ENXIO || err == ENODEV) {
    _failureCause = _rawDevice + " does not exist";
  } else {
    _failureCause = _volume->GetErrorString();
  }
  releaseVolume();
  return false;
}

bool KYVIRestoreVolume::checkDeviceSize(const std::string& name) {
  const long long destinationBytes = static_cast<long long>(GetTotalVolumeBlocks(_rawDevice)) * 512;
  const long long sourceBytes = static_cast<long long>(_filesize);
  if (destinationBytes < sourceBytes) {
    _events->MajorEvent(kEvVolumeTooSmall, 0, 0);
    _events->debug("The Dest Volume %s is Smaller then the source volume <Src Size %lld  Dst %lld>",
                   name.c_str(), sourceBytes, destinationBytes);
    _failureCause = destinationBytes == 0
                        ? "its size cannot be read"
                        : "smaller than the source by " +
                              std::to_string(sourceBytes - destinationBytes) + " bytes (" +
                              std::to_string(destinationBytes) + " bytes for a volume of " +
                              std::to_string(sourceBytes) + ")";
    releaseVolume();
    return false;
  }
  _deviceBytes = destinationBytes > 0 ? static_cast<unsigned long long>(destinationBytes) : 0;
  // The block size is the device's for the whole restore: asked once.
  _blockSize = _volume->GetBlockSize();
  if (destinationBytes > sourceBytes) {
    _events->debug("The Dest Volume %s is bigger then the source volume <Src Size %lld  Dst %lld>",
                   name.c_str(), sourceBytes, destinationBytes);
  }
  return true;
}

void KYVIRestoreVolume::adoptMountsLeftBehind() {
  // What a restore of this device that did not end took off comes back at this one's close;
  // each mount this one takes off is recorded before it is taken.
  const std::string folder = kyviMountRecordFolder();
  if (folder.empty()) return;
  const std::string record = kyviMountRecordPath(folder, _rawDevice);
  std::string device;
  std::vector<KYVolumeUnix::SavedMount> left;
  if (KYVolumeUnix::ReadMountRecord(record, device, left)) {
    const std::vector<std::string> now = KyMountPointsOfDevice(_rawDevice);
    std::vector<KYVolumeUnix::SavedMount> adopted;
    for (const KYVolumeUnix::SavedMount& m : left) {
      bool mountedNow = false;
      for (const std::string& at : now) mountedNow = mountedNow || at == m.target;
      if (mountedNow) continue;
      _events->debug("%s was taken off %s by a restore that did not end; it is put back",
                     m.target.c_str(), _rawDevice.c_str());
      adopted.push_back(m);
    }
    _volume->AdoptMounts(adopted);
    if (!adopted.empty()) _mounted = 1;
  }
  _volume->SetMountRecord(record);
}

bool KYVIRestoreVolume::takeDevice(const std::string& name) {
  if (_mounted == 1 && _distributed == 0) {
    if (_volume->Lock() == 0) {
      _events->debug("Failed To get freeze(Lock) volume %s  <Err Ret = %s>", name.c_str(),
                     _volume->GetErrorString());
      _failureCause = _volume->GetErrorString();
      // Mounts already taken off go back on: a failed open leaves the destination as it was.
      _volume->Unlock();
      releaseVolume();
      return false;
    }
    _events->debug("successfully locked and unmounted volume=%s <Err Ret = %s>", name.c_str(),
                   _volume->GetErrorString());
  }
  // The device is this restore's alone from here on: no second restore and no mount can take it
  // while it is written.
  if (_distributed == 0 && _volume->ClaimExclusive() != 1) {
    _events->debug("could not take %s for the restore alone: %s", _rawDevice.c_str(),
                   _volume->GetErrorString());
    _failureCause = _volume->GetErrorString();
    _volume->Unlock();
    releaseVolume();
    return false;
  }
  // A restore that is cut leaves the volume without its superblock: never taken as whole.
  if (_distributed == 0) _volume->HoldStart(kHeldStartBytes);
  return true;
}

int KYVIRestoreVolume::setChangeBitmaps(const std::string& name) {
  KYVolumeUnix* control = new KYVolumeUnix(KY_QXBF_CONTROL_DEVICE);
  control->SetDeviceName(_rawDevice);
  if (control->SetChangeBitmaps(0, 0) != 1) {
    _events->debug("Failed To set INCR VolBitmaps for volume %s  <Err Ret = %s>", name.c_str(),
                   control->GetErrorString());
    delete control;
    releaseVolume();
    return 0;
  }
  if (control->SetChangeBitmaps(1, 0) == 1) {
    _events->debug("set all bitmap for full %s  <Err Ret = %s>", name.c_str(),
                   control->GetErrorString());
    delete control;
    return 1;
  }
  _events->debug("Failed To set FULL VolBitmaps for volume %s  <Err Ret = %s>", name.c_str(),
                 control->GetErrorString());
  delete control;
  releaseVolume();
  return 0;
}
