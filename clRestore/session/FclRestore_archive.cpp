// Opening and closing archives: the control handlers of the archive sequence the controller sends
// for each archive file (pre-open, open, snapshot source paths, chunks, close).
//
// All handlers run on the process thread, one message at a time. The open starts the reader
// thread; the close waits for it to end.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FSRMessageTypes.h"
#include "FSRRecords.h"
#include "FclRestore.h"
#include "FclRestoreCodes.h"
#include "FclRestoreUNIX.h"
#include "FsRestoreArchive.h"
#include "FsRestoreObjectsFactory.h"
#include "FsRestoreStatistics.h"
#include "PipelineBuffer.h"
#include "appsvc/CRestoreTimestampHandler.h"
#include "events/EvEvent.h"
#include "foundation/KyMutex.h"
#include "jobs/KYJobClient.h"
#include "log/LogWriter.h"
#include "messaging/kysDatabuf.h"

namespace {

// Replaces the storage-side connection under the send lock, so that a send on another thread
// never sees it change between its test and its use.
void setRestoreHeadSession(FclRestore& session, CKyNetwork* connection) {
  KyMutexGuard hold(session.m_restoreHeadSendLock);
  session.m_restoreHeadSession = connection;
  if (hold.unlock() != 0) {
    KY_LOG_ERROR(session.logJobId(), "KyMutex::unlock failed for the storage-side connection");
  }
}

// Events and pending causes of this concern.

// Application types with their own snapshot handling.
constexpr unsigned long kAppTypeMySql = 104;
constexpr unsigned long kAppTypeRevertDb = 125;

// Length declared for a forwarded open record (the record layout travels whole regardless).
constexpr unsigned long kOpenForwardLength = 8;

// Reads of up to 1 s each for the storage side's answer to an open.
constexpr int kOpenAnswerWaits = 600;

// Waits of up to 10 s each for the reader to end after a close.
constexpr int kCloseReaderWaits = 300;

const char* orEmpty(const char* text) { return text ? text : ""; }

}  // namespace

