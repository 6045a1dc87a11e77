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


// ---- ACL pass-through ----------------------------------------------------------------------------

bool FclRestoreUNIX::IsDisableACLPassthroughFeatureConfigured() const {
  return g_impersonated && m_aclPassthroughDisabled;
}

bool FclRestoreUNIX::ProcessDisableACLPassthroughFeature(FsRestoreObject* object, const void*,
                                                         int) {
  if (!IsDisableACLPassthroughFeatureConfigured()) return true;
  return object && object->openObject() != 0;
}

// ---- Share mounts: FclRestoreUNIX_shares.cpp -------------------------------------------------


// ---- Path rules -------------------------------------------------------------------------------------

void FclRestoreUNIX::MarkVallowDriveFileRestoreComplete(bool) {}
