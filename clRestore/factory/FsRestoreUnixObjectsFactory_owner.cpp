// FsRestoreUnixObjectsFactory: what the factory's rules ask of the owning session, in one place.
//
// Every query answers the no-session value when the factory has no owner (the volume-image
// factory, a host that drives the factory alone), which switches the session-driven rules off.
#include <cstring>
#include <ctime>

#include "FSRRecords.h"
#include "FclIdentity.h"
#include "FsRestoreUnixObjectsFactory.h"
#include "QXFileHeader.h"
#include "foundation/CZuError.h"
#include "log/LogWriter.h"

namespace {
// Answers the factory's questions by passing them on to the owning session through host(). The
// queries test m_owner first, so host() is not reached without a session. Path translation,
// source-table ordering and the parent-directory permission code branch on the answers. Some calls
// also change state: the source table can be re-sorted, the previous iPhoto image recorded, and
// the session's database path index moved on.
constexpr const char* kFileExtensionTag = "for clrestore file extension";

// The session speaks of owners in 64-bit words: `ask` fills them from the caller's ids, which
// take the answer back.
template <class Ask>
void askOwnerForIds(uid_t& uid, gid_t& gid, Ask ask) {
  // The words start from the caller's ids, so an id the session does not set comes back unchanged.
  // The casts on the way back keep only what fits: with a 32-bit uid_t, 4294967301 returns as 5.
  unsigned long long ownerUid = uid;
  unsigned long long ownerGid = gid;
  ask(ownerUid, ownerGid);
  uid = static_cast<uid_t>(ownerUid);
  gid = static_cast<gid_t>(ownerGid);
}
}  // namespace

bool FsRestoreUnixObjectsFactory::ownerIsContentIndexingRestore() {
  return m_owner != nullptr && host()->IsContentIndexingRestore();
}

bool FsRestoreUnixObjectsFactory::ownerGetSiloJobFlag() {
  return m_owner != nullptr && host()->GetSiloJobFlag();
}

bool FsRestoreUnixObjectsFactory::ownerIsIphotoFileRestore() {
  return m_owner != nullptr && host()->IsIphotoFileRestore();
}

// Turns the session's CZuError into a bool and a text. translateIphotoRule only logs a failure and
// then goes on with whatever `to` holds.
bool FsRestoreUnixObjectsFactory::ownerTranslateIphotoPath(std::string& to, const std::string& from,
                                                           std::string& error) {
  if (m_owner == nullptr) {
    to.clear();
    error = "no session";
    return false;
  }
  const CZuError result =
      host()->TranslateIphotoPath(to, from, getDestDir() != nullptr ? getDestDir() : "");
  if (result.IsError()) {
    error = result.AsString().c_str();
    return false;
  }
  return true;
}

void FsRestoreUnixObjectsFactory::ownerSetIphotoPreviousImagePath(const std::string& path) {
  if (m_owner != nullptr) {
    host()->SetIphotoPreviousImagePath(path);
  }
}

bool FsRestoreUnixObjectsFactory::ownerIsHBaseRestore() {
  return m_owner != nullptr && host()->IsHBaseRestore();
}

// The 0 given without a session differs from 134, the value for which keepTreeStripLevel may drop
// the strip level to 0.
unsigned long FsRestoreUnixObjectsFactory::ownerGetDestAppType() {
  return m_owner != nullptr ? static_cast<unsigned long>(host()->getDestAppType()) : 0;
}

bool FsRestoreUnixObjectsFactory::ownerIsCloudRestore() {
  return m_owner != nullptr && host()->IsCloudRestore();
}

bool FsRestoreUnixObjectsFactory::ownerIsSpannerInstance() {
  return m_owner != nullptr && host()->IsSpannerInstance();
}

// Without a session the 0 matches neither 104 nor 106, so the path rules tied to those values stay
// off.
unsigned long FsRestoreUnixObjectsFactory::ownerGetAppType() {
  return m_owner != nullptr ? host()->getAppType() : 0;
}

// Only the value 1 matters to translateKeepingTree, which then returns the bare destination; 0
// leaves the tree rule in force.
unsigned int FsRestoreUnixObjectsFactory::ownerGetGreenplumRestoreOption() {
  return m_owner != nullptr ? static_cast<unsigned int>(host()->getGreenplumRestoreOption()) : 0;
}

// When true, sourceTableStripLevel can raise a strip level of 2 or less to 3 and fall back to the
// first table entry if nothing matches.
bool FsRestoreUnixObjectsFactory::ownerIsCacheDBRestore() {
  return m_owner != nullptr && host()->IsCacheDBRestore();
}

// A false result is ambiguous by itself: `known` tells a case-insensitive session from no session.
// isWindowsCrossRestore re-sorts only when it is set.
bool FsRestoreUnixObjectsFactory::ownerIsCaseSensitive(bool& known) {
  known = m_owner != nullptr;
  return m_owner != nullptr && host()->isCaseSensitive();
}

// The caller holds m_srcPathsLock and calls tableChangedLocked afterwards, because the remembered
// search order and parent index describe the table before the sort.
void FsRestoreUnixObjectsFactory::ownerSortPathnames(bool caseSensitive) {
  if (m_owner == nullptr || m_srcPaths == nullptr) {
    return;
  }
  if (caseSensitive) {
    host()->sortPathnames(m_srcPaths);
  } else {
    host()->sortPathnamesCase(m_srcPaths);
  }
}

