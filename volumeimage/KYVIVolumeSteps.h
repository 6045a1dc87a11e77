// Steps of opening and closing a destination volume that the volume writer and the exported
// entry points share. Each logs through the event sink it is given. Internal to the library.
#pragma once

#include <cstddef>
#include <string>

class EvEvent;
class KYVolumeUnix;
class BackupDeviceInfo;

// `text` with every word (a run without spaces) longer than `limit` bytes cut in its middle,
// "..." in place of what is left out: a name or a type field from the archive stays readable
// and bounded.
std::string kyviBoundedWords(const std::string& text, std::size_t limit);

// Waits while a trusted hold marker "/tmp/kyvirestore.sleep" exists (root's, not writable by
// others), logging and sleeping 2 seconds per round.
void kyviWaitForHoldMarker(EvEvent& ev);

// Size of a device in 512-byte blocks through the filter driver or the kernel; 0 when unknown.
long kyviTotalVolumeBlocks(EvEvent& ev, const std::string& device);

// True when `device` (followed through links) is a block device that is mounted somewhere.
bool kyviIsMountedBlockDevice(const std::string& device);

// The run's folder of the records of mounts its volume restores took off (made private to this
// user); "" when there is no temporary directory or the folder is not a private one.
std::string kyviMountRecordFolder();
// The record of the mounts taken off `device`, in `folder`.
std::string kyviMountRecordPath(const std::string& folder, const std::string& device);
// The device that a record of `folder` says was mounted at `mountPoint` and taken off by a
// restore that did not put it back; "" when none says so.
std::string kyviDeviceLeftUnmountedAt(const std::string& folder, const std::string& mountPoint);

// Waits until the component has no pending I/O and has been idle for three passes.
void kyviWaitForIdle(EvEvent& ev, KYVolumeUnix& volume);

// The file-system type and mount options of `sourceVolume` in the configuration file; both ""
// when the file or the entry is missing. The last record of the volume counts.
void kyviLookupDeviceConfig(EvEvent& ev, const std::string& configFile,
                            const std::string& sourceVolume, std::string& fsType,
                            std::string& mountOptions, BackupDeviceInfo* entry = nullptr);

// What the file-system check at close found.
enum class KyviCheck {
  Clean,     // the check ran and found nothing to repair
  Repaired,  // the check repaired the file system (a warning for the user)
  Failed,    // the check found errors it left, failed or ran out of time
  NotRun,    // disabled by the settings, or no check program could be started
};

// Buffer-cache flushes and the file-system check of `rawDevice` (unless disabled). The check runs
// at most "nFsckTimeoutSeconds" of section "FileSystemAgent" (300 when unset) and is stopped
// then. `note` says what the user should know about the check ("" when it was clean).
KyviCheck kyviFlushAndCheck(EvEvent& ev, const std::string& rawDevice,
                            const std::string& destination, std::string& note);

// Raises event 0x46000041 when `destination` is not mounted again; false then.
bool kyviCheckMountBack(EvEvent& ev, const std::string& destination);
