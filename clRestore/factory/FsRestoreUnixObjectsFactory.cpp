// FsRestoreUnixObjectsFactory: construction, teardown, small accessors, the data-handler
// pass-through and the process-wide data of the factory.
#include "FsRestoreUnixObjectsFactory.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "ClExceptError.h"
#include "FSRRecords.h"
#include "FSRestoreSolrDBFile.h"
#include "FclRestoreCodes.h"
#include "FsRestoreDirectory.h"
#include "FsRestoreFile.h"
#include "FsRestoreJobOptions.h"
#include "FsRestoreNodeObject.h"
#include "FsRestoreSymlink.h"
#include "FsRestoreUnixCacheFile.h"
#include "FsRestoreWindowsFile.h"
#include "OracleRestoreHandler.h"
#include "PrxRestoreHandler.h"
#include "QXFileHeader.h"
#include "events/EvEvent.h"
#include "foundation/CZuError.h"
#include "foundation/FXString.h"
#include "fs/KyRestoreFs.h"
#include "fs/TempFsUTF.h"
#include "log/LogWriter.h"
#include "settings/KYPlatformInfo.h"

bool g_preserveOwnership = false;
std::map<std::string, bool> g_dirMap;
std::map<std::string, fileRange_t> fileRangeMap;
fileRange_t fileRange;
// Set on the reader thread for its whole life (FclRestore_reader.cpp): results made there may
// carry the object's restored-item type, those of the process thread never do, and the path
// translation moves the reader's iPhoto state only there.
thread_local bool g_fclOnReaderThread = false;

// Defined with the session; an impersonated restore may keep the backed-up owners.
extern bool g_impersonated;

namespace {
constexpr const char* kAgentSection = "FileSystemAgent";
constexpr unsigned long long kOracleElement = 0x200000000000ULL;  // attribute bit 45
}  // namespace

FsRestoreUnixObjectsFactory::FsRestoreUnixObjectsFactory(char* /*fileName*/, FSRSrcPath* table,
                                                         int count, char* destDir,
                                                         unsigned long options,
                                                         RestoreFactoryOwner* owner)
    : FsRestoreObjectsFactory(table, count, destDir, options),
      m_owner(nullptr),
      m_mountedVolumesLoaded(false),
      m_lustreFlags{false, false, false, false},
      m_lustreCount(0),
      m_mappedItem(0),
      m_nfsState(-1),
      m_nfsFlags{false, false, false, false},
      m_nfsCount(0),
      m_event(new EvEvent()),
      m_restoreUnmapped(0),
      m_longestSource(0),
      m_dataHandler(nullptr),
      m_reboot(0),
      m_srcCompareCaseSensitive(true),
      m_siloCache(nullptr),
      m_siloLibrary(nullptr),
      m_labelCheckFlag(false),
      m_createRawDevice(false),
      m_tableOrder(-1),
      m_searchedParentIndex(-1),
      m_searchedParentKnown(false) {
  // An out-of-place restore keeps every item inside its destination folder: below it the
  // restored-path walk follows no link, also none that was there before the restore.
  if ((options & kOptDestinationGiven) != 0 && destDir != nullptr && destDir[0] == '/') {
    char resolved[PATH_MAX];
    KyRestoreFs::ConfineBelow(::realpath(destDir, resolved) != nullptr ? resolved : destDir);
  } else {
    KyRestoreFs::ConfineBelow("");
  }
  m_overwriteStubsOnly = false;
  m_restoreOnlyIfExists = false;
  m_doNotOverwrite = false;
  m_restoreDataNotStub = false;
  m_mappingFile[0] = '\0';
  m_owner = owner;

  // The members built so far must go if a step below throws: the destructor does not run for a
  // half-built object.
  try {
    calculateMkdirLevel();

    m_currentMappedDest.clear();
    m_mappedItem = 0;

    if (ownerGetSiloJobFlag()) {
      m_siloCache = new (std::nothrow) std::map<unsigned long, CpMMSMountpathInfo>();
      if (m_siloCache == nullptr) {
        throw ClExceptError(0x1700000B);
      }
    }
  } catch (...) {
    delete m_event;
    m_event = nullptr;
    throw;
  }

  SetGUIFlagForTsolLLabelCheck();

  KYPlatformInfo settings;
  unsigned int createRawDevice = 0;
  if (settings.getNumber(kAgentSection, "nCreateRawDeviceOnRestore", &createRawDevice) &&
      createRawDevice != 0) {
    KY_LOG(0, 0,
           "Registry key 'nCreateRawDeviceOnRestore' is set in %s section of registry with "
           "value %lu",
           kAgentSection, static_cast<unsigned long>(createRawDevice));
    m_createRawDevice = true;
  }
  KY_LOG(0, 0, "Raw devices will %sbe restored if required as per restore options",
         m_createRawDevice ? " " : "not ");

  if (g_impersonated) {
    unsigned int preserve = 0;
    if (settings.getNumber(kAgentSection, "nPreserveOwnership", &preserve) && preserve != 0) {
      g_preserveOwnership = true;
    }
    KY_LOG(0, 0, "nPreserveOwnership is %s", g_preserveOwnership ? "enabled" : "disabled");
  }
}

