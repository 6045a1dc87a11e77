// KYVIRestore: the buffer handlers of the reader thread. An item header selects the extent's
// volume and its offset, data goes through that volume, the end of an item records the volume's
// result; the block-device configuration file is captured instead of written to a volume.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "ClExceptError.h"
#include "FSRMessageTypes.h"
#include "FSRRecords.h"
#include "FclRestoreCodes.h"
#include "FsRestoreArchive.h"
#include "FsRestoreObjectsFactory.h"
#include "FsRestoreStatistics.h"
#include "KYVIRestore.h"
#include "KYVIRestoreVolume.h"
#include "KYVIVolumeSteps.h"
#include "PipelineBuffer.h"
#include "archive/QXFileHeaderByteOrder.h"
#include "archive/StoreResults.h"
#include "events/EvEvent.h"
#include "foundation/KyClock.h"
#include "jobs/KYJobClient.h"
#include "settings/KYPI_PlatformBase.h"
#include "settings/KYPlatformInfo.h"
#include "volume/BlockDeviceConfigReaderWriter.h"

namespace {

constexpr const char* kHdrFn = "KYVIRestore::OnBufferPlFsHdr";
constexpr const char* kConfigFileName = "BlockDeviceConfig.kyf";
constexpr const char* kRootVolumePlaceholder = "KyFakeStringForVolumeRootBlockLevel";
constexpr const char* kResync = "Waiting for PL_FS_HDR to resynchronize...";
constexpr unsigned int kErrVolumeOpen = 0x2C000006;
constexpr unsigned int kCauseVolumeOpen = 0x46000032;

constexpr int kConfigWriteAttempts = 10;

inline char* payloadOf(void* buffer) { return static_cast<char*>(buffer) + PL_BUFFER_HEADER_SIZE; }

// The capture starts only when the first occurrence of the name ends the path.
bool namesConfigFile(const char* path) {
  const char* hit = std::strstr(path, kConfigFileName);
  return hit != nullptr && hit[std::strlen(kConfigFileName)] == '\0';
}

// The per-process folder of the configuration file. The size check makes it when it runs; a
// restore without one still needs it, so it is made here too, private (0700). An existing one
// counts only when it is a real folder of this user that nobody else may write.
bool ensurePrivateFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0) return true;
  if (errno == ENOENT) {
    for (std::string::size_type pos = folder.find('/', 1); pos != std::string::npos;
         pos = folder.find('/', pos + 1)) {
      ::mkdir(folder.substr(0, pos).c_str(), 0755);
    }
    if (::mkdir(folder.c_str(), 0700) == 0) return true;
  }
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 022) == 0;
}

// "" when `itemPath` with its header is an extent the volume restore can write, else why not:
// the name must end in "extent_<hex offset>", that offset must be the header's, and the extent
// must start inside the volume size the header gives.
std::string extentProblem(const std::string& itemPath, const QXFileHeader& header) {
  const std::string::size_type slash = itemPath.rfind('/');
  const std::string last = slash == std::string::npos ? itemPath : itemPath.substr(slash + 1);
  const std::string prefix = "extent_";
  const std::string digits =
      last.compare(0, prefix.size(), prefix) == 0 ? last.substr(prefix.size()) : std::string();
  if (digits.empty() || digits.size() > 16 ||
      digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return "the archive item [" + itemPath +
           "] is not an extent of a volume (is this the archive of a file backup?)";
  }
  const unsigned long long named = std::strtoull(digits.c_str(), nullptr, 16);
  if (named != header.h_offset) {
    return "the extent [" + itemPath + "] names offset " + std::to_string(named) +
           " but its header gives offset " + std::to_string(header.h_offset);
  }
  if (header.h_size == 0 || header.h_offset >= header.h_size) {
    return "the extent [" + itemPath + "] at offset " + std::to_string(header.h_offset) +
           " lies outside its volume of " + std::to_string(header.h_size) + " bytes";
  }
  return std::string();
}

