// The reader thread: started by each successful archive open, it pulls pipeline buffers from the
// archive-reader wrapper, hands each to the OnBuffer* handler of its type and gives it back. It
// ends on PL_FS_CLOSE_AFILE or when told to terminate. readPipeline is the loop; its steps (the
// start, one read, the item boundaries, the dispatch by type, the end) are the members that follow
// it. The trivial handlers of the buffer table live here too; the item handlers have their own
// files (FclRestore_header.cpp, FclRestore_data.cpp, FclRestore_opthdr.cpp, FclRestore_index.cpp),
// and an item's result is recorded in FclRestore_itemresults.cpp.
//
// Everything here runs on the reader thread, except launchReadPipelineThread (process thread).
// The loop hands every handler the payload length in m_bufferLength as well, so that handlers
// whose signature carries no length still never read past their payload.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "FSRMessageTypes.h"
#include "FclIdentity.h"
#include "FclPerfCounters.h"
#include "FclRestore.h"
#include "FclRestoreCodes.h"
#include "FclRestoreItemCodes.h"
#include "FclRestoreUNIX.h"
#include "FsRestoreArchive.h"
#include "FsRestoreObjectsFactory.h"
#include "PipelineBuffer.h"
#include "events/EvEvent.h"
#include "foundation/KyIds.h"
#include "foundation/KyThread.h"
#include "jobs/KYJobClient.h"
#include "log/LogWriter.h"

namespace {

// Tag of the reader thread's performance counters.
constexpr const char* kReaderTag = "FclRestore::readPipeline";

// How long a new reader's launch waits for the previous reader to end.
constexpr unsigned long kReaderEndWaitMs = 60000;

constexpr const char* kReadFailureReason =
    "Restore: Failed to get messages from the Vantor. Possible causes: Services down on Client, "
    "Vantor or Bravane, lost network connectivity to Bravane or Vantor, out of process memory or "
    "handles, or corrupted install.";

// What a read error of the archive reader says in words.
std::string storageReadFailureText(int error) {
  switch (error) {
    case KYARCHIVE_ERR_CLOSED:
      return "the storage server closed the connection";
    case KYARCHIVE_ERR_IO:
      return "reading from the storage server failed";
    case KYARCHIVE_ERR_STREAM:
      return "the storage server sent a malformed stream";
    case KYARCHIVE_ERR_CRC:
      return "a buffer arrived damaged";
    case KYARCHIVE_ERR_NOT_CONNECTED:
      return "no archive is open on a live connection to the storage server";
    case KYARCHIVE_ERR_NO_MEMORY:
      return "a buffer could not be allocated";
    case KYARCHIVE_ERR_NO_READER:
      return "no archive reader could be made";
    default: {
      char text[64];
      std::snprintf(text, sizeof text, "read error 0x%08X", static_cast<unsigned>(error));
      return text;
    }
  }
}

// The payload of a buffer the reader handed over.
inline char* payloadOf(void* buffer) { return static_cast<char*>(buffer) + PL_BUFFER_HEADER_SIZE; }

}  // namespace

int FclRestore::launchReadPipelineThread(int (*entry)(void*)) {
  if (m_readerThread && m_readerThread->isRunning()) {
    // A reader of an earlier archive still runs (a second open without a close, or an open
    // whose forward failed). It is told to end and joined before its object is replaced; its
    // reads are bounded, so it sees the flag within a second.
    KY_LOG_ERROR(logJobId(), "The previous readPipeline thread still runs; ending it first");
    m_readTerminate = 1;
    if (!m_readerThread->join(kReaderEndWaitMs)) {
      // Stuck in a call that does not return: its object stays (the thread uses the session),
      // and no second reader may share the item state with it.
      KY_LOG_ERROR(logJobId(),
                   "The previous readPipeline thread did not end within %lu ms; no new reader "
                   "is started",
                   kReaderEndWaitMs);
      errno = EBUSY;
      return 0;
    }
    m_readTerminate = 0;
  }
  delete m_readerThread;
  m_readerThread = new KyThread();
  // Set before the start: a reader that ends at once (a terminate already asked, a failed
  // switch to the restore user) clears it, and a store after the start would set it again for
  // a thread that is gone.
  m_readerRunning = 1;
  const int rc = m_readerThread->start(entry, this);
  if (rc != 0) {
    m_readerRunning = 0;
    KY_LOG_ERROR(logJobId(), "Cannot start the readPipeline thread: %s",
                 m_readerThread->getLastError());
    // The caller reports the system's error number.
    errno = rc;
    return 0;
  }
  return 1;
}