bool FsRestoreUnixObjectsFactory::ownerIsAutoScaleIndexRestore() {
  return m_owner != nullptr && host()->IsAutoScaleIndexRestore();
}

long long FsRestoreUnixObjectsFactory::ownerGetJobID() {
  return m_owner != nullptr ? static_cast<long long>(host()->getJobID()) : -1;
}

bool FsRestoreUnixObjectsFactory::ownerIsPersonalWorkstationCrossMachine() {
  return m_owner != nullptr && host()->isRunningOnPersonalWorstationClient() &&
         host()->isCrossMachineRestore();
}

// Without a session the ids keep the values the caller put in, so they must be initialised before
// the call.
void FsRestoreUnixObjectsFactory::ownerGetUIDGIDForDestDir(const std::string& path, uid_t& uid,
                                                           gid_t& gid) {
  if (m_owner == nullptr) {
    return;
  }
  askOwnerForIds(uid, gid, [&](unsigned long long& ownerUid, unsigned long long& ownerGid) {
    host()->GetUIDGIDForDestDir(path, ownerUid, ownerGid);
  });
}

bool FsRestoreUnixObjectsFactory::ownerIsCrossMachineRestore() {
  return m_owner != nullptr && host()->isCrossMachineRestore();
}

void FsRestoreUnixObjectsFactory::ownerPickUIDGIDFromDestDir(const std::string& path, uid_t& uid,
                                                             gid_t& gid) {
  if (m_owner == nullptr) {
    return;
  }
  askOwnerForIds(uid, gid, [&](unsigned long long& ownerUid, unsigned long long& ownerGid) {
    host()->PickUIDGIDFromDestDir(path, ownerUid, ownerGid);
  });
}

bool FsRestoreUnixObjectsFactory::ownerIsDBRestoreFromMultiplexedBackup() {
  return m_owner != nullptr && host()->isDBRestoreFromMultiplexedBackup();
}

// Hands out the path at the session's current index. `path` is cleared first, so it is empty
// whenever the result is false. A null header is allowed and just skips the header fields.
bool FsRestoreUnixObjectsFactory::ownerNextDBRestorePath(std::string& path, QXFileHeader* header) {
  path.clear();
  if (m_owner == nullptr) {
    return false;
  }
  const std::vector<std::string>& paths = host()->getDBPathRestoreList();
  const int index = host()->getRestorePathParameterIndex();
  // An index past the list has no path: refused rather than read past the list.
  if (index < 0 || static_cast<size_t>(index) >= paths.size()) {
    return false;
  }
  path = paths[index];
  if (header != nullptr) {
    std::strncpy(header->h_filename, path.c_str(), sizeof(header->h_filename) - 1);
    // strncpy adds no terminator when the path fills the field. A longer path is cut in the
    // header, while `path` keeps its full text.
    header->h_filename[sizeof(header->h_filename) - 1] = '\0';
    // Measured after the cut and counting the terminator: "/db/a" gives 6.
    header->h_namelen = static_cast<uint32_t>(std::strlen(header->h_filename) + 1);
    // The database file is restored as a plain file of the restore user.
    header->h_mode |= 0x81ED;
    // One clock reading serves all three stamps, so they cannot straddle a second.
    const time_t now = std::time(nullptr);
    header->h_mtime = static_cast<uint64_t>(now);
    header->h_ctime = static_cast<uint64_t>(now);
    header->h_atime = static_cast<uint32_t>(now);
    header->h_uid = uPwd.pw_uid;
    header->h_gid = uPwd.pw_gid;
    header->h_dev = 0x80;
  }
  // The index moves only after a path was handed out, so a refused call leaves it where it was.
  host()->incrementRestorePathIndex();
  return true;
}

bool FsRestoreUnixObjectsFactory::ownerShouldAutoMountShare() {
  return m_owner != nullptr && host()->ShouldAutoMountShare();
}

bool FsRestoreUnixObjectsFactory::ownerAutoMountTranslate(const std::string&, std::string& to) {
  // The share auto-mount manager of this platform mounts no share, so no path translates
  // through it; the caller reports the item as not translated.
  to.clear();
  return false;
}

bool FsRestoreUnixObjectsFactory::ownerFileExtension(std::string& extension) {
  extension.clear();
  if (m_owner == nullptr) {
    return false;
  }
  const FSRInitData* init = host()->getInitData();
  // The null tests must precede strcmp, which may not be given a null pointer. The extension
  // counts only when the tag matches exactly.
  if (init == nullptr || init->tag == nullptr || init->fileExtension == nullptr ||
      std::strcmp(init->tag, kFileExtensionTag) != 0) {
    return false;
  }
  extension = init->fileExtension;
  return true;
}

bool FsRestoreUnixObjectsFactory::IsVallowRestore() {
  return m_owner != nullptr && host()->IsVallowRestore();
}

// The ids are both input and output: without a session they stay as passed.
// resetMkdirPermOwnerGroup passes the item's own ids for a Vallow restore, but zeros for the
// laptop rule.
void FsRestoreUnixObjectsFactory::GetRestoreDestinationUIDGID(unsigned long long& uid,
                                                              unsigned long long& gid) {
  if (m_owner != nullptr) {
    host()->GetRestoreDestinationUIDGID(uid, gid);
  }
}
