// The archive-file writer: buffer headers, splitting at item boundaries, dropping a half-written
// item, the catalogue and the payload encoders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ArchiveWriter.h"
#include "Catalogue.h"
#include "KyarcTestReader.h"

using kybackup::ArchiveWriter;
using kybackup::ArchiveWriterError;
using kybackup::ArchiveWriterOptions;
using kybackup::CatalogueEntry;
using kybackup_test::ReadArchiveFile;
using kybackup_test::ReadBuffer;
using kybackup_test::TempDir;

namespace {

// Reads an archive file back and reports a read error as a non-fatal failure, so the caller still
// gets whatever buffers were read. Callers therefore check the buffer count before they index into
// the result.
std::vector<ReadBuffer> ReadOk(const std::string& path) {
  std::string error;
  std::vector<ReadBuffer> buffers = ReadArchiveFile(path, &error);
  EXPECT_EQ(error, "") << path;
  return buffers;
}

TEST(ArchiveWriterTest, BuffersCarryTypeOffsetCrcAndSizesBigEndian) {
  TempDir dir;
  {
    // The inner scope ends the writer before the file is read back. Three buffers are written:
    // "abc" takes bytes 0 to 98 (96 of header, 3 of payload), the end of file 99 to 194, and the
    // raw buffer 195 to 293.
    ArchiveWriter w(dir.path());
    w.appendBuffer(PL_DATA, "abc", 3);
    w.appendEof();
    // The CRC and the compressed size are handed in instead of being computed, which lets the test
    // store a checksum that does not match "xyz" and a compressed size that differs from the
    // length.
    w.appendRawBuffer(PL_DATA, "xyz", 3, 0xDEADBEEF, 2);
    w.finish();
  }
  std::string raw = kybackup_test::ReadWholeFile(dir.sub("1.kyarc"));
  // Three headers of 96 bytes and payloads of 3, 0 and 3 bytes make 294. No padding may appear
  // between buffers, or the fixed offsets below would no longer hold.
  ASSERT_EQ(raw.size(), 3 * 96u + 6);
  const unsigned char* b = reinterpret_cast<const unsigned char*>(raw.data());
  EXPECT_EQ(std::string(raw, 0, 4), "KYPL");
  EXPECT_EQ(PlGetU32(b + 4), 2u);                 // PL_DATA
  EXPECT_EQ(PlGetU64(b + 8), 0u);                 // offset of the first buffer
  EXPECT_EQ(PlGetU32(b + 32), Crc32c("abc", 3));  // CRC-32C of the payload
  EXPECT_EQ(PlGetU32(b + 36), 3u);                // payload length
  EXPECT_EQ(PlGetU32(b + 40), 3u);                // compressed size = length
  // These words of the header carry no value for a plain data buffer and must be written as zero.
  // Word 92 is the last one before the payload at 96.
  for (size_t i : {16u, 20u, 24u, 28u, 44u, 60u, 92u}) EXPECT_EQ(PlGetU32(b + i), 0u) << i;
  EXPECT_EQ(std::string(raw, 96, 3), "abc");
  // The second header starts right after the first payload, at 96 + 3 = 99, and its own offset
  // field must repeat that position.
  const unsigned char* eof = b + 99;
  EXPECT_EQ(PlGetU32(eof + 4), 130u);  // PL_FS_EOF
  EXPECT_EQ(PlGetU64(eof + 8), 99u);
  EXPECT_EQ(PlGetU32(eof + 36), 0u);
  std::vector<ReadBuffer> buffers = ReadOk(dir.sub("1.kyarc"));
  ASSERT_EQ(buffers.size(), 3u);
  EXPECT_TRUE(buffers[0].crcOk);
  // A wrong checksum is marked on its buffer and is not a read error: ReadOk has already required
  // an empty error text for this same file.
  EXPECT_TRUE(buffers[1].crcOk);
  EXPECT_FALSE(buffers[2].crcOk);  // the raw buffer kept its wrong CRC
  EXPECT_EQ(buffers[2].header.crc, 0xDEADBEEFu);
  EXPECT_EQ(buffers[2].header.compressedSize, 2u);
  EXPECT_EQ(buffers[2].header.offset, 195u);
}

// Items never straddle archive files: a seek to an item's catalogue offset finds the whole item.
TEST(ArchiveWriterTest, SplitsOnlyBetweenItemsAndCataloguesEachFirstBuffer) {
  TempDir dir;
  ArchiveWriterOptions options;
  // With this limit items 0 and 1 share file 7: they take 403 and 503 bytes, together 906. Item 2
  // needs 2303 and gets file 8 to itself. Item 3 (313) opens file 9, and item 4 (803) would bring
  // that to 1116, so it goes to file 10. Item 5 would make 1606 there and goes to file 11.
  options.maxArchiveBytes = 1000;
  options.firstArchiveFileId = 7;
  std::vector<size_t> sizes = {100, 200, 2000, 10, 500, 500};  // 2000: larger than the limit
  {
    ArchiveWriter w(dir.path(), options);
    for (size_t i = 0; i < sizes.size(); ++i) {
      std::string data(sizes[i], static_cast<char>('a' + i));
      std::string name = "/item" + std::to_string(i);
      // The last argument announces the bytes the whole item will take: three buffer headers
      // (pre-header, data, end of file), the 8 fixed bytes of the pre-header, the name with its
      // NUL, and the data. For item 0 that is 288 + 8 + 6 + 1 + 100 = 403. The split is decided
      // between items, so the size has to be known before the first buffer is written.
      w.beginItem(name, 0100644, data.size(), 3 * 96 + 8 + name.size() + 1 + data.size());
      w.appendPreHeader(0, 0, name);
      w.appendData(data.data(), data.size());
      w.appendEof();
      w.endItem();
    }
    w.finish();
    // Ids count up from firstArchiveFileId without gaps, and the list is still available after
    // finish().
    EXPECT_EQ(w.archiveFileIds(), (std::vector<uint32_t>{7, 8, 9, 10, 11}));
  }
  std::vector<CatalogueEntry> catalogue;
  std::string error;
  ASSERT_TRUE(kybackup::ReadCatalogue(dir.path(), catalogue, error)) << error;
  ASSERT_EQ(catalogue.size(), sizes.size());
  // Files: {item0,item1} {item2} {item3} {item4} {item5}: item3 follows an oversized file.
  std::vector<uint32_t> expectedIds = {7, 7, 8, 9, 10, 11};
  for (size_t i = 0; i < catalogue.size(); ++i) {
    const CatalogueEntry& e = catalogue[i];
    EXPECT_EQ(e.archiveFileId, expectedIds[i]) << i;
    EXPECT_EQ(e.path, "/item" + std::to_string(i));
    EXPECT_EQ(e.mode, 0100644u);
    EXPECT_EQ(e.size, sizes[i]);
    // The file is looked up through the catalogue entry alone, the way a restore of a single item
    // would find it.
    std::vector<ReadBuffer> buffers = ReadOk(dir.sub(std::to_string(e.archiveFileId) + ".kyarc"));
    size_t at = 0;
    while (at < buffers.size() && buffers[at].fileOffset != e.offset) ++at;
    // Fatal, because the lines below index with this position, which equals the buffer count when
    // the search found nothing.
    ASSERT_LT(at, buffers.size()) << "no buffer starts at the catalogue offset of item " << i;
    EXPECT_EQ(buffers[at].header.type, PL_FS_PREHDR);
    EXPECT_EQ(buffers[at].header.offset, e.offset);
    // The rest of the item follows in the same file, up to its end of file.
    uint64_t data = 0;
    // Starts behind the pre-header and adds up data buffers until another type appears, so the
    // check holds however many buffers the item's data was cut into.
    for (++at; at < buffers.size() && buffers[at].header.type == PL_DATA; ++at) {
      data += buffers[at].header.length;
    }
    // Running off the end here would mean that the item's end-of-file buffer is not in this file.
    ASSERT_LT(at, buffers.size());
    EXPECT_EQ(buffers[at].header.type, PL_FS_EOF);
    EXPECT_EQ(data, sizes[i]);
  }
  struct stat st;
  // File 8 is left out because it holds the 2000-byte item and has to exceed the limit. The others
  // take 906, 313, 803 and 803 bytes.
  for (uint32_t id : {7u, 9u, 10u, 11u}) {
    ASSERT_EQ(stat(dir.sub(std::to_string(id) + ".kyarc").c_str(), &st), 0);
    EXPECT_LE(st.st_size, 1000) << id;
  }
}

TEST(ArchiveWriterTest, AbortItemLeavesTheArchiveAsIfTheItemNeverStarted) {
  // Small items stay in memory, a large one has reached the file already; both must go.
  for (size_t abortedSize : {size_t(100), size_t(3) << 20}) {
    // A fresh folder for each round: both rounds write 1.kyarc, and the writer refuses a file that
    // already exists.
    TempDir dir;
    {
      ArchiveWriter w(dir.path());
      w.beginItem("/kept", 0100644, 4);
      w.appendData("keep", 4);
      w.appendEof();
      w.endItem();
      std::string big(abortedSize, 'x');
      w.beginItem("/dropped", 0100644, big.size());
      w.appendData(big.data(), big.size());
      // No end of file was appended for this item, so it is dropped half-written. The next item
      // must start where "/kept" ended.
      w.abortItem();
      w.beginItem("/after", 0100644, 5);
      w.appendData("after", 5);
      w.appendEof();
      w.endItem();
      w.finish();
      // Two items remain, each with a data buffer and an end of file: four headers (384) plus 4
      // and 5 payload bytes make 393. The aborted bytes must be taken off the running total as
      // well.
      EXPECT_EQ(w.totalBytes(), 4u * 96 + 9);
    }
    std::vector<ReadBuffer> buffers = ReadOk(dir.sub("1.kyarc"));
    ASSERT_EQ(buffers.size(), 4u) << abortedSize;
    // Buffers 0 and 1 are the data and end of file of "/kept", so index 2 is the first buffer of
    // "/after".
    EXPECT_EQ(std::string(buffers[2].payload.begin(), buffers[2].payload.end()), "after");
    // Two headers and the 4 bytes of "keep" put it at 196. An offset counted on from the dropped
    // item would be larger, and a seek by the catalogue would miss the item.
    EXPECT_EQ(buffers[2].header.offset, 2u * 96 + 4);
    std::vector<CatalogueEntry> catalogue;
    std::string error;
    ASSERT_TRUE(kybackup::ReadCatalogue(dir.path(), catalogue, error)) << error;
    // The dropped item must leave no catalogue line either, since that line would point into the
    // bytes of "/after".
    ASSERT_EQ(catalogue.size(), 2u);
    EXPECT_EQ(catalogue[1].path, "/after");
    EXPECT_EQ(catalogue[1].offset, 2u * 96 + 4);
  }
}

TEST(ArchiveWriterTest, NeverReplacesAnExistingArchiveFile) {
  TempDir dir;
  ASSERT_EQ(kybackup_test::RunProgram({"touch", dir.sub("1.kyarc")}), 0);
  // Constructed outside the try block: the constructor must succeed although 1.kyarc exists,
  // because the file is opened with the first buffer.
  ArchiveWriter w(dir.path());
  try {
    w.appendEof();
    FAIL() << "an existing archive file was opened";
  } catch (const ArchiveWriterError& e) {
    // The text is compared whole, so the message has to keep its form of call, path and system
    // error text.
    EXPECT_EQ(std::string(e.what()), "open(" + dir.sub("1.kyarc") + "): File exists");
  }
}

// Walks one writer through the wrong calls in order. The refused calls must leave its state alone:
// "/a" is still the open item after the second beginItem() and the early finish() have thrown, so
// the endItem() and finish() that follow succeed.
TEST(ArchiveWriterTest, MisuseOfItemsIsAnError) {
  TempDir dir;
  ArchiveWriter w(dir.path());
  EXPECT_THROW(w.endItem(), ArchiveWriterError);
  EXPECT_THROW(w.abortItem(), ArchiveWriterError);
  w.beginItem("/a", 0100644, 0);
  EXPECT_THROW(w.beginItem("/b", 0100644, 0), ArchiveWriterError);
  EXPECT_THROW(w.finish(), ArchiveWriterError);
  // An item without a single buffer may be ended.
  w.endItem();
  w.finish();
  // After finish() the writer accepts no further buffers.
  EXPECT_THROW(w.appendEof(), ArchiveWriterError);
}

TEST(ArchiveWriterTest, HolesAreSplitIntoU32Records) {
  TempDir dir;
  {
    ArchiveWriter w(dir.path());
    // One record holds its length in 32 bits, which cannot express 5 GiB, so the writer cuts the
    // hole into pieces of at most 2 GiB.
    w.appendHole(5ull << 30);  // 5 GiB: 2 + 2 + 1 GiB
    w.finish();
  }
  std::vector<ReadBuffer> buffers = ReadOk(dir.sub("1.kyarc"));
  ASSERT_EQ(buffers.size(), 3u);
  std::vector<uint32_t> sizes;
  for (const ReadBuffer& b : buffers) {
    EXPECT_EQ(b.header.type, PL_HOLE);
    ASSERT_EQ(b.payload.size(), 4u);
    // The payload of a hole buffer is its length as a 4-byte big-endian number, with no data
    // behind it.
    sizes.push_back(PlGetU32(b.payload.data()));
  }
  EXPECT_EQ(sizes, (std::vector<uint32_t>{0x80000000u, 0x80000000u, 0x40000000u}));
}

TEST(EncodersTest, FileHeaderIsNetworkOrderWithTheNameAt132) {
  QXFileHeader h;
  h.h_version = 1;
  // Most fields get different values, many with a different value in each byte, so that a swapped
  // field or a wrong byte order shows up in the comparisons below.
  h.h_nlink = 3;
  h.h_mode = 0x41ED;
  h.h_uid = 0x0102030405060708ull;
  h.h_size = 0x1122334455667788ull;
  h.h_offset = 4096;
  h.h_inodeHigh = 0xA;
  h.h_inodeLow = 0xB;
  h.h_hfs[0] = 1;
  h.h_atime = 0xCAFEBABE;
  h.h_osType = 25;
  strcpy(h.h_filename, "/a/b");
  // The length counts the terminating NUL: four characters and one more.
  h.h_namelen = 5;
  std::vector<uint8_t> wire = kybackup::EncodeFileHeader(h);
  // The name field starts at 132 and is 1028 bytes long, which gives 1160.
  ASSERT_EQ(wire.size(), 1160u);
  // The mode takes 8 bytes on the wire, so 0x41ED sits in the last two of them.
  const uint8_t mode[8] = {0, 0, 0, 0, 0, 0, 0x41, 0xED};
  EXPECT_EQ(memcmp(wire.data() + 16, mode, 8), 0);
  EXPECT_EQ(PlGetU32(wire.data() + 0), 1u);
  EXPECT_EQ(PlGetU32(wire.data() + 8), 3u);
  EXPECT_EQ(PlGetU32(wire.data() + 12), 5u);
  EXPECT_EQ(PlGetU64(wire.data() + 24), 0x0102030405060708ull);
  EXPECT_EQ(PlGetU64(wire.data() + 56), 0x1122334455667788ull);
  EXPECT_EQ(PlGetU64(wire.data() + 80), 4096u);
  // The two halves of the inode number are not neighbours on the wire: the high one is at 104, the
  // low one at 116.
  EXPECT_EQ(PlGetU32(wire.data() + 104), 0xAu);
  EXPECT_EQ(PlGetU32(wire.data() + 116), 0xBu);
  EXPECT_EQ(wire[120], 1);  // the HFS bytes are not swapped
  EXPECT_EQ(PlGetU32(wire.data() + 124), 0xCAFEBABEu);
  EXPECT_EQ(PlGetU32(wire.data() + 128), 25u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(wire.data() + 132)), "/a/b");
  // The last byte of the name field: what the short name leaves unused is sent as zeros.
  EXPECT_EQ(wire[1159], 0);