int FclRestore::readPipelineStatic(void* session) {
  FclRestore* self = static_cast<FclRestore*>(session);
  int result = -1;
  try {
    result = self->readPipeline();
  } catch (...) {
    const std::string what = exceptionText(std::current_exception());
    KY_LOG_ERROR(self->logJobId(), "readPipeline thread ended by an exception: %s", what.c_str());
    // A reader that died must not pass for one that finished: the job ends, with the cause.
    self->failJob(("Restore: the pipeline reader ended on an error: " + what + ".").c_str());
  }
  // Cleared on every exit of the body, whatever readPipeline did, so no wait for the reader
  // takes its whole time.
  self->m_readerRunning = 0;
  return result;
}

int FclRestore::readOneBuffer(void** buffer, size_t* length, u_long* type) {
  ReadBufRet_t ret;
  // What is received already first; when nothing whole is, the work kept back for later goes on
  // before the read waits for the stream.
  ReadBufArgs_t now;
  now.waitMilliseconds = 0;
  int rc = m_archive ? m_archive->readBuffer(&now, &ret) : KYARCHIVE_ERR_NO_READER;
  if (rc == KYARCHIVE_OK && ret.buffer == nullptr) {
    readerIdle();
    rc = m_archive->readBuffer(nullptr, &ret);
  }
  // The wrapper answers 0 for a read that worked (with or without a buffer) and an error code
  // otherwise.
  if (rc != KYARCHIVE_OK) {
    KY_LOG_ERROR(logJobId(), "KYArchive returned read error, %d", rc);
    m_lastReadError = rc;
    if (ret.type == PL_DATA) dataPayloadLost();
    return 0;
  }
  *buffer = ret.buffer;
  *length = ret.length;
  *type = ret.type;
  m_bufferWithPayload = ret.buffer;
  m_bufferPayload = static_cast<char*>(ret.payload);
  m_bufferOwner = std::move(ret.owner);
  return 1;
}

// What the reader loop carries from one buffer to the next.
struct FclRestore::ReaderLoopState {
  QXFileHeader header;        // the current item's header
  FSRPreHeader preHeader;     // the current item's pre-header
  int failuresInRow = 0;      // reads that failed in a row
  long iteration = 1;         // item headers handled, plus one (names the counters' group)
  bool archiveEnded = false;  // the loop ends at the archive's end, not because it was told to
};

int FclRestore::readPipeline() {
  g_fclOnReaderThread = true;
  kyReaderThread.assertOnThread();
  ReaderLoopState loop;
  std::memset(static_cast<void*>(&loop.header), 0, sizeof loop.header);
  initializePreHdr(&loop.preHeader);
  resetReaderItemState();

  if (m_factory) m_factory->initializeThread();

  // The reader alone writes as the restore user: the switch is this thread's, and it is undone
  // on every way out of this function, an exception included.
  std::unique_ptr<KyScopedThreadIds> identity;
  if (m_impersonating && !switchToRestoreUser(&identity)) return -1;
  initializePreHdr(&loop.preHeader);

  // What escapes a step of the loop (no memory in a read) ends the stream as a fatal error does:
  // the job fails with its cause, and the files handed to the file threads are still settled.
  std::exception_ptr escaped;
  try {
    readBuffers(&loop);
  } catch (...) {
    escaped = std::current_exception();
    failReaderOnException(escaped);
  }

  endReaderStream(loop.archiveEnded);
  leaveRestoreUser(identity.get());
  if (!suddenExitFlag && m_factory) m_factory->terminateThread();
  KY_LOG(0, logJobId(), "Exiting the readPipeline thread...");
  // The running flag is cleared by readPipelineStatic, after the last use of the session.
  return escaped ? -1 : 0;
}

void FclRestore::readBuffers(ReaderLoopState* loop) {
  while (!m_readTerminate) {
    void* buffer = nullptr;
    size_t length = 0;
    u_long type = 0;
    if (!readNextBuffer(&buffer, &length, &type, loop)) continue;
    m_bufferLength = length;
    noteItemBoundary(buffer, type);
    handleBuffer(buffer, type, length, loop);
    giveBufferBack(buffer);
  }
}

