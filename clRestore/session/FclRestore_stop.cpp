// The three early ends of a restore: a stop from the controller, a fatal error found by any
// thread, and a full destination.
#include <arpa/inet.h>
#include <endian.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <queue>
#include <string>

#include "FSRMessageTypes.h"
#include "FSRRecords.h"
#include "FclRestore.h"
#include "FclRestoreCodes.h"
#include "FclRestoreMsg.h"
#include "FclRestoreUNIX.h"
#include "FsRestoreObject.h"
#include "KySemaphore.h"
#include "archive/StoreResults.h"
#include "events/EvEvent.h"
#include "foundation/KyMutex.h"
#include "jobs/KYJobClient.h"
#include "log/LogWriter.h"
#include "messaging/kysDatabuf_v2.h"

int FclRestore::processStopMsg() {
  KyMutexGuard hold(m_queueLock);
  if (!hold.locked()) {
    KY_LOG_ERROR(logJobId(), "KyMutex::lock failed with code %d", hold.result());
    return 0;
  }
  m_stopReceived = 1;
  KY_LOG(0, logJobId(), "Removing messages from the queue...");
  if (m_msgQueue) {
    const std::size_t queued = m_msgQueue->size();
    for (std::size_t i = 0; i < queued; ++i) {
      FclRestoreMsg* entry = m_msgQueue->front();
      m_msgQueue->pop();
      // A session that names every item asked for keeps the waiting seeks: the process thread
      // names their items as not reached, without asking the storage side for them.
      if (!tracksAskedItems() &&
          (entry->type == FSR_MSG_SEEK_TO_OFFSET || entry->type == FSR_MSG_SEEK_TO_OFFSET_10 ||
           entry->type == FSR_MSG_SEEK_TO_OFFSET_10_V2)) {
        const int slots = entry->slots;
        freeQueueEntry(entry);
        if (m_freeSlots) m_freeSlots->release(slots);
        // The count of the purged entry stays in the queued-message semaphore; the process
        // thread finds the queue empty for it and goes on.
        continue;
      }
      m_msgQueue->push(entry);
      if (entry->type == FSR_MSG_WAIT_ARCHIVE_CLOSED) {
        // The restore winds down through the normal end once the archive is closed; the added
        // entry takes no free slot.
        m_msgQueue->push(new FclRestoreMsg(FSR_MSG_RESTORE_END));
        if (m_queuedMsgs) m_queuedMsgs->release(1);
      }
    }
  }
  const int rc = hold.unlock();
  if (rc != 0) {
    KY_LOG_ERROR(logJobId(), "KyMutex::unlock failed with code %d", rc);
    return 0;
  }
  // A process thread held by seek flow control would never reach the restore end placed above:
  // the storage side grants no more credit after a stop.
  if (m_internal && m_internal->GetSuspendReasons() != 0) {
    KY_LOG(0, logJobId(), "Stop received: lifting the seek flow-control suspension");
    m_internal->ResumeRestoreMessageProcessor();
  }
  return 1;
}

int FclRestore::terminateOnFatalError() {
  const std::string reason = jobFailureReason();
  if (!reason.empty()) {
    KY_LOG_ERROR(logJobId(), "Restore: Job Failure reason is %s.", reason.c_str());
  }
  m_jobFailed = 1;
  terminateReceiveMsgsThread();  // the flag, and a wake-up of the receive wait
  m_processTerminate = 1;
  m_readTerminate = 1;
  // Exactly one caller wins the flag, however many threads fail at the same moment.
  if (!m_internal || m_internal->TestAndSetStopMsgSent()) return 0;
  KY_LOG(0, logJobId(), "Sending FSR_MSG_STOP");
  sendMsgToRestoreHead(FSR_MSG_STOP);
  return 0;
}

void FclRestore::noteLinkLost(const std::string& how) {
  KyMutexHold hold(m_failureLock);
  if (m_linkLost.empty()) m_linkLost = how;
}

std::string FclRestore::linkLost() {
  KyMutexHold hold(m_failureLock);
  return m_linkLost;
}

std::string FclRestore::jobFailureReason() {
  KyMutexHold hold(m_failureLock);
  return m_jobFailureReason;
}

bool FclRestore::failJob(const char* reason, unsigned int cause, JobStop stop) {
  bool first = false;
  {
    // The reason and the pending cause of one error go to the job together: a second thread
    // failing at the same moment cannot pair its cause with this reason.
    KyMutexHold hold(m_failureLock);
    if (m_jobFailureReason[0] == '\0') {
      std::snprintf(m_jobFailureReason, sizeof m_jobFailureReason, "%s", reason ? reason : "");
      first = true;
      if (cause != 0 && m_jobClientReady && m_rstJobClient) {
        m_rstJobClient->setPendingCause(cause, nullptr, false, 300, 0, 0, 0, false, 0, 0, 0, 0);
      }
    } else {
      KY_LOG(0, logJobId(), "Later failure (the first one stays the job's reason): %s",
             reason ? reason : "");
    }
  }
  // Arguments of a cause that was not set must not ride on this thread's next one.
  if (m_rstJobClient) m_rstJobClient->clearArguments();
  if (stop == JobStop::Now) terminateOnFatalError();
  return first;
}

