// Shared steps of opening and closing a destination volume.
#include "KYVIVolumeSteps.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "events/EvEvent.h"
#include "foundation/KyClock.h"
#include "settings/KYPI_PlatformBase.h"
#include "settings/KYPlatformInfo.h"
#include "volume/BlockDeviceConfigReaderWriter.h"
#include "volume/KYVolume.h"
#include "volume/KyMntTab.h"
#include "volume/KyProcess.h"

// Supplies the steps around opening and closing a destination volume, from waiting and sizing to
// the file-system check and the test that the volume is mounted again. The functions keep no state
// in memory between calls; what lasts is a folder of mount records on disk, read here to find
// which device an unfinished restore took off a folder. Trouble is reported through return values
// such as an empty string, zero, false or a KyviCheck, with details in the event log or a note.
// The flush comes before fsck, so the check follows an attempt to clear cached data.
std::string kyviBoundedWords(const std::string& text, std::size_t limit) {
  std::string out;
  std::size_t at = 0;
  // The bound includes text.size() so that a trailing space yields a last, empty word and is kept
  // in the result.
  while (at <= text.size()) {
    std::size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    const std::size_t length = end - at;
    // A limit below 5 leaves no room for one character on each side of the dots, so such words
    // stay whole.
    if (length > limit && limit >= 5) {
      // With a limit of 9, keep is 3 and "abcdefghijkl" becomes "abc...jkl". An even limit comes
      // out one shorter: 10 also keeps 3.
      const std::size_t keep = (limit - 3) / 2;
      out.append(text, at, keep).append("...").append(text, end - keep, keep);
    } else {
      out.append(text, at, length);
    }
    if (end == text.size()) break;
    out += ' ';
    at = end + 1;
  }
  return out;
}

namespace {

constexpr unsigned int kEventNotMountedBack = 0x46000041;
// Used when the nFsckTimeoutSeconds setting is missing, zero or negative.
constexpr long long kDefaultCheckSeconds = 300;
const char* const kSleepMarker = "/tmp/kyvirestore.sleep";
const char* const kExtentViewPrefix = "/{20d03aa2-7726-42d8-8381-fdda7a8a1c47}/EXTENTVIEW";
const char* const kRootVolumePlaceholder = "KyFakeStringForVolumeRootBlockLevel";

// The marker lives in a world-writable folder: it holds the restore only when root made it and
// nobody else may change it, so another local user cannot stall every restore of the machine.
bool trustedMarkerExists(const char* path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link fails the regular-file test below.
  if (::lstat(path, &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & S_IWOTH) == 0;
}

std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The minor number of a filter device: the decimal number after "/dev/qxbf/qxbf".
unsigned int qxbfMinor(const std::string& rawDevice) {
  // The prefix has 14 characters, so "/dev/qxbf/qxbf12" gives 12. A name with nothing after it
  // gives 0, as does one whose rest does not start with a number.
  if (rawDevice.size() <= 14) return 0;
  return static_cast<unsigned int>(std::atoi(rawDevice.c_str() + 14));
}

// The canonical form of a path (links resolved) where it exists, else the path itself.
std::string canonical(const std::string& path) {
  std::string out = path;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  // Given a null buffer, realpath allocates the result, which must be freed here. When it fails,
  // the trimmed input is returned.
  if (char* real = ::realpath(out.c_str(), nullptr)) {
    out = real;
    std::free(real);
  }
  return out;
}

}  // namespace

// The folder of the run's records of the mounts its restores took off: private to this user.
std::string kyviMountRecordFolder() {
  const std::string temp = KYPI_Base::getMeroviaTempDirectory();
  if (temp.empty()) return std::string();
  std::string folder = temp + "/volume-mounts";
  // An existing folder is fine at this point; whether it may be used is decided by the inspection
  // below.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::string();
  struct stat st {};
  // A link, another user's folder or one writable by group or others yields "", which the record
  // lookup takes as having no records.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 022) != 0) {
    return std::string();
  }
  return folder;
}

