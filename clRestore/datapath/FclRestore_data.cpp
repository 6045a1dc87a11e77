// The rest of an item on the reader thread: its data (PL_DATA), its end (PL_FS_EOF, which
// closes the restore object and records the item's result), a damaged item (PL_FS_BAD_FILE),
// a read error of the storage side (PL_FS_READ_ERR, reported to the controller) and the two
// water marks of the pipeline.
//
// Data goes only to an object that is open: data of an item that was refused, skipped or whose
// open is still pending is dropped with a log line, never written to an object that never
// opened. Every item leaves its end of file with no current object and its flags clear.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "FSRMessageTypes.h"
#include "FSRRecords.h"
#include "FclRestore.h"
#include "FclRestoreCodes.h"
#include "FclRestoreItemCodes.h"
#include "FclRestoreUNIX.h"
#include "FsRestoreArchive.h"
#include "FsRestoreObject.h"
#include "FsRestoreObjectsFactory.h"
#include "FsRestoreStatistics.h"
#include "FsRestoreWindowsFile.h"
#include "PipelineBuffer.h"
#include "appsvc/KYVSAgentlessRestoreToVM.h"
#include "foundation/KyClock.h"
#include "fs/KyItemEntry.h"
#include "log/LogWriter.h"
#include "messaging/kysDatabuf.h"

using namespace fclitem;

namespace {
// h_flags of an extent container, whose data is counted by its extents.
constexpr uint32_t kHeaderFlagExtentContainer = 0x2000;
// Seconds the process thread waits for the controller's replies to error reports.
constexpr long long kErrorReportWaitSeconds = 180;

}  // namespace

void FclRestore::checkItemBeforeClose(const QXFileHeader* header, FsRestoreObject* object) {
  // A file or link is whole only with the bytes its header gives: fewer, or more in the stream
  // than it announced, and what stands on disk is not the backed-up item. So is an extent, with
  // its data and holes: a short one leaves a gap in its file, a long one runs into the next
  // extent, and either fails its file. The Windows stream format of a cross restore carries
  // other counts, and a container item carries no data (its extents do).
  // The sizes first: they match for nearly every item, and the type test after them is dearer.
  const uint64_t type = header->h_mode & S_IFMT;
  const bool sized =
      (type == S_IFREG || type == S_IFLNK) && !(header->h_flags & kHeaderFlagExtentContainer);
  if (m_curFileSize != header->h_size && sized &&
      dynamic_cast<FsRestoreWindowsFile*>(object) == nullptr) {
    KY_LOG_ERROR(logJobId(),
                 "'%s' is not restored: %llu byte(s) of data came, its header gives %llu",
                 object->getTranslatedPathname().c_str(), m_curFileSize,
                 static_cast<unsigned long long>(header->h_size));
    setCode(*this, kErrSizeMismatch);
  }
  // The object's close keeps a failed item from standing at its name with the backed-up times:
  // it reads the same item result, after its own last steps.
}

