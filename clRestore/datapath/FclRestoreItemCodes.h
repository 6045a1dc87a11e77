// The item codes the data path uses, and where the current item's result is kept: in the objects
// factory (which the restore objects also write), or in the session while no factory exists yet,
// so that an item arriving before the factory still ends with its own result. Both are an
// FclItemResult, with its one rule. Reader thread.
#ifndef KY_CLRESTORE_FCLRESTOREITEMCODES_H
#define KY_CLRESTORE_FCLRESTOREITEMCODES_H

#include "FclRestore.h"
#include "FclRestoreCodes.h"
#include "FsRestoreObjectsFactory.h"
#include "RestoreFactoryHost.h"

// g_fclOnReaderThread (true on the reader thread) is declared in RestoreFactoryHost.h.

namespace fclitem {

constexpr int kCodeSuccess = 0;
constexpr int kCodeNoResult1 = 99998;  // nothing is recorded for the item
constexpr int kCodeNoResult2 = 99999;  // nothing is recorded for the item
using ::kErrAclsNotRestored;
using ::kErrAllocation;
using ::kErrCloudConnection;
using ::kErrDiskFull;
using ::kErrGeneral;
using ::kErrNoMemory;
using ::kErrNotOverwritten;
using ::kErrPipelineRead;
using ::kErrSkipped;
using ::kErrStatFailed;

// The item's result (FclItemResult.h): `code` is recorded under the item-result rule.
inline void setCode(FclRestore& s, unsigned long code) {
  if (s.m_factory) {
    s.m_factory->setErrCode(code);
  } else {
    s.m_itemResult.record(code);
  }
}

// A new item, or a further name of the current one, starts with no code.
inline void beginItem(FclRestore& s) {
  if (s.m_factory) s.m_factory->beginItemResult();
  s.m_itemResult.begin();
}

inline int code(const FclRestore& s) {
  return static_cast<int>(s.m_factory ? s.m_factory->getErrCode() : s.m_itemResult.code());
}

}  // namespace fclitem

#endif  // KY_CLRESTORE_FCLRESTOREITEMCODES_H
