// Destination size check and the download of the block-device configuration file, for the
// volume factory and for the exported entry point.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "FclRestoreCodes.h"
#include "KYVIExports.h"
#include "KYVIVolumeSteps.h"
#include "KYVIVolumeUnixFactory.h"
#include "events/EvEvent.h"
#include "msgfw/CNMessageBase.h"
#include "options/CExtendedOptions.h"
#include "settings/KYClient.h"
#include "settings/KYPI_PlatformBase.h"
#include "volume/C7zip.h"
#include "volume/CJobInfoMetadataReaderManager.h"
#include "volume/KYVolume.h"
#include "volume/KyMntTab.h"

namespace {

// Checks that each destination volume is at least as large as its source before a restore, then
// prepares a private per-process folder and, when wanted, fetches the backup's block-device
// configuration into it. Two entry points, a factory method and an exported C function, parse the
// snapshot list and pass it to the same helpers. Sizes are checked first, then the job manager is
// updated, then the file is downloaded, so a volume that is too small stops the run before the
// later steps. Helpers report through a CheckLog that carries the event sink and, for the factory,
// the text of the failure.
constexpr unsigned int kEventNotAMountPoint = 0x46000043;
const char* const kConfigName = "BlockDeviceConfig.kyf";
const char* const kArchiveName = "BlockDeviceConfig.kyf.7z";

// Passed by const reference to the helpers; a null cause, as the exported entry point uses, simply
// drops the user text while the debug lines still go out.
struct CheckLog {
  EvEvent* sink;       // event sink: debug lines and events
  const char* name;    // function name of the lines
  std::string* cause;  // why the check failed, in words for the user (may be null)

  // The first reason stays. An inner helper's precise text therefore survives the general one its
  // caller adds afterwards, and the general one shows only when the helper gave none.
  void fail(const std::string& why) const {
    if (cause != nullptr && cause->empty()) *cause = why;
  }
};

// Both the names in the size table and the source names looked up in it go through this
// conversion; using it on one side only would make the lookup miss.
std::string normalise(const std::string& path) {
  return KYVIVolumeUnixFactory::convertRawPathToIndexPath(path.c_str());
}

// Turns "/data//" into "/data" but leaves "/" alone, because the result is compared for exact
// equality with mount table entries.
std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Checks every pair of `pairs` against the size table of the snap-job list.
bool checkPairs(const CheckLog& log, const CNMessageBase& snapInfo,
                const std::map<std::string, std::string>& pairs) {
  EvEvent& ev = *log.sink;
  std::map<std::string, unsigned long long> sizes;
  // Builds the size table first: in each entry of list 9, field 1 is the volume name and field 5
  // its size, compared below with the device's bytes.
  for (const auto& volume : snapInfo.getlistobject(9)) {
    const std::string name = volume->getstring(1);
    const unsigned long long size = static_cast<unsigned long long>(volume->getint64(5));
    ev.Debug(log.name, "Volume[%s] Size[%llu]", name.c_str(), size);
    sizes.emplace(normalise(name), size);  // a repeated name keeps its first size
  }
  // The first pair that fails ends the check, so later pairs are not looked at. An empty map
  // passes.
  for (const auto& pair : pairs) {
    const std::string& source = pair.first;
    const std::string& destination = pair.second;
    ev.Debug(log.name, "first[%s] second[%s]", source.c_str(), destination.c_str());
    auto size = sizes.find(normalise(source));
    if (size == sizes.end()) {
      ev.Debug(log.name, "Could not find size info for <src,dst> pair: src[%s] dst[%s]",
               source.c_str(), destination.c_str());
      log.fail("the job's snapshot list gives no size for the volume " + source);
      return false;
    }
    struct stat st {};
    // stat follows links, so a symbolic link to a block device is judged as the device it points
    // to.
    if (::stat(destination.c_str(), &st) != 0) {
      // errno is copied at once because the logging call that follows may change it before the
      // message is built.
      const int err = errno;
      ev.Debug(log.name, "eRRoR -- stat failed on destination volume [%s]. errno[%d]",
               destination.c_str(), err);
      log.fail(destination + ": " +
               (err == ENOENT ? std::string("it does not exist")
                              : std::string("it cannot be looked at: ") + std::strerror(err)));
      return false;
    }
    std::string device;
    // A folder stands for the file system mounted on it, so its device has to be found before a
    // size can be read.
    if (S_ISDIR(st.st_mode)) {
      std::vector<KyMntTab::Entry> mounts;
      CZuError error = KyMntTab::getAll(mounts);
      if (error.IsError()) {
        ev.Debug(log.name, "eRRoR -- KyMntTab :: getAll failed[%s]", error.AsString().c_str());
        log.fail(std::string("the mount table cannot be read: ") + error.AsString().c_str());
        return false;
      }
      const std::string mountPoint = withoutTrailingSlash(destination);
      for (const KyMntTab::Entry& e : mounts) {
        // Only an exact mount point matches. With a file system on "/data", the destination
        // "/data/" is accepted after trimming, while "/data/sub" is not.
        if (e.mountDir == mountPoint) {
          device = e.device;
          break;
        }
      }
      // A mount point whose device a restore that did not end took off: that device.
      if (device.empty()) device = kyviDeviceLeftUnmountedAt(kyviMountRecordFolder(), destination);
      // Neither the live mount table nor the records of unfinished restores know a device for this
      // folder, so there is nothing whose size could be compared.
      if (device.empty()) {
        ev.Debug(log.name, "eRRoR -- Folder[%s] is not a Mount Point", destination.c_str());
        ev.MajorEvent(kEventNotAMountPoint, 0, 0);
        log.fail(destination + ": not a block device (a folder with no file system mounted on it)");
        return false;
      }
      ev.Debug(log.name, "Device[%s] corresponds to MountPoint[%s]", device.c_str(),
               destination.c_str());
    } else if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) {
      // A device node is used as given; no mount is needed.
      device = destination;
    } else {
      ev.Debug(log.name, "eRRoR -- destination[%s] is neither a folder nor a device",
               destination.c_str());
      log.fail(destination + ": not a block device");
      return false;
    }
    unsigned long long sectors = 0, deviceBytes = 0;
    // Only the result 1 counts as success; any other value leaves the size unknown and fails the
    // pair.
    if (GetDeviceSize_Internal(device, sectors, deviceBytes) != 1) {
      ev.Debug(log.name, "eRRoR -- could not obtain Device size for[%s]", device.c_str());
      log.fail(destination + ": its size cannot be read");
      return false;
    }
    // Equal sizes pass. For a source of 1073741824 bytes and a device of 1072693248, the message
    // reports 1048576 bytes missing; the unsigned subtraction cannot wrap because this branch is
    // entered only when the device is smaller.
    if (deviceBytes < size->second) {
      ev.Debug(log.name,
               "eRRoR -- Destination volume is smaller than Source Volume. DstSize[%llu] "
               "SrcSize[%llu].Dst[%s] Src[%s]",
               deviceBytes, size->second, destination.c_str(), source.c_str());
      ev.MajorEvent(kEvVolumeTooSmall, 0, 0);
      log.fail(destination + ": smaller than the source by " +
               std::to_string(size->second - deviceBytes) + " bytes (" +
               std::to_string(deviceBytes) + " bytes for a volume of " +
               std::to_string(size->second) + ")");
      return false;
    }
  }
  return true;
}

