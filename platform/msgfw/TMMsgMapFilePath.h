// One path map of the job option 0x5E93EA78, a list of these records as text: the map of a sync
// restore and the path maps of a mapped restore. A numbered-field record of group 12, type 130
// whose first text field (id 1) is the source path and whose second (id 5) the destination path.
// The one definition of the record: the sync mapper and the mapped restore read the same option.
#pragma once

#include "msgfw/CNMessageBase.h"

namespace TMMsg {

struct MapFilePath : CNMessageBase {
  MapFilePath() : CNMessageBase(12, 130) {}
  static constexpr int kSourcePath = 1;       // text: source path
  static constexpr int kDestinationPath = 5;  // text: destination path
};

}  // namespace TMMsg