  memset(h.h_filename, 'n', sizeof h.h_filename);  // 1028 bytes without a NUL
  // A name that fills its field leaves no room for the terminator and is refused instead of being
  // cut short.
  EXPECT_THROW(kybackup::EncodeFileHeader(h), ArchiveWriterError);
}

TEST(EncodersTest, PreHeaderAndOptionalHeaderLayouts) {
  std::vector<uint8_t> pre = kybackup::EncodePreHeader(0x6, 9, "/x");
  // Two 32-bit numbers in network order, then the path with its NUL: 4 + 4 + 3 = 11 bytes.
  EXPECT_EQ(pre, (std::vector<uint8_t>{0, 0, 0, 6, 0, 0, 0, 9, '/', 'x', 0}));

  std::vector<uint8_t> opt = kybackup::EncodeOptHeader(
      {{kybackup::kOptAccessAcl, "", "u::rw-"}, {kybackup::kOptXattr, "user.k", "v"}});
  // The block is an 8-byte head followed by its entries. An entry has three 32-bit words (kind,
  // name length, value length), then the name and the value without terminators. Here that is 8 +
  // 18 + 19 = 45, and the whole header with its 16-byte prefix is 61.
  const size_t block = 8 + (12 + 6) + (12 + 6 + 1);
  ASSERT_EQ(opt.size(), 16 + block);
  // The length in the prefix counts the block alone, not the prefix itself.
  EXPECT_EQ(PlGetU32(opt.data()), block);  // prefix: block length, entry count, 8 zero bytes
  EXPECT_EQ(PlGetU32(opt.data() + 4), 2u);
  EXPECT_EQ(PlGetU64(opt.data() + 8), 0u);
  const uint8_t* p = opt.data() + 16;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 4), "KYOH");
  EXPECT_EQ(PlGetU32(p + 4), 1u);
  EXPECT_EQ(PlGetU32(p + 8), 1u);   // access ACL
  EXPECT_EQ(PlGetU32(p + 12), 0u);  // no name
  EXPECT_EQ(PlGetU32(p + 16), 6u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 20), 6), "u::rw-");
  // The second entry follows the first without padding, at 8 + 18 = 26, so its words are not
  // aligned to four bytes.
  EXPECT_EQ(PlGetU32(p + 26), 3u);  // extended attribute
  EXPECT_EQ(PlGetU32(p + 30), 6u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 34), 6), "user.k");
  EXPECT_EQ(PlGetU32(p + 40), 1u);
  // Offset 44 is the last byte of the 45-byte block.
  EXPECT_EQ(p[44], 'v');
}

