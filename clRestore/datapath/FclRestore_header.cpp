// The start of every item on the reader thread: the pre-header (PL_FS_PREHDR), the item header
// (PL_FS_HDR) with its conversion from network order, and the choice and opening of the item's
// restore object through the objects factory.
//
// Every payload is outside input: a pre-header or header shorter than its record refuses the
// item (it ends with a failure result at its end of file), and nothing is read past a payload.
// Hard-link group roles are kept in FclRestore_hardlink.cpp, application renames in
// FclRestore_renames.cpp.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ClExceptError.h"
#include "FSRMessageTypes.h"
#include "FSRRecords.h"
#include "FclHardLinks.h"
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
#include "QXFileHeaderNetOrder.h"
#include "archive/QXFileHeaderByteOrder.h"
#include "events/EvEvent.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/FXPath.h"
#include "fs/FXFile.h"
#include "fs/KyRestoreFs.h"
#include "fs/KyRetryEintr.h"
#include "fs/ScopedFd.h"
#include "fs/TempFsUTF.h"
#include "jobs/KYJobClient.h"
#include "log/LogWriter.h"

using namespace fclitem;

namespace {

// Names under this directory are the phony leaders of hard-link groups.
constexpr const char kPhonyDir[] = "/__KYHardLink@-@-Files__/";
// h_attributes bits 56, 61 and 62 together: the item's data is not restored.
constexpr uint64_t kIgnoreDataBits = (1ull << 56) | (1ull << 61) | (1ull << 62);
// h_flags bits.
constexpr uint32_t kFlagLongPath = 0x20;
constexpr uint32_t kFlagExtentContainer = 0x2000;
constexpr uint32_t kFlagExtentItem = 0x4000;
// Application type of PostgreSQL.
constexpr unsigned long kAppTypePostgres = 125;

const char* payloadOf(const void* buffer) {
  return static_cast<const char*>(buffer) + PL_BUFFER_HEADER_SIZE;
}

// Whether a header's name and a seek entry's path name the same item (a folder's trailing '/'
// aside).
bool sameItemName(const char* headerName, const std::string& asked) {
  // Compared in place: no copy of either path for every item.
  std::string_view a = headerName;
  std::string_view b = asked;
  while (a.size() > 1 && a.back() == '/') a.remove_suffix(1);
  while (b.size() > 1 && b.back() == '/') b.remove_suffix(1);
  return a == b;
}

bool startsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Replaces the header's name; h_namelen follows it.
void setHeaderName(QXFileHeader* header, const std::string& name) {
  std::memset(header->h_filename, 0, sizeof header->h_filename);
  std::snprintf(header->h_filename, sizeof header->h_filename, "%s", name.c_str());
  header->h_namelen = static_cast<uint32_t>(std::strlen(header->h_filename) + 1);
}

}  // namespace

