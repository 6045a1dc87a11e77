// The result of every item: its code becomes a results status, the statistics move on
// (succeeded, failed or skipped), a line for the item goes to the job's results file when indexed
// results are on, and progress is sent when it is due.
//
// Runs on the reader thread (end of an item, refused items) and on the process thread (items the
// storage side could not read, items the seek decision settles); the companion's results lock
// makes the statistics, the line and the progress test of one item one step.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "FclHardLinks.h"
#include "FclRestore.h"
#include "FclRestoreCodes.h"
#include "FclRestoreItemCodes.h"
#include "FclRestoreUNIX.h"
#include "FsRestoreObject.h"
#include "FsRestoreObjectsFactory.h"
#include "FsRestoreStatistics.h"
#include "appsvc/FileShareAutoMount.h"
#include "archive/StoreResults.h"
#include "auto_lock.h"
#include "events/EvEvent.h"
#include "events/EvMessageCatalogue.h"
#include "log/LogWriter.h"

using namespace fclitem;

namespace {

// Results statuses of the results file.
constexpr int kStatusFailed = 3;
constexpr int kStatusSkipped = 4;
constexpr int kStatusRestored = 5;

enum class Counted { Succeeded, Failed, Skipped };

// What one item code turns into. `ownVerdict`: the reason's text begins with its own verdict
// ("Skipped: ...", "Not reached: ...", "Already restored (unchanged): ..."), so the line does
// not put the failure prefix ("Not restored:") in front of it.
struct CodeRow {
  int code;
  int status;
  Counted counted;
  int reason;
  bool ownVerdict = false;
};

// Codes that are not listed give a failure with their own text when the catalogue has one
// without arguments, else with the general reason.
const CodeRow kCodeTable[] = {
    {0x1700003E, kStatusFailed, Counted::Failed, 0x1700003E},
    {0x17000046, kStatusFailed, Counted::Failed, 0x170000C8},
    {0x1700004C, kStatusFailed, Counted::Failed, 0x1700003E},
    {0x17000040, kStatusSkipped, Counted::Skipped, 0x17000040, true},
    {0x1700005B, 7, Counted::Skipped, 0x1700005B},
    {0x1700005C, 8, Counted::Skipped, 0x1700005C},
    {0x1700005E, 10, Counted::Failed, 0x1700005E},
    {0x1700005F, 12, Counted::Failed, 0x17000060},
    {0x17000060, 12, Counted::Failed, 0x17000060},
    {0x17000065, kStatusSkipped, Counted::Skipped, 0x17000065},
    {0x17000071, 14, Counted::Succeeded, 0x17000071},
    {0x17000072, kStatusFailed, Counted::Failed, 0x17000072},
    {0x17000076, 17, Counted::Succeeded, 0x17000076},
    {0x17000077, 15, Counted::Succeeded, 0x17000077},
    {0x1700008A, kStatusFailed, Counted::Failed, 0x1700008A},
    {0x1700008B, kStatusFailed, Counted::Failed, 0x1700008B},
    {0x1700008C, kStatusSkipped, Counted::Skipped, 0x1700008C, true},
    {0x17000094, kStatusSkipped, Counted::Skipped, 0x17000094, true},
    {0x170000A7, kStatusSkipped, Counted::Skipped, 0x170000A7, true},
    {0x170000AD, kStatusSkipped, Counted::Skipped, 0x170000AD},
    {0x170000B1, kStatusSkipped, Counted::Skipped, 0x170000B1},
    {0x170000C0, kStatusFailed, Counted::Failed, 0x170000C0, true},
    {0x170000C1, kStatusFailed, Counted::Failed, 0x170000C1},
    {0x170000C2, kStatusFailed, Counted::Failed, 0x170000C2},
    {0x170000C3, kStatusFailed, Counted::Failed, 0x170000C3},
    {0x170000C4, kStatusFailed, Counted::Failed, 0x170000C4},
    {0x170000C5, kStatusFailed, Counted::Failed, 0x170000C5, true},
    {0x170000C6, kStatusFailed, Counted::Failed, 0x170000C6},
    // An extended attribute the destination did not take: the status of missing ACLs.
    {0x170000D1, 12, Counted::Failed, 0x170000D1},
    // Found at its destination as the backup holds it: settled without its data.
    {0x170000C7, 17, Counted::Succeeded, 0x170000C7, true},
    // Below the restart point of a rerun: the earlier run's.
    {0x170000C9, 17, Counted::Succeeded, 0x170000C9, true},
};

CodeRow classify(int itemCode) {
  for (const CodeRow& row : kCodeTable) {
    if (row.code == itemCode) return row;
  }
  // A failure code of the catalogue says more than the general reason does (a write error, a
  // failed open, a path that cannot be converted).
  const char* own = EvMessageCatalogue::find(static_cast<unsigned int>(itemCode));
  const bool usable = own != nullptr && std::strchr(own, '%') == nullptr;
  return CodeRow{itemCode, kStatusFailed, Counted::Failed, usable ? itemCode : int(kErrGeneral)};
}

// Application types whose results name the kind of item restored (data or stub).
bool namesItemType(unsigned long appType) {
  static const unsigned long kTypes[] = {17, 18, 19, 20, 21, 29, 36, 40, 48, 63, 64, 74, 134};
  for (unsigned long t : kTypes) {
    if (t == appType) return true;
  }
  return false;
}

// Whether one of the eight bytes of `word` is a control character of a results line (0x01 to
// 0x1F, or 0x7F; bytes from 0x80 up are not). It may answer true for a word without one (a
// borrow reaches the byte above a match), never false for a word with one.
bool anyControlCharacter(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const std::uint64_t below20 = (word - kOnes * 0x20) & ~word & kHigh;
  const std::uint64_t del = word ^ (kOnes * 0x7F);
  const std::uint64_t is7F = (del - kOnes) & ~del & kHigh;
  return (below20 | is7F) != 0;
}

}  // namespace