// The record of the mounts taken off `device`, in `folder`.
std::string kyviMountRecordPath(const std::string& folder, const std::string& device) {
  std::string name;
  // Slashes would split the name into folders, so "/dev/sda1" becomes "_dev_sda1.mounts".
  for (char c : device) name += c == '/' ? '_' : c;
  return folder + "/" + name + ".mounts";
}

// The device that a record of `folder` says was mounted at `mountPoint` and taken off by a run
// that did not put it back; "" when none says so.
std::string kyviDeviceLeftUnmountedAt(const std::string& folder, const std::string& mountPoint) {
  if (folder.empty()) return std::string();
  // Both sides are resolved before comparing, so a mount point reached through a symbolic link
  // still matches its record.
  const std::string wanted = canonical(mountPoint);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::string();
  std::string found;
  while (struct dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    // The suffix has 7 characters; requiring 8 demands a name before it and keeps the subtraction
    // from wrapping on short names such as ".".
    if (name.size() < 8 || name.compare(name.size() - 7, 7, ".mounts") != 0) continue;
    std::string device;
    std::vector<KYVolumeUnix::SavedMount> mounts;
    // A record that cannot be read is passed over, so it does not hide the others.
    if (!KYVolumeUnix::ReadMountRecord(folder + "/" + name, device, mounts)) continue;
    for (const KYVolumeUnix::SavedMount& m : mounts) {
      // The scan goes on after a match, so if several records name the folder, the last one read
      // decides.
      if (canonical(m.target) == wanted) found = device;
    }
  }
  ::closedir(dir);
  return found;
}

// Blocks for as long as the marker is there, looking every two seconds; there is no time limit.
// Removing the file lets the restore go on.
void kyviWaitForHoldMarker(EvEvent& ev) {
  while (trustedMarkerExists(kSleepMarker)) {
    ev.debug("remove /tmp/kyvirestore.sleep to proceed further");
    KyClock::instance().sleepMilliseconds(2000);
  }
}

// Filter devices are asked through the control device, others through getRawSize. A filter device
// whose information cannot be read gives 0.
long kyviTotalVolumeBlocks(EvEvent& ev, const std::string& device) {
  ev.debug("Checking if %s is a QXBF device", device.c_str());
  if (KYVolume::isQXBFDevice(device) == 1) {
    ev.debug("%s is a QXBF device", device.c_str());
    KYVolumeUnix control(KY_QXBF_CONTROL_DEVICE);
    control.SetDeviceName(device);
    unsigned char record[KY_VOLUME_INFO_RECORD_SIZE] = {};
    if (control.GetDeviceInfo(record, sizeof record)) {
      unsigned long long blocks;
      // The count is the 8 bytes at offset 16 of the record. memcpy avoids reading an integer
      // through a byte pointer that may not be aligned for it.
      std::memcpy(&blocks, record + 16, sizeof blocks);
      return static_cast<long>(blocks);
    }
    ev.debug("Failed in getting info for  device=%s errno=%d", device.c_str(), errno);
    return 0;
  }
  ev.debug("%s is NOT a QXBF device", device.c_str());
  long size = getRawSize(device.c_str());
  ev.debug("size of NON QXBF device=%s is %llu", device.c_str(),
           static_cast<unsigned long long>(size));
  return size;
}

bool kyviIsMountedBlockDevice(const std::string& device) {
  struct stat st {};
  // The tests run in this order so that mount points are looked up only for an existing block
  // device.
  return ::stat(device.c_str(), &st) == 0 && S_ISBLK(st.st_mode) &&
         !KyMountPointsOfDevice(device).empty();
}

// Returns after three polls in total that saw no pending IO, each followed by a one-second pause.
// A busy poll waits two seconds and leaves the count as it is, so even an idle volume takes about
// three seconds.
void kyviWaitForIdle(EvEvent& ev, KYVolumeUnix& volume) {
  int idlePasses = 0;
  for (;;) {
    if (volume.IsPendingIO() == 1) {
      ev.debug("pending IO on volume will wait and retry");
      KyClock::instance().sleepMilliseconds(2000);
      continue;
    }
    KyClock::instance().sleepMilliseconds(1000);
    if (++idlePasses >= 3) return;
  }
}

