// KYVIVolumeUnixFactory: construction and the making of volume writers.
#include "KYVIVolumeUnixFactory.h"

#include <cstring>

#include "ClExceptError.h"
#include "FSRRecords.h"
#include "KYVIRestoreVolume.h"
#include "QXFileHeader.h"
#include "events/EvEvent.h"
#include "log/LogWriter.h"

namespace {
// Prefix an item path may carry before its device path. It has no trailing slash, so cutting it
// off leaves a path that still starts with "/".
const char* const kExtentViewMarker = "/{20d03aa2-7726-42d8-8381-fdda7a8a1c47}/EXTENTVIEW";
}  // namespace

// Fills two tables under the same key form: m_sourceKeys gets each source that has a path,
// m_destMap only those with a non-empty destination. A source found only in the first is still
// accepted by createRestoreObject and is restored in place.
KYVIVolumeUnixFactory::KYVIVolumeUnixFactory(
    FSRSrcPath* sources, int count, char* destinationDir, unsigned long options,
    const std::map<unsigned long, std::string>& destinationsById)
    : FsRestoreUnixObjectsFactory(nullptr, sources, count, destinationDir, options, nullptr),
      m_distributed(false) {
  for (int i = 0; sources != nullptr && i < count; ++i) {
    const FSRSrcPath& source = sources[i];
    if (source.path == nullptr) continue;
    m_sourceKeys.insert(convertRawPathToIndexPath(source.path));
    // Only the low 32 bits of the index are used, so a negative index is not sign-extended to a
    // 64-bit key: -1 is looked up as 4294967295.
    auto it = destinationsById.find(static_cast<unsigned long>(source.index & 0xFFFFFFFFu));
    if (it == destinationsById.end() || it->second.empty()) continue;
    // Keyed the way items are looked up, so "dev/sdb1" and "/dev/sdb1/" find /dev/sdb1.
    m_destMap[convertRawPathToIndexPath(source.path)] = it->second;
  }
}

// Defaulted here, where EvEvent is a complete type: the header only forward-declares it, and the
// unique_ptr member needs the full type to delete it.
KYVIVolumeUnixFactory::~KYVIVolumeUnixFactory() = default;

// The own sink is built on first need and kept until the factory goes, so callers must not delete
// the result. m_event is tested on each call and wins whenever it is set.
EvEvent* KYVIVolumeUnixFactory::sink() {
  if (m_event != nullptr) return m_event;
  if (!m_ownEvents) m_ownEvents.reset(new EvEvent());
  return m_ownEvents.get();
}

int KYVIVolumeUnixFactory::isReboot() const { return 0; }

// "dev/sdb1/" becomes "/dev/sdb1". Null, "" and "/" all end as the empty key, because the added
// slash is also the trailing one. Only one trailing slash goes: "/dev/sdb1//" gives "/dev/sdb1/".
std::string KYVIVolumeUnixFactory::convertRawPathToIndexPath(const char* path) {
  std::string key = path ? path : "";
  if (key.empty() || key[0] != '/') key = "/" + key;
  if (!key.empty() && key.back() == '/') key.pop_back();
  return key;
}

// Must run before the first createRestoreObject, since a writer receives the mapping and
// configuration file only while it is being made.
bool KYVIVolumeUnixFactory::setDistributedBackupCopyParams(std::string rawDeviceMapping,
                                                           std::string configurationFile) {
  sink()->Debug("KYVIVolumeUnixFactory::setDistributedBackupCopyParams",
                "Setting Distributed Params");
  m_rawDeviceMapping = rawDeviceMapping;
  m_distributed = true;
  m_deviceConfigFile = configurationFile;
  sink()->Debug("KYVIVolumeUnixFactory::setDistributedBackupCopyParams",
                "Setting Distributed Params [%s] [%s]", m_rawDeviceMapping.c_str(),
                m_deviceConfigFile.c_str());
  return true;
}

