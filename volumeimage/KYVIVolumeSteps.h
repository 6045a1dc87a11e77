// Steps of opening and closing a destination volume that the volume writer and the exported
// entry points share. Each logs through the event sink it is given. Internal to the library.
#pragma once

#include <string>

class EvEvent;
class KYVolumeUnix;

// Waits while a trusted hold marker "/tmp/kyvirestore.sleep" exists (root's, not writable by
// others), logging and sleeping 2 seconds per round.
void kyviWaitForHoldMarker(EvEvent& ev);

// Size of a device in 512-byte blocks through the filter driver or the kernel; 0 when unknown.
long kyviTotalVolumeBlocks(EvEvent& ev, const std::string& device);

// Waits until the component has no pending I/O and has been idle for three passes.
void kyviWaitForIdle(EvEvent& ev, KYVolumeUnix& volume);

// The file-system type and mount options of `sourceVolume` in the configuration file; both ""
// when the file or the entry is missing.
void kyviLookupDeviceConfig(EvEvent& ev, const std::string& configFile,
                            const std::string& sourceVolume, std::string& fsType,
                            std::string& mountOptions);

// Buffer-cache flushes and the file-system check of `rawDevice` (unless disabled); failures are
// logged and change nothing.
void kyviFlushAndCheck(EvEvent& ev, const std::string& rawDevice, const std::string& destination);

// Raises event 0x46000041 when `destination` is not mounted again.
void kyviCheckMountBack(EvEvent& ev, const std::string& destination);

// Unlocks with the configuration's type and options (plain unlock without a type); logs a
// failure. Non-zero on success.
int kyviUnlock(EvEvent& ev, KYVolumeUnix& volume, const std::string& fsType,
               const std::string& mountOptions, const std::string& destination);
