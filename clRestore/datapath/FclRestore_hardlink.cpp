// Hard-link groups on the reader thread: the roles that pre-headers give items (a group's leader,
// a further member, a copy of a stub), and the end of a group.
//
// The leader is restored as a file; every further member becomes a hard link to the leader's
// destination. A member is linked only when its leader was restored (or an existing leader was
// kept): a member of a group whose leader failed fails too, it is never linked to a path that
// holds nothing of the backup, skipped or counted as restored. A member that stands as the
// backup's unchanged copy in a file of its own (a rerun after one name was removed or replaced)
// takes its leader's result too: it is swapped for a link, so the group is one file again; a
// member changed since is kept, and skipped with that cause.
//
// A member may come as a pre-header alone, or as a pre-header followed by a whole item of its own
// (header, data, end). In the second form the member's link is made at its pre-header and its
// item is not restored again: the header that follows is passed over with its data, and the
// group stays open for the next member.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "FclHardLinks.h"
#include "FclRestore.h"
#include "FclRestoreItemCodes.h"
#include "FclRestoreUNIX.h"
#include "FsRestoreObject.h"
#include "FsRestoreObjectsFactory.h"
#include "fs/FXFile.h"
#include "fs/KyRestoreFs.h"
#include "log/LogWriter.h"

using namespace fclitem;

namespace {

constexpr unsigned int kRoleMask = FSR_PREHDR_LEADER | FSR_PREHDR_HARDLINK | FSR_PREHDR_STUB_COPY;

// Whether `member` and `leader` both name the same regular file (neither a symbolic link), each
// reached as the restore reaches its items (out of place, no link on the way is followed).
bool isLinkOf(const std::string& member, const std::string& leader) {
  struct stat m {};
  struct stat l {};
  return KyRestoreFs::lstat(member.c_str(), &m) == 0 &&
         KyRestoreFs::lstat(leader.c_str(), &l) == 0 && S_ISREG(m.st_mode) &&
         m.st_dev == l.st_dev && m.st_ino == l.st_ino;
}

// The result of a further name that the overwrite rule keeps (it is not older than the backup)
// or that a restore of existing items only does not make. A name that already is the first
// name's file is kept as the first name is. A name holding the backup's own unchanged copy of the
// group's file is swapped for a link to the first name when that takes names (`firstTakesNames`:
// restored anew, or kept as the backup's copy), so that the group comes back as one file; it is
// not a change of anyone's that the overwrite rule protects. Anything else at the name (a changed
// or newer file, a link) stays and is skipped as kept; a missing name stays missing.
int keptNameResult(const std::string& first, const std::string& name, bool firstTakesNames,
                   unsigned long long archiveTime, unsigned long long archiveSize,
                   FsRestoreObjectsFactory* factory) {
  struct stat st {};
  if (KyRestoreFs::lstat(name.c_str(), &st) != 0) return static_cast<int>(kErrSkipped);
  if (isLinkOf(name, first)) return static_cast<int>(kErrNotOverwritten);
  if (firstTakesNames && HardLinkNameIsTheBackups(name, archiveTime, archiveSize)) {
    return ReplaceWithHardLink(first, name, factory) ? kCodeSuccess
                                                     : static_cast<int>(kErrStatFailed);
  }
  return static_cast<int>(kErrNotOverwritten);
}

}  // namespace

bool FclRestore::hardLinkLeaderUsable() const {
  if (!m_hardLink.leaderDone || m_translatedLinkName.empty()) return false;
  return m_hardLink.leaderResult == kCodeSuccess || m_hardLink.leaderResult == kCodeNoResult1 ||
         m_hardLink.leaderResult == kCodeNoResult2 || m_hardLink.leaderResult == kErrNotOverwritten;
}