int ConvertQXFileHeaderFromNetOrder(const QXFileHeader* source, QXFileHeader* destination) {
  // The source may lie unaligned in a pipeline buffer: it is only ever read as bytes.
  const unsigned char* in = reinterpret_cast<const unsigned char*>(source);
  QXFileHeader scratch;
  std::memset(static_cast<void*>(&scratch), 0, sizeof scratch);
  std::memcpy(static_cast<void*>(&scratch), in, QX_FILE_HEADER_NAME_OFFSET + 1);
  auto u32 = [in](std::size_t offset) { return PlGetU32(in + offset); };
  auto u64 = [in](std::size_t offset) { return PlGetU64(in + offset); };
  scratch.h_version = u32(offsetof(QXFileHeader, h_version));
  scratch.h_aux4 = u32(offsetof(QXFileHeader, h_aux4));
  scratch.h_nlink = u32(offsetof(QXFileHeader, h_nlink));
  scratch.h_namelen = u32(offsetof(QXFileHeader, h_namelen));
  scratch.h_mode = u64(offsetof(QXFileHeader, h_mode));
  scratch.h_uid = u64(offsetof(QXFileHeader, h_uid));
  scratch.h_gid = u64(offsetof(QXFileHeader, h_gid));
  scratch.h_aux40 = u32(offsetof(QXFileHeader, h_aux40));
  scratch.h_dev = u32(offsetof(QXFileHeader, h_dev));
  scratch.h_attributes = u64(offsetof(QXFileHeader, h_attributes));
  scratch.h_size = u64(offsetof(QXFileHeader, h_size));
  scratch.h_mtime = u64(offsetof(QXFileHeader, h_mtime));
  scratch.h_ctime = u64(offsetof(QXFileHeader, h_ctime));
  scratch.h_offset = u64(offsetof(QXFileHeader, h_offset));
  scratch.h_aux88 = u64(offsetof(QXFileHeader, h_aux88));
  scratch.h_aux96 = u32(offsetof(QXFileHeader, h_aux96));
  scratch.h_aux100 = u32(offsetof(QXFileHeader, h_aux100));
  scratch.h_inodeHigh = u32(offsetof(QXFileHeader, h_inodeHigh));
  scratch.h_flags = u32(offsetof(QXFileHeader, h_flags));
  scratch.h_rdev = u32(offsetof(QXFileHeader, h_rdev));
  scratch.h_inodeLow = u32(offsetof(QXFileHeader, h_inodeLow));
  scratch.h_atime = u32(offsetof(QXFileHeader, h_atime));
  scratch.h_osType = u32(offsetof(QXFileHeader, h_osType));
  // h_hfs came over unchanged with the first copy.
  std::memcpy(static_cast<void*>(destination), &scratch, QX_FILE_HEADER_NAME_OFFSET + 1);
  // strncpy's effect: the name up to its NUL (at most the whole field), the rest of the field
  // zeroed; then the last byte is forced to 0 so the name is always terminated.
  const char* name = reinterpret_cast<const char*>(in) + QX_FILE_HEADER_NAME_OFFSET;
  const std::size_t used = strnlen(name, QX_FILE_HEADER_NAME_SIZE);
  std::memcpy(destination->h_filename, name, used);
  std::memset(destination->h_filename + used, 0, QX_FILE_HEADER_NAME_SIZE - used);
  destination->h_filename[QX_FILE_HEADER_NAME_SIZE - 1] = '\0';
  return 0;
}

void FclRestore::initializePreHdr(FSRPreHeader* preHeader) {
  if (preHeader) std::memset(preHeader, 0, sizeof *preHeader);
}

void FclRestore::ProcessPlFsPreHdr(FSRPreHeader*, QXFileHeader*) {}

int FclRestore::OnBufferPlFsPreHdr(void* buffer, FSRPreHeader* preHeader) {
  // A pre-header starts a new item: what refused the last one does not carry over.
  m_itemRefused = false;
  m_hardLink.memberLinked = false;
  const std::size_t length = m_bufferLength;
  if (!buffer || !preHeader) return 0;
  if (length < FSR_PREHDR_WIRE_FIXED) {
    KY_LOG_ERROR(logJobId(),
                 "PL_FS_PREHDR buffer of %zu bytes is shorter than its %zu-byte record; the "
                 "item that follows is not restored",
                 length, FSR_PREHDR_WIRE_FIXED);
    m_itemRefused = true;
    return 0;
  }
  const char* payload = payloadOf(buffer);
  const uint32_t wireFlags = PlGetU32(payload);
  const uint32_t wireLinkId = PlGetU32(payload + 4);
  // The name ends at its NUL or at the end of the payload, whichever comes first. It is all
  // this item's: the kept room holds nothing of the item before.
  std::string& name = m_preHeaderName;
  name.assign(payload + FSR_PREHDR_WIRE_FIXED,
              strnlen(payload + FSR_PREHDR_WIRE_FIXED, length - FSR_PREHDR_WIRE_FIXED));

  if (const std::optional<int> end = takeVallowPreHeader(name, wireFlags)) return *end;
  mapRefCopyPreHeaderName(name);

  KY_LOG(2, logJobId(), "link name [%s]", name.c_str());
  // What snprintf("%s") would write, without its format walk: the name up to its first NUL, at
  // most FSR_PREHDR_NAME_MAX bytes, then a NUL.
  const std::size_t kept =
      strnlen(name.c_str(), std::min<std::size_t>(name.size(), FSR_PREHDR_NAME_MAX));
  std::memcpy(preHeader->name, name.data(), kept);
  preHeader->name[kept] = '\0';
  preHeader->linkId = wireLinkId;
  preHeader->flags = wireFlags;

  if (const std::optional<int> end = takeIphotoPreHeader(name, wireFlags)) return *end;

  if (wireFlags & FSR_PREHDR_STUB_NO_DATA) {
    g_bStubWithNoData = true;
    KY_LOG(5, logJobId(), "Found a stub with no data");
    return 1;
  }
  KY_LOG(3, logJobId(), "Received link name in preheader %s flag:0x%x", name.c_str(), wireFlags);
  if (!name.empty() && name.back() == '/') name.pop_back();
  handleHardLinkRole(name, wireFlags);
  return 1;
}