void FclRestore::failReaderOnException(const std::exception_ptr& escaped) {
  const std::string what = exceptionText(escaped);
  KY_LOG_ERROR(logJobId(), "The reader loop ended by an exception: %s", what.c_str());
  m_bufferLength = 0;
  failJob(("Restore: the pipeline reader ended on an error: " + what + ".").c_str());
}

std::string FclRestore::exceptionText(const std::exception_ptr& escaped) {
  try {
    std::rethrow_exception(escaped);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const char* text) {
    return text ? text : "an exception without text";
  } catch (...) {
    return "an unknown exception";
  }
}

void FclRestore::resetReaderItemState() {
  m_readErrorsInRow = 0;
  // The archive open this reader serves: the items asked for under it are its own.
  m_readerGeneration = m_archiveGeneration.load();
  m_itemStarted = false;
  m_itemHeaderSeen = false;
  m_askedItemValid = false;
  m_itemNotAsked = false;
}

bool FclRestore::switchToRestoreUser(std::unique_ptr<KyScopedThreadIds>* identity) {
  KY_LOG(4, logJobId(), "impersonating with user uid [%d] gid [%d]", static_cast<int>(uPwd.pw_uid),
         static_cast<int>(uPwd.pw_gid));
  *identity = std::make_unique<KyScopedThreadIds>(fclRestoreUserIds());
  if ((*identity)->error() == 0) return true;
  const int err = (*identity)->error();
  KY_LOG_ERROR(logJobId(), "error [%d] impersonating with user [%s] uid [%d] gid [%d]", err,
               uName.c_str(), static_cast<int>(uPwd.pw_uid), static_cast<int>(uPwd.pw_gid));
  if (m_event) {
    *m_event << err;
    m_event->MajorEvent(kErrImpersonate, 0, 0);
  }
  if (m_rstJobClient) *m_rstJobClient << err;
  failJob("Restore: Error impersonating as user.", kErrImpersonate);
  return false;
}

bool FclRestore::readNextBuffer(void** buffer, size_t* length, u_long* type,
                                ReaderLoopState* loop) {
  FclPerfScope readTime(*this, kReaderTag, 2);
  FclPerfScope readBytes(*this, kReaderTag, 15);
  if (!readOneBuffer(buffer, length, type)) {
    readTime.cancel();
    readBytes.cancel();
    reportReadFailure(++loop->failuresInRow);
    return false;
  }
  if (!*buffer) {
    readTime.cancel();
    readBytes.cancel();
    return false;
  }
  readTime.stop(0);
  readBytes.stop(*length);
  loop->failuresInRow = 0;
  return true;
}

void FclRestore::reportReadFailure(int failuresInRow) {
  if (failuresInRow == 1) {
    if (m_factory) m_factory->setErrCode(kErrPipelineRead);
    if (m_rstJobClient) *m_rstJobClient << "";
    // Which link failed and how, after the general reason.
    const std::string how =
        "the link to the storage server failed: " + storageReadFailureText(m_lastReadError);
    noteLinkLost(how);
    failJob((std::string(kReadFailureReason) + " Cause: " + how + ".").c_str(), kErrPipelineRead);
    sendMsgToFIR(FSR_MSG_FATAL_RESTORE_ERROR);
  } else {
    KY_LOG_ERROR(logJobId(), "Error while reading from pipeline");
  }
}

void FclRestore::noteItemBoundary(void* buffer, u_long type) {
  // An item begins with its pre-header, or with a header that does not follow one of its own.
  if (type == PL_FS_PREHDR || (type == PL_FS_HDR && (!m_itemStarted || m_itemHeaderSeen))) {
    // An item whose end of file never came ends before the next one begins, with its own
    // state and cause: a hard-link member's pre-header would otherwise link to a first name
    // still being written, and take over its cause.
    if (type == PL_FS_PREHDR && m_itemStarted && m_itemHeaderSeen) {
      try {
        ProcessMissingEOF();
      } catch (...) {
        KY_LOG_ERROR(logJobId(), "Ending the item before a pre-header failed");
        terminateOnFatalError();
      }
    }
    noteItemStart(buffer);
  }
  if (type == PL_FS_HDR) m_itemHeaderSeen = true;
}

void FclRestore::handleBuffer(void* buffer, u_long type, size_t length, ReaderLoopState* loop) {
  try {
    dispatchBuffer(buffer, type, length, loop);
  } catch (...) {
    // The job ends with the cause on the terminal, not only in the log; the loop ends and the
    // files handed over are settled as after any fatal error.
    KY_LOG_ERROR(logJobId(), "Handler of %s buffer failed", PipelineBufferTypeName(type));
    failReaderOnException(std::current_exception());
  }
}