// Why an extent is refused whose volume size is not the one the volume's earlier extents gave.
std::string sizeMismatch(const std::string& itemPath, unsigned long long given,
                         unsigned long long earlier) {
  return "the extent [" + itemPath + "] gives its volume " + std::to_string(given) +
         " bytes, the earlier extents " + std::to_string(earlier);
}

}  // namespace

int KYVIRestore::refuseItem(const std::string& why) {
  debugLine(kHdrFn, "refused: %s", why.c_str());
  if (m_stats) m_stats->fileFailed();
  if (m_factory) m_factory->setErrCode(kErrPathConversion);
  if (jobFailureReason().empty()) {
    failJob(("Restore: " + why + ".").c_str(), 0, JobStop::ByCaller);
  }
  // Nothing more of this item may reach a volume.
  void* listed = nullptr;
  if (m_restoreObject &&
      !(IsExistingVolume(m_currentVolume.c_str(), &listed) && listed == m_restoreObject)) {
    delete m_restoreObject;
  }
  m_restoreObject = nullptr;
  m_currentRecord = nullptr;
  m_currentVolume.clear();
  terminateOnFatalError();
  return 0;
}

int KYVIRestore::refuseLostPayload() {
  if (!m_payloadLost) return 1;
  m_payloadLost = false;
  return refuseItem("the data of volume [" + m_currentVolume + "] at offset " +
                    std::to_string(m_extentOffset + m_curFileSize) +
                    " did not arrive whole from the storage side");
}

void KYVIRestore::dataPayloadLost() {
  if (m_restoreObject && !m_capture) m_payloadLost = true;
}

int KYVIRestore::OnBufferPlFsHdr(void* buffer, QXFileHeader* header, FSRPreHeader* preHeader) {
  if (refuseLostPayload() == 0) return 0;
  m_curFileSize = 0;
  m_curCompSize = 0;
  if (!readItemHeader(buffer, header)) return 0;
  const std::string itemPath = header->h_filename;
  logExtentIfAsked(itemPath);
  if (namesConfigFile(itemPath.c_str())) return beginConfigCapture(itemPath);

  const std::string volumeName = volumeNameOf(itemPath, header);
  const std::string problem = extentHeaderProblem(itemPath, volumeName, *header);
  if (!problem.empty()) return refuseItem(problem);
  m_extentOffset = header->h_offset;
  if (volumeName == m_currentVolume) return continueCurrentVolume(header->h_offset);

  leaveCurrentVolume();
  if (m_factory) m_factory->beginItemResult();
  if ((restoreOptions() & kOptIndexedResults) && !(restoreOptions() & kOptNoItemReport) &&
      m_stats && m_stats->timeToUpdateByBytes()) {
    sendRestoreItem(header);
  }
  // A name that the volume record cannot hold whole is refused: cutting it could make two
  // different volumes one.
  if (volumeName.size() >= sizeof(SanClVol().name)) return refuseVolumeName(volumeName);
  const std::string recordProblem = deviceRecordProblem(itemPath, volumeName, *header);
  if (!recordProblem.empty()) return refuseItem(recordProblem);
  if (selectVolume(header, preHeader, itemPath, volumeName) == 0) return 0;
  return enterVolume(itemPath, volumeName, *header);
}

bool KYVIRestore::readItemHeader(void* buffer, QXFileHeader* header) {
  // A header shorter than its record is refused before it is read: a volume must never be
  // chosen from bytes past the buffer.
  if (buffer == nullptr || header == nullptr || m_bufferLength < QX_FILE_HEADER_SIZE) {
    debugLine(kHdrFn, "PL_FS_HDR buffer of %zu bytes is shorter than a file header; ignored",
              m_bufferLength);
    return false;
  }
  ConvertQXFileHeaderByteOrder(payloadOf(buffer), header);
  QXFileHeaderVersionFix(header);
  header->h_filename[sizeof header->h_filename - 1] = '\0';
  return true;
}

void KYVIRestore::logExtentIfAsked(const std::string& itemPath) {
  std::string extentLog;
  KYPlatformInfo settings;
  if (settings.getString(kExtentLogSection, kExtentLogKey, extentLog) && !extentLog.empty()) {
    debugLine(kHdrFn, "Processing Extent : %s", itemPath.c_str());
  }
}