FsRestoreUnixObjectsFactory::~FsRestoreUnixObjectsFactory() {
  // The cache exists only for a silo restore of a session, so its presence is the test.
  if (m_siloCache != nullptr) {
    m_siloCache->clear();
    delete m_siloCache;
    m_siloCache = nullptr;
  }
  if (m_siloLibrary != nullptr) {
    dlclose(m_siloLibrary);
    m_siloLibrary = nullptr;
  }
  delete m_dataHandler;
  m_dataHandler = nullptr;
  delete m_event;
  m_event = nullptr;
}

RestoreObjectSession* FsRestoreUnixObjectsFactory::session() {
  return m_owner != nullptr ? m_owner->objectSession() : nullptr;
}

FsRestoreObject* FsRestoreUnixObjectsFactory::createRestoreObject(QXFileHeader* hdr,
                                                                  unsigned long version) {
  // The restore-object classes are chosen elsewhere; here the item's destination is prepared as
  // the choice would prepare it, and no object is made: the status says why. The item's
  // result was begun by the session at its header and keeps what it met since.
  delete m_dataHandler;
  m_dataHandler = nullptr;
  if (hdr == nullptr) {
    setErrCode(0x1700000F);
    return nullptr;
  }
  // An Oracle element is restored under the name of its actual file.
  if (hdr->h_attributes & kOracleElement) {
    KY_LOG(2, 0, "Creating OracleRestoreHandler object");
    m_dataHandler = new OracleRestoreHandler(m_event);
  } else {
    KY_LOG(2, 0, "Not Creating OracleRestoreHandler object");
  }
  if (m_dataHandler != nullptr) {
    (void)m_dataHandler->fromString(*hdr);
    std::snprintf(hdr->h_filename, sizeof hdr->h_filename, "%s",
                  m_dataHandler->getActualFileName().c_str());
    KY_LOG(2, 0, "Actual Filename is %s", hdr->h_filename);
  }
  setVersion(version);
  m_openSpecialFileFlag = 0;
  // An item the path translation leaves without a destination is refused.
  if (!preapreFileName(hdr->h_filename, m_fileName, m_fileNameA, hdr)) {
    throw emptyTranslation(hdr->h_filename);
  }
  KY_LOG(3, 0, "F00 Filename is [%s][%s]", m_fileName.c_str(), m_fileNameA.c_str());

  const bool solr =
      m_owner != nullptr && (host()->IsSolrDBRestore() || host()->IsSolrCloudRestore());
  if (solr) {
    const CZuError prepared = processSolrDBFileHeader(*hdr);
    if (prepared.IsError()) {
      KY_LOG_ERROR(0, " processSolrDBFileHeader Failed. Error : %s", prepared.AsString().c_str());
      return nullptr;
    }
    KY_LOG(0, 0, " Hdr File Name : %s, Solr File Name : %s", hdr->h_filename, m_fileNameA.c_str());
  }
  unsigned long fileClass = hdr->h_mode & 0xF000;
  // The preparation turns an item of a multiplexed database backup into a regular file.
  if (m_owner != nullptr && host()->isDBRestoreFromMultiplexedBackup()) {
    fileClass = hdr->h_mode & 0xF000;
  }
  FsRestoreObject* object = nullptr;
  switch (fileClass) {
    case S_IFIFO:
    case S_IFSOCK:
      object = new FsRestoreSpecial(hdr, this);
      break;
    case S_IFCHR:
    case S_IFBLK:
      object = createDeviceObject(hdr, fileClass);
      break;
    case S_IFDIR:
      if (ownerIsCacheDBRestore()) {
        object = new FsRestoreUnixCacheDirectory(hdr, this);
      } else {
        object = new FsRestoreDirectory(hdr, this);
      }
      break;
    case S_IFREG:
      if (isWindowsCrossRestore(hdr->h_osType)) {
        object = new FsRestoreWindowsFile(hdr, this);
      } else if (ownerIsCacheDBRestore()) {
        object = new FsRestoreUnixCacheFile(hdr, this);
      } else if (solr) {
        object = CreateSolrDBRestoreFileObject(hdr);
      } else {
        object = new FsRestoreFile(hdr, this);
      }
      if (m_owner != nullptr && host()->GetMinHoleSize() > 0) {
        FsRestoreUnixObject::createHoles(1);
        FsRestoreUnixObject::setMinHoleSize(host()->GetMinHoleSize());
      }
      break;
    case S_IFLNK:
      applyLinkRule(hdr);
      object = new FsRestoreSymlink(hdr, this);
      break;
    default:
      KY_LOG(0, 0, "Invalid mode [%d] for file [%s]", static_cast<int>(fileClass), hdr->h_filename);
      throw ClExceptError(0x1700000F);
  }
  return object;
}

