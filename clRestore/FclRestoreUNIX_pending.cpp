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
#include "FsRestoreUnixObject.h"
#include "foundation/CZuError.h"
#include "log/LogWriter.h"

// ---- Cross-platform stub check ----------------------------------------------------------------

void FclRestoreUNIX::InitializeCrossPlatformStubCheckParams() {
  if (m_stubCheckDecided) return;
  m_stubCheckDecided = true;
}

// ---- Sync mapper and scan lock ------------------------------------------------------------------

CZuError FclRestoreUNIX::CreateSyncPathMapper(unsigned long) { return CZuError::Success(); }

CZuError FclRestoreUNIX::lockSyncScan() { return CZuError::Success(); }

CZuError FclRestoreUNIX::unLockSyncScan() { return CZuError::Success(); }

// ---- Database hooks ------------------------------------------------------------------------------

int FclRestoreUNIX::copyLogFilesList(long long) { return -1; }

// ---- ACL pass-through ----------------------------------------------------------------------------

bool FclRestoreUNIX::IsDisableACLPassthroughFeatureConfigured() const {
  return g_impersonated && m_aclPassthroughDisabled;
}

bool FclRestoreUNIX::ProcessDisableACLPassthroughFeature(FsRestoreObject* object,
                                                         const void* block, int length) {
  if (!IsDisableACLPassthroughFeatureConfigured()) return true;
  if (object == nullptr) return false;
  // Only the Unix objects read ACLs; any other object is let through.
  if (auto* unixObject = dynamic_cast<FsRestoreUnixObject*>(object)) {
    if (!unixObject->ShouldRestoreFileBasedOnACL(const_cast<void*>(block), length)) return false;
  }
  if (object->openObject() != 0) return true;
  KY_LOG(1, 0, "openObject() failed for '%s'", object->getTranslatedPathname().c_str());
  return false;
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

void FclRestoreUNIX::CheckIfDestinationIsGluster(const std::string&) {}

// ---- Path rules -------------------------------------------------------------------------------------

int FclRestoreUNIX::CheckIfRefCopyRestore(const FSRInitData*) { return 0; }

int FclRestoreUNIX::GetRefCopyPath(const char* path, std::string& out) {
  if (!path || !*path) return -1;
  out = path;
  return 1;
}

bool FclRestoreUNIX::IsIphotoSmartContent(const std::string&, std::string&, bool& isItem) {
  isItem = false;
  return false;
}

int FclRestoreUNIX::TranslatePath(FsRestoreObjectsFactory*, const std::string&, bool,
                                  std::string&) {
  return -1;
}

void FclRestoreUNIX::MarkVallowDriveFileRestoreComplete(bool) {}
