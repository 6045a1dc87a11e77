// The session's constructor and destructor, its process-wide data and its counter wrappers.
#include "FclRestore.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "FSRRecords.h"
#include "FclPerfCounters.h"
#include "FclRestoreMsg.h"
#include "FclRestoreUNIX.h"
#include "FsRestoreArchive.h"
#include "FsRestoreObject.h"
#include "FsRestoreObjectsFactory.h"
#include "FsRestoreRestart.h"
#include "FsRestoreStatistics.h"
#include "KyException.h"
#include "KySemaphore.h"
#include "SeekDecisionBase.h"
#include "archive/StoreResults.h"
#include "events/EvEvent.h"
#include "foundation/CZuError.h"
#include "foundation/KyThread.h"
#include "fs/KyLongPathHandler.h"
#include "hsm/QXHSM.h"
#include "jobs/KYJobClient.h"
#include "jobs/KYJobCtrlClient.h"
#include "log/LogWriter.h"
#include "messaging/RestoreArbiter.h"
#include "messaging/kysDatabuf_v2.h"

std::atomic<bool> FclRestore::suddenExitFlag{false};
std::atomic<bool> FclRestore::m_ignoreMsgsForRevert{false};
std::atomic<bool> FclRestore::m_mysqlIndexFetched{false};
std::string FclRestore::m_vtHostName;

struct passwd uPwd;
std::string uName;
bool g_impersonated = false;
uid_t uid_orig = 0;
gid_t gid_orig = 0;
std::vector<gid_t> uGroups;
std::vector<gid_t> groups_orig;
mode_t orig_mask = 0;
std::atomic<bool> g_bStubWithNoData{false};

subclientFiles::subclientFiles() : word0(0), word1(0) {
  subclientDir[0] = '\0';
  for (auto& field : text) field[0] = '\0';
}

FclRestore::FclRestore()
    : RestoreFactoryOwner(&m_factorySession, &m_objectSession),
      restoreDataInRawDev(0),
      restoreRawDevAsFile(0),
      rawDevFound(0),
      m_hsmObject(nullptr),
      m_hsmCtx(nullptr),
      m_msgQueue(nullptr),
      m_freeSlots(nullptr),
      m_queuedMsgs(nullptr),
      m_processThread(nullptr),
      m_readerThread(nullptr),
      m_readerRunning(0),
      m_processRunning(0),
      m_firNetwork(nullptr),
      m_restoreHeadSession(nullptr),
      m_archive(nullptr),
      m_factory(nullptr),
      m_restoreObject(nullptr),
      m_stats(nullptr),
      m_restoreItem(nullptr),
      m_restart(nullptr),
      m_storeResults(nullptr),
      m_curFileNum(0),
      m_restartFileNum(0),
      m_clientHostName(nullptr),
      m_jobResultsDir(nullptr),
      m_initData(nullptr),
      m_initDataVer2(nullptr),
      m_setParams(nullptr),
      m_srcPaths(nullptr),
      m_receiveTerminate(0),
      m_processTerminate(0),
      m_readTerminate(0),
      m_impersonating(0),
      m_progressSent(0),
      m_jobFailed(0),
      m_stopReceived(0),
      m_successOverride(0),
      m_partialSuccess(0),
      m_readErrorsInRow(0),
      m_dataPosition(0),
      m_itemSize(0),
      m_curChunkId(0),
      m_event(nullptr),
      m_jobCtrlClient(nullptr),
      m_minHoleSize(-1),
      m_crossMachineRestore(false),
      m_rstJobClient(nullptr),
      m_jobClientReady(0),
      m_arbiter(nullptr),
      m_restoreHeadLastUse(0),
      m_keepAliveInterval(1800),
      m_archiveOpen(0),
      m_failOnSeekFailure(0),
      m_caseSensitive(true),
      m_archFileAppType(0),
      m_rawResultsFile(nullptr),
      m_rawResultsMode(0),
      m_siloJob(false),
      m_hlRestoreObject(nullptr),
      m_nameFromPreHeader(false),
      m_aclsNotRestorable(false),
      m_docRestore(false),
      m_bIsFileCountable(true),
      m_stubsNotRestored(false),
      m_synthFullMode(0),
      m_removePartialFile(true),
      m_outstandingErrorReports(0),
      m_waitingForErrorReplies(false),
      m_errorReplyDeadline(0),
      m_headerCount(0),
      m_delayedOpen(false),
      m_savedOptHdrPos(0),
      m_savedOptHdrA(0),
      m_savedOptHdrB(0),
      m_proxyRestore(nullptr),
      m_proxyReporting(false),
      m_proxyClientDestination(false),
      m_destClientId(nullptr),
      m_seekDecision(nullptr),
      m_personalWorkstation(false),
      m_internal(nullptr) {
  std::memset(m_jobCtrlText, 0, sizeof m_jobCtrlText);
  std::memset(m_jobFailureReason, 0, sizeof m_jobFailureReason);

  // The filter driver decides the mode; the stub file-system package is asked only without it.
  QXHSMServiceHelper::setUseCache(true);
  bool driverOrFsdm = QXHSMServiceHelper::IsFSFDriverLoaded();
  if (!driverOrFsdm) driverOrFsdm = IsFSDMInstalled();
  const int hsmMode = driverOrFsdm ? 1 : 2;
  m_hsmCtx = new (std::nothrow) QXHSMLowLevelCtx(hsmMode);
  if (!m_hsmCtx) {
    throw KyException("FclRestore", "Failed to create DMR(QXHSMLowLevelCtx).", __FILE__, __LINE__,
                      -1);
  }

  m_fileHeader = QXFileHeader();
  std::memset(&m_preHeader, 0, sizeof m_preHeader);

  try {
    m_internal = new FclRestoreUNIX(this);
  } catch (...) {
    // The members built so far are destroyed by the unwinding; the context is not one of them.
    delete m_hsmCtx;
    m_hsmCtx = nullptr;
    throw;
  }

  g_bStubWithNoData = false;
  m_stubsNotRestored = false;
  m_synthFullMode = 0;
}

