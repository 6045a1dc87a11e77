// FsRestoreUnixObjectsFactory: construction, teardown, small accessors, the data-handler
// pass-through and the process-wide data of the factory.
#include "FsRestoreUnixObjectsFactory.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "ClExceptError.h"
#include "FSRestoreSolrDBFile.h"
#include "FclRestore.h"
#include "OracleRestoreHandler.h"
#include "foundation/CZuError.h"
#include "FSRRecords.h"
#include "FsRestoreJobOptions.h"
#include "PrxRestoreHandler.h"
#include "QXFileHeader.h"
#include "events/EvEvent.h"
#include "log/LogWriter.h"
#include "settings/KYPlatformInfo.h"

// The constructor turns this on from nPreserveOwnership in an impersonated restore and does not
// turn it off again, so it also holds for factories built later in the process.
bool g_preserveOwnership = false;
std::map<std::string, bool> g_dirMap;
std::map<std::string, fileRange_t> fileRangeMap;
fileRange_t fileRange;

// Defined with the session; an impersonated restore may keep the backed-up owners.
extern bool g_impersonated;

namespace {
constexpr const char* kAgentSection = "FileSystemAgent";
// 0x200000000000 is 1 shifted left by 45; createRestoreObject tests it in h_attributes.
constexpr unsigned long long kOracleElement = 0x200000000000ULL;  // attribute bit 45
}  // namespace