bool FclRestore::ignoreSynthFullErrors() { return false; }

bool FclRestore::shouldFileBeAccounted() { return true; }

std::string FclRestore::restoreOutTranslate(const char* text) {
  std::string out;
  appendRestoreOutTranslated(out, text);
  return out;
}

void FclRestore::appendRestoreOutTranslated(std::string& out, const char* text) {
  if (!text) return;
  const size_t length = std::strlen(text);
  // Runs of plain characters go in whole: every name passes here, and most have no control
  // character at all, so eight characters are tested at a time.
  size_t plain = 0;
  for (size_t i = 0; i < length; ++i) {
    if (i % 8 == 0 && length - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text + i, sizeof word);
      if (!anyControlCharacter(word)) {
        i += 7;
        continue;
      }
    }
    const char c = text[i];
    if (c != 0x7f && (c <= 0 || c >= 0x20)) continue;
    out.append(text + plain, i - plain);
    plain = i + 1;
    if (c == '\r') {
      out += "<CR>";
    } else if (c == '\n') {
      out += "<LF>";
    } else {
      // Other control characters (an escape sequence in a name) would act on a terminal that
      // shows the line.
      char code[8];
      std::snprintf(code, sizeof code, "<0x%02X>", static_cast<unsigned>(c));
      out += code;
    }
  }
  out.append(text + plain, length - plain);
}

void FclRestore::UpdateStatistics(const char* path, int itemCode, unsigned long long size,
                                  unsigned long long compressedSize, FsRestoreObject* object) {
  if (!g_fclOnReaderThread) {
    // The skip flag is the reader's, for its own item: a result of another thread has its line.
    recordResultOffReader(path, itemCode, size, compressedSize, false, object, std::string());
    return;
  }
  if (m_stats) m_stats->setCurrSizes({size, compressedSize});
  HandleRestoreFileUpdate(path, itemCode, object, std::string());
}

void FclRestore::recordResultOffReader(const char* path, int itemCode, unsigned long long size,
                                       unsigned long long compressedSize, bool skipResultsLine,
                                       FsRestoreObject* object, const std::string& suffix,
                                       const std::string& fsReason) {
  auto_lock results(m_internal ? &m_internal->GetResultLock() : nullptr, true);
  if (m_internal && !results.IsHeld()) {
    KY_LOG_ERROR(logJobId(), "The item results lock could not be taken for [%s]", path ? path : "");
    failJob("Restore: an item result could not be recorded (its lock failed).");
    return;
  }
  FsRestoreStatistics::Hold statistics(m_stats);
  const FsRestoreStatistics::CurrSizes readerSizes =
      m_stats ? m_stats->exchangeCurrSizes({size, compressedSize})
              : FsRestoreStatistics::CurrSizes();
  // The flag changes only when it differs: each change takes the results lock again.
  const bool readerSkip = IsSkipAddtoRestoreStatus();
  if (skipResultsLine != readerSkip) SetSkipAddtoRestoreStatus(skipResultsLine);
  m_offReaderFsReason = fsReason;
  HandleRestoreFileUpdate(path, itemCode, object, suffix);
  m_offReaderFsReason.clear();
  if (m_stats) m_stats->setCurrSizes(readerSizes);
  if (IsSkipAddtoRestoreStatus() != readerSkip) SetSkipAddtoRestoreStatus(readerSkip);
}

