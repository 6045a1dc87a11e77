// Hard-link group helpers (see FclHardLinks.h).
#include "FclHardLinks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "ClExceptError.h"
#include "FclRestoreCodes.h"
#include "FsRestoreObjectsFactory.h"
#include "FsRestoreOverwriteRule.h"
#include "FsRestoreUnixObjectsFactory.h"
#include "QXFileHeader.h"
#include "fs/KyItemEntry.h"
#include "fs/KyRestoreFs.h"
#include "log/LogWriter.h"

// Decides whether a hard-link member's name on disk may be replaced, makes the link, and works out
// the member's destination path. CreateHLDirTree asks IfHLToBeOverWritten first and passes what
// may go to ReplaceWithHardLink, which links through a KyItemEntry. The outcome leaves by the
// boolean, the factory's error code and a per-thread failure text that HLTakeFailure must fetch on
// the same thread. The two checks against the backup's copy compare time and size on disk and
// change nothing.
bool dummyHlinkVar = false;

namespace {

constexpr unsigned long kCodeLinked = 0;
constexpr std::size_t kMaxUnixPath = 1024;

// Why the calling thread's last hard link was not made (the reader thread's, per item).
thread_local std::string t_linkFailure;

void setCode(FsRestoreObjectsFactory* factory, unsigned long code) {
  if (factory) factory->setErrCode(code);
}

}  // namespace

// Settled in this order: a missing name, then the age of what is there, then the overwrite option.
// An existing destination that is not as new as the archive's is replaced without asking the
// option.
bool IfHLToBeOverWritten(std::string& path, unsigned long long archiveTime,
                         FsRestoreObjectsFactory* factory, EvEvent*, bool& baseFile,
                         bool setBaseFile) {
  struct stat st;
  std::memset(&st, 0, sizeof st);
  // A name of a folder this job made, and not made by it since, is not there: no look (every
  // hard-link group's first name in a fresh destination).
  const bool absent = KyRestoreFs::KnownAbsent(path);
  const int rc = absent ? -1 : KyRestoreFs::lstat(path.c_str(), &st);
  // errno is saved before the log call, which could change it. A name known to be absent gets
  // ENOENT, so it takes the same branch below as one lstat did not find.
  const int error = absent ? ENOENT : rc == 0 ? 0 : errno;
  KY_LOG(2, 0, "arvhive destLink time [%llu] ondisk destLink time [%llu] path [%s] ", archiveTime,
         static_cast<unsigned long long>(rc == 0 ? st.st_mtime : 0), path.c_str());
  if (rc != 0) {
    // Just ENOENT counts as missing here. After any other lstat error the answer is true, and the
    // create step meets the problem itself.
    if (error == ENOENT && factory && factory->getRestoreOnlyIfExistsOption()) {
      if (setBaseFile) baseFile = true;
      KY_LOG(2, 0, "RestoreOnlyIfExistsOption is set");
      return false;
    }
    return true;
  }
  if (!FsRestoreExistingIsAsNew(st, archiveTime, 0)) return true;
  KY_LOG(2, 0, "arvhive time is older than or equal to ondisk time");
  if (factory && (factory->getOptions() & kOptOverwrite)) return true;
  KY_LOG(2, 0, "UncondOverwrite flag not set");
  return false;
}

bool KeptHardLinkLeaderIsTheBackups(const std::string& leader, unsigned long long archiveTime,
                                    unsigned long long archiveSize,
                                    unsigned long long archiveLinks) {
  struct stat st;
  if (KyRestoreFs::lstatBeneath(leader, &st) != 0) return false;
  // With 3 links in the backup, a file with 2 names on disk passes and one with 3 is refused, as
  // no place is left for another name. A count of 0 or 1 skips the test.
  if (archiveLinks > 1 && static_cast<unsigned long long>(st.st_nlink) >= archiveLinks) {
    return false;
  }
  // The status comes from an lstat, so a symbolic link fails S_ISREG even when it points to a
  // matching file.
  return S_ISREG(st.st_mode) && static_cast<unsigned long long>(st.st_mtime) == archiveTime &&
         static_cast<unsigned long long>(st.st_size) == archiveSize;
}

// Unlike the leader's check, this one ignores the link count: the name is to be swapped for a
// link, not given further names.
bool HardLinkNameIsTheBackups(const std::string& name, unsigned long long archiveTime,
                              unsigned long long archiveSize) {
  struct stat st;
  if (KyRestoreFs::lstatBeneath(name, &st) != 0) return false;
  return S_ISREG(st.st_mode) && static_cast<unsigned long long>(st.st_mtime) == archiveTime &&
         static_cast<unsigned long long>(st.st_size) == archiveSize;
}

