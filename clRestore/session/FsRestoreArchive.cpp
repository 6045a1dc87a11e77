/*
 * Passes the archive calls of a restore on to one KYArchive reader, which is made when first
 * needed and kept until the owning object is destroyed. Calls that need the reader go through
 * ensureReader(), which makes it under m_makeLock, and then test m_currentTarget before they touch
 * it. Options, sequence number and read-ahead may be set earlier: they are stored and applied when
 * the reader is made. Performance counters flow the other way: the reader is given the
 * FsRestoreArchive as its update module, and OnUpdatePerfCounter() reports the counters listed in
 * the table.
 */
#include "FsRestoreArchive.h"

#include <new>

#include "FSRRecords.h"
#include "FclRestoreUNIX.h"
#include "foundation/FXErrorUtil.h"
#include "jobs/KYJobCtrlClient.h"
#include "jobs/KYJobPerfManager.h"
#include "jobs/PerfCounter.h"
#include "log/LogWriter.h"

namespace {

// Kind of the performance entries of restore counters.
constexpr int kRestorePerfKind = 202;

// Lets log calls run without a client; their lines then carry job 0.
unsigned long long jobIdOf(KYJobCtrlClient* client) { return client ? client->GetJobID() : 0; }

}  // namespace

// Unlisted values give "Unknown", so the result is never null and can go straight to a %s.
const char* ArchiveTargetName(int target) {
  switch (target) {
    case ARCHIVE_TARGET_NONE:
      return "None";
    case ARCHIVE_TARGET_KYARCHIVE:
      return "KYArhive";
    case ARCHIVE_TARGET_VTL:
      return "VTL";
    default:
      return "Unknown";
  }
}

// ---- FsRestoreArchivePrivate ------------------------------------------------------------------

FsRestoreArchivePrivate::FsRestoreArchivePrivate(KYJobCtrlClient* client, ProxyRestore* proxy,
                                                 const std::string& clientName,
                                                 CUpdatePerfCounter* updateModule)
    : m_proxy(proxy),
      m_reader(nullptr),
      m_client(client),
      m_clientName(clientName),
      m_sequenceNumber(0),
      m_options(0),
      m_wantedTarget(ARCHIVE_TARGET_KYARCHIVE),
      m_currentTarget(ARCHIVE_TARGET_NONE),
      m_updateModule(updateModule) {}

// The reader belongs to this object; deleting is harmless if none was made.
FsRestoreArchivePrivate::~FsRestoreArchivePrivate() { delete m_reader; }

// ensureReader() calls this with m_makeLock held, which is what keeps two threads from each making
// a reader.
CZuError FsRestoreArchivePrivate::initiateFor(ArchiveTarget target) {
  // An unsupported target still returns success but leaves m_currentTarget unchanged. Callers
  // therefore test the target again after ensureReader() has returned true.
  if (target != ARCHIVE_TARGET_KYARCHIVE) {
    KY_LOG_ERROR(jobIdOf(m_client), "Unsupported target mode %d", static_cast<int>(target));
    return CZuError::Success();
  }
  if (m_reader) {
    m_currentTarget = ARCHIVE_TARGET_KYARCHIVE;
    return CZuError::Success();
  }
  m_reader = new (std::nothrow)
      KYArchive(m_client, true, m_clientName.empty() ? nullptr : m_clientName.c_str());
  // A failed allocation leaves m_currentTarget at ARCHIVE_TARGET_NONE, so the next call that needs
  // the reader tries again.
  if (!m_reader) {
    return FXErrorUtil::ErrorWin32(KY_CODE_LOCATION, 14, "Failed allocate KYArchive");
  }
  m_reader->setOptions(m_options);
  m_reader->SetUpdateCounterModule2(m_updateModule);
  m_reader->setReadAhead(m_readAhead);
  // The reader names its resource consumer by the sequence number: one made after the number
  // was given gets it too.
  if (m_sequenceNumber != 0) m_reader->SetSequenceNumber(m_sequenceNumber);
  // Published last: a thread that sees the target finds the reader set up.
  m_currentTarget = ARCHIVE_TARGET_KYARCHIVE;
  return CZuError::Success();
}

// The arguments serve only the log line, and null is accepted; every archive gets the same target.
ArchiveTarget FsRestoreArchivePrivate::getTargetModeForArchive(OpenArgs_t* args) {
  KY_LOG(3, jobIdOf(m_client), "For aFile (%lu %lu) target mode is KYArchive",
         static_cast<unsigned long>(args ? args->archiveFileId : 0),
         static_cast<unsigned long>(args ? args->archiveGroup : 0));
  return ARCHIVE_TARGET_KYARCHIVE;
}