// Optional headers cut into buffers join back to the one encoded block; index headers are cut
// between entries only, every part but the last flagged, and an entry longer than the limit is a
// part of its own.
TEST(ArchiveWriterTest, OptionalAndIndexHeadersSplitIntoParts) {
  TempDir dir;
  const std::vector<kybackup::OptHeaderEntry> entries = {
      {kybackup::kOptAccessAcl, "", "user::rw-\ngroup::r--\nother::r--"},
      {kybackup::kOptXattr, "user.k", std::string(100, 'v')}};
  const std::string longValue(300, 'p');
  {
    ArchiveWriter w(dir.path());
    // The encoded header is 185 bytes: the prefix of 16, the head of 8, and entries of 43 and 118.
    // With at most 50 bytes a buffer, that takes at least four buffers, and the cuts may fall
    // inside an entry.
    w.appendOptHeader(entries, 50);
    w.appendIndexHeader({{kybackup::kIdxOwner, "hdfs"},
                         {kybackup::kIdxGroup, "supergroup"},
                         {kybackup::kIdxLongPath, longValue}},
                        40);
    w.finish();
  }
  std::vector<ReadBuffer> buffers = ReadOk(dir.sub("1.kyarc"));
  // Despite its name this holds the 16-byte prefix too, which is cut into the buffers together
  // with the entries.
  const std::vector<uint8_t> block = kybackup::EncodeOptHeader(entries);
  std::vector<uint8_t> joined;
  std::vector<std::vector<uint8_t>> parts;
  for (const ReadBuffer& b : buffers) {
    // Sorts the payloads by buffer type: optional-header pieces are simply joined, while each
    // index-header buffer is kept apart because it must be readable by itself.
    if (b.header.type == PL_FS_OPT_HDR) {
      EXPECT_LE(b.payload.size(), 50u);
      joined.insert(joined.end(), b.payload.begin(), b.payload.end());
    } else {
      EXPECT_EQ(b.header.type, PL_FS_INDEX_HDR);
      parts.emplace_back(b.payload.begin(), b.payload.end());
    }
  }
  EXPECT_EQ(joined, block);
  // The part head (8), "hdfs" (12) and "supergroup" (18) make 38 bytes: one part; the long
  // path is a part of its own.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], kybackup::EncodeIndexHeader(
                          {{kybackup::kIdxOwner, "hdfs"}, {kybackup::kIdxGroup, "supergroup"}},
                          kybackup::kIndexMoreParts));
  // The long path makes a part of 8 + 8 + 300 = 316 bytes, far over the limit of 40. It is written
  // whole, and as the last part it carries no flag.
  EXPECT_EQ(parts[1], kybackup::EncodeIndexHeader({{kybackup::kIdxLongPath, longValue}}, 0));
  const std::vector<uint8_t>& first = parts[0];
  // The comparisons above use the encoder on both sides and would miss a change in its layout, so
  // the first part is also checked byte by byte: mark, flags, then kind, length and value of the
  // first entry.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(first.data()), 4), "IDX1");
  EXPECT_EQ(PlGetU32(first.data() + 4), kybackup::kIndexMoreParts);
  EXPECT_EQ(PlGetU32(first.data() + 8), kybackup::kIdxOwner);
  EXPECT_EQ(PlGetU32(first.data() + 12), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(first.data() + 16), 4), "hdfs");
}

