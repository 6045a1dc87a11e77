// The bytes the codec puts on the wire for records whose numbers and texts it moves in one piece:
// each row's body is written out here word by word, as RFC 4506 lays it down, and must come out
// of encode byte for byte and go back through decode to the same record.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FSRMessageTypes.h"
#include "FSRRecords.h"
#include "MessagingTestUtil.h"
#include "messaging/FSRFieldTable.h"
#include "messaging/KyXdrCodec.h"
#include "messaging/kysDatabuf_v2.h"

namespace {

using kytest::be32;
using kytest::be64;
using kytest::xdrText;

std::string encoded(unsigned long type, void* record, std::size_t size) {
  const FSRMessageSpec* spec = FSRFieldTable::find(type);
  EXPECT_NE(spec, nullptr);
  if (spec == nullptr) return std::string();
  kysDatabuf buffer(static_cast<char*>(record), size);
  std::vector<char> out;
  std::string why;
  EXPECT_TRUE(KyXdrCodec::encode(*spec, &buffer, out, why)) << why;
  return std::string(out.begin(), out.end());
}

// Decodes `body` as a message of `type` into `buffer`.
void decode(unsigned long type, const std::string& body, kysDatabuf_v2& buffer) {
  const FSRMessageSpec* spec = FSRFieldTable::find(type);
  ASSERT_NE(spec, nullptr);
  std::string why;
  EXPECT_TRUE(KyXdrCodec::decode(*spec, body.data(), body.size(), &buffer, why)) << why;
}

// A version-10 entry's body: offset, pass-through, version, link name, flags, path, time, size
// and the two words after them.
std::string seek10(const FSRSeekArchive_10& e) {
  const std::string absent = be32(0);
  return be64(e.offset) + be64(e.passThrough) + be64(e.version) +
         (e.linkName ? xdrText(e.linkName) : absent) + be64(e.flags) +
         (e.path ? xdrText(e.path) : absent) + be64(e.mtime) + be64(e.size) + be64(e.word8) +
         be64(e.word9);
}

TEST(KyXdrCodecTest, VersionTenSeekArraysGoOnTheWireWordByWord) {
  // Texts of every length modulo 4 (each pads differently), empty and absent ones, and numbers
  // whose two halves differ.
  std::vector<std::string> texts = {"", "a", "ab", "abc", "abcd", "/a/path/of/nine", "x"};
  std::vector<FSRSeekArchive_10> entries(texts.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    FSRSeekArchive_10& e = entries[i];
    e.offset = 0x0102030405060708ULL + i;
    e.passThrough = UINT64_MAX - i;
    e.version = i;
    e.linkName = i % 3 == 0 ? nullptr : &texts[(i + 1) % texts.size()][0];
    e.flags = 0x8000000000000004ULL;
    e.path = i == 5 ? nullptr : &texts[i][0];
    e.mtime = 1700000000 + i;
    e.size = uint64_t{0xFFFFFFFF} + i;
    e.word8 = 0xA5A5A5A55A5A5A5AULL;
    e.word9 = i << 40;
  }
  FSRSeekArchiveArray_10 array;
  array.count = static_cast<uint32_t>(entries.size());
  array.entries = entries.data();
  std::string expected = be32(array.count);
  for (const FSRSeekArchive_10& e : entries) expected += seek10(e);
  ASSERT_EQ(encoded(FSR_MSG_SEEK_TO_OFFSET_10, &array, sizeof array), expected);

  kysDatabuf_v2 in;
  decode(FSR_MSG_SEEK_TO_OFFSET_10, expected, in);
  const auto* back = reinterpret_cast<const FSRSeekArchiveArray_10*>(in.getDataBuffer());
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->count, array.count);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(seek10(back->entries[i]), seek10(entries[i])) << i;
  }
}

TEST(KyXdrCodecTest, RecordsOfThirtyTwoBitNumbersGoOnTheWireWordByWord) {
  struct Row {
    const char* name;
    unsigned long type;
    std::vector<char> record;  // the record's bytes
    std::string body;          // its body on the wire
  };
  auto bytesOf = [](const auto& record) {
    const char* at = reinterpret_cast<const char*>(&record);
    return std::vector<char>(at, at + sizeof record);
  };
  static char options[] = "k=v";
  FSRPreOpenArchive preOpen;
  preOpen.archiveFileType = 0x80000005;
  preOpen.reservedOptions = options;
  preOpen.word2 = 0x1122334455667788ULL;
  preOpen.word3 = 9;
  FSRPreOpenArchive preOpenBare;
  preOpenBare.archiveFileType = 1;
  const int32_t task = -2;
  std::vector<Row> rows = {
      // A 32-bit number, a text, then a run of two 64-bit ones.
      {"pre-open archive", FSR_MSG_PRE_OPEN_ARCHIVE, bytesOf(preOpen),
       be32(0x80000005) + xdrText("k=v") + be64(0x1122334455667788ULL) + be64(9)},
      {"pre-open archive, no options", FSR_MSG_PRE_OPEN_ARCHIVE, bytesOf(preOpenBare),
       be32(1) + be32(0) + be64(0) + be64(0)},
      // A record of one signed 32-bit number.
      {"task id", FSR_MSG_DISTRIBUTED_TASKID, bytesOf(task), be32(0xFFFFFFFE)},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(encoded(row.type, row.record.data(), row.record.size()), row.body);
    kysDatabuf_v2 in;
    decode(row.type, row.body, in);
    ASSERT_NE(in.getDataBuffer(), nullptr);
    // The texts are pointers that differ; the numbers are compared where they sit.
    if (row.type == FSR_MSG_PRE_OPEN_ARCHIVE) {
      const auto* sent = reinterpret_cast<const FSRPreOpenArchive*>(row.record.data());
      const auto* back = reinterpret_cast<const FSRPreOpenArchive*>(in.getDataBuffer());
      EXPECT_EQ(back->archiveFileType, sent->archiveFileType);
      EXPECT_EQ(back->pad, 0u);
      EXPECT_EQ(back->reservedOptions == nullptr, sent->reservedOptions == nullptr);
      if (sent->reservedOptions) {
        EXPECT_STREQ(back->reservedOptions, sent->reservedOptions);
      }
      EXPECT_EQ(back->word2, sent->word2);
      EXPECT_EQ(back->word3, sent->word3);
    } else {
      int32_t back = 0;
      std::memcpy(&back, in.getDataBuffer(), sizeof back);
      EXPECT_EQ(back, task);
    }
  }
}

}  // namespace