int FclRestore::OnBufferPlData(void* buffer, int length) {
  if (IsDistributedTimestampRestore()) return 1;
  if (!buffer || length < 0) return 0;
  // Data ends the item's metadata block: one still waiting for its parts is damaged.
  finishPendingOptHdr();
  if (m_delayedOpen && !m_savedOptHdr.empty()) {
    KY_LOG_ERROR(logJobId(),
                 "This is long path restore, but seems we did not get the actual path, skipping "
                 "data.");
    return 1;
  }
  if (m_ignoreData) return 1;
  if (m_phonyName) {
    if (m_hlRestoreObject != m_restoreObject) {
      endItemObject();
      m_restoreObject = m_hlRestoreObject;
      // The hard-link object was made and opened by the optional-header handling.
      m_restoreObjectOpen = m_restoreObject != nullptr;
    }
  }
  m_curFileSize += static_cast<unsigned long long>(length);
  m_curCompSize += PlGetU32(static_cast<const char*>(buffer) + PL_BUFFER_COMPRESSED_SIZE_OFFSET);
  if (m_stats) m_stats->setCurrSizes({m_curFileSize, m_curCompSize});

  if (m_restoreObject && m_restoreObjectOpen) {
    // The payload of a buffer the reader took may lie where it was received; the object keeps
    // it there (holding its memory) when it can, else its writeData copies it.
    const bool taken = buffer == m_bufferWithPayload && m_bufferPayload != nullptr;
    char* const data = taken ? m_bufferPayload : static_cast<char*>(buffer) + PL_BUFFER_HEADER_SIZE;
    if (taken && m_bufferOwner && objectTakingData(static_cast<std::size_t>(length)) != nullptr) {
      m_restoreObject->dataInPlace(data, static_cast<std::size_t>(length), m_bufferOwner);
    }
    const int written = m_restoreObject->writeData(data, length);
    // A write that fails without a code of its own still fails the item: the close that follows
    // may well succeed, and the item must not end as restored.
    if (written == 0) {
      KY_LOG_ERROR(logJobId(), "Writing %d bytes of data of '%s' failed", length,
                   m_restoreObject->getTranslatedPathname().c_str());
      setCode(*this, kErrGeneral);
    }
    if (code(*this) == kErrDiskFull) {
      processDiskFullError();
      return 1;
    }
    const unsigned long long options = m_setParams ? m_setParams->options : 0;
    if (m_stats && (options & kOptIndexedResults) && m_stats->timeToUpdateByTime()) {
      updateRestoreProgress(0);
    }
  } else if (m_restoreObject) {
    KY_LOG_ERROR(logJobId(), "Dropping %d bytes of data of '%s': its restore object is not open",
                 length, m_restoreObject->getTranslatedPathname().c_str());
  } else {
    KY_LOG(2, logJobId(), "Dropping %d bytes of data: no item is being restored", length);
  }
  m_readErrorsInRow = 0;
  return 1;
}

