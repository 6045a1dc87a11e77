// Ordering of mount-table entries for a search that must find the deepest mount first.
#pragma once

#include <cstring>

#include "volume/KyMntTab.h"

// True when a's mount folder compares greater (strcmp) than b's, so a sort puts the longest
// matching mount folders first.
inline bool SortMntListInDescending(const KyMntTab::Entry& a, const KyMntTab::Entry& b) {
  return std::strcmp(a.mountDir.c_str(), b.mountDir.c_str()) > 0;
}
