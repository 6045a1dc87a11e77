// FclAskedItems: how the stream's next item is seen from the items the job asked for, by archive
// open. An open asked for by seeks, even one whose every entry the seek decision left out, never
// takes an item the storage side streams anyway as one to restore.
#include <gtest/gtest.h>

#include <vector>

#include "FclAskedItems.h"

namespace {

TEST(FclAskedItems, AnOpenAskedForBySeeksTakesOnlyTheItemsItAskedFor) {
  using Start = FclAskedItems::Start;
  struct Row {
    const char* name;
    bool tracked;  // the open's seek arrays came (track)
    bool asked;    // the item at offset 96 was asked for (add)
    Start start;   // what the stream's item at offset 96 is
  };
  const std::vector<Row> rows = {
      // No seek came: the close streams the whole archive file, every item is the job's.
      {"no seek array", false, false, Start::Untracked},
      // Seeks came and the decision left every item out: nothing streamed is the job's.
      {"every entry left out", true, false, Start::NotAsked},
      {"the item asked for", true, true, Start::Asked},
      {"the item asked for, tracked by its entry alone", false, true, Start::Asked},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FclAskedItems items;
    // Another open's item: never taken for this one's.
    items.add({{1, 96, "/other", 5}});
    if (row.tracked) items.track(2);
    if (row.asked) items.add({{2, 96, "/asked", 7}});
    FclAskedItems::Item item;
    std::vector<FclAskedItems::Item> missed;
    EXPECT_EQ(row.start, items.start(2, 96, item, missed));
    EXPECT_TRUE(missed.empty());
    if (row.start == Start::Asked) {
      EXPECT_EQ("/asked", item.path);
    }
    // The other open's item is still waiting for its own stream.
    EXPECT_EQ(1u, items.drain(1).size());
  }
}

}  // namespace
