// Share auto-mounts of the companion: the source shares named by the source paths, or the share
// that an out-of-place restore writes to, are mounted for the length of the job through the share
// mount manager and unmounted at its end. All of it runs on the process thread; the manager is
// used afterwards, read-only, for path translation on the reader thread.
#include <new>
#include <regex>
#include <string>

#include "FSRRecords.h"
#include "FclRestoreCodes.h"
#include "FclRestoreUNIX.h"
#include "appsvc/FileShareAutoMount.h"
#include "foundation/CZuError.h"
#include "foundation/FXErrorUtil.h"
#include "jobs/KYJobClient.h"
#include "log/LogWriter.h"

namespace {
// Decides whether the job needs share mounts, creates the mount manager, and mounts and unmounts
// through it. SetAutoMountDestShare settles the destination flag, CreateAutoMountMgr installs
// m_autoMountManager, and MountShares and UnmountShares then choose the source or the destination
// branch from the same two flags. The flags must therefore stay unchanged between mounting and
// unmounting, and the manager must exist before either once a flag is set. Source paths tolerate
// single failures, while the one destination must pass each of its steps.
constexpr int kWin32NotInstantiated = 1627;  // the share errors of this file

// The caller passes its own code location, so the error points to the method that found the
// manager missing and not to this helper.
CZuError noManager(const FXCodeLocation& where) {
  return FXErrorUtil::ErrorWin32(where, kWin32NotInstantiated,
                                 "AutoMount Manager has not been instantiated");
}

// A Windows drive path ("D:" or "D:\..."): never a share to mount.
bool isDrivePath(const char* text) {
  // Compiled on the first call and then kept. The whole text must fit: "D:" and "D:\data" match,
  // while "D:data" and "\\server\share" do not.
  static const std::regex drive(R"(^[A-Za-z]:$|^[A-Za-z]:\\.*)", std::regex::extended);
  return std::regex_match(text, drive);
}

// Logs an error that is handed back to the caller: its bracketed form, then its text.
void logReturned(const CZuError& error) {
  KY_LOG_ERROR(0, "%s: %s", error.AsString(2).c_str(), error.AsString(0).c_str());
}

// The scan form of the destination share `destination`; a failure comes back with the step named
// and logged.
CZuError convertDestination(const std::string& destination, std::string& converted) {
  // The conversion also fills a second string and a flag. The mount and unmount steps need
  // neither, so both end here.
  std::string second;
  bool flag = false;
  CZuError error =
      FileShareAutoMount::convertMountToScanFormat(destination, converted, second, flag);
  if (error.IsError()) {
    error.Push(KY_CODE_LOCATION, "Error in converting the destDir to scan format [%s]. Error=[%s].",
               destination.c_str(), error.AsString(2).c_str());
    logReturned(error);
  }
  return error;
}

}  // namespace

// Needs the option bit as well as the text: a filled destination without kOptDestinationGiven
// leaves the flag false.
void FclRestoreUNIX::SetAutoMountDestShare(FSRSetParams* params) {
  // Cleared first, so that every early return below means "no destination mount", even if an
  // earlier call had set the flag.
  m_autoMountDestShare = false;
  if (params == nullptr || (params->options & kOptDestinationGiven) == 0 ||
      params->destination == nullptr || params->destination[0] == '\0') {
    return;
  }
  if (isDrivePath(params->destination)) return;
  std::string share, second;
  bool flag = false;
  // The conversion is only a test here: its outputs are dropped, and mounting and unmounting
  // convert again. A failure is neither logged nor returned, it just leaves the flag false.
  if (!FileShareAutoMount::convertMountToScanFormat(params->destination, share, second, flag)
           .IsError()) {
    m_autoMountDestShare = true;
  }
}