// The temporary folder of this process: made private (0700); an existing one counts only when
// it is a real folder of this user that nobody else may write.
bool makePrivateFolder(const std::string& path, std::string& why) {
  // Creating the folder here is the simple case: it is new and belongs to this process's user, so
  // no inspection is needed.
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  // Any error but EEXIST ends in failure unless the missing-parent retry succeeds; EEXIST falls
  // through to the inspection below.
  if (errno != EEXIST) {
    why = std::strerror(errno);
    if (errno == ENOENT) {
      // The suite's temporary directory itself may be missing on a fresh machine.
      std::string parent = path.substr(0, path.rfind('/'));
      // Creates the parents from the top down. For the parent "/opt/x/tmp" it makes "/opt", then
      // "/opt/x", and in the last pass, where find returns npos, the whole path. Single results
      // are ignored since some levels normally exist; the mkdir after the loop decides.
      for (std::string::size_type pos = 1; pos != std::string::npos;) {
        pos = parent.find('/', pos + 1);
        ::mkdir(parent.substr(0, pos).c_str(), 0755);
      }
      if (::mkdir(path.c_str(), 0700) == 0) return true;
      why = std::strerror(errno);
    }
    return false;
  }
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link to a folder is refused. The mask 022
  // covers write permission for group and others.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 022) != 0) {
    why = "exists and is not a private folder of this user";
    return false;
  }
  return true;
}

// The attribute lets the compiler check the arguments against the format string, as it does for
// printf.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  // Text beyond 4095 characters is cut off; vsnprintf still ends the buffer with a zero byte.
  char buf[4096];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  return buf;
}