void FclRestore::dispatchBuffer(void* buffer, u_long type, size_t length, ReaderLoopState* loop) {
  // Payloads are bounded by the reader (PL_BUFFER_MAX_PAYLOAD), so the length fits an int.
  const int len = static_cast<int>(length);
  switch (type) {
    case PL_DATA: {
      KY_LOG(5, logJobId(), "Received PL_DATA buffer");
      FclPerfScope dataTime(*this, kReaderTag, 4);
      FclPerfScope dataBytes(*this, kReaderTag, 12);
      OnBufferPlData(buffer, len);
      dataTime.stop(0);
      dataBytes.stop(length);
      break;
    }
    case PL_FS_HDR:
      handleHeaderBuffer(buffer, loop);
      break;
    case PL_FS_OPT_HDR: {
      KY_LOG(5, logJobId(), "Received PL_FS_OPT_HDR buffer");
      FclPerfScope optHeaderTime(*this, kReaderTag, 8047);
      OnBufferPlFsOptHdr(buffer, len);
      optHeaderTime.stop(0);
      break;
    }
    case PL_FS_EOF: {
      KY_LOG(5, logJobId(), "Received PL_FS_EOF buffer");
      FclPerfScope eofTime(*this, kReaderTag, 6);
      OnBufferPlFsEof(buffer, &loop->header);
      eofTime.stop(0);
      leaveItem(loop);
      break;
    }
    case PL_FS_CLOSE_AFILE:
      handleArchiveEnd(loop);
      break;
    case PL_FS_BAD_FILE:
      KY_LOG(5, logJobId(), "Received PL_FS_BAD_FILE buffer");
      OnBufferPlFsBadEof(buffer, &loop->header);
      leaveItem(loop);
      break;
    case PL_FS_PREHDR:
      KY_LOG(5, logJobId(), "Received PL_FS_PREHDR buffer");
      initializePreHdr(&loop->preHeader);
      OnBufferPlFsPreHdr(buffer, &loop->preHeader);
      ProcessPlFsPreHdr(&loop->preHeader, &loop->header);
      break;
    case PL_FS_HI_WATER_MARK: {
      KY_LOG(0, logJobId(), "Received PL_FS_HI_WATER_MARK buffer");
      FclPerfScope highWaterTime(*this, kReaderTag, 8);
      OnBufferPlFsHiWaterMark();
      highWaterTime.stop(0);
      break;
    }
    case PL_FS_LO_WATER_MARK: {
      KY_LOG(0, logJobId(), "Received PL_FS_LO_WATER_MARK buffer");
      FclPerfScope lowWaterTime(*this, kReaderTag, 9);
      OnBufferPlFsLoWaterMark();
      lowWaterTime.stop(0);
      break;
    }
    default:
      dispatchPlainBuffer(buffer, type, length);
      break;
  }
}

void FclRestore::handleHeaderBuffer(void* buffer, ReaderLoopState* loop) {
  KY_LOG(5, logJobId(), "Received PL_FS_HDR buffer");
  FclPerfScope headerTime(*this, kReaderTag, 17);
  OnBufferPlFsHdr(buffer, &loop->header, &loop->preHeader);
  headerTime.stop(0);
  // The group text is formatted only for a report that is made (counters on, per item).
  if (FclPerfCounters(&m_perfCounter).reportsPerItem()) {
    char group[1025];
    std::snprintf(group, sizeof group, "ITERRATION %ld in finalize ", loop->iteration);
    ResetPerfCounters(group, loop->header.h_filename, static_cast<long long>(loop->header.h_size));
  }
  ++loop->iteration;
}

void FclRestore::leaveItem(ReaderLoopState* loop) {
  initializePreHdr(&loop->preHeader);
  m_itemStarted = false;
  m_askedItemValid = false;
}

void FclRestore::handleArchiveEnd(ReaderLoopState* loop) {
  KY_LOG(2, logJobId(), "Received PL_FS_CLOSE_AFILE buffer. Exiting thread...");
  loop->archiveEnded = true;
  FclPerfScope closeTime(*this, kReaderTag, 7);
  // The files handed over are on disk, each with its result, before the archive's end is taken:
  // a full destination they met ends the job as it would have mid-stream.
  settleHandedOverFiles(true);
  terminateReadPipelineThread();
  closeTime.stop(0);
  failItemsNotStreamed(m_readerGeneration, kErrNotInStream, "its archive file ended without it");
}

