// Names shared by the sync operations of this machine.
#pragma once

#include <string>

class SXSyncMisc {
 public:
  // The name of the machine-wide lock that sync scans and sync restores take for a subclient
  // ("KySyncSubClient_<id>"; 0 names the lock of every subclient). Any thread.
  static std::string syncSubClientMutexName(unsigned long subclientId);
};