bool FclRestore::OnMsgOpenArchive(FSROpenArchive* record) {
  if (!record) {
    KY_LOG_ERROR(logJobId(), "Open archive without its record");
    return false;
  }
  OpenArgs_t args;
  OpenRet_t ret;

  bool reverted = false;
  if (CheckAndDoRevertForDB(record, reverted) != 0) {
    KY_LOG_ERROR(logJobId(), "Failure in doing revert check OR Operation.");
    return false;
  }
  if (reverted) {
    KY_LOG(0, logJobId(), "Revert success");
    m_ignoreMsgsForRevert = true;
    return true;
  }

  const FSRInitData* init = m_initData;
  const unsigned long long copyPrecedence = init ? init->copyPrecedence : 0;
  KY_LOG(0, logJobId(), "Opening archive <%ld %ld %ld %ld> with copyPrecdence = %lu",
         static_cast<long>(static_cast<uint32_t>(record->ostrelId)),
         static_cast<long>(record->archiveGroup), static_cast<long>(record->archiveFileId),
         static_cast<long>(record->copyId), static_cast<unsigned long>(copyPrecedence));
  args.archiveFileId = record->archiveFileId;
  args.archiveGroup = record->archiveGroup;
  args.appNumber = init ? init->appNumber : 0;
  args.ostrelId = static_cast<int>(static_cast<uint32_t>(record->ostrelId));
  args.copyPrecedence = copyPrecedence;
  args.jobId = init ? init->jobId : 0;

  const char* source = init ? orEmpty(init->sourceMachine) : "";
  const char* dest = init ? orEmpty(init->destMachine) : "";
  if (std::strcmp(source, dest) != 0) {
    KY_LOG(0, logJobId(), "Cross-machine restore: srcMach = %s destMach = %s", source, dest);
    m_crossMachineRestore = true;
  } else {
    KY_LOG(0, logJobId(), "Same-machine restore: srcMach = %s destMach = %s", source, dest);
  }

  EnableRestoreOptimization();

  m_archiveOpen = 0;
  int rc = m_archive ? m_archive->open(&args, &ret) : KYARCHIVE_ERR_NO_READER;
  if (rc == 0) {
    // The storage side opens the archive file when the open reaches it: its answer (the
    // archive file opened, or a read error for one that cannot be) is the open's result.
    record->copyId = ret.copyId;
    setRestoreHeadSession(*this, ret.headSession);
    kysDatabuf forward(reinterpret_cast<char*>(record), kOpenForwardLength);
    if (!sendMsgToRestoreHead(FSR_MSG_OPEN_ARCHIVE, &forward)) return false;
    rc = awaitArchiveOpened();
  }
  if (rc != 0) {
    KY_LOG_ERROR(logJobId(), "Error %d when opening archive <%ld %ld %ld>", rc,
                 static_cast<long>(static_cast<uint32_t>(record->ostrelId)),
                 static_cast<long>(record->archiveGroup), static_cast<long>(record->archiveFileId));
    if (!m_archive || !m_archive->isPipeLineRunning()) {
      KY_LOG(0, logJobId(), "Pipeline is not running. Reset head session object");
      setRestoreHeadSession(*this, nullptr);
    }
    m_archiveNotOpened = true;
    m_unopenedArchiveFileId = static_cast<unsigned long long>(record->archiveFileId);
    const unsigned long long options = m_setParams ? m_setParams->options : 0;
    if (!m_failOnSeekFailure && (options & kOptIndexReconstruction)) {
      sendMsgToFIR(FSR_MSG_FAILURE);
      return true;
    }
    if (!(options & kOptNoResults)) {
      sendMsgToFIR(FSR_MSG_SUCCESS);
      if (m_event) m_event->MajorEvent(FSR_EVT_ARCHIVE_NOT_OPENED, 0, 0);
      return true;
    }
    failJob(
        "Restore: Archive file cannot be opened. Possible causes: Services down on Bravane, lost "
        "network connectivity to Bravane.",
        kErrArchiveNotOpened, JobStop::ByCaller);
    sendMsgToFIR(FSR_MSG_FAILURE);
    terminateOnFatalError();
    return false;
  }

  // The application type and the connection are in place before the reader thread starts.
  m_archFileAppType = ret.appType;

  KY_LOG(0, logJobId(), "Launching the readPipeline thread...");
  // The seeks that follow are asked under this open; its reader ends only their items.
  ++m_archiveGeneration;
  m_seekArrayThisOpen = false;
  m_seekSentThisOpen = false;
  enableReadPipelineThread();
  if (!launchReadPipelineThread(readPipelineStatic)) {
    const int err = errno;
    if (m_event) {
      *m_event << err;
      m_event->CriticalEvent(kErrSpawnThread, 0, 0);
    }
    KY_LOG_ERROR(logJobId(), "Error [%lu] while spawning a thread",
                 static_cast<unsigned long>(err));
    sendMsgToFIR(FSR_MSG_FAILURE);
    if (m_jobClientReady && m_rstJobClient) *m_rstJobClient << err;
    failJob(
        "Restore: Failed to spawn a read pipeline thread. Possible Cause: Insufficient system "
        "resources.",
        kErrSpawnThread);
    return false;
  }

  sendMsgToFIR(FSR_MSG_SUCCESS);
  m_archiveOpen = 1;
  return true;
}

int FclRestore::awaitArchiveOpened() {
  const unsigned long long job = logJobId();
  for (int wait = 0; wait < kOpenAnswerWaits; ++wait) {
    if (m_stopReceived.load() != 0) {
      KY_LOG_ERROR(job, "The job was stopped before the storage side answered the open");
      return KYARCHIVE_ERR_CLOSED;
    }
    ReadBufArgs_t args;
    ReadBufRet_t ret;
    const int rc = m_archive ? m_archive->readBuffer(&args, &ret) : KYARCHIVE_ERR_NO_READER;
    if (rc != KYARCHIVE_OK) {
      KY_LOG_ERROR(job, "The storage side's answer to the open could not be read (%d)", rc);
      return rc;
    }
    if (ret.buffer == nullptr) continue;  // none yet
    const unsigned long type = ret.type;
    FreeBufArgs_t free;
    free.buffer = ret.buffer;
    m_archive->freeBuffer(&free, nullptr);
    if (type == PL_AFILE_OPENED) {
      m_failedOpenUnclosed = false;
      return KYARCHIVE_OK;
    }
    // The end of the archive file whose open failed before: the storage side may close it when
    // the next open reaches it, before that open's own answer.
    if (type == PL_FS_CLOSE_AFILE && m_failedOpenUnclosed) {
      KY_LOG(0, job, "The storage side closed the archive file whose open failed");
      m_failedOpenUnclosed = false;
      continue;
    }
    if (type == PL_FS_READ_ERR) {
      KY_LOG_ERROR(job, "The storage side cannot open the archive file");
      m_failedOpenUnclosed = true;
    } else {
      KY_LOG_ERROR(job, "The storage side answered the open with a %s buffer",
                   PipelineBufferTypeName(static_cast<uint32_t>(type)));
    }
    return KYARCHIVE_ERR_STREAM;
  }
  KY_LOG_ERROR(job, "The storage side did not answer the open within %d s", kOpenAnswerWaits);
  return KYARCHIVE_ERR_CLOSED;
}

