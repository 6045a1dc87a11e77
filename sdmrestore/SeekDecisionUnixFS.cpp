// The Unix file-system seek decision: the rules that let a requested item skip its seek.
#include "SeekDecisionUnixFS.h"

#include <sys/stat.h>

#include <fstream>
#include <utility>

#include "ClExceptError.h"
#include "FclRestoreCodes.h"
#include "FsRestoreOverwriteRule.h"
#include "SeekDecisionHost.h"
#include "appsvc/FileShareAutoMount.h"
#include "events/EvEvent.h"
#include "hsm/QXHSM.h"
#include "log/LogWriter.h"
#include "settings/KYPI_Focus.h"
#include "settings/KYPlatformInfo.h"

namespace {

// Answers for a requested item whether its seek is sent (1) or dropped (0), by weighing the job's
// options against what already stands at the destination. init must succeed before the first
// question, because the later steps use the factory and session it stores. A question runs from
// the tracing choice through the kind of item and the destination path to the overwrite rule, and
// a path that cannot be computed sends the seek. The skip reason and the restored path are reset
// by each question, so the caller has to read them before asking about the next item.
const char kSection[] = "FileSystemAgent";
const char kDisableKey[] = "bDisableSeekOptimization";
const char kTraceListKey[] = "SeekOptiTraceListFileName";

// Factory options bits read here.

// Translation types of a directory and of a file.
constexpr unsigned short kModeDirectory = 0x4000;
constexpr unsigned short kModeFile = 0x8000;

}  // namespace

SeekDecisionUnixFS::SeekDecisionUnixFS()
    : m_nSkippedCount(0),
      m_bOverwriteStubsOnly(false),
      m_bRestoreOnlyIfExists(false),
      m_bIndexCacheRestore(false),
      m_bDonotOverwrite(false),
      m_bUnconditionalOverwrite(false) {}

SeekDecisionUnixFS::~SeekDecisionUnixFS() {}

int SeekDecisionUnixFS::init(SeekDecisionPaths* factory, SeekDecisionSession* restore,
                             EvEvent* event, bool replayDeletes, CTimeStamp* lastBackupTime) {
  if (!factory || !restore) return 0;
  // The base must store the objects first: the three loaders below read m_pEvent and m_pFactory,
  // and loadJobOptions uses the factory without a null check.
  if (!SeekDecisionBase::init(factory, restore, event, replayDeletes, lastBackupTime)) return 0;
  readRegistryHook();
  loadFilesToTraceList();
  loadJobOptions();
  return 1;
}

// Turns skipping on unless the setting holds a non-zero number; a missing setting or a 0 leaves it
// on. Without an event object it returns -1 before touching the flag, and init carries on
// regardless of that result.
int SeekDecisionUnixFS::readRegistryHook() {
  if (!m_pEvent) return -1;
  KYPlatformInfo settings;
  settings.setFocus(KYPI_Focus::getFocus());
  m_bSeekOptimizationAvailable = true;
  unsigned long disabled = 0;
  if (settings.getNumber(kSection, kDisableKey, &disabled) && disabled != 0) {
    m_bSeekOptimizationAvailable = false;
    m_pEvent->Debug(__PRETTY_FUNCTION__,
                    "Seek optimization is disabled as per the registry settings");
  }
  return 1;
}

// Reads one name per line and drops empty lines. A missing setting or an unreadable file is no
// error: the list stays empty and no item is traced.
void SeekDecisionUnixFS::loadFilesToTraceList() {
  if (!m_pEvent) return;
  KYPlatformInfo settings;
  settings.setFocus(KYPI_Focus::getFocus());
  std::string listFile;
  if (!settings.getString(kSection, kTraceListKey, listFile)) return;
  std::ifstream in(listFile);
  if (!in) return;
  std::string line;
  while (std::getline(in, line, '\n')) {
    if (!line.empty()) m_filesToTrace.push_back(line);
  }
}

// Copies the options once, so a change in the factory after init does not reach these five flags.
// The other option bits are asked from the factory again for each item.
void SeekDecisionUnixFS::loadJobOptions() {
  m_bOverwriteStubsOnly = m_pFactory->getOverwriteStubsOnlyOption();
  m_bRestoreOnlyIfExists = m_pFactory->getRestoreOnlyIfExistsOption();
  m_bIndexCacheRestore = (m_pFactory->getOptions() & kOptNoResults) != 0;
  m_bDonotOverwrite = m_pFactory->getDoNotOverwriteOption();
  m_bUnconditionalOverwrite = (m_pFactory->getOptions() & kOptOverwrite) != 0;
}