TEST(CatalogueTest, LinesRoundTripWithEscapedNames) {
  struct Case {
    std::string path;     // as the item names it
    std::string escaped;  // as the line carries it
  };
  // Tab and line breaks would be taken for the end of a field or a line, and the backslash
  // introduces the escapes, so these are escaped. Other bytes, such as those of non-ASCII letters,
  // pass unchanged.
  const std::vector<Case> cases = {
      {"/plain", "/plain"},  {"/tab\there", "/tab\\there"},      {"/new\nline", "/new\\nline"},
      {"/cr\rx", "/cr\\rx"}, {"/back\\slash", "/back\\\\slash"}, {"/ünï cödé", "/ünï cödé"},
  };
  for (const Case& c : cases) {
    CatalogueEntry e;
    e.archiveFileId = 3;
    // Larger than 32 bits can hold, so an offset cut short on the way would be noticed.
    e.offset = 123456789012ull;
    e.mode = 0120777;
    e.size = 42;
    e.mtime = 1700000000;
    e.links = 2;
    e.path = c.path;
    std::string line = kybackup::FormatCatalogueLine(e);
    // The mode is written in octal with a leading zero, the other numbers in decimal. The line
    // comes without its newline, which is the caller's to add.
    EXPECT_EQ(line, "3\t123456789012\t0120777\t42\t1700000000\t2\t" + c.escaped);
    CatalogueEntry back;
    std::string error;
    // The parser accepts the newline at the end and must not make it part of the path.
    ASSERT_TRUE(kybackup::ParseCatalogueLine(line + "\n", back, error)) << error;
    EXPECT_EQ(back.path, c.path);
    EXPECT_EQ(back.archiveFileId, 3u);
    EXPECT_EQ(back.offset, 123456789012ull);
    EXPECT_EQ(back.mode, 0120777u);
    EXPECT_EQ(back.size, 42u);
    EXPECT_EQ(back.mtime, std::optional<int64_t>(1700000000));
    EXPECT_EQ(back.links, 2u);
  }
}