std::string FclRestore::typedSuffixOf(FsRestoreObject* object) {
  if (object == nullptr || !namesItemType(getAppType())) return std::string();
  return " " + object->GetRestoredItemType();
}

void FclRestore::HandleRestoreFileUpdate(const char* path, int itemCode, FsRestoreObject* object,
                                         const std::string& suffix) {
  HandleRestoreFileUpdate(path, itemCode, std::string(), object, suffix);
}

void FclRestore::HandleRestoreFileUpdate(const char* path, int itemCode, const std::string& reason,
                                         FsRestoreObject* object, const std::string& suffix) {
  if (m_internal && m_internal->IsDistributedTimestampRestore()) return;
  auto_lock hold(m_internal ? &m_internal->GetResultLock() : nullptr, true);
  if (m_internal && !hold.IsHeld()) {
    // Recording without the lock could mix this item's result with another thread's.
    KY_LOG_ERROR(logJobId(), "The item results lock could not be taken for [%s]", path ? path : "");
    failJob("Restore: an item result could not be recorded (its lock failed).");
    return;
  }

  // The caller's suffix, or the kind of item restored for the types that name it.
  std::string typedSuffix;
  if (suffix.empty() && g_fclOnReaderThread) typedSuffix = typedSuffixOf(object);
  const std::string& itemSuffix = typedSuffix.empty() ? suffix : typedSuffix;
  std::string itemPath = path ? path : "";
  if (ShouldAutoMountAnyShare()) {
    // Items restored through a mounted share are reported under their source form.
    FileShareAutoMountManager* manager = GetAutoMountManager();
    if (!manager) {
      KY_LOG(0, logJobId(),
             "ERROR: Failed to get AutoMountManager, restore.out filenames may not be correct");
    } else {
      std::string source;
      if (manager->unTranslatePath(itemPath, source).IsError()) {
        KY_LOG(7, logJobId(), "could not untranslate [%s], so must already be untranslated",
               itemPath.c_str());
      } else {
        itemPath = source;
      }
    }
  }

  if (itemCode == kCodeNoResult1 || itemCode == kCodeNoResult2) return;
  CodeRow row;
  if (itemCode == kCodeSuccess) {
    if (itemSuffix.find("STUB") != std::string::npos && m_factory &&
        m_factory->getRestoreDataNotStubOption() && !(g_fclOnReaderThread && g_bStubWithNoData)) {
      return;
    }
    row = CodeRow{kCodeSuccess, kStatusRestored, Counted::Succeeded, 0};
    CreateSkipPreventOverwriteOnRestartFile();
  } else {
    row = classify(itemCode);
    // An extended attribute that failed says nothing about ACLs: it raises no ACL cause.
    if (itemCode == 0x1700005F || itemCode == 0x17000060) m_aclsNotRestorable = true;
    if (itemCode == 0x17000072) m_stubsNotRestored = true;
  }
  ResultToRecord result;
  result.accounted = shouldFileBeAccounted() && !m_resultLineOnly;
  if (g_fclOnReaderThread) {
    kyReaderThread.assertOnThread();
    // A file under the phony directory is one item of the job, whatever names it has: each
    // name has its line (a failed one fails the job), the statistics and the restart count
    // take the file once.
    if (m_inPhonyItem && m_phonyItemCounted) result.accounted = false;
    if (m_inPhonyItem && result.accounted) m_phonyItemCounted = true;
  }
  KY_LOG(3, logJobId(),
         "Restore %s(%s), ToBeCounted=%d, StubWithNoData=%d, ErrCode=%d, reason='%s', "
         "restorestatus=%d",
         itemPath.c_str(), itemSuffix.c_str(), result.accounted ? 1 : 0, g_bStubWithNoData ? 1 : 0,
         itemCode, reason.empty() ? "N/A" : reason.c_str(), row.status);

  // Item names are outside input: line breaks in them must not start a new results line.
  std::string line;
  line.reserve(itemPath.size() + itemSuffix.size() + 1);
  appendRestoreOutTranslated(line, itemPath.c_str());
  appendRestoreOutTranslated(line, itemSuffix.c_str());
  line += ' ';
  std::string text;
  if (row.status != kStatusRestored) {
    char prefix[1024] = "";
    char reasonText[1024] = "";
    if (m_event) {
      m_event->evPrintf(kMsgFailurePrefix, prefix, sizeof prefix);
      m_event->evPrintf(static_cast<unsigned int>(row.reason), reasonText, sizeof reasonText);
    } else {
      std::snprintf(prefix, sizeof prefix, "Message 0x%08X", kMsgFailurePrefix);
      std::snprintf(reasonText, sizeof reasonText, "Message 0x%08X",
                    static_cast<unsigned int>(row.reason));
    }
    // The cause in words: the file-system layer's "call(path): reason" of a failed item (or why
    // its name was refused), else the reason its caller gave.
    std::string cause = m_offReaderFsReason;
    if (cause.empty() && g_fclOnReaderThread) {
      kyReaderThread.assertOnThread();
      cause = object ? object->getFailureReason() : m_failedOpenReason;
    }
    if (cause.empty()) cause = reason;
    // A further name of a hard-link group that could not be linked says why.
    if (cause.empty() && g_fclOnReaderThread) cause = HLTakeFailure();
    text = reasonText;
    if (!cause.empty()) {
      if (!text.empty() && text.back() == '.') text.pop_back();
      text += ": " + cause;
    }
    if (!row.ownVerdict) text = std::string(prefix) + "  " + text;
    line += " [ ";
    appendRestoreOutTranslated(line, text.c_str());
    line += "  ] ";
  }
  result.noted.path = std::move(itemPath);
  result.noted.code = itemCode;
  result.noted.status = row.status;
  result.noted.counted = row.counted == Counted::Failed    ? ItemResult::Counted::Failed
                         : row.counted == Counted::Skipped ? ItemResult::Counted::Skipped
                                                           : ItemResult::Counted::Succeeded;
  result.noted.text = std::move(text);
  result.line = std::move(line);
  if (m_stats) {
    const FsRestoreStatistics::CurrSizes sizes = m_stats->getCurrSizes();
    result.size = sizes.size;
    result.compressedSize = sizes.compressedSize;
  }
  result.skipLine = IsSkipAddtoRestoreStatus();
  if (result.skipLine) SetSkipAddtoRestoreStatus(false);
  recordInOrder(std::move(result));
}

