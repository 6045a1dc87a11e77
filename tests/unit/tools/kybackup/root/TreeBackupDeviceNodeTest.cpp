// Device nodes and sockets in a tree (making device nodes needs root): header only, with the
// device number in h_rdev.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>

#include "ArchiveWriter.h"
#include "KyarcTestReader.h"
#include "TreeBackup.h"

using kybackup::ArchiveWriter;
using kybackup::CatalogueEntry;
using kybackup::TreeBackup;
using kybackup_test::ReadArchiveFile;
using kybackup_test::ReadBuffer;
using kybackup_test::TempDir;

namespace {

// Builds a folder holding a character node, a block node and a bound Unix socket, backs it up,
// then reads the archive buffer by buffer and checks each special item against a table by
// position. The writer has to finish before the archive is read. Without root the test is skipped,
// because mknod refuses device nodes to ordinary users.
TEST(TreeBackupDeviceNodeTest, DeviceNodesAndSocketsCarryHeadersOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make device nodes";
  TempDir tmp;
  std::string src = tmp.sub("src");
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  ASSERT_EQ(mknod((src + "/char").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  ASSERT_EQ(mknod((src + "/block").c_str(), S_IFBLK | 0600, makedev(7, 200)), 0);
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string socketPath = src + "/sock";
  // The strict comparison leaves room for the terminating zero that strcpy adds, so a long
  // temporary path fails here instead of overrunning sun_path.
  ASSERT_LT(socketPath.size(), sizeof addr.sun_path);
  strcpy(addr.sun_path, socketPath.c_str());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // bind has already created the socket's node in the folder, and closing the descriptor does not
  // remove it.
  close(s);

  std::string out = tmp.sub("out");
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  std::ostringstream diagnostics;
  {
    ArchiveWriter writer(out);
    TreeBackup backup(writer, diagnostics);
    EXPECT_EQ(backup.run(src).problems, 0u) << diagnostics.str();
    writer.finish();
  }
  std::string error;
  std::vector<ReadBuffer> buffers = ReadArchiveFile(out + "/1.kyarc", &error);
  ASSERT_EQ(error, "");
  struct Want {
    std::string name;
    uint64_t mode;
    uint32_t rdev;
  };
  // Rows stand in the order the archive must hold the items, since the loop pairs them by index:
  // row 1 is checked against buffers 6, 7 and 8.
  const std::vector<Want> wants = {
      {"/block", S_IFBLK | 0600, static_cast<uint32_t>(makedev(7, 200))},
      {"/char", S_IFCHR | 0600, static_cast<uint32_t>(makedev(1, 3))},
      {"/sock", S_IFSOCK, 0}};
  // The folder's item (3 buffers), then three items of pre-header, header, end of file.
  ASSERT_EQ(buffers.size(), 3u + 3 * wants.size());
  for (size_t i = 0; i < wants.size(); ++i) {
    SCOPED_TRACE(wants[i].name);
    const ReadBuffer& pre = buffers[3 + 3 * i];
    const ReadBuffer& hdr = buffers[4 + 3 * i];
    const ReadBuffer& eof = buffers[5 + 3 * i];
    EXPECT_EQ(pre.header.type, PL_FS_PREHDR);
    ASSERT_EQ(hdr.header.type, PL_FS_HDR);
    EXPECT_EQ(eof.header.type, PL_FS_EOF);
    const uint8_t* h = hdr.payload.data();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h + 132)), src + wants[i].name);
    // Only the type bits are compared, because the socket's permission bits depend on the umask.
    EXPECT_EQ(PlGetU64(h + 16) & S_IFMT, wants[i].mode & S_IFMT);
    EXPECT_EQ(PlGetU32(h + 112), wants[i].rdev);
    EXPECT_EQ(PlGetU64(h + 56), 0u);
  }
}

}  // namespace
