// Choice and construction of the seek decision.
#include "SeekDecisionFactoryObj.h"

#include <new>

#include "FSRRecords.h"
#include "FclRestoreCodes.h"
#include "SeekDecisionBase.h"
#include "SeekDecisionHost.h"
#include "SeekDecisionUnixFS.h"
#include "settings/ApplicationId.h"

// Sorts a restore into a type number and builds the matching seek decision, with the factory's
// options taking precedence over the application type. A Unix file-system backup set restored with
// kOptNdmp, kOptNoResults or kOptSynthFull therefore yields 3, 4 or 5 and gets the base decision,
// which skips nothing.
int SeekDecisionFactoryObj::selectType(SeekDecisionPaths* factory, SeekDecisionSession* restore) {
  if (!factory || !restore) return 0;
  const unsigned long options = factory->getOptions();
  if (options & kOptNdmp) return 3;
  if (options & kOptNoResults) return 4;
  if (options & kOptSynthFull) return 5;
  const FSRInitData* init = restore->getInitData();
  if (init && IsUnixFsBackupSetType(static_cast<unsigned long>(init->appType))) return 7;
  return 0;
}

SeekDecisionBase* SeekDecisionFactoryObj::allocateObj(int type) {
  switch (type) {
    case 0:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
      return new (std::nothrow) SeekDecisionBase();
    case 7:
      // Unix file-system backup sets get the decision that skips what needs no restore and
      // replays deletes.
      return new (std::nothrow) SeekDecisionUnixFS();
    default:
      return nullptr;
  }
}

SeekDecisionBase* SeekDecisionFactoryObj::allocateObj(SeekDecisionPaths* factory,
                                                      SeekDecisionSession* restore) {
  // Without a factory or a session the type is 0, so the caller still gets a base decision, unless
  // memory runs out.
  return allocateObj(selectType(factory, restore));
}
