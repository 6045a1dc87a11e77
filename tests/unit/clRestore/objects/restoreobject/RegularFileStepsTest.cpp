// The regular file's own steps on a real file system: the deny list, the folders made above a
// file, the Mac side file and Finder information, and the ufsdump rename.
#include <sys/xattr.h>

#include <cstdint>
#include <cstring>
#include <map>

#include "ObjectFixture.h"

namespace {

constexpr unsigned long kCodeSkippedProtected = 0x1700008C;
constexpr unsigned long kOptDestination = 0x8;

uint32_t be32(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// What the host's attribute hook was given, by attribute name.
std::map<std::string, std::string> g_hooked;
int recordAttribute(int, const char* name, const void* value, size_t size, uint32_t position, int) {
  std::string& kept = g_hooked[name];
  if (kept.size() < position + size) kept.resize(position + size);
  kept.replace(position, size, static_cast<const char*>(value), size);
  return 0;
}
int refuseAttribute(int, const char*, const void*, size_t, uint32_t, int) {
  errno = EIO;
  return -1;
}

class RegularFileStepsTest : public ObjectFixture {
 protected:
  void TearDown() override {
    _fsetxattr_func = nullptr;
    g_hooked.clear();
    ObjectFixture::TearDown();
  }
  // A Mac item: data fork, resource fork and the 92-byte attribute block in one stream.
  static QXFileHeader macHeader(size_t dataBytes, size_t forkBytes, uint32_t hfsWord = 1) {
    QXFileHeader h = fileHeader(dataBytes + forkBytes + KY_HFS_ATTR_BLOCK_SIZE);
    h.h_version = 1;
    std::memcpy(h.h_hfs, &hfsWord, sizeof hfsWord);
    h.h_offset = dataBytes;
    return h;
  }
  static std::string attributeBlock() {
    std::string block(KY_HFS_ATTR_BLOCK_SIZE, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i + 1);
    return block;
  }
};

TEST_F(RegularFileStepsTest, TheBackupsOwnDenyListFilesAreNeverRestored) {
  const struct {
    const char* path;
    bool refused;
  } cases[] = {
      {"/etc/ky_backup_denylist", true},      {"/etc//ky_backup_blacklist", true},
      {"//etc///ky_backup_denylist", true},   {"/tmp/ky_backup_denylist", false},
      {"/etc/ky_backup_denylist.old", false}, {"/etc/other_denylist", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(FsRestoreFile::isDenyListFile(c.path), c.refused);
  }
  // Refused items are skipped with their code, before anything is looked at or made.
  QXFileHeader h = fileHeader(2);
  Outcome out = restore("/etc/ky_backup_denylist", h, {bytes("ab")});
  EXPECT_EQ(out.opened, 0);
  EXPECT_EQ(out.code, kCodeSkippedProtected);
}

TEST_F(RegularFileStepsTest, FoldersMadeAboveASingleFileGetItsModeAndOwner) {
  // Out of place, source "/data/x/f": the restore makes data/ and data/x/ below the
  // destination; they get the file's mode with owner and group search added, and its owner.
  FSRSrcPath* table = static_cast<FSRSrcPath*>(std::calloc(1, sizeof(FSRSrcPath)));
  table[0].path = ::strdup("/data/x/f");
  std::string destination = dest;
  factory.reset(new FsRestoreUnixObjectsFactory(nullptr, table, 1, &destination[0], kOptDestination,
                                                nullptr));
  QXFileHeader h = fileHeader(2, 0100640);
  h.h_uid = 1234;
  h.h_gid = 4321;
  ASSERT_TRUE(restore(dest + "/data/x/f", h, {bytes("ab")}).restored());
  for (const std::string& folder : {dest + "/data", dest + "/data/x"}) {
    SCOPED_TRACE(folder);
    const struct stat st = lstatOf(folder);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 4321u);
  }
  EXPECT_EQ(lstatOf(dest).st_mode & 07777, 0755u) << "the destination was there before";
}

// The name the folder check is asked about is each file's own, whatever the file before had:
// a longer name that is not the source's comes first, then the source file itself.
TEST_F(RegularFileStepsTest, TheFolderCheckTakesEachFileByItsOwnName) {
  FSRSrcPath* table = static_cast<FSRSrcPath*>(std::calloc(1, sizeof(FSRSrcPath)));
  table[0].path = ::strdup("/data/x/f");
  std::string destination = dest;
  factory.reset(new FsRestoreUnixObjectsFactory(nullptr, table, 1, &destination[0], kOptDestination,
                                                nullptr));
  QXFileHeader other = fileHeader(2, 0100600);
  ASSERT_TRUE(restore(dest + "/data/x/" + std::string(200, 'g'), other, {bytes("ab")}).restored());
  QXFileHeader h = fileHeader(2, 0100640);
  h.h_uid = 1234;
  h.h_gid = 4321;
  ASSERT_TRUE(restore(dest + "/data/x/f", h, {bytes("ab")}).restored());
  for (const std::string& folder : {dest + "/data", dest + "/data/x"}) {
    SCOPED_TRACE(folder);
    const struct stat st = lstatOf(folder);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 4321u);
  }
}

TEST_F(RegularFileStepsTest, AMacItemGetsItsSideFileWithForkAndFinderInformation) {
  const struct {
    uint32_t hfsWord;
    uint32_t entries;
    uint32_t finderAt, forkAt, privateAt, length;
  } cases[] = {
      {1, 3, 62, 94, 1094, 1154}, {1 | 0x10, 2, 50, 82, 0, 1082},  // no private entry
  };
  const std::string block = attributeBlock();
  std::string fork(1000, '\0');
  for (size_t i = 0; i < fork.size(); ++i) fork[i] = static_cast<char>('a' + i % 26);
  fork.replace(900, 100, 100, '\0');  // a fork that ends in zeros keeps its length
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hfsWord);
    const std::string path = dest + "/mac" + std::to_string(n++);
    // The stream split at odd places: data, fork and block cross chunk boundaries.
    const std::string stream = "data!" + fork + block;
    ASSERT_TRUE(restore(path, macHeader(5, fork.size(), c.hfsWord),
                        {bytes(stream.substr(0, 3)), bytes(stream.substr(3, 700)),
                         bytes(stream.substr(703))})
                    .restored());
    EXPECT_EQ(KyTestEnv::readFile(path), "data!");
    const std::string side = KyTestEnv::readFile(dest + "/._mac" + std::to_string(n - 1));
    ASSERT_EQ(side.size(), c.length);
    EXPECT_EQ(be32(side, 0), 0x00051607u);
    EXPECT_EQ(be32(side, 4), 0x00020000u);
    EXPECT_EQ((static_cast<unsigned char>(side[24]) << 8) | static_cast<unsigned char>(side[25]),
              static_cast<int>(c.entries));
    EXPECT_EQ(be32(side, 26), 9u);
    EXPECT_EQ(be32(side, 30), c.finderAt);
    EXPECT_EQ(be32(side, 34), 32u);
    EXPECT_EQ(be32(side, 38), 2u);
    EXPECT_EQ(be32(side, 42), c.forkAt);
    EXPECT_EQ(be32(side, 46), 1000u);
    EXPECT_EQ(side.substr(c.finderAt, 32), block.substr(60, 32));
    EXPECT_EQ(side.substr(c.forkAt, 1000), fork);
    if (c.entries == 3) {
      EXPECT_EQ(be32(side, 50), 0x80000001u);
      EXPECT_EQ(be32(side, 54), c.privateAt);
      EXPECT_EQ(be32(side, 58), 60u);
      EXPECT_EQ(side.substr(c.privateAt, 60), block.substr(0, 60));
    }
    EXPECT_EQ(lstatOf(dest + "/._mac" + std::to_string(n - 1)).st_mtime, 1700000000);
  }
}