FsRestoreUnixObjectsFactory::FsRestoreUnixObjectsFactory(char* /*fileName*/, FSRSrcPath* table,
                                                         int count, char* destDir,
                                                         unsigned long options, FclRestore* owner)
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
      m_tableOrder(-1) {
  m_overwriteStubsOnly = false;
  m_restoreOnlyIfExists = false;
  m_doNotOverwrite = false;
  m_restoreDataNotStub = false;
  m_mappingFile[0] = '\0';
  // The owner must be in place before SetGUIFlagForTsolLLabelCheck runs below, since that method
  // returns early when m_owner is null.
  m_owner = owner;

  // The members built so far must go if a step below throws: the destructor does not run for a
  // half-built object.
  try {
    calculateMkdirLevel();

    m_currentMappedDest.clear();
    m_mappedItem = 0;

    if (ownerGetSiloJobFlag()) {
      // The nothrow form yields null on exhaustion, which is turned into a ClExceptError carrying
      // a restore code instead of a bad_alloc.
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
  // The setting counts only if it can be read and is not zero; a missing key leaves raw-device
  // creation off.
  if (settings.getNumber(kAgentSection, "nCreateRawDeviceOnRestore", &createRawDevice) &&
      createRawDevice != 0) {
    KY_LOG(0, 0, "Registry key 'nCreateRawDeviceOnRestore' is set in %s section of registry with "
                 "value %lu", kAgentSection, static_cast<unsigned long>(createRawDevice));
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
  // The data handler goes before the event because an Oracle handler was constructed with m_event.
  delete m_dataHandler;
  m_dataHandler = nullptr;
  delete m_event;
  m_event = nullptr;
}

// Prepares the item's names in a fixed order: data handler, actual file name, destination path,
// then the Solr step. Only a regular file of a Solr session goes on to
// CreateSolrDBRestoreFileObject; other items end with null and code 0x1700000F. The header is
// changed in place for an Oracle element, so the caller sees the new name afterwards.
FsRestoreObject* FsRestoreUnixObjectsFactory::createRestoreObject(QXFileHeader* hdr,
                                                                  unsigned long version) {
  // The restore-object classes are chosen elsewhere; here the item's destination is prepared as
  // the choice would prepare it, and no object is made: the status says why.
  setErrCode(0);
  // A handler belongs to one item. Dropping the previous one first, even when hdr is null, keeps
  // the pass-through methods below from sending this item's data to it.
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
    // Must come before preapreFileName, which is given h_filename as its source. snprintf cuts a
    // name that is too long for the field and still terminates it.
    std::snprintf(hdr->h_filename, sizeof hdr->h_filename, "%s",
                  m_dataHandler->getActualFileName().c_str());
    KY_LOG(2, 0, "Actual Filename is %s", hdr->h_filename);
  }
  setVersion(version);
  m_openSpecialFileFlag = 0;
  preapreFileName(hdr->h_filename, m_fileName, m_fileNameA, hdr);
  KY_LOG(3, 0, "F00 Filename is [%s][%s]", m_fileName.c_str(), m_fileNameA.c_str());

  const bool solr = m_owner != nullptr && (m_owner->IsSolrDBRestore() || m_owner->IsSolrCloudRestore());
  if (solr) {
    // Runs after the names are prepared; on failure the error is logged and the item gets no
    // object.
    const CZuError prepared = processSolrDBFileHeader(*hdr);
    if (prepared.IsError()) {
      KY_LOG_ERROR(0, " processSolrDBFileHeader Failed. Error : %s", prepared.AsString().c_str());
      return nullptr;
    }
    KY_LOG(0, 0, " Hdr File Name : %s, Solr File Name : %s", hdr->h_filename,
           m_fileNameA.c_str());
  }
  // The top four mode bits give the file type, and 0x8000 is a regular file: mode 0x81A4 (0100644)
  // masks to 0x8000, a directory's 0x41ED to 0x4000.
  const unsigned long fileClass = hdr->h_mode & 0xF000;
  // All four conditions must hold. A Solr session's directories and links, and items for which
  // isWindowsCrossRestore is true, fall through to the refusal below.
  if (solr && fileClass == 0x8000 && !isWindowsCrossRestore(hdr->h_osType) &&
      !ownerIsCacheDBRestore()) {
    return CreateSolrDBRestoreFileObject(hdr);
  }
  KY_LOG(2, 0, "No restore object for mode [%d] of file [%s]", static_cast<int>(fileClass),
         hdr->h_filename);
  setErrCode(0x1700000F);
  return nullptr;
}

int FsRestoreUnixObjectsFactory::isReboot() const { return m_reboot; }

bool FsRestoreUnixObjectsFactory::getOpenSpecialFileFlag() { return m_openSpecialFileFlag != 0; }

std::string FsRestoreUnixObjectsFactory::getFilename() { return m_fileName; }

std::string FsRestoreUnixObjectsFactory::getFilenameA() { return m_fileNameA; }

bool FsRestoreUnixObjectsFactory::GetGUIFlagForTsolLLabelCheck() { return m_labelCheckFlag; }

bool FsRestoreUnixObjectsFactory::ShouldCreateRawDeviceOnRestore() { return m_createRawDevice; }

// Starts from false and changes it only when the option was really read. Without an owner or with
// job id -1 no option is asked for.
void FsRestoreUnixObjectsFactory::SetGUIFlagForTsolLLabelCheck() {
  m_labelCheckFlag = false;
  const long long jobId = ownerGetJobID();
  if (m_owner == nullptr || jobId == -1) {
    return;
  }
  bool value = false;
  if (FsRestoreJobOptions::taskOptionBoolean(jobId, 5, value, 76) == 1) {
    // The option is stored inverted: a value of true gives a flag of false, and false gives true.
    // A return other than 1 leaves the flag at false.
    m_labelCheckFlag = !value;
  } else {
    KY_LOG(0, 0, "Could not get GUI option value indicating whether Trusted solaris label check "
                 "is to be enforced or not.Would be enforced by default");
  }
}

// --- data handler pass-through ---

bool FsRestoreUnixObjectsFactory::isSpecialHandlingRequired() { return false; }

// With no handler nothing is consumed: the result is 0, and buffer and length are left as they
// were.
long long FsRestoreUnixObjectsFactory::writeToDataHandler(const int& handle, void** buffer,
                                                          long long& length) {
  if (m_dataHandler == nullptr) {
    return 0;
  }
  return m_dataHandler->writeToDataHandler(handle, buffer, length);
}

// The handler's result is passed on unchanged; a negative one is also logged here. Having no
// handler counts as success with 0.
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

// Without a handler the caller's own verdict stands; with one, the handler receives that verdict
// and decides the result.
bool FsRestoreUnixObjectsFactory::finalizeFile(bool ok) {
  if (m_dataHandler == nullptr) {
    return ok;
  }
  return m_dataHandler->finalize(ok);
}

// --- exported helper ---

int insertIntoString(char* str, char* text, int pos) {
  // The caller's buffer must have room for both texts and one terminator, and pos must lie between
  // 0 and the length of str. Inserting "XY" into "abcd" at 2 first moves "cd" and its terminator
  // to offset 4, then fills offsets 2 and 3, giving "abXYcd".
  const size_t insertLength = std::strlen(text);
  const size_t tailLength = std::strlen(str + pos) + 1;  // the terminator moves too
  // Source and target can overlap, so memmove is needed, and the tail must move before the new
  // text overwrites it.
  std::memmove(str + pos + insertLength, str + pos, tailLength);
  // The terminator is already in place: only the inserted text is copied.
  std::memcpy(str + pos, text, insertLength);  // NOLINT(bugprone-not-null-terminated-result)
  return 1;
}
