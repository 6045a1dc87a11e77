// An item whose destination is far longer than one path call may be: its folders are made one
// component at a time and the file lands at its full length.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ObjectFixture.h"

namespace {

class LongPathTest : public ObjectFixture {};

// Reads the file at `parts` below `base`, walking one component at a time.
std::string readByWalk(const std::string& base, const std::vector<std::string>& parts,
                       std::vector<mode_t>& folderModes) {
  int dir = ::open(base.c_str(), O_PATH | O_DIRECTORY);
  for (size_t i = 0; dir >= 0 && i + 1 < parts.size(); ++i) {
    struct stat st;
    if (::fstatat(dir, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      folderModes.push_back(st.st_mode);
    }
    const int next = ::openat(dir, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
    ::close(dir);
    dir = next;
  }
  if (dir < 0) return "<no folder>";
  const int fd = ::openat(dir, parts.back().c_str(), O_RDONLY | O_NOFOLLOW);
  ::close(dir);
  if (fd < 0) return "<no file>";
  char buffer[64];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  return n < 0 ? "<unreadable>" : std::string(buffer, static_cast<size_t>(n));
}

TEST_F(LongPathTest, A2000BytePathIsRestoredAtItsFullLength) {
  std::vector<std::string> parts;
  std::string path = dest;
  while (path.size() < 2000) {
    parts.push_back(std::string(120, static_cast<char>('a' + parts.size() % 26)));
    path += "/" + parts.back();
  }
  parts.push_back("file.txt");
  path += "/file.txt";
  ASSERT_GE(path.size(), 2000u);

  const Outcome out = restore(path, fileHeader(5, 0100640), {bytes("deep!")});
  EXPECT_TRUE(out.restored()) << std::hex << out.code;
  std::vector<mode_t> folders;
  EXPECT_EQ(readByWalk(dest, parts, folders), "deep!");
  ASSERT_EQ(folders.size(), parts.size() - 1);
  for (mode_t mode : folders) {
    EXPECT_TRUE(S_ISDIR(mode));
    EXPECT_EQ(mode & 077, 0u);  // made for the restore only
  }
  // Owner and mode reached the long path too.
  struct stat st;
  ASSERT_EQ(KyRestoreFs::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_size, 5);
}

}  // namespace
