// Optional headers of an item on the reader thread: the metadata block (PL_FS_OPT_HDR: access
// ACL, default ACL, extended attributes), the names of a file backed up under the phony
// hard-link directory (PL_FS_OPT_HDR2), and the two kinds that do not apply on Unix.
//
// A metadata block is outside input. It reaches the item's object only whole: a block larger
// than one buffer arrives as several PL_FS_OPT_HDR buffers, which are joined here until the
// length its prefix announces is reached. A block whose framing does not hold (a prefix that
// announces more or fewer bytes than arrive, an entry that runs past the block, a wrong
// signature) is never handed to the object: the item fails with 0x17000060 and the restore goes
// on with the next item.
#include <cstdio>
#include <cstring>
#include <string>

#include "ClExceptError.h"
#include "FclHardLinks.h"
#include "FclRestore.h"
#include "FclRestoreItemCodes.h"
#include "FclRestoreUNIX.h"
#include "FsRestoreObject.h"
#include "FsRestoreObjectsFactory.h"
#include "PipelineBuffer.h"
#include "events/EvEvent.h"
#include "jobs/KYJobClient.h"
#include "log/LogWriter.h"

using namespace fclitem;

namespace {

// The prefix in front of the block: u32 block length, u32 entry count, 8 zero bytes.
constexpr std::size_t kPrefixBytes = 16;
// The block: "KYOH", u32 version 1, then entries of u32 kind, u32 name length, name, u32 value
// length, value.
constexpr std::size_t kBlockHead = 8;
constexpr uint32_t kBlockVersion = 1;
// A metadata block may not be larger than this (the largest sum of ACLs and attributes a Linux
// file can carry is far below it); a prefix announcing more is damage, not a large block.
constexpr uint32_t kMaxBlockBytes = 64u * 1024u * 1024u;
// Factory codes that let an optional header reach the object.
constexpr int kCodeKeepGoing = 99999;

// Why a whole block does not hold, or null when it does.
const char* blockFault(const char* payload, std::size_t length) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(payload);
  if (length < kPrefixBytes) return "shorter than its prefix";
  const uint32_t blockLength = PlGetU32(p);
  const uint32_t entries = PlGetU32(p + 4);
  if (blockLength != length - kPrefixBytes) return "block length differs from its prefix";
  const unsigned char* b = p + kPrefixBytes;
  const std::size_t size = blockLength;
  if (size < kBlockHead || std::memcmp(b, "KYOH", 4) != 0) return "no KYOH signature";
  if (PlGetU32(b + 4) != kBlockVersion) return "unknown block version";
  std::size_t at = kBlockHead;
  uint32_t seen = 0;
  while (at < size) {
    if (size - at < 8) return "truncated entry";
    const uint32_t nameLength = PlGetU32(b + at + 4);
    at += 8;
    if (nameLength > size - at) return "entry name past the end of the block";
    at += nameLength;
    if (size - at < 4) return "truncated entry";
    const uint32_t valueLength = PlGetU32(b + at);
    at += 4;
    if (valueLength > size - at) return "entry value past the end of the block";
    at += valueLength;
    ++seen;
  }
  if (seen != entries) return "entry count differs from its prefix";
  return nullptr;
}

}  // namespace

void FclRestore::failItemMetadata(const char* why) {
  std::string path = m_restoreObject ? m_restoreObject->getTranslatedPathname() : std::string();
  if (path.empty()) path = m_fileHeader.h_filename;
  KY_LOG_ERROR(logJobId(), "The metadata block of '%s' is damaged (%s); the item fails",
               path.c_str(), why);
  m_optHdrPending.clear();
  m_optHdrExpected = 0;
  setCode(*this, kErrAclsNotRestored);
}

bool FclRestore::finishPendingOptHdr() {
  if (m_optHdrExpected == 0) return true;
  failItemMetadata("the item went on before the block was complete");
  return false;
}

int FclRestore::OnBufferPlFsOptHdr(void* buffer, int length) {
  m_readErrorsInRow = 0;
  if (!buffer || length < 0) return 0;
  const char* payload = static_cast<const char*>(buffer) + PL_BUFFER_HEADER_SIZE;
  const std::size_t size = static_cast<std::size_t>(length);

  // Join the parts of a block that did not fit one buffer.
  if (m_optHdrExpected != 0) {
    if (size > m_optHdrExpected - m_optHdrPending.size()) {
      failItemMetadata("more bytes than the block's prefix announced");
      return 0;
    }
    m_optHdrPending.insert(m_optHdrPending.end(), payload, payload + size);
    if (m_optHdrPending.size() < m_optHdrExpected) return 1;
  } else {
    if (size >= kPrefixBytes) {
      const uint32_t blockLength = PlGetU32(reinterpret_cast<const unsigned char*>(payload));
      if (blockLength > kMaxBlockBytes) {
        failItemMetadata("the prefix announces an impossible block length");
        return 0;
      }
      const std::size_t total = kPrefixBytes + blockLength;
      if (size < total) {
        m_optHdrExpected = total;
        m_optHdrPending.assign(payload, payload + size);
        return 1;
      }
    }
    m_optHdrPending.assign(payload, payload + size);
  }
  std::vector<char> block;
  block.swap(m_optHdrPending);
  m_optHdrExpected = 0;
  if (const char* why = blockFault(block.data(), block.size())) {
    failItemMetadata(why);
    return 0;
  }

  if (m_delayedOpen || IsContentIndexingRestore()) {
    // Kept for the index header, which opens the object and then applies it.
    m_savedOptHdr = std::move(block);
    return 1;
  }
  const int itemCode = code(*this);
  if (!m_restoreObject || !m_factory || (itemCode != kCodeSuccess && itemCode != kCodeKeepGoing)) {
    KY_LOG(3, logJobId(), "Optional header of '%s' dropped: no object takes it",
           m_fileHeader.h_filename);
    return 1;
  }
  if (m_internal && !m_internal->ProcessDisableACLPassthroughFeature(
                        m_restoreObject, block.data(), static_cast<int>(block.size()))) {
    if (code(*this) == kErrDiskFull) {
      processDiskFullError();
      return 1;
    }
    endItemObject();
    m_restoreObjectOpen = false;
    // A refused item is never a success.
    setCode(*this, kErrGeneral);
    return 1;
  }
  // The pass-through decision may have opened a delayed object.
  if (m_impersonating && m_internal && m_internal->IsDisableACLPassthroughFeatureConfigured()) {
    m_restoreObjectOpen = true;
  }
  if (!m_restoreObject->writeOptHeader(block.data(), static_cast<int>(block.size()))) {
    KY_LOG_ERROR(logJobId(), "The metadata of '%s' could not be applied",
                 m_restoreObject->getTranslatedPathname().c_str());
    setCode(*this, kErrAclsNotRestored);
  }
  return 1;
}

