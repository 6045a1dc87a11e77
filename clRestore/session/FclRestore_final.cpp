// Finalisation: the host's last call before it deletes the session, after the receive loop has
// returned. It reports what the job manager must still learn, makes sure the reader thread has
// ended, tells the controller of a successful end, and releases the job. Host thread; the reader
// thread is the only other one that may still run, until the wait below ends it.
#include <string>

#include "FSRMessageTypes.h"
#include "FSRRecords.h"
#include "FclAppTypes.h"
#include "FclRestore.h"
#include "FclRestoreCodes.h"
#include "FclRestoreUNIX.h"
#include "FsRestoreArchive.h"
#include "FsRestoreObjectsFactory.h"
#include "events/EvEvent.h"
#include "foundation/CZuError.h"
#include "foundation/FXMisc.h"
#include "foundation/KyThread.h"
#include "hsm/QXHSM.h"
#include "jobs/KYJobClient.h"
#include "jobs/KYJobCtrlClient.h"
#include "log/LogWriter.h"
#include "settings/ApplicationId.h"
#include "settings/KYPI_Focus.h"
#include "settings/KYPlatformInfo.h"

namespace {

// Waits of up to 10 s each for the reader thread before it is told to stop.
constexpr int kReaderWaits = 300;
// How long the reader may take to end once told to stop and the pipeline is closed.
constexpr unsigned long kReaderJoinMs = 10000;
// The driverless HSM mode.
constexpr int kDriverless = 2;
// How long the job-control client gives the job manager to take the end.
constexpr int kFinishedWorkTimeoutMs = 120000;

bool isDatabaseType(unsigned long type) { return kyIsDatabaseAppType(type); }

}  // namespace

int FclRestore::finalize() {
  finalize2();
  return 1;
}

