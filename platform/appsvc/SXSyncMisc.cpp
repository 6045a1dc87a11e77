/*
 * Builds the lock name from a fixed prefix and the decimal id.
 */
#include "appsvc/SXSyncMisc.h"

std::string SXSyncMisc::syncSubClientMutexName(unsigned long subclientId) {
  return "KySyncSubClient_" + std::to_string(subclientId);
}