// ---- FsRestoreArchive -------------------------------------------------------------------------

FsRestoreArchive::FsRestoreArchive(KYJobCtrlClient* client, ProxyRestore* proxy,
                                   const std::string& clientName)
    : m_private(new FsRestoreArchivePrivate(client, proxy, clientName, this)),
      m_perfCounter(nullptr),
      m_counterTable(nullptr) {}

FsRestoreArchive::~FsRestoreArchive() { delete m_private; }

// Both pointers are kept but not deleted by the destructor, so the counter and the table must
// outlive the updates. Null for either one turns the updates off.
void FsRestoreArchive::setPerfCounterInfo(PerfCounter* counter,
                                          std::vector<_rstrPerfCounterInfo>* table) {
  m_perfCounter = counter;
  m_counterTable = table;
}

// The number is stored even without a reader, for initiateFor() to pass on. There 0 counts as not
// given.
void FsRestoreArchive::setSequenceNumber(long long n) {
  m_private->m_sequenceNumber = n;
  if (m_private->m_currentTarget == ARCHIVE_TARGET_KYARCHIVE)
    m_private->m_reader->SetSequenceNumber(n);
}

void FsRestoreArchive::setOptions(unsigned long long options) {
  // Bits only accumulate: 0x1 followed by 0x4 leaves 0x5, and no call here clears one. An existing
  // reader is passed just the new bits, while one made later receives the whole 0x5.
  m_private->m_options |= options;
  KY_LOG(3, jobIdOf(m_private->m_client), "Setting restore options[0X%llX],[0X%llX], mode[%s]",
         options, m_private->m_options, ArchiveTargetName(m_private->m_currentTarget));
  if (m_private->m_currentTarget == ARCHIVE_TARGET_KYARCHIVE)
    m_private->m_reader->setOptions(options);
}

void FsRestoreArchive::setReadAhead(bool on) {
  // Without the lock, a reader being made could have taken the old value already while its target
  // was not yet published, and the new setting would miss it.
  KyMutexHold hold(m_private->m_makeLock);
  m_private->m_readAhead = on;
  if (m_private->m_currentTarget == ARCHIVE_TARGET_KYARCHIVE) m_private->m_reader->setReadAhead(on);
}

bool FsRestoreArchive::ensureReader() {
  if (m_private->m_currentTarget != ARCHIVE_TARGET_NONE) return true;
  KyMutexHold hold(m_private->m_makeLock);
  // Another thread may have made the reader while this one waited for the lock, so the test is
  // repeated.
  if (m_private->m_currentTarget != ARCHIVE_TARGET_NONE) return true;
  CZuError error = m_private->initiateFor(m_private->m_wantedTarget);
  if (error.IsError()) {
    KY_LOG_ERROR(jobIdOf(m_private->m_client), "%s", error.AsString(0).c_str());
    return false;
  }
  return true;
}

// May come before open(): the reader is then made for the initial wanted target. A missing reader
// gives 0 here, not KYARCHIVE_ERR_NO_READER as in open().
int FsRestoreArchive::PreOpenArchiveFile(FSRPreOpenArchive* request) {
  KY_LOG(3, jobIdOf(m_private->m_client), "Pre-open archive of type %d",
         request ? static_cast<int>(request->archiveFileType) : -1);
  if (!ensureReader()) return 0;
  if (m_private->m_currentTarget != ARCHIVE_TARGET_KYARCHIVE) return 0;
  return m_private->m_reader->PreOpenArchiveFile(request);
}

int FsRestoreArchive::open(OpenArgs_t* args, OpenRet_t* ret) {
  KY_LOG(3, jobIdOf(m_private->m_client), "Open Archive %lu group %lu copy:%lu",
         static_cast<unsigned long>(args ? args->archiveFileId : 0),
         static_cast<unsigned long>(args ? args->archiveGroup : 0),
         static_cast<unsigned long>(args ? args->copyPrecedence : 0));
  // Must be set before ensureReader(), which reads it. Once a reader exists, the value no longer
  // changes which one is used.
  m_private->m_wantedTarget = m_private->getTargetModeForArchive(args);
  if (!ensureReader()) return KYARCHIVE_ERR_NO_READER;
  if (m_private->m_currentTarget != ARCHIVE_TARGET_KYARCHIVE) return KYARCHIVE_ERR_NO_READER;
  return m_private->m_reader->openArchiveFile(args, ret);
}

int FsRestoreArchive::readBuffer(ReadBufArgs_t* args, ReadBufRet_t* ret) {
  if (!ensureReader()) return KYARCHIVE_ERR_NO_READER;
  if (m_private->m_currentTarget != ARCHIVE_TARGET_KYARCHIVE) return KYARCHIVE_ERR_NO_READER;
  return m_private->m_reader->readBuffer(args, ret);
}