FsRestoreObject* KYVIVolumeUnixFactory::createRestoreObject(QXFileHeader* header,
                                                            unsigned long version) {
  static const char* const fn = "KYVIVolumeUnixFactory::createRestoreObject";
  // Forces a terminator so that building the string below cannot read past the array when the name
  // fills it.
  header->h_filename[sizeof header->h_filename - 1] = '\0';
  const std::string itemPath = header->h_filename;
  m_fileNameA = itemPath;
  // Taken before the version tag is added, so the lookups below match the source path as it was
  // requested.
  const std::string key = convertRawPathToIndexPath(itemPath.c_str());

  if (version != 0) {
    std::string name = itemPath;
    std::string::size_type dot = name.rfind('.');
    std::string tag = "," + std::to_string(version);
    // The tag goes before the last dot, or at the end without one: version 3 turns "a.img" into
    // "a,3.img" and "/dev/sdb1" into "/dev/sdb1,3". The stored length counts the terminator, so
    // "a,3.img" gives 8.
    name = dot == std::string::npos ? name + tag : name.substr(0, dot) + tag + name.substr(dot);
    m_fileNameA = name;
    header->h_namelen = static_cast<uint32_t>(name.size() + 1);
  }
  setVersion(version);
  m_fileName = m_fileNameA;

  // The stream names the device it writes: only volumes the restore asked for are written, so
  // an unrequested or forged item can never land on another device of this machine.
  std::string plainKey = key;
  const std::size_t viewLength = std::strlen(kExtentViewMarker);
  if (plainKey.size() > viewLength && plainKey.compare(0, viewLength, kExtentViewMarker) == 0) {
    plainKey = plainKey.substr(viewLength);
  }
  // Either spelling is enough, as a source may have been listed with the marker or without it. The
  // throw comes before a writer is allocated, so nothing needs freeing.
  if (m_sourceKeys.count(key) == 0 && m_sourceKeys.count(plainKey) == 0) {
    sink()->Debug(fn, "Volume %s is not one of the source volumes of this restore; refused",
                  itemPath.c_str());
    throw ClExceptError(0x1700002E);
  }

  KYVIRestoreVolume* volume;
  auto it = m_destMap.find(key);
  if (it != m_destMap.end()) {
    sink()->Debug(fn, "Restoring SAN Volume %s to %s.", itemPath.c_str(), it->second.c_str());
    volume = new KYVIRestoreVolume(header, this, it->second);
  } else {
    // Starts from the item's own path, not the key, so its spelling is kept apart from the marker:
    // the marker followed by "/dev/sdb1" is written to "/dev/sdb1".
    std::string destination = itemPath;
    const std::size_t markerLength = std::strlen(kExtentViewMarker);
    if (destination.size() > markerLength &&
        destination.compare(0, markerLength, kExtentViewMarker) == 0) {
      destination = destination.substr(markerLength);
    }
    sink()->Debug(fn, "Restoring SAN Volume %s in place[%s]", itemPath.c_str(),
                  destination.c_str());
    volume = new KYVIRestoreVolume(header, this, destination);
  }
  if (!m_deviceConfigFile.empty()) {
    sink()->Debug(fn, "Setting DeviceConfigFile for [%s] as [%s]", itemPath.c_str(),
                  m_deviceConfigFile.c_str());
    // Passes the source's path as the archive names it, not the destination chosen above.
    volume->SetDeviceConfigFile(itemPath, m_deviceConfigFile);
  }
  // A node of a multi-stream restore writes through the mapping, with or without a
  // configuration file: it never locks, checks or remounts a device another node closes.
  if (m_distributed) volume->SetRawDevMapping(m_rawDeviceMapping);
  return volume;
}

// Has to precede the first item: it either switches on the multi-stream mode or runs DoSizeCheck,
// which also updates the job manager and fetches the configuration file. A false result can
// therefore come from those steps as well as from a destination that is too small.
bool KYVIVolumeUnixFactory::checkBeforeRestore(const RestoreStart& start) {
  const unsigned long long job = start.logJob;
  if (start.distributedCopy) {
    setDistributedBackupCopyParams(start.rawDeviceMapping, start.deviceConfigFile);
    KY_LOG(0, job,
           "This is Multi-Stream restore, skipping size check as it is already done in Master "
           "Node");
    return true;
  }
  KY_LOG(2, job, "Doing Size check[%s]", start.reservedOptions);
  if (!DoSizeCheck(start.reservedOptions, start.jobId)) {
    KY_LOG_ERROR(job,
                 "Error: One of the destination volumes is smaller than the source volume "
                 "OR DoSizeCheck() failed");
    return false;
  }
  KY_LOG(2, job, "Size Check went through");
  return true;
}
