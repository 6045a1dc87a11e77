// The companion's construction and destruction, its counter table, the seek-marker setting, the
// message-processor suspension and the endpoint sync objects.
#include "FclRestoreUNIX.h"

#include <cstdlib>
#include <iterator>
#include <new>

#include "CSyncRestorePathMapper.h"
#include "FclRestore.h"
#include "appsvc/FileShareAutoMount.h"
#include "appsvc/KYVSAgentlessRestoreToVM.h"
#include "auto_lock.h"
#include "foundation/CZuError.h"
#include "foundation/KyNamedMutex.h"
#include "log/LogWriter.h"
#include "settings/KYPlatformInfo.h"

namespace {
// Section and key of the seek-marker interval setting.
const char kSeekMarkerSection[] = "FileSystemAgent";
const char kSeekMarkerKey[] = "nSeekMarkerBatchSize";

// The counter table: name, kind (1 counts bytes too), flag, report id; row = slot.
const _rstrPerfCounterInfo kCounterRows[] = {
    {"recvRestMsgs", 0, false, 8033},     {"sendMsgToRestHead", 0, false, 8034},
    {"NetworkRead", 0, false, 8035},      {"sendMsgToFIR", 0, false, 8036},
    {"RecvData", 0, false, 8004},         {"RecvHole", 1, false, 8037},
    {"RecvEOF", 0, false, 8005},          {"Close AFile", 0, false, 8038},
    {"Hi Water", 0, false, 8039},         {"Lo Water", 0, false, 8040},
    {"Slot Wait", 0, false, 8041},        {"RestQue Msg Wait", 0, false, 8042},
    {"DiskWrite", 1, false, 8001},        {"Read recvRestMsgs", 1, true, 8043},
    {"Send sendMsgToFIR", 1, true, 8044}, {"readPipeline", 1, false, 8024},
    {"sendMsgToRestHead", 1, true, 8045}, {"Open File", 0, false, 8003},
    {"Seek Decision", 0, false, 8046},    {"Write Opt Hdr", 0, false, 8047},
};
}  // namespace

// The in-class initialisers have already set every other member, including a marker interval of
// 4096 and an allowance of 8192, so the setting read at the end only has to override them.
FclRestoreUNIX::FclRestoreUNIX(FclRestore* owner) : m_owner(owner) {
  fillPerfCounterTable();
  // The allocation below yields null instead of throwing when memory runs out, so code that uses
  // the batch must test the pointer, as the destructor does.
  m_pendingSeeks.count = 0;
  // One slot more than the capacity takes the entry that arrives while the batch is full.
  m_pendingSeeks.entries = new (std::nothrow) FSRSeekArchive[m_pendingSeeksCapacity + 1];
  resetDBRestoreFromMultiplexedBackup();
  setIsProxyHeaderEntry(true);
  readSeekMarkerSetting();
}

// Deletes what the raw pointers own; the session behind m_owner is left alone because it owns this
// object.
FclRestoreUNIX::~FclRestoreUNIX() {
  {
    auto_lock guard(&m_syncLockGuard, true);
    // A scan lock still held here is released before its object goes, all under the guard that
    // protects the pointer.
    if (m_syncScanLock) {
      m_syncScanLock->unlock();
      delete m_syncScanLock;
      m_syncScanLock = nullptr;
    }
  }
  delete m_syncPathMapper;
  m_syncPathMapper = nullptr;
  delete m_autoMountManager;
  m_autoMountManager = nullptr;
  if (m_pendingSeeks.entries) {
    // With capacity 16 the array has indexes 0 to 16, and the second test stops there even if the
    // count is larger. Entries from the count upwards are not visited, so whoever lowers the count
    // must deal with their link names first.
    for (uint32_t i = 0; i < m_pendingSeeks.count && i <= uint32_t(m_pendingSeeksCapacity); ++i) {
      std::free(m_pendingSeeks.entries[i].linkName);
      m_pendingSeeks.entries[i].linkName = nullptr;
    }
    delete[] m_pendingSeeks.entries;
    m_pendingSeeks.entries = nullptr;
  }
  // The restore-to-VM plug-in made its object; it is given back through its own operation.
  if (m_restoreToVM) {
    // The slot is a void pointer, so the cast has to name the type the plug-in stored.
    static_cast<KYVSAgentlessRestoreToVM*>(m_restoreToVM)->release();
    m_restoreToVM = nullptr;
  }
}