// Finds the file system type and mount options recorded for a source volume. Both strings are
// cleared first, so empty results mean nothing was found; entry may be null and is written only on
// a match.
void kyviLookupDeviceConfig(EvEvent& ev, const std::string& configFile,
                            const std::string& sourceVolume, std::string& fsType,
                            std::string& mountOptions, BackupDeviceInfo* entry) {
  fsType.clear();
  mountOptions.clear();
  if (configFile.empty() || sourceVolume.empty()) return;
  std::string key = sourceVolume;
  const std::string prefix = kExtentViewPrefix;
  // Only a name that carries the extent-view prefix loses it.
  if (key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0) {
    key = key.substr(prefix.size());
  }
  // The root volume has no name of its own after the prefix, so a placeholder stands for it:
  // prefix plus "/KyFakeStringForVolumeRootBlockLevel" is looked up as "/".
  if (key == std::string("/") + kRootVolumePlaceholder) key = "/";
  BlockDeviceConfigReaderWriter reader;
  CZuError error = reader.InitRead(configFile);
  if (error.IsError()) {
    ev.debug("InitRead failed for device config file[%s] Error[%s]", configFile.c_str(),
             error.AsString().c_str());
    return;
  }
  // Every record is read: a later one of the same volume (a later archive's configuration
  // item) counts over an earlier one.
  bool found = false;
  for (;;) {
    BackupDeviceInfo info;
    error = reader.ReadNextBackupDevice(info);
    // The end of the records also arrives as an error, so it is logged only when no match was
    // found before it.
    if (error.IsError()) {
      if (!found) {
        ev.debug("ReadNextBackupDevice failed for device config file[%s] Error[%s]",
                 configFile.c_str(), error.AsString().c_str());
      }
      break;
    }
    if (info.IsValid() && info.GetSourceVolName() == key) {
      found = true;
      fsType = info.GetFSType();
      mountOptions = info.GetMountOpts();
      if (entry) *entry = info;
    }
  }
  if (found) {
    ev.debug("Config Available for Src[%s] -- config file[%s] FsType[%s] MountOptions[%s]",
             key.c_str(), configFile.c_str(), fsType.c_str(), mountOptions.c_str());
  }
}