void FclRestore::settleHardLinkLeader() {
  if (!m_hardLink.leaderHanded) return;
  const std::shared_ptr<const KyFilePool::Outcome> handed = std::move(m_hardLink.leaderHanded);
  waitForHandedFile(*handed);
  m_hardLink.leaderDone = true;
  m_hardLink.leaderResult =
      handed->done() ? FclFileHandover::itemCodeOf(handed->error()) : static_cast<int>(kErrGeneral);
}

void FclRestore::finishHardLinkGroup(const char* unlinkFormat) {
  auto group = m_realLinkPathsMap.find(m_previousName);
  if (group != m_realLinkPathsMap.end()) {
    std::vector<_HLElementByIndex>& elements = group->second;
    for (std::size_t i = 1; i < elements.size(); ++i) {
      if (elements[i].completed) continue;
      elements[i].completed = 1;
      HandleRestoreFileUpdate(elements[i].name.c_str(), kErrSkipped, m_restoreObject, "");
    }
    if (m_internal && m_internal->IsHlinkBaseFile()) {
      m_internal->SetHlinkBaseFile(false);
      // The file threads are done with the base file before it goes.
      settleHardLinkLeader();
      if (!elements.empty() && !elements[0].name.empty()) {
        KY_LOG(4, logJobId(), unlinkFormat, elements[0].name.c_str());
        (void)KyRestoreFs::unlink(elements[0].name.c_str());
      }
    }
    m_realLinkPathsMap.erase(group);
  }
  m_previousName.clear();
  m_translatedLinkName.clear();
  m_hardLink.leaderDone = false;
  m_hardLink.leaderResult = kCodeSuccess;
  m_hardLink.leaderHanded.reset();
}