TEST_F(RegularFileStepsTest, TheHostsHookTakesForkAndFinderInformation) {
  const std::string block = attributeBlock();
  _fsetxattr_func = recordAttribute;
  ASSERT_TRUE(
      restore(dest + "/hooked", macHeader(2, 7), {bytes("dd" + std::string("forkfrk") + block)})
          .restored());
  EXPECT_EQ(g_hooked["com.apple.ResourceFork"], "forkfrk");
  EXPECT_EQ(g_hooked["com.apple.FinderInfo"], block.substr(60, 32));
  // The side file then holds the Finder information and the private entry only.
  const std::string side = KyTestEnv::readFile(dest + "/._hooked");
  ASSERT_EQ(side.size(), 26u + 24 + 32 + 60);
  EXPECT_EQ(be32(side, 38), 0x80000001u);

  // A hook that fails the Finder information fails the item, with the failed write as its cause
  // (the close's failure that follows does not replace it).
  _fsetxattr_func = refuseAttribute;
  Outcome out = restore(dest + "/refused", macHeader(2, 0), {bytes("dd" + block)});
  EXPECT_EQ(out.closed, 0);
  EXPECT_EQ(out.code, 0x17000012u);
}

TEST_F(RegularFileStepsTest, AUfsDumpFileMovesToTheFirstFreeNameWithOneEvent) {
  env.writeFile(dest + "/a.ufsdump", "old");
  env.writeFile(dest + "/a.ufsdump.1", "older");
  QXFileHeader h = fileHeader(3);
  h.h_flags = 0x1;
  ASSERT_TRUE(restore(dest + "/a", h, {bytes("new")}).restored());
  EXPECT_EQ(lstatOf(dest + "/a").st_mode, 0u);
  EXPECT_EQ(KyTestEnv::readFile(dest + "/a.ufsdump"), "old");
  EXPECT_EQ(KyTestEnv::readFile(dest + "/a.ufsdump.1"), "older");
  EXPECT_EQ(KyTestEnv::readFile(dest + "/a.ufsdump.2"), "new");
  EXPECT_EQ(lstatOf(dest + "/a.ufsdump.2").st_mtime, 1700000000);
  ASSERT_TRUE(restore(dest + "/b", h, {bytes("bbb")}).restored());
  EXPECT_EQ(KyTestEnv::readFile(dest + "/b.ufsdump"), "bbb");
  size_t events = 0;
  for (const std::string& line : KyTestEnv::readLines(env.eventJournalPath())) {
    if (line.find("0x18000030") != std::string::npos) ++events;
  }
  EXPECT_EQ(events, 1u) << "once per process";
}

}  // namespace
