// A symbolic link that the restore itself made earlier in the stream never carries a later item
// out of the destination: not as a folder on the way, not for a hard link, not for new folders.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "ObjectFixture.h"

namespace {

class ContainmentTest : public ObjectFixture {};

TEST_F(ContainmentTest, ItemsThroughALinkTheRestoreMadeAreRefused) {
  const std::string outside = env.path("outside");
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  // An earlier item of the stream: a link to a folder outside the destination.
  ASSERT_EQ(KyRestoreFs::symlink(outside.c_str(), (dest + "/planted").c_str()), 0);
  QXFileHeader first = fileHeader(5);
  first.h_nlink = 2;
  first.h_inodeLow = 900;
  ASSERT_TRUE(restore(dest + "/inside", first, {bytes("first")}).restored());

  struct Row {
    const char* what;
    std::string path;
    QXFileHeader header;
  } rows[] = {
      {"a file in the linked folder", dest + "/planted/evil", fileHeader(4)},
      {"a file in a new folder below it", dest + "/planted/new/evil", fileHeader(4)},
      {"a hard link into it", dest + "/planted/link", first},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Outcome out = restore(row.path, row.header, {bytes("evil")});
    EXPECT_EQ(out.opened, 0);
    EXPECT_EQ(out.code, 0x17000017u);
  }
  EXPECT_NE(::access((outside + "/evil").c_str(), F_OK), 0);
  EXPECT_NE(::access((outside + "/new").c_str(), F_OK), 0);
  EXPECT_NE(::access((outside + "/link").c_str(), F_OK), 0);
}

}  // namespace
