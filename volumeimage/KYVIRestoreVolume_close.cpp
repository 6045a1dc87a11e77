// KYVIRestoreVolume: closing the volume (flush, file-system check, remount) and the mount-back
// check.
#include "KYVIRestoreVolume.h"
#include "KYVIVolumeSteps.h"
#include "events/EvEvent.h"

int KYVIRestoreVolume::closeObject() {
  if (_distributed) {
    // The other nodes close the volume, but what this node still holds is its own data.
    if (_volume != nullptr && _bytesBuffered > 0 && writeDataBuffer(true) != 1) return 0;
    if (_volume == nullptr) return 1;
    _volume->IsPendingIO();
    // A write or flush that failed on this node lost data, even with nothing left buffered.
    if (_volume->HadWriteError()) {
      _events->debug("writing to %s failed: %s", _rawDevice.c_str(), _volume->GetErrorString());
      return 0;
    }
    return 1;
  }
  if (_volume == nullptr) return 0;
  if (_bytesBuffered > 0 && writeDataBuffer(true) != 1) return 0;
  kyviWaitForIdle(*_events, *_volume);
  const bool dataLost = _volume->HadWriteError();
  if (dataLost) {
    _events->debug("writing to %s failed: %s", _rawDevice.c_str(), _volume->GetErrorString());
  }
  _events->debug("No pending IO will will close object");
  _events->debug("raw devname=%s for given restore path=%s", _rawDevice.c_str(),
                 _destination.c_str());

  std::string fsType;
  std::string mountOptions;
  kyviLookupDeviceConfig(*_events, _deviceConfigFile, _sourceVolume, fsType, mountOptions);
  kyviFlushAndCheck(*_events, _rawDevice, _destination);
  if (kyviUnlock(*_events, *_volume, fsType, mountOptions, _destination) == 0) {
    releaseVolume();
    return 0;
  }
  if (_mounted == 1) {
    checkMountBackStatus();
  } else {
    // A device that was not mounted before the restore is not expected to be mounted after it.
    _events->debug("destination %s was not mounted before the restore; mount state not checked",
                   _destination.c_str());
  }
  releaseVolume();
  return dataLost ? 0 : 1;
}

void KYVIRestoreVolume::checkMountBackStatus() { kyviCheckMountBack(*_events, _destination); }
