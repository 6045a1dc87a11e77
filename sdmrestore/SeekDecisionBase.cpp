// The base seek decision: keeps every requested file and replays the deletes of sync restores.
#include "SeekDecisionBase.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>

#include "SeekDecisionHost.h"
#include "events/EvEvent.h"
#include "foundation/FXErrorUtil.h"
#include "fs/KyRestoreFs.h"
#include "fs/TempFsUTF.h"
#include "log/LogWriter.h"

namespace {

// Win32 code and text of the walker's "keep this entry" answer.
constexpr int kWin32Newer = 774;
const char kNewerText[] = "NEWER";

// A path with a ".." component could name anything outside the destination.
bool hasParentComponent(const std::string& path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

SeekDecisionBase::SeekDecisionBase()
    : m_bSeekOptimizationAvailable(false),
      m_pFactory(nullptr),
      m_pRestore(nullptr),
      m_pEvent(nullptr),
      m_nSkipReason(0),
      m_bReplayDeletes(false),
      m_nDeletedCount(0),
      m_pLastBackupTime(nullptr) {}

SeekDecisionBase::~SeekDecisionBase() { delete m_pLastBackupTime; }

unsigned long long SeekDecisionBase::jobId() const {
  return m_pRestore ? m_pRestore->decisionJobId() : 0;
}

void SeekDecisionBase::trace(const char* function, const char* format, ...) {
  if (m_tracedFile.empty() || !m_pEvent) return;
  char line[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  m_pEvent->Debug(function, "%s", line);
}

int SeekDecisionBase::init(SeekDecisionPaths* factory, SeekDecisionSession* restore, EvEvent* event,
                           bool replayDeletes, CTimeStamp* lastBackupTime) {
  m_pEvent = event;
  m_pFactory = factory;
  m_pRestore = restore;
  m_bReplayDeletes = replayDeletes;
  if (lastBackupTime) {
    delete m_pLastBackupTime;
    m_pLastBackupTime = new CTimeStamp(*lastBackupTime);
  }
  if (m_pEvent) {
    if (!factory) {
      m_pEvent->Debug(__PRETTY_FUNCTION__, "WARNING: FsRestoreObjectsFactory * pointer is NULL");
    }
    if (!restore) m_pEvent->Debug(__PRETTY_FUNCTION__, "WARNING: FclRestore * pointer is NULL");
  }
  if (m_bReplayDeletes) {
    if (m_pLastBackupTime) {
      KY_LOG(0, jobId(),
             "This restore will replay deletes, using '%lld' as backup time to find out modified "
             "files on destination",
             m_pLastBackupTime->AsUnixTime());
    } else {
      KY_LOG(0, jobId(), "This restore will replay deletes");
    }
  }
  return 1;
}

int SeekDecisionBase::shouldFileBeRestored(const char*, unsigned long, u_longlong_t) { return 1; }

int SeekDecisionBase::shouldFileBeRestored(const char*, unsigned long, u_longlong_t,
                                           unsigned long) {
  return 1;
}

int SeekDecisionBase::shouldFileBeRestored(const char*, unsigned long, u_longlong_t, unsigned long,
                                           unsigned long) {
  return 1;
}

uint32_t SeekDecisionBase::GetSkipReason() { return m_nSkipReason; }

void SeekDecisionBase::GetRestoredPath(std::string& out) { out.clear(); }

void SeekDecisionBase::SetRestoredPath(const std::string&) {}

void SeekDecisionBase::printStats() {}

bool SeekDecisionBase::isSeekOptimizationAvailable() { return false; }

void SeekDecisionBase::printPerfCounter() {}

bool SeekDecisionBase::computeRestoredPath(const char*, bool, std::string*) { return false; }

bool SeekDecisionBase::computeRestoredPath(const char*, bool, std::string*, unsigned long) {
  return false;
}

int SeekDecisionBase::computeMappedPath(const char*, std::string*) { return 0; }

void SeekDecisionBase::enableTracingIfNecessary(const char*) {}

int SeekDecisionBase::ProcessDelete(const char* path, u_longlong_t flags) {
  m_nSkipReason = SKIP_REASON_DELETE_NOT_DONE;
  m_deleteCause.clear();
  enableTracingIfNecessary(path);
  const bool isDir = (flags & kFlagDirectory) != 0;
  const bool hardLink = (flags & kFlagHardLink) != 0;
  const bool longPath = (flags & kFlagLongPath) != 0;
  const char* shown = m_tracedFile.c_str();

  // Hard links and long paths are never deleted: the storage side resolves them.
  if (hardLink || longPath) {
    trace(__PRETTY_FUNCTION__, "SEEK msg for [%s] goes to the VT for %s", shown,
          hardLink ? "HLINK" : "Long path");
    m_deleteCause = hardLink ? "a name of a hard link is not deleted by the restore"
                             : "an item of a long path is not deleted by the restore";
    return 0;
  }

  std::string target;
  const int mapped = computeMappedPath(path, &target);
  if (mapped == 2) {
    trace(__PRETTY_FUNCTION__, "Discarding delete for [%s] according to the restore map file",
          shown);
    m_deleteCause = "the restore's map leaves it out";
    return 0;
  }
  if (mapped == 1 || mapped == 3) {
    if (!computeRestoredPath(path, isDir, &target, 0)) {
      trace(__PRETTY_FUNCTION__, "Discarding delete for [%s] according to the restore map file",
            shown);
      m_deleteCause = "it has no destination in this restore";
      return 0;
    }
  }
  // The base decision computes no destination: nothing can be removed.
  if (target.empty()) {
    m_nSkipReason = SKIP_REASON_NOT_PRESENT;
    m_deleteCause = "it has no destination in this restore";
    return 0;
  }
  // Names from the controller never remove anything outside the destination.
  if (hasParentComponent(target)) {
    KY_LOG_ERROR(jobId(), "Refusing to delete [%s]: the path has a '..' component", target.c_str());
    m_nSkipReason = SKIP_REASON_DELETE_FAILED;
    m_deleteCause = "refused: the name " + target + " holds '..'";
    return 3;
  }
  // In place (the item at its own backed-up path), every folder above a deleted item is one the
  // backup holds (it listed the item in it): a link standing at one of them now is never
  // followed, whether the host named the folder or not, as the folder step of a restored item
  // would replace it. (Out of place no link below the destination is followed at all.)
  if (target == path && target[0] == '/') {
    for (std::size_t at = target.find('/', 1); at != std::string::npos;
         at = target.find('/', at + 1)) {
      KyRestoreFs::RecordFolder(target.substr(0, at));
    }
  }
  return ProcessDelete(target, isDir);
}

int SeekDecisionBase::ProcessDelete(const std::string& target, bool isDir) {
  const unsigned long long job = jobId();
  m_deleteCause.clear();
  // Every removal goes through the restored-path walk, as every restored item does: no link
  // that this restore made, and below an out-of-place destination no link at all, is followed
  // on the way; the last component is removed itself, never followed.
  auto failed = [&](const char* what) {
    KY_LOG(0, job, "Delete(%s) failed, error=%s", target.c_str(), what);
    m_nSkipReason = SKIP_REASON_DELETE_FAILED;
    m_deleteCause = what;
    return 3;
  };
  auto notFound = [&](const char* what) {
    KY_LOG(3, job, "Delete(%s) failed, error=%s", target.c_str(), what);
    m_nSkipReason = SKIP_REASON_NOT_PRESENT;
    m_deleteCause = "nothing stands at " + target;
    return 0;
  };
  if (isDir) {
    KY_LOG(3, job, "Deleting folder %s", target.c_str());
    // Only an empty folder goes: a folder is removed with its contents only when the session
    // made it as its own staging folder, and a sync delete never names one. What the folder
    // still holds stays, and the delete says it was not carried out.
    if (KyRestoreFs::rmdir(target.c_str()) != 0) {
      const int error = errno;
      const std::string& why = KyFsLastError();
      if (error == ENOENT) return notFound(why.c_str());
      if (error == ENOTEMPTY || error == EEXIST) {
        KY_LOG(0, job, "Kept folder %s: it is not empty, and only an empty folder is deleted",
               target.c_str());
        m_nSkipReason = SKIP_REASON_DELETE_NOT_DONE;
        m_deleteCause = "the folder " + target + " is not empty: only an empty folder is deleted";
        return 0;
      }
      return failed(why.c_str());
    }
  } else {
    struct stat st {};
    if (KyRestoreFs::lstat(target.c_str(), &st) != 0) {
      const int error = errno;
      const std::string& why = KyFsLastError();
      if (error == ENOENT) {
        m_nSkipReason = SKIP_REASON_NOT_PRESENT;
        m_deleteCause = "nothing stands at " + target;
        return 0;
      }
      return failed(why.c_str());
    }
    // A destination item changed after the last sync backup is the user's: it is kept.
    if (m_pLastBackupTime &&
        static_cast<long long>(st.st_mtime) > m_pLastBackupTime->AsUnixTime()) {
      KY_LOG(0, job, "Skipped deleting %s current mtime [%lld] > last backuptime [%lld]",
             target.c_str(), static_cast<long long>(st.st_mtime), m_pLastBackupTime->AsUnixTime());
      m_nSkipReason = SKIP_REASON_NOT_NEEDED;
      m_deleteCause = target + " changed after the last sync backup: it is kept";
      return 0;
    }
    KY_LOG(3, job, "Deleting file %s", target.c_str());
    if (KyRestoreFs::unlink(target.c_str()) != 0) {
      const int error = errno;
      const std::string& why = KyFsLastError();
      if (error == ENOENT) return notFound(why.c_str());
      return failed(why.c_str());
    }
  }
  m_nSkipReason = SKIP_REASON_DELETED;
  ++m_nDeletedCount;
  return 2;
}

CZuError SeekDecisionBase::RemoveDirectoryWalker(const char* path, const CFileDataPtr& entry,
                                                 const FVBasePtr& context) {
  const CallbackContext* callback = dynamic_cast<const CallbackContext*>(context.get());
  const CTimeStamp* last = callback ? callback->getLastBackupTime() : nullptr;
  if (!last) return FXFile::RemoveFile(path);
  const long long entryTime = entry ? entry->getLastWriteTime().AsUnixTime() : 0;
  if (entryTime <= last->AsUnixTime()) return FXFile::RemoveFile(path);
  KY_LOG(0, 0, "Skipped deleting [%s] current mtime [%lld] > last backuptime [%lld]", path,
         entryTime, last->AsUnixTime());
  return FXErrorUtil::ErrorWin32(KY_CODE_LOCATION, kWin32Newer, "%s", kNewerText);
}
