// How a chunk is split into an item's streams: the data fork of a Mac item with its resource
// fork and attribute block, and the extent of a file written at its offset into the container
// file its item made, without touching that file's owner or mode or what stands at its name.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "FclRestore.h"
#include "ObjectFixture.h"
#include "fs/KyItemEntry.h"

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

TEST_F(DataStreamsTest, AnExtentLandsAtItsOffsetInItsContainerFileNeverAtTheName) {
  // What stands at the container's name before its end is never written (it may not be the
  // restore's: a planted hard link, say).
  const std::string file = dest + "/container";
  env.writeFile(file, std::string(16, '#'));
  // The container file its item made, kept by the session until its last extent.
  std::unique_ptr<FclRestore> session(new FclRestore());
  factory->m_owner = session.get();
  auto container = std::make_shared<KyItemEntry>();
  KyItemEntry::Spec spec;
  spec.mode = 0604;
  ASSERT_EQ(container->create(file, spec), 0) << container->lastError();
  ASSERT_EQ(::pwrite(container->fd(), std::string(16, '.').data(), 16, 0), 16);
  session->keepExtentContainer(file, container);

  QXFileHeader h = fileHeader(4, 0100777);
  h.h_flags = 0x4000;  // an extent item
  h.h_offset = 8;      // where its data starts in the file
  h.h_uid = 4321;
  // Each extent takes its offset from the start of the file (two in a row).
  for (int n = 0; n < 2; ++n) {
    factory->m_fileName = dest + "/container.extent";
    factory->m_fileNameA = factory->m_fileName;
    factory->beginItemResult();
    FsRestoreFile item(&h, factory.get());
    item.setTranslatedPathForExtentRestore(file);
    ASSERT_EQ(item.openObject(), 1);
    ASSERT_EQ(item.writeData(const_cast<char*>("EXTN"), 4), 1);
    ASSERT_EQ(item.closeObject(), 1);
  }
  char got[17] = {};
  ASSERT_EQ(::pread(container->fd(), got, 16, 0), 16);
  EXPECT_EQ(std::string(got, 16), std::string(8, '.') + "EXTN" + std::string(4, '.'));
  struct stat st {};
  ASSERT_EQ(::fstat(container->fd(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(KyTestEnv::readFile(file), std::string(16, '#'));
  EXPECT_EQ(lstatOf(dest + "/container.extent").st_mode, 0u);

  // Without its container file's entry an extent fails and writes nothing.
  session->takeExtentContainer(file)->abandon();
  factory->beginItemResult();
  FsRestoreFile orphan(&h, factory.get());
  orphan.setTranslatedPathForExtentRestore(file);
  EXPECT_EQ(orphan.openObject(), 0);
  EXPECT_EQ(KyTestEnv::readFile(file), std::string(16, '#'));
  factory.reset();  // before the session it points to
}

}  // namespace