// The mount options are handed to the manager here, so m_autoMountOptions must be set before this
// call. If the allocation fails, an earlier manager stays in place and the caller gets the error.
CZuError FclRestoreUNIX::CreateAutoMountMgr(unsigned long ostrelNumber,
                                            unsigned long applicationNumber, long long jobId,
                                            const std::string& mountFolder) {
  FileShareAutoMountManager* manager = new (std::nothrow) FileShareAutoMountManager(
      ostrelNumber, applicationNumber, jobId, mountFolder, m_autoMountOptions);
  if (manager == nullptr) {
    return FXErrorUtil::ErrorErrNo(
        KY_CODE_LOCATION, 12, "Failed to instantiate FileShareAutoMountManager, Memory Error!!!");
  }
  // The companion owns the manager. Deleting null does nothing, so the first call needs no test;
  // on a later call, pointers kept to the former manager are dead from here on.
  delete m_autoMountManager;
  m_autoMountManager = manager;
  // The options may carry the share's credentials: only their masked form is logged.
  KY_LOG(0, static_cast<unsigned long long>(jobId),
         "FileShareAutoMountManager Instantiated ulOstrelId %ld ulApplicationNumber %ld llJobId "
         "%lld sAutoMountDir [%s] sAutoMountOptions [%s]",
         static_cast<long>(ostrelNumber), static_cast<long>(applicationNumber), jobId,
         mountFolder.c_str(), FileShareAutoMount::maskMountOptions(m_autoMountOptions).c_str());
  return CZuError::Success();
}

// Source mounts take precedence: with both flags set, only the source paths are mounted and
// destDir is ignored. The client may be null and serves only the source branch.
CZuError FclRestoreUNIX::MountShares(const FSRSrcPath* table, int count, const char* destDir,
                                     KYRstJobClient* client) {
  if (!m_autoMountSourceShares && !m_autoMountDestShare) return CZuError::Success();
  if (m_autoMountManager == nullptr) return noManager(KY_CODE_LOCATION);
  CZuError error =
      m_autoMountSourceShares ? MountSrcPaths(table, count, client) : MountDestPath(destDir);
  if (error.IsError()) error.Push(KY_CODE_LOCATION);
  return error;
}

// Succeeds as soon as one path can be found mounted: of three paths with one not found, mounted
// ends at 2 and the result is Success; with none found it is an error. A null table or a count of
// 0 or less is Success, since there is nothing to mount.
CZuError FclRestoreUNIX::MountSrcPaths(const FSRSrcPath* table, int count, KYRstJobClient* client) {
  if (table == nullptr || count <= 0 || !m_autoMountSourceShares) return CZuError::Success();
  if (m_autoMountManager == nullptr) return noManager(KY_CODE_LOCATION);
  int mounted = 0;
  for (int i = 0; i < count; ++i) {
    // A std::string must not be built from null, so a null path becomes an empty one. The entry is
    // not skipped: it still goes through the mount and the lookup.
    const std::string path = table[i].path ? table[i].path : "";
    CZuError error = m_autoMountManager->mountPath(0, path);
    if (error.IsError()) {
      KY_LOG_ERROR(0, "Error in mounting the srcPath [%s]. Error=[%s].", path.c_str(),
                   error.AsString(2).c_str());
      // Without a job client the failure shows only in the log. Either way the loop goes on with
      // this same path.
      if (client != nullptr) {
        *client << path << std::string(error.AsString(2).c_str());
        client->raiseMajorEvent(kEvSourceNotMounted);
      }
    }
    // A share that did not mount now may already be mounted elsewhere: the lookup decides.
    std::string share, location;
    // This overwrites the error of a failed mount, so only the lookup decides whether the path is
    // counted.
    error = m_autoMountManager->getMountedShareFromPath(share, location, path);
    if (error.IsError()) {
      KY_LOG_ERROR(0,
                   "Successfully Mounted srcPath [%s] but failed to retrieve mounted location. "
                   "Error=[%s].",
                   path.c_str(), error.AsString(2).c_str());
      continue;
    }
    KY_LOG(0, 0, "Successfully Mounted srcPath [%s] using share [%s] to [%s].", path.c_str(),
           share.c_str(), location.c_str());
    ++mounted;
  }
  if (mounted > 0) return CZuError::Success();
  return FXErrorUtil::ErrorWin32(KY_CODE_LOCATION, kWin32NotInstantiated,
                                 "AutoMount Manager failed to mount all source paths");
}

