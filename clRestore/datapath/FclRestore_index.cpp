// Index headers and holes of an item on the reader thread.
//
// An index header (PL_FS_INDEX_HDR) carries what the item's header could not: the real path of
// an item whose name is too long for the header (the header's open was delayed for it), the path
// of a content-indexing restore, the extents of an extent container, the owner and group of
// Hadoop items. Its payload is one or more parts, each "IDX1", u32 flags (bit 0: more parts
// follow), then entries of u32 id, u32 value length, value (all numbers big-endian); the
// companion's collator (CollateIdxMetadataIfRequired) joins the parts, and nothing is applied
// before the last one is in.
//
// A hole (PL_HOLE) is a run of zero bytes in the item: made a hole in the destination when sparse
// writing applies, written as zeroes otherwise. A hole that cannot be handed to the object fails
// the item: an item is never reported restored with a hole missing.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ClExceptError.h"
#include "FSRRecords.h"
#include "FclRestore.h"
#include "FclRestoreCodes.h"
#include "FclRestoreItemCodes.h"
#include "FclRestoreUNIX.h"
#include "FsRestoreObject.h"
#include "FsRestoreObjectsFactory.h"
#include "FsRestoreStatistics.h"
#include "FsRestoreUnixObject.h"
#include "FsRestoreUnixObjectsFactory.h"
#include "PipelineBuffer.h"
#include "archive/ExtentNameConverter.h"
#include "archive/IndexMetaDataHelper.h"
#include "foundation/CZuError.h"
#include "log/LogWriter.h"

using namespace fclitem;

namespace {

// Entry ids.
constexpr uint32_t kIdxRelativePath = 0x85ED33A1u;
constexpr uint32_t kIdxExtentCount = 0x2089DE11u;
constexpr uint32_t kIdxExtentSize = 0x5919F12Eu;
constexpr uint32_t kIdxLongPath = 0x65FEF27Du;
constexpr uint32_t kIdxOwner = 0x1AFCF6u;
constexpr uint32_t kIdxGroup = 0x988DAAu;

constexpr uint32_t kFlagExtentContainer = 0x2000;
constexpr uint32_t kFlagExtentItem = 0x4000;
// Performance counters of holes: made sparse, written as zeroes.
constexpr int kCounterSparseHole = 5;
constexpr int kCounterZeroFill = 12;
// Largest zero run handed to the object in one call, and the zero buffer of a flat hole.
constexpr uint64_t kMaxHoleCall = 1u << 30;
constexpr std::size_t kZeroChunk = 65536;

// The first value of `id` among the entries, in arrival order.
const std::string* findEntry(const ParseBufferParams& entries, uint32_t id) {
  for (std::size_t i = 0; i < entries.ids.size() && i < entries.values.size(); ++i) {
    if (entries.ids[i] == id) return &entries.values[i];
  }
  return nullptr;
}

// An unsigned decimal number that is the whole text; false otherwise.
bool parseUnsigned(const std::string& text, unsigned long long& value) {
  if (text.empty() || text.size() > 20) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  errno = 0;
  value = std::strtoull(text.c_str(), nullptr, 10);
  return errno == 0;
}

}  // namespace

void FclRestore::dropPartialIndexHeader() {
  m_idxParams = ParseBufferParams();
  m_idxMeta = IdxMetadata::IdxMetaData();
  m_idxCollecting = false;
  if (m_internal) m_internal->GetIndexMetaDataHelper()->reset();
}