void FclRestore::processDiskFullError(const std::string& at) {
  char hostName[256];
  if (gethostname(hostName, sizeof hostName) != 0) {
    std::strcpy(hostName, "UNKNOWN");
  }
  hostName[sizeof hostName - 1] = '\0';
  const char* firstSource = (m_srcPaths && m_srcPaths[0].path) ? m_srcPaths[0].path : "";
  // The cause says which destination is full: the folder the items go below when the job gives
  // one, else (in place) the first source path, where they go back to.
  const unsigned long long options = m_setParams ? m_setParams->options : 0;
  const char* fullDestination =
      ((options & kOptDestinationGiven) && m_setParams->destination && m_setParams->destination[0])
          ? m_setParams->destination
          : firstSource;
  const std::string fullAt = m_restoreObject ? m_restoreObject->getTranslatedPathname() : at;
  {
    KyMutexHold hold(m_failureLock);
    m_destinationFullAt = fullAt;
  }
  m_destinationFull = true;

  if (m_jobClientReady && m_rstJobClient) {
    *m_rstJobClient << fullDestination;
    *m_rstJobClient << static_cast<const char*>(hostName);
    KY_LOG(0, logJobId(), "Sending Pending Cause : FCL_ERR_DISK_FULL");
  }
  const std::string reason = fullAt.empty()
                                 ? std::string("Restore: the destination is full.")
                                 : "Restore: the destination is full (writing " + fullAt + ").";
  failJob(reason.c_str(), kErrDiskFull);

  KY_LOG(0, logJobId(), "Send critical event : FCL_ERR_DISK_FULL");
  if (m_event) {
    *m_event << fullDestination;
    *m_event << static_cast<const char*>(hostName);
    m_event->CriticalEvent(kErrDiskFull, 0, 0);
  }

  // The item being written and every item asked for after it are not restored: each gets its
  // results line before the results go out.
  if (m_restoreObject && !fullAt.empty()) {
    HandleRestoreFileUpdate(fullAt.c_str(), static_cast<int>(kErrDiskFull), nullptr, "");
  }
  failItemsNotStreamed(UINT64_MAX, kErrFullBefore, "the destination was full before it came");
  if (m_restoreObject) {
    // The item has its result: nothing of it stays for the reader's end to record again. A
    // partial file is removed; one that stays (validate only) keeps no backed-up time.
    const bool open = m_restoreObjectOpen;
    const std::unique_ptr<FsRestoreObject> object = takeItemObject();
    if (open) object->markIncomplete();
    (void)object->closeObject();
    if (m_removePartialFile && !fullAt.empty()) {
      KY_LOG(0, logJobId(), "Removing file %s on error", fullAt.c_str());
      unlink(fullAt.c_str());
    }
  }
  m_itemStarted = false;
  m_askedItemValid = false;
  // Whatever of the item still comes before the reader stops is passed over.
  m_ignoreData = true;

  // What the job has achieved so far is written out now: nothing the full destination leaves
  // undone is to be redone by a rerun, and a process killed from here on loses none of it.
  // The files already handed to the file threads end first, each with its result.
  settleHandedOverFiles(true);
  flushResultsAndRestart();
  if (m_storeResults) m_storeResults->flush();

  // The controller hears of the end as of any fatal error; the receive loop, the process thread
  // and the reader end on their flags, and finalisation tells the job manager.
  sendMsgToFIR(FSR_MSG_FATAL_RESTORE_ERROR);
}

std::string FclRestore::destinationFullAt() {
  KyMutexHold hold(m_failureLock);
  return m_destinationFullAt;
}

void FclRestore::convertErrReportByteOrder(FSRErrorReport* report) {
  if (!report) return;
  auto low32 = [](uint64_t word) -> uint64_t {
    return static_cast<uint64_t>(ntohl(static_cast<uint32_t>(word)));
  };
  report->nodeNumLow = low32(report->nodeNumLow);
  report->secondWord = low32(report->secondWord);
  report->archiveFileId.id3 = low32(report->archiveFileId.id3);
  report->archiveFileId.id4 = low32(report->archiveFileId.id4);
  report->archiveFileId.archiveId = low32(report->archiveFileId.archiveId);
  report->offset = be64toh(report->offset);
  report->nodeNumHigh = low32(report->nodeNumHigh);
}