// A null or empty destination is Success. Otherwise conversion, mount and lookup must all pass,
// and the first failure is logged and returned.
CZuError FclRestoreUNIX::MountDestPath(const char* destDir) {
  if (!m_autoMountDestShare || destDir == nullptr || destDir[0] == '\0') {
    return CZuError::Success();
  }
  if (m_autoMountManager == nullptr) return noManager(KY_CODE_LOCATION);
  std::string converted;
  CZuError error = convertDestination(destDir, converted);
  if (error.IsError()) return error;
  error = m_autoMountManager->mountPath(0, converted);
  if (error.IsError()) {
    error.Push(KY_CODE_LOCATION, "Error in mounting the destDir [%s]. Error=[%s].",
               converted.c_str(), error.AsString(2).c_str());
    logReturned(error);
    return error;
  }
  std::string share, location;
  // The mount alone is not enough: the manager must also find the share from the converted path,
  // or the method fails.
  error = m_autoMountManager->getMountedShareFromPath(share, location, converted);
  if (error.IsError()) {
    error.Push(KY_CODE_LOCATION,
               "Successfully Mounted destDir [%s][%s] but failed to retrieve mounted location. "
               "Error=[%s].",
               destDir, converted.c_str(), error.AsString(2).c_str());
    logReturned(error);
    return error;
  }
  KY_LOG(0, 0, "Successfully Mounted destDir [%s] using share [%s] to location [%s].", destDir,
         share.c_str(), location.c_str());
  return CZuError::Success();
}

// The source branch unmounts by the path texts in the table, so it needs the same entries that
// MountShares was given.
CZuError FclRestoreUNIX::UnmountShares(const FSRSrcPath* table, int count) {
  if (!m_autoMountSourceShares && !m_autoMountDestShare) return CZuError::Success();
  if (m_autoMountManager == nullptr) return noManager(KY_CODE_LOCATION);
  CZuError error = m_autoMountSourceShares ? UnmountSrcPaths(table, count) : UnmountDestPath();
  if (error.IsError()) error.Push(KY_CODE_LOCATION);
  return error;
}

// One path that fails does not keep the others mounted: if the second and third of four fail, the
// fourth is still tried and the error of the second is returned.
CZuError FclRestoreUNIX::UnmountSrcPaths(const FSRSrcPath* table, int count) {
  if (!m_autoMountSourceShares) return CZuError::Success();
  if (m_autoMountManager == nullptr) return noManager(KY_CODE_LOCATION);
  CZuError first;
  // The null test sits in the loop condition, so a null table runs no turn and gives Success.
  for (int i = 0; table != nullptr && i < count; ++i) {
    const std::string path = table[i].path ? table[i].path : "";
    KY_LOG(0, 0, "Unmounting [%s]", path.c_str());
    CZuError error = m_autoMountManager->unmountPath(0, path);
    if (error.IsError()) {
      KY_LOG_ERROR(0, "Could not unmount the srcPath [%s], may already be unmounted. Error=[%s].",
                   path.c_str(), error.AsString(2).c_str());
      if (!first.IsError()) first = error;
    }
  }
  return first;
}

CZuError FclRestoreUNIX::UnmountDestPath() {
  if (!m_autoMountDestShare) return CZuError::Success();
  if (m_autoMountManager == nullptr) return noManager(KY_CODE_LOCATION);
  // No argument brings the destination here. The stored text is converted afresh, so it must still
  // lead to the scan form that was mounted.
  const std::string& sent = m_destDirOrig;
  std::string converted;
  CZuError error = convertDestination(sent, converted);
  if (error.IsError()) return error;
  std::string share, location;
  // Looked up before the unmount, because the closing log line needs share and location. A share
  // that the manager cannot find ends here, before unmountPath is called.
  error = m_autoMountManager->getMountedShareFromPath(share, location, converted);
  if (error.IsError()) {
    error.Push(KY_CODE_LOCATION,
               "Trying to Unmount destDir [%s][%s] but failed to retrieve mounted location. "
               "Error=[%s].",
               sent.c_str(), converted.c_str(), error.AsString(2).c_str());
    logReturned(error);
    return error;
  }
  error = m_autoMountManager->unmountPath(0, converted);
  if (error.IsError()) {
    error.Push(KY_CODE_LOCATION, "Error in unmounting the destDir [%s]. Error=[%s].",
               converted.c_str(), error.AsString(2).c_str());
    logReturned(error);
    return error;
  }
  KY_LOG(0, 0, "Successfully Unmounted destDir [%s] using share [%s] from location [%s].",
         sent.c_str(), share.c_str(), location.c_str());
  return CZuError::Success();
}