void SeekDecisionUnixFS::enableTracingIfNecessary(const char* path) {
  m_tracedFile.clear();
  if (m_filesToTrace.empty() || !path || !*path) return;
  // The wildcard counts only as the first entry. With the lines "*" and "/a/b" every item is
  // traced; with "/a/b" first, only exact matches are, and a later "*" matches just an item of
  // that name.
  if (m_filesToTrace.front() == "*") {
    m_tracedFile = path;
  } else {
    bool found = false;
    for (const std::string& name : m_filesToTrace) {
      if (name == path) {
        m_tracedFile = name;
        found = true;
        break;
      }
    }
    if (!found) return;
  }
  if (m_pEvent) m_pEvent->Debug(__PRETTY_FUNCTION__, "Tracing backup file [%s]", path);
}

int SeekDecisionUnixFS::shouldFileBeRestored(const char* path, unsigned long mtime,
                                             u_longlong_t flags) {
  return shouldFileBeRestored(path, mtime, flags, 0);
}

int SeekDecisionUnixFS::shouldFileBeRestored(const char* path, unsigned long mtime,
                                             u_longlong_t flags, unsigned long version) {
  return shouldFileBeRestored(path, mtime, flags, version, 0);
}

int SeekDecisionUnixFS::shouldFileBeRestored(const char* path, unsigned long mtime,
                                             u_longlong_t flags, unsigned long version,
                                             unsigned long ctime) {
  // The shorter overloads end up here, passing 0 for the version and ctime they lack, so an item
  // is counted once whichever form the caller uses. The count includes items dropped by the
  // restore map.
  const int keep = shouldFileBeRestoredPrivate(path, mtime, flags, version, ctime);
  if (keep == 0) ++m_nSkippedCount;
  return keep;
}

void SeekDecisionUnixFS::GetRestoredPath(std::string& out) { out = m_restoredPath; }

void SeekDecisionUnixFS::SetRestoredPath(const std::string& path) { m_restoredPath = path; }

bool SeekDecisionUnixFS::isSeekOptimizationAvailable() { return m_bSeekOptimizationAvailable; }

bool SeekDecisionUnixFS::shouldFileNeverBeRestored(const char*, bool) { return false; }

bool SeekDecisionUnixFS::shouldFileAlwaysBeRestored(const char*, bool) { return false; }

int SeekDecisionUnixFS::shouldFileBeRestoredPrivate(const char* path, unsigned long mtime,
                                                    u_longlong_t flags, unsigned long version,
                                                    unsigned long ctime) {
  // Set before any early return, so that no reason or path of the previous item survives. A seek
  // sent before SetRestoredPath below leaves the path empty, which tells the caller that none was
  // computed.
  m_nSkipReason = SKIP_REASON_NOT_NEEDED;
  m_restoredPath.clear();
  if (!path || !*path) return 1;
  enableTracingIfNecessary(path);
  const char* shown = m_tracedFile.c_str();

  if (!m_bSeekOptimizationAvailable) {
    trace(__PRETTY_FUNCTION__, "SEEK msg for [%s] goes to the VT as optimization is disabled",
          shown);
    return 1;
  }
  const bool hardLink = (flags & kFlagHardLink) != 0;
  const bool longPath = (flags & kFlagLongPath) != 0;
  const bool isDir = (flags & kFlagDirectory) != 0;
  // The storage side resolves hard links and long paths: they always go there.
  if (hardLink || longPath) {
    trace(__PRETTY_FUNCTION__, "SEEK msg for [%s] goes to the VT for %s", shown,
          hardLink ? "HLINK" : "Long path");
    return 1;
  }
  trace(__PRETTY_FUNCTION__, "[%s] bHlink [%s] bLongPath [%s]", shown, "No", "No");

  std::string target;
  const int mapped = computeMappedPath(path, &target);
  if (mapped == 2) {
    trace(__PRETTY_FUNCTION__, "Discarding SEEK msg for [%s] according to the restore map file",
          shown);
    return 0;
  }
  // Only an item without a mapped path is translated here. A mapped one (0) is taken as the map
  // gives it, without the version and restore suffixes that computeRestoredPath adds.
  if (mapped == 1 || mapped == 3) {
    if (!computeRestoredPath(path, isDir, &target, version)) return 1;
  }
  SetRestoredPath(target);
  if (shouldFileNeverBeRestored(target.c_str(), isDir)) return 0;
  // The order decides conflicts: a "never" answer wins over the options that force a seek, and
  // those win over the overwrite rule. Both path hooks answer false in this class, so they change
  // nothing here.
  if (disableSeekOptimizationBasedOnRestoreOptions()) return 1;
  if (shouldFileAlwaysBeRestored(target.c_str(), isDir)) return 1;
  return shouldFileBeRestoredBasedOnJobOptions(target.c_str(), mtime, isDir, ctime) ? 1 : 0;
}