int KYVIRestore::beginConfigCapture(const std::string& itemPath) {
  m_capture = true;
  char folder[4096];
  std::snprintf(folder, sizeof folder, "%s/%lu", KYPI_Base::getMeroviaTempDirectory().c_str(),
                static_cast<unsigned long>(::getpid()));
  char path[4096 + 64];
  std::snprintf(path, sizeof path, "%s/%llu_%s", folder,
                static_cast<unsigned long long>(getJobID()), kConfigFileName);
  m_configFile = path;
  if (!ensurePrivateFolder(folder)) {
    debugLine(kHdrFn, "eRRoR -- the folder [%s] is not a private folder of this process", folder);
  }
  debugLine(kHdrFn, "restoring block device config file[%s] to [%s]", itemPath.c_str(),
            m_configFile.c_str());
  // The folder is private to this process (the size check makes it); O_NOFOLLOW keeps a link
  // planted at the name from redirecting the write. Every archive of a folder of several
  // volumes carries a configuration item of its own: the first of the session starts the
  // file, each later one adds its devices on a line of their own, so that every volume keeps
  // its device record (the last record of a volume counts).
  const int flags = m_configCaptures++ == 0 ? O_TRUNC : O_APPEND;
  int fd = ::open(m_configFile.c_str(), O_CREAT | flags | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    debugLine(kHdrFn, "eRRoR -- open failed for[%s]. errno[%d]", m_configFile.c_str(), errno);
  } else {
    struct stat st {};
    char last = '\n';
    if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 &&
        last != '\n') {
      if (::write(fd, "\n", 1) != 1) {
        debugLine(kHdrFn, "eRRoR -- write failed for[%s]. errno[%d]", m_configFile.c_str(), errno);
      }
    }
    ::close(fd);
  }
  return 1;
}

std::string KYVIRestore::volumeNameOf(const std::string& itemPath, QXFileHeader* header) {
  // The volume is the extent's parent, or the whole name for a bare folder item.
  std::string volumeName = itemPath;
  if (!volumeName.empty() && volumeName.back() == '/') volumeName.pop_back();
  const std::string::size_type slash = volumeName.size() > 1 ? volumeName.rfind('/') : 0;
  if (volumeName.empty() || slash == std::string::npos || slash == 0) {
    debugLine(kHdrFn, "Parse error. while parsing[%s]", volumeName.c_str());
  } else if (header->h_mode == 0x4000) {
    debugLine(kHdrFn, " -BlockLevel- Volume [%s]", itemPath.c_str());
    const std::string::size_type last = itemPath.rfind('/');
    if (last != std::string::npos &&
        itemPath.compare(last + 1, std::string::npos, kRootVolumePlaceholder) == 0) {
      debugLine(kHdrFn, " -BlockLevel- Volume to be restored is Root");
    }
  } else {
    volumeName.resize(slash);
  }
  std::memset(header->h_filename, 0, sizeof header->h_filename);
  std::memcpy(header->h_filename, volumeName.data(), volumeName.size());
  header->h_namelen = static_cast<uint32_t>(volumeName.size() + 1);
  return volumeName;
}

std::string KYVIRestore::extentHeaderProblem(const std::string& itemPath,
                                             const std::string& volumeName,
                                             const QXFileHeader& header) const {
  // Only sound extents reach a device: a forged or foreign item is refused before any volume
  // is opened for it or any byte of it is written.
  if (header.h_mode == 0x4000) return std::string();
  std::string itemName = itemPath;
  if (!itemName.empty() && itemName.back() == '/') itemName.pop_back();
  std::string problem = extentProblem(itemName, header);
  if (!problem.empty()) return problem;
  if (m_currentRecord && volumeName == m_currentVolume &&
      header.h_size != m_currentRecord->declaredSize) {
    return sizeMismatch(itemPath, header.h_size, m_currentRecord->declaredSize);
  }
  return std::string();
}

int KYVIRestore::continueCurrentVolume(unsigned long long offset) {
  m_itemReadErrors = 0;
  KYVIRestoreVolume* current = static_cast<KYVIRestoreVolume*>(m_restoreObject);
  if (current) current->setCurrentOffset(offset);
  return 1;
}