void FclRestore::finalize2() {
  const unsigned long long job = logJobId();
  StopPerfCounters("FclRestore::finalize", "For All The Files", true, true, -1);

  if (m_jobClientReady && m_rstJobClient && m_aclsNotRestorable) {
    m_rstJobClient->setPendingCause(kErrAclsIncompatible, nullptr, false, 300, 0, 0, 0, false, 0, 0,
                                    0, 0);
    m_aclsNotRestorable = false;
  }

  if (m_archive) {
    bool readerEnded = true;
    if (m_readerThread) {
      KY_LOG(0, job, "Waiting for the readPipeline thread to end");
      readerEnded = false;
      for (int i = 0; i < kReaderWaits && !readerEnded; ++i) readerEnded = waitForPLThreadToDie();
      if (!readerEnded) {
        // The thread is never killed: told to stop, it sees the flag within a second unless a
        // call it is in never returns (a write to a hung mount). Either way the restore did
        // not end in order, and the job manager hears of it below.
        KY_LOG_ERROR(job, "PL thread not finished. Will stop it.");
        m_readTerminate = 1;
        failJob(
            "Restore: the pipeline reader thread did not end in time; the restore is "
            "incomplete.");
      }
    }
    KY_LOG(0, job, "Closing pipeline...");
    const int closed = m_archive->closePipeline(nullptr, nullptr);
    if (closed != 0) KY_LOG(0, job, "Closing the pipeline answered [%d]", closed);
    if (m_readerThread && !joinThread(m_readerThread, kReaderJoinMs)) {
      KY_LOG_ERROR(job, "The readPipeline thread still runs; it is left to end by itself");
    } else {
      // The reader was joined: the state of its last item is this thread's now.
      kyReaderThread.assertOnThread();
      closeItemLeftOpen(true);
      failItemsNotStreamed(UINT64_MAX, m_stopReceived ? kErrStoppedBefore : kErrNotInStream,
                           "the restore ended before it came");
      if (m_destinationFull) {
        // The full destination ended the job before its restore end: the folders restored so
        // far still get their modes, times and results lines, and the results file its end.
        applyDeferredFolderTimes();
        recordItemsNeverAsked(kErrFullBefore,
                              "its archive file was not opened: the destination was full");
        if (m_factory && (m_factory->getOptions() & kOptIndexedResults)) writeResultsEndLine();
      }
    }
  }

  const unsigned long appType = getAppType();
  if (isUnixFileSystemAppType(appType) && m_hsmCtx && m_hsmCtx->getuseDriver() == kDriverless &&
      m_stubsNotRestored) {
    std::string mountPoints;
    const unsigned long long options = m_setParams ? m_setParams->options : 0;
    const char* destination = m_setParams ? m_setParams->destination : nullptr;
    if ((options & kOptDestinationGiven) && destination) {
      mountPoints = destination;
    } else {
      if (!m_hsmObject && m_hsmCtx) {
        m_hsmObject = m_hsmCtx->getByFileName(destination ? destination : "");
        if (!m_hsmObject) {
          KY_LOG_ERROR(job, "Error creating DMR object for %s", destination ? destination : "");
        }
      }
      if (auto* driverless = dynamic_cast<QXHSMLowLevelDriverless*>(m_hsmObject)) {
        mountPoints = driverless->getNonXATTRmountPoints();
      }
    }
    if (!mountPoints.empty()) {
      if (m_event) {
        *m_event << mountPoints;
        m_event->MajorEvent(kErrStubNotRestorable, 0, 0);
      }
      KY_LOG(0, job, " Stubs were not restored to mount point(s) %s. ", mountPoints.c_str());
      if (m_rstJobClient) {
        m_rstJobClient->setPendingCause(kErrStubNotRestorable, nullptr, false, 300, 0, 0, 0, false,
                                        0, 0, 0, 0);
      }
      m_stubsNotRestored = false;
    }
  }

  KY_LOG(0, job, "[%d] [%d] [%d]", m_jobFailed.load(), m_stopReceived.load(), m_successOverride);
  const bool succeeded = (m_jobFailed == 0 && m_stopReceived == 0) || m_successOverride != 0;
  if (!succeeded) {
    KY_LOG(0, job, "Restore failed");
  } else {
    const unsigned long long factoryOptions = m_factory ? m_factory->getOptions() : 0;
    if (m_partialSuccess && (factoryOptions & kOptNoResults) == 0) {
      if (isDatabaseType(appType)) {
        KY_LOG(0, job, "PARTIAL SUCCESS encountered for DB restores.");
      } else if (isDistributedRestore()) {
        KY_LOG(2, job, "Skip PARTIAL SUCCESS message to JM for Distributed Restore");
      } else {
        long long skip = 0;
        if (!KYPlatformInfo().getNumber("Pranix", "nSkipJMPartialSuccess", &skip) || skip == 0) {
          if (m_rstJobClient) m_rstJobClient->complete(KY_JOB_STATUS_PARTIAL, 1, 0);
        } else {
          KY_LOG(2, job, "Skip PARTIAL SUCCESS message to JM");
        }
      }
    }
    KY_LOG(0, job, "Restore successful - sending FSR_MSG_RESTORE_END");
    sendMsgToFIR(FSR_MSG_RESTORE_END);
    if (IsSyncRestore() && m_storeResults) {
      const std::string key = "Merovia/" + KYPI_Focus::getFocus() + "/FileSystemAgent";
      if (!KYPlatformInfo().delRegField(key, "sSyncRestoreInProgress")) {
        KY_LOG_ERROR(job, "Failed to removed regKey=%s from section=%s, FULLKEY=%s",
                     "sSyncRestoreInProgress", "FileSystemAgent", key.c_str());
      }
    }
  }

  if (FXMisc::WaitForHookFile("sync_restore.hook", static_cast<unsigned int>(job), 0)) {
    KY_LOG(0, job, "Waited for the hook sync_restore.hook");
  }

  if (IsSyncRestore()) {
    CZuError unlocked = m_internal->unLockSyncScan();
    if (unlocked.IsError()) {
      KY_LOG_ERROR(job, "Job %llu: %s", job, unlocked.AsString().c_str());
    }
  }

  if (m_internal->ShouldUnmountShares()) {
    // The entries of the table the session holds: a count from the wire may be larger.
    const int count = static_cast<int>(heldSrcPathCount());
    CZuError unmounted = m_internal->UnmountShares(m_srcPaths, count);
    if (unmounted.IsError()) {
      KY_LOG_ERROR(job, "Failed to unmount some Source Shares or the Destination Share, Error [%s]",
                   unmounted.AsString().c_str());
    }
  }

  m_internal->DisconnectVallowProxyApiConnection();

  if (!m_jobCtrlClient || !m_jobCtrlClient->finishedWorkWithoutExit(kFinishedWorkTimeoutMs)) {
    KY_LOG_ERROR(job, "Error in unregistering job control for the job %lld",
                 static_cast<long long>(getJobID()));
  }
}
