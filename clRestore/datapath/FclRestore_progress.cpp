// Progress and item reports to the controller: the current-item record, refreshed from each
// item header, and the progress records filled from the statistics, sent whenever the callers
// find a report due and once more at the end.
//
// The current-item record is filled on the reader thread only. Reports are sent from the reader
// thread (item header and data), from whichever thread finishes an item (under the companion's
// results lock) and from the process thread (restore end, confirmation of closed archives); the
// controller's send lock serialises them.
#include <strings.h>

#include <cstdio>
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
#include "QXFileHeader.h"
#include "jobs/KYJobClient.h"
#include "log/LogWriter.h"
#include "messaging/kysDatabuf.h"

namespace {

// Size of the current item's name buffer, and how much of a longer name each end keeps.
constexpr std::size_t kItemNameSize = 1024;
constexpr std::size_t kItemNameEnd = 508;
const char kItemNameGap[] = "...";

// Application type whose first report, in the sibling virtual-server process, counts the files
// to restore from the statistics.
constexpr unsigned long kAppTypeSiblingCount = 106;

// Job progress of a block-level live restore: what each report adds, and the final value.
constexpr int kLiveRestoreProgressStep = 20;
constexpr int kLiveRestoreProgressDone = 100;

// Why the last progress record of this thread could not be filled (for the caller's log line).
thread_local std::string t_progressError;

// The archive's resource consumer id, 0 when no archive is open.
long long consumerIdOf(FclRestore& session) {
  if (!session.m_archiveOpen || !session.m_archive) return 0;
  return session.m_archive->GetResourceConsumerId();
}

}  // namespace

int FclRestore::sendRestoreItem(QXFileHeader* header) {
  KyMutexHold hold(m_restoreItemLock);
  if (!m_restoreItem || !m_restoreItem->name || !header) return 0;
  FSRRestoreItem& item = *m_restoreItem;
  item.isDirectory = header->h_mode & 0x4000;

  // The header's name is bounded by its own array even when a damaged header lacks the NUL.
  const char* name = header->h_filename;
  const std::size_t length = strnlen(name, sizeof header->h_filename);
  if (length < kItemNameSize) {
    std::memcpy(item.name, name, length);
    item.name[length] = '\0';
  } else {
    // Both ends of a long path say most about the item: its root and its file name.
    char* out = item.name;
    std::memcpy(out, name, kItemNameEnd);
    out += kItemNameEnd;
    std::memcpy(out, kItemNameGap, sizeof kItemNameGap - 1);
    out += sizeof kItemNameGap - 1;
    std::memcpy(out, name + length - kItemNameEnd, kItemNameEnd);
    out += kItemNameEnd;
    *out = '\0';
  }

  item.mtime = header->h_mtime;
  item.size = header->h_size;
  item.word4 = 1;
  item.errorCode = m_factory ? m_factory->getErrCode() : m_itemResult.code();
  item.word6 = 0;
  return 1;
}

int FclRestore::updateRestoreProgress(int final) {
  const unsigned long long job = logJobId();
  bool haveItem = false;  // the item record was made (initialisation)
  {
    KyMutexHold hold(m_restoreItemLock);
    haveItem = m_restoreItem && m_restoreItem->name;
  }
  if (haveItem) {
    // A copy of the item taken under its lock is encoded, so that the reader filling the next
    // item cannot mix two items into one report.
    FSRRestoreItem copy;
    char name[kItemNameSize];
    {
      KyMutexHold hold(m_restoreItemLock);
      copy = *m_restoreItem;
      if (isDistributedRestore()) {
        // The controller of a distributed restore tells the nodes apart by the consumer id.
        std::snprintf(name, sizeof name, "%lld|%s", consumerIdOf(*this), m_restoreItem->name);
      } else {
        std::snprintf(name, sizeof name, "%s", m_restoreItem->name);
      }
    }
    copy.name = name;
    kysDatabuf payload(reinterpret_cast<char*>(&copy), sizeof copy);
    sendMsgToFIR(FSR_MSG_RESTORE_ITEM, &payload);
  }

  if (!SendRestoreProgress(final)) {
    KY_LOG_ERROR(job, "SendRestoreProgress failed with error [%s]",
                 t_progressError.empty() ? "progress record not filled" : t_progressError.c_str());
  }

  if (m_factory && !(m_factory->getOptions() & kOptNoItemReport) && m_stats) {
    m_stats->updatePercentDone();
  }
  return 1;
}

int FclRestore::SendRestoreProgress(int final) { return SendRestoreProgress_5_9(final); }