int FclRestore::OnBufferPlFsEof(void*, QXFileHeader* header) {
  if (!header) return 0;
  const bool phony = m_phonyName;
  const bool ignored = m_ignoreData;
  m_ignoreData = false;
  finishPendingOptHdr();
  if (m_idxCollecting) {
    KY_LOG_ERROR(logJobId(), "The index header of '%s' never arrived whole", header->h_filename);
    dropPartialIndexHeader();
  }
  // Every result of this item goes through here: a failure that an optional header or a hole
  // met is never replaced by a later success, and the result of a hard-link group's first
  // member decides whether its members may be linked to it.
  auto record = [&](const char* path, int itemCode, FsRestoreObject* object)
                    REQUIRES(kyReaderThread) {
                      if (m_hardLink.leaderItem) {
                        m_hardLink.leaderDone = true;
                        m_hardLink.leaderResult = itemCode;
                      }
                      // A container file's items give one result, for the file, when it is due.
                      if (recordExtentBasedItem(path, itemCode, object, header)) return;
                      HandleRestoreFileUpdate(path, itemCode, object, "");
                    };
  // The first name of a file under the phony hard-link directory: its result waits for its
  // data and its close.
  auto closeFirstName = [&](FsRestoreObject* object) REQUIRES(kyReaderThread) {
    checkItemBeforeClose(header, object);
    const int closed = object->closeObject();
    if (!closed) setCode(*this, kErrGeneral);
    if (m_hardLink.firstNameDeferred) {
      const std::string first = object->getTranslatedPathname();
      const int result = code(*this);
      record(first.c_str(), result, object);
      m_hardLink.firstNameDeferred = false;
      linkFurtherNames(first, result);
    }
  };

  FsRestoreObject* const hlObject = m_hlRestoreObject;
  if (phony && m_hlRestoreObject && m_hlRestoreObject != m_restoreObject) {
    const std::string path = m_hlRestoreObject->getTranslatedPathname();
    KY_LOG(4, logJobId(), "Closing '%s', the first name of a hard-link group", path.c_str());
    std::memset(header->h_filename, 0, sizeof header->h_filename);
    std::snprintf(header->h_filename, sizeof header->h_filename, "%s", path.c_str());
    closeFirstName(m_hlRestoreObject);
    delete m_hlRestoreObject;
    if (m_internal && m_internal->IsHlinkBaseFile()) {
      m_internal->SetHlinkBaseFile(false);
      KY_LOG(4, logJobId(), "Unlinking %s", path.c_str());
      if (!path.empty()) unlink(path.c_str());
    }
  }
  m_hlRestoreObject = nullptr;
  m_phonyName = false;
  m_hardLink.groupInProgress = false;
  m_itemRefused = false;
  if (m_stats) m_stats->setCurrSizes({m_curFileSize, m_curCompSize});

  if (!m_restoreObject) {
    if (header->h_filename[0] == '\0' && code(*this) == kCodeSuccess) {
      // No item is in progress (a second end of file, or one before any header): there is
      // nothing to record, and above all no success.
      KY_LOG_ERROR(logJobId(), "PL_FS_EOF buffer without an item; ignored");
    } else if (!phony && !ignored) {
      // An item refused at the real path of its index header is named by that path, not by
      // the stand-in its header holds.
      record(m_refusedItemPath.empty() ? header->h_filename : m_refusedItemPath.c_str(),
             code(*this), nullptr);
    }
  } else if (m_delayedOpen && !m_savedOptHdr.empty()) {
    KY_LOG_ERROR(logJobId(),
                 "This is long path restore, but seems we did not get the actual path, skipping "
                 "close.");
    int result = code(*this);
    if (result == kCodeSuccess) result = kErrGeneral;
    record(m_restoreObject->getTranslatedPathname().c_str(), result, nullptr);
    endItemObject();
  } else if (!m_restoreObjectOpen) {
    // The item's open never happened (its real path or its ACL decision never arrived): it was
    // not restored, whatever code it holds.
    std::string path = m_restoreObject->getTranslatedPathname();
    if (path.empty()) path = header->h_filename;
    KY_LOG_ERROR(logJobId(), "'%s' was never opened; it is not restored", path.c_str());
    int result = code(*this);
    if (result == kCodeSuccess) result = kErrGeneral;
    if (!phony && !ignored) record(path.c_str(), result, nullptr);
    endItemObject();
  } else if (phony && m_restoreObject == hlObject) {
    closeFirstName(m_restoreObject);
    endItemObject();
  } else {
    checkItemBeforeClose(header, m_restoreObject);
    const int closed = m_restoreObject->closeObject();
    // A close that fails without a code of its own still fails the item.
    if (!closed) setCode(*this, kErrGeneral);
    if (const char* dependant = m_restoreObject->getDependantPath()) {
      std::string copy = dependant;
      if (sendSrcPathToFIR(&copy[0])) {
        KY_LOG(0, logJobId(), "Sending Path,%s, to FIR", copy.c_str());
      } else {
        KY_LOG(0, logJobId(), "Failed Sending Path,%s, to FIR", copy.c_str());
      }
    }
    std::string path = m_restoreObject->getTranslatedPathname();
    if (path.empty() && std::strcmp(header->h_filename, "/") == 0) path = "/";
    int result = code(*this);
    // A plain small file whose object left it to be made: handed to the file threads when the
    // item succeeded so far, its result recorded once it is on disk.
    std::shared_ptr<KyItemEntry> deferred = m_restoreObject->takeDeferredEntry();
    if (deferred && (result != kCodeSuccess || phony || ignored)) {
      deferred->abandon();
      deferred.reset();
    }
    bool whole = false;
    std::shared_ptr<const KyFilePool::Outcome> handed;
    if (deferred) {
      // The path goes with the file: it is not needed here after. A hard-link group's leader
      // gives its members its result once the file threads are done with it.
      handed = handOverFile(std::move(path), std::move(deferred));
      if (m_hardLink.leaderItem) m_hardLink.leaderHanded = handed;
    } else if (!phony && !ignored) {
      auto* vm = m_internal
                     ? static_cast<KYVSAgentlessRestoreToVM*>(m_internal->GetRestoreToVMObject())
                     : nullptr;
      if (!vm && result == kCodeSuccess && m_internal && m_internal->IsRestoreToVMRequested()) {
        // The job restores to a virtual machine but the plug-in's object could not be had: the
        // file was only staged here, it did not reach the machine.
        result = kErrWriteFailed;
        KY_LOG_ERROR(logJobId(), "Can't restore file [%s] to VM. Error code [%d]", path.c_str(),
                     result);
        record(path.c_str(), result, m_restoreObject);
      } else if (vm && result == kCodeSuccess) {
        // A restore to a virtual machine: the file restored here is staged, the plug-in's
        // object carries it on and decides the item's result.
        std::string message;
        bool skipped = false;
        bool failed = false;
        if (vm->itemEnd(path.c_str(), m_curFileSize, m_curCompSize, header, message, skipped,
                        failed)) {
          if (m_hardLink.leaderItem) {
            m_hardLink.leaderDone = true;
            m_hardLink.leaderResult = kCodeSuccess;
          }
          UpdateStatistics(path.c_str(), kCodeSuccess, m_curFileSize, m_curCompSize,
                           m_restoreObject);
        } else {
          // The machine did not take the file, its placing failed, or the plug-in failed.
          result = skipped  ? static_cast<int>(kErrNotOverwritten)
                   : failed ? static_cast<int>(kErrAclsNotRestored)
                            : static_cast<int>(kErrWriteFailed);
          KY_LOG_ERROR(logJobId(), "Can't restore file [%s] to VM. Error code [%d]%s%s",
                       path.c_str(), result, message.empty() ? "" : ": ", message.c_str());
          record(path.c_str(), result, m_restoreObject);
        }
      } else {
        record(path.c_str(), result, m_restoreObject);
      }
      whole = result == kCodeSuccess;
    }
    // Later names of the same file are linked to this one only when it is whole.
    m_restoreObject->firstNameEnded(whole, std::move(handed));
    if (m_internal && (result == kCodeSuccess || result == kErrNotOverwritten)) {
      m_internal->MarkVallowDriveFileRestoreComplete(result == kErrNotOverwritten);
    }
    if (m_internal) m_internal->ResetVallowObjects();
    endItemObject();
  }
  m_hlRestoreObject = nullptr;
  m_hardLink.firstNameDeferred = false;
  // Names still waiting for a first name that never became whole.
  if (!m_hardLink.furtherNames.empty()) linkFurtherNames(std::string(), kErrGeneral);
  m_restoreObjectOpen = false;
  m_delayedOpen = false;
  m_savedOptHdr.clear();
  m_hardLink.leaderItem = false;
  g_bStubWithNoData = false;
  // The item is over: neither its name nor its code may be taken for those of a later item
  // that never got as far as a header.
  header->h_filename[0] = '\0';
  beginItem(*this);
  m_inPhonyItem = false;
  // The results of files handed over that are done by now.
  settleHandedOverFiles(false);
  return 1;
}

