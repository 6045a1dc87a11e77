// SeekDecisionFactoryObj: picks the seek decision that a restore gets and makes it. Stateless;
// called by the session's restore-optimisation set-up on the process thread.
#ifndef KY_SDMRESTORE_SEEKDECISIONFACTORYOBJ_H
#define KY_SDMRESTORE_SEEKDECISIONFACTORYOBJ_H

class SeekDecisionPaths;
class SeekDecisionSession;
class SeekDecisionBase;

class SeekDecisionFactoryObj {
 public:
  SeekDecisionFactoryObj() {}
  ~SeekDecisionFactoryObj() {}

  // The decision of `type`: the base decision for 0 and 2 to 6, the Unix file-system decision for
  // 7, none for 1 and any other value; null as well when memory is exhausted. The caller owns it.
  static SeekDecisionBase* allocateObj(int type);
  // The decision that fits the restore (type chosen from the factory's options and the init
  // data's application type).
  static SeekDecisionBase* allocateObj(SeekDecisionPaths* factory, SeekDecisionSession* restore);
  // The type that allocateObj(factory, restore) builds.
  static int selectType(SeekDecisionPaths* factory, SeekDecisionSession* restore);
};

#endif  // KY_SDMRESTORE_SEEKDECISIONFACTORYOBJ_H
