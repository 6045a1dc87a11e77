// The container files of an extent-based restore between their item and their result.
#include "FclExtentContainers.h"

#include <utility>

#include "fs/KyItemEntry.h"

// Keeps two independent tables under one lock: open entries by destination path, and store keys
// whose result is given. Taking an entry marks no result, and marking one releases no entry, so a
// caller does both.
void FclExtentContainers::keep(const std::string& path, std::shared_ptr<KyItemEntry> entry) {
  KyMutexHold hold(m_lock);
  // A second entry for the same path replaces the first, dropping this table's reference to it.
  m_open[path] = std::move(entry);
}

std::shared_ptr<KyItemEntry> FclExtentContainers::find(const std::string& path) {
  KyMutexHold hold(m_lock);
  auto found = m_open.find(path);
  return found == m_open.end() ? nullptr : found->second;
}

std::shared_ptr<KyItemEntry> FclExtentContainers::take(const std::string& path) {
  KyMutexHold hold(m_lock);
  auto found = m_open.find(path);
  if (found == m_open.end()) return nullptr;
  std::shared_ptr<KyItemEntry> entry = std::move(found->second);
  m_open.erase(found);
  return entry;
}

void FclExtentContainers::resultDue(const std::string& key) {
  KyMutexHold hold(m_lock);
  m_done.erase(key);
}

bool FclExtentContainers::resultGiven(const std::string& key) {
  KyMutexHold hold(m_lock);
  // Test and mark are one step: of two callers, one gets true.
  return m_done.insert(key).second;
}
