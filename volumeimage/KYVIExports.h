// Entry points that let another program drive a destination volume without a restore session:
// DoSizeCheck for one source and destination pair, openObject to open, check, lock and prepare
// the destination, the host's own writes through the returned component, and closeObject to
// flush, check, unlock and remount it and free the component.
//
// The three are exported under plain, unmangled names. The library keeps no state between calls
// apart from the event sink `_event` (replaced by each of the three) and `m_mapDestPaths`, so one
// thread at a time may call them. String and output pointers must be valid.
#pragma once

#include <map>
#include <string>

class EvEvent;
class KYVolumeUnix;

// The event sink of the entry points; null until one of them ran.
extern EvEvent* _event;
// Source volume to destination of the last exported size check.
extern std::map<std::string, std::string> m_mapDestPaths;

// Tells the job manager which volumes of m_mapDestPaths the restore job writes. True when it
// accepted the update. Every matching volume is reported on every call.
bool UpdateJMRstXml(std::string snapJobList, long long restoreJobId);
// Size of a device in 512-byte blocks, 0 when not available. The pointer is ignored.
long GetTotalVolumeBlocks(std::string device, void* ignored);
// Raises event 0x46000041 when nothing is mounted at `destination` (or, for a device path, when
// the device is mounted nowhere).
void checkMountBackStatus(std::string destination);

// Makes a new event sink the current `_event` (the one replaced stays alive). Library-internal.
void kyviReplaceEventSink();

extern "C" {
// 1 when the checks passed and the configuration file was fetched (its path in outConfigFile).
bool DoSizeCheck(std::string* snapJobXml, unsigned long long jobId, std::string* sourceVolume,
                 std::string* destination, std::string* outConfigFile);
// 1 when the destination is open and prepared; outVolume, outMounted and outRaw describe it.
int openObject(std::string* volumeName, std::string* destination, unsigned long long sourceBytes,
               KYVolumeUnix** outVolume, unsigned char* outMounted, std::string* outRaw);
// 1 when the volume was unlocked; the component is freed either way.
int closeObject(std::string* sourceVolume, std::string* destination, long long ignored1,
                KYVolumeUnix* volume, long long ignored2, std::string* rawDevice,
                std::string* configFile);
}