// Steps 7 to 9: the private folder and, when `download`, the configuration file into it.
bool fetchConfigFile(const CheckLog& log, const CNMessageBase& snapInfo, long long jobId,
                     bool download, bool exported, std::string& configFile) {
  EvEvent& ev = *log.sink;
  const std::string tempDir = KYPI_Base::getMeroviaTempDirectory();
  const unsigned long pid = static_cast<unsigned long>(::getpid());
  // The process id keeps the folders of restores running at the same time apart.
  const std::string folder = format("%s/%lu", tempDir.c_str(), pid);
  std::string why;
  if (!makePrivateFolder(folder, why)) {
    ev.Error(log.name, "Failed to create temp directory %s. Error %s", folder.c_str(), why.c_str());
    return false;
  }
  // Without a download the folder has still been created, and configFile is left as the caller
  // passed it.
  if (!download) return true;

  C7zip zip(KYPI_Base::getHomeDirectory(), 2);
  zip.Initialize();
  const unsigned long long ostrelId = static_cast<unsigned long long>(snapInfo.getint64(3));
  const unsigned long subclientId = static_cast<unsigned long>(snapInfo.getint64(2));
  const std::string server = snapInfo.getstring(4);
  std::string client, host = server;
  long port = 0, flags = 0;
  // A nonzero result means the name could not be split, so the host goes back to the full server
  // string whatever the call left in it.
  if (DemangleHostName(server, client, host, port, flags) != 0) host = server;
  long long snapJobId = 0;
  unsigned long fromTime = 0;
  // Picks the job with the highest id and takes the time from that same entry: ids 40, 57 and 51
  // give 57. An empty list leaves both values at 0.
  for (const auto& job : snapInfo.getlistobject(8)) {
    if (job->getint64(1) > snapJobId) {
      snapJobId = job->getint64(1);
      fromTime = static_cast<unsigned long>(job->getint64(3));
    }
  }
  CJobInfoMetadataReaderManager reader(
      host, static_cast<uint32_t>(jobId), static_cast<uint32_t>(snapJobId),
      static_cast<uint32_t>(ostrelId), static_cast<uint32_t>(subclientId),
      static_cast<uint32_t>(fromTime), 0);
  ev.Debug(log.name,
           "Initializing JobInfoMetadataReaderManager with VT[%s] SnapJobId[%lld] OstrelId[%llu] "
           "SubClientId[%lu] FromTime[%lu]",
           host.c_str(), snapJobId, ostrelId, subclientId, fromTime);

  // The archive goes beside the private folder, not into it. Job 57 and process 812 give a name
  // starting with "57_", then the current time, then "_812_" and the archive name, so parallel
  // processes do not share a file.
  const std::string archivePath =
      format("%s/%llu_%lu_%lu_%s", tempDir.c_str(), static_cast<unsigned long long>(snapJobId),
             static_cast<unsigned long>(std::time(nullptr)), pid, kArchiveName);
  ev.Debug(log.name, "restoring block device config file to [%s]", archivePath.c_str());
  CZuError error = reader.DownloadFile("BlockLevelCatalog", kArchiveName, tempDir, archivePath, 0);
  if (error.IsError()) {
    // The exported flag changes only the wording of this log line, not what is done.
    ev.Debug(log.name,
             exported ? "Could not write file data for file: %s error: %s"
                      : "Could not download file: %s error: %s",
             archivePath.c_str(), error.AsString().c_str());
    log.fail(std::string("the backup's ") + kArchiveName +
             " could not be downloaded: " + error.AsString().c_str());
    return false;
  }
  // The path where the unpacked file is expected. It is fixed by the archive's content, so the
  // file is renamed once it has been verified.
  const std::string extracted = format("%s/%s", folder.c_str(), kConfigName);
  ::unlink(extracted.c_str());  // a leftover of an earlier run in the private folder
  error = zip.ExtractFilesFromArchive(archivePath, folder);
  if (error.IsError()) {
    ev.Error(log.name, "failed to extract archive [%s]", archivePath.c_str());
    log.fail(std::string("the downloaded ") + kArchiveName +
             " cannot be unpacked: " + error.AsString().c_str());
    return false;
  }
  // Only a regular file is a configuration: a folder or a link of that name in the archive is
  // not one, and a check that took it would restore without the backup's types.
  struct stat extractedStat {};
  if (::lstat(extracted.c_str(), &extractedStat) != 0 || !S_ISREG(extractedStat.st_mode)) {
    ev.Error(log.name, "the archive [%s] holds no regular file %s", archivePath.c_str(),
             kConfigName);
    log.fail(std::string("the downloaded ") + kArchiveName + " holds no regular file " +
             kConfigName);
    ::unlink(archivePath.c_str());
    return false;
  }
  // Adds the job id and time to the name, so a later download in the same process does not meet
  // this one under the fixed name. Source and target share a folder, which keeps the rename within
  // one file system.
  const std::string finalPath =
      format("%s/%llu_%lu_%s", folder.c_str(), static_cast<unsigned long long>(snapJobId),
             static_cast<unsigned long>(std::time(nullptr)), kConfigName);
  if (::rename(extracted.c_str(), finalPath.c_str()) != 0) {
    ev.Error(log.name, "Rename failed for oldPath:%s newPath: %s errno:%d", extracted.c_str(),
             finalPath.c_str(), errno);
    return false;
  }
  ::unlink(archivePath.c_str());
  // Set only after every step has succeeded, so a failed call never hands out a path.
  configFile = finalPath;
  return true;
}

}  // namespace

