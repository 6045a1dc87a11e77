// The path rules that the companion and the session apply to item paths outside the restore
// objects: mapped and translated restore paths, reference-copy paths that name their client by
// GUID, Gluster destinations, iPhoto library paths of SmartContent sources, and the restore-suffix,
// file-version and stat helpers of the seek decision.
//
// Threads: the translations run on the reader thread (pre-header handler) and the process thread
// (seek decision, source paths); the GUID cache and the iPhoto state are each used by one thread
// at a time, as their callers are.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ClExceptError.h"
#include "FSRRecords.h"
#include "FclRestore.h"
#include "FclRestoreCodes.h"
#include "FclRestoreUNIX.h"
#include "FsRestoreObjectsFactory.h"
#include "foundation/CZuError.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/FXPath.h"
#include "fs/KyRestoreFs.h"
#include "fs/TempFsUTF.h"
#include "log/LogWriter.h"
#include "settings/KYClient.h"
#include "volume/KyMntTab.h"

namespace {

// Result codes of the path operations.

// Translation types of a directory and of a file.
constexpr unsigned short kModeDirectory = 0x4000;
constexpr unsigned short kModeFile = 0x8000;

// Tag of the init data that asks for the restore suffix.
const char kRestoreSuffixTag[] = "for clrestore file extension";

// Win32 code of an iPhoto translation that lacks its state.
constexpr int kWin32NoState = 1627;

const char kSmartContentPrefix[] = "/{20d03aa2-7726-42d8-8381-fdda7a8a1c47}/SmartContent";
const char kIphotoMoniker[] = "%Photo%";
const char kGlusterType[] = "fuse.glusterfs";

// Whether a component of `path` is "..".
bool climbsUp(const std::string& path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end - start == 2 && path.compare(start, 2, "..") == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

// ---- Mapped and translated restore paths -------------------------------------------------------

int FclRestoreUNIX::ComputeMappedPath(FsRestoreObjectsFactory* factory, const std::string& path,
                                      std::string& out) {
  if (!factory) return kErrNoTranslation;
  if (!factory->isFileMappingEnabled()) return -1;
  // A conversion failure is the caller's: it passes on.
  std::string native;
  factory->convertWindowsPathToUnixPath(path.c_str(), native);
  std::string mapped;
  if (!factory->getMappingPath(mapped, native)) return kErrUnmapped;
  if (mapped.empty()) return kErrMappedToEmpty;
  out = mapped;
  return 0;
}

int FclRestoreUNIX::ComputeRestorePath(FsRestoreObjectsFactory* factory, const std::string& path,
                                       bool isDirectory, std::string& out) {
  if (!factory) return kErrNoTranslation;
  const unsigned long options = factory->getOptions();
  const bool silo = m_owner && m_owner->GetSiloJobFlag();
  if ((options & kOptSynthFull) || (!(options & kOptDestinationGiven) && !silo)) {
    out = path;
    return 0;
  }
  try {
    std::string native;
    factory->convertWindowsPathToUnixPath(path.c_str(), native);
    std::string translated;
    factory->translatePathname(translated, native, nullptr,
                               isDirectory ? kModeDirectory : kModeFile);
    if (translated.empty()) {
      KY_LOG(5, 0, "translatePathname(%s) failed", native.c_str());
      return kErrNoTranslation;
    }
    out = translated;
    return 0;
  } catch (const ClExceptError&) {
    KY_LOG(0, 0, "Exception while translating path %s", path.c_str());
    return kErrPathConversion;
  }
}

int FclRestoreUNIX::TranslatePath(FsRestoreObjectsFactory* factory, const std::string& source,
                                  bool isDirectory, std::string& out) {
  const int mapped = ComputeMappedPath(factory, source, out);
  if (mapped != -1) return mapped;
  return ComputeRestorePath(factory, source, isDirectory, out);
}

// ---- Reference copies
// ----------------------------------------------------------------------------

int FclRestoreUNIX::CheckIfRefCopyRestore(const FSRInitData* init) {
  const char* source = init && init->sourceMachine ? init->sourceMachine : "";
  KYClient client(source, true, KYCLIENT_BY_NAME);
  bool refCopy = false;
  if (client.isReferenceCopyClient(refCopy) != 0) {
    KY_LOG_ERROR(0, "error checking reference copy restore");
    return -1;
  }
  m_refCopyRestore = refCopy;
  KY_LOG(0, 0, "reference copy restore [%d]", m_refCopyRestore ? 1 : 0);
  return 0;
}

int FclRestoreUNIX::GetClientNameFromGuid(const std::string& guid, std::string& name) {
  if (guid.empty()) return -1;
  auto cached = m_clientShortNames.find(guid);
  if (cached != m_clientShortNames.end()) {
    name = cached->second;
    return name.empty() ? -3 : 0;
  }
  KYClient client(guid, true, KYCLIENT_BY_GUID);
  std::string shortName;
  const int rc = client.getShortName(shortName);
  if (rc != 0) {
    KY_LOG_ERROR(0, "error [%d] mapping guid [%s]", rc, guid.c_str());
    // A failed lookup is remembered, so each GUID is looked up once per restore.
    m_clientShortNames[guid] = std::string();
    return -2;
  }
  if (shortName.size() > guid.size()) shortName.resize(guid.size());
  m_clientShortNames[guid] = shortName;
  name = shortName;
  KY_LOG(0, 0, "mapped guid [%s] to [%s]", guid.c_str(), name.c_str());
  return 0;
}

int FclRestoreUNIX::GetRefCopyPath(const char* path, std::string& out) {
  if (!path || !*path) return -1;
  const std::string text(path);
  const std::size_t slash = text.find('/', 1);
  const std::string guid =
      text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string name;
  const int rc = GetClientNameFromGuid(guid, name);
  if (rc != 0) {
    out = text;
    return rc;
  }
  out = "/" + name;
  if (slash != std::string::npos) out += text.substr(slash);
  return 0;
}

// ---- Gluster destinations
// --------------------------------------------------------------------------

void FclRestoreUNIX::CheckIfDestinationIsGluster(const std::string& destDir) {
  std::vector<KyMntTab::Entry> mounts;
  if (KyMntTab::getAll(mounts).IsError()) return;
  // Deepest mount first, so the mount that holds the destination is the first match.
  std::sort(mounts.begin(), mounts.end(), [](const KyMntTab::Entry& a, const KyMntTab::Entry& b) {
    return std::strcmp(a.mountDir.c_str(), b.mountDir.c_str()) > 0;
  });
  for (const KyMntTab::Entry& mount : mounts) {
    if (mount.fsType == kGlusterType && FXPath::IsAncestorOf(mount.mountDir, destDir, true)) {
      m_destinationGluster = true;
      KY_LOG(0, 0, "Destination path [%s] is glusterfs", destDir.c_str());
      return;
    }
  }
}

// ---- iPhoto SmartContent paths
// ---------------------------------------------------------------------

bool FclRestoreUNIX::IsIphotoSmartContent(std::string_view path, std::string& linkName,
                                          bool& deep) {
  if (path.empty()) return false;
  const std::size_t prefixLength = sizeof kSmartContentPrefix - 1;
  if (path.compare(0, prefixLength, kSmartContentPrefix) != 0) return false;
  deep = false;
  std::string collected;
  bool marked = false;
  int index = 0;
  std::size_t start = prefixLength;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) {
      const std::string_view component = path.substr(start, end - start);
      if (index == 1 && component == kIphotoMoniker) {
        marked = true;
      } else {
        collected += '/';
        collected += component;
      }
      ++index;
    }
    start = end + 1;
  }
  if (!marked) return false;
  linkName = collected;
  deep = index > 4;
  return true;
}