int FclRestore::OnBufferPlFsOptHdr2(void* buffer, int length) {
  if (!buffer || length < 0) return 0;
  const unsigned long linkId =
      (m_preHeader.flags & FSR_PREHDR_LINKID_VALID) ? m_preHeader.linkId : 0;
  if (m_hardLink.groupInProgress) {
    KY_LOG(4, logJobId(), "The name header of '%s' is ignored: its hard-link group is restored",
           m_fileHeader.h_filename);
    return 1;
  }
  if (!m_phonyName) {
    KY_LOG(0, logJobId(), "WARNING:  Ignoring PL_FS_OPT_HDR2 buffer as not relevant on Unix.");
    return 1;
  }
  const char* payload = static_cast<const char*>(buffer) + PL_BUFFER_HEADER_SIZE;
  std::string name(payload, strnlen(payload, static_cast<std::size_t>(length)));
  std::string target =
      HLTranslatePathNameUsingRestoreObjFacotry(name, &m_fileHeader, m_factory, m_event);
  if (target.empty()) {
    KY_LOG(2, logJobId(),
           m_hlRestoreObject ? "+++24+++mapping information tell to not restore this file"
                             : "+++23+++mapping information tell to not restore this file");
    return 1;
  }
  if (!m_factory) return 0;
  if (m_hlRestoreObject) {
    KY_LOG(4, logJobId(), "'%s' is linked to its group's first name once that is whole",
           target.c_str());
    // A further name is linked to the first once the first is whole (its data written and its
    // object closed): linked now, it would be recorded restored for data that may never come.
    m_hardLink.furtherNames.push_back(target);
    return 1;
  }

  bool baseFile = m_internal && m_internal->IsHlinkBaseFile();
  const bool overwrite =
      IfHLToBeOverWritten(target, m_fileHeader.h_mtime, m_factory, m_event, baseFile, true);
  if (m_internal) m_internal->SetHlinkBaseFile(baseFile);
  m_bIsFileCountable = true;
  if (overwrite || baseFile) {
    if (!name.empty() && name.back() == '/') name.pop_back();
    std::memset(m_fileHeader.h_filename, 0, sizeof m_fileHeader.h_filename);
    std::snprintf(m_fileHeader.h_filename, sizeof m_fileHeader.h_filename, "%s", name.c_str());
    m_fileHeader.h_namelen = static_cast<uint32_t>(std::strlen(m_fileHeader.h_filename) + 1);
    m_factory->beginItemResult();
    try {
      m_hlRestoreObject = m_factory->createRestoreObject(&m_fileHeader, linkId);
      if (m_hlRestoreObject) {
        m_hlRestoreObject->setArchFileAppType(m_archFileAppType);
        m_hlRestoreObject->setDocRestore(m_docRestore);
      } else if (m_factory->getErrCode() == 0) {
        reportObjectAllocationFailure();
      }
    } catch (const ClExceptError& e) {
      m_factory->setErrCode(static_cast<unsigned long>(e.getErrCode()));
      m_factory->setErrCode(kErrGeneral);
      delete m_hlRestoreObject;
      m_hlRestoreObject = nullptr;
    }
    if (m_hlRestoreObject && !m_hlRestoreObject->openObject()) {
      KY_LOG(1, logJobId(), "openObject() failed for '%s'", m_fileHeader.h_filename);
      m_factory->setErrCode(kErrGeneral);
      delete m_hlRestoreObject;
      m_hlRestoreObject = nullptr;
    }
  } else {
    std::memset(m_fileHeader.h_filename, 0, sizeof m_fileHeader.h_filename);
    std::snprintf(m_fileHeader.h_filename, sizeof m_fileHeader.h_filename, "%s", target.c_str());
    m_factory->setErrCode(kErrNotOverwritten);
  }
  if (m_hlRestoreObject) {
    // The first name holds the data: it is restored only once its data is written and its
    // object closed, so its result waits for the item's end.
    m_hardLink.firstNameDeferred = true;
    return 1;
  }
  HandleRestoreFileUpdate(target.c_str(), code(*this), m_restoreObject, "");
  return 1;
}

int FclRestore::OnBufferPlFsOptHdr3(void*, int) {
  KY_LOG(0, logJobId(), "WARNING:  Ignoring PL_FS_OPT_HDR3 buffer as not relevant on Unix.");
  return 1;
}

int FclRestore::OnBufferPlFsOptHdr4(void*, int) {
  KY_LOG(0, logJobId(), "WARNING:  Ignoring PL_FS_OPT_HDR4 buffer as not relevant on Unix.");
  return 1;
}