void FclRestore::handleHardLinkRole(const std::string& name, unsigned int flags) {
  const unsigned int role = flags & kRoleMask;
  const bool leader =
      (role & FSR_PREHDR_LEADER) && (role & (FSR_PREHDR_HARDLINK | FSR_PREHDR_STUB_COPY));
  if (leader) {
    m_headerCount = 0;
    if (role & FSR_PREHDR_STUB_COPY) m_previousName.clear();
    if (name == m_previousName) {
      KY_LOG(2, logJobId(), "The leader of hard-link group '%s' came again; the group goes on",
             name.c_str());
      return;
    }
    _HLElementByIndex first;
    first.name = name;
    first.completed = 0;
    first.archiveTime = 0;
    first.toBeOverwritten = 1;
    first.stubCopy = (role & FSR_PREHDR_STUB_COPY) ? 1 : 0;
    m_realLinkPathsMap[name].push_back(first);
    if (!m_previousName.empty()) finishHardLinkGroup("Unlinking %s ");
    m_previousName = name;
    m_hardLink.leaderDone = false;
    m_hardLink.leaderResult = kCodeSuccess;
    m_hardLink.leaderHanded.reset();
    m_translatedLinkName.clear();
    return;
  }
  // The pre-header of a further member or of a stub copy is the whole of that item: its result
  // comes from here, so the stream's end after it leaves nothing of it open.
  if (role & (FSR_PREHDR_HARDLINK | FSR_PREHDR_STUB_COPY)) m_askedItemValid = false;
  if (role & FSR_PREHDR_STUB_COPY) {
    handleStubCopy(name);
    return;
  }
  if (!(role & FSR_PREHDR_HARDLINK)) return;

  auto group = m_realLinkPathsMap.find(m_previousName);
  if (m_previousName.empty() || group == m_realLinkPathsMap.end() || group->second.empty()) {
    KY_LOG(2, logJobId(), "Hard-link name '%s' has no group leader before it; it is ignored",
           name.c_str());
    return;
  }
  std::string source = name;
  std::string translated =
      HLTranslatePathNameUsingRestoreObjFacotry(source, &m_fileHeader, m_factory, m_event);
  if (translated.empty()) {
    KY_LOG(2, logJobId(), "+++22+++mapping information tell to not restore this file");
    return;
  }
  // A member is linked to its leader's file only once that is at its name.
  settleHardLinkLeader();
  std::vector<_HLElementByIndex>& elements = group->second;
  _HLElementByIndex member;
  member.name = translated;
  member.completed = 0;
  member.archiveTime = 0;
  member.stubCopy = (role & FSR_PREHDR_STUB_COPY) ? 1 : 0;
  bool scratch = false;
  member.toBeOverwritten =
      IfHLToBeOverWritten(translated, elements[0].archiveTime, m_factory, m_event, scratch, false)
          ? 1
          : 0;
  elements.push_back(member);
  m_hardLink.groupInProgress = true;
  m_hardLink.memberLinked = true;

  const bool validateOnly = m_factory && m_factory->getValidateOnlyOption();
  for (std::size_t i = 1; i < elements.size(); ++i) {
    if (elements[i].completed) continue;
    elements[i].completed = 1;
    int result;
    std::string reason;  // the cause in words of a member that is not linked
    if (validateOnly) {
      result = code(*this);
    } else if (!hardLinkLeaderUsable()) {
      KY_LOG_ERROR(logJobId(),
                   "'%s' is not linked: the first member of its hard-link group '%s' was not "
                   "restored",
                   elements[i].name.c_str(), elements[0].name.c_str());
      result = kErrGeneral;
      reason = "its first name " + elements[0].name + " was not restored";
    } else if (elements[i].toBeOverwritten && m_hardLink.leaderResult == kErrNotOverwritten &&
               !KeptHardLinkLeaderIsTheBackups(elements[0].name, elements[0].archiveTime,
                                               elements[0].archiveSize, elements[0].archiveLinks)) {
      // The first name was kept, but what stands there is not the backup's copy (a newer file,
      // a link, another file's name): the member would become a name of that, not of the backup.
      KY_LOG_ERROR(logJobId(),
                   "'%s' is not linked: the first member of its hard-link group '%s' was kept and "
                   "is not the backup's copy",
                   elements[i].name.c_str(), elements[0].name.c_str());
      result = kErrGeneral;
      reason = "its first name " + elements[0].name + " was kept and is not the backup's copy";
    } else if (elements[i].toBeOverwritten) {
      std::string target = elements[0].name;
      result =
          CreateHLDirTree(target, elements[i].name, elements[0].archiveTime, m_factory, m_event)
              ? code(*this)
              : static_cast<int>(kErrStatFailed);
    } else {
      // A kept first name takes the name only as the backup's whole copy.
      const bool firstTakesNames =
          m_hardLink.leaderResult != kErrNotOverwritten ||
          KeptHardLinkLeaderIsTheBackups(elements[0].name, elements[0].archiveTime,
                                         elements[0].archiveSize, elements[0].archiveLinks);
      result = keptNameResult(elements[0].name, elements[i].name, firstTakesNames,
                              elements[0].archiveTime, elements[0].archiveSize, m_factory);
    }
    if (reason.empty()) {
      HandleRestoreFileUpdate(elements[i].name.c_str(), result, m_restoreObject, "");
    } else {
      HandleRestoreFileUpdate(elements[i].name.c_str(), result, reason, m_restoreObject, "");
    }
  }
  // The next item starts from a clean code.
  beginItem(*this);
}