void FclRestore::dispatchPlainBuffer(void* buffer, u_long type, size_t length) {
  const int len = static_cast<int>(length);
  switch (type) {
    case PL_FS_READ_ERR:
      KY_LOG(0, logJobId(), "Received PL_FS_READ_ERR buffer");
      OnBufferPlFsReadErr(buffer);
      break;
    case PL_DM_SI_LINK:
      OnBufferPlDmSiLink(buffer, len);
      break;
    case PL_RESTORE_HEAD_NAME: {
      // The name is the payload up to its NUL, never past the payload.
      const char* text = payloadOf(buffer);
      KY_LOG(0, logJobId(), "Restore Head Name = %s",
             std::string(text, strnlen(text, length)).c_str());
      break;
    }
    case PL_FS_EXTENTS:
      OnBufferPlFsExtents(buffer, len);
      break;
    case PL_FS_OPT_HDR2:
      KY_LOG(5, logJobId(), "Received PL_FS_OPT_HDR2 buffer");
      OnBufferPlFsOptHdr2(buffer, len);
      break;
    case PL_FS_EXTENT_DATA:
      OnBufferPlFsExtentData(buffer, len);
      break;
    case PL_SDM_PARAMERTERS:
      OnBufferPlSdmParameters(buffer, len);
      break;
    case PL_SDM_PADDING:
      OnBufferPlSdmPadding(buffer, len);
      break;
    case PL_FS_INDEX_HDR:
      KY_LOG(5, logJobId(), "Received PL_FS_INDEX_HDR buffer");
      OnBufferPlFsIndexHdr(buffer, len);
      break;
    case PL_VS_DISK_INFO:
      KY_LOG(5, logJobId(), "Received PL_VS_DISK_INFO buffer");
      OnBufferPlVSDiskInfo(buffer, len);
      break;
    case PL_VS_VOL_HEADER_INFO:
      KY_LOG(5, logJobId(), "Received PL_VS_VOL_HEADER_INFO buffer");
      OnBufferPlVSVolHeaderInfo(buffer, len);
      break;
    case PL_VS_VOL_HEADER_METADATA:
      KY_LOG(5, logJobId(), "Received PL_VS_VOL_HEADER_METADATA buffer");
      OnBufferPlVSVolHeaderMetadata(buffer, len);
      break;
    case PL_VS_VOL_HEADER_METADATA_EOF:
      KY_LOG(5, logJobId(), "Received PL_VS_VOL_HEADER_METADATA_EOF buffer");
      OnBufferPlVSVolHeaderMetadataEof(buffer, len);
      break;
    case PL_AFILE_OPENED:
      OnBufferAFileOpened(buffer);
      break;
    case PL_FS_OPT_HDR3:
      KY_LOG(5, logJobId(), "Received PL_FS_OPT_HDR3 buffer");
      OnBufferPlFsOptHdr3(buffer, len);
      break;
    case PL_HOLE:
      KY_LOG(5, logJobId(), "Received PL_HOLE buffer");
      OnBufferPlHole(buffer);
      break;
    case PL_FS_OPT_HDR4:
      KY_LOG(5, logJobId(), "Received PL_FS_OPT_HDR4 buffer");
      OnBufferPlFsOptHdr4(buffer, len);
      break;
    case PL_FS_CLDEDUP:
      OnBufferPlFsCldedup(buffer, len);
      break;
    case PL_FS_PROBE_REPLY:
      OnBufferPlFSProbeReply(buffer, len);
      break;
    case PL_FS_SYSTEM_STATE_ITEM_METADATA_HDR:
      OnBufferPlFSSystemStateItemMetadataHdr(buffer, len);
      break;
    default:
      // Not a type of this library: given back unread, and the item it lies in is not whole.
      failItemForBuffer(type);
      break;
  }
}

void FclRestore::giveBufferBack(void* buffer) {
  m_bufferLength = 0;
  m_bufferOwner.reset();
  FreeBufArgs_t args;
  args.buffer = buffer;
  if (m_archive) m_archive->freeBuffer(&args, nullptr);
}