// A catalogue line and what its entry holds once read.
struct LineCase {
  std::string line;
  // Empty when the time is unknown, which is different from 0, the epoch itself.
  std::optional<int64_t> mtime;
  uint32_t links;
  std::string path;
};

// Catalogues written before the modification time and link count were recorded keep working;
// an unknown time survives a round trip as unknown, a time before 1970 as itself.
TEST(CatalogueTest, OlderLinesAndUnknownTimesRead) {
  // A line of five fields has neither time nor link count and reads as an unknown time and one
  // link. In a line of seven fields "-" stands for the unknown time, while "-86400" is a real time
  // one day before the epoch.
  const std::vector<LineCase> cases = {
      {"1\t96\t0100644\t5\t/old\\tname", std::nullopt, 1, "/old\tname"},
      {"1\t96\t0100644\t5\t-\t1\t/unknown", std::nullopt, 1, "/unknown"},
      {"1\t96\t0100644\t5\t-86400\t3\t/before-1970", int64_t{-86400}, 3, "/before-1970"},
      {"1\t96\t040755\t0\t0\t7\t/epoch", int64_t{0}, 7, "/epoch"},
  };
  for (const LineCase& c : cases) {
    CatalogueEntry e;
    std::string error;
    ASSERT_TRUE(kybackup::ParseCatalogueLine(c.line, e, error)) << c.line << ": " << error;
    EXPECT_EQ(e.mtime, c.mtime) << c.line;
    EXPECT_EQ(e.links, c.links) << c.line;
    EXPECT_EQ(e.path, c.path) << c.line;
    CatalogueEntry again;
    // Writes the entry out again and reads it back, so the unknown time must have a written form
    // that is not mistaken for 0.
    ASSERT_TRUE(kybackup::ParseCatalogueLine(kybackup::FormatCatalogueLine(e), again, error));
    EXPECT_EQ(again.mtime, c.mtime) << c.line;
    EXPECT_EQ(again.links, c.links) << c.line;
  }
}