void FclRestore::handleStubCopy(const std::string& name) {
  KY_LOG(3, logJobId(), "A copy '%s' of stub '%s' receieved", name.c_str(), m_previousName.c_str());
  int result = kCodeSuccess;
  std::string stubDest;
  std::string copyDest;
  bool translated = false;
  if (!m_internal) {
    result = kErrGeneral;
  } else {
    const int stubReason = m_internal->TranslatePath(m_factory, m_previousName, false, stubDest);
    if (stubReason != 0) {
      KY_LOG(2, logJobId(), "Failed to translate %s to a destination path, reason_code=%d",
             m_previousName.c_str(), stubReason);
      result = stubReason;
    } else {
      const int copyReason = m_internal->TranslatePath(m_factory, name, false, copyDest);
      if (copyReason != 0) {
        KY_LOG(2, logJobId(), "Failed to translate %s to destination path, reason_code=%d",
               name.c_str(), copyReason);
        result = copyReason;
      } else {
        translated = true;
      }
    }
  }
  if (translated) {
    struct stat stubStat;
    struct stat copyStat;
    if (lstat(copyDest.c_str(), &copyStat) == 0 && lstat(stubDest.c_str(), &stubStat) == 0 &&
        copyStat.st_dev == stubStat.st_dev && copyStat.st_ino == stubStat.st_ino) {
      KY_LOG(2, logJobId(),
             "Stub copy [%s][%lu:%lu] already exists on disk, and appears to be linked to "
             "[%s][%lu:%lu]",
             copyDest.c_str(), static_cast<unsigned long>(copyStat.st_ino),
             static_cast<unsigned long>(copyStat.st_dev), stubDest.c_str(),
             static_cast<unsigned long>(stubStat.st_ino),
             static_cast<unsigned long>(stubStat.st_dev));
    } else {
      CZuError copied = FXFile::KYCopyFile(stubDest.c_str(), copyDest.c_str());
      if (copied.IsError()) {
        KY_LOG_ERROR(logJobId(), "KYCopyFile(%s, %s) failed, error='%s'", stubDest.c_str(),
                     copyDest.c_str(), copied.GetMessage().c_str());
        // No copy stands at the destination: the item is not restored.
        result = kErrGeneral;
      }
    }
  }
  HandleRestoreFileUpdate(translated ? copyDest.c_str() : name.c_str(), result, nullptr, " DATA");
}

void FclRestore::linkFurtherNames(const std::string& first, int firstResult) {
  std::vector<std::string> names;
  names.swap(m_hardLink.furtherNames);
  // A kept first name takes further names only when it is the backup's copy.
  const bool usable = firstResult == kCodeSuccess || firstResult == kCodeNoResult1 ||
                      firstResult == kCodeNoResult2 ||
                      (firstResult == kErrNotOverwritten &&
                       KeptHardLinkLeaderIsTheBackups(first, m_fileHeader.h_mtime,
                                                      m_fileHeader.h_size, m_fileHeader.h_nlink));
  for (std::string& name : names) {
    // A name of a file that was not restored takes the first name's result.
    // (A kept first name that is not the backup's copy restored nothing of this file either.)
    int result = usable || firstResult == static_cast<int>(kErrNotOverwritten)
                     ? static_cast<int>(kErrGeneral)
                     : firstResult;
    if (!usable || first.empty()) {
      KY_LOG_ERROR(logJobId(), "'%s' is not linked: its first name '%s' was not restored",
                   name.c_str(), first.c_str());
    } else {
      // Each name's outcome is its own.
      beginItem(*this);
      bool scratch = false;
      std::string target = first;
      if (!IfHLToBeOverWritten(name, m_fileHeader.h_mtime, m_factory, m_event, scratch, false)) {
        const bool firstTakesNames =
            firstResult != static_cast<int>(kErrNotOverwritten) ||
            KeptHardLinkLeaderIsTheBackups(first, m_fileHeader.h_mtime, m_fileHeader.h_size,
                                           m_fileHeader.h_nlink);
        result = keptNameResult(first, name, firstTakesNames, m_fileHeader.h_mtime,
                                m_fileHeader.h_size, m_factory);
      } else if (CreateHLDirTree(target, name, m_fileHeader.h_mtime, m_factory, m_event)) {
        KY_LOG(2, logJobId(), "sending update for %s", name.c_str());
        result = code(*this);
      } else {
        // A link that could not be made is a failure.
        result = static_cast<int>(kErrStatFailed);
      }
    }
    HandleRestoreFileUpdate(name.c_str(), result, nullptr, "");
  }
}