std::optional<int> FclRestore::takeVallowPreHeader(const std::string& name, uint32_t wireFlags) {
  if (IsVallowRestore()) {
    std::string normalized = name;
    for (char& c : normalized) {
      if (c == '\\') c = '/';
    }
    KY_LOG(4, logJobId(), "PreHdr path [%s] normalized to [%s]", name.c_str(), normalized.c_str());
    if (m_internal) m_internal->SetVallowSyncObjects("", normalized, "", false);
    return 1;
  }
  if (IsVallowSyncRestore()) {
    std::string parts[3];
    std::size_t from = 0;
    int count = 0;
    for (; count < 3; ++count) {
      const std::size_t bar = name.find('|', from);
      parts[count] = name.substr(from, bar == std::string::npos ? std::string::npos : bar - from);
      if (bar == std::string::npos) {
        ++count;
        break;
      }
      from = bar + 1;
    }
    const char* missing = parts[0].empty()   ? "Empty GUID"
                          : parts[1].empty() ? "Empty RealPath"
                          : parts[2].empty() ? "Empty VTag"
                                             : nullptr;
    if (missing) {
      KY_LOG_ERROR(logJobId(), "Invalid preHdr recieved for Vallow Sync restore '%s'", missing);
      return 0;
    }
    if (m_internal) {
      m_internal->SetVallowSyncObjects(parts[0], parts[1], parts[2],
                                       (wireFlags & FSR_PREHDR_VALLOW_LAST) != 0);
    }
    return 1;
  }
  return std::nullopt;
}

void FclRestore::mapRefCopyPreHeaderName(std::string& name) {
  if (m_internal && m_internal->IsRefCopyRestore() && m_setParams && m_setParams->destination &&
      m_setParams->destination[0]) {
    std::string source = name;
    if (name.empty() || name[0] != '/')
      windowsPathToUnixPath(name.c_str(), source, m_setParams->options);
    std::string mapped;
    if (m_internal->GetRefCopyPath(source.c_str(), mapped) == 0) {
      name = mapped.substr(0, FSR_PREHDR_NAME_MAX);
    }
  }
}

std::optional<int> FclRestore::takeIphotoPreHeader(const std::string& name, uint32_t wireFlags) {
  const unsigned long long options = m_factory ? m_factory->getOptions() : 0;
  if (m_internal && !(options & kOptSynthFull)) {
    std::string linkName;
    bool isItem = false;
    if (m_internal->IsIphotoSmartContent(name, linkName, isItem)) {
      KY_LOG(7, logJobId(), "Iphoto preHeader %s, modified linkname %s", name.c_str(),
             linkName.c_str());
      if (!(options & kOptDestinationGiven)) {
        KY_LOG(7, logJobId(), "Ignore Iphoto PreHeader for inplace restore");
      } else if (wireFlags & FSR_PREHDR_LEADER) {
        m_internal->SetIphotoFileRestore(true);
        m_internal->SetIphotoCurrentLinkName(linkName);
      } else {
        m_internal->SetIphotoLinkNameCopy(m_internal->GetIphotoCurrentLinkName());
        m_internal->SetIphotoCurrentLinkName(linkName);
        std::string target;
        const std::string destDir = m_factory ? m_factory->getDestDir() : "";
        CZuError e = TranslateIphotoPath(target, linkName, destDir);
        int result = 0;
        std::string why;
        if (e.IsError()) {
          KY_LOG(0, logJobId(), "TranslateIphotoPath failed %s", linkName.c_str());
          // A refused name fails as every refused item path does.
          result = FXErrorUtil::IsWin32(e, kErrPathConversion)
                       ? static_cast<int>(kErrPathConversion)
                       : -1;
        } else {
          result = copyIphotoImage(target, why);
        }
        m_internal->SetIphotoFileRestore(false);
        // An image without a destination is named by its path in the stream.
        HandleRestoreFileUpdate(target.empty() ? name.c_str() : target.c_str(), result, why,
                                nullptr, " DATA");
      }
      return 1;
    }
  }
  return std::nullopt;
}