// Numbers at the edges of their ranges, and leading zeros past the digits of the largest value.
TEST(CatalogueTest, NumbersAtTheirLimitsRead) {
  struct Case {
    std::string line;
    CatalogueEntry entry;  // what it reads as
  };
  auto entry = [](uint32_t id, uint64_t offset, uint32_t mode, uint64_t size,
                  std::optional<int64_t> mtime, uint32_t links) {
    CatalogueEntry e;
    e.archiveFileId = id;
    e.offset = offset;
    e.mode = mode;
    e.size = size;
    e.mtime = mtime;
    e.links = links;
    e.path = "/a";
    return e;
  };
  // The first row has the largest value of each number. The second has the smallest time, whose
  // magnitude does not fit a positive 64-bit number. The third shows that a range check may not go
  // by the count of digits, since leading zeros are allowed, and that "-0" is the known time 0.
  // The last ends in a newline.
  const std::vector<Case> cases = {
      {"4294967295\t18446744073709551615\t037777777777\t18446744073709551615\t9223372036854775807"
       "\t4294967295\t/a",
       entry(UINT32_MAX, UINT64_MAX, UINT32_MAX, UINT64_MAX, INT64_MAX, UINT32_MAX)},
      {"0\t0\t0\t0\t-9223372036854775808\t0\t/a", entry(0, 0, 0, 0, INT64_MIN, 0)},
      {"000000000000000000000001\t0000000000000000000000000\t00000000000000000000000000100644"
       "\t0\t-0\t01\t/a",
       entry(1, 0, 0100644, 0, int64_t{0}, 1)},
      {"1\t2\t0100644\t3\t-\t4\t/a\n", entry(1, 2, 0100644, 3, std::nullopt, 4)},
  };
  for (const Case& c : cases) {
    CatalogueEntry e;
    std::string error;
    ASSERT_TRUE(kybackup::ParseCatalogueLine(c.line, e, error)) << c.line << ": " << error;
    EXPECT_EQ(e.archiveFileId, c.entry.archiveFileId) << c.line;
    EXPECT_EQ(e.offset, c.entry.offset) << c.line;
    EXPECT_EQ(e.mode, c.entry.mode) << c.line;
    EXPECT_EQ(e.size, c.entry.size) << c.line;
    EXPECT_EQ(e.mtime, c.entry.mtime) << c.line;
    EXPECT_EQ(e.links, c.entry.links) << c.line;
    EXPECT_EQ(e.path, c.entry.path) << c.line;
  }
}