// Runs the check for all pairs in m_destMap. On false, m_checkFailure holds a reason for the user;
// it is cleared first so that an earlier run's text cannot block the new one.
bool KYVIVolumeUnixFactory::DoSizeCheck(std::string reservedOptions, long long jobId) {
  m_checkFailure.clear();
  const CheckLog log{sink(), "KYVIVolumeUnixFactory :: DoSizeCheck", &m_checkFailure};
  const std::string snapJobList = CExtendedOptions(reservedOptions).getOption("SnapJobList");
  if (snapJobList.empty()) {
    log.sink->Debug(log.name, "eRRoR -- XmlStr does not contain the SnapJobList [%s]",
                    reservedOptions.c_str());
    log.fail("the job's options hold no snapshot list (SnapJobList)");
    return false;
  }
  // The option value is itself a serialized message, and unserialize returns 0 on success.
  Prx::VolumeLevelSnapJobInfo snapInfo;
  int rc = snapInfo.unserialize(snapJobList);
  if (rc != 0) {
    log.sink->Debug(
        log.name, "eRRoR -- strXML could not be unserialized in to BlockLevelMountInfo [%d] ", rc);
    log.fail("the job's snapshot list (SnapJobList) is not a snapshot list");
    return false;
  }
  const bool indexV2 = snapInfo.getint64(15) != 0;
  log.sink->Debug(log.name, "IndexV2 is [%s]", indexV2 ? "enabled" : "disabled");
  if (!checkPairs(log, snapInfo, m_destMap)) return false;
  // Done only after all sizes have passed, and only when field 15 is nonzero.
  if (indexV2 && !UpdateJMRstXml(reservedOptions, jobId)) {
    log.sink->Debug(log.name,
                    "eRRoR -- Failed to update restore job meta information to JobManager");
    log.fail("the job manager did not take the restore's volumes (see the log)");
    return false;
  }
  // isSet separates a field 1 that is present and zero from one that is absent; only the present
  // zero asks for a download.
  const bool download = indexV2 && snapInfo.isSet(1) && snapInfo.getint64(1) == 0;
  std::string configFile;
  // Called even when nothing is to be downloaded, because it also creates the private folder.
  if (!fetchConfigFile(log, snapInfo, jobId, download, false, configFile)) {
    log.fail("the backup's device configuration could not be downloaded (see the log)");
    return false;
  }
  // Without a download the member keeps its previous value.
  if (download) m_deviceConfigFile = configFile;
  return true;
}

// Checks one source and destination pair, with the snapshot list passed directly as XML. Unlike
// the factory method it updates the job manager and downloads the file regardless of field 15 and
// field 1. The string pointers are dereferenced unchecked, so callers must pass real objects;
// after a failure outConfigFile reads "DummyName".
extern "C" bool DoSizeCheck(std::string* snapJobXml, unsigned long long jobId,
                            std::string* sourceVolume, std::string* destination,
                            std::string* outConfigFile) {
  kyviReplaceEventSink();
  // CheckLog copies the _event pointer, so the sink has to be replaced before this line for the
  // messages to reach the new one.
  const CheckLog log{_event, "DoSizeCheck", nullptr};
  *outConfigFile = "DummyName";
  if (snapJobXml->empty()) {
    log.sink->Debug(log.name, "eRRoR -- XmlStr does not contain the SnapJobList [%s]",
                    snapJobXml->c_str());
    return false;
  }
  Prx::VolumeLevelSnapJobInfo snapInfo;
  int rc = snapInfo.unserialize(*snapJobXml);
  if (rc != 0) {
    log.sink->Debug(
        log.name, "eRRoR -- strXML could not be unserialized in to BlockLevelMountInfo [%d] ", rc);
    return false;
  }
  // The map outlives the call, so it is emptied first; otherwise pairs of an earlier call would be
  // checked again.
  m_mapDestPaths.clear();
  m_mapDestPaths[*sourceVolume] = *destination;
  if (!checkPairs(log, snapInfo, m_mapDestPaths)) return false;
  if (!UpdateJMRstXml(*snapJobXml, static_cast<long long>(jobId))) {
    log.sink->Debug(log.name,
                    "eRRoR -- Failed to update restore job meta information to JobManager");
    return false;
  }
  std::string configFile;
  if (!fetchConfigFile(log, snapInfo, static_cast<long long>(jobId), true, true, configFile)) {
    return false;
  }
  *outConfigFile = configFile;
  log.sink->Debug(log.name, "in do size %s", configFile.c_str());
  return true;
}
