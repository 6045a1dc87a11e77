// Initialisation: the session's clients, queue and process thread, the init-data exchange with
// the controller and the success or failure reply. Everything here runs on the host thread,
// before the receive loop exists; the process thread starts near the end and idles until the
// host starts the receive loop.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/shared_ptr.hpp>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <queue>
#include <string>

#include "FSRMessageTypes.h"
#include "FSRRecords.h"
#include "FclAppTypes.h"
#include "FclPerfCounters.h"
#include "FclRestore.h"
#include "FclRestoreCodes.h"
#include "FclRestoreMsg.h"
#include "FclRestoreUNIX.h"
#include "FsRestoreArchive.h"
#include "FsRestoreStatistics.h"
#include "KySemaphore.h"
#include "events/EvEvent.h"
#include "foundation/CZuError.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/KyPwEnt.h"
#include "fs/CZuDirectory.h"
#include "fs/ScopedFd.h"
#include "jobs/KYJobClient.h"
#include "jobs/KYJobCtrlClient.h"
#include "log/LogWriter.h"
#include "messaging/CKyNetwork.h"
#include "messaging/KYSMessageNames.h"
#include "messaging/RestoreArbiter.h"
#include "messaging/kysDatabuf_v2.h"
#include "options/EvTask.h"
#include "options/SchedularInterfaceNet.h"
#include "settings/KYGlobalParam.h"
#include "settings/KYPI_FileSystemAgent.h"
#include "settings/KYPI_Focus.h"
#include "settings/KYPI_Helvane.h"
#include "settings/KYPI_Vantor.h"
#include "settings/KYPlatformInfo.h"

namespace {

// Each start-up step runs in a fixed order and returns false on failure, which ends the sequence.
// The early steps build the event, clients, semaphores and empty records that later steps use
// without checking. The first message from the controller then supplies the job id and application
// type, and from there the steps are chosen by type: user checks, access grants, a scan lock, task
// options. Failure helpers shared by the steps raise events, set pending causes and store a reason
// in the session. Whatever the outcome, one success or failure message goes back to the
// controller.
const char kInitTag[] = "FclRestore::initialize";

// Events, pending causes and their reasons of the failure exits.

const char kReasonNoMemory[] = "Restore: Insufficient memory for process execution.";
// Stored when the job client object cannot be allocated. The nearly identical text below is for an
// object that exists but whose init call fails.
const char kReasonNoJobObject[] =
    "Restore: Job Client initializtion failure. Possible causes: Service down on Client and/or "
    "Divuzizi, lost network connectivity to Divuzizi, out of process memory or handles or "
    "corrupted install.";
const char kReasonJobInit[] =
    "Restore: Job Client initialization failure. Possible causes: Service down on Client and/or "
    "Divuzizi, lost network connectivity to Divuzizi, out of process memory or handles or "
    "corrupted install.";
const char kReasonSemaphore[] =
    "Restore: Initialization failed to create a semaphore. Possible causes: insufficient system "
    "resources.";
const char kReasonAgentDirectory[] =
    "Restore: Error obtaining filesystem agent directory. Possible corrupted install. Check TCP/IP "
    "network settings.";
const char kReasonWrongParameters[] =
    "Restore: Wrong parameters for the job. Possible mismatched version of Bravane or corrupted "
    "install.";
// The user name is not part of this text; checkRestoreUser adds it to the event and the pending
// cause instead.
const char kReasonImpersonate[] = "Restore: Error impersonating as user. ";
const char kReasonThread[] =
    "Restore: Initialization failed to create a thread. Possible cause: Insufficient system "
    "resources.";

// Job and task options read here.
constexpr unsigned int kOptDocumentumDocView = 0x63484843;
constexpr unsigned int kOptDeleteFilesBeforeRestore = 0x1438F83A;
constexpr int kTaskOptSeekFailuresCategory = 7;
constexpr int kTaskOptSeekFailuresNumber = 27;

// Queue bound and platform types of the job-control client.
constexpr int kQueueSlots = 256;
constexpr int kPlatformClient = 4;
constexpr int kPlatformStorageServer = 2;
// Hole sizes are whole multiples of this.
constexpr int kHoleGranule = 1024;
// Keep-alive minutes when the setting is absent or 0.
constexpr long long kDefaultKeepAliveMinutes = 30;
// Progress interval when the application type has none.
constexpr int kDefaultProgressSeconds = 300;

// Decides whether the restore user is checked before anything else is set up for that user. Type
// 64 can also count as a database type, so with the Greenplum option set it passes through both
// checkRestoreUser and readDatabaseRestoreUser.
bool isUnixFileSystemType(unsigned long type) {
  switch (type) {
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
    case 29:
    case 36:
    case 40:
    case 48:
    case 63:
    case 64:
    case 74:
    case 134:
      return true;
    default:
      return false;
  }
}

// Type 104 counts as a database whatever kyIsDatabaseAppType says, while type 64 does so through
// this function's own test only when the Greenplum option is not 0.
bool isDatabaseType(unsigned long type, int greenplumOption) {
  return kyIsDatabaseAppType(type) || type == 104 || (type == 64 && greenplumOption != 0);
}

// atoi without its undefined overflow: an optional sign and the leading digits, saturated to the
// range of int; 0 when no digit leads.
int leadingInt(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  // The value is gathered in a type wider than int, and the loop stops as soon as it passes
  // INT_MAX + 1, so it cannot overflow however many digits follow. That one extra step is kept
  // because INT_MIN has no positive counterpart in int. "-12x" gives -12, "99999999999" gives
  // INT_MAX and "-99999999999" gives INT_MIN.
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > static_cast<long long>(INT_MAX) + 1) {
      value = static_cast<long long>(INT_MAX) + 1;
      break;
    }
  }
  if (negative) return value > INT_MAX ? INT_MIN : static_cast<int>(-value);
  return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