// One entry parsed into line after line (as the catalogue's readers do) holds the last line
// alone: nothing of a longer path, a known time or more links before it stays behind.
TEST(CatalogueTest, AnEntryReusedHoldsOnlyTheLastLine) {
  const std::vector<LineCase> cases = {
      {"1\t0\t0100644\t5\t1700000000\t3\t/a/rather/long/path/of/an/item", int64_t{1700000000}, 3,
       "/a/rather/long/path/of/an/item"},
      {"1\t9\t0100644\t5\t-\t1\t/b", std::nullopt, 1, "/b"},
      {"1\t18\t0100644\t5\t-5\t2\t/c\\td", int64_t{-5}, 2, "/c\td"},
      {"1\t27\t0100644\t5\t/older", std::nullopt, 1, "/older"},
      {"1\t36\t040755\t0\t6\t2\t/e", int64_t{6}, 2, "/e"},
  };
  // Declared outside the loop on purpose. The fourth line, for example, has no time or link
  // fields, so the -5 and 2 left by the third must be reset to unknown and 1.
  CatalogueEntry e;
  for (const LineCase& c : cases) {
    std::string error;
    ASSERT_TRUE(kybackup::ParseCatalogueLine(c.line, e, error)) << c.line << ": " << error;
    EXPECT_EQ(e.mtime, c.mtime) << c.line;
    EXPECT_EQ(e.links, c.links) << c.line;
    EXPECT_EQ(e.path, c.path) << c.line;
  }
}

