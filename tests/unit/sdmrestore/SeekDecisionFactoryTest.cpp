// Which decision a restore gets.
#include <memory>
#include <vector>

#include "DecisionFixture.h"
#include "FSRRecords.h"
#include "FclRestore.h"
#include "SeekDecisionBase.h"
#include "SeekDecisionFactoryObj.h"
#include "SeekDecisionUnixFS.h"

namespace {

// An option bit settles the type before the application type counts; 0 is the answer when neither
// matches.
TEST(SeekDecisionFactoryTest, TheTypeFollowsTheOptionsThenTheApplicationType) {
  struct Row {
    const char* what;
    unsigned long options;
    unsigned long appType;
    int type;
  };
  // Rows one and two set two bits each: 0x100100 gives 3, not 4, and 0x300 gives 4, not 5.
  // Application type 7 alone gives 7, so row three shows 0x200 beating it.
  const std::vector<Row> rows = {
      {"0x100000 wins over the index-cache bit", 0x100000 | 0x100, 7, 3},
      {"index cache wins over 0x200", 0x100 | 0x200, 7, 4},
      {"0x200 alone", 0x200, 7, 5},
      {"a Unix file-system backup set", 0, 7, 7},
      {"the Unix file-system agent (the controller's default)", 0x8, 29, 7},
      {"another Unix file-system agent type", 0, 134, 7},
      {"a database agent", 0x8, 22, 0},
      {"a Windows file-system agent", 0, 33, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    DecisionFactory factory(row.options);
    FclRestore session;
    session.m_initData = new FSRInitData();
    session.m_initData->appType = row.appType;
    EXPECT_EQ(SeekDecisionFactoryObj::selectType(&factory, &session), row.type);
  }
  DecisionFactory factory(0);
  FclRestore session;
  // Type 0 for a null argument still builds an object in allocateObj, not a null pointer.
  EXPECT_EQ(SeekDecisionFactoryObj::selectType(nullptr, &session), 0);
  EXPECT_EQ(SeekDecisionFactoryObj::selectType(&factory, nullptr), 0);
}

TEST(SeekDecisionFactoryTest, EachTypeBuildsItsDecisionOrNone) {
  for (int type : {0, 2, 3, 4, 5, 6}) {
    SCOPED_TRACE(type);
    std::unique_ptr<SeekDecisionBase> d(SeekDecisionFactoryObj::allocateObj(type));
    // Needed before the cast: dynamic_cast of a null pointer is also null, so a missing object
    // would pass the next check.
    ASSERT_TRUE(d);
    EXPECT_EQ(dynamic_cast<SeekDecisionUnixFS*>(d.get()), nullptr);
  }
  std::unique_ptr<SeekDecisionBase> unix(SeekDecisionFactoryObj::allocateObj(7));
  EXPECT_NE(dynamic_cast<SeekDecisionUnixFS*>(unix.get()), nullptr);
  // 1 lies between valid types yet builds nothing, just like 8 and -1 outside them.
  for (int type : {1, 8, -1}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(SeekDecisionFactoryObj::allocateObj(type), nullptr);
  }
}

}  // namespace