bool FclRestore::OnMsgPreOpenArchive(FSRPreOpenArchive* record) {
  if (!record) {
    KY_LOG_ERROR(logJobId(), "Pre-open archive without its record");
    return false;
  }
  const int type = static_cast<int>(record->archiveFileType);
  switch (type) {
    case 0:
      KY_LOG_ERROR(logJobId(), "PreOpenArchive indicates that this is a Normal Archive File");
      break;
    case 1:
      if (m_internal) m_internal->SetPreOpenArchiveMsgReceived(true);
      KY_LOG_ERROR(logJobId(), "PreOpenArchive indicates that this is a Snap Archive File");
      break;
    case 2:
    case 3:
    case 4:
    case 5:
    case 8:
      KY_LOG_ERROR(logJobId(),
                   "PreOpenArchive indicates that this is VMware Snap Archive File type [%d][%d]",
                   type, 64);
      if (m_archive) m_archive->setOptions(0x40);
      break;
    default:
      KY_LOG_ERROR(logJobId(), "Unknown Archive File Type in PreOpenArchive [%d]", type);
      break;
  }
  if (!m_archive) {
    KY_LOG_ERROR(logJobId(), "KYArchive is not created for pre-open command.");
    return false;
  }
  FSRPreOpenArchive copy = *record;
  const char* reserved = m_initData ? m_initData->reserved : nullptr;
  if (!reserved) {
    KY_LOG(0, logJobId(), "FS Block Level Volume Restore from snap. _idata->reserved is NULL.");
    return false;
  }
  KY_LOG(0, logJobId(),
         "FS Block Level Volume Restore from snap. setting PreOpenArchive Reserved Option=[%s]",
         reserved);
  copy.reservedOptions = const_cast<char*>(reserved);
  // The wrapper answers 1 for a pre-open that worked and 0 for one that did not.
  if (m_archive->PreOpenArchiveFile(&copy) == 0) {
    KY_LOG_ERROR(logJobId(), "Failed call archive pre-open command.");
    return false;
  }
  if (m_internal && m_internal->IsFsBlockLevelLiveRestore() && getAppType() == kAppTypeMySql) {
    OnMsgJobStart(nullptr);
  }
  return true;
}

bool FclRestore::OnMsgSnapSrc(FSRSnapSrcPath* record) {
  if (!record) {
    KY_LOG_ERROR(logJobId(), "Snapshot source path without its record");
    return false;
  }
  const unsigned long appType = getAppType();
  if (appType == kAppTypeMySql) {
    if (fetchMySqlIndexOnce(true) != 0) {
      KY_LOG_ERROR(logJobId(), "FetchMySqlIndexMetadata failed.i Fatal error");
      terminateOnFatalError();
      return false;
    }
  }
  if ((appType == kAppTypeMySql || appType == kAppTypeRevertDb) && m_ignoreMsgsForRevert) {
    return true;
  }

  record->forwarded = 1;

  if (!m_archiveOpen) {
    if (m_failOnSeekFailure) {
      KY_LOG_ERROR(logJobId(),
                   "OnMsgSnapSrc: Failing the restore as the option to Fail on Failure is "
                   "selected and archive file is not opened as expected.");
      terminateOnFatalError();
    }
    KY_LOG(0, logJobId(), "Ignoring Snap source path message because no archive file is open");
    if (m_stats) m_stats->fileFailed();
    return true;
  }

  ++m_curFileNum;
  if (m_factory && (m_factory->getOptions() & kOptRestarted) &&
      static_cast<unsigned long long>(m_curFileNum) < m_restartFileNum) {
    KY_LOG(0, logJobId(), "Current file number = %ld < restart file number = %ld",
           static_cast<long>(m_curFileNum), static_cast<long>(m_restartFileNum));
    return false;
  }

  if (record->path && record->path[0] == '\\') {
    // The storage side takes the path without its leading backslashes (one or two).
    FSRSnapSrcPath copy = *record;
    const char* rest = record->path + 1;
    if (*rest == '\\') ++rest;
    char* path = strdup(rest);
    if (!path) {
      KY_LOG_ERROR(logJobId(), "No memory for the snapshot source path");
      return false;
    }
    copy.path = path;
    kysDatabuf forward(reinterpret_cast<char*>(&copy), sizeof copy);
    sendMsgToRestoreHead(FSR_MSG_SNAP_SRC_PATH, &forward);
    std::free(path);
  } else {
    kysDatabuf forward(reinterpret_cast<char*>(record), sizeof *record);
    sendMsgToRestoreHead(FSR_MSG_SNAP_SRC_PATH, &forward);
  }
  return true;
}

