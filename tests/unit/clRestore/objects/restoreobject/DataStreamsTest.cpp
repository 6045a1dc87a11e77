// How a chunk is split into an item's streams: the data fork of a Mac item with its resource
// fork and attribute block, and the extent of a file written at its offset without touching the
// file's owner or mode.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "ObjectFixture.h"

namespace {

class DataStreamsTest : public ObjectFixture {};

TEST_F(DataStreamsTest, AMacItemKeepsOnlyItsDataForkInTheFile) {
  struct Row {
    const char* what;
    size_t chunk;  // bytes handed over in one chunk
    bool taken;
  } rows[] = {
      {"data fork 10, resource fork 5, attribute block 92", 107, true},
      {"one byte more than the three streams", 108, false},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    QXFileHeader h = fileHeader(107);
    h.h_hfs[0] = 1;   // from an HFS source (header version 0: the first byte counts)
    h.h_offset = 10;  // the data fork's size
    std::string chunk(row.chunk, 'r');
    std::memset(&chunk[0], 'd', 10);
    const std::string path = dest + "/mac" + std::to_string(n++);
    const Outcome out = restore(path, h, {bytes(chunk)});
    EXPECT_EQ(out.wrote == 1, row.taken);
    if (row.taken) {
      EXPECT_TRUE(out.restored());
      EXPECT_EQ(KyTestEnv::readFile(path), std::string(10, 'd'));
    } else {
      EXPECT_EQ(out.code, 0x17000012u);
    }
  }
}

TEST_F(DataStreamsTest, AnExtentLandsAtItsOffsetAndLeavesTheFilesOwnerAndMode) {
  const std::string file = dest + "/container";
  env.writeFile(file, std::string(16, '.'));
  ASSERT_EQ(::chmod(file.c_str(), 0604), 0);
  QXFileHeader h = fileHeader(4, 0100777);
  h.h_flags = 0x4000;  // an extent item
  h.h_offset = 8;      // where its data starts in the file
  h.h_uid = 4321;
  factory->m_fileName = dest + "/container.extent";
  factory->m_fileNameA = factory->m_fileName;
  factory->beginItemResult();
  FsRestoreFile item(&h, factory.get());
  item.setTranslatedPathForExtentRestore(file);
  ASSERT_EQ(item.openObject(), 1);
  ASSERT_EQ(item.writeData(const_cast<char*>("EXTN"), 4), 1);
  ASSERT_EQ(item.closeObject(), 1);
  EXPECT_EQ(KyTestEnv::readFile(file), std::string(8, '.') + "EXTN" + std::string(4, '.'));
  const struct stat st = lstatOf(file);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(lstatOf(dest + "/container.extent").st_mode, 0u);
}

}  // namespace