CZuError FclRestore::TranslateIphotoPath(std::string& to, const std::string& from,
                                         const std::string& destDir) {
  (void)from;
  if (!m_internal) {
    return FXErrorUtil::ErrorWin32(KY_CODE_LOCATION, kWin32NoState, "m_internal not set");
  }
  const std::string linkName = m_internal->GetIphotoCurrentLinkName();
  if (linkName.empty()) {
    return FXErrorUtil::ErrorWin32(KY_CODE_LOCATION, kWin32NoState,
                                   "IphotoCurrentLinkName not set");
  }
  // The image's name comes from the stream: like every item path it never climbs out of the
  // destination.
  if (climbsUp(linkName)) {
    KY_LOG(-1, logJobId(), "Refusing iPhoto image [%s] with a '..' component below [%s]",
           linkName.c_str(), destDir.c_str());
    return FXErrorUtil::ErrorWin32(KY_CODE_LOCATION, kErrPathConversion,
                                   "the image path %s has a '..' component", linkName.c_str());
  }
  std::string candidate = destDir;
  FXPath::Append(candidate, linkName);
  std::string parent, name;
  CZuError split = FXPath::SplitParentPath(linkName, parent, name);
  if (split.IsError()) return split.Push(KY_CODE_LOCATION);
  std::string extension;
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos) {
    extension = name.substr(dot);
    name.resize(dot);
  }
  // The first free name: "img.jpg", then "img (1).jpg", "img (2).jpg" and so on.
  for (int n = 1; access_utf(candidate.c_str(), F_OK) == 0; ++n) {
    char numbered[64];
    std::snprintf(numbered, sizeof numbered, " (%d)", n);
    candidate = destDir;
    FXPath::Append(candidate, parent);
    FXPath::Append(candidate, name + numbered + extension);
  }
  KY_LOG(7, logJobId(), "File doesnot exist on Disk %s", candidate.c_str());
  to = candidate;
  return CZuError::Success();
}

// ---- Restore suffix, file version and stat -----------------------------------------------------

void FclRestore::UpdatePathBasedOnRestoreSuffix(std::string& path) {
  if (!m_initData || !m_initData->tag || std::strcmp(m_initData->tag, kRestoreSuffixTag) != 0) {
    return;
  }
  if (m_initData->fileExtension) path += m_initData->fileExtension;
  KY_LOG(4, logJobId(), "New Restore path after adjust for restore suffix: %s", path.c_str());
}

void FclRestore::UpdatePathBasedOnFileVersion(uint32_t version, std::string& path) {
  if (path.empty() || version == 0) return;
  const unsigned long appType = getAppType();
  if (appType == 37 || appType == 62 || appType == 103 || appType == 128) return;
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ",%lu", static_cast<unsigned long>(version));
  path += suffix;
  KY_LOG(4, logJobId(), "New Restore path after adjust for version: %s", path.c_str());
}

int FclRestore::GetStatResult(const char* path, struct stat* st) {
  if (!path || IsHadoopRestore()) return -1;
  // The entry itself, reached as the restore objects reach it when they apply the same overwrite
  // rule: out of place, a link planted on the way inside the destination is not followed to an
  // entry elsewhere (the item would be kept for a file that is not the destination's).
  // The path's text goes through a buffer kept by the thread: the seek decision asks this of
  // every item, and a string made each time cost an allocation.
  thread_local std::string t_path;
  t_path.assign(path);
  return KyRestoreFs::lstatAhead(t_path, st);
}