bool FclRestore::OnMsgSnapSrcArray(FSRSnapSrcPathArray* record) {
  if (!record) {
    KY_LOG_ERROR(logJobId(), "Snapshot source-path array without its record");
    return false;
  }
  if (!m_archiveOpen) {
    if (m_failOnSeekFailure) {
      KY_LOG_ERROR(logJobId(),
                   "Failing the restore as the option to Fail on Failure is selected and archive "
                   "file is not opened as expected.");
      terminateOnFatalError();
    }
    KY_LOG(0, logJobId(), "Ignoring Snap Src messages because no archive file is open");
    if (m_stats) {
      for (uint32_t i = 0; i < record->count; ++i) m_stats->fileFailed();
    }
    return true;
  }
  m_curFileNum += record->count;
  if (m_factory && (m_factory->getOptions() & kOptRestarted) &&
      static_cast<unsigned long long>(m_curFileNum) < m_restartFileNum) {
    KY_LOG(0, logJobId(), "Current file number = %ld < restart file number = %ld",
           static_cast<long>(m_curFileNum), static_cast<long>(m_restartFileNum));
    return false;
  }
  kysDatabuf forward(reinterpret_cast<char*>(record), sizeof *record);
  sendMsgToRestoreHead(FSR_MSG_SNAP_SRC_PATH_ARRAY, &forward);
  return true;
}

bool FclRestore::OnMsgOpenChunk(FSROpenChunk* record) {
  if (!record) {
    KY_LOG_ERROR(logJobId(), "Open chunk without its record");
    return false;
  }
  if (!m_archiveOpen) {
    KY_LOG(0, logJobId(), "recd the open chunk message and the arch file is not open yet.");
  }
  m_curChunkId = record->chunkId;
  KY_LOG(0, logJobId(), "FYI the current chunk being restored id %lld",
         static_cast<long long>(m_curChunkId));
  kysDatabuf forward(reinterpret_cast<char*>(record),
                     FSROpenChunk::kFixedSize + record->variableLength);
  sendMsgToRestoreHead(FSR_MSG_OPEN_CHUNK, &forward);
  return true;
}

bool FclRestore::OnMsgArchFilesEndingInChunk(FSRArchFileIdArray*) {
  KY_LOG_ERROR(logJobId(), "Error: We shouldn't be in this method");
  return false;
}

bool FclRestore::OnMsgCloseArchive() {
  const unsigned long appType = getAppType();
  if ((appType == kAppTypeMySql || appType == kAppTypeRevertDb) && m_ignoreMsgsForRevert) {
    m_ignoreMsgsForRevert = false;
  }
  if (!m_archiveOpen) {
    KY_LOG(0, logJobId(), "Ignoring Close messages because no archive file is open.");
    return true;
  }
  // Seeks held back for a proxy-client destination go before the close.
  if (isProxyClientDestination() && !FlushPendingProxySeeks()) return false;
  sendNoSeekLeft();
  sendMsgToRestoreHead(FSR_MSG_CLOSE_ARCHIVE);
  KY_LOG(0, logJobId(), "Waiting for readPipeline thread to exit...");
  // Bounded as finalisation's wait: a reader stuck in a destination write must not hold the
  // process thread, and with it every later control message, for ever.
  bool readerEnded = false;
  for (int i = 0; i < kCloseReaderWaits && !m_processTerminate; ++i) {
    if ((readerEnded = waitForPLThreadToDie())) break;
    KeepAliveRestoreHeadSession();
  }
  if (!readerEnded && !m_processTerminate) {
    KY_LOG_ERROR(logJobId(), "The readPipeline thread did not end after the archive's close");
    failJob("Restore: the pipeline reader thread did not end after the archive was closed.");
  }
  boost::shared_ptr<CRestoreTimestampHandler>& handler = GetRestoreTimestampHandler();
  if (handler) {
    CZuError error = handler->Close();
    if (error.IsError()) {
      KY_LOG_ERROR(logJobId(), "Cannot close RestoreTimestampHandler : [%s]",
                   error.AsString().c_str());
    }
  }
  return true;
}
