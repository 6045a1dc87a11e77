// The reader thread's state of the hard-link group the current item belongs to: the item's role
// in its group, the group leader's outcome, and the further names of a file under the phony
// directory that wait for its first name. The session holds one, for the reader thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fs/KyFilePool.h"

struct FclHardLinkState {
  bool firstMember = false;      // the item leads a group (its role, from its pre-header)
  bool furtherMember = false;    // the item joins a group
  bool groupInProgress = false;  // the current item continues a group
  bool leaderItem = false;       // the current item leads a hard-link group
  bool leaderDone = false;       // the group's leader has its result
  int leaderResult = 0;          // that result
  // The leader's file while the file threads have it: its result is known once they are done.
  std::shared_ptr<const KyFilePool::Outcome> leaderHanded;
  bool memberLinked = false;              // the current pre-header's member was linked
  bool firstNameDeferred = false;         // the phony file's first name is recorded at its end
  std::vector<std::string> furtherNames;  // its further names, linked once the first is whole
};