bool SeekDecisionUnixFS::disableSeekOptimizationBasedOnRestoreOptions() {
  // Tested first, so for these restores neither option below forces the seek and the overwrite
  // rule still decides.
  if (m_pRestore->IsQuellorRestore()) return false;
  const char* shown = m_tracedFile.c_str();
  if (m_pFactory->getRestoreDataNotStubOption()) {
    trace(__PRETTY_FUNCTION__,
          "SEEK msg for [%s] goes to the VT as optimization for no stub restore option is not "
          "available",
          shown);
    return true;
  }
  if (m_pFactory->getOptions() & kOptAclOnly) {
    trace(__PRETTY_FUNCTION__,
          "SEEK msg for [%s] goes to the VT as the option to restore just ACLs has been selected",
          shown);
    return true;
  }
  return false;
}

bool SeekDecisionUnixFS::shouldFileBeRestoredBasedOnJobOptions(const char* path,
                                                               unsigned long mtime, bool isDir,
                                                               unsigned long ctime) {
  struct stat st {};
  const bool present = m_pRestore->GetStatResult(path, &st) == 0;
  // Serves the trace line at the end only; the verdict works from the same stat result and times
  // by itself.
  const bool diskNewer = present && FsRestoreExistingIsAsNew(st, mtime, ctime);

  // The unconditional overwrite as the restore object will apply it: with stubs only it holds
  // for the stubs.
  bool unconditional = m_bUnconditionalOverwrite;
  if (m_bOverwriteStubsOnly && m_pRestore) {
    QXHSMLowLevel* stub = m_pRestore->GetStubObjectForPath(path);
    // A stub object replaces the job's overwrite flag in both directions: a stub is overwritten
    // even if the flag was off, and anything for which isStub does not return 1 loses it even if
    // the flag was on. Where no object answers for the path, the job's flag stands.
    if (stub) unconditional = stub->isStub(path) == 1;
  }

  FsOverwriteOptions job;
  job.overwrite = unconditional;
  job.noResults = m_bIndexCacheRestore;
  job.stubsOnly = m_bOverwriteStubsOnly;
  job.onlyIfExists = m_bRestoreOnlyIfExists;
  job.doNotOverwrite = m_bDonotOverwrite;
  // An absent item is passed as a null stat pointer, since st is then not filled in. Each Keep
  // verdict drops the seek and sets its reason; only Restore reaches the code after the switch.
  switch (FsRestoreOverwriteDecision(job, isDir, present ? &st : nullptr, mtime, ctime)) {
    case FsOverwriteVerdict::KeepAbsent:
      trace(__PRETTY_FUNCTION__,
            "Discarding SEEK msg for [%s] as it is not present and the option to restore only "
            "existing files has been selected",
            path);
      m_nSkipReason = SKIP_REASON_NOT_PRESENT;
      return false;
    case FsOverwriteVerdict::KeepExisting:
      trace(__PRETTY_FUNCTION__,
            "Discarding SEEK msg for [%s] as it is present and the option to overwrite is "
            "disabled",
            path);
      m_nSkipReason = SKIP_REASON_NOT_NEEDED;
      return false;
    case FsOverwriteVerdict::KeepNewer:
      trace(__PRETTY_FUNCTION__,
            "Discarding SEEK msg for [%s] as disk version is newerand the option to restore only "
            "existing files has been selected",
            path);
      m_nSkipReason = SKIP_REASON_NOT_NEEDED;
      return false;
    case FsOverwriteVerdict::Restore:
      break;
  }
  trace(__PRETTY_FUNCTION__,
        "m_bOverwriteStubsOnly : %d m_bRestoreOnlyIfExists : %d m_bIndexCacheRestore : %d "
        "m_bDonotOverwrite : %d isFilePresent : %d m_bUnconditionalOverwrite : %d "
        "isFileOnDiskNew : %d",
        m_bOverwriteStubsOnly, m_bRestoreOnlyIfExists, m_bIndexCacheRestore, m_bDonotOverwrite,
        present, unconditional, diskNewer);
  trace(__PRETTY_FUNCTION__, "SEEK msg for [%s] goes to the VT", path);
  return true;
}

