// The control-message pump: the receive loop on the host thread, the bounded queue and the
// process thread that dispatches each message to its handler.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <exception>
#include <new>
#include <queue>

#include "FSRMessageTypes.h"
#include "FSRRecords.h"
#include "FclPerfCounters.h"
#include "FclRestore.h"
#include "FclRestoreCodes.h"
#include "FclRestoreMsg.h"
#include "FclRestoreUNIX.h"
#include "FsRestoreArchive.h"
#include "FsRestoreObjectsFactory.h"
#include "KyMonitor.h"
#include "KySemaphore.h"
#include "events/EvEvent.h"
#include "foundation/CZuError.h"
#include "foundation/KyClock.h"
#include "foundation/KyMutex.h"
#include "foundation/KyThread.h"
#include "log/LogWriter.h"
#include "messaging/CKyNetwork.h"
#include "messaging/KYSMessageNames.h"
#include "messaging/RestoreArbiter.h"
#include "messaging/kysDatabuf_v2.h"

namespace {

const char kRecvTag[] = "FclRestore::receiveRestoreMsgs";
const char kProcTag[] = "FClRestore::processRestoreMsgs";

// Size of the storage lent to every receive.
constexpr unsigned long kReceiveStorage = 128;
// Longest single wait of either loop, so every terminate flag is seen within a second.
constexpr unsigned long kWaitSliceMs = 1000;
// How long the reply to a wait-archive-closed may be held back for error-report replies.
constexpr long long kErrorReplyWaitSeconds = 180;
// Idle passes under flow control between two keep-alive checks.
constexpr int kSuspendedPassesPerKeepAlive = 10;
// How long a launch waits for the earlier thread of the same kind to end.
constexpr unsigned long kThreadEndWaitMs = 60000;
// Longest wait of the receive loop for a free queue slot (the processor's own longest wait, that
// for a reader at a close, is 300 waits of 10 s).
constexpr long long kSlotWaitMs = 3000LL * 1000;
// Slots of the control-message queue (the free-slot semaphore's count) and the received bytes
// that one slot stands for.
constexpr int kQueueSlots = 256;
constexpr std::size_t kBytesPerSlot = 4096;

// The queue slots a message of `length` received bytes takes: one per started 4 KiB, at most
// the whole queue.
int slotsFor(std::size_t length) {
  const std::size_t slots = 1 + length / kBytesPerSlot;
  return slots > static_cast<std::size_t>(kQueueSlots) ? kQueueSlots : static_cast<int>(slots);
}

// Whether a received record is at least as long as the record its handler reads.
template <class Record>
Record* recordOf(FclRestoreMsg* entry, unsigned long long jobId, const char* name) {
  if (!entry->payload) return nullptr;
  if (entry->payload->getValidLen() < sizeof(Record) || !entry->payload->getDataBuffer()) {
    KY_LOG_ERROR(jobId, "Malformed %s message: %lu bytes, a record of %zu expected", name,
                 entry->payload->getValidLen(), sizeof(Record));
    return nullptr;
  }
  return reinterpret_cast<Record*>(entry->payload->getDataBuffer());
}

// Sets the signal's disposition to ignored unless it already is. Setting it again would discard
// an instance pending for a host thread that takes the signal itself (blocked everywhere and
// taken by sigwait): a change to "ignored" drops pending signals even when they are blocked.
void ignoreSignal(int signo) {
  struct sigaction current {};
  if (sigaction(signo, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
      current.sa_handler == SIG_IGN) {
    return;
  }
  signal(signo, SIG_IGN);
}

}  // namespace

int FclRestore::launchProcessRestoreMsgsThread(int (*entry)(void*)) {
  if (m_processThread && !m_processThread->join(kThreadEndWaitMs)) {
    // The earlier process thread still runs: its object cannot be freed under it, and a second
    // processor would share the queue with it.
    KY_LOG_ERROR(logJobId(), "The previous process thread still runs; no new one is started");
    errno = EBUSY;
    return 0;
  }
  delete m_processThread;
  m_processThread = new KyThread();
  // Set before the start: a body that ends at once clears it, and a store after the start
  // would set it again for a thread that is gone.
  m_processRunning = 1;
  const int started = m_processThread->start(entry, this);
  if (started != 0) {
    m_processRunning = 0;
    KY_LOG_ERROR(logJobId(), "Failed to start the process thread: %s",
                 m_processThread->getLastError());
    // The caller reports errno: the start's own error, not one an earlier call left.
    errno = started;
    return 0;
  }
  return 1;
}

int FclRestore::processRestoreMsgsStatic(void* session) {
  FclRestore* self = static_cast<FclRestore*>(session);
  int result = 0;
  try {
    result = self->processRestoreMsgs();
  } catch (const std::exception& e) {
    KY_LOG_ERROR(self->logJobId(), "Process thread ended by an exception: %s", e.what());
    result = 0;
  } catch (...) {
    KY_LOG_ERROR(self->logJobId(), "Process thread ended by an unknown exception");
    result = 0;
  }
  if (result == 0) {
    // A process thread that dies would leave the controller's messages unanswered for ever: the
    // job ends through the fatal path instead.
    self->failJob("Restore: the control-message processor ended on an error");
  }
  // Cleared on every exit of the body, the error ends included, so that no wait for the
  // thread takes its whole time.
  self->m_processRunning = 0;
  return result;
}

void FclRestore::receiveRestoreMsgs() {
  bool fatalEnd = false;
  kysDatabuf_v2 receiveBuffer;

  while (m_receiveTerminate == 0) {
    char* storage = new char[kReceiveStorage];
    std::memset(storage, 0, kReceiveStorage);
    receiveBuffer = kysDatabuf_v2();
    receiveBuffer.setExternalBuffer(storage, kReceiveStorage);

    for (int signo : {SIGINT, SIGQUIT, SIGHUP, SIGPIPE, SIGALRM}) ignoreSignal(signo);

    if (m_archive) m_archive->SendRestorePerfCounters(false);
    FclPerfScope receiveTime(*this, kRecvTag, 0);
    FclPerfScope receiveBytes(*this, kRecvTag, 13);

    unsigned long type = 0;
    bool retry = false;
    CZuError received =
        m_firNetwork ? m_firNetwork->ReceiveXDRMessage(&type, &receiveBuffer, nullptr, 0, 1, retry)
                     : CZuError(-1, KY_CODE_LOCATION, "no controller connection");
    if (received.IsError()) {
      if (retry && received.GetCode() == KY_NET_ERR_WOKEN) {
        // A terminate flag was set: no failure, so no pause; the loop tests the flag now.
        receiveBuffer = kysDatabuf_v2();
        delete[] storage;
        CancelPerfCounter(kRecvTag, 0);
        CancelPerfCounter(kRecvTag, 13);
        continue;
      }
      if (retry) {
        // A message the layer could not decode is dropped; only the silence of a quiet
        // controller goes unlogged.
        if (received.GetCode() != KY_NET_ERR_TIMEOUT) {
          KY_LOG_ERROR(logJobId(), "Dropped a control message: %s", received.AsString().c_str());
        }
        ZUSLEEP(100);
        receiveBuffer = kysDatabuf_v2();
        delete[] storage;
        receiveTime.stop(0);
        receiveBytes.cancel();
        continue;
      }
      receiveTime.cancel();
      receiveBytes.cancel();
      KY_LOG_ERROR(logJobId(), "Error [%s] from CKyNetwork::ReceiveXDRMessage.",
                   received.AsString().c_str());
      // The job ends because its controller is gone: that is its cause, said as the link said it
      // (where another thread's call broke the link first, as that call said it).
      CZuError cause = received;
      if (received.GetCode() == KY_NET_ERR_NOT_CONNECTED && m_firNetwork &&
          m_firNetwork->BrokenBy().IsError()) {
        cause = m_firNetwork->BrokenBy();
      }
      const std::string how = "the link to the controller was cut: " + cause.GetMessage();
      noteLinkLost(how);
      failJob(("Restore: " + how).c_str());
      fatalEnd = true;
      sendMsgToFIR(FSR_MSG_FAILURE);
      receiveBuffer = kysDatabuf_v2();
      delete[] storage;
      break;
    }

    receiveTime.stop(0);
    receiveBytes.stop(receiveBuffer.getValidLen());

    if (type == FSR_MSG_KEEPALIVE) {
      KY_LOG(0, logJobId(), "Received FSR_MSG_KEEPALIVE");
      KeepAliveRestoreHeadSession();
      m_firNetwork->FreeReceivedMessage(type, &receiveBuffer);
      receiveBuffer = kysDatabuf_v2();
      delete[] storage;
      continue;
    }

    FclPerfScope slotWait(*this, kRecvTag, 10);
    // A message takes one queue slot per started 4 KiB of its decoded record: the queue holds
    // at most about 1 MiB of records (a few seek arrays), however many items they name, and the
    // controller waits in its send for the rest.
    const int needed =
        slotsFor(std::max<std::size_t>(receiveBuffer.getValidLen(), receiveBuffer.decodedBytes()));
    int taken = 0;
    bool haveSlot = false;
    for (long long waitedMs = 0; m_receiveTerminate == 0; waitedMs += kWaitSliceMs) {
      if (waitedMs >= kSlotWaitMs) {
        // Nobody has taken a message off the queue for longer than any handler waits: the
        // processor is stuck, and waiting on would hold the controller for ever.
        KY_LOG_ERROR(logJobId(), "No queue slot freed for %lld ms; the processor is stuck",
                     waitedMs);
        failJob("Restore: the control-message processor stopped taking messages");
        break;
      }
      if (m_freeSlots->wait(kWaitSliceMs)) {
        waitedMs = -static_cast<long long>(kWaitSliceMs);
        if (++taken == needed) {
          haveSlot = true;
          break;
        }
      }
    }
    if (!haveSlot) {
      // Asked to end while waiting for a slot: the message is dropped.
      if (taken > 0) m_freeSlots->release(taken);
      slotWait.cancel();
      m_firNetwork->FreeReceivedMessage(type, &receiveBuffer);
      receiveBuffer = kysDatabuf_v2();
      delete[] storage;
      continue;
    }
    slotWait.stop(0);

    if (type == FSR_MSG_STOP) {
      m_internal->SetStopMsgSent(true);
      KY_LOG(0, logJobId(), "Received FSR_MSG_STOP");
      processStopMsg();
      sendMsgToRestoreHead(FSR_MSG_STOP);
    }

    // The entry takes over the received record and the lent storage.
    FclRestoreMsg* entry = new FclRestoreMsg(type);
    entry->slots = needed;
    entry->payload = new kysDatabuf_v2(receiveBuffer);
    receiveBuffer = kysDatabuf_v2();

    KyMutexGuard queued(m_queueLock);
    if (!queued.locked()) {
      KY_LOG_ERROR(logJobId(), "KYMutex::lock failed with code %lu",
                   static_cast<unsigned long>(queued.result()));
      freeQueueEntry(entry);
      terminateOnFatalError();
      fatalEnd = true;
      continue;
    }
    m_msgQueue->push(entry);
    const int rc = queued.unlock();
    if (rc != 0) {
      KY_LOG_ERROR(logJobId(), "KYMutex::unlock failed with code %lu",
                   static_cast<unsigned long>(rc));
      terminateOnFatalError();
      fatalEnd = true;
      continue;
    }
    m_queuedMsgs->release(1);
  }

  if (!fatalEnd || m_synthFullMode != 0) {
    KY_LOG(0, logJobId(), "Waiting for children threads to complete...");
  }
  if (fatalEnd && m_synthFullMode == 0) {
    if (!m_internal->TestAndSetStopMsgSent()) {
      KY_LOG_ERROR(logJobId(), "Fatal Error encountered: Sending FSR_MSG_STOP");
      processStopMsg();
      sendMsgToRestoreHead(FSR_MSG_STOP);
    }
    // The threads are told to end and joined below rather than left running: each waits at most
    // a second at a time, so the join is short.
    KY_LOG(0, logJobId(), "Fatal receive error: ending children threads without a normal end ...");
    suddenExitFlag = true;
  }
  m_processTerminate = 1;
  m_readTerminate = 1;
  KY_LOG(0, logJobId(), "Finishing restore");
  // The process thread first: while it runs it could still start a reader.
  if (!joinThread(m_processThread, kThreadEndWaitMs)) {
    failJob("Restore: the control-message processor did not end in time");
  }
  if (!joinThread(m_readerThread, kThreadEndWaitMs)) {
    // Finalisation waits for it again before it closes the pipeline.
    KY_LOG_ERROR(logJobId(), "The readPipeline thread has not ended yet");
  } else if (fatalEnd) {
    // Every item asked for that the stream never brought gets its result now, with the cause
    // of the end (a cut link says which), since no close or restore end will come for it.
    failItemsNotStreamed(UINT64_MAX, kErrStoppedBefore, "the job ended before it came");
  }
  KY_LOG(0, logJobId(), "Exiting the receiveRestoreMsgs thread...");
}

int FclRestore::processRestoreMsgs() {
  if (!m_archive) {
    KY_LOG_ERROR(logJobId(), "Archive object is not allocated in processRestoreMsgs");
    return 0;
  }
  m_archive->setOptions(0);
  int idlePasses = 0;

  for (;;) {
    if (m_processTerminate != 0) {
      if (getAppType() == 125 && m_factory && (m_factory->getOptions() & kOptPostgresLogs) &&
          !m_internal->GetRestoredLogFilesList().empty()) {
        if (m_internal->copyLogFilesList(getJobID()) != 0) {
          KY_LOG_ERROR(logJobId(),
                       "CopyLogFilesList failed to copy list of log files to temp file.");
        }
      }
      m_processRunning = 0;
      KY_LOG(0, logJobId(), "Exiting the processRestoreMsgs thread...");
      return 1;
    }

    if (m_waitingForErrorReplies &&
        m_errorReplyDeadline.load() < KyClock::instance().nowSeconds()) {
      KY_LOG(0, logJobId(),
             "Sending FSR_MSG_WAIT_ARCHIVE_CLOSED after timeout for FSR_MSG_ERROR_REPORT");
      sendMsgToFIR(FSR_MSG_WAIT_ARCHIVE_CLOSED);
      m_waitingForErrorReplies = false;
    }

    if (m_internal->GetSuspendReasons() != 0) {
      // The storage side's grant ends the wait at once: the arrays it has not reached yet are
      // all it has to stream meanwhile.
      FclRestoreUNIX* internal = m_internal;
      const bool credit = KyClock::instance().waitFor(kWaitSliceMs, [internal](int64_t ms) {
        return internal->WaitForSeekCredit(static_cast<unsigned long>(ms));
      });
      if (!credit) ++idlePasses;
      if (idlePasses >= kSuspendedPassesPerKeepAlive) {
        KeepAliveRestoreHeadSession();
        idlePasses = 0;
      }
      if (m_internal->GetSeeksSent() < m_internal->GetSeeksAllowed()) {
        m_internal->ResumeRestoreMessageProcessor();
      }
      continue;
    }

    FclPerfScope queueWait(*this, kProcTag, 11);
    if (!m_queuedMsgs->wait(kWaitSliceMs)) {
      queueWait.cancel();
      KeepAliveRestoreHeadSession();
      continue;
    }
    queueWait.stop(0);

    KyMutexGuard queued(m_queueLock);
    if (!queued.locked()) {
      KY_LOG_ERROR(logJobId(), "KyMutex::lock failed with code %d", queued.result());
      return 0;
    }
    if (m_msgQueue->empty()) {
      const int rc = queued.unlock();
      if (rc != 0) {
        KY_LOG_ERROR(logJobId(), "KyMutex::unlock2 failed with code %d", rc);
        return 0;
      }
      continue;
    }
    FclRestoreMsg* entry = m_msgQueue->front();
    m_msgQueue->pop();
    m_freeSlots->release(entry->slots);
    const int rc = queued.unlock();
    if (rc != 0) {
      KY_LOG_ERROR(logJobId(), "KyMutex::unlock1 failed with code %d", rc);
      freeQueueEntry(entry);
      return 0;
    }

    bool handled = false;
    if (m_arbiter) {
      const int verdict =
          m_arbiter->messageHandler(m_initData, m_setParams, m_srcPaths, entry, &handled);
      if (verdict < 0) {
        KY_LOG_ERROR(logJobId(), "Message arbiter refused message [%lx]; ending the processor",
                     entry->type);
        freeQueueEntry(entry);
        return 0;
      }
    }

    try {
      switch (entry->type) {
        case FSR_MSG_OPEN_ARCHIVE:
        case FSR_MSG_PRE_OPEN_ARCHIVE:
          if (handled) sendMsgToFIR(FSR_MSG_SUCCESS);
          break;
        case FSR_MSG_WAIT_ARCHIVE_CLOSED: {
          KY_LOG(0, logJobId(), "Processing FSR_MSG_WAIT_ARCHIVE_CLOSED");
          const int outstanding = m_outstandingErrorReports;
          if (outstanding >= 1) {
            KY_LOG(0, logJobId(), "Will wait all (%d) reply for FSR_MSG_ERROR_REPORT_7_0.",
                   outstanding);
            m_waitingForErrorReplies = true;
          } else {
            sendMsgToFIR(FSR_MSG_WAIT_ARCHIVE_CLOSED);
            m_waitingForErrorReplies = false;
          }
          handled = true;
          break;
        }
        case FSR_MSG_ERROR_REPORT_7_0: {
          KY_LOG(0, logJobId(), "Processing FSR_MSG_ERROR_REPORT_7_0");
          FSRErrorReport* report =
              recordOf<FSRErrorReport>(entry, logJobId(), "FSR_MSG_ERROR_REPORT_7_0");
          const char* path = (report && report->path) ? report->path : "";
          bool recordedByReader = false;
          if (report) {
            KyMutexHold hold(m_readErrorItemsLock);
            recordedByReader = m_readErrorItemsRecorded.erase(
                                   {report->archiveFileId.archiveId, report->offset}) > 0;
          }
          if (recordedByReader) {
            KY_LOG(0, logJobId(), "'%s' was recorded failed when its data stopped", path);
          } else {
            // The reported item is not the reader's current one: its sizes stay out of it.
            recordResultOffReader(path, static_cast<int>(kErrStorageRead), 0, 0, false, nullptr,
                                  std::string());
          }
          m_outstandingErrorReports--;
          m_errorReplyDeadline = KyClock::instance().nowSeconds() + kErrorReplyWaitSeconds;
          const int outstanding = m_outstandingErrorReports;
          KY_LOG(0, logJobId(), "Will wait all (%d) reply for FSR_MSG_ERROR_REPORT_7_0.",
                 outstanding);
          if (outstanding == 0 && m_waitingForErrorReplies) {
            sendMsgToFIR(FSR_MSG_WAIT_ARCHIVE_CLOSED);
            m_waitingForErrorReplies = false;
          }
          handled = true;
          break;
        }
        default:
          break;
      }
      if (!handled) dispatchMessage(entry);
    } catch (const std::exception& e) {
      // No exception leaves a handler: the job ends through the fatal path.
      KY_LOG_ERROR(logJobId(), "Handler of message [%lx] failed: %s", entry->type, e.what());
      failJob(kyFormat("Restore: handling of control message [0x%lx] failed", entry->type).c_str());
    } catch (...) {
      KY_LOG_ERROR(logJobId(), "Handler of message [%lx] failed with an unknown exception",
                   entry->type);
      failJob(kyFormat("Restore: handling of control message [0x%lx] failed", entry->type).c_str());
    }

    freeQueueEntry(entry);
  }
}

void FclRestore::dispatchMessage(FclRestoreMsg* entry) {
  const unsigned long long job = logJobId();
  switch (entry->type) {
    case FSR_MSG_OPEN_ARCHIVE:
      KY_LOG(2, job, "Processing FSR_MSG_OPEN_ARCHIVE");
      if (auto* r = recordOf<FSROpenArchive>(entry, job, "FSR_MSG_OPEN_ARCHIVE"))
        OnMsgOpenArchive(r);
      break;
    case FSR_MSG_CLOSE_ARCHIVE:
      KY_LOG(2, job, "Processing FSR_MSG_CLOSE_ARCHIVE");
      OnMsgCloseArchive();
      break;
    case FSR_MSG_RESTORE_END:
      KY_LOG(2, job, "Processing FSR_MSG_RESTORE_END");
      if (m_archive) m_archive->SendRestorePerfCounters(true);
      OnMsgRestoreEnd();
      break;
    case FSR_MSG_RESTART_INFO:
      KY_LOG(2, job, "Processing FSR_MSG_RESTART_INFO");
      OnMsgRestartInfo();
      break;
    case FSR_MSG_READ_ALL:
      KY_LOG(2, job, "Processing FSR_MSG_READ_ALL");
      sendMsgToRestoreHead(FSR_MSG_READ_ALL);
      break;
    case FSR_MSG_SRC_PATH:
      KY_LOG(2, job, "Processing FSR_MSG_SRC_PATH");
      if (auto* r = recordOf<FSRSrcPath>(entry, job, "FSR_MSG_SRC_PATH")) OnMsgSrcPath(r);
      break;
    case FSR_MSG_SET_PARAMS:
      KY_LOG(2, job, "Processing FSR_MSG_SET_PARAMS");
      if (auto* r = recordOf<FSRSetParams>(entry, job, "FSR_MSG_SET_PARAMS")) OnMsgSetParams(r);
      break;
    case FSR_MSG_STOP:
      KY_LOG(2, job, "Processing FSR_MSG_STOP");
      break;
    case FSR_MSG_DEST_PATH:
      KY_LOG(2, job, "Processing FSR_MSG_DEST_PATH");
      if (auto* r = recordOf<FSRDestPath>(entry, job, "FSR_MSG_DEST_PATH")) OnMsgDestPath(r);
      break;
    case FSR_MSG_ARCHIVE_ID:
      if (auto* r = recordOf<FSRArchiveId>(entry, job, "archive id")) OnMsgArchiveId(r);
      break;
    case FSR_MSG_OPEN_CHUNK:
      KY_LOG(2, job, "Processing FSR_MSG_OPEN_CHUNK");
      if (auto* r = recordOf<FSROpenChunk>(entry, job, "FSR_MSG_OPEN_CHUNK")) OnMsgOpenChunk(r);
      break;
    case FSR_MSG_ARCHFILES_ENDING_IN_CHUNK:
      KY_LOG(2, job, "Processing FSR_MSG_ARCHFILES_ENDING_IN_CHUNK");
      if (auto* r = recordOf<FSRArchFileIdArray>(entry, job, "FSR_MSG_ARCHFILES_ENDING_IN_CHUNK")) {
        OnMsgArchFilesEndingInChunk(r);
      }
      break;
    case FSR_GET_META_DATA_FOLDER:
      KY_LOG(2, job, "Processing FSR_GET_META_DATA_FOLDER");
      if (auto* r = recordOf<FSRMetaDataFolder>(entry, job, "FSR_GET_META_DATA_FOLDER")) {
        OnMsgGetMetaDataFolder(r);
      }
      break;
    case FSR_JOB_START:
      KY_LOG(2, job, "Processing FSR_JOB_START");
      OnMsgJobStart(entry->payload);
      break;
    case FSR_JOB_END:
      KY_LOG(2, job, "Processing FSR_JOB_END");
      OnMsgJobEnd(entry->payload);
      break;
    case FSR_MSG_PRE_OPEN_ARCHIVE:
      if (auto* r = recordOf<FSRPreOpenArchive>(entry, job, "pre-open archive")) {
        OnMsgPreOpenArchive(r);
      }
      break;
    case FSR_MSG_SNAP_SRC_PATH:
      if (auto* r = recordOf<FSRSnapSrcPath>(entry, job, "snapshot source path")) OnMsgSnapSrc(r);
      break;
    case FSR_MSG_SNAP_SRC_PATH_ARRAY:
      if (auto* r = recordOf<FSRSnapSrcPathArray>(entry, job, "snapshot source paths")) {
        OnMsgSnapSrcArray(r);
      }
      break;
    case FSR_MSG_RESTORE_VSRESTORE_END:
      KY_LOG(2, job, "Processing FSR_MSG_RESTORE_VSRESTORE_END");
      if (auto* r =
              recordOf<FSRVirtualServerRestoreEnd>(entry, job, "FSR_MSG_RESTORE_VSRESTORE_END")) {
        OnMsgVSRestoreEnd(r);
      }
      break;
    case FSR_MSG_RESTORE_VSRESTOREINFO2:
      KY_LOG(2, job, "Processing FSR_MSG_RESTORE_VSRESTOREINFO2");
      if (auto* r =
              recordOf<FSRVirtualServerRestoreInfo>(entry, job, "FSR_MSG_RESTORE_VSRESTOREINFO2")) {
        OnMsgVSRestoreInfo(r);
      }
      break;
    case FSR_MSG_NAS_SEEK_TO_OFFSET:
      if (auto* r = recordOf<FSRNasSeekArchiveArray>(entry, job, "NAS seek array")) {
        OnMsgNasSeekArchive(r);
      }
      break;
    case FSR_MSG_SEEK_TO_OFFSET:
      if (auto* r = recordOf<FSRSeekArchiveArray>(entry, job, "seek array")) OnMsgSeekToOffset(r);
      break;
    case FSR_MSG_INIT_DATA_VER2:
      KY_LOG(2, job, "Processing FSR_MSG_INIT_DATA_VER2");
      if (auto* r = recordOf<FSRInitDataVer2>(entry, job, "FSR_MSG_INIT_DATA_VER2")) {
        OnMsgInitDataVer2(r);
      }
      break;
    case FSR_MSG_SEEK_TO_OFFSET_10:
      if (auto* r = recordOf<FSRSeekArchiveArray_10>(entry, job, "seek array, version 10")) {
        OnMsgSeekToOffset10(r);
      }
      break;
    case FSR_MSG_START_VM_REPLICATION:
      KY_LOG(2, job, "Processing FSR_MSG_START_VM_REPLICATION");
      OnMsgStartVMReplication();
      break;
    case FSR_MSG_DISTRIBUTED_TASKID:
      KY_LOG(2, job, "Processing FSR_MSG_DISTRIBUTED_TASKID");
      if (auto* r = recordOf<int>(entry, job, "FSR_MSG_DISTRIBUTED_TASKID")) {
        OnMsgDistributedTaskId(r);
      }
      break;
    case FSR_MSG_SEEK_TO_OFFSET_10_V2:
      if (auto* r = recordOf<FSRSeekArchiveArray_10_V2>(entry, job, "seek array, version 10 V2")) {
        KY_LOG(5, job, "Processing new seek buffer with [%d] elements", static_cast<int>(r->count));
        OnMsgSeekToOffset10V2(r);
      }
      break;
    default:
      if (m_event) {
        *m_event << static_cast<unsigned long>(entry->type);
        m_event->MajorEvent(0x1700000E, 0, 0);
      }
      KY_LOG(2, job, "Unrecognized message [%lx][%s] from KYRestoreFiles object", entry->type,
             KYS_PRIM_STRING(entry->type));
      break;
  }
}

void FclRestore::freeQueueEntry(FclRestoreMsg* entry) {
  if (!entry) return;
  if (entry->payload) {
    if (m_firNetwork) m_firNetwork->FreeReceivedMessage(entry->type, entry->payload);
    delete[] entry->payload->getExternalBuffer();
    delete entry->payload;
  }
  delete entry;
}

FclRestore* FclRestore::terminateReceiveMsgsThread() {
  m_receiveTerminate = 1;
  // The receive loop sees the flag now rather than at the end of its wait.
  if (m_firNetwork) m_firNetwork->Wake();
  return this;
}
FclRestore* FclRestore::terminateProcessMsgsThread() {
  m_processTerminate = 1;
  return this;
}
FclRestore* FclRestore::terminateReadPipelineThread() {
  m_readTerminate = 1;
  return this;
}
FclRestore* FclRestore::enableReceiveMsgsThread() {
  m_receiveTerminate = 0;
  return this;
}
FclRestore* FclRestore::enableProcessMsgsThread() {
  m_processTerminate = 0;
  return this;
}
FclRestore* FclRestore::enableReadPipelineThread() {
  m_readTerminate = 0;
  return this;
}

bool FclRestore::waitForPRThreadToDie() {
  try {
    KyMonitorLock hold(&m_processRunning);
    if (int(m_processRunning) != 0) m_processRunning.wait(10000);
    return int(m_processRunning) == 0;
  } catch (const char* text) {
    KY_LOG_ERROR(logJobId(), "Got error while waiting for PR thread: %s\n", text);
    return false;
  }
}

bool FclRestore::waitForPLThreadToDie() {
  try {
    KyMonitorLock hold(&m_readerRunning);
    if (int(m_readerRunning) != 0) m_readerRunning.wait(10000);
    return int(m_readerRunning) == 0;
  } catch (const char* text) {
    KY_LOG_ERROR(logJobId(), "Got error while waiting for pipeline thread: %s\n", text);
    return false;
  }
}