int FsRestoreArchive::freeBuffer(FreeBufArgs_t* args, FreeBufRet_t* ret) {
  if (!ensureReader()) return KYARCHIVE_ERR_NO_READER;
  if (m_private->m_currentTarget != ARCHIVE_TARGET_KYARCHIVE) return KYARCHIVE_ERR_NO_READER;
  return m_private->m_reader->freeBuffer(args, ret);
}

int FsRestoreArchive::closePipeline(ClosePipelineArgs_t* args, ClosePipelineRet_t* ret) {
  if (!ensureReader()) return KYARCHIVE_ERR_NO_READER;
  if (m_private->m_currentTarget != ARCHIVE_TARGET_KYARCHIVE) return KYARCHIVE_ERR_NO_READER;
  return m_private->m_reader->closePipeline(args, ret);
}

// Even this query makes the reader if there is none; false also covers a reader that could not be
// made.
bool FsRestoreArchive::isPipeLineRunning() {
  if (!ensureReader()) return false;
  if (m_private->m_currentTarget != ARCHIVE_TARGET_KYARCHIVE) return false;
  return m_private->m_reader->isPipeLineRunning();
}

void FsRestoreArchive::setSynthFullMode(bool on) {
  // The result can be ignored because the target test below also covers a failed creation.
  ensureReader();
  if (m_private->m_currentTarget == ARCHIVE_TARGET_KYARCHIVE)
    m_private->m_reader->setSynthFullMode(on);
}

void FsRestoreArchive::SetReaderId(int id) {
  ensureReader();
  if (m_private->m_currentTarget == ARCHIVE_TARGET_KYARCHIVE) m_private->m_reader->SetReaderId(id);
}

// 0 stands for no usable reader.
long long FsRestoreArchive::GetResourceConsumerId() {
  if (!ensureReader()) return 0;
  if (m_private->m_currentTarget != ARCHIVE_TARGET_KYARCHIVE) return 0;
  return m_private->m_reader->GetResourceConsumerId();
}

int FsRestoreArchive::getCurrentVantor(char* out) {
  if (!ensureReader()) return 0;
  if (m_private->m_currentTarget != ARCHIVE_TARGET_KYARCHIVE) return 0;
  return m_private->m_reader->getCurrentVantor(out);
}

// Does not call ensureReader(): without a reader there are no counters to send, and a final report
// should not create one.
void FsRestoreArchive::SendRestorePerfCounters(bool final) {
  if (m_private->m_currentTarget == ARCHIVE_TARGET_KYARCHIVE) {
    m_private->m_reader->SendRestorePerfCounters(final);
  }
}

// False until the reader has been made, not only for another kind of target.
// FclRestore::sendMsgToRestoreHead() chooses its path by this.
bool FsRestoreArchive::isKYArchive() {
  return m_private->m_currentTarget == ARCHIVE_TARGET_KYARCHIVE;
}

bool FsRestoreArchive::handleRestoreHeadMessage(unsigned long /*type*/, kysDatabuf* /*message*/) {
  // Without a reader the message counts as handled although nothing is sent. With one, messages
  // belong on the network connection, so the call is refused, and sendMsgToRestoreHead() answers
  // false by ending the job.
  if (m_private->m_currentTarget != ARCHIVE_TARGET_KYARCHIVE) return true;
  KY_LOG_ERROR(jobIdOf(m_private->m_client), "Unexpected call");
  return false;
}

void FsRestoreArchive::OnUpdatePerfCounter(void* context) {
  if (!m_perfCounter || !m_counterTable) return;
  const std::vector<_rstrPerfCounterInfo>& table = *m_counterTable;
  // The row number is also the statistic's index in m_perfCounter, so the table must keep the
  // counter's order; table[i].id is only the number reported.
  for (std::size_t i = 0; i < table.size(); ++i) {
    double milliseconds = 0;
    uint64_t count = 0;
    uint64_t size = 0;
    m_perfCounter->GetStatTime(static_cast<int>(i), &milliseconds, &count);
    m_perfCounter->GetStatSize(static_cast<int>(i), &size);
    // Rows of kind 0 report no size: 5 events with 4096 bytes go out as count 5, size 0.
    if (table[i].kind == 0) size = 0;
    // The cast drops fractions of a millisecond: 12.9 is reported as 12.
    KYJobPerfManager::AddPerfCounter(context, kRestorePerfKind, table[i].id,
                                     static_cast<long long>(milliseconds), size, count, nullptr);
  }
}
