// Minimal bodies of the companion's operations of the special restore modes, until each has its
// own source file (stub check, containers and extents, sync mapper and lock, path rules, share
// mounts, impersonation, database hooks, ACL pass-through). Whoever builds one deletes its block
// here in the same commit. Each does the least its callers rely on: nothing is mounted, locked,
// mapped or translated, and every answer says "not applicable".
#include <cstring>

#include "CContainerConfigInfo.h"
#include "FclRestore.h"
#include "FclRestoreUNIX.h"
#include "FsRestoreObject.h"
#include "foundation/CZuError.h"
#include "log/LogWriter.h"

// ---- Cross-platform stub check ----------------------------------------------------------------

void FclRestoreUNIX::InitializeCrossPlatformStubCheckParams() {
  if (m_stubCheckDecided) return;
  m_stubCheckDecided = true;
}

// ---- Database hooks ------------------------------------------------------------------------------

int FclRestoreUNIX::copyLogFilesList(long long) { return -1; }

// ---- ACL pass-through ----------------------------------------------------------------------------

bool FclRestoreUNIX::IsDisableACLPassthroughFeatureConfigured() const {
  return g_impersonated && m_aclPassthroughDisabled;
}

bool FclRestoreUNIX::ProcessDisableACLPassthroughFeature(FsRestoreObject* object, const void*,
                                                         int) {
  if (!IsDisableACLPassthroughFeatureConfigured()) return true;
  return object && object->openObject() != 0;
}

// ---- Containers and extents ---------------------------------------------------------------------

bool FclRestoreUNIX::ShouldRestoreCurrFileExtent(const std::string& extentPath) {
  CContainerConfig record;
  if (m_containers.Query(extentPath, record).IsError()) return false;
  return !record.m_anyExtentFailed && record.m_resultCode == 0;
}

bool FclRestoreUNIX::GetMappedPathForHdrPath(const std::string& path, std::string& out) {
  CContainerConfig record;
  if (m_containers.Query(path, record).IsError()) return false;
  record.GetMappedPath(out);
  return !out.empty();
}

bool FclRestoreUNIX::HandleRestoreContainerUpdate(const std::string&, int) { return true; }

bool FclRestoreUNIX::HandleRestoreExtentUpdate(const std::string&, int) { return false; }

bool FclRestoreUNIX::GetProcessedExtentsForExtentPath(const std::string&,
                                                      unsigned long long& processed,
                                                      bool& anyFailed) {
  processed = 0;
  anyFailed = false;
  return false;
}

bool FclRestoreUNIX::GetContainerFileSizeForExtentPath(const std::string&,
                                                       unsigned long long& size) {
  size = 0;
  return false;
}

bool FclRestoreUNIX::AreAllExtentsRestoredForContainerFile(const std::string&) { return false; }

// ---- Share mounts: FclRestoreUNIX_shares.cpp -------------------------------------------------


// ---- Path rules -------------------------------------------------------------------------------------

void FclRestoreUNIX::MarkVallowDriveFileRestoreComplete(bool) {}