FclRestore::~FclRestore() {
  const bool threadsEnded = endThreads();
  // Whatever way the job ended, the restore user keeps no access to the temporary folder.
  UndoAclGrants(m_tempDirGrants);
  if (!threadsEnded) {
    // A thread stuck in a call that never returns (a write to a hung mount) still uses the
    // session's objects: they are left allocated rather than freed under it, and the host's
    // process can still end.
    KY_LOG_ERROR(logJobId(), "A session thread is still running; its resources are not freed");
    // Nor are the file threads waited for: one of them may be the call that never returns.
    m_fileHandover.abandonPool();
    return;
  }

  // A restore-to-virtual-machine staging folder is not removed here: only a folder that the
  // session itself created may be removed recursively, and this session creates none.

  delete m_freeSlots;
  m_freeSlots = nullptr;
  delete m_queuedMsgs;
  m_queuedMsgs = nullptr;

  if (m_initData) {
    std::free(m_initData->subclientName);
    std::free(m_initData->text13);
    std::free(m_initData->text14);
    std::free(m_initData->sourceMachine);
    std::free(m_initData->destMachine);
    std::free(m_initData->tag);
    std::free(m_initData->fileExtension);
    std::free(m_initData->reserved);
    delete m_initData;
    m_initData = nullptr;
  }

  std::free(m_clientHostName);
  m_clientHostName = nullptr;
  std::free(m_jobResultsDir);
  m_jobResultsDir = nullptr;
  if (m_setParams) {
    std::free(m_setParams->destination);
    m_setParams->destination = nullptr;
  }

  if (m_restoreObject) {
    // Still open here, the item never got its end of file (finalize closes one it ended).
    if (m_restoreObjectOpen) m_restoreObject->markIncomplete();
    m_restoreObject->closeObject();
    endItemObject();
  }

  if (m_msgQueue) {
    // Messages still queued are not delivered; their storage is returned all the same.
    while (!m_msgQueue->empty()) {
      FclRestoreMsg* entry = m_msgQueue->front();
      m_msgQueue->pop();
      freeQueueEntry(entry);
    }
    delete m_msgQueue;
    m_msgQueue = nullptr;
  }

  delete m_stats;
  m_stats = nullptr;
  if (m_restoreItem) {
    delete[] m_restoreItem->name;
    delete m_restoreItem;
    m_restoreItem = nullptr;
  }
  delete m_storeResults;
  m_storeResults = nullptr;
  delete m_factory;
  m_factory = nullptr;
  delete m_archive;
  m_archive = nullptr;
  delete m_jobCtrlClient;
  m_jobCtrlClient = nullptr;
  delete m_restart;
  m_restart = nullptr;
  delete m_setParams;
  m_setParams = nullptr;
  delete m_initDataVer2;
  m_initDataVer2 = nullptr;
  delete m_event;
  m_event = nullptr;
  delete m_arbiter;
  m_arbiter = nullptr;
  delete m_processThread;
  m_processThread = nullptr;
  delete m_readerThread;
  m_readerThread = nullptr;
  delete m_rstJobClient;
  m_rstJobClient = nullptr;
  delete m_hsmCtx;
  m_hsmCtx = nullptr;

  KyLongPathHandler::ReleaseHandler();

  delete m_seekDecision;
  m_seekDecision = nullptr;
  delete m_internal;
  m_internal = nullptr;

  if (m_rawResultsFile) {
    std::fflush(m_rawResultsFile);
    std::fclose(m_rawResultsFile);
    m_rawResultsFile = nullptr;
  }
}