void KYVIRestore::leaveCurrentVolume() {
  KYVIRestoreVolume* current = static_cast<KYVIRestoreVolume*>(m_restoreObject);
  if (current == nullptr) return;
  debugLine(kHdrFn, " Closing the volume <%s>", m_currentVolume.c_str());
  // A listed volume stays open for later extents; an object outside the list was never
  // usable and is released here.
  void* listed = nullptr;
  if (!IsExistingVolume(m_currentVolume.c_str(), &listed) || listed != current) {
    delete current;
  }
  m_restoreObject = nullptr;
  m_currentRecord = nullptr;
}

int KYVIRestore::refuseVolumeName(const std::string& volumeName) {
  debugLine(kHdrFn, "Volume name longer than %zu characters refused [%s]",
            sizeof(SanClVol().name) - 1, volumeName.c_str());
  if (m_factory) m_factory->setErrCode(kErrVolumeName);
  failJob(("Restore: the volume name [" + volumeName + "] is too long to be restored.").c_str(), 0,
          JobStop::ByCaller);
  m_currentVolume = volumeName;
  terminateOnFatalError();
  return 0;
}

std::string KYVIRestore::deviceRecordProblem(const std::string& itemPath,
                                             const std::string& volumeName,
                                             const QXFileHeader& header) const {
  // A new volume's size must be the one its device record gives: a header that says otherwise
  // is forged, and the volume is not opened for it.
  if (header.h_mode == 0x4000 || m_configFile.empty() || m_capture) return std::string();
  std::string fsType, options;
  BackupDeviceInfo entry;
  EvEvent quiet;
  kyviLookupDeviceConfig(m_event ? *m_event : quiet, m_configFile, volumeName, fsType, options,
                         &entry);
  if (entry.IsValid() && entry.m_numbers[0] != 0 && entry.m_numbers[0] != header.h_size) {
    return "the extent [" + itemPath + "] gives its volume " + std::to_string(header.h_size) +
           " bytes, its device record " + std::to_string(entry.m_numbers[0]);
  }
  return std::string();
}

int KYVIRestore::selectVolume(QXFileHeader* header, FSRPreHeader* preHeader,
                              const std::string& itemPath, const std::string& volumeName) {
  const unsigned long version = (preHeader && (preHeader->flags & 0x1)) ? preHeader->linkId : 0;
  bool thrown = false;
  FsRestoreObject* made = makeVolumeObject(header, version, thrown);
  if (thrown) return refuseVolumeObject(itemPath, volumeName);
  if (made == nullptr) return failNoMemory(volumeName, "the volume writer");
  KYVIRestoreVolume* volume = static_cast<KYVIRestoreVolume*>(made);
  void* listed = nullptr;
  if (IsExistingVolume(volumeName.c_str(), &listed)) {
    // The listed writer is open already; the new one was never opened.
    delete volume;
    m_restoreObject = static_cast<KYVIRestoreVolume*>(listed);
    m_resultLinePending = false;
    return 1;
  }
  m_resultLinePending = true;
  m_restoreObject = volume;
  if (volume->openObject() == 0) return failVolumeOpen(*volume, volumeName);
  return listVolume(volume, volumeName, header->h_size);
}

FsRestoreObject* KYVIRestore::makeVolumeObject(QXFileHeader* header, unsigned long version,
                                               bool& thrown) {
  if (m_factory == nullptr) return nullptr;
  try {
    return m_factory->createRestoreObject(header, version);
  } catch (const ClExceptError& e) {
    m_factory->setErrCode(static_cast<unsigned long>(static_cast<unsigned int>(e.getErrCode())));
    debugLine(kHdrFn, "Exception error = [%lx]", static_cast<unsigned long>(e.getErrCode()));
    thrown = true;
  } catch (const std::bad_alloc&) {
    // No memory for the writer: the caller reports it as such.
    return nullptr;
  }
  return nullptr;
}

