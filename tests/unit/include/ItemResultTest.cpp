// The item-result rule: the first cause stays, only a job-ending code replaces it, success is
// never recorded, and begin() alone clears.
#include <gtest/gtest.h>

#include <vector>

#include "FclItemResult.h"

namespace {

struct Row {
  const char* what;                 // the case
  std::vector<unsigned long> sets;  // codes recorded in order
  unsigned long held;               // the code held afterwards
};

TEST(ItemResult, TheFirstCauseStaysUnlessAGraverOneComes) {
  const std::vector<Row> rows = {
      {"nothing met", {}, 0},
      {"success records nothing", {0, 0}, 0},
      {"a success after a failure does not clear it", {0x17000017, 0}, 0x17000017},
      {"a failed open after a refused access keeps the refusal",
       {0x170000AD, 0x17000017},
       0x170000AD},
      {"the general failure a caller adds keeps the object's cause",
       {0x17000012, 0x1700003E},
       0x17000012},
      {"a full destination is graver than a write failure", {0x17000012, 0x17000046}, 0x17000046},
      {"a failure after a full destination does not hide it", {0x17000046, 0x17000014}, 0x17000046},
      {"a failure is graver than nothing to record", {99999, 0x17000060}, 0x17000060},
      {"nothing to record after a failure keeps the failure", {0x17000060, 99998}, 0x17000060},
      {"a skip is a cause like a failure: the first stays", {0x17000040, 0x1700003E}, 0x17000040},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FclItemResult result;
    for (unsigned long code : row.sets) result.record(code);
    EXPECT_EQ(result.code(), row.held);
    EXPECT_EQ(result.failed(), FclItemResult::gravity(row.held) >= 2);
    result.begin();
    EXPECT_EQ(result.code(), 0u);
  }
}

}  // namespace
