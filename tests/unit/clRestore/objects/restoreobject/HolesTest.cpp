// Data and holes reaching the disk: zero runs at and just under the minimum hole size, holes
// seen through SEEK_HOLE/SEEK_DATA and allocated blocks, a trailing hole giving the full size,
// a byte-range window, and holes restored flat when hole punching is off.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "ObjectFixture.h"

namespace {

constexpr int kMinHole = 8192;  // two blocks of the test file system, so a hole is observable
constexpr int kBlock = 4096;

// SEEK_HOLE / SEEK_DATA answers of a file.
struct Layout {
  off_t firstHole;      // SEEK_HOLE from 0
  off_t dataAfter;      // SEEK_DATA from firstHole (-1 when only a hole follows)
  off_t size;           // st_size
  long long allocated;  // st_blocks * 512
};

// Opens the file read-only, so looking never changes it. When the open fails all four fields stay
// -1, which no expected size or allocation matches, so the test fails instead of passing on stale
// values.
Layout layoutOf(const std::string& path) {
  Layout l{-1, -1, -1, -1};
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return l;
  struct stat st;
  ::fstat(fd, &st);
  l.size = st.st_size;
  // st_blocks counts units of 512 bytes whatever the block size of the file system is.
  l.allocated = static_cast<long long>(st.st_blocks) * 512;
  // The end of a file counts as a hole, so a file without real holes answers with its own size
  // here, not with -1.
  l.firstHole = ::lseek(fd, 0, SEEK_HOLE);
  // At the end of the file there is no data left to seek to, so dataAfter keeps its -1. It is also
  // -1 when the hole found runs to the end, because SEEK_DATA then fails.
  if (l.firstHole >= 0 && l.firstHole < st.st_size)
    l.dataAfter = ::lseek(fd, l.firstHole, SEEK_DATA);
  ::close(fd);
  return l;
}

std::string filled(size_t n, char c = 'x') { return std::string(n, c); }
std::string zeros(size_t n) { return std::string(n, '\0'); }

class HolesTest : public ObjectFixture {
 protected:
  // The hole settings are static and some tests change them, so they are set again before each
  // test.
  void SetUp() override {
    ObjectFixture::SetUp();
    FsRestoreUnixObject::createHoles(1);
    FsRestoreUnixObject::setMinHoleSize(kMinHole);
  }
};

TEST_F(HolesTest, ZeroRunsInDataBecomeHolesFromTheMinimumSizeOn) {
  // First row: 4096 data bytes and 8192 zeros put the hole at 4096 and the next data at 12288. The
  // second row drops one zero and adds one data byte, so its size is 16384 as well and only the
  // run length differs.
  struct Row {
    const char* what;
    std::string chunk;
    off_t firstHole;  // -1: the file has no hole before its end
    off_t dataAfter;
  } rows[] = {
      {"a run of the minimum size is a hole", filled(kBlock) + zeros(kMinHole) + filled(kBlock),
       kBlock, kBlock + kMinHole},
      {"a run one byte shorter is written",
       filled(kBlock) + zeros(kMinHole - 1) + filled(kBlock + 1), -1, -1},
      {"a longer run is one hole",
       filled(kBlock) + zeros(std::size_t{4} * kMinHole) + filled(kBlock), kBlock,
       kBlock + 4 * kMinHole},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string path = dest + "/f" + std::to_string(n++);
    const Outcome out = restore(path, fileHeader(row.chunk.size()), {bytes(row.chunk)});
    ASSERT_TRUE(out.restored()) << std::hex << out.code;
    // Holes read back as zeros, so the content must match whether or not the run was punched; only
    // the layout checks below tell the two apart.
    EXPECT_EQ(KyTestEnv::readFile(path), row.chunk);
    const Layout l = layoutOf(path);
    EXPECT_EQ(l.size, static_cast<off_t>(row.chunk.size()));
    if (row.firstHole < 0) {
      EXPECT_EQ(l.firstHole, l.size);
      EXPECT_GE(l.allocated, static_cast<long long>(row.chunk.size()));
    } else {
      EXPECT_EQ(l.firstHole, row.firstHole);
      EXPECT_EQ(l.dataAfter, row.dataAfter);
      EXPECT_LT(l.allocated, static_cast<long long>(row.chunk.size()));
    }
  }
}

TEST_F(HolesTest, ATrailingHoleGivesTheFullSize) {
  struct Row {
    const char* what;
    std::vector<Step> steps;
    off_t size;
    // The last row passes the length 7, since a string built from the bare literal would end at
    // its first zero byte.
    std::string head;  // what the file starts with
  } rows[] = {
      {"zeros at the end of the data",
       {bytes(filled(kBlock) + zeros(std::size_t{4} * kMinHole))},
       kBlock + 4 * kMinHole,
       filled(kBlock)},
      {"a hole record at the end",
       {bytes(filled(kBlock)), gap(1 << 20)},
       kBlock + (1 << 20),
       filled(kBlock)},
      {"a hole record between data",
       {bytes("ab"), gap(3), bytes("cd")},
       7,
       std::string("ab\0\0\0cd", 7)},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string path = dest + "/t" + std::to_string(n++);
    const Outcome out =
        restore(path, fileHeader(static_cast<unsigned long long>(row.size)), row.steps);
    ASSERT_TRUE(out.restored()) << std::hex << out.code;
    const Layout l = layoutOf(path);
    EXPECT_EQ(l.size, row.size);
    const std::string content = KyTestEnv::readFile(path);
    EXPECT_EQ(content.substr(0, row.head.size()), row.head);
    // Everything behind the head must be zero. In the last row the head is the whole file, so the
    // search starts at the end and finds nothing.
    EXPECT_EQ(content.find_first_not_of('\0', row.head.size()), std::string::npos);
    // Holds for the 36864-byte and 1052672-byte rows. The 7-byte file is smaller than one block
    // and has no hole to observe.
    if (row.size > 2L * kMinHole) {
      EXPECT_EQ(l.firstHole, kBlock);
      EXPECT_EQ(l.dataAfter, -1);  // nothing but the hole after the data
      EXPECT_LE(l.allocated, 2LL * kBlock);
    }
  }
}

TEST_F(HolesTest, HolesAreWrittenFlatWhenPunchingIsOffOrTheItemForbidsThem) {
  // The run of 32768 zeros is well above the minimum, so only the row's setting can keep it from
  // becoming a hole.
  const std::string chunk = filled(kBlock) + zeros(std::size_t{4} * kMinHole) + filled(kBlock);
  struct Row {
    const char* what;
    int createHoles;
    // The second row leaves punching on, so bit 63 alone has to keep the file flat.
    unsigned long long attributes;
  } rows[] = {
      {"hole punching off", 0, 0},
      {"the item's no-holes bit", 1, 1ULL << 63},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FsRestoreUnixObject::createHoles(row.createHoles);
    QXFileHeader h = fileHeader(chunk.size());
    h.h_attributes = row.attributes;
    const std::string path = dest + "/flat" + std::to_string(n++);
    ASSERT_TRUE(restore(path, h, {bytes(chunk)}).restored());
    const Layout l = layoutOf(path);
    EXPECT_EQ(l.firstHole, l.size);
    EXPECT_GE(l.allocated, static_cast<long long>(chunk.size()));
    EXPECT_EQ(KyTestEnv::readFile(path), chunk);
  }
}

TEST_F(HolesTest, OnlyTheByteRangeWindowIsWritten) {
  std::string chunk;
  // The repeating alphabet makes a shifted window visible: offset 100 holds 'W' and offset 150
  // holds 'U'.
  for (int i = 0; i < 200; ++i) chunk += static_cast<char>('A' + i % 26);
  struct Row {
    const char* what;
    // The end is exclusive, so 100 to 150 gives 50 bytes, and -1 means no upper limit.
    long long start, end;
    std::string written;
  } rows[] = {
      {"bytes 100 to 149", 100, 150, chunk.substr(100, 50)},
      {"a window after the chunk", 300, 0, ""},
      {"from 150 to the end", 150, -1, chunk.substr(150)},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FsRestoreUnixObject::createHoles(0);
    const std::string path = dest + "/range" + std::to_string(n++);
    fileRange = fileRange_t(row.start, row.end);
    ASSERT_TRUE(restore(path, fileHeader(chunk.size()), {bytes(chunk)}).restored());
    // The window lands at the start of the file, with no gap for the bytes skipped before it.
    EXPECT_EQ(KyTestEnv::readFile(path), row.written);
    // All 200 bytes of the chunk count as passed, even in the row that writes nothing.
    EXPECT_EQ(fileRange.passed, 200);
  }
}

TEST(HoleScanners, LeadingRunsAreCountedExactly) {
  // The alignment makes each row's offset alone decide whether a scan starts on a word boundary.
  alignas(8) char buffer[64];
  struct Row {
    const char* what;
    int offset;  // start in the aligned buffer
    int length;
    const char* bytes;  // 'x' non-zero, '0' zero
    // Both scanners see the same bytes, so the one whose kind does not come first returns 0. Data
    // is counted by whole 8-byte words when aligned: nine 'x' and fifteen zeros give 16, as the
    // second word still holds one non-zero byte.
    long hole, data;
  } rows[] = {
      {"13 zero bytes", 0, 13, "0000000000000", 13, 0},
      {"13 non-zero bytes, aligned", 0, 13, "xxxxxxxxxxxxx", 0,
       8},  // a trailing part word not counted
      {"unaligned zeros then data", 3, 12, "00000000000x", 11, 0},
      {"data up to an all-zero word", 0, 24, "xxxxxxxx0000000000000000", 0, 8},
      {"a word with one non-zero byte is data", 0, 24, "xxxxxxxxx000000000000000", 0, 16},
      {"data with zero bytes inside words", 0, 16, "x0x0x0x0x0x0x0x0", 0, 16},
      {"unaligned data stops at its first zero byte", 1, 8, "xx0xxxxx", 0, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    for (int i = 0; i < row.length; ++i) buffer[row.offset + i] = row.bytes[i] == 'x' ? 'x' : 0;
    EXPECT_EQ(FsRestoreUnixObject::find_hole(buffer + row.offset, row.length), row.hole);
    EXPECT_EQ(FsRestoreUnixObject::find_data(buffer + row.offset, row.length), row.data);
  }
}

}  // namespace
