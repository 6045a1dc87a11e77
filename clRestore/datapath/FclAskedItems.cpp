#include "FclAskedItems.h"

#include <algorithm>
#include <list>
#include <set>
#include <utility>

void FclAskedItems::add(std::vector<Item> items) {
  // The paths are moved, not copied: a seek array names hundreds of items.
  std::list<Item> more;
  std::set<uint64_t> generations;
  for (Item& item : items) {
    // The items of one array share their generation: the set is asked only when it changes.
    if (more.empty() || more.back().generation != item.generation) {
      generations.insert(item.generation);
    }
    more.push_back(std::move(item));
  }
  KyMutexHold hold(m_lock);
  m_items.splice(m_items.end(), more);
  m_tracked.insert(generations.begin(), generations.end());
}

void FclAskedItems::track(uint64_t generation) {
  KyMutexHold hold(m_lock);
  m_tracked.insert(generation);
}

FclAskedItems::Start FclAskedItems::start(uint64_t generation, uint64_t offset, Item& item,
                                          std::vector<Item>& missed) {
  KyMutexHold hold(m_lock);
  if (m_tracked.count(generation) == 0) return Start::Untracked;
  auto found = std::find_if(m_items.begin(), m_items.end(), [&](const Item& e) {
    return e.generation == generation && e.offset == offset;
  });
  if (found == m_items.end()) return Start::NotAsked;
  // The storage side streams the items in the order they were asked for: those of this archive
  // before the one that came were passed over.
  for (auto it = m_items.begin(); it != found;) {
    if (it->generation == generation) {
      missed.push_back(*it);
      it = m_items.erase(it);
    } else {
      ++it;
    }
  }
  found = std::find_if(m_items.begin(), m_items.end(), [&](const Item& e) {
    return e.generation == generation && e.offset == offset;
  });
  // Moved out: the entry is erased next.
  item = std::move(*found);
  m_items.erase(found);
  return Start::Asked;
}

bool FclAskedItems::take(uint64_t generation, uint64_t offset, Item& item) {
  KyMutexHold hold(m_lock);
  auto found = std::find_if(m_items.begin(), m_items.end(), [&](const Item& e) {
    return e.generation == generation && e.offset == offset;
  });
  if (found == m_items.end()) return false;
  item = *found;
  m_items.erase(found);
  return true;
}

std::vector<FclAskedItems::Item> FclAskedItems::drain(uint64_t generation) {
  KyMutexHold hold(m_lock);
  std::vector<Item> out;
  for (auto it = m_items.begin(); it != m_items.end();) {
    if (it->generation <= generation) {
      out.push_back(*it);
      it = m_items.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}