// ---- raw devices -----------------------------------------------------------------------------

namespace {

std::string parentOf(std::string path) {
  TrimRightSegment(path, "/");
  return path.empty() ? std::string("/") : path;
}

// Whether `path` is `root` or below it (as text; root without a trailing '/').
bool isWithin(const std::string& path, const std::string& root) {
  if (root.empty()) return false;
  if (root == "/") return true;
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

// `text` without trailing '/' (but "/" stays).
std::string withoutTrailingSlash(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The absolute path a link at `link` with `contents` leads to, "./" and "../" taken off as the
// walk does (no trailing '/').
std::string linkTargetOf(const std::string& link, std::string contents) {
  std::string dir = parentOf(link);
  for (;;) {
    if (contents.compare(0, 3, "../") == 0) {
      contents.erase(0, 3);
      dir = parentOf(dir);
    } else if (contents.compare(0, 2, "./") == 0) {
      contents.erase(0, 2);
    } else {
      break;
    }
  }
  if (!contents.empty() && contents[0] == '/') return withoutTrailingSlash(contents);
  return withoutTrailingSlash(dir == "/" ? "/" + contents : dir + "/" + contents);
}

// The contents of a link, read with growing buffers while the name is too long.
bool readLinkContents(const std::string& path, std::string& out) {
  std::vector<char> buffer(1024);
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (attempt > 0) buffer.assign(static_cast<std::size_t>(attempt) * 3 * 1024, '\0');
    const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size() - 2);
    if (n >= 0) {
      out.assign(buffer.data(), static_cast<std::size_t>(n));
      return true;
    }
    if (errno != ENAMETOOLONG) return false;
  }
  return false;
}

}  // namespace