int FclRestore::OnBufferPlFsIndexHdr(void* buffer, int length) {
  if (!m_restoreObject) return 1;
  if (!buffer || length < 0 || !m_internal) return 0;
  const int collated =
      m_internal->CollateIdxMetadataIfRequired(buffer, length, m_idxParams, m_idxMeta);
  if (collated != 0) {
    // A damaged part ends this index header; the next part starts a new one.
    if (collated < 0) {
      dropPartialIndexHeader();
    } else {
      m_idxCollecting = true;
    }
    return 1;
  }
  ParseBufferParams entries;
  entries.ids.swap(m_idxParams.ids);
  entries.values.swap(m_idxParams.values);
  dropPartialIndexHeader();

  if (IsContentIndexingRestore()) {
    if (const std::string* relative = findEntry(entries, kIdxRelativePath)) {
      std::string path = m_factory && m_factory->getDestDir() ? m_factory->getDestDir() : "";
      if (!path.empty() && path.back() != '/' && (relative->empty() || relative->front() != '/')) {
        path += '/';
      }
      path += *relative;
      if (!resetItemPath(path)) return 1;
    }
  } else if (m_delayedOpen) {
    if (const std::string* longPath = findEntry(entries, kIdxLongPath)) {
      std::string real = *longPath;
      if (m_internal->IsRefCopyRestore() && m_setParams && m_setParams->destination &&
          m_setParams->destination[0]) {
        std::string source = real;
        if (real.empty() || real[0] != '/') {
          windowsPathToUnixPath(real.c_str(), source, m_setParams->options);
        }
        std::string mapped;
        if (m_internal->GetRefCopyPath(source.c_str(), mapped) == 0) {
          KY_LOG(4, logJobId(), "Long path mapped to filepath '%s' [%ld] long.", mapped.c_str(),
                 static_cast<long>(mapped.size()));
          real = mapped;
        }
      }
      if (!resetItemPath(real)) return 1;
      m_internal->setEBLongRealPath(real);
      m_delayedOpen = false;
      // An extent goes into its container file, found by the container's real path.
      const bool placed = !(m_fileHeader.h_flags & kFlagExtentItem) || placeExtentInContainer(real);
      if (!placed || !m_restoreObject->openObject()) {
        if (placed) {
          KY_LOG_ERROR(logJobId(), "openObject() failed for '%s'",
                       m_restoreObject->getTranslatedPathname().c_str());
        }
        // The item ends with a failure, and its name is the one it would have had.
        setCode(*this, kErrGeneral);
        m_failedOpenReason = m_restoreObject->getFailureReason();
        m_refusedItemPath = m_restoreObject->getTranslatedPathname();
        endItemObject();
        m_restoreObjectOpen = false;
      } else {
        m_restoreObjectOpen = true;
        if (m_fileHeader.h_flags & kFlagExtentContainer) recordExtentContainer(real, m_fileHeader);
        if (code(*this) == kCodeSuccess) {
          if (!m_savedOptHdr.empty()) {
            std::vector<char> block;
            block.swap(m_savedOptHdr);
            if (!m_restoreObject->writeOptHeader(block.data(), static_cast<int>(block.size()))) {
              KY_LOG_ERROR(logJobId(), "The metadata of '%s' could not be applied",
                           m_restoreObject->getTranslatedPathname().c_str());
              setCode(*this, kErrAclsNotRestored);
            }
          } else {
            KY_LOG_ERROR(logJobId(), "No saved info found for OptHeader.");
          }
        }
      }
    }
  }

  if ((m_fileHeader.h_flags & kFlagExtentContainer) && m_restoreObject) {
    const std::string* count = findEntry(entries, kIdxExtentCount);
    const std::string* size = findEntry(entries, kIdxExtentSize);
    FsRestoreUnixObject* unixObject = dynamic_cast<FsRestoreUnixObject*>(m_restoreObject);
    unsigned long long extentSize = 0;
    unsigned long long extents = 0;
    if (size && !parseUnsigned(*size, extentSize)) extentSize = 0;
    if (size && unixObject) unixObject->setExtentSize(extentSize);
    if (count && !parseUnsigned(*count, extents)) extents = 0;
    if (count || size) {
      if (unixObject) unixObject->setNumExtents(extents);
      m_internal->SetContainerFileLastExtent(true);
      // The container's record learns how many extents make the file.
      const std::string key = m_internal->getEBLongRealPath();
      const CZuError updated = m_internal->UpdateContainerItemWithIdxMeta(
          ExtentNameConverter::GetExtentPath(key, 0), extents, extentSize);
      if (updated.IsError()) {
        KY_LOG_ERROR(logJobId(), "The extent count of container file '%s' was not recorded: %s",
                     key.c_str(), updated.AsString().c_str());
      }
    }
  }

  const std::string* owner = findEntry(entries, kIdxOwner);
  if (owner && m_restoreObject && IsHadoopRestore()) {
    const std::string* group = findEntry(entries, kIdxGroup);
    const std::string groupName = group ? *group : std::string();
    if (FsRestoreUnixObject* unixObject = dynamic_cast<FsRestoreUnixObject*>(m_restoreObject)) {
      const std::string path = unixObject->getTranslatedPathname();
      KY_LOG(4, logJobId(), "Chown(%s, %s, %s)", path.c_str(), owner->c_str(), groupName.c_str());
      if (unixObject->ChownFile(path, *owner, groupName) < 0) {
        KY_LOG_ERROR(logJobId(), "chwon(%s, %s, %s) failed, error='%s'", path.c_str(),
                     owner->c_str(), groupName.c_str(), std::strerror(errno));
      }
    }
  }
  return 1;
}