int KYVIRestore::refuseVolumeObject(const std::string& itemPath, const std::string& volumeName) {
  // A refused extent is a volume that does not come back whole: it fails the job, never
  // passes as an item that was not asked for.
  if (m_stats) m_stats->fileFailed();
  if (jobFailureReason().empty()) {
    failJob(kyFormat("Restore: the archive item [%s] of volume [%s] was refused: the volume is "
                     "not one this restore writes (error 0x%lx).",
                     itemPath.c_str(), volumeName.c_str(), m_factory ? m_factory->getErrCode() : 0)
                .c_str(),
            0, JobStop::ByCaller);
  }
  m_currentVolume = volumeName;
  terminateOnFatalError();
  return 0;
}

int KYVIRestore::failVolumeOpen(KYVIRestoreVolume& volume, const std::string& volumeName) {
  const std::string destination = volume.getDestPath();
  if (m_factory) m_factory->setErrCode(kErrVolumeOpen);
  if (m_event) {
    *m_event << destination;
    m_event->CriticalEvent(kErrVolumeOpen, 0, 0);
  }
  const std::string cause = volume.getFailureCause();
  if (m_rstJobClient && m_jobClientReady) *m_rstJobClient << destination;
  failJob(
      kyFormat("Restore: the destination volume [%s] could not be opened for the "
               "restore of [%s]%s%s.",
               destination.c_str(), volumeName.c_str(), cause.empty() ? "" : ": ", cause.c_str())
          .c_str(),
      kCauseVolumeOpen, JobStop::ByCaller);
  debugLine(kHdrFn, "Failed in open volume");
  terminateOnFatalError();
  if (m_rstJobClient && m_jobClientReady) {
    m_rstJobClient->complete(KY_JOB_STATUS_FAILED, 2, 0);
  }
  return 0;
}

int KYVIRestore::listVolume(KYVIRestoreVolume* volume, const std::string& volumeName,
                            unsigned long long declaredSize) {
  SanClVol* record = s_failVolumeRecords.load() ? nullptr : new (std::nothrow) SanClVol();
  if (record == nullptr) {
    debugLine(kHdrFn, "Failed to allocate memory for SanClVol Object");
    // The volume is open (its device taken, its mounts off): it is closed as a listed volume
    // that got nothing would be (its mounts put back, its device given up) and released; an
    // open volume never stays outside the list.
    m_restoreObject = nullptr;
    if (volume->closeObject() == 0) {
      debugLine(kHdrFn, "the volume %s could not be put back: %s", volumeName.c_str(),
                volume->getFailureCause().c_str());
    }
    delete volume;
    return failNoMemory(volumeName, "the record of the open volume");
  }
  std::memset(record->name, 0, sizeof record->name);
  std::memcpy(record->name, volumeName.data(), volumeName.size());
  record->volume = volume;
  record->declaredSize = declaredSize;
  m_volumes.push_back(record);
  return 1;
}

int KYVIRestore::failNoMemory(const std::string& volumeName, const char* what) {
  if (m_factory) m_factory->setErrCode(kErrNoMemory);
  if (m_event) m_event->MajorEvent(kErrNoMemory, 0, 0);
  debugLine(kHdrFn, "no memory for %s of volume %s", what, volumeName.c_str());
  failJob(kyFormat("Restore: there was not enough memory for %s of volume [%s].", what,
                   volumeName.c_str())
              .c_str(),
          kErrNoMemory, JobStop::ByCaller);
  m_currentVolume = volumeName;
  terminateOnFatalError();
  return 0;
}

int KYVIRestore::enterVolume(const std::string& itemPath, const std::string& volumeName,
                             const QXFileHeader& header) {
  m_currentVolume = volumeName;
  m_itemReadErrors = 0;
  m_currentRecord = nullptr;
  for (SanClVol* record : m_volumes) {
    if (record->volume == m_restoreObject && m_restoreObject) m_currentRecord = record;
  }
  if (m_currentRecord && header.h_mode != 0x4000 &&
      header.h_size != m_currentRecord->declaredSize) {
    return refuseItem(sizeMismatch(itemPath, header.h_size, m_currentRecord->declaredSize));
  }
  if (m_restoreObject) {
    static_cast<KYVIRestoreVolume*>(m_restoreObject)->setCurrentOffset(header.h_offset);
  }
  return 1;
}