int FclRestore::OnBufferPlFsBadEof(void*, QXFileHeader*) { return 1; }

FSRErrorReport FclRestore::sendErrorReportFromWire(const void* payload) {
  // The report is decoded from its wire form: its path word is a pointer in memory and must
  // never be taken from the stream.
  const PipelineReadError wire = DecodeReadError(payload);
  FSRErrorReport report;
  report.nodeNumLow = wire.nodeNumLow;
  report.secondWord = wire.reportWord;
  report.archiveFileId.id3 = wire.afileWord3;
  report.archiveFileId.id4 = wire.afileWord4;
  report.archiveFileId.archiveId = wire.archiveId;
  report.offset = wire.offset;
  report.path = nullptr;
  report.nodeNumHigh = wire.nodeNumHigh;
  kysDatabuf message(reinterpret_cast<char*>(&report), sizeof report);
  sendMsgToFIR(FSR_MSG_ERROR_REPORT, &message);
  return report;
}

int FclRestore::OnBufferPlFsReadErr(void* buffer) {
  // The storage side gave up inside the item in progress: what it sent of it is all there is.
  const bool itemInProgress = m_restoreObject != nullptr;
  bool recordedHere = itemInProgress;
  if (itemInProgress) {
    closeIncompleteItem("the storage side could not read the rest of it", kErrStorageRead);
  } else if (tracksAskedItems() && buffer && m_bufferLength >= PL_READ_ERR_SIZE) {
    // An item asked for that the storage side could not read before it opened (damage in its
    // first buffers, an offset that is not an item's start): it fails here, named by its seek
    // entry, since its end of file never comes.
    const PipelineReadError wire =
        DecodeReadError(static_cast<const char*>(buffer) + PL_BUFFER_HEADER_SIZE);
    FclAskedItems::Item item;
    if (m_itemStarted && m_askedItemValid && m_askedItem.offset == wire.offset) {
      item = m_askedItem;
      recordedHere = true;
    } else {
      recordedHere = m_askedItems.take(m_readerGeneration, wire.offset, item);
    }
    if (recordedHere) {
      failAskedItems({item}, kErrStorageRead, "the storage side could not read it");
    }
    m_itemStarted = false;
    m_askedItemValid = false;
  }
  if (m_failOnSeekFailure) {
    KY_LOG_ERROR(logJobId(),
                 "Failing the restore as the option to FailonSeekFailure is selected and a seek "
                 "failure happened.");
    terminateOnFatalError();
  } else {
    KY_LOG(0, logJobId(),
           "Continuing the restore as the option to Fail on Seek Failure is not selected.");
    const unsigned long long options = m_setParams ? m_setParams->options : 0;
    if (options & kOptIndexReconstruction) {
      sendMsgToFIR(FSR_MSG_FAILURE);
      return 1;
    }
  }
  if (!buffer || m_bufferLength < PL_READ_ERR_SIZE) {
    // Without its whole record the report would name the wrong archive place: none is sent.
    KY_LOG_ERROR(logJobId(),
                 "PL_FS_READ_ERR buffer of %zu bytes is shorter than its %zu-byte report; no "
                 "report is sent",
                 m_bufferLength, PL_READ_ERR_SIZE);
    return 0;
  }
  ++m_readErrorsInRow;
  if (recordedHere) {
    // Noted before the report goes out, so that its reply cannot come first.
    const PipelineReadError wire =
        DecodeReadError(static_cast<const char*>(buffer) + PL_BUFFER_HEADER_SIZE);
    KyMutexHold hold(m_readErrorItemsLock);
    m_readErrorItemsRecorded.emplace(wire.archiveId, wire.offset);
  }
  const FSRErrorReport report =
      sendErrorReportFromWire(static_cast<const char*>(buffer) + PL_BUFFER_HEADER_SIZE);
  m_outstandingErrorReports++;
  m_errorReplyDeadline = KyClock::instance().nowSeconds() + kErrorReportWaitSeconds;
  KY_LOG(0, logJobId(),
         "FSR_MSG_ERROR_REPORT nodeNumHigh:%ld nodeNumLow:%ld archiveId:%ld offset:%ld",
         static_cast<long>(report.nodeNumHigh), static_cast<long>(report.nodeNumLow),
         static_cast<long>(report.archiveFileId.archiveId), static_cast<long>(report.offset));
  return 1;
}

int FclRestore::OnBufferPlFsHiWaterMark() { return sendMsgToFIR(FSR_MSG_PIPELINE_HIGH_WATER); }

int FclRestore::OnBufferPlFsLoWaterMark() { return sendMsgToFIR(FSR_MSG_PIPELINE_LOW_WATER); }