int FclRestore::PopulateRestoreProgress_5_9(int final, FSRProgressReport_5_9& report) {
  const unsigned long long job = logJobId();
  if (isDistributedRestore()) {
    report.sequenceNumber = static_cast<uint64_t>(consumerIdOf(*this));
  } else {
    report.sequenceNumber = m_initData ? m_initData->sequenceNumber : 0;
  }
  report.jobId = m_initData ? static_cast<uint64_t>(m_initData->jobId) : 0;
  report.subclientName = m_initData ? m_initData->subclientName : nullptr;

  // The controller adds the announced count once: later reports carry 0.
  // Exactly one report carries the count, whichever thread fills it.
  if (m_progressSent.exchange(1) != 0) {
    report.filesToRestore = 0;
  } else {
    if (m_internal && m_internal->IsSiblingProcess() && getAppType() == kAppTypeSiblingCount) {
      report.filesToRestore = m_stats ? m_stats->getNumFilesToRestore() : 0;
    } else {
      report.filesToRestore = m_initData ? m_initData->numFiles : 0;
    }
  }

  const unsigned long long succeeded = m_stats ? m_stats->getNumFilesSucceeded() : 0;
  const unsigned long long skipped = m_stats ? m_stats->getNumFilesSkipped() : 0;
  const unsigned long long failed = m_stats ? m_stats->getNumFilesFailed() : 0;

  if (m_internal && m_internal->IsFsBlockLevelLiveRestore()) {
    // A live restore does not know its item count ahead: the job's progress is approximated.
    KYRstJobClient* client = GetJobClient();
    if (final) {
      report.filesToRestore = succeeded + skipped + failed;
      if (client) client->updateJobProgress(kLiveRestoreProgressDone);
    } else {
      if (client && client->addJobProgress(kLiveRestoreProgressStep)) {
        KY_LOG(2, job, "Block Level Live Restore: approximated JM progress more by [%d]",
               kLiveRestoreProgressStep);
      } else {
        KY_LOG_ERROR(job, "Block Level Live Restore: approximating job progress failed");
      }
      report.filesToRestore = 0;
    }
  }

  report.filesSucceeded = succeeded;
  report.filesSkipped = skipped;
  report.filesFailed = failed;
  report.compressedBytes =
      m_stats ? m_stats->getNumCompBytesSucceeded() + m_stats->getCurrFileCompSize() : 0;
  report.bytes = m_stats ? m_stats->getNumBytesSucceeded() + m_stats->getCurrFileSize() : 0;
  report.finalFlag = static_cast<uint32_t>(final);
  return 1;
}

int FclRestore::SendRestoreProgress_5_9(int final) {
  FSRProgressReport_5_9 report;
  if (!PopulateRestoreProgress_5_9(final, report)) {
    t_progressError = "PopulateRestoreProgress_5_9 failed (FclRestore::SendRestoreProgress_5_9)";
    return 0;
  }
  kysDatabuf payload(reinterpret_cast<char*>(&report), sizeof report);
  sendMsgToFIR(FSR_MSG_PROGRESS_REPORT, &payload);
  return 1;
}

int FclRestore::PopulateRestoreProgress_11_14(int final, FSRProgressReport_11_14& report) {
  if (!PopulateRestoreProgress_5_9(final, report.report5_9)) {
    t_progressError =
        "PopulateRestoreProgress_5_9 failed (FclRestore::PopulateRestoreProgress_11_14)";
    return 0;
  }
  report.objectsProcessed = m_stats ? m_stats->getObjectsProcessed() : 0;
  report.filesToRestore = m_stats ? m_stats->getNumFilesToRestore() : 0;
  report.spare1 = 0;
  report.spare2 = 0;
  report.spare3 = 0;
  return 1;
}

int FclRestore::SendRestoreProgress_11_14(int final) {
  FSRProgressReport_11_14 report;
  if (!PopulateRestoreProgress_11_14(final, report)) {
    t_progressError += " (FclRestore::SendRestoreProgress_11_14)";
    return 0;
  }
  kysDatabuf payload(reinterpret_cast<char*>(&report), sizeof report);
  sendMsgToFIR(FSR_MSG_PROGRESS_REPORT_11_14, &payload);
  return 1;
}

int FclRestore::sendSrcPathToFIR(char* path) {
  if (!path) return 0;
  FSRSrcPath record;
  record.index = 0;
  record.stripLevel = 0;
  record.path = path;
  kysDatabuf payload(reinterpret_cast<char*>(&record), sizeof record);
  return sendMsgToFIR(FSR_MSG_SRC_PATH, &payload) ? 1 : 0;
}

bool FclRestore::DependantPathAlreadySentToFIR(const char* path) {
  if (!path) return false;
  for (const std::string& sent : m_dependantPathsSent) {
    if (strcasecmp(sent.c_str(), path) == 0) return true;
  }
  return false;
}