int SeekDecisionUnixFS::computeMappedPath(const char* path, std::string* out) {
  if (!path || !*path) return 3;
  if (!m_pFactory->isFileMappingEnabled()) return 1;
  try {
    std::string unixPath;
    m_pFactory->convertWindowsPathToUnixPath(path, unixPath);
    // The decision runs beside the reader thread: the look-up must leave the current item's
    // byte range and matched entry alone.
    std::string mapped;
    if (m_pFactory->findMappingPath(mapped, unixPath)) {
      if (out) *out = mapped;
      return 0;
    }
    return 3;
  } catch (const ClExceptError& e) {
    // The error code of the exception becomes the skip reason, so the session reports why the map
    // refused the item. The result 2 then drops the seek.
    m_nSkipReason = static_cast<uint32_t>(e.getErrCode());
    return 2;
  }
}

bool SeekDecisionUnixFS::computeRestoredPath(const char* path, bool isDir, std::string* out,
                                             unsigned long version) {
  if (!out) return false;
  out->clear();
  if (!m_pFactory || !path) return false;
  const unsigned long options = m_pFactory->getOptions();
  const char* shown = m_tracedFile.c_str();
  // The source path is translated only when the item may land elsewhere: a given destination, a
  // silo job or an automatic mount. Otherwise, and whenever kOptSynthFull is set, the path is used
  // exactly as it came, without the Windows conversion.
  if (!(options & kOptSynthFull) &&
      ((options & kOptDestinationGiven) || m_pRestore->GetSiloJobFlag() ||
       m_pRestore->ShouldAutoMountAnyShare())) {
    std::string translated;
    try {
      std::string& unixPath = m_unixPath;
      m_pFactory->convertWindowsPathToUnixPath(path, unixPath);
      if (m_pRestore->ShouldAutoMountShare()) {
        FileShareAutoMountManager* manager = m_pRestore->GetAutoMountManager();
        if (manager) {
          CZuError error = manager->translatePath(unixPath, translated);
          // A path the mounter returns unchanged counts as not translated, just like an error.
          // Clearing it leads to the empty check below, as does a missing manager, so the seek is
          // sent instead of being judged against the wrong file.
          if (error.IsError() || translated == unixPath) translated.clear();
        }
      } else {
        m_pFactory->translatePathname(translated, unixPath, nullptr,
                                      isDir ? kModeDirectory : kModeFile);
      }
    } catch (const ClExceptError&) {
      trace(__PRETTY_FUNCTION__,
            "SEEK msg for file [%s] goes to the VT as the restore path cannot be computed(2)",
            shown);
      return false;
    }
    if (translated.empty()) {
      trace(__PRETTY_FUNCTION__,
            "SEEK msg for file [%s] goes to the VT as the restore path cannot be computed(1)",
            shown);
      return false;
    }
    *out = std::move(translated);
  } else {
    *out = path;
  }
  // Directories keep their plain name; only files take the suffixes, the version's first and the
  // restore's after it, so the second call works on the result of the first.
  if (isDir) return true;
  m_pRestore->UpdatePathBasedOnFileVersion(static_cast<uint32_t>(version), *out);
  m_pRestore->UpdatePathBasedOnRestoreSuffix(*out);
  return true;
}

void SeekDecisionUnixFS::printStats() {
  if (!m_pEvent) return;
  m_pEvent->Debug(__PRETTY_FUNCTION__, "Number of files skipped by SEEK optimization=[%llu]",
                  static_cast<unsigned long long>(m_nSkippedCount));
  // The deleted count is advanced by the inherited delete replay, so it is logged only for a
  // restore that replays deletes.
  if (m_bReplayDeletes) {
    m_pEvent->Debug(__PRETTY_FUNCTION__, "Number of files deleted by SEEK optimization=[%llu]",
                    static_cast<unsigned long long>(m_nDeletedCount));
  }
}