int FclRestore::copyIphotoImage(const std::string& target, std::string& why) {
  const std::string source = m_internal ? m_internal->GetIphotoPreviousImagePath() : "";
  KY_LOG(3, logJobId(), "Copy file %s, %s", source.c_str(), target.c_str());
  // Both names go through the restored-path walk: no link this restore made (or, out of place,
  // any link below the destination) is followed, and the copy is a new file at the free name
  // the translation chose, never an existing one written through.
  why.clear();
  if (source.empty()) {
    why = "no image path";
  } else {
    ScopedFd from(KyRestoreFs::open(source.c_str(), O_RDONLY, 0));
    struct stat st {};
    if (!from.valid()) {
      why = KyFsLastError();
    } else if (::fstat(from.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      why = source + " is not a regular file";
    } else {
      ScopedFd to(
          KyRestoreFs::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600, true, nullptr));
      if (!to.valid()) {
        why = KyFsLastError();
      } else {
        std::vector<char> buffer(1 << 16);
        for (;;) {
          const ssize_t got =
              KyRetryEintr([&] { return ::read(from.get(), buffer.data(), buffer.size()); });
          if (got < 0) {
            why = "read(" + source + "): " + std::strerror(errno);
            break;
          }
          if (got == 0) break;
          if (KyRestoreFs::write(to.get(), buffer.data(), static_cast<size_t>(got)) != got) {
            why = "write(" + target + "): " + std::strerror(errno);
            break;
          }
        }
        if (why.empty() && KyRestoreFs::fchmod(to.get(), st.st_mode & 0775) != 0) {
          why = "fchmod(" + target + "): " + std::strerror(errno);
        }
        if (why.empty() && ::close(to.release()) != 0) {
          why = "close(" + target + "): " + std::strerror(errno);
        }
        // The file is the one this call made (O_EXCL): a failed copy does not stay.
        if (!why.empty()) (void)KyRestoreFs::unlink(target.c_str());
      }
    }
  }
  if (!why.empty()) {
    KY_LOG_ERROR(logJobId(), "KYCopyFile(%s, %s) failed, error='%s'", source.c_str(),
                 target.c_str(), why.c_str());
    // The link was not made: it must not be reported as restored.
    return kErrGeneral;
  }
  return kCodeSuccess;
}

void FclRestore::reportObjectAllocationFailure() {
  m_factory->setErrCode(kErrNoMemory);
  if (m_event) m_event->MajorEvent(kErrNoMemory, 0, 0);
  KY_LOG_ERROR(logJobId(), "Operator new could not alloc memory for FsRestoreObject object");
  failJob("Restore: Insufficient memory for process execution.", kErrAllocation, JobStop::ByCaller);
}

int FclRestore::OnBufferPlFsHdr(void* buffer, QXFileHeader* header, FSRPreHeader* preHeader) {
  if (!buffer || !header || !preHeader) return 0;
  startItemHeader();
  if (const std::optional<int> end = admitItemHeader(payloadOf(buffer), m_bufferLength, header)) {
    return *end;
  }
  m_optHdrPending.clear();
  m_optHdrExpected = 0;
  dropPartialIndexHeader();
  m_hardLink.leaderItem = false;
  if (const std::optional<int> end = passOverLinkedMember(header, preHeader)) return *end;
  if (applyItemRenames(header) == RenameOutcome::Skip) {
    // A skipped item gets no object and no result; its data is dropped.
    m_ignoreData = true;
    return 1;
  }
  if ((header->h_attributes & kIgnoreDataBits) == kIgnoreDataBits) {
    m_ignoreData = true;
    KY_LOG(2, logJobId(), "'%s' carries no data of its own: its data is ignored",
           header->h_filename);
  }
  QXFileHeaderVersionFix(header);

  const bool validateOnly = m_factory && m_factory->getValidateOnlyOption();
  m_removePartialFile = !validateOnly;
  KY_LOG(3, logJobId(), "fileName[%s], m_bIsFileCountable[%d]", header->h_filename,
         m_bIsFileCountable ? 1 : 0);
  beginItem(*this);
  const unsigned long version =
      (preHeader->flags & FSR_PREHDR_LINKID_VALID) ? preHeader->linkId : 0;
  endPreviousHardLinkGroup();
  applyRefCopyName(header);
  if (const std::optional<int> end = joinHardLinkGroup(header, preHeader)) return *end;

  const unsigned long long options = m_setParams ? m_setParams->options : 0;
  reportItemStarted(header, options);
  if (const std::optional<int> end = applyVallowName(header)) return *end;
  if (const std::optional<int> end = createItemObject(header, version, validateOnly)) return *end;
  noteHardLinkLeader(header, preHeader);
  m_delayedOpen = false;
  m_savedOptHdr.clear();
  trackExtentBasedItem(header);
  placeExtentItem(header, options);
  if (const std::optional<int> end = openItemObject(header, version, options)) return *end;
  m_readErrorsInRow = 0;
  return 1;
}

