// Items whose header marks them as HSM stubs, and names that look like a sync restore's conflict
// names: without a stub object of the HSM layer (none on this machine) a stub is restored from
// its data like any file out of place, never left empty, and refused in place; outside a sync
// restore "kyconflict" is a plain name.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FclRestore.h"
#include "ObjectFixture.h"

namespace {

class StubItemsTest : public ObjectFixture {
 protected:
  void TearDown() override {
    factory.reset();  // before the session it points to
    session.reset();
    ObjectFixture::TearDown();
  }
  // A factory that belongs to a session, so the items work through the session's HSM context.
  void useSession(unsigned long options) {
    factory.reset();
    session.reset(new FclRestore());
    FSRSrcPath* table = static_cast<FSRSrcPath*>(std::calloc(1, sizeof(FSRSrcPath)));
    table[0].path = ::strdup("/src");
    char noDestination[] = "";
    factory.reset(
        new FsRestoreUnixObjectsFactory(nullptr, table, 1, noDestination, options, session.get()));
  }
  std::unique_ptr<FclRestore> session;
};

// Each row: what was at the item's name before, how the header marks the stub, and the data the
// stream carries. Out of place (a destination given) the file holds that data afterwards and the
// item is restored; in place the stub data would replace the live file's content, so the item is
// refused and what was there stays.
TEST_F(StubItemsTest, AStubWithoutAStubLayerIsRestoredFromItsDataOutOfPlaceOnly) {
  struct Row {
    const char* what;
    const char* before;  // content at the name before the restore (null: nothing)
    unsigned int flags;  // header flags (0x4: a stub)
    unsigned long long attributes;
    std::vector<Step> steps;
    std::string after;
  };
  const std::vector<Row> rows = {
      {"a stub by its flag over an older file",
       "old content",
       0x4,
       0,
       {bytes("stub data")},
       "stub data"},
      {"a stub by its attribute bit, nothing there",
       nullptr,
       0,
       1ULL << 57,
       {bytes("attr")},
       "attr"},
      {"a stub with a hole",
       "old",
       0x4,
       0,
       {bytes("ab"), gap(3), bytes("c")},
       std::string("ab\0\0\0c", 6)},
  };
  int n = 0;
  for (const bool inPlace : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.what) + (inPlace ? ", in place" : ", out of place"));
      useSession(inPlace ? 0x4 : 0x4 | 0x8);
      const std::string path = dest + "/stub" + std::to_string(n++);
      if (row.before) env.writeFile(path, row.before);
      QXFileHeader h = fileHeader(row.after.size(), 0100644, 4000000000ULL);
      h.h_flags = row.flags;
      h.h_attributes = row.attributes;
      const Outcome out = restore(path, h, row.steps);
      if (inPlace) {
        EXPECT_FALSE(out.restored());
        EXPECT_EQ(out.code, 0x17000072u);
        if (row.before) {
          EXPECT_EQ(KyTestEnv::readFile(path), row.before);
        } else {
          EXPECT_NE(::access(path.c_str(), F_OK), 0);
        }
        continue;
      }
      EXPECT_TRUE(out.restored()) << std::hex << out.code;
      EXPECT_EQ(out.code, 0u);
      EXPECT_EQ(KyTestEnv::readFile(path), row.after);
    }
  }
}

// Outside a sync restore a name holding "kyconflict" is restored like any other, in place or
// over an older file; the conflict rules are the sync restore's alone.
TEST_F(StubItemsTest, AConflictLikeNameIsPlainOutsideASyncRestore) {
  struct Row {
    const char* what;
    const char* name;
    const char* before;
  };
  const std::vector<Row> rows = {
      {"a new file", "/notes.kyconflict.txt", nullptr},
      {"over an older file", "/a.[m1].kyconflict", "old"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    useSession(0x4);
    const std::string path = dest + row.name;
    if (row.before) env.writeFile(path, row.before);
    const Outcome out = restore(path, fileHeader(4, 0100644, 4000000000ULL), {bytes("data")});
    EXPECT_TRUE(out.restored()) << std::hex << out.code;
    EXPECT_EQ(out.code, 0u);
    EXPECT_EQ(KyTestEnv::readFile(path), "data");
  }
}

}  // namespace