unsigned long long FclRestore::RestartCounters::getNumBytes() const {
  return m_session.m_stats ? m_session.m_stats->getNumBytes() : 0;
}

void FclRestore::applyResult(const ResultToRecord& result) {
  if (result.accounted && m_stats) {
    // One hold of the statistics' lock: the sizes of the item current now, when this result
    // waited, are that item's and come back.
    const FsRestoreStatistics::Total total = result.noted.counted == ItemResult::Counted::Succeeded
                                                 ? FsRestoreStatistics::Total::Succeeded
                                             : result.noted.counted == ItemResult::Counted::Failed
                                                 ? FsRestoreStatistics::Total::Failed
                                                 : FsRestoreStatistics::Total::Skipped;
    m_stats->countItem({result.size, result.compressedSize}, total, result.waited);
    if (result.noted.counted != ItemResult::Counted::Succeeded) {
      m_restartCounters.held = true;
    } else if (!m_restartCounters.held) {
      ++m_restartCounters.done;
    }
  }
  onItemResult(result.noted);

  const unsigned long long options = m_setParams ? m_setParams->options : 0;
  if (options & kOptIndexedResults) {
    if (result.skipLine) {
      KY_LOG(7, logJobId(), "Skip adding restore status to restore.out for the item [%s]",
             result.noted.path.c_str());
    } else if (m_rawResultsMode && m_rawResultsFile) {
      std::fprintf(m_rawResultsFile, "%s %d\n", result.line.c_str(), result.noted.status);
    } else if (m_storeResults) {
      if (m_storeResults->setRestoreStatusOnObject(result.line.c_str(), result.noted.status,
                                                   false) != 0) {
        KY_LOG_ERROR(logJobId(), "Failed to save the restore result");
      }
    }
    if (m_stats && m_stats->timeToUpdateByTime()) updateRestoreProgress(0);
  }
}