void FclRestore::startItemHeader() {
  // The item before this one is still open when its end of file never came: it is ended first,
  // whatever this header turns out to be, while its own state still describes it.
  ProcessMissingEOF();
  // Whether the data is passed over is this item's own: an item whose end of file never came
  // (a hard-link member's, say) must not hand it on, or this item would be taken for one more
  // name of the group and have no result of its own.
  m_ignoreData = false;
  m_failedOpenReason.clear();
  m_refusedItemPath.clear();
  (void)HLTakeFailure();
  m_curFileSize = 0;
  m_curCompSize = 0;
  ++m_headerCount;
  SetSkipAddtoRestoreStatus(false);
  // Every item starts without a code, so one that is refused below or never opened ends with its
  // own result and never with the one its predecessor left.
  beginItem(*this);
  m_restoreObjectOpen = false;
}

void FclRestore::refuseItemHeader(QXFileHeader* header, const char* payload, std::size_t length,
                                  const char* why) {
  // What is known of the name of an item that cannot be converted: only the bytes the payload
  // holds, never past it.
  std::memset(static_cast<void*>(header), 0, sizeof *header);
  if (length > QX_FILE_HEADER_NAME_OFFSET) {
    const std::size_t room =
        std::min(length - QX_FILE_HEADER_NAME_OFFSET, QX_FILE_HEADER_NAME_SIZE - 1);
    std::memcpy(header->h_filename, payload + QX_FILE_HEADER_NAME_OFFSET,
                strnlen(payload + QX_FILE_HEADER_NAME_OFFSET, room));
  }
  header->h_namelen = static_cast<uint32_t>(std::strlen(header->h_filename) + 1);
  KY_LOG_ERROR(logJobId(), "Item '%s' is not restored: %s", header->h_filename, why);
  m_itemRefused = true;
  setCode(*this, kErrGeneral);
  m_failedOpenReason = why;
}

std::optional<int> FclRestore::admitItemHeader(const char* payload, std::size_t length,
                                               QXFileHeader* header) {
  const bool refusedByPreHeader = m_itemRefused;
  if ((IsVallowRestore() || IsVallowSyncRestore()) && m_internal &&
      m_internal->EmptyVallowSyncRestoreObjects()) {
    KY_LOG_ERROR(logJobId(),
                 "Vallow %s Restore did not recieve valid preHdr with all required fields",
                 IsVallowSyncRestore() ? "sync" : "");
    refuseItemHeader(header, payload, length, "no valid pre-header");
    return 0;
  }
  if (length < QX_FILE_HEADER_SIZE) {
    char why[128];
    std::snprintf(why, sizeof why,
                  "PL_FS_HDR buffer of %zu bytes is shorter than its %zu-byte header", length,
                  QX_FILE_HEADER_SIZE);
    refuseItemHeader(header, payload, length, why);
    return 0;
  }
  ConvertQXFileHeaderFromNetOrder(reinterpret_cast<const QXFileHeader*>(payload), header);
  if (m_itemNotAsked) {
    // Nobody asked for it: it is dropped with its data, and has no result of its own.
    KY_LOG_ERROR(logJobId(), "'%s' is not restored: no seek entry asked for it",
                 header->h_filename);
    m_ignoreData = true;
    header->h_filename[0] = '\0';
    return 1;
  }
  // A long-path item names its real path later (its index header), and an extent's name is its
  // container's: those are checked by their offset alone.
  if (m_askedItemValid && !m_askedItem.path.empty() &&
      !(header->h_flags & (kFlagLongPath | kFlagExtentContainer | kFlagExtentItem)) &&
      !sameItemName(header->h_filename, m_askedItem.path)) {
    // The archive holds another item where the catalogue line points: the item asked for is
    // not restored, and the one found is not restored in its place (its own line asks for it).
    KY_LOG_ERROR(logJobId(),
                 "'%s' is not restored: its catalogue offset %llu holds '%s' in the archive",
                 m_askedItem.path.c_str(), static_cast<unsigned long long>(m_askedItem.offset),
                 header->h_filename);
    m_askedItemValid = false;
    recordResultOffReader(m_askedItem.path.c_str(), static_cast<int>(kErrWrongItem),
                          m_askedItem.size, 0, false, nullptr, std::string());
    m_ignoreData = true;
    header->h_filename[0] = '\0';
    return 1;
  }
  if (refusedByPreHeader) {
    refuseItemHeader(header, payload, length, "its pre-header was damaged");
    return 0;
  }
  return std::nullopt;
}