FsRestoreObject* FsRestoreUnixObjectsFactory::createDeviceObject(QXFileHeader* hdr,
                                                                 unsigned long fileClass) {
  const short mode = static_cast<short>(fileClass);
  auto special = [&]() {
    FsRestoreObject* object = new FsRestoreSpecial(hdr, this);
    FsRestoreUnixObject::createHoles(0);
    return object;
  };
  if ((m_options & kOptDestinationGiven) == 0 ||
      (m_owner != nullptr && host()->restoreDataInRawDevice() == 0)) {
    KY_LOG(2, 0, "INFO: Raw Device File [%s] is being restored. mode=%hd", m_fileName.c_str(),
           mode);
    return special();
  }
  bool deviceFound = false;
  bool mayNotOverwrite = false;
  if (m_owner != nullptr && host()->restoreDataInRawDevice() == 1) {
    // The walk stays below the destination: a path is examined through the restored-path walk
    // (no link below the destination is followed on the way). A link below the destination
    // (a forged stream's, or one this restore made) and a link this restore made anywhere are
    // never followed, whatever they point to; a link outside it (the destination system's own)
    // is followed only to the item's own source path. A device outside the destination is
    // thus written only where the item's own path names it.
    const std::string root = withoutTrailingSlash(m_destDir != nullptr ? m_destDir : "");
    const std::string own = withoutTrailingSlash(hdr->h_filename);
    std::string path = withoutTrailingSlash(m_fileName);
    path += "/";
    int links = 0;
    for (;;) {
      if (path.find('/') == std::string::npos) break;
      TrimRightSegment(path, "/");
      if (path == "/" || path.empty()) break;
      if (!isWithin(path, root) && path != own) break;
      struct stat st;
      if (KyRestoreFs::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        deviceFound = true;
        m_fileName = path;
        if (host()->restoreRawDeviceAsFile() != 0) {
          if (m_options & kOptOverwrite) {
            KY_LOG(2, 0,
                   "INFO: Raw Device File [%s] is being restored as a Regular file; destRdev=%d "
                   "srcRdev=%d",
                   path.c_str(), static_cast<int>(st.st_rdev), static_cast<int>(hdr->h_rdev));
          } else {
            KY_LOG(0, 0,
                   "INFO: Raw Device File [%s] cannot be restored as a Regular file; destRdev=%d "
                   "srcRdev=%d",
                   path.c_str(), static_cast<int>(st.st_rdev), static_cast<int>(hdr->h_rdev));
            mayNotOverwrite = true;
          }
          break;
        }
        KY_LOG(2, 0, "INFO: Raw Device File [%s] is being restored; destRdev=%d srcRdev=%d",
               path.c_str(), static_cast<int>(st.st_rdev), static_cast<int>(hdr->h_rdev));
        hdr->h_rdev = static_cast<uint32_t>(st.st_rdev);
        host()->setRawDeviceFound();
        return special();
      }
      if (S_ISLNK(st.st_mode)) {
        KY_LOG(2, 0, "INFO: Link=[%s] to a Raw Device found.", path.c_str());
        if (isWithin(path, root) || KyRestoreFs::IsCreatedLink(st.st_dev, st.st_ino)) {
          KY_LOG(0, 0,
                 "INFO: Link=[%s] stands inside the destination [%s] or was made by this "
                 "restore: it is not followed",
                 path.c_str(), root.c_str());
          break;
        }
        if (links == 11) {
          KY_LOG(0, 0, "INFO: Link=[%s] May be a circular link", path.c_str());
          break;
        }
        ++links;
        std::string contents;
        if (!readLinkContents(path, contents)) break;
        KY_LOG(3, 0, "INFO: Link=[%s] Contents=[%s/]", path.c_str(), contents.c_str());
        const std::string target = linkTargetOf(path, contents);
        if (!isWithin(target, root) && target != own) {
          KY_LOG(0, 0,
                 "INFO: Link=[%s] leads to [%s], outside the destination [%s]: it is not followed",
                 path.c_str(), target.c_str(), root.c_str());
          break;
        }
        KY_LOG(3, 0, "INFO: Link Absolute Contents=[%s]", target.c_str());
        path = target + "/";
      }
    }
    if (host()->rawDeviceFound() != 0) return nullptr;
    if (host()->restoreRawDeviceAsFile() == 0) {
      KY_LOG(0, 0, "INFO: Destination Raw Device does not exist. [%s]",
             parentOf(m_fileName).c_str());
      throw ClExceptError(0x1700002D);
    }
  }
  if (m_owner != nullptr && host()->restoreRawDeviceAsFile() != 0) {
    if (deviceFound && mayNotOverwrite) throw ClExceptError(0x1700002D);
    KY_LOG(2, 0, "INFO: Contents of a Raw Device restored to a Regular File [%s]; mode=%hd",
           m_fileName.c_str(), mode);
    if (isWindowsCrossRestore(hdr->h_osType)) return new FsRestoreWindowsFile(hdr, this);
    return new FsRestoreFile(hdr, this);
  }
  KY_LOG(2, 0, "INFO:-> Raw Device File=[%s] is being Restored. mode=%hd", m_fileName.c_str(),
         mode);
  return special();
}