void FclRestore::endReaderStream(bool archiveEnded) {
  // Told to end (a stop, a fatal error), the reader leaves the item it was writing cut short.
  // At an archive's end the item may go on in the next archive, so it stays open.
  if (!archiveEnded) {
    closeItemLeftOpen(false);
    // What the stream never brought before it was cut off is named, not lost.
    failItemsNotStreamed(m_readerGeneration, kErrStoppedBefore,
                         "the restore stopped before it came");
  }
  // Every file handed to the file threads is on disk, with its result, before the reader ends.
  settleHandedOverFiles(true);
}

void FclRestore::leaveRestoreUser(KyScopedThreadIds* identity) {
  if (!identity) return;
  const int failed = identity->restore();
  if (failed != 0) {
    KY_LOG_ERROR(logJobId(), "error [%d] impersonating to root user uid [%d] gid [%d]", failed,
                 static_cast<int>(uid_orig), static_cast<int>(gid_orig));
  }
  umask(orig_mask);
}

// ---- Handlers of the buffer table that do little or nothing ----------------------------------

bool FclRestore::OnBufferAFileOpened(void*) { return true; }

int FclRestore::OnBufferPlDmSiLink(void*, int) { return 1; }

int FclRestore::OnBufferPlFsCldedup(void*, int) { return 1; }

int FclRestore::OnBufferPlFsExtents(void*, int) {
  KY_LOG(0, logJobId(), "Don't know how to handle PL_FS_EXTENTS buffer");
  failItemForBuffer(PL_FS_EXTENTS);
  return 1;
}

int FclRestore::OnBufferPlFsExtentData(void*, int) {
  KY_LOG(0, logJobId(), "Don't know how to handle PL_FS_EXTENT_DATA buffer");
  failItemForBuffer(PL_FS_EXTENT_DATA);
  return 1;
}

int FclRestore::OnBufferPlSdmParameters(void*, int) {
  KY_LOG(0, logJobId(), "Don't know how to handle PL_SDM_PARAMERTERS buffer");
  failItemForBuffer(PL_SDM_PARAMERTERS);
  return 1;
}

int FclRestore::OnBufferPlSdmPadding(void*, int) {
  KY_LOG(0, logJobId(), "Don't know how to handle PL_SDM_PADDING buffer");
  failItemForBuffer(PL_SDM_PADDING);
  return 1;
}

void FclRestore::failItemForBuffer(unsigned long type) {
  // Outside an item there is nothing to fail; inside one, its bytes may be in that buffer.
  if (!m_itemStarted) return;
  if (m_ignoreData) {
    // The item's data is passed over (a hard-link member has its result from its link): the
    // buffer goes with it, and the item keeps its result.
    KY_LOG_ERROR(logJobId(),
                 "The item being passed over holds a buffer of type %lu (%s) that the restore "
                 "does not handle; it is passed over with the item's data",
                 type, PipelineBufferTypeName(type));
    return;
  }
  KY_LOG_ERROR(logJobId(),
               "The item being restored holds a buffer of type %lu (%s) that the restore does not "
               "handle; it is not restored",
               type, PipelineBufferTypeName(type));
  fclitem::setCode(*this, kErrUnknownBuffer);
}

int FclRestore::OnBufferPlVSDiskInfo(void*, int) { return 1; }

int FclRestore::OnBufferPlVSVolHeaderInfo(void*, int) { return 1; }

int FclRestore::OnBufferPlVSVolHeaderMetadata(void*, int) { return 1; }

int FclRestore::OnBufferPlVSVolHeaderMetadataEof(void*, int) { return 1; }

int FclRestore::OnBufferPlFSProbeReply(void* buffer, int length) {
  // A reply too short for its two numbers is storage-side damage: nothing is read past it.
  if (length < static_cast<int>(PL_PROBE_REPLY_SIZE)) {
    KY_LOG_ERROR(logJobId(), "Probe reply of %d bytes is too short; ignored", length);
    return 0;
  }
  char* payload = payloadOf(buffer);
  const uint64_t token = PlGetU64(payload);
  const uint64_t flags = PlGetU64(payload + 8);
  std::memcpy(payload, &token, sizeof token);
  std::memcpy(payload + 8, &flags, sizeof flags);
  KY_LOG(0, logJobId(), "Processing Probe Head Reply. Flags = %llX, Token = %llu ",
         static_cast<unsigned long long>(flags), static_cast<unsigned long long>(token));
  if ((flags & PL_PROBE_REPLY_GRANT) && m_internal) m_internal->RaiseSeeksAllowed();
  return 1;
}

void FclRestore::SaveDestDirBasePath(char*) {}