std::optional<int> FclRestore::passOverLinkedMember(const QXFileHeader* header,
                                                    const FSRPreHeader* preHeader) {
  if (!m_hardLink.memberLinked) return std::nullopt;
  m_hardLink.memberLinked = false;
  std::string member = preHeader->name;
  std::string own = header->h_filename;
  if (!member.empty() && member.back() == '/') member.pop_back();
  if (!own.empty() && own.back() == '/') own.pop_back();
  const uint32_t role =
      preHeader->flags & (FSR_PREHDR_LEADER | FSR_PREHDR_HARDLINK | FSR_PREHDR_STUB_COPY);
  if (role == FSR_PREHDR_HARDLINK && member == own) {
    // The member was linked to its group's first member at its pre-header and has its result;
    // its own copy of the data is not restored a second time.
    KY_LOG(2, logJobId(),
           "'%s' is restored as a hard link of its group; its own data is passed over",
           header->h_filename);
    --m_headerCount;
    m_ignoreData = true;
    return 1;
  }
  return std::nullopt;
}

void FclRestore::endPreviousHardLinkGroup() {
  KY_LOG(4, logJobId(), "_QXHeaderCount=%d previousName [%s] realLinkPathsMap.size=%zu",
         m_headerCount, m_previousName.c_str(), m_realLinkPathsMap.size());
  if (m_headerCount > 1) {
    finishHardLinkGroup("Unlinking HlinkBaseFile = %s");
    m_headerCount = 1;
  }
}

void FclRestore::applyRefCopyName(QXFileHeader* header) {
  if (m_internal && m_internal->IsRefCopyRestore() && m_setParams && m_setParams->destination &&
      m_setParams->destination[0] && header->h_namelen > 1) {
    std::string source = header->h_filename;
    if (header->h_filename[0] != '/') {
      windowsPathToUnixPath(header->h_filename, source, m_setParams->options);
    }
    std::string mapped;
    if (m_internal->GetRefCopyPath(source.c_str(), mapped) == 0) setHeaderName(header, mapped);
  }
}

std::optional<int> FclRestore::joinHardLinkGroup(QXFileHeader* header,
                                                 const FSRPreHeader* preHeader) {
  m_hardLink.groupInProgress = false;
  m_inPhonyItem = false;

  auto group = m_realLinkPathsMap.find(m_previousName);
  const bool groupOpen =
      !m_previousName.empty() && group != m_realLinkPathsMap.end() && !group->second.empty();
  if (groupOpen) {
    const bool phonyName = startsWith(header->h_filename, kPhonyDir);
    if (phonyName || (group->second[0].stubCopy && !g_bStubWithNoData) || m_ignoreData) {
      if (m_ignoreData) {
        KY_LOG(4, logJobId(), "will copy preHeader name '%s'", preHeader->name);
        m_ignoreData = false;
      }
      KY_LOG(2, logJobId(), "'%s' is restored under its hard-link group's first name '%s'",
             header->h_filename, group->second[0].name.c_str());
      setHeaderName(header, group->second[0].name);
      m_hardLink.groupInProgress = true;
    }
  } else if (m_ignoreData) {
    KY_LOG(2, logJobId(), "'%s' has no hard-link group to take its name; it is skipped",
           header->h_filename);
    return 1;
  } else if (startsWith(header->h_filename, kPhonyDir)) {
    KY_LOG(2, logJobId(), "'%s' is a file under the hard-link folder", header->h_filename);
    m_phonyName = true;
    m_inPhonyItem = true;
    m_phonyItemCounted = false;
    m_fileHeader = *header;
    m_preHeader = *preHeader;
    return 1;
  }
  return std::nullopt;
}

void FclRestore::reportItemStarted(QXFileHeader* header, unsigned long long options) {
  if ((options & kOptIndexedResults) && !(options & kOptNoItemReport) && m_restoreItem) {
    sendRestoreItem(header);
    // The first report goes out at once; later ones when the update interval has passed.
    if (m_stats) {
      if ((m_stats->getNumFiles() == 0 && !m_progressSent) || m_stats->timeToUpdateByTime()) {
        updateRestoreProgress(0);
      }
    }
  }
}

