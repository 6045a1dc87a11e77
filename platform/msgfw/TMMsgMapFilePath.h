// One element of a sync restore's map option: a numbered-field record of group 12, type 130
// whose first text field is the source path and whose second the destination path.
#pragma once

#include "msgfw/CNMessageBase.h"

namespace TMMsg {

struct MapFilePath : CNMessageBase {
  MapFilePath() : CNMessageBase(12, 130) {}
  static constexpr int kSourcePath = 1;       // text: source path
  static constexpr int kDestinationPath = 2;  // text: destination path
};

}  // namespace TMMsg
