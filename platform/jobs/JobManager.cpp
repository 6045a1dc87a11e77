#include "jobs/JobManager.h"

#include <atomic>

namespace {
std::atomic<bool> g_registered{false};  // whether the record types were registered
}  // namespace

int JobManager::RegisterSubsystem() {
  g_registered.store(true);
  return 1;
}

bool JobManager::IsSubsystemRegistered() { return g_registered.load(); }
