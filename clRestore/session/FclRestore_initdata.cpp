// The two init-data forms: FSR_MSG_INIT_DATA, handled on the host thread inside initialize, and
// FSR_MSG_INIT_DATA_VER2, handled on the process thread in arrival order.
#include <errno.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "FSRRecords.h"
#include "FclRestore.h"
#include "FclRestoreCodes.h"
#include "FclRestoreUNIX.h"
#include "foundation/CZuError.h"
#include "log/LogWriter.h"

namespace {

// The name of the virtual-server restore process (compared over at most its own length).
constexpr char kVirtualServerProcess[] = "tolbex.exe";
constexpr std::size_t kVirtualServerProcessLength = sizeof kVirtualServerProcess - 1;
// Application type whose backup type adds a bit to the options word.
constexpr unsigned long kAppTypeVirtualServer = 106;

// strdup that keeps a missing text missing.
char* copyText(const char* text) { return text ? ::strdup(text) : nullptr; }

}  // namespace

bool FclRestore::OnMsgInitData(FSRInitData* record) {
  if (!record || !m_initData) return false;
  FSRInitData& mine = *m_initData;

  mine.ostrelNumber = record->ostrelNumber;
  mine.appNumber = record->appNumber;
  mine.appType = record->appType;
  mine.sequenceNumber = record->sequenceNumber;
  mine.jobId = record->jobId;
  mine.copyPrecedence = record->copyPrecedence;
  mine.numFiles = record->numFiles;
  mine.word4 = record->word4;

  // Texts of an earlier record (there is none in a normal life) are the session's to free.
  std::free(mine.subclientName);
  std::free(mine.text13);
  std::free(mine.text14);
  std::free(mine.sourceMachine);
  std::free(mine.destMachine);
  std::free(mine.tag);
  std::free(mine.fileExtension);
  std::free(mine.reserved);
  mine.subclientName = copyText(record->subclientName);
  mine.text13 = ::strdup(record->text13 ? record->text13 : "");
  mine.text14 = ::strdup(record->text14 ? record->text14 : "");
  mine.sourceMachine = copyText(record->sourceMachine);
  mine.destMachine = copyText(record->destMachine);
  mine.tag = copyText(record->tag);
  mine.fileExtension = copyText(record->fileExtension);
  mine.reserved = copyText(record->reserved);

  const unsigned long long job = logJobId();
  KY_LOG(2, job, "isProxyClientDestination %d, destMach:[%s] destClientID:%lu appNumber:%lu:%lu",
         isProxyClientDestination() ? 1 : 0, mine.destMachine ? mine.destMachine : "NULL",
         static_cast<unsigned long>(getDestClientId() ? std::strtoul(getDestClientId(), nullptr, 10)
                                                      : 0UL),
         static_cast<unsigned long>(mine.ostrelNumber), static_cast<unsigned long>(mine.appNumber));
  KY_LOG(0, job, "SourceMachine:[%s], DestinationMachine[%s]",
         mine.sourceMachine ? mine.sourceMachine : "N/A",
         mine.destMachine ? mine.destMachine : "N/A");

  const unsigned long long options = m_setParams ? m_setParams->options : 0;
  if ((options & kOptNoResults) == 0) {
    CZuError mapped = m_internal->CreateSyncPathMapper(static_cast<unsigned long>(mine.jobId));
    if (mapped.IsError()) {
      KY_LOG_ERROR(job, "%s", mapped.AsString().c_str());
      return false;
    }
    if (IsSyncRestore()) {
      KY_LOG(0, job, "SYNC_RESTORE initialized.");
    } else {
      KY_LOG(3, job, "This restore is not a SYNC_RESTORE");
    }
  }

  if ((options & kOptSynthFull) == 0) {
    // A failed check is logged by the companion; the restore goes on as a normal one.
    m_internal->CheckIfRefCopyRestore(&mine);
  }

  if (mine.reserved) {
    CZuError parsed = m_internal->ParseInitDataReservedString(mine.reserved);
    if (parsed.IsError()) {
      KY_LOG_ERROR(job, "%s", parsed.AsString().c_str());
      return false;
    }
    // Hadoop extents are concatenated on the destination: holes there would be lost.
    if (IsHadoopRestore()) m_minHoleSize = -1;
  }

  const char* shortName = program_invocation_short_name ? program_invocation_short_name : "";
  const std::size_t shortLength = std::strlen(shortName);
  KY_LOG(2, job, "process name [%s][%zu] - check [%s][%zu]", shortName, shortLength,
         kVirtualServerProcess, kVirtualServerProcessLength);
  const bool virtualServerProcess =
      shortLength <= kVirtualServerProcessLength &&
      std::strncmp(shortName, kVirtualServerProcess, shortLength) == 0;
  if (virtualServerProcess) m_internal->SetSiblingProcess(true);
  KY_LOG(2, job, "use tolbexfactory [%s]", virtualServerProcess ? "true" : "false");
  return true;
}

bool FclRestore::OnMsgInitDataVer2(FSRInitDataVer2* record) {
  if (!record) return false;
  delete m_initDataVer2;
  m_initDataVer2 = new FSRInitDataVer2();
  m_initDataVer2->srcClientId = record->srcClientId;
  m_initDataVer2->destClientId = record->destClientId;
  m_initDataVer2->word3 = record->word3;
  m_initDataVer2->backupType = record->backupType;
  m_initDataVer2->restoreType = record->restoreType;
  m_initDataVer2->snapRestore = record->snapRestore;

  if (getAppType() == kAppTypeVirtualServer && m_setParams) {
    // The set-parameters options are ORed on top later, so these bits survive them.
    switch (m_initDataVer2->backupType) {
      case 0:
        m_setParams->options |= kOptVirtualServerBackupType0;
        break;
      case 1:
        m_setParams->options |= kOptVirtualServerBackupType1;
        break;
      case 2:
        m_setParams->options |= kOptVirtualServerBackupType2;
        break;
      default:
        break;
    }
  }

  const FSRInitDataVer2& v2 = *m_initDataVer2;
  if (v2.snapRestore != 0 && v2.backupType == 2 && v2.restoreType == 0) {
    KY_LOG(0, logJobId(), "This is file level snap restore from disk backup.");
  } else {
    KY_LOG(2, logJobId(),
           "This is not a file level snap restore from disk backup SnapRestore=[%lu] "
           "bkpType=[%lu] rstType=[%lu]",
           static_cast<unsigned long>(v2.snapRestore), static_cast<unsigned long>(v2.backupType),
           static_cast<unsigned long>(v2.restoreType));
  }
  return true;
}
