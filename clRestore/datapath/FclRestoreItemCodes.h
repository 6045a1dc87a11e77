// The item codes the data path uses, and where the current item's code is kept: in the objects
// factory (which the restore objects also write), or in the session while no factory exists yet,
// so that an item arriving before the factory still ends with its own result. Reader thread.
#ifndef KY_CLRESTORE_FCLRESTOREITEMCODES_H
#define KY_CLRESTORE_FCLRESTOREITEMCODES_H

#include "FclRestore.h"
#include "FclRestoreCodes.h"
#include "FsRestoreObjectsFactory.h"

// True on the reader thread (set by readPipeline for the thread's life).
extern thread_local bool g_fclOnReaderThread;

namespace fclitem {

constexpr int kCodeSuccess = 0;
constexpr int kCodeNoResult1 = 99998;  // nothing is recorded for the item
constexpr int kCodeNoResult2 = 99999;  // nothing is recorded for the item
using ::kErrDiskFull;
using ::kErrGeneral;
using ::kErrNoMemory;
using ::kErrNotOverwritten;
using ::kErrPipelineRead;
using ::kErrStatFailed;
constexpr int kErrCloudConnection = 0x1700008A;  // cloud connection failed at open
using ::kErrSkipped;
constexpr int kErrAclsNotRestored = 0x17000060;  // the item's ACLs or attributes were not restored
using ::kErrAllocation;

inline void setCode(FclRestore& s, unsigned long code) {
  if (s.m_factory) {
    s.m_factory->setErrCode(code);
  } else {
    s.m_itemErrCode = code;
  }
}

inline int code(const FclRestore& s) {
  return static_cast<int>(s.m_factory ? s.m_factory->getErrCode() : s.m_itemErrCode);
}

}  // namespace fclitem

#endif  // KY_CLRESTORE_FCLRESTOREITEMCODES_H
