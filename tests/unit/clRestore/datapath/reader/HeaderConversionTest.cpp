// The conversion of the item header from its wire form.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ArchiveWriter.h"
#include "PipelineBuffer.h"
#include "QXFileHeader.h"
#include "QXFileHeaderNetOrder.h"

namespace {

// Checks the conversion of an item header from wire form by running a table of cases through one
// parameterized test. A case's edit changes a fresh copy of a valid wire header, the test converts
// the result, and the case's check examines the output. The edit must keep the header's length,
// because the test copies all of it into a buffer sized before any edit is known. The check sees
// only the converted record, never the wire bytes.
struct ConversionCase {
  const char* name;
  std::function<void(std::vector<uint8_t>& wire)> edit;  // changes to a wire header
  std::function<void(const QXFileHeader& out)> check;    // what the conversion must give
};

// A wire header whose every numeric field holds a distinct value.
std::vector<uint8_t> wireHeader() {
  QXFileHeader h;
  // Zeroing first gives the fields not set below, such as h_hfs, and the rest of the name a known
  // value on the wire.
  std::memset(static_cast<void*>(&h), 0, sizeof h);
  h.h_version = 1;
  h.h_aux4 = 0x04040404;
  h.h_nlink = 3;
  h.h_namelen = 7;
  h.h_mode = 0100640;
  h.h_uid = 0x1122334455667788ull;
  h.h_gid = 0x0102030405060708ull;
  h.h_aux40 = 40;
  h.h_dev = 0xFD00;
  h.h_attributes = (1ull << 57) | 1;
  // The two 32-bit halves differ, so a cut to 32 bits would give 2 and exchanged halves would give
  // 0x0000000200000001.
  h.h_size = 0x0000000100000002ull;
  h.h_mtime = 1700000000;
  h.h_ctime = 1700000001;
  h.h_offset = 4096;
  h.h_aux88 = 88;
  h.h_aux96 = 96;
  h.h_aux100 = 100;
  h.h_inodeHigh = 1;
  h.h_flags = 0x4004;
  h.h_rdev = 0x0801;
  h.h_inodeLow = 0xDEADBEEF;
  h.h_atime = 1600000000;
  h.h_osType = 2;
  std::strcpy(h.h_filename, "/src/f");
  return kybackup::EncodeFileHeader(h);
}

const ConversionCase kCases[] = {
    {"every numeric field at its width and place", [](std::vector<uint8_t>&) {},
     [](const QXFileHeader& h) {
       // These values mirror wireHeader(), whose bytes this row leaves unedited; change both
       // together.
       EXPECT_EQ(1u, h.h_version);
       EXPECT_EQ(0x04040404u, h.h_aux4);
       EXPECT_EQ(3u, h.h_nlink);
       EXPECT_EQ(7u, h.h_namelen);
       EXPECT_EQ(0100640u, h.h_mode);
       EXPECT_EQ(0x1122334455667788ull, h.h_uid);
       EXPECT_EQ(0x0102030405060708ull, h.h_gid);
       EXPECT_EQ(40u, h.h_aux40);
       EXPECT_EQ(0xFD00u, h.h_dev);
       EXPECT_EQ((1ull << 57) | 1, h.h_attributes);
       EXPECT_EQ(0x0000000100000002ull, h.h_size);
       EXPECT_EQ(1700000000u, h.h_mtime);
       EXPECT_EQ(1700000001u, h.h_ctime);
       EXPECT_EQ(4096u, h.h_offset);
       EXPECT_EQ(88u, h.h_aux88);
       EXPECT_EQ(96u, h.h_aux96);
       EXPECT_EQ(100u, h.h_aux100);
       EXPECT_EQ(1u, h.h_inodeHigh);
       EXPECT_EQ(0x4004u, h.h_flags);
       EXPECT_EQ(0x0801u, h.h_rdev);
       EXPECT_EQ(0xDEADBEEFu, h.h_inodeLow);
       EXPECT_EQ(1600000000u, h.h_atime);
       EXPECT_EQ(2u, h.h_osType);
       EXPECT_STREQ("/src/f", h.h_filename);
     }},
    {"mode 0x41ED from big-endian bytes 00 00 00 00 00 00 41 ED",
     [](std::vector<uint8_t>& w) {
       // Hand-written bytes fix the wire order without relying on the encoder: 0x41 * 256 + 0xED
       // is 0x41ED, while a little-endian read without a swap would give 0xED41000000000000.
       const uint8_t bytes[8] = {0, 0, 0, 0, 0, 0, 0x41, 0xED};
       std::memcpy(&w[16], bytes, 8);
     },
     [](const QXFileHeader& h) { EXPECT_EQ(0x41EDu, h.h_mode); }},
    {"h_hfs bytes 01 00 00 00 are not swapped",
     [](std::vector<uint8_t>& w) {
       const uint8_t bytes[4] = {1, 0, 0, 0};
       std::memcpy(&w[120], bytes, 4);
     },
     [](const QXFileHeader& h) {
       const uint8_t expected[4] = {1, 0, 0, 0};
       // Compared as raw bytes, so the result does not depend on the host's byte order; a swap
       // would give 00 00 00 01.
       EXPECT_EQ(0, std::memcmp(expected, h.h_hfs, 4));
     }},
    {"h_hfs bytes 00 00 00 02 stay as they are too",
     [](std::vector<uint8_t>& w) {
       const uint8_t bytes[4] = {0, 0, 0, 2};
       std::memcpy(&w[120], bytes, 4);
     },
     [](const QXFileHeader& h) {
       const uint8_t expected[4] = {0, 0, 0, 2};
       EXPECT_EQ(0, std::memcmp(expected, h.h_hfs, 4));
     }},
    {"a 1028-byte name without NUL keeps 1027 characters and a terminator",
     [](std::vector<uint8_t>& w) { std::memset(&w[132], 'n', 1028); },
     [](const QXFileHeader& h) {
       EXPECT_EQ(1027u, strnlen(h.h_filename, sizeof h.h_filename));
       // The name starts at byte 132, so its last byte is 132 + 1027 = 1159, where the terminator
       // has to replace the final 'n'.
       EXPECT_EQ('\0', reinterpret_cast<const char*>(&h)[1159]);
       EXPECT_EQ(std::string(1027, 'n'), std::string(h.h_filename));
     }},
    {"bytes after the name's NUL are cleared, not copied",
     [](std::vector<uint8_t>& w) {
       std::memset(&w[132], 0, 1028);
       // The explicit length of 10 carries the seven bytes of "garbage" past the embedded NUL,
       // where a string copy would stop.
       std::memcpy(&w[132], "/a\0garbage", 10);
     },
     [](const QXFileHeader& h) {
       EXPECT_STREQ("/a", h.h_filename);
       for (std::size_t i = 2; i < sizeof h.h_filename; ++i) {
         ASSERT_EQ('\0', h.h_filename[i]) << "byte " << i;
       }
     }},
};

class HeaderConversionTest : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(HeaderConversionTest, ConvertsFromAnUnalignedPayload) {
  std::vector<uint8_t> wire = wireHeader();
  ASSERT_EQ(QX_FILE_HEADER_SIZE, wire.size());
  // Edits index into the wire bytes directly, so the size is asserted before this call.
  GetParam().edit(wire);
  // The record lies one byte off alignment, as it may in a buffer, and exactly as long as the
  // record: a read past it is a sanitizer report.
  std::vector<uint8_t> storage(QX_FILE_HEADER_SIZE + 1);
  std::memcpy(storage.data() + 1, wire.data(), wire.size());
  const QXFileHeader* source = reinterpret_cast<const QXFileHeader*>(storage.data() + 1);

  QXFileHeader out;
  std::memset(static_cast<void*>(&out), 0x5A, sizeof out);  // stale bytes must not survive
  ASSERT_EQ(0, ConvertQXFileHeaderFromNetOrder(source, &out));
  GetParam().check(out);

  // Converting again gives the same record, and the source is left as it was.
  QXFileHeader again;
  ASSERT_EQ(0, ConvertQXFileHeaderFromNetOrder(source, &again));
  // The whole record is compared, so any byte left unwritten in out would still be 0x5A and could
  // show as a difference.
  EXPECT_EQ(0, std::memcmp(&out, &again, sizeof out));
  EXPECT_EQ(0, std::memcmp(storage.data() + 1, wire.data(), wire.size()));
}

INSTANTIATE_TEST_SUITE_P(Cases, HeaderConversionTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ConversionCase>& p) {
                           std::string name;
                           for (const char* c = p.param.name; *c; ++c) {
                             // GoogleTest accepts only letters, digits and underscores here, and
                             // names must be unique, so two cases may not differ in punctuation
                             // alone. The cast matters because isalnum is undefined for negative
                             // char values.
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           }
                           return name;
                         });

}  // namespace