std::optional<int> FclRestore::applyVallowName(QXFileHeader* header) {
  if (IsVallowSyncRestore() && m_internal) {
    const std::string& real = m_internal->GetVallowSyncPath();
    if (access(real.c_str(), F_OK) == 0) {
      struct stat st;
      if (lstat(real.c_str(), &st) != 0) {
        KY_LOG_ERROR(logJobId(), "Failed to stat [%s], errno=%d, file is skipped from restore",
                     real.c_str(), errno);
        setCode(*this, kErrStatFailed);
        return 1;
      }
      if (static_cast<uint64_t>(st.st_mtime) >= header->h_mtime) {
        KY_LOG(3, logJobId(), "File [%s] is newer on disk (%ld<=%ld), file is skipped from restore",
               real.c_str(), static_cast<long>(header->h_mtime), static_cast<long>(st.st_mtime));
        setCode(*this, kErrNotOverwritten);
        return 1;
      }
    }
    setHeaderName(header, m_internal->GenerateVallowRestoreStagingPath(header->h_filename));
  } else if (IsVallowRestore() && m_internal) {
    setHeaderName(header, m_internal->GetVallowSyncPath());
  }
  return std::nullopt;
}

std::optional<int> FclRestore::createItemObject(QXFileHeader* header, unsigned long version,
                                                bool validateOnly) {
  if (!m_factory) {
    KY_LOG_ERROR(logJobId(), "No objects factory for '%s'; the item is not restored",
                 header->h_filename);
    setCode(*this, kErrGeneral);
    return 0;
  }
  endItemObject();
  try {
    m_restoreObject = m_factory->createRestoreObject(header, version);
    if (m_restoreObject && !validateOnly) {
      m_restoreObject->setArchFileAppType(m_archFileAppType);
      m_restoreObject->setDocRestore(m_docRestore);
      if (FsRestoreUnixObject* unixObject = m_restoreObject->asUnixObject()) {
        unixObject->setStubWithNoData(g_bStubWithNoData);
      } else {
        KY_LOG(-1, logJobId(),
               "dynamic_cast failed cannot set StubWithNoData=%d with RestoreObject",
               g_bStubWithNoData ? 1 : 0);
      }
      KY_LOG(5, logJobId(), "HDR_NAME=%s, StubWithNoData=%d", header->h_filename,
             g_bStubWithNoData ? 1 : 0);
    } else if (!m_restoreObject && m_factory->getErrCode() == 0) {
      reportObjectAllocationFailure();
    }
  } catch (const ClExceptError& e) {
    if (!m_previousName.empty()) {
      KY_LOG(0, logJobId(),
             "Mapping for hard-link file '%s' is not provided. The hard-link group can't be "
             "recovered.",
             m_previousName.c_str());
    } else {
      KY_LOG(0, logJobId(), "The restore object of '%s' could not be made: %s", header->h_filename,
             e.why().c_str());
    }
    m_factory->setErrCode(static_cast<unsigned long>(e.getErrCode()));
    // A thrown error without a code still fails the item.
    m_factory->setErrCode(kErrGeneral);
    // Why, for the item's results line (a refused name says why it was refused).
    if (!e.why().empty()) m_failedOpenReason = e.why();
    endItemObject();
  }
  return std::nullopt;
}

void FclRestore::noteHardLinkLeader(const QXFileHeader* header, const FSRPreHeader* preHeader) {
  const uint32_t leaderRole = FSR_PREHDR_LEADER | FSR_PREHDR_HARDLINK;
  if ((preHeader->flags & leaderRole) != leaderRole) return;
  m_hardLink.leaderItem = true;
  if (!m_restoreObject) return;
  m_translatedLinkName = m_restoreObject->getTranslatedPathname();
  auto leaderGroup = m_realLinkPathsMap.find(m_previousName);
  if (leaderGroup != m_realLinkPathsMap.end() && !leaderGroup->second.empty()) {
    KY_LOG(3, logJobId(), "Hard-link group '%s' is restored at '%s'", header->h_filename,
           m_translatedLinkName.c_str());
    _HLElementByIndex& first = leaderGroup->second[0];
    first.name = m_translatedLinkName;
    bool baseFile = m_internal && m_internal->IsHlinkBaseFile();
    first.toBeOverwritten =
        IfHLToBeOverWritten(first.name, header->h_mtime, m_factory, m_event, baseFile, true) ? 1
                                                                                             : 0;
    if (m_internal) m_internal->SetHlinkBaseFile(baseFile);
    first.archiveTime = header->h_mtime;
    first.archiveSize = header->h_size;
    first.archiveLinks = header->h_nlink;
  }
  m_fileHeader = *header;
  m_preHeader = *preHeader;
}