// A setting that cannot be read and one that is present but empty look the same to the caller,
// both giving an empty string. The clear drops whatever a failed read may have left in the value.
std::string setting(const char* section, const char* key) {
  std::string value;
  if (!KYPlatformInfo().getString(section, key, value)) value.clear();
  return value;
}

// Works on the text alone and does not touch the file system. "/a/b" gives "/a", "/a" gives "/",
// and a name without a slash gives an empty string. A trailing slash counts as a separator, so
// "/a/b/" gives "/a/b".
std::string parentOf(const std::string& path) {
  const std::string::size_type slash = path.find_last_of('/');
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// ---- Failure exits --------------------------------------------------------------------------

namespace {

// Hands the reason to failJob with code 0. Ending the initialisation is still up to the calling
// step, which has to return false itself; initJobClients calls this and carries on.
void storeReason(FclRestore& s, const char* reason) {
  s.failJob(reason, 0, FclRestore::JobStop::ByCaller);
}

// A pending cause is set only while the restore job client is ready.
template <class... Args>
void pendingCause(FclRestore& s, unsigned int id, Args... args) {
  // The ready flag is set in initJobClients, after the init data has arrived. A step that fails
  // before then still raises its event and stores its reason, but sets no pending cause.
  if (!s.m_jobClientReady || !s.m_rstJobClient) return;
  // Streams the arguments one by one into the client before the cause is set. A braced list is
  // evaluated from left to right, so they arrive in the order given, and the leading 0 keeps the
  // array from being empty when there are no arguments.
  int unused[] = {0, ((*s.m_rstJobClient << args), 0)...};
  (void)unused;
  s.m_rstJobClient->setPendingCause(id, nullptr, false, 300, 0, 0, 0, false, 0, 0, 0, 0);
}

template <class... Args>
void criticalEvent(FclRestore& s, unsigned int id, Args... args) {
  // The event object is itself allocated during initialisation and may be missing, in which case
  // nothing is raised.
  if (!s.m_event) return;
  int unused[] = {0, ((*s.m_event << args), 0)...};
  (void)unused;
  s.m_event->CriticalEvent(id, 0, 0);
}

// An object or a copy that cannot be made fails the initialisation as any allocation does:
// logged, raised, set as the pending cause and stored as the reason. Always false.
bool allocationFailed(FclRestore& s, const char* what) {
  // The job id comes from the init data, so a failure before that message is logged without the
  // real id.
  KY_LOG_ERROR(s.logJobId(), "%s", what);
  criticalEvent(s, kErrAllocation);
  pendingCause(s, kErrAllocation);
  storeReason(s, kReasonNoMemory);
  return false;
}

// The platform type the job-control client is initialised with: the client's, or the storage
// server's when only that platform is installed.
int jobControlPlatformType() {
  int platformType = kPlatformClient;  // also when neither platform is installed
  // The client platform is asked about first and wins when both are installed. A result of 0 from
  // invalidKYPlatform means the platform is present.
  if (KYPI_Helvane().invalidKYPlatform() == 0) {
    platformType = kPlatformClient;
  } else if (KYPI_Vantor().invalidKYPlatform() == 0) {
    platformType = kPlatformStorageServer;
  }
  return platformType;
}

// The job's restore task, whose options some steps read; an error is logged and gives null.
boost::shared_ptr<EvRstTask> restoreTask(FclRestoreUNIX& internal, long long jobId,
                                         unsigned long long job) {
  boost::shared_ptr<EvRstTask> task;
  CZuError got = internal.getRestoreTaskObject(jobId, task, false);
  if (got.IsError()) {
    KY_LOG_ERROR(job, "%s", got.AsString().c_str());
    // Callers test only for null, so anything the call filled in before reporting its error has to
    // be dropped here.
    task.reset();
  }
  return task;
}

}  // namespace

// The reply is sent on both outcomes, after the last step has run, so the controller is not told
// of success while a step can still fail. Returns 1 on success and 0 on failure.
int FclRestore::initialize(CKyNetwork* controller, char* text, char*) {
  const int result = initialize2(controller, text, nullptr);
  sendInitResult(result);
  return result ? 1 : 0;
}

void FclRestore::sendInitResult(int ok) {
  if (ok) {
    sendMsgToFIR(FSR_MSG_SUCCESS);
    return;
  }
  sendMsgToFIR(FSR_MSG_FAILURE);
  KY_LOG(2, logJobId(), "Sent message %s", KYS_FileSystemRestore_PM_STRING(FSR_MSG_FAILURE));
}

// Each step below returns false (or 0) when the initialisation fails, having logged, raised and
// stored what its failure calls for; what was built stays for the destructor.
int FclRestore::initialize2(CKyNetwork* controller, char* text, char* extra) {
  {
    // Clears the reason under its lock. The inner block releases the lock before the steps below,
    // which store reasons of their own through failJob.
    KyMutexHold hold(m_failureLock);
    m_jobFailureReason[0] = '\0';
  }
  // The connection is kept before any step runs because receiveInitData reads from it. The caller
  // may pass null; that step then reports it as a failed receive.
  m_firNetwork = controller;
  // Copied because both job clients are initialised with this text later, after the init data has
  // arrived. A null text becomes an empty string and a longer one is cut to the size of the
  // buffer.
  std::snprintf(m_jobCtrlText, sizeof m_jobCtrlText, "%s", text ? text : "");

  if (!createInitClients()) return 0;
  readMinimumHoleSize();
  if (!createJobClientAndQueueSemaphores()) return 0;
  const int platformType = jobControlPlatformType();
  if (!takeClientAndJobResultsDirectory()) return 0;
  if (!createSessionRecords()) return 0;
  // Everything below depends on this step: the job id, the application type, the file count and
  // the sequence number all come from the record it fills.
  if (!receiveInitData()) return 0;

  const long long jobId = m_initData->jobId;
  initJobClients(jobId, platformType, extra);
  readSeekFailurePolicy(jobId);
  const unsigned long appType = getAppType();
  const bool unixFileSystem = isUnixFileSystemType(appType);
  KY_LOG(2, logJobId(), "appType %lu isEZUnixAppType %d", appType, unixFileSystem ? 1 : 0);
  if (m_initData->tag && std::strcmp(m_initData->tag, "for clrestore file extension") == 0) {
    KY_LOG(0, logJobId(), "Restore file name extension provided [%s]",
           m_initData->fileExtension ? m_initData->fileExtension : "");
  }
  if (unixFileSystem && !checkRestoreUser()) return 0;
  // Comes after checkRestoreUser so that access is opened only once the user has been accepted. It
  // is not tied to the file system types: the flag alone decides.
  if (g_impersonated) grantRestoreUserAccess();
  if (IsSyncRestore() && !takeSyncScanLock()) return 0;
  // Has to run before readProgressInterval, which uses the statistics object without checking it.
  if (!createReaderStatisticsAndItem()) return 0;
  if (isDatabaseType(appType, getGreenplumRestoreOption()) && !readDatabaseRestoreUser(jobId)) {
    return 0;
  }
  // Progress is timed by the application type, with 1028 timed as 75.
  const unsigned long progressAppType = appType == 1028 ? 75 : appType;
  if (appType == 128 && !readDocumentumOption(jobId)) return 0;
  readProgressInterval(progressAppType);
  readKeepAliveInterval();
  // Started this late so that the reader, statistics and restore item already exist when the
  // thread comes to life. The one step after it can still fail, and then the thread is already
  // running.
  if (!startProcessThread()) return 0;
  if (!readDeleteFilesBeforeRestore(jobId)) return 0;
  return 1;
}

bool FclRestore::createInitClients() {
  m_event = new (std::nothrow) EvEvent();
  m_jobCtrlClient = new (std::nothrow) KYJobCtrlClient(0);
  m_arbiter = newArbiter();
  // Tested on its own, ahead of the other two, because the performance counters are initialised
  // with the event and the failure exits report through it.
  if (!m_event) return false;
  initPerfCounters(m_event);
  if (!m_jobCtrlClient || !m_arbiter) {
    KY_LOG_ERROR(0, "Could not alloc memory");
    criticalEvent(*this, kErrNoMemory);
    storeReason(*this, kReasonNoMemory);
    return false;
  }
  return true;
}

void FclRestore::readMinimumHoleSize() {
  // Minimum hole size: flat (-1) unless the setting asks for holes from some size on, which is
  // then a whole number of granules.
  const std::string runLengths = setting("Pranix", "OptimizeRunLengths");
  // An unset value means -1, which is flat. Text that does not start with a number reads as 0 and
  // so asks for holes, at the smallest size.
  long long holeSize = runLengths.empty() ? -1 : leadingInt(runLengths);
  if (holeSize < 0) {
    KY_LOG(0, 0, "Restoring PL_HOLE buffers flat");
  } else {
    if (holeSize < kHoleGranule) holeSize = kHoleGranule;
    // Rounds up to the next multiple of 1024: a setting of 5000 becomes 5120, and 1 has already
    // been raised to 1024. The sum is done in long long, since rounding up a value near INT_MAX
    // passes the range of int.
    holeSize = (holeSize + kHoleGranule - 1) / kHoleGranule * kHoleGranule;
    // INT_MAX itself rounds up to 2147483648, which int cannot hold, so the size falls back to the
    // largest multiple that fits, 2147482624.
    if (holeSize > INT_MAX) holeSize = INT_MAX / kHoleGranule * kHoleGranule;
    KY_LOG(0, 0, "Restoring PL_HOLE buffers as holes if they larger than or equal to %d bytes",
           static_cast<int>(holeSize));
  }
  // Not final: OnMsgInitData sets this back to -1 for a Hadoop restore, so this step has to run
  // before the init data is received.
  m_minHoleSize = static_cast<int>(holeSize);
}

bool FclRestore::createJobClientAndQueueSemaphores() {
  m_rstJobClient = new (std::nothrow) KYRstJobClient();
  if (!m_rstJobClient) {
    KY_LOG_ERROR(0, "Can't initialize job object.");
    storeReason(*this, kReasonNoJobObject);
    return false;
  }

  // The counts describe an empty queue, with 256 free slots and no queued message. The constructor
  // may throw a text as well as fail to allocate; in both cases at least one pointer is left null,
  // which the test below relies on.
  try {
    m_freeSlots = new (std::nothrow) KySemaphore(kQueueSlots);
    m_queuedMsgs = new (std::nothrow) KySemaphore(0);
  } catch (const char* why) {
    KY_LOG_ERROR(0, "%s", why);
  }
  if (!m_freeSlots || !m_queuedMsgs) {
    const int error = errno;
    KY_LOG_ERROR(0, "Error [%d] while creating semaphore", error);
    criticalEvent(*this, kEvSemaphore, error);
    storeReason(*this, kReasonSemaphore);
    return false;
  }
  return true;
}

bool FclRestore::takeClientAndJobResultsDirectory() {
  // Shared by both branches, which differ only in how the client name is found. A client without
  // the file system agent is no error: the function returns true and leaves the directory as it
  // was, which is why grantRestoreUserAccess tests it for null.
  auto takeJobResultsDirectory = [this](const std::string& client) {
    if (KYPI_FileSystemAgent::invalidApplicationAgentType(client) != 0) return true;
    const std::string dir = KYPI_FileSystemAgent::getJobResultsDirectory(client);
    if (dir.empty()) {
      KY_LOG_ERROR(0, "Could not get the job-results directory of client [%s]: %s", client.c_str(),
                   KYPI_PlatformBase::getLastErrorText().c_str());
      criticalEvent(*this, kEvAgentDirectory);
      storeReason(*this, kReasonAgentDirectory);
      return false;
    }
    // The member owns a malloc-style copy, so the old one is released with free and the new one
    // made with strdup.
    std::free(m_jobResultsDir);
    m_jobResultsDir = ::strdup(dir.c_str());
    return m_jobResultsDir != nullptr ||
           allocationFailed(*this, "Could not alloc memory for the job-results path");
  };
  // A host name is honoured only in synthetic full mode and only if it is not empty. In all other
  // cases the name is taken from the current focus and replaces whatever the member held.
  if (m_synthFullMode == 0 || !m_clientHostName || m_clientHostName[0] == '\0') {
    std::free(m_clientHostName);
    m_clientHostName = ::strdup(KYPI_Focus::getFocusClientName(true).c_str());
    if (!m_clientHostName) {
      return allocationFailed(*this, "Could not alloc memory for the client name");
    }
    if (!takeJobResultsDirectory(m_clientHostName)) return false;
  } else {
    KY_LOG(0, 0, "Client host name given: [%s]", m_clientHostName);
    KYPlatformInfo info;
    if (!info.setFocus(KYPI_Focus::getFocus())) {
      KY_LOG_ERROR(0, "Failed kypi.setFocus for vmname [%s].", m_clientHostName);
      return false;
    }
    // The directory lookup needs a client name, not a host name, so the given host name is
    // translated first. An empty result ends the initialisation.
    m_clientName = info.getClientNameFromHostName(m_clientHostName);
    if (m_clientName.empty()) {
      KY_LOG_ERROR(0, "Cannot get client name using Host Name %s", m_clientHostName);
      return false;
    }
    if (!takeJobResultsDirectory(m_clientName)) return false;
  }
  return true;
}

bool FclRestore::createSessionRecords() {
  // Records that already exist are kept. Both must be in place before the init data arrives,
  // because OnMsgInitData refuses to run without the first and reads its option bits from the
  // second.
  if (!m_initData) m_initData = new (std::nothrow) FSRInitData();
  if (!m_initData) {
    KY_LOG_ERROR(0, "Could not alloc memory for FSRInitData struct");
    criticalEvent(*this, kErrNoMemory);
    storeReason(*this, kReasonNoMemory);
    return false;
  }
  if (!m_setParams) m_setParams = new (std::nothrow) FSRSetParams();
  if (!m_setParams) {
    KY_LOG_ERROR(0, "Could not alloc memory for FSRSetParams struct");
    criticalEvent(*this, kErrNoMemory);
    storeReason(*this, kReasonNoMemory);
    return false;
  }
  return true;
}

bool FclRestore::receiveInitData() {
  // The first message must be the init data. The decoded record lives in the lent local record
  // (or the layer's storage) until it is returned to the connection.
  FSRInitData local;
  kysDatabuf_v2 buffer;
  // Lends the stack record to the buffer as decoding space. It must outlive the buffer's use, so
  // nothing may keep a pointer into it after this method returns; OnMsgInitData therefore copies
  // each text.
  buffer.setExternalBuffer(reinterpret_cast<char*>(&local), sizeof local);
  FclPerfScope receiveTime(*this, kInitTag, 0);
  FclPerfScope receiveBytes(*this, kInitTag, 13);
  unsigned long type = 0;
  bool retry = false;
  // A missing connection is turned into an ordinary error value, so that it takes the same exit as
  // a failed receive.
  CZuError received = m_firNetwork
                          ? m_firNetwork->ReceiveXDRMessage(&type, &buffer, nullptr, 0, -1, retry)
                          : CZuError(-1, KY_CODE_LOCATION, "no controller connection");
  if (received.IsError()) {
    // With nothing received, both measurements are dropped instead of being recorded as zero. A
    // message of the wrong type is recorded, with a count of 0.
    receiveTime.cancel();
    receiveBytes.cancel();
    KY_LOG_ERROR(0, "Receive for FSR_MSG_INIT_DATA message failed (ret [%s])",
                 received.AsString().c_str());
    criticalEvent(*this, kEvWrongParameters, type, FSR_MSG_INIT_DATA);
    storeReason(*this, kReasonWrongParameters);
    return false;
  }
  if (type != FSR_MSG_INIT_DATA) {
    receiveTime.stop(0);
    receiveBytes.stop(0);
    // The message goes back to the connection before its type is judged, so both exits below are
    // covered. Only the type, held in a local variable, is used afterwards.
    m_firNetwork->FreeReceivedMessage(type, &buffer);
    // A stop request is a regular end, not a fault: no event is raised and no reason stored. The
    // result is still false, so the controller gets the failure reply.
    if (type == FSR_MSG_STOP) {
      KY_LOG(0, 0, "Restore stops during initializations");
      return false;
    }
    KY_LOG_ERROR(0, "Received message [%lu] = [%s] instead of FSR_MSG_INIT_DATA", type,
                 KYS_FileSystemRestore_PM_STRING(type));
    criticalEvent(*this, kEvWrongParameters, type, FSR_MSG_INIT_DATA);
    storeReason(*this, kReasonWrongParameters);
    return false;
  }
  receiveTime.stop(0);
  receiveBytes.stop(buffer.getValidLen());
  KY_LOG(2, 0, "Received message %s", KYS_FileSystemRestore_PM_STRING(type));
  // A message shorter than the record would be read past its end, so it is treated as having no
  // record and fails the step.
  FSRInitData* record = buffer.getValidLen() >= sizeof(FSRInitData)
                            ? reinterpret_cast<FSRInitData*>(buffer.getDataBuffer())
                            : nullptr;
  const bool applied = record != nullptr && OnMsgInitData(record);
  // Must follow OnMsgInitData, which reads the texts the record points to. After this call the
  // record can no longer be used, whether or not it was applied.
  m_firNetwork->FreeReceivedMessage(type, &buffer);
  if (!applied) return false;
  return true;
}

void FclRestore::initJobClients(long long jobId, int platformType, char* extra) {
  const unsigned long long job = logJobId();
  m_event->setJobId(static_cast<unsigned long long>(jobId));

  // A failure here is logged and nothing more; the method returns no result, so the remaining
  // steps run either way.
  if (!m_jobCtrlClient->Init2(static_cast<unsigned long long>(jobId), m_jobCtrlText,
                              m_synthFullMode ? 7 : 4, platformType, extra, nullptr)) {
    if (m_synthFullMode) {
      KY_LOG_ERROR(job,
                   "Cannot initialize job control object in non control monitor mode for multi "
                   "stram synth full job");
    } else {
      KY_LOG_ERROR(job, "Could not initialize job control object");
    }
  }

  if (m_rstJobClient->init(m_jobCtrlText, static_cast<unsigned long long>(jobId), 4, false,
                           nullptr)) {
    // From here on pendingCause has an effect, which is why this step comes before those that set
    // causes.
    m_jobClientReady = 1;
  } else {
    // The restore goes on; pending causes can then not be set.
    KY_LOG_ERROR(job, "Could not initialize job object.");
    storeReason(*this, kReasonJobInit);
  }
}

void FclRestore::readSeekFailurePolicy(long long jobId) {
  const unsigned long long job = logJobId();
  bool continueOnSeekFailure = false;
  // If the option cannot be read, the policy the session already has stays in force.
  if (SchedularInterfaceNet().GetTaskOptionBoolean(
          jobId, kTaskOptSeekFailuresCategory, continueOnSeekFailure, kTaskOptSeekFailuresNumber)) {
    if (continueOnSeekFailure) {
      m_failOnSeekFailure = 0;
      KY_LOG(0, job, "Restore would not fail if seek failures happen.");
    } else {
      m_failOnSeekFailure = 1;
      KY_LOG(0, job,
             "Fail for Seek Failure selected (job option), restore would fail if seek failures "
             "happen.");
    }
  }
  // Placed after the job option so that it overrides it: such a restore goes on after seek
  // failures even when the option asked it to fail.
  if (IsVallowSyncRestore()) {
    m_failOnSeekFailure = 0;
    KY_LOG(0, job, "Vallow Sync restore will not fail on seek errors");
    KY_LOG(0, job, "Restore Job will replicate deletes");
  }
}

bool FclRestore::checkRestoreUser() {
  const unsigned long long job = logJobId();
  std::string user;
  int checked = CheckImpersonateUser(user);
  // Impersonation fails closed: a restore user that does not resolve to an account on this
  // machine must not leave the restore running with the session's own rights.
  if (checked == 0 && g_impersonated) {
    // Looks the user id up and compares the id that comes back. A mismatch is turned into the same
    // -1 as a failed check, so both take the failure exit below.
    KyPwEnt account(uPwd.pw_uid);
    if (account.getUid() != uPwd.pw_uid) {
      KY_LOG_ERROR(job, "Restore user id [%u] is not an account of this machine",
                   static_cast<unsigned>(uPwd.pw_uid));
      checked = -1;
    }
  }
  if (checked != 0) {
    KY_LOG_ERROR(job, "Error impersonating as user %s", user.c_str());
    if (m_event) {
      *m_event << user;
      m_event->MajorEvent(kEvImpersonate, 0, 0);
    }
    pendingCause(*this, kEvImpersonate, user);
    storeReason(*this, kReasonImpersonate);
    terminateOnFatalError();
    m_jobFailed = 1;
    return false;
  }
  // Pass-through is switched off only when the restore user is in effect, the setting can be read
  // and its value is exactly 1.
  int disableAclPassthrough = 0;
  if (g_impersonated &&
      KYPlatformInfo().getNumber("FileSystemAgent", "bDisableACLPassthrough",
                                 &disableAclPassthrough) &&
      disableAclPassthrough == 1) {
    KY_LOG(0, job, "Registry key %s is set in %s section of registry with value 1",
           "bDisableACLPassthrough", "FileSystemAgent");
    m_internal->DisableACLPassthrough();
  }
  return true;
}

void FclRestore::grantRestoreUserAccess() {
  const std::string logDir = setting("EventManager", "dEVLOGDIR");
  if (!logDir.empty()) {
    // The log file is named after the running module, or clRestore.log when there is no log
    // writer.
    const std::string module =
        std::string(g_ptrLogWriter ? g_ptrLogWriter->getModuleName() : "clRestore") + ".log";
    // Two directories with three files each give six paths: a log directory "/x" covers
    // "/x/clRestore.log" and "/x/locks/clRestore.log" among them. The directories get 0111, enough
    // to pass through them by name but not to list them.
    for (const std::string& dir : {logDir, logDir + "/locks"}) {
      SetPermissionForOthers(dir, 0111);
      for (const std::string& file :
           {module, std::string("PerformanceMetrics.log"), std::string("kycl.log")}) {
        SetPermissionForOthers(dir + "/" + file, 0666);
      }
    }
  }
  const std::string tempDir = setting("Base", "dMEROVIATEMPDIR");
  if (!tempDir.empty()) {
    // The folder may be shared with later runs: what the restore user is given there is
    // taken back when the session ends.
    SetPermissionForOthers(tempDir, 0777, &m_tempDirGrants);
    // The marker is renamed before the walk, so the walk meets it under its new name. The result
    // is ignored, because the marker may not be there.
    const std::string groupMarker = tempDir + "/use_merovia_group";
    (void)::rename(groupMarker.c_str(), (groupMarker + ".bak").c_str());
    CZuDirectory::Walk(
        tempDir.c_str(),
        [](const char* dir, const char* name, bool isDir, void* context) {
          // The lambda captures nothing so that it can be passed as a plain function pointer. The
          // grant list therefore travels through the context argument, and entries found in the
          // walk join the same list as the folder itself.
          const std::string path = std::string(dir ? dir : "") + "/" + (name ? name : "");
          SetPermissionForOthers(path, isDir ? 0777 : 0666,
                                 static_cast<std::vector<AclGrant>*>(context));
          return CZuError::Success();
        },
        &m_tempDirGrants);
  }
  if (m_jobResultsDir) {
    const std::string results = m_jobResultsDir;
    SetPermissionForOthers(results, 0111);
    // A path can be opened only if the directories above it can be passed through, so two levels
    // up are covered as well: for "/a/b/c" these are "/a/b" and "/a".
    SetPermissionForOthers(parentOf(results), 0111);
    SetPermissionForOthers(parentOf(parentOf(results)), 0111);
    SetPermissionForOthers(results + "/KY_JobResults", 0111);
  }
  const std::string home = setting("Base", "dBASEHOME");
  if (!home.empty()) {
    SetPermissionForOthers(home, 0111);
    SetPermissionForOthers(home + "/certificates", 0111);
    CZuDirectory::Walk((home + "/certificates").c_str(), FolderWalkerCallBack, nullptr);
  }
  // The file-creation mask stays as it is: what the restore user creates is reachable through
  // the entries above, so nothing needs to be created open for everyone.
  orig_mask = ::umask(0077);
  ::umask(orig_mask);
}

bool FclRestore::takeSyncScanLock() {
  const unsigned long long job = logJobId();
  CZuError locked = m_internal->lockSyncScan();
  if (locked.IsError()) {
    KY_LOG_ERROR(job, "%s", locked.AsString().c_str());
    // The same id, derived from the error, serves for the event and the pending cause, so both
    // name the same problem. No reason text is stored here.
    const unsigned int id = FXErrorUtil::GetEventMessage(locked);
    m_event->MinorEvent(id, 0, 0);
    pendingCause(*this, id);
    return false;
  }
  return true;
}

bool FclRestore::createReaderStatisticsAndItem() {
  m_archive = new (std::nothrow) FsRestoreArchive(m_jobCtrlClient, m_proxyRestore, m_clientName);
  if (!m_archive) return allocationFailed(*this, "Could not alloc memory for KYArchive object");
  // These settings are made before the process thread is started, so no other thread needs to be
  // considered here.
  m_archive->setSequenceNumber(static_cast<long long>(m_initData->sequenceNumber));
  m_archive->setPerfCounterInfo(&m_perfCounter, &m_internal->GetRestrePerfCounterInfo());
  m_archive->setReadAhead(readsAhead());

  m_stats =
      new (std::nothrow) FsRestoreStatistics(static_cast<unsigned long>(m_initData->numFiles));
  if (!m_stats) {
    return allocationFailed(*this, "Could not alloc memory for FsRestoreStatistics object");
  }
  // The reader and the process thread both update the statistics.
  m_stats->switchMultiThreadModeOn();

  m_restoreItem = new (std::nothrow) FSRRestoreItem();
  if (m_restoreItem) {
    KyMutexHold hold(m_restoreItemLock);
    m_restoreItem->name = new (std::nothrow) char[1024];
    if (m_restoreItem->name) {
      m_restoreItem->name[0] = '\0';
    } else {
      // An item without its name buffer is of no use, so it is deleted and set to null. The single
      // test below then covers both failed allocations.
      delete m_restoreItem;
      m_restoreItem = nullptr;
    }
  }
  if (!m_restoreItem) {
    return allocationFailed(*this, "Could not alloc memory for FSRRestoreItem object");
  }
  return true;
}

bool FclRestore::readDatabaseRestoreUser(long long jobId) {
  const unsigned long long job = logJobId();
  KY_LOG(0, job, "setting restoreDataInRawDev = 1 for DB restores");
  restoreDataInRawDev = 1;
  // Failing to get the task ends the initialisation, whereas an absent or empty user name does
  // not: uName and uPwd then stay as they were.
  const boost::shared_ptr<EvRstTask> task = restoreTask(*m_internal, jobId, job);
  if (!task) return false;
  std::string restoreAs;
  if (task->getOptionString(kJobOptionRestoreAsUserName, restoreAs) == 0 && !restoreAs.empty()) {
    uName = restoreAs;
    uPwd.pw_uid = 0;
    uPwd.pw_gid = 0;
    char account[KY_PWNAM_BUFFER_SIZE];
    std::memset(account, 0, sizeof account);
    struct passwd* found = KY_getpwnam(uName.c_str(), account);
    if (found) {
      KY_LOG(2, job, "user=%s, gid=%d, uid=%d", uName.c_str(), static_cast<int>(found->pw_gid),
             static_cast<int>(found->pw_uid));
      KY_LOG(0, job, "Impersonate User=%s", uName.c_str());
      // The numbers are copied into the session because the lookup works with a buffer on this
      // method's stack, which is gone once it returns.
      uPwd.pw_uid = found->pw_uid;
      uPwd.pw_gid = found->pw_gid;
    } else {
      uName.clear();
    }
  }
  return true;
}

bool FclRestore::readDocumentumOption(long long jobId) {
  const unsigned long long job = logJobId();
  const boost::shared_ptr<EvRstTask> task = restoreTask(*m_internal, jobId, job);
  // Only a missing task fails the step. If the option itself cannot be read, that is logged and
  // the restore goes on.
  if (!task) return false;
  if (task->getOptionBool(kOptDocumentumDocView, m_docRestore) == 0) {
    KY_LOG(2, job, "Documentum m_docRestore=%d", m_docRestore ? 1 : 0);
  } else {
    KY_LOG(0, job,
           "Failed to retrieve RESTOREDOCUMENTUMOPTION_DOC_VIEW_RESTORE option for Restore");
  }
  return true;
}

void FclRestore::readProgressInterval(unsigned long progressAppType) {
  const unsigned long long job = logJobId();
  std::string seconds;
  // A return of 0 means that a value was found. It comes as text, so "120" goes through leadingInt
  // and is set as 120 seconds.
  if (KYGlobalParam::getUpdateRecoverySec(progressAppType, seconds) == 0) {
    KY_LOG(0, job, "GUI progress updates will be sent every [%s] secs for app x%x", seconds.c_str(),
           static_cast<unsigned>(progressAppType));
    m_stats->SetTimeIntervalToUpdate(leadingInt(seconds));
  } else {
    KY_LOG(0, job, "Failed to get recovery update time for app x%x. Setting it to 5 mins default",
           static_cast<unsigned>(progressAppType));
    m_stats->SetTimeIntervalToUpdate(kDefaultProgressSeconds);
  }
}

void FclRestore::readKeepAliveInterval() {
  long long keepAliveMinutes = 0;
  // A missing, zero or negative setting gives 30 minutes, which is stored as 1800 seconds.
  if (!KYPlatformInfo().getNumber("Kyd", "nKEEPALIVEINTERVAL", &keepAliveMinutes) ||
      keepAliveMinutes <= 0) {
    keepAliveMinutes = kDefaultKeepAliveMinutes;
  }
  // A minute count too large to be held in seconds means "practically never".
  if (keepAliveMinutes > LLONG_MAX / 60) keepAliveMinutes = LLONG_MAX / 60;
  // The member holds seconds while the setting and the log line use minutes. The cap above keeps
  // this product within long long.
  m_keepAliveInterval = keepAliveMinutes * 60;
  KY_LOG(0, logJobId(), "Keep Alive Messages will be sent every %lu minutes",
         static_cast<unsigned long>(keepAliveMinutes));
}

bool FclRestore::startProcessThread() {
  // The queue must exist before the thread is launched. It holds plain pointers, so destroying the
  // queue does not free messages still in it.
  m_msgQueue = new (std::nothrow) std::queue<FclRestoreMsg*>();
  if (!m_msgQueue) return allocationFailed(*this, "Could not alloc memory for MsgQueue object");

  if (!launchProcessRestoreMsgsThread(processRestoreMsgsStatic)) {
    // Copied at once, because the logging and event calls that follow may change errno.
    const int error = errno;
    KY_LOG_ERROR(logJobId(), "Error [%d] while spawning a thread", error);
    criticalEvent(*this, kErrSpawnThread, error);
    pendingCause(*this, kErrSpawnThread, error);
    storeReason(*this, kReasonThread);
    return false;
  }
  return true;
}

bool FclRestore::readDeleteFilesBeforeRestore(long long jobId) {
  const unsigned long long job = logJobId();
  const boost::shared_ptr<EvRstTask> task = restoreTask(*m_internal, jobId, job);
  if (!task) return false;
  bool deleteFirst = false;
  // Here too 0 means the option was read. If it was not, the companion object is left untouched
  // and the step still succeeds; only a missing task fails it.
  if (task->getOptionBool(kOptDeleteFilesBeforeRestore, deleteFirst) == 0) {
    KY_LOG(1, job, "RESTORECOMMONOPTIONS_DELETE_FILES_BEFORE_RESTORE was %s.",
           deleteFirst ? "set" : "not set");
    m_internal->SetDeleteFileBeforeRestore(deleteFirst);
  } else {
    KY_LOG(1, job, "Failed to read RESTORECOMMONOPTIONS_DELETE_FILES_BEFORE_RESTORE.");
  }
  return true;
}
