// Restore optimisation: at every archive open the session puts in place the seek decision that
// later filters each requested item and replays the deletes of a sync restore.
//
// Runs on the process thread. Whenever a decision is in place, the process thread records the
// items it skips or deletes while the reader thread records the restored ones, so the
// statistics are switched to their locked mode.
#include <sys/stat.h>

#include "CSyncRestorePathMapper.h"
#include "CTimeStamp.h"
#include "FSRRecords.h"
#include "FclRestore.h"
#include "FclRestoreCodes.h"
#include "FclRestoreUNIX.h"
#include "FsRestoreObjectsFactory.h"
#include "FsRestoreStatistics.h"
#include "SeekDecisionBase.h"
#include "SeekDecisionFactoryObj.h"
#include "events/EvEvent.h"
#include "log/LogWriter.h"

namespace {
// Options bit of an out-of-place restore (a destination directory is given).
const char kContext[] = "EnableRestoreOptimization";
const char kMemoryLow[] = "Warning: Restore optimization object could not be created. Memory low.";

void lockStatistics(FclRestore& session) {
  if (session.m_stats) session.m_stats->switchMultiThreadModeOn();
}
}  // namespace

bool FclRestore::EnableRestoreOptimization() {
  const unsigned long long job = logJobId();
  const bool validateOnly = m_factory && m_factory->getValidateOnlyOption();
  if (validateOnly || (m_internal && m_internal->IsContentIndexingRestore())) {
    delete m_seekDecision;
    m_seekDecision = SeekDecisionFactoryObj::allocateObj(0);
    if (!m_seekDecision) {
      if (m_event) {
        m_event->Debug(kContext,
                       "Warning: seek decision object could not be created because no memory is "
                       "available. Seek optimizations will not be enabled");
      }
      return false;
    }
    if (m_event) {
      m_event->Debug(kContext, validateOnly
                                   ? "Seek optimization is disabled as this is a \"Validate Only\" "
                                     "restore"
                                   : "Seek optimization is disabled as this is a \"Content "
                                     "Indexing\" restore");
    }
    lockStatistics(*this);
    return true;
  }

  if (m_seekDecision) {
    if (!(m_internal && m_internal->IsDistributedRestore())) return true;
    delete m_seekDecision;
    m_seekDecision = nullptr;
  }

  struct stat st;
  if (m_setParams && m_factory && m_setParams->destination && m_setParams->destination[0] != '\0' &&
      (m_setParams->options & kOptDestinationGiven) && !m_factory->getRestoreOnlyIfExistsOption() &&
      GetStatResult(m_setParams->destination, &st) < 0) {
    KY_LOG(1, job,
           "Restore optimization will not be available, since this is out of place restore and "
           "destination path does not exist.");
    m_seekDecision = SeekDecisionFactoryObj::allocateObj(0);
    if (!m_seekDecision) {
      KY_LOG(1, job, "%s", kMemoryLow);
      return false;
    }
    lockStatistics(*this);
    return true;
  }

  m_seekDecision = SeekDecisionFactoryObj::allocateObj(m_factory, this);
  if (!m_seekDecision) {
    KY_LOG(1, job, "%s", kMemoryLow);
    return false;
  }

  CTimeStamp lastSync;
  CSyncRestorePathMapper* mapper = GetSyncPathMapper();
  const bool sync = IsSyncRestore();
  if (sync && mapper) lastSync = CTimeStamp::FromUnixTime(mapper->GetLastSyncBackupTime());
  CTimeStamp* preserveSince =
      (sync && mapper && mapper->ShouldPreserveModifiedFiles()) ? &lastSync : nullptr;
  if (!m_seekDecision->init(m_factory, this, m_event, sync, preserveSince)) {
    KY_LOG(1, job, "%s", kMemoryLow);
    delete m_seekDecision;
    m_seekDecision = nullptr;
    return false;
  }
  // Every decision in place records items from the process thread (skips, replayed deletes).
  lockStatistics(*this);
  if (m_seekDecision->isSeekOptimizationAvailable()) {
    KY_LOG(1, job, "This job will optimize restore");
    return true;
  }
  KY_LOG(1, job, "Restore optimization not available based on job type and job options");
  return false;
}