void FclRestore::trackExtentBasedItem(const QXFileHeader* header) {
  // Extent-based items are kept track of by their path as the stream names it (an index header
  // gives the real one of a long path later).
  const bool extentBased = (header->h_flags & (kFlagExtentContainer | kFlagExtentItem)) != 0;
  if (!extentBased) return;
  if (m_internal) {
    FsRestoreUnixObjectsFactory* unixFactory =
        dynamic_cast<FsRestoreUnixObjectsFactory*>(m_factory);
    if (unixFactory && unixFactory->isWindowsCrossRestore(header->h_osType)) {
      std::string unixPath;
      unixFactory->convertWindowsPathToUnixPath(header->h_filename, unixPath);
      m_internal->setEBLongRealPath(unixPath);
    } else {
      m_internal->setEBLongRealPath(header->h_filename);
    }
    // A new container: its last extent is known only once its index header gives the count.
    if (header->h_flags & kFlagExtentContainer) m_internal->SetContainerFileLastExtent(false);
  }
  m_fileHeader = *header;
}

void FclRestore::placeExtentItem(const QXFileHeader* header, unsigned long long options) {
  if (!m_restoreObject) return;
  m_restoreObject->ResetLongPathRestore();
  const bool delayed = (header->h_flags & kFlagLongPath) ||
                       (IsCacheDBRestore() && (options & kOptDestinationGiven)) ||
                       IsContentIndexingRestore();
  // An extent of a short name is placed into its container file now; one of a long name once
  // its index header gives the real name.
  if (!delayed && (header->h_flags & kFlagExtentItem) && m_internal &&
      !placeExtentInContainer(m_internal->getEBLongRealPath())) {
    endItemObject();
  }
}

std::optional<int> FclRestore::openItemObject(QXFileHeader* header, unsigned long version,
                                              unsigned long long options) {
  if (!m_restoreObject) return std::nullopt;
  if ((header->h_flags & kFlagLongPath) ||
      (IsCacheDBRestore() && (options & kOptDestinationGiven)) || IsContentIndexingRestore()) {
    KY_LOG(4, logJobId(),
           "'%s' from QXFileHeader seems to be a long path name OR Cache DB Or it is a CI "
           "restore job. Will delay open.",
           header->h_filename);
    m_delayedOpen = true;
    m_fileHeader = *header;
    m_savedLinkId = static_cast<unsigned int>(version);
  } else if (m_impersonating && m_internal &&
             m_internal->IsDisableACLPassthroughFeatureConfigured()) {
    KY_LOG(4, logJobId(),
           "ACL Passthrough is configured. Will delay open based on ACLs set on the file : %s",
           header->h_filename);
    SetIphotoFileRestore(false);
  } else {
    if (m_restoreObject->openObject()) {
      m_restoreObjectOpen = true;
      if ((header->h_flags & kFlagExtentContainer) && m_internal) {
        recordExtentContainer(m_internal->getEBLongRealPath(), *header);
      }
    } else if (const std::optional<int> end = failItemOpen(header)) {
      return end;
    }
    SetIphotoFileRestore(false);
  }
  if (m_restoreObject && getAppType() == kAppTypePostgres && (options & kOptPostgresLogs) &&
      m_internal) {
    m_internal->GetRestoredLogFilesList().push_back(m_restoreObject->getTranslatedPathname());
  }
  return std::nullopt;
}

std::optional<int> FclRestore::failItemOpen(const QXFileHeader* header) {
  KY_LOG(1, logJobId(), "openObject() failed for '%s'", header->h_filename);
  const int failure = code(*this);
  if (failure == kErrDiskFull) {
    // The job ends: the item and every later one have their results already.
    processDiskFullError();
    return 1;
  }
  if (failure == kErrCloudConnection) {
    KY_LOG(0, logJobId(), "openObject() failed for '%s', with cloud connection error",
           header->h_filename);
    if (m_jobClientReady && m_rstJobClient) {
      m_rstJobClient->setPendingCause(kErrCloudConnection, nullptr, false, 300);
    }
    if (m_event) m_event->CriticalEvent(kErrCloudConnection, 0, 0);
    sendMsgToFIR(FSR_MSG_FAILURE);
  }
  // A failed open is a failed item even when the object left no code of its own.
  setCode(*this, kErrGeneral);
  m_failedOpenReason = m_restoreObject->getFailureReason();
  endItemObject();
  return std::nullopt;
}