int KYVIRestore::OnBufferPlFsOptHdr(void*, int) { return 1; }

bool KYVIRestore::appendToConfigFile(const char* data, int length) {
  static const char* const fn = "KYVIRestore::OnBufferPlData";
  int fd = ::open(m_configFile.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    debugLine(fn, "eRRoR -- open failed for[%s]. errno[%d]", m_configFile.c_str(), errno);
    return false;
  }
  bool ok = false;
  std::size_t done = 0;
  const std::size_t total = length > 0 ? static_cast<std::size_t>(length) : 0;
  for (int attempt = 0; attempt < kConfigWriteAttempts; ++attempt) {
    const ssize_t n = ::write(fd, data + done, total - done);
    if (n < 0) {
      debugLine(fn, "eRRoR -- write failed for[%s]. errno[%d]", m_configFile.c_str(), errno);
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
    if (done == total) {
      ok = true;
      break;
    }
    ok = false;
    KyClock::instance().sleepMilliseconds(1000);
  }
  ::close(fd);
  return ok;
}

int KYVIRestore::OnBufferPlData(void* buffer, int length) {
  static const char* const fn = "KYVIRestore::OnBufferPlData";
  if (refuseLostPayload() == 0) return 0;
  // The length is the dispatcher's payload length; never trust a larger one.
  if (buffer == nullptr || length < 0 || static_cast<std::size_t>(length) > m_bufferLength) {
    debugLine(fn, "PL_DATA buffer with a bad length %d dropped", length);
    return 0;
  }
  m_curFileSize += static_cast<unsigned long long>(length);
  // The payload of a buffer the reader took may lie where it was received.
  char* payload = buffer == m_bufferWithPayload && m_bufferPayload != nullptr ? m_bufferPayload
                                                                              : payloadOf(buffer);

  if (m_capture) {
    if (appendToConfigFile(payload, length)) return 1;
    failJob(
        "Restore: Not enough space available for the restore to continue path.i\t\t\tRestore to "
        "pathcannot be done. Please check available disk space on machine ");
    if (m_event) m_event->CriticalEvent(kErrDiskFull, 0, 0);
    return 0;
  }

  if (m_restoreObject) {
    // An extent never runs past the end of the volume its headers give.
    if (m_currentRecord && m_currentRecord->declaredSize > 0 &&
        m_extentOffset + m_curFileSize > m_currentRecord->declaredSize) {
      return refuseItem("the extent at offset " + std::to_string(m_extentOffset) + " of volume " +
                        m_currentVolume + " runs past the volume's end (" +
                        std::to_string(m_currentRecord->declaredSize) + " bytes)");
    }
    // The volume's writer keeps the payload where it was received (holding its memory).
    auto* const keeper = buffer == m_bufferWithPayload && m_bufferOwner
                             ? dynamic_cast<KYVIRestoreVolume*>(m_restoreObject)
                             : nullptr;
    const int written =
        keeper ? keeper->writeHeld(payload, static_cast<unsigned long>(length), m_bufferOwner)
               : m_restoreObject->writeData(payload, length);
    if (written != 0) return 1;
    const std::string path = m_restoreObject->getTranslatedPathname();
    const char* machine = (m_initData && m_initData->destMachine) ? m_initData->destMachine : "";
    auto* volume = dynamic_cast<KYVIRestoreVolume*>(m_restoreObject);
    const std::string destination = volume ? volume->getDestPath() : path;
    const std::string cause = volume ? volume->getLastWriteError() : std::string();
    failJob(kyFormat("Restore: writing volume [%s] onto [%s] at offset %llu failed%s%s. Please "
                     "check the destination on machine [%s].",
                     m_currentVolume.c_str(), destination.c_str(),
                     static_cast<unsigned long long>(m_extentOffset + m_curFileSize - length),
                     cause.empty() ? "" : ": ", cause.c_str(), machine)
                .c_str(),
            0, JobStop::ByCaller);
    if (m_event) *m_event << path << machine;
    terminateOnFatalError();
    if (m_event) m_event->CriticalEvent(kErrDiskFull, 0, 0);
    return 0;
  }

  debugLine(fn, "%s", kResync);
  return 1;
}

void KYVIRestore::writeVolumeResult(unsigned long code) {
  static const char* const fn = "KYVIRestore::OnBufferPlFsEof";
  const unsigned int textId = (code == 0)
                                  ? kResultRestored
                                  : (code == kErrNotOverwritten ? kErrNotOverwritten : kErrGeneral);
  char text[64] = {0};
  if (m_event) m_event->evPrintf(textId, text, sizeof text, 0);
  std::string line = m_restoreObject->getTranslatedPathname() + "  " + text;

  if (!(restoreOptions() & kOptIndexedResults)) return;
  // The volume's results line is written when it is closed, with the verdict of the close: an
  // extent that ended says nothing yet about whether the volume comes back.
  if (m_resultLinePending) {
    debugLine(fn, "first extent of %s ended: %s", line.c_str(), code == 0 ? "ok" : "failed");
    m_resultLinePending = false;
  }
  if (m_stats && m_stats->timeToUpdateByTime()) updateRestoreProgress(0);
}

int KYVIRestore::OnBufferPlFsEof(void*, QXFileHeader*) {
  static const char* const fn = "KYVIRestore::OnBufferPlFsEof";
  if (refuseLostPayload() == 0) return 0;
  if (m_stats) m_stats->setCurrFileSize(m_curFileSize);

  if (m_capture) {
    m_capture = false;
    if (m_stats) m_stats->fileSucceeded();
    return 1;
  }
  if (m_restoreObject == nullptr) {
    debugLine(fn, "%s", kResync);
    return 1;
  }

  if (const char* dependant = m_restoreObject->getDependantPath()) {
    std::string path = dependant;
    if (DependantPathAlreadySentToFIR(path.c_str())) {
      debugLine(fn, "Path [%s] already sent for restore.  Not Sending again", path.c_str());
    } else if (sendSrcPathToFIR(&path[0])) {
      debugLine(fn, "Sending Path,%s, to FIR", path.c_str());
      m_dependantPathsSent.push_back(path);
    } else {
      debugLine(fn, "Failed Sending Path,%s, to FIR", path.c_str());
    }
  }

  const unsigned long code = m_factory ? m_factory->getErrCode() : 0;
  if (m_stats) {
    if (code == 0 || code == kErrNotOverwritten) {
      m_stats->fileSucceeded();
    } else {
      m_stats->fileFailed();
    }
  }
  // The extent is counted for the check at close; a second copy of an extent counts once.
  if (m_currentRecord) m_currentRecord->extents[m_extentOffset] = m_curFileSize;
  writeVolumeResult(code);
  return 1;
}

int KYVIRestore::OnBufferPlFsReadErr(void* buffer) {
  static const char* const fn = "KYVIRestore::OnBufferPlFsReadErr";
  ++m_itemReadErrors;
  if (m_stats) m_stats->fileFailed();
  if (m_itemReadErrors <= 1) {
    if (buffer != nullptr && m_bufferLength >= PL_READ_ERR_SIZE) {
      const FSRErrorReport report = sendErrorReportFromWire(payloadOf(buffer));
      // The storage side knows why (a missing file, an offset where no item starts, damage);
      // the report says only where, and which volume's data it held when a volume was current.
      if (jobFailureReason().empty()) {
        const std::string volume =
            m_currentVolume.empty() ? std::string() : " (data of volume [" + m_currentVolume + "])";
        failJob(kyFormat("Restore: the storage side could not read archive file %llu at offset "
                         "%llu%s.",
                         static_cast<unsigned long long>(report.archiveFileId.archiveId),
                         static_cast<unsigned long long>(report.offset), volume.c_str())
                    .c_str(),
                0, JobStop::ByCaller);
      }
    } else {
      debugLine(fn, "PL_FS_READ_ERR buffer of %zu bytes is shorter than its report; none sent",
                m_bufferLength);
    }
  }
  if (jobFailureReason().empty()) {
    failJob("Restore: the storage side could not read the volume's data.", 0, JobStop::ByCaller);
  }
  terminateOnFatalError();
  return 1;
}