// Flushes the caches, then runs fsck unless it is disabled. The note is empty for a clean or
// disabled check and otherwise explains the result, including a check that could not be started.
KyviCheck kyviFlushAndCheck(EvEvent& ev, const std::string& rawDevice,
                            const std::string& destination, std::string& note) {
  note.clear();
  std::string disableFsck;
  KYPlatformInfo().getString("FileSystemAgent", "dDisableFsck", disableFsck);

  if (KyFlushBufferCache(rawDevice) != -1) {
    ev.debug("Clearing the Inode Cache for %s", rawDevice.c_str());
  }
  // A filter device sits on another device with a cache of its own, so that one is flushed as
  // well. A failed lookup or flush does not stop the check.
  if (rawDevice.find(KY_RAW_DEVICE_PREFIX) != std::string::npos ||
      rawDevice.find(KY_QXBF_DEVICE_PREFIX) != std::string::npos) {
    std::string underlying;
    int ioctlResult = 0;
    if (KyQxbfUnderlyingDevice(qxbfMinor(rawDevice), underlying, ioctlResult)) {
      ev.debug("Whats the underlying device");
      if (ioctlResult == 0) {
        ev.debug("Info on underlying device ");
        if (KyFlushBufferCache(underlying) != -1) {
          ev.debug("Clearing the Inode Cache for the underlying device %s", underlying.c_str());
        }
      }
    }
    ev.debug("ioctl ret = %d", ioctlResult);
  }

  // Any non-empty value of dDisableFsck disables the check, even "0". The flushes above have
  // already been done.
  if (!disableFsck.empty()) {
    ev.debug("disabled FSCK for volume %s", destination.c_str());
    return KyviCheck::NotRun;
  }
  long long limitSeconds = 0;
  if (!KYPlatformInfo().getNumber("FileSystemAgent", "nFsckTimeoutSeconds", &limitSeconds) ||
      limitSeconds <= 0) {
    limitSeconds = kDefaultCheckSeconds;
  }
  // This string is for the log only; the command is run from the separate argument list below.
  const std::string command = "fsck -a " + rawDevice;
  std::string out;
  std::string err;
  errno = 0;
  // The limit is passed in milliseconds, so the default of 300 seconds becomes 300000. With -a,
  // fsck repairs without asking questions.
  int rc = KyProcess::system({"fsck", "-a", rawDevice}, out, err, limitSeconds * 1000);
  if (rc != 0) {
    ev.debug("failed to run cmd=%s out=%s err=%s errno=%d", command.c_str(), out.c_str(),
             err.c_str(), errno);
  } else {
    ev.debug("successfully run cmd=%s out=%s", command.c_str(), out.c_str());
  }
  // fsck(8): 0 clean, 1 errors corrected, 2 corrected and a reboot wanted, 4 and above errors
  // left, a failure or a cancelled check.
  if (rc == 0) return KyviCheck::Clean;
  // Tested before the general negative case, so a timeout is reported as Failed whatever its
  // numeric value.
  if (rc == KyProcess::kTimedOut) {
    note = "the file-system check of " + rawDevice + " did not end within " +
           std::to_string(limitSeconds) + " s and was stopped";
    return KyviCheck::Failed;
  }
  if (rc < 0) {
    note = "the file-system check of " + rawDevice + " could not be run: " + err;
    return KyviCheck::NotRun;
  }
  // The status is a set of bits, so 3 means both 1 and 2: errors corrected and a reboot wanted.
  if (rc == 1 || rc == 2 || rc == 3) {
    note = "the file-system check of " + rawDevice + " repaired errors (fsck status " +
           std::to_string(rc) + ")";
    return KyviCheck::Repaired;
  }
  std::string said = err.empty() ? out : err;
  while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
  // Keeps the last 300 characters, since the end of the output is where fsck usually states its
  // outcome.
  if (said.size() > 300) said = said.substr(said.size() - 300);
  note = "the file-system check of " + rawDevice + " failed (fsck status " + std::to_string(rc) +
         (said.empty() ? std::string(")") : "): " + said);
  return KyviCheck::Failed;
}

// Returns true when the destination is mounted, given either as a folder or as a block device. An
// unreadable mount table also gives false, but without the event that asks for a manual mount.
bool kyviCheckMountBack(EvEvent& ev, const std::string& destinationText) {
  std::vector<KyMntTab::Entry> mounts;
  CZuError error = KyMntTab::getAll(mounts);
  if (error.IsError()) {
    ev.debug("Failed to get mount list on client");
    return false;
  }
  // The mount table names mount points by their absolute paths with links resolved.
  std::string destination = withoutTrailingSlash(destinationText);
  // If the path cannot be resolved, the trimmed text is compared as it is.
  if (char* real = ::realpath(destination.c_str(), nullptr)) {
    destination = real;
    std::free(real);
  }
  bool found = false;
  for (const KyMntTab::Entry& e : mounts) {
    if (e.mountDir == destination) found = true;
  }
  // A device path is mounted back when its device is mounted anywhere.
  struct stat st {};
  if (!found && ::stat(destination.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
    // A device path does not appear as a mount point in the table, so it is looked up by device
    // instead.
    found = !KyMountPointsOfDevice(destination).empty();
  }
  if (!found) {
    ev.debug("Failed to mount back volume to mount path [%s].Please mount it back manually",
             destinationText.c_str());
    ev.MajorEvent(kEventNotMountedBack, 0, 0);
  }
  return found;
}
