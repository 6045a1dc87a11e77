/*
 * Sorts four mount points with the comparator and checks that nested directories precede their
 * parents, with the root last.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "KyMntTabSort.h"

TEST(SortMntListInDescendingTest, DeepestMountPointsComeFirst) {
  std::vector<KyMntTab::Entry> mounts(4);
  mounts[0].mountDir = "/";
  mounts[1].mountDir = "/data/app";
  mounts[2].mountDir = "/data";
  mounts[3].mountDir = "/boot";
  std::sort(mounts.begin(), mounts.end(), SortMntListInDescending);
  std::vector<std::string> order;
  for (const auto& m : mounts) order.push_back(m.mountDir);
  EXPECT_EQ(order, (std::vector<std::string>{"/data/app", "/data", "/boot", "/"}));
  // std::sort needs a strict ordering, so an element must not come before itself.
  EXPECT_FALSE(SortMntListInDescending(mounts[0], mounts[0]));
}