bool FclRestore::resetItemPath(const std::string& path) {
  try {
    m_restoreObject->resetFilePath(path, &m_fileHeader, static_cast<int>(m_savedLinkId));
    return true;
  } catch (const ClExceptError& e) {
    // A path that translation refuses fails this item; the restore goes on with the next.
    KY_LOG_ERROR(logJobId(), "'%s' is not restored: its path is refused (0x%08X)", path.c_str(),
                 static_cast<unsigned int>(e.getErrCode()));
    setCode(*this, static_cast<unsigned long>(static_cast<unsigned int>(e.getErrCode())));
    setCode(*this, kErrGeneral);
    m_failedOpenReason = e.why();
    m_refusedItemPath = path;
    std::snprintf(m_fileHeader.h_filename, sizeof m_fileHeader.h_filename, "%s", path.c_str());
    endItemObject();
    m_restoreObjectOpen = false;
    m_delayedOpen = false;
    m_savedOptHdr.clear();
    return false;
  }
}

int FclRestore::OnBufferPlHole(void* buffer) {
  m_readErrorsInRow = 0;
  finishPendingOptHdr();
  if (!buffer || m_bufferLength < 4) {
    KY_LOG_ERROR(logJobId(), "PL_HOLE buffer of %zu bytes is shorter than its 4-byte size",
                 m_bufferLength);
    // The item's bytes after this point would sit at the wrong offset.
    if (m_restoreObject) {
      setCode(*this, kErrGeneral);
    }
    return 0;
  }
  const uint32_t holeSize =
      PlGetU32(reinterpret_cast<const unsigned char*>(buffer) + PL_BUFFER_HEADER_SIZE);
  m_curFileSize += holeSize;
  if (m_stats) m_stats->setCurrFileSize(m_curFileSize);
  if (!m_restoreObject) return 1;
  const std::string path = m_restoreObject->getTranslatedPathname();
  if (!m_restoreObjectOpen) {
    KY_LOG_ERROR(logJobId(), "Dropping a hole of %u bytes of '%s': its restore object is not open",
                 holeSize, path.c_str());
    return 1;
  }
  KY_LOG(2, logJobId(), "File:[%s] HoleSize=[%u]", path.c_str(), holeSize);
  // A hole the object could not take fails the item, even when the object left no code.
  auto failed = [&]() REQUIRES(kyReaderThread) {
    if (code(*this) == kErrDiskFull) processDiskFullError();
    setCode(*this, kErrGeneral);
    KY_LOG_ERROR(logJobId(), "A hole of %u bytes of '%s' could not be written", holeSize,
                 path.c_str());
  };

  const unsigned long long options = m_setParams ? m_setParams->options : 0;
  const bool sparse = (options & kOptSparse) ||
                      (m_minHoleSize >= 0 && static_cast<uint32_t>(m_minHoleSize) <= holeSize);
  if (sparse) {
    long long remaining = holeSize;
    if (fileRange.passed <= fileRange.start) {
      const long long before = std::max(0LL, fileRange.start - fileRange.passed);
      fileRange.passed += std::min(before, remaining);
      remaining = std::max(0LL, remaining - before);
    }
    if (remaining > 0 && fileRange.end > 0 && remaining > fileRange.end - fileRange.passed) {
      remaining = std::max(0LL, fileRange.end - fileRange.passed);
    }
    if (remaining > 0) {
      StartPerfCounter("Hole", kCounterSparseHole);
      bool ok = true;
      for (long long left = remaining; left > 0 && ok;) {
        const long long n = std::min<long long>(left, static_cast<long long>(kMaxHoleCall));
        ok = m_restoreObject->makeHole(static_cast<int>(n)) != 0 && code(*this) != kErrDiskFull;
        left -= n;
      }
      StopPerfCounter("Hole", kCounterSparseHole, static_cast<unsigned long long>(remaining));
      if (!ok || code(*this) == kErrDiskFull) failed();
      fileRange.passed += remaining;
    }
    return 1;
  }

  static const std::vector<char> zeroes(kZeroChunk, 0);
  StartPerfCounter("ZeroFill", kCounterZeroFill);
  unsigned long long written = 0;
  for (uint32_t left = holeSize; left > 0;) {
    const uint32_t n = std::min<uint32_t>(left, static_cast<uint32_t>(kZeroChunk));
    const int ok =
        m_restoreObject->writeData(const_cast<char*>(zeroes.data()), static_cast<int>(n));
    if (!ok) {
      failed();
      break;
    }
    if (code(*this) == kErrDiskFull) processDiskFullError();
    if (code(*this) != kCodeSuccess) break;
    written += n;
    left -= n;
  }
  StopPerfCounter("ZeroFill", kCounterZeroFill, written);
  return 1;
}