bool CreateHLDirTree(std::string& target, std::string& link, unsigned long long archiveTime,
                     FsRestoreObjectsFactory* factory, EvEvent* event) {
  // Something at the member's name that the overwrite rule keeps stays; anything else there is
  // replaced by the one create-or-replace step, which also resolves both names beneath the
  // destination (no link on the way out of place, none the restore made in place).
  struct stat st;
  // A name equal to its target, a missing one and a folder skip the overwrite rule and go straight
  // to the create step.
  if (link != target && KyRestoreFs::lstat(link.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
      !IfHLToBeOverWritten(link, archiveTime, factory, event, dummyHlinkVar, false)) {
    KY_LOG(2, 0, "++++++++++++++Link [%s] to [%s] already exists so not creating ", link.c_str(),
           target.c_str());
    // A kept name also returns true, so the error code is what tells it from a link just made.
    setCode(factory, kErrNotOverwritten);
    return true;
  }
  return ReplaceWithHardLink(target, link, factory);
}

bool ReplaceWithHardLink(const std::string& target, const std::string& link,
                         FsRestoreObjectsFactory* factory) {
  KyItemEntry entry;
  KyItemEntry::Spec spec;
  spec.kind = KyItemEntry::HardLink;
  spec.target = target;
  // commit() runs only after create() succeeded; lastError() then speaks for whichever of the two
  // failed.
  if (entry.create(link, spec) != 0 || entry.commit() != 0) {
    KY_LOG_ERROR(0, "Hard link [%s] to [%s] not made: %s", link.c_str(), target.c_str(),
                 entry.lastError().c_str());
    // The link is not there: whatever code the factory holds, the member is not restored.
    setCode(factory, kErrStatFailed);
    // A link in the way is said as such; any other failure as the call said it.
    t_linkFailure = KyRestoreFs::InTheWay(link);
    if (t_linkFailure.empty()) {
      t_linkFailure = "hard link " + link + " to " + target + ": " + entry.lastError();
    }
    KY_LOG(2, 0, "++++++++++++++Due to error Skipped creating hard Link [%s] to [%s] ",
           link.c_str(), target.c_str());
    return false;
  }
  // Success resets the code but leaves the text of an earlier failure on this thread until
  // HLTakeFailure fetches it.
  setCode(factory, kCodeLinked);
  KY_LOG(2, 0, "++++++++++++++created hard link [%s] to [%s] ", link.c_str(), target.c_str());
  return true;
}

std::string HLTakeFailure() {
  std::string why;
  // The swap empties the stored text, so one member's cause is not reported again for a later one.
  why.swap(t_linkFailure);
  return why;
}

std::string HLTranslatePathNameUsingRestoreObjFacotry(std::string& name, QXFileHeader* header,
                                                      FsRestoreObjectsFactory* factory, EvEvent*) {
  KY_LOG(2, 0, "++++++++++++++in cross restore from %s ", name.c_str());
  if (!factory || !header) return std::string();
  std::string dest;
  try {
    // The preparation may rewrite the header it is given: it works on a copy.
    QXFileHeader copy = *header;
    std::snprintf(copy.h_filename, sizeof copy.h_filename, "%s", name.c_str());
    // The length is measured on the copied name and counts its terminating null: "/a/b" gives 5.
    copy.h_namelen = static_cast<uint32_t>(std::strlen(copy.h_filename) + 1);
    if (FsRestoreUnixObjectsFactory* unixFactory =
            dynamic_cast<FsRestoreUnixObjectsFactory*>(factory)) {
      std::string translated;
      if (!unixFactory->preapreFileName(name.c_str(), dest, translated, &copy)) {
        throw FsRestoreUnixObjectsFactory::emptyTranslation(name);
      }
    } else {
      factory->translatePathname(dest, name, &copy, static_cast<unsigned short>(copy.h_mode));
    }
  } catch (const ClExceptError& e) {
    // Both branches end in an empty destination; they differ in what is logged. An exception of
    // another type passes through to the caller.
    if (e.getErrCode() == kErrUnmapped) {
      KY_LOG(3, 0, "Mapping for [%s] is not provided and 'Restore unmapped' is not checked",
             name.c_str());
    } else {
      KY_LOG(2, 0,
             "Mapping for hard-link file '%s' is not provided. The hard-link group might not be "
             "recovered.",
             name.c_str());
    }
    return std::string();
  }
  KY_LOG(2, 0, "++++++++++++++ restore dest %s from %s ", dest.c_str(), name.c_str());
  while (dest.size() > 1 && dest.back() == '/') dest.pop_back();
  // The loop above stops at one character, so "/a//" becomes "/a", while "//" is left as "/" and
  // turned into "", which callers read as no destination.
  if (dest == "/") dest.clear();
  return dest;
}

// A null path leaves `out` as it was. The synthetic-full option replaces its content, but the
// conversion below appends to it, so `out` should come in empty.
void HLConvertWindowsPathToUnixPath(const char* path, std::string& out,
                                    FsRestoreObjectsFactory* factory, EvEvent*) {
  if (!path) return;
  if (factory && (factory->getOptions() & kOptSynthFull)) {
    out = path;
    KY_LOG(2, 0, "path '%s'", path);
    return;
  }
  const bool relative = path[0] != '/' && path[0] != '\\';
  // The added '/' counts towards the limit: 1024 bytes pass for a path with a leading separator,
  // while a relative one of 1024 makes 1025 and is refused.
  const std::size_t length = std::strlen(path) + (relative ? 1 : 0);
  if (length > kMaxUnixPath) {
    KY_LOG_ERROR(0, "path too long at %d bytes", static_cast<int>(length));
    // Thrown before anything is appended, so `out` is unchanged when the path is refused.
    throw ClExceptError(kErrPathConversion,
                        "path too long at " + std::to_string(length) +
                            " bytes: a hard link's path converted from another system's form "
                            "takes at most " +
                            std::to_string(kMaxUnixPath) + " bytes");
  }
  if (relative) out += '/';
  // Bytes are converted one for one, so the length checked above holds: "dir\f" becomes "/dir/f",
  // 6 bytes.
  for (const char* p = path; *p; ++p) out += *p == '\\' ? '/' : *p;
}
