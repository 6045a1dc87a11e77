// The plain-named entry points openObject and closeObject, and the exported helpers, for
// programs that drive a destination volume without a restore session.
#include "KYVIExports.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "KYVIRestoreVolume.h"
#include "KYVIVolumeSteps.h"
#include "events/EvEvent.h"
#include "volume/KYVolume.h"

EvEvent* _event = nullptr;
std::map<std::string, std::string> m_mapDestPaths;

namespace {

// Sinks that were replaced stay alive until the library is unloaded: a host may still hold one.
std::vector<std::unique_ptr<EvEvent>>& retiredSinks() {
  static std::vector<std::unique_ptr<EvEvent>> sinks;
  return sinks;
}

// The sink used before any entry point made one.
EvEvent& currentSink() {
  if (_event == nullptr) {
    _event = new EvEvent();
    retiredSinks().emplace_back(_event);
  }
  return *_event;
}

}  // namespace

// Every entry point starts with a sink of its own.
void kyviReplaceEventSink() {
  _event = new EvEvent();
  retiredSinks().emplace_back(_event);
}

long GetTotalVolumeBlocks(std::string device, void*) {
  return kyviTotalVolumeBlocks(currentSink(), device);
}

void checkMountBackStatus(std::string destination) {
  kyviCheckMountBack(currentSink(), destination);
}

extern "C" int openObject(std::string* volumeName, std::string* destination,
                          unsigned long long sourceBytes, KYVolumeUnix** outVolume,
                          unsigned char* outMounted, std::string* outRaw) {
  kyviReplaceEventSink();
  EvEvent& ev = *_event;
  std::string name = *destination;
  std::string::size_type pos = name.find(KY_ALTERNATE_PATH_DELIMITER);
  if (pos != std::string::npos && pos > 0) name = name.substr(0, pos);
  if (destination->empty()) name = *volumeName;
  ev.debug("%s", destination->c_str());

  kyviWaitForHoldMarker(ev);

  std::string raw;
  unsigned char mounted = 0;
  if (destination->find(KY_RAW_DEVICE_PREFIX) != std::string::npos ||
      destination->find(KY_QXBF_DEVICE_PREFIX) != std::string::npos) {
    raw = *destination;
    // A raw or filter name is only a name: whatever block device stands behind it is unmounted
    // like a mount point when it is mounted, so nothing is written under a live file system.
    if (kyviIsMountedBlockDevice(raw)) {
      ev.debug("device %s is mounted; it is unmounted for the restore", raw.c_str());
      mounted = 1;
    }
  } else {
    raw = getrawdev(*destination);
    if (!raw.empty()) {
      mounted = 1;
    } else {
      ev.debug("could not find mountpoint for device=%s", destination->c_str());
      struct stat st {};
      if (::stat(destination->c_str(), &st) != 0) {
        ev.debug("stat failied for path=%s errno=%d", destination->c_str(), errno);
        return 0;
      }
      if (!S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode)) {
        ev.debug("Not a block/char special device %s", destination->c_str());
        return 0;
      }
      raw = *destination;
      ev.debug("Raw dev path is %s", raw.c_str());
      // A mounted device is unmounted like a mount point: nothing is written under a live
      // file system.
      if (kyviIsMountedBlockDevice(raw)) mounted = 1;
    }
  }
  *outRaw = raw;
  *outMounted = mounted;

  KYVolumeUnix* volume = new KYVolumeUnix(raw);
  *outVolume = volume;
  volume->SetDeviceName(raw);
  if (volume->Open() != 1) {
    ev.debug("failed to open kyvolume object for vol=%s errno=%d", name.c_str(), errno);
    // A device that never opened is never checked, unlocked or remounted by closeObject.
    delete volume;
    *outVolume = nullptr;
    return 0;
  }
  const long long destinationBytes =
      static_cast<long long>(GetTotalVolumeBlocks(raw, nullptr)) * 512;
  ev.debug("%s", raw.c_str());
  const long long source = static_cast<long long>(sourceBytes);
  if (destinationBytes < source) {
    ev.MajorEvent(0x4600001F, 0, 0);
    ev.debug("The Dest Volume %s is Smaller then the source volume <Src Size %lld  Dst %lld>",
             name.c_str(), source, destinationBytes);
    delete volume;
    *outVolume = nullptr;
    return 0;
  }
  if (destinationBytes > source) {
    ev.debug("The Dest Volume %s is bigger then the source volume <Src Size %lld  Dst %lld>",
             name.c_str(), source, destinationBytes);
  }
  if (mounted == 1) {
    if (volume->Lock() == 0) {
      ev.debug("Failed To get freeze(Lock) volume %s  <Err Ret = %s>", name.c_str(),
               volume->GetErrorString());
      volume->Unlock();
      delete volume;
      *outVolume = nullptr;
      return 0;
    }
    ev.debug("successfully locked and unmounted volume=%s <Err Ret = %s>", name.c_str(),
             volume->GetErrorString());
  }
  // The device is this host's alone until closeObject: no mount and no second writer can take
  // it while the host writes.
  if (volume->ClaimExclusive() != 1) {
    ev.debug("could not take %s for the restore alone: %s", raw.c_str(), volume->GetErrorString());
    volume->Unlock();
    delete volume;
    *outVolume = nullptr;
    return 0;
  }
  if (KYVolume::isQXBFDevice(raw) != 1) {
    ev.debug("Not setting bitmaps since destination=%s is a NON qxbf device.", raw.c_str());
    return 1;
  }
  KYVolumeUnix control(KY_QXBF_CONTROL_DEVICE);
  control.SetDeviceName(raw);
  if (control.SetChangeBitmaps(0, 0) != 1) {
    ev.debug("Failed To set INCR VolBitmaps for volume %s  <Err Ret = %s>", name.c_str(),
             control.GetErrorString());
    delete volume;
    *outVolume = nullptr;
    return 0;
  }
  if (control.SetChangeBitmaps(1, 0) != 1) {
    ev.debug("Failed To set FULL VolBitmaps for volume %s  <Err Ret = %s>", name.c_str(),
             control.GetErrorString());
    delete volume;
    *outVolume = nullptr;
    return 0;
  }
  ev.debug("set all bitmap for full %s  <Err Ret = %s>", name.c_str(), control.GetErrorString());
  return 1;
}