void FsRestoreUnixObjectsFactory::applyLinkRule(QXFileHeader* hdr) {
  if ((m_options & kOptDestinationGiven) == 0 || m_owner == nullptr ||
      host()->restoreDataInRawDevice() != 1 || host()->restoreRawDeviceAsFile() != 0) {
    return;
  }
  const std::string root = withoutTrailingSlash(m_destDir != nullptr ? m_destDir : "");
  std::string path = m_fileName;
  int outcome = 0;  // 1 device found, 2 device possible
  for (;;) {
    if (path.find('/') == std::string::npos) break;
    TrimRightSegment(path, "/");
    if (path == "/" || path.empty() || path == root || !isWithin(path, root)) break;
    struct stat st;
    if (KyRestoreFs::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
      outcome = 1;
      break;
    }
    if (S_ISLNK(st.st_mode)) {
      std::string contents;
      if (!readLinkContents(path, contents)) break;
      const std::string target = linkTargetOf(path, contents);
      // Nothing is created outside the destination, not even for a moment.
      if (!isWithin(target, root)) {
        KY_LOG(0, 0, "INFO: Link=[%s] leads to [%s], outside the destination: not probed",
               path.c_str(), target.c_str());
        outcome = 2;
        break;
      }
      // Whether the link leads to a folder that takes files: a new file under a private name
      // (never an existing one, never through a link at that name), removed at once.
      static unsigned long probes = 0;
      const std::string probe =
          target + "/.kyprobe." + std::to_string(::getpid()) + "." + std::to_string(++probes);
      const int fd = KyRestoreFs::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (fd < 0) {
        outcome = 2;
        break;
      }
      ::close(fd);
      (void)KyRestoreFs::unlink(probe.c_str());
    }
  }
  if (outcome == 0) return;
  // In place the link would go to its source path, outside the destination, replacing
  // whatever stands at that name: the item fails instead.
  if (outcome == 1) {
    KY_LOG(0, 0,
           "INFO: Link=[%s] to Raw Device File is not restored in place, outside the destination "
           "[%s]",
           hdr->h_filename, root.c_str());
  } else {
    KY_LOG(0, 0,
           "INFO: Link=[%s] possibly leading to a Raw Device File is not restored in place, "
           "outside the destination [%s]",
           hdr->h_filename, root.c_str());
  }
  throw ClExceptError(0x1700002D);
}

int FsRestoreUnixObjectsFactory::isReboot() const { return m_reboot; }

bool FsRestoreUnixObjectsFactory::getOpenSpecialFileFlag() { return m_openSpecialFileFlag != 0; }

std::string FsRestoreUnixObjectsFactory::getFilename() { return m_fileName; }

std::string FsRestoreUnixObjectsFactory::getFilenameA() { return m_fileNameA; }

bool FsRestoreUnixObjectsFactory::GetGUIFlagForTsolLLabelCheck() { return m_labelCheckFlag; }

bool FsRestoreUnixObjectsFactory::ShouldCreateRawDeviceOnRestore() { return m_createRawDevice; }

void FsRestoreUnixObjectsFactory::SetGUIFlagForTsolLLabelCheck() {
  m_labelCheckFlag = false;
  const long long jobId = ownerGetJobID();
  if (m_owner == nullptr || jobId == -1) {
    return;
  }
  bool value = false;
  if (FsRestoreJobOptions::taskOptionBoolean(jobId, 5, value, 76) == 1) {
    m_labelCheckFlag = !value;
  } else {
    KY_LOG(0, 0,
           "Could not get GUI option value indicating whether Trusted solaris label check "
           "is to be enforced or not.Would be enforced by default");
  }
}

// --- data handler pass-through ---

bool FsRestoreUnixObjectsFactory::isSpecialHandlingRequired() { return false; }

long long FsRestoreUnixObjectsFactory::writeToDataHandler(const int& handle, void** buffer,
                                                          long long& length) {
  if (m_dataHandler == nullptr) {
    return 0;
  }
  return m_dataHandler->writeToDataHandler(handle, buffer, length);
}

int FsRestoreUnixObjectsFactory::finalizeData(const int& handle, void** buffer, long long& length) {
  if (m_dataHandler == nullptr) {
    return 0;
  }
  const int rc = m_dataHandler->finalizeData(handle, buffer, length);
  if (rc < 0) {
    KY_LOG(-1, 0, "finalizeData failed, error=%d", rc);
  }
  return rc;
}

bool FsRestoreUnixObjectsFactory::finalizeFile(bool ok) {
  if (m_dataHandler == nullptr) {
    return ok;
  }
  return m_dataHandler->finalize(ok);
}

// --- exported helper ---

int insertIntoString(char* str, char* text, int pos) {
  const size_t insertLength = std::strlen(text);
  const size_t tailLength = std::strlen(str + pos) + 1;  // the terminator moves too
  std::memmove(str + pos + insertLength, str + pos, tailLength);
  // The terminator is already in place: only the inserted text is copied.
  std::memcpy(str + pos, text, insertLength);  // NOLINT(bugprone-not-null-terminated-result)
  return 1;
}