TEST(CatalogueTest, MalformedLinesAreRefusedWithAReason) {
  struct Case {
    std::string line;
    std::string error;
  };
  // Each line has one fault, and the message must name the field and quote its text. Six fields
  // come from a raw tab in the path of an older line, eight from one in a current line. Several
  // numbers are just one past their range: 4294967296 and octal 40000000000 are both 2 to the
  // power of 32. Signs on unsigned fields, trailing spaces and the octal digit 8 are refused as
  // well.
  const std::vector<Case> cases = {
      {"1\t0\t0100644\t5", "expected 7 (or 5) tab-separated fields, found 4"},
      {"1\t0\t0100644\t5\t/a\textra", "expected 7 (or 5) tab-separated fields, found 6"},
      {"1\t0\t0100644\t5\t7\t1\t/a\tb", "expected 7 (or 5) tab-separated fields, found 8"},
      {"1\t0\t0100644\t5\t\t1\t/a", "bad modification time ''"},
      {"1\t0\t0100644\t5\t--1\t1\t/a", "bad modification time '--1'"},
      {"1\t0\t0100644\t5\t9223372036854775808\t1\t/a",
       "bad modification time '9223372036854775808'"},
      {"1\t0\t0100644\t5\t7\t-1\t/a", "bad link count '-1'"},
      {"1\t0\t0100644\t5\t7\t4294967296\t/a", "bad link count '4294967296'"},
      {"x\t0\t0100644\t5\t/a", "bad archive file id 'x'"},
      {"4294967296\t0\t0100644\t5\t/a", "bad archive file id '4294967296'"},
      {"1\t-1\t0100644\t5\t/a", "bad offset '-1'"},
      {"1\t0\t0100648\t5\t/a", "bad mode '0100648'"},
      {"1\t0\t0100644\t5 \t/a", "bad size '5 '"},
      {"1\t0\t0100644\t5\t/a\\", "bad escape in path '/a\\'"},
      {"1\t0\t0100644\t5\t/a\\x", "bad escape in path '/a\\x'"},
      {"1\t0\t0100644\t5\ta/b", "path 'a/b' is not absolute"},
      {"1\t0\t0100644\t5\t7\t1\t", "path '' is not absolute"},
      // Lines of seven fields that look usual up to the place that is wrong.
      {"1\t18446744073709551616\t0100644\t5\t7\t1\t/a", "bad offset '18446744073709551616'"},
      {"1\t0\t040000000000\t5\t7\t1\t/a", "bad mode '040000000000'"},
      {"1\t0\t0100644\t99999999999999999999\t7\t1\t/a", "bad size '99999999999999999999'"},
      {"1\t0\t0100644\t+5\t7\t1\t/a", "bad size '+5'"},
      {"1\t0\t0100644\t5\t-9223372036854775809\t1\t/a",
       "bad modification time '-9223372036854775809'"},
      {"1\t0\t0100644\t5\t-\t\t/a", "bad link count ''"},
      {"1\t0\t0100644\t5\t7\t1 \t/a", "bad link count '1 '"},
      {"1\t0\t0100644\t5\t-\t1\t/a\tb", "expected 7 (or 5) tab-separated fields, found 8"},
      {"1\t0\t0100644\t5\t7\t1\t/a\\q", "bad escape in path '/a\\q'"},
      {"1\t0\t0100644\t5\t7\t1\ta", "path 'a' is not absolute"},
  };
  for (const Case& c : cases) {
    CatalogueEntry e;
    std::string error;
    EXPECT_FALSE(kybackup::ParseCatalogueLine(c.line, e, error)) << c.line;
    // Compared in full, so a line refused for another reason than the intended one also fails.
    EXPECT_EQ(error, c.error) << c.line;
  }
}

}  // namespace