void FclRestoreUNIX::fillPerfCounterTable() {
  // Position is what identifies a counter, not its name: "sendMsgToRestHead" stands at slots 1 and
  // 16. Inserting a row in the middle would shift every later slot.
  m_perfCounterInfo.assign(std::begin(kCounterRows), std::end(kCounterRows));
}

void FclRestoreUNIX::readSeekMarkerSetting() {
  unsigned long value = 0;
  KYPlatformInfo settings;
  // A missing or zero value leaves both defaults in place.
  if (settings.getNumber(kSeekMarkerSection, kSeekMarkerKey, &value) && value != 0) {
    KY_LOG(0, 0, "Registry key %s exists in %s section with value %lu", kSeekMarkerKey,
           kSeekMarkerSection, value);
    // The counters are 32-bit: a value whose double does not fit keeps the largest that does.
    const unsigned long limit = 0x3FFFFFFF;
    // The limit is 1073741823, whose double, 2147483646, still fits an int.
    const int interval = static_cast<int>(value > limit ? limit : value);
    m_seekMarkerInterval = interval;
    // An interval of 1000 starts the allowance at 2000, and each RaiseSeeksAllowed then adds 1000.
    m_seeksAllowed = 2 * interval;
  }
  KY_LOG(0, 0, "Seek marker will be sent every %d msgs, Allowed=%d msgs",
         m_seekMarkerInterval.load(), m_seeksAllowed.load());
}

void FclRestoreUNIX::SuspendRestoreMessageProcessor(int reason) {
  KY_LOG(0, 0, "Suspending restore message processor, reason=%d", reason);
  // Reasons are bits, not a count: suspending twice with reason 1 leaves 1, and a single resume
  // clears it.
  m_suspendReasons |= reason;
}

void FclRestoreUNIX::ResumeRestoreMessageProcessor() {
  KY_LOG(0, 0, "Resumign restore message processor");
  m_suspendReasons = 0;
}

void FclRestoreUNIX::SetVallowSyncObjects(const std::string& guid, const std::string& path,
                                          const std::string& tag, bool lastFile) {
  m_vallowGuid = guid;
  m_vallowPath = path;
  m_vallowVersionTag = tag;
  m_vallowLastFile = lastFile;
  KY_LOG(3, 0, "Recived GUID=[%s], Path=[%s], VTag=[%s] %s", guid.c_str(), path.c_str(),
         tag.c_str(), lastFile ? "for LAST FILE" : "");
}

// Leaves the mode flags and the web folder id alone; afterwards EmptyVallowSyncRestoreObjects
// answers true in either mode.
void FclRestoreUNIX::ResetVallowObjects() {
  m_vallowGuid.clear();
  m_vallowPath.clear();
  m_vallowVersionTag.clear();
  m_vallowLastFile = false;
}

bool FclRestoreUNIX::EmptyVallowSyncRestoreObjects() const {
  // In this mode the path alone suffices: a path without GUID or tag counts as filled here, but as
  // empty below.
  if (m_vallowRestore) return m_vallowPath.empty();
  return m_vallowGuid.empty() || m_vallowPath.empty() || m_vallowVersionTag.empty();
}

std::string FclRestoreUNIX::GenerateVallowRestoreStagingPath(const std::string&) const {
  return std::string();
}

void FclRestoreUNIX::SetAutoMountOptions(const std::string& options) {
  m_autoMountOptions = options;
  if (m_autoMountManager) m_autoMountManager->setMountOptions(options);
}

void FclRestoreUNIX::SetSkipAddtoRestoreStatus(bool on) {
  // The flag being atomic is not enough: a value set while another thread has lent the flag its
  // own would be lost when that thread puts the old one back.
  auto_lock hold(&m_resultLock, true);
  m_skipAddToRestoreStatus = on;
}
