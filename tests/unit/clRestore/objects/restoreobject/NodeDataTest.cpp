// Data that comes with special files: a device takes it in whole blocks of its own size, a FIFO
// never takes any (the restore must not wait for a reader of it).
#include <sys/sysmacros.h>

#include <memory>
#include <vector>

#include "FclRestore.h"
#include "FclRestoreCodes.h"
#include "FsRestoreNodeObject.h"
#include "ObjectFixture.h"

namespace {

// A special-file object that records the writes its buffer hands on, instead of writing them.
class RecordingSpecial : public FsRestoreSpecial {
 public:
  using FsRestoreSpecial::FsRestoreSpecial;
  int _writeData(KYHANDLE&, const char*, void*, int length) override {
    writes.push_back(length);
    return length;
  }
  std::vector<int> writes;
};

class SpecialDataTest : public ObjectFixture {
 protected:
  void SetUp() override {
    ObjectFixture::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (device nodes)";
  }
  void TearDown() override {
    factory.reset();  // before the session it points to
    session.reset();
    ObjectFixture::TearDown();
  }
  // A database restore's factory (device data written into the nodes, which may be made) with
  // the restore options `options`, for a session of its own.
  void useDatabaseFactory(unsigned long options) {
    env.setSetting("FileSystemAgent", "nCreateRawDeviceOnRestore", "1");
    factory.reset();
    session.reset(new FclRestore());
    session->restoreDataInRawDev = 1;
    FSRSrcPath* table = static_cast<FSRSrcPath*>(std::calloc(1, sizeof(FSRSrcPath)));
    table[0].path = ::strdup("/src");
    char noDestination[] = "";
    factory.reset(
        new FsRestoreUnixObjectsFactory(nullptr, table, 1, noDestination, options, session.get()));
  }
  std::unique_ptr<FclRestore> session;
};

TEST_F(SpecialDataTest, DeviceDataGoesInWholeBlocksAndTheRestAtClose) {
  const std::string node = dest + "/device";
  ASSERT_EQ(::mknod(node.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  if (lstatOf(node).st_blksize != 4096) GTEST_SKIP() << "the node's block size is not 4096";
  QXFileHeader h = fileHeader(100000, S_IFCHR | 0600, 4000000000ULL);  // newer than the node
  h.h_rdev = makedev(1, 3);
  factory->m_fileName = factory->m_fileNameA = node;
  RecordingSpecial item(&h, factory.get());
  ASSERT_EQ(item.openObject(), 1);
  std::string data(100000, 'd');
  ASSERT_EQ(item.writeData(&data[0], static_cast<int>(data.size())), 1);
  // The 64 KiB buffer fills and goes whole; then the whole blocks of what is left.
  EXPECT_EQ(item.writes, (std::vector<int>{65536, 32768}));
  EXPECT_EQ(item.dataInBuffer(), 1696);
  ASSERT_EQ(item.closeObject(), 1);
  EXPECT_EQ(item.writes, (std::vector<int>{65536, 32768, 1696}));
}

TEST_F(SpecialDataTest, AFifoWithDataDoesNotHoldTheRestoreUp) {
  // A database restore writes device data into the nodes; a FIFO made there takes none.
  useDatabaseFactory(0);
  const std::string fifo = dest + "/fifo";
  QXFileHeader h = fileHeader(4, S_IFIFO | 0640);
  factory->m_fileName = factory->m_fileNameA = fifo;
  FsRestoreSpecial item(&h, factory.get());
  ASSERT_EQ(item.openObject(), 1);
  char data[] = "data";
  EXPECT_EQ(item.writeData(data, 4), 1);
  EXPECT_EQ(item.closeObject(), 1);
  EXPECT_TRUE(S_ISFIFO(lstatOf(fifo).st_mode));
}

TEST_F(SpecialDataTest, ANodeTheItemMakesTakesTheDataAndTheFileAtItsNameIsNeverWritten) {
  // Nodes may be made; a hard link to another file of the destination stands at the name.
  useDatabaseFactory(kOptOverwrite);
  const std::string keep = dest + "/keep";
  const std::string node = dest + "/device";
  env.writeFile(keep, "kept");
  ASSERT_EQ(::link(keep.c_str(), node.c_str()), 0);
  QXFileHeader h = fileHeader(4, S_IFCHR | 0600, 4000000000ULL);
  h.h_rdev = makedev(1, 3);
  factory->m_fileName = factory->m_fileNameA = node;
  FsRestoreSpecial item(&h, factory.get());
  ASSERT_EQ(item.openObject(), 1);
  char data[] = "data";
  ASSERT_EQ(item.writeData(data, 4), 1);
  ASSERT_EQ(item.closeObject(), 1);
  EXPECT_EQ(factory->getErrCode(), 0u);
  // The data went into the new node (the null device), not through the old name.
  EXPECT_EQ(KyTestEnv::readFile(keep), "kept");
  EXPECT_EQ(lstatOf(keep).st_nlink, 1u);
  const struct stat made = lstatOf(node);
  EXPECT_TRUE(S_ISCHR(made.st_mode));
  EXPECT_EQ(made.st_rdev, makedev(1, 3));
}

}  // namespace