extern "C" int closeObject(std::string* sourceVolume, std::string* destination, long long,
                           KYVolumeUnix* volume, long long, std::string* rawDevice,
                           std::string* configFile) {
  kyviReplaceEventSink();
  EvEvent& ev = *_event;
  if (volume == nullptr) return 0;
  std::unique_ptr<KYVolumeUnix> owned(volume);  // freed in both outcomes
  kyviWaitForIdle(ev, *volume);
  const bool dataLost = volume->HadWriteError();
  ev.debug("No pending IO will will close object");
  ev.debug("raw devname=%s for given restore path=%s", rawDevice->c_str(), destination->c_str());
  std::string fsType;
  std::string mountOptions;
  kyviLookupDeviceConfig(ev, *configFile, *sourceVolume, fsType, mountOptions);
  // The check and the mount need the device.
  volume->ReleaseExclusive();
  std::string checkNote;
  const KyviCheck check = kyviFlushAndCheck(ev, *rawDevice, *destination, checkNote);
  if (!checkNote.empty()) ev.debug("%s", checkNote.c_str());
  // The configuration's type must be what the device now holds, as the session's close checks.
  bool typeMatches = true;
  struct stat device {};
  if (!fsType.empty() && ::stat(rawDevice->c_str(), &device) == 0 && S_ISBLK(device.st_mode)) {
    const std::string probed = KyProbeFileSystemType(*rawDevice);
    if (probed != fsType) {
      ev.debug("the backup names file-system type '%s' but %s holds %s", fsType.c_str(),
               rawDevice->c_str(),
               probed.empty() ? "no file system that is recognised" : probed.c_str());
      typeMatches = false;
    }
  }
  // As the volume writer does: the device's own type and the mounts' own flags and roots; a
  // volume whose data or check failed comes back read-only.
  if (volume->Remount(fsType, mountOptions, dataLost || check == KyviCheck::Failed) == 0) {
    ev.debug("Failed To get unLock volume %s  <Err Ret = %s>", destination->c_str(),
             volume->GetErrorString());
    return 0;
  }
  for (const std::string& note : volume->GetRemountNotes()) ev.debug("%s", note.c_str());
  if (check == KyviCheck::Failed || !typeMatches) return 0;
  struct stat st {};
  const bool deviceDestination =
      ::stat(destination->c_str(), &st) == 0 && (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode));
  // A device that was not mounted before is not expected to be mounted after the restore.
  if (!deviceDestination || volume->HadMounts()) checkMountBackStatus(*destination);
  return dataLost ? 0 : 1;
}