unsigned long long FclRestore::logJobId() const {
  return m_initData ? static_cast<unsigned long long>(m_initData->jobId) : 0;
}

bool FclRestore::joinThread(KyThread* thread, unsigned long milliseconds) {
  if (!thread) return true;
  // Every wait of a session thread is bounded, so it sees its terminate flag within a second or
  // so; waiting in slices keeps a trace in the log should one not.
  const unsigned long sliceMs = 1000;
  unsigned long waited = 0;
  for (;;) {
    const unsigned long slice = std::min(sliceMs, milliseconds - waited);
    if (thread->join(slice)) return true;
    waited += slice;
    if (waited >= milliseconds) {
      KY_LOG_ERROR(0, "A session thread did not end within %lu ms", milliseconds);
      return false;
    }
    if ((waited / sliceMs) % 10 == 0) KY_LOG(0, 0, "Still waiting for a session thread to end");
  }
}

bool FclRestore::endThreads() {
  m_readTerminate = 1;
  m_processTerminate = 1;
  m_receiveTerminate = 1;
  // The process thread first, as at the end of the receive loop: while it runs it could still
  // start a reader after the reader was joined.
  const bool processEnded = joinThread(m_processThread, KyThread::kDestroyWaitMs);
  // Asked again: the process thread may have enabled a reader it launched before it ended.
  m_readTerminate = 1;
  const bool readerEnded = joinThread(m_readerThread, KyThread::kDestroyWaitMs);
  return processEnded && readerEnded;
}

void FclRestore::initPerfCounters(EvEvent* event) {
  FclPerfCounters(&m_perfCounter).initPerfCounters(event, m_internal->GetRestrePerfCounterInfo());
}

void FclRestore::StartPerfCounter(const char* tag, int index) {
  FclPerfCounters(&m_perfCounter).StartPerfCounter(tag, index);
}

void FclRestore::StopPerfCounter(const char* tag, int index, unsigned long long amount) {
  FclPerfCounters(&m_perfCounter).StopPerfCounter(tag, index, amount);
}

void FclRestore::CancelPerfCounter(const char* tag, int index) {
  FclPerfCounters(&m_perfCounter).CancelPerfCounter(tag, index);
}

void FclRestore::ResetPerfCounters(const char* tag, const char* text, long long value) {
  FclPerfCounters(&m_perfCounter).ResetPerfCounters(tag, text, value);
}

void FclRestore::StopPerfCounters(const char* tag, const char* text, bool a, bool b,
                                  long long value) {
  FclPerfCounters(&m_perfCounter).StopPerfCounters(tag, text, a, b, value);
}

RestoreArbiter* FclRestore::newArbiter() {
  // The arbiter only reads the three flags on the process thread; they are lock-free atomics of
  // an int's size, so their addresses are those of the ints it expects.
  static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free,
                "the arbiter reads the flags as plain ints");
  return new (std::nothrow)
      RestoreArbiter(reinterpret_cast<int*>(&m_jobFailed), reinterpret_cast<int*>(&m_stopReceived),
                     reinterpret_cast<int*>(&m_processTerminate));
}

int FclRestore::setUpForTest(CKyNetwork* controller, CKyNetwork* restoreHead,
                             bool startProcessThread) {
  m_firNetwork = controller;
  m_restoreHeadSession = restoreHead;
  if (!m_event) m_event = new EvEvent();
  if (!m_jobCtrlClient) m_jobCtrlClient = new KYJobCtrlClient(0);
  if (!m_rstJobClient) m_rstJobClient = new KYRstJobClient();
  initPerfCounters(m_event);
  if (!m_arbiter) m_arbiter = newArbiter();
  if (!m_freeSlots) m_freeSlots = new KySemaphore(256);
  if (!m_queuedMsgs) m_queuedMsgs = new KySemaphore(0);
  if (!m_msgQueue) m_msgQueue = new std::queue<FclRestoreMsg*>();
  if (!m_arbiter) return 0;
  if (startProcessThread) return launchProcessRestoreMsgsThread(processRestoreMsgsStatic);
  return 1;
}
