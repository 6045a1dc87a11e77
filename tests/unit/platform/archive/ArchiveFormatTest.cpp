// The byte-level formats: buffer headers, CRC-32C, the item header's byte order, and the
// results store's files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "KyTestEnv.h"
#include "PipelineBuffer.h"
#include "QXFileHeader.h"
#include "archive/QXFileHeaderByteOrder.h"
#include "archive/StoreResults.h"

namespace {

TEST(Crc32c, KnownValuesAndChaining) {
  EXPECT_EQ(0u, Crc32c("", 0));
  EXPECT_EQ(0xE3069283u, Crc32c("123456789", 9));
  // 32 bytes of zeros, from the iSCSI test vectors.
  const std::vector<unsigned char> zeros(32, 0);
  EXPECT_EQ(0x8A9136AAu, Crc32c(zeros.data(), zeros.size()));
  std::string text(100000, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7 + 3);
  const uint32_t whole = Crc32c(text.data(), text.size());
  EXPECT_EQ(whole, Crc32c(text.data() + 777, text.size() - 777, Crc32c(text.data(), 777)));
  // The table path agrees with whatever path the processor took.
  EXPECT_EQ(whole, ~pipeline_detail::Crc32cSoftware(
                       ~0u, reinterpret_cast<const unsigned char*>(text.data()), text.size()));
  // Short runs go by rounds of four words, then words, then a half, a quarter and a byte: every
  // length through two rounds, from an even and an odd start, agrees with the table path.
  for (std::size_t length = 0; length <= 72; ++length) {
    for (std::size_t start : {0, 1}) {
      SCOPED_TRACE(std::to_string(length) + " short bytes from " + std::to_string(start));
      const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + start;
      EXPECT_EQ(~pipeline_detail::Crc32cSoftware(~0u, p, length), Crc32c(p, length));
    }
  }
  // Long runs are checked in three streams that are joined: every length around the streams'
  // rounds, from odd starts and chained from an earlier result, agrees with the table path.
  std::string big((1 << 20) + 100, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::size_t block = pipeline_detail::kCrc32cStreamBlock;
  for (std::size_t length :
       {3 * block - 1, 3 * block, 3 * block + 1, 6 * block + 8, std::size_t{1} << 20}) {
    for (std::size_t start : {0, 3}) {
      SCOPED_TRACE(std::to_string(length) + " bytes from " + std::to_string(start));
      const auto* p = reinterpret_cast<const unsigned char*>(big.data()) + start;
      EXPECT_EQ(~pipeline_detail::Crc32cSoftware(~0u, p, length), Crc32c(p, length));
      const uint32_t head = Crc32c(p, 5);
      EXPECT_EQ(Crc32c(p, length + 5), Crc32c(p + 5, length, head));
    }
  }
}

TEST(PipelineBufferHeader, EncodesTheFixedLayoutAndRefusesDamage) {
  unsigned char b[PL_BUFFER_HEADER_SIZE];
  EncodePipelineBufferHeader(PL_FS_HDR, 0x0102030405060708ull, "abc", 3, b);
  EXPECT_EQ(0, std::memcmp(b, "KYPL", 4));
  EXPECT_EQ(static_cast<uint32_t>(PL_FS_HDR), PlGetU32(b + 4));
  EXPECT_EQ(0x0102030405060708ull, PlGetU64(b + 8));
  EXPECT_EQ(Crc32c("abc", 3), PlGetU32(b + 32));
  EXPECT_EQ(3u, PlGetU32(b + 36));
  EXPECT_EQ(3u, PlGetU32(b + PL_BUFFER_COMPRESSED_SIZE_OFFSET));
  for (std::size_t i : {16u, 31u, 44u, 95u}) EXPECT_EQ(0, b[i]);

  struct Case {
    std::size_t byte;  // byte changed
    unsigned char value;
    PipelineHeaderStatus expected;
  };
  const std::vector<Case> cases = {
      {0, 'k', PipelineHeaderStatus::BadMagic},
      {16, 1, PipelineHeaderStatus::BadReserved},
      {20, 1, PipelineHeaderStatus::BadReserved},
      {31, 0x80, PipelineHeaderStatus::BadReserved},
      {44, 1, PipelineHeaderStatus::BadReserved},
      {95, 1, PipelineHeaderStatus::BadReserved},
      {36, 0x7F, PipelineHeaderStatus::TooLarge},
      {40, 0x7F, PipelineHeaderStatus::Ok},  // the compressed size is not checked here
  };
  for (const Case& c : cases) {
    unsigned char d[PL_BUFFER_HEADER_SIZE];
    std::memcpy(d, b, sizeof d);
    d[c.byte] = c.value;
    PipelineBufferHeader h;
    EXPECT_EQ(c.expected, DecodePipelineBufferHeader(d, &h)) << "byte " << c.byte;
  }
}

TEST(PipelineBufferPayloads, ReadErrorSlotsAndProbeReply) {
  PipelineReadError e;
  e.nodeNumLow = 1;
  e.reportWord = 2;
  e.afileWord3 = 3;
  e.afileWord4 = 4;
  e.archiveId = 5;
  e.offset = 0x1122334455667788ull;
  e.nodeNumHigh = 7;
  unsigned char p[PL_READ_ERR_SIZE];
  EncodeReadError(e, p);
  // Every 32-bit field sits in the first four bytes of its 8-byte slot.
  const unsigned char slot72[8] = {0, 0, 0, 7, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(p + 72, slot72, 8));
  EXPECT_EQ(5u, PlGetU32(p + 48));
  EXPECT_EQ(0x1122334455667788ull, PlGetU64(p + 56));
  PipelineReadError back = DecodeReadError(p);
  EXPECT_EQ(7u, back.nodeNumHigh);
  EXPECT_EQ(e.offset, back.offset);
  EXPECT_EQ(3u, back.afileWord3);

  unsigned char r[PL_PROBE_REPLY_SIZE];
  EncodeProbeReply(4096, PL_PROBE_REPLY_GRANT, r);
  EXPECT_EQ(4096u, PlGetU64(r));
  EXPECT_EQ(1u, PlGetU64(r + 8));
}

// The wire form of a header: every number big-endian.
std::vector<unsigned char> wireHeader(uint64_t mode, const unsigned char hfs[4], const char* name,
                                      std::size_t nameBytes) {
  std::vector<unsigned char> w(QX_FILE_HEADER_SIZE, 0);
  PlPutU32(w.data() + offsetof(QXFileHeader, h_version), 1);
  PlPutU32(w.data() + offsetof(QXFileHeader, h_nlink), 3);
  PlPutU64(w.data() + offsetof(QXFileHeader, h_mode), mode);
  PlPutU64(w.data() + offsetof(QXFileHeader, h_size), 0x0000000100000002ull);
  PlPutU32(w.data() + offsetof(QXFileHeader, h_inodeLow), 0xAABBCCDD);
  PlPutU32(w.data() + offsetof(QXFileHeader, h_osType), 25);
  std::memcpy(w.data() + offsetof(QXFileHeader, h_hfs), hfs, 4);
  std::memcpy(w.data() + QX_FILE_HEADER_NAME_OFFSET, name, nameBytes);
  return w;
}

TEST(QXFileHeaderByteOrder, ConvertsFromTheWire) {
  struct Case {
    const char* what;
    uint64_t mode;
    unsigned char hfs[4];
    std::string name;      // bytes placed in the name field
    std::string expected;  // name after conversion
  };
  const std::string full(1028, 'n');  // fills the field without a NUL
  const std::vector<Case> cases = {
      {"directory", 0x41ED, {0, 0, 0, 0}, std::string("/a/b\0junk", 9), "/a/b"},
      {"hfs bytes stay", 0x81A4, {1, 0, 0, 0}, "/mac", "/mac"},
      {"name without NUL", 0xA1FF, {0, 0, 0, 0}, full, std::string(1027, 'n')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<unsigned char> wire = wireHeader(c.mode, c.hfs, c.name.data(), c.name.size());
    // Straight out of a buffer: one byte past a natural alignment.
    std::vector<unsigned char> unaligned(wire.size() + 1);
    std::memcpy(unaligned.data() + 1, wire.data(), wire.size());
    QXFileHeader h;
    ASSERT_EQ(0, ConvertQXFileHeaderByteOrder(unaligned.data() + 1, &h));
    EXPECT_EQ(c.mode, h.h_mode);
    EXPECT_EQ(1u, h.h_version);
    EXPECT_EQ(3u, h.h_nlink);
    EXPECT_EQ(0x0000000100000002ull, h.h_size);
    EXPECT_EQ(0xAABBCCDDu, h.h_inodeLow);
    EXPECT_EQ(25u, h.h_osType);
    EXPECT_EQ(0, std::memcmp(h.h_hfs, c.hfs, 4));
    EXPECT_EQ(c.expected, std::string(h.h_filename));
    EXPECT_EQ('\0', h.h_filename[1027]);
    // Nothing of the source's junk after the NUL survives, and converting again is the same.
    for (std::size_t i = c.expected.size(); i < sizeof h.h_filename; ++i) {
      ASSERT_EQ('\0', h.h_filename[i]) << i;
    }
    QXFileHeader again;
    ASSERT_EQ(0, ConvertQXFileHeaderByteOrder(wire.data(), &again));
    EXPECT_EQ(0, std::memcmp(&h, &again, sizeof h));
  }
  EXPECT_EQ(-1, ConvertQXFileHeaderByteOrder(nullptr, nullptr));
}

TEST(QXFileHeaderByteOrder, VersionFixFillsAMissingNameLength) {
  QXFileHeader h;
  std::strcpy(h.h_filename, "/x/y");
  ASSERT_EQ(0, QXFileHeaderVersionFix(&h));
  EXPECT_EQ(5u, h.h_namelen);
  h.h_namelen = 40;  // a length that was given stays
  ASSERT_EQ(0, QXFileHeaderVersionFix(&h));
  EXPECT_EQ(40u, h.h_namelen);
  EXPECT_EQ(0x0102030405060708ull, ntohll(htonll(0x0102030405060708ull)));
  const unsigned char be[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint64_t raw;
  std::memcpy(&raw, be, 8);
  EXPECT_EQ(0x0102030405060708ull, ntohll(raw));
}

class StoreResultsTest : public KyTestEnvTest {};

TEST_F(StoreResultsTest, WritesTheJobsResultsFileInItsPrivateDirectory) {
  StoreResults store(2, 1234, true, nullptr);
  const std::string dir = store.getDirectory();
  EXPECT_EQ(env.jobResultsDir() + "/2/1234", dir);
  struct stat st;
  ASSERT_EQ(0, stat(dir.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);

  EXPECT_NE(0, store.putLine("before open", true));
  EXPECT_NE(0, store.openFile(RESULTS_FILE_BACKUP, true, false));
  ASSERT_EQ(0, store.openFile(RESULTS_FILE_RESTORE, true, false));
  EXPECT_EQ(0, store.putLine("BeginIndexedRestore pid:1", true));
  EXPECT_EQ(0, store.setRestoreStatusOnObject("/a/new\nline", 3, false));
  EXPECT_EQ(0, store.closeFile());
  EXPECT_NE(0, store.closeFile());
  EXPECT_EQ((std::vector<std::string>{"BeginIndexedRestore pid:1", "/a/new\\nline 3"}),
            KyTestEnv::readLines(dir + "/restore.out"));

  // Appending keeps the lines; a fresh open empties the file.
  ASSERT_EQ(0, store.openFile(RESULTS_FILE_RESTORE, false, true));
  EXPECT_EQ(0, store.putLine("EndIndexedRestore pid:1", false));
  EXPECT_EQ(0, store.closeFile());
  EXPECT_EQ(3u, KyTestEnv::readLines(dir + "/restore.out").size());
  std::string raw;
  EXPECT_EQ(0, store.openRaw(RESULTS_FILE_RESTORE, raw));
  EXPECT_EQ(dir + "/restore.out", raw);
}

TEST_F(StoreResultsTest, AResultsDirectoryThatIsNotADirectoryIsRefused) {
  env.writeFile(env.jobResultsDir() + "/5", "a file where the folder belongs");
  StoreResults store(5, 1, true, nullptr);
  EXPECT_EQ("", store.getDirectory());
  EXPECT_NE(0, store.openFile(RESULTS_FILE_RESTORE, true, false));
  std::string raw;
  EXPECT_NE(0, store.openRaw(RESULTS_FILE_RESTORE, raw));
}

}  // namespace
