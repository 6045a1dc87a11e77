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

// ---- ACL pass-through
// ----------------------------------------------------------------------------

bool FclRestoreUNIX::IsDisableACLPassthroughFeatureConfigured() const {
  return g_impersonated && m_aclPassthroughDisabled;
}

bool FclRestoreUNIX::ProcessDisableACLPassthroughFeature(FsRestoreObject* object, const void* block,
                                                         int length) {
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

// ---- Share mounts: FclRestoreUNIX_shares.cpp -------------------------------------------------

// ---- Path rules
// -------------------------------------------------------------------------------------

void FclRestoreUNIX::MarkVallowDriveFileRestoreComplete(bool) {}
