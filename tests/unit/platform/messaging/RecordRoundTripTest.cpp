// Every control record through two real CKyNetwork ends: numbers (including the extremes), texts
// (including null and empty) and arrays arrive exactly as sent.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FSRMessageTypes.h"
#include "FSRRecords.h"
#include "MessagingTestUtil.h"
#include "messaging/FSRFieldTable.h"

namespace {

using kytest::MessagingPairTest;

// An array field of a record: where its pointer and u32 count sit, and its element layout.
struct ArrayField {
  // Offsets are in bytes from the start of the record, so the helpers can read and write fields
  // through a plain char pointer without knowing the record's type.
  std::size_t pointerOffset;              // the entries pointer
  std::size_t countOffset;                // the u32 count
  std::size_t elementSize;                // size of one entry
  // The offsets here count from the start of one entry, not from the start of the record that
  // holds the array.
  std::vector<std::size_t> elementTexts;  // char* fields of an entry
};

// One row: a message type and the layout facts that the comparison needs, written from the
// record headers (not from the field table, which is what is under test).
struct RecordCase {
  const char* name;
  unsigned long type;
  std::size_t size;                     // record size
  // The members from here on have defaults, so a row for a record of plain numbers can stop after
  // its size.
  std::vector<std::size_t> texts = {};  // char* fields
  std::vector<std::size_t> pads = {};   // 4-byte pads, which do not travel
  std::vector<ArrayField> arrays = {};  // array fields
  // Replaces the length given to the sending buffer, not the length expected on arrival: the open
  // archive row declares 8 bytes, yet the receiver must still report the whole record size.
  std::size_t declared = 0;             // length the sender declares (0: the record size)
  bool variablePart = false;            // FSROpenChunk: a variable part follows
};

// Offsets add up for nested records: the extended progress report reaches a text as the offset of
// report5_9 plus the text's offset inside FSRProgressReport_5_9.
#define AT(R, f) offsetof(R, f)

// Built on first use and shared by the round trip and the coverage test. A record type added to
// the field table needs a row here, or the coverage test fails. A new row must list each pointer
// field under texts or arrays, because whatever is left out is filled with number patterns and
// compared byte for byte.
const std::vector<RecordCase>& recordCases() {
  static const std::vector<RecordCase> cases = {
      {"init data",
       FSR_MSG_INIT_DATA,
       sizeof(FSRInitData),
       {AT(FSRInitData, sourceMachine), AT(FSRInitData, destMachine),
        AT(FSRInitData, subclientName), AT(FSRInitData, text13), AT(FSRInitData, text14),
        AT(FSRInitData, tag), AT(FSRInitData, fileExtension), AT(FSRInitData, reserved)}},
      {"init data version 2", FSR_MSG_INIT_DATA_VER2, sizeof(FSRInitDataVer2)},
      {"set parameters", FSR_MSG_SET_PARAMS, sizeof(FSRSetParams), {AT(FSRSetParams, destination)}},
      {"source path", FSR_MSG_SRC_PATH, sizeof(FSRSrcPath), {AT(FSRSrcPath, path)}},
      {"destination path", FSR_MSG_DEST_PATH, sizeof(FSRDestPath), {AT(FSRDestPath, path)}},
      // The session declares 8 bytes for a forwarded open: the whole record must still travel.
      {"open archive", FSR_MSG_OPEN_ARCHIVE, sizeof(FSROpenArchive), {}, {}, {}, 8},
      {"pre-open archive",
       FSR_MSG_PRE_OPEN_ARCHIVE,
       sizeof(FSRPreOpenArchive),
       {AT(FSRPreOpenArchive, reservedOptions)},
       {AT(FSRPreOpenArchive, pad)}},
      {"snapshot source path",
       FSR_MSG_SNAP_SRC_PATH,
       sizeof(FSRSnapSrcPath),
       {AT(FSRSnapSrcPath, path)}},
      {"snapshot source paths",
       FSR_MSG_SNAP_SRC_PATH_ARRAY,
       sizeof(FSRSnapSrcPathArray),
       {},
       {AT(FSRSnapSrcPathArray, pad)},
       {{AT(FSRSnapSrcPathArray, paths),
         AT(FSRSnapSrcPathArray, count),
         sizeof(FSRSnapSrcPath),
         {AT(FSRSnapSrcPath, path)}}}},
      {"open chunk",
       FSR_MSG_OPEN_CHUNK,
       sizeof(FSROpenChunk),
       {},
       {AT(FSROpenChunk, pad)},
       {},
       0,
       true},
      {"archive files ending in chunk",
       FSR_MSG_ARCHFILES_ENDING_IN_CHUNK,
       sizeof(FSRArchFileIdArray),
       {},
       {AT(FSRArchFileIdArray, pad)},
       {{AT(FSRArchFileIdArray, entries),
         AT(FSRArchFileIdArray, count),
         sizeof(FSRArchiveFileId),
         {}}}},
      {"archive id", FSR_MSG_ARCHIVE_ID, sizeof(FSRArchiveId)},
      {"seek array",
       FSR_MSG_SEEK_TO_OFFSET,
       sizeof(FSRSeekArchiveArray),
       {},
       {AT(FSRSeekArchiveArray, pad)},
       {{AT(FSRSeekArchiveArray, entries),
         AT(FSRSeekArchiveArray, count),
         sizeof(FSRSeekArchive),
         {AT(FSRSeekArchive, linkName)}}},
       16},
      {"NAS seek array",
       FSR_MSG_NAS_SEEK_TO_OFFSET,
       sizeof(FSRNasSeekArchiveArray),
       {},
       {AT(FSRNasSeekArchiveArray, pad)},
       {{AT(FSRNasSeekArchiveArray, entries),
         AT(FSRNasSeekArchiveArray, count),
         sizeof(FSRSeekArchive),
         {AT(FSRSeekArchive, linkName)}}}},
      {"seek array version 10",
       FSR_MSG_SEEK_TO_OFFSET_10,
       sizeof(FSRSeekArchiveArray_10),
       {},
       {AT(FSRSeekArchiveArray_10, pad)},
       {{AT(FSRSeekArchiveArray_10, entries),
         AT(FSRSeekArchiveArray_10, count),
         sizeof(FSRSeekArchive_10),
         {AT(FSRSeekArchive_10, linkName), AT(FSRSeekArchive_10, path)}}},
       16},
      {"seek array version 10 V2",
       FSR_MSG_SEEK_TO_OFFSET_10_V2,
       sizeof(FSRSeekArchiveArray_10_V2),
       {},
       {AT(FSRSeekArchiveArray_10_V2, pad)},
       {{AT(FSRSeekArchiveArray_10_V2, entries),
         AT(FSRSeekArchiveArray_10_V2, count),
         sizeof(FSRSeekArchive_10_V2),
         {AT(FSRSeekArchive_10_V2, linkName), AT(FSRSeekArchive_10_V2, path)}}}},
      {"seek marker", FSR_MSG_SEEK_MARKER, sizeof(FSRProbeRstHead), {}, {}, {}, 48},
      {"error report", FSR_MSG_ERROR_REPORT, sizeof(FSRErrorReport), {AT(FSRErrorReport, path)}},
      {"error report reply",
       FSR_MSG_ERROR_REPORT_7_0,
       sizeof(FSRErrorReport),
       {AT(FSRErrorReport, path)}},
      {"restore item", FSR_MSG_RESTORE_ITEM, sizeof(FSRRestoreItem), {AT(FSRRestoreItem, name)}},
      {"progress report",
       FSR_MSG_PROGRESS_REPORT,
       sizeof(FSRProgressReport_5_9),
       {AT(FSRProgressReport_5_9, subclientName)},
       {AT(FSRProgressReport_5_9, pad)}},
      {"extended progress report",
       FSR_MSG_PROGRESS_REPORT_11_14,
       sizeof(FSRProgressReport_11_14),
       {AT(FSRProgressReport_11_14, report5_9) + AT(FSRProgressReport_5_9, subclientName)},
       {AT(FSRProgressReport_11_14, report5_9) + AT(FSRProgressReport_5_9, pad)}},
      {"metadata folder",
       FSR_GET_META_DATA_FOLDER,
       sizeof(FSRMetaDataFolder),
       {AT(FSRMetaDataFolder, folder)}},
      {"metadata folder reply",
       FSR_GET_META_DATA_FOLDER_REPLY,
       sizeof(FSRMetaDataFolder),
       {AT(FSRMetaDataFolder, folder)}},
      {"virtual-server restore info", FSR_MSG_RESTORE_VSRESTOREINFO2,
       sizeof(FSRVirtualServerRestoreInfo)},
      {"virtual-server restore end", FSR_MSG_RESTORE_VSRESTORE_END,
       sizeof(FSRVirtualServerRestoreEnd)},
      {"distributed task id", FSR_MSG_DISTRIBUTED_TASKID, sizeof(int32_t)},
  };
  return cases;
}

#undef AT

// Texts given to the char* fields in turn: null, empty, plain, long and awkward ones.
const std::string kLongText = std::string(4000, 'x') + "end";
// Must stay below kLongText in this source file: c_str() is called during start-up, and objects of
// one file are initialised in the order of their definitions.
const char* const kTexts[] = {nullptr, "", "/srv/data/file name.txt", kLongText.c_str(),
                              "line\nbreak\ttab \xC3\xBC\xC3\xAF"};
// Also the number of variants in the round trip, so adding a text adds a pass over the whole
// table.
constexpr std::size_t kTextCount = sizeof kTexts / sizeof kTexts[0];

// Values of the 8-byte words in turn: the extremes of u64 and i64 and ordinary ones.
uint64_t wordValue(std::size_t variant, std::size_t index) {
  // With five cases and variants 0 to 4, each word position meets every case once. Variant 1 at
  // index 2 gives 3, hence 0x0123456789ABCDEF + 2 = 0x0123456789ABCDF1.
  switch ((variant + index) % 5) {
    case 0:
      return UINT64_MAX;
    case 1:
      return 0;
    case 2:
      return 0x8000000000000000ULL;
    case 3:
      // The eight bytes differ from one another, so swapped halves or a wrong byte order change
      // the value, which all-ones and zero would not reveal.
      return 0x0123456789ABCDEFULL + index;
    default:
      // Small, never zero and different for each index, so a word that lands in its neighbour's
      // place is noticed.
      return index + 1;
  }
}

// Storage for one record (or an array of records), 8-byte aligned.
struct Block {
  // Rounds up to whole words and adds one spare: 12 bytes give 19 / 8 + 1 = 3 words, and 0 bytes
  // still give 1, so data() has storage behind it even for an array without entries.
  explicit Block(std::size_t bytes) : words((bytes + 7) / 8 + 1, 0) {}
  // The address belongs to the vector's heap storage, so it stays good when a Block is moved, but
  // not if words were ever resized.
  char* data() { return reinterpret_cast<char*>(words.data()); }
  std::vector<uint64_t> words;
};

// Copies the address itself, not what it points to; the target has to outlive the record's use.
// memcpy avoids treating the char storage as a typed pointer.
void putPointer(char* record, std::size_t offset, const void* pointer) {
  std::memcpy(record + offset, &pointer, sizeof pointer);
}
const char* getPointer(const char* record, std::size_t offset) {
  const char* pointer;
  std::memcpy(&pointer, record + offset, sizeof pointer);
  return pointer;
}
// Reads the four bytes in host order, as the record holds them in memory.
uint32_t getU32(const char* record, std::size_t offset) {
  uint32_t v;
  std::memcpy(&v, record + offset, 4);
  return v;
}

// Fills a record of `size` bytes: every word from wordValue, pads zero, texts from kTexts.
void fillRecord(char* record, std::size_t size, const std::vector<std::size_t>& texts,
                const std::vector<std::size_t>& pads, std::size_t variant) {
  // The last word is cut to what is left of the record. For the 4-byte task id the loop runs once
  // and copies 4 bytes, so nothing is written past the end.
  for (std::size_t i = 0; i * 8 < size; ++i) {
    const uint64_t v = wordValue(variant, i);
    std::memcpy(record + i * 8, &v, size - i * 8 < 8 ? size - i * 8 : 8);
  }
  // Has to follow the word fill, which also covers the pads. As they do not travel, a pattern left
  // here could not reach the other side and the final byte comparison would fail.
  for (std::size_t pad : pads) std::memset(record + pad, 0, 4);
  // Overwrites the number patterns that the word fill left in the pointer fields. Text i takes
  // entry (variant + i) % 5, so in variant 4 the second text wraps round to entry 0, the null one.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    putPointer(record, texts[i], kTexts[(variant + i) % kTextCount]);
  }
}

// Whether two records hold the same values: texts by content, everything else byte for byte.
void expectSameRecord(const char* sent, const char* got, std::size_t size,
                      const std::vector<std::size_t>& texts, const std::vector<ArrayField>& arrays,
                      const std::string& where) {
  // Works on copies because the pointer fields are blanked before the byte comparison, while the
  // originals are still needed to follow those pointers.
  std::vector<char> left(sent, sent + size), right(got, got + size);
  for (std::size_t offset : texts) {
    const char* s = getPointer(sent, offset);
    const char* g = getPointer(got, offset);
    // Null and empty are different values here: a null text that comes back as an empty string is
    // a failure, and so is the reverse.
    if (s == nullptr) {
      EXPECT_EQ(g, nullptr) << where << ": text at " << offset << " should stay null";
    } else {
      // Stops before the string comparison would have to deal with a null pointer on one side. A
      // failed ASSERT leaves this function, not the calling test.
      ASSERT_NE(g, nullptr) << where << ": text at " << offset << " became null";
      EXPECT_STREQ(g, s) << where << ": text at " << offset;
    }
    // The two sides hold different addresses for equal texts, so both pointers are zeroed once
    // their contents have been compared.
    std::memset(left.data() + offset, 0, 8);
    std::memset(right.data() + offset, 0, 8);
  }
  for (const ArrayField& array : arrays) {
    // The counts must match before any entry is read, since the sent count is the loop bound for
    // both sides.
    const uint32_t count = getU32(sent, array.countOffset);
    ASSERT_EQ(getU32(got, array.countOffset), count) << where << ": array count";
    const char* s = getPointer(sent, array.pointerOffset);
    const char* g = getPointer(got, array.pointerOffset);
    // The sender stores a null entries pointer when the count is 0, and the receiver must produce
    // the same rather than a pointer to nothing.
    if (count == 0) {
      EXPECT_EQ(g, nullptr) << where << ": empty array has entries";
    }
    for (uint32_t i = 0; i < count; ++i) {
      // One level of recursion compares an entry like a record of its own. The empty array list
      // means that entries hold texts and numbers but no arrays of their own.
      expectSameRecord(s + i * array.elementSize, g + i * array.elementSize, array.elementSize,
                       array.elementTexts, {}, where + " entry " + std::to_string(i));
    }
    // Only the pointer is blanked; the count stays in place and takes part in the final
    // comparison.
    std::memset(left.data() + array.pointerOffset, 0, 8);
    std::memset(right.data() + array.pointerOffset, 0, 8);
  }
  // What remains is numbers, counts and pads. The received pads must therefore be zero too, as the
  // sender's are.
  EXPECT_EQ(0, std::memcmp(left.data(), right.data(), size)) << where << ": numbers differ";
}

// Takes the connected ends a and b from the base fixture, which makes a fresh pair for each test.
class RecordRoundTripTest : public MessagingPairTest {};

// All rows and variants share one pair of ends, so a message that left bytes unread would upset
// the one after it. Each message is sent and then received on the same thread, which works while
// it fits into the socket's buffer; the large array test needs a second thread for that reason.
TEST_F(RecordRoundTripTest, EveryRecordArrivesIntact) {
  for (const RecordCase& row : recordCases()) {
    // Each variant shifts texts and values, so every field meets null, empty and the extremes.
    for (std::size_t variant = 0; variant < kTextCount; ++variant) {
      const std::string where = std::string(row.name) + " variant " + std::to_string(variant);
      // Lengths run from 37 to 41 over the five variants, with remainders 1, 2, 3, 0 and 1 modulo
      // 4, so each alignment of the tail occurs.
      const std::size_t variableLength = row.variablePart ? 37 + variant : 0;
      // The variable part lies directly behind the fixed record in the same storage, where the
      // sender expects to find it.
      Block record(row.size + variableLength);
      fillRecord(record.data(), row.size, row.texts, row.pads, variant);
      // Keeps the entries alive until the end of the variant, because the record holds bare
      // pointers into them while it is sent and compared.
      std::vector<Block> entries;
      for (const ArrayField& array : row.arrays) {
        // Variants 0 to 4 give counts 0, 1, 2, 0 and 1.
        const uint32_t count = static_cast<uint32_t>(variant % 3);  // 0, 1 or 2 entries
        entries.emplace_back(array.elementSize * count);
        for (uint32_t i = 0; i < count; ++i) {
          // The extra shift makes an entry differ from the record's head and from its neighbour:
          // in variant 2 the entries use variants 3 and 4. No pads are passed, so each byte of an
          // entry is expected to arrive.
          fillRecord(entries.back().data() + i * array.elementSize, array.elementSize,
                     array.elementTexts, {}, variant + i + 1);
        }
        // Count and pointer are set after fillRecord, which had put number patterns in both;
        // sending with those would follow a meaningless address.
        std::memcpy(record.data() + array.countOffset, &count, 4);
        putPointer(record.data(), array.pointerOffset, count ? entries.back().data() : nullptr);
      }
      if (row.variablePart) {
        const uint32_t length = static_cast<uint32_t>(variableLength);
        // Likewise replaces a pattern: the length field has to agree with the bytes that really
        // follow the record.
        std::memcpy(record.data() + offsetof(FSROpenChunk, variableLength), &length, 4);
        for (std::size_t i = 0; i < variableLength; ++i) {
          // Consecutive values from 0xA0 up make a shifted or shortened tail visible.
          record.data()[row.size + i] = static_cast<char>(0xA0 + i);
        }
      }

      kysDatabuf_v2 out;
      // A declared length of 0 means the true one: the open chunk row in variant 0 gives its
      // record size plus 37, while the seek array row gives 16.
      out.setExternalBuffer(record.data(), row.declared ? row.declared : row.size + variableLength);
      bool flag = false;
      CZuError error = a->SendXDRMessage(row.type, &out, 0, -1, flag);
      ASSERT_FALSE(error.IsError()) << where << ": " << error.GetMessage();

      // The receive loop's way: a zeroed 128-byte block lent per receive.
      char* block = new char[128]();
      kysDatabuf_v2 in;
      in.setExternalBuffer(block, 128);
      unsigned long type = 0;
      bool retry = true;
      error = b->ReceiveXDRMessage(&type, &in, nullptr, 0, 5, retry);
      ASSERT_FALSE(error.IsError()) << where << ": " << error.GetMessage();
      EXPECT_EQ(type, row.type) << where;
      // The received length counts the whole record even where the sender declared less, and it
      // must hold before the comparison reads that many bytes.
      ASSERT_EQ(in.getValidLen(), row.size + variableLength) << where;
      if (row.size + variableLength <= 128) {
        EXPECT_EQ(in.getDataBuffer(), block) << where << ": a record that fits goes into the block";
      }
      // Must run before the free below, after which the buffer points at the lent block again and
      // the decoded texts and entries can no longer be relied on.
      expectSameRecord(record.data(), in.getDataBuffer(), row.size, row.texts, row.arrays, where);
      if (row.variablePart) {
        // The record comparison ends at row.size, so the tail is checked separately.
        EXPECT_EQ(
            0, std::memcmp(in.getDataBuffer() + row.size, record.data() + row.size, variableLength))
            << where << ": variable part";
      }
      b->FreeReceivedMessage(type, &in);
      EXPECT_EQ(in.getDataBuffer(), block) << where << ": the lent block is back after the free";
      // The block still belongs to the test: freeing the message gives it back without deleting
      // it, whether or not the record had fitted into it.
      delete[] block;
    }
  }
}

// Ties the hand-written rows to the field table in one direction: each spec with a Record body
// needs a row, and its size must equal the sizeof taken from the record header.
TEST(RecordTableCoverage, EveryRecordTypeOfTheLayerHasARoundTripRow) {
  std::set<unsigned long> covered;
  for (const RecordCase& row : recordCases()) covered.insert(row.type);
  for (const FSRMessageSpec& spec : FSRFieldTable::all()) {
    if (spec.body == FSRBodyKind::Record) {
      EXPECT_TRUE(covered.count(spec.type)) << spec.name << " has no round-trip row";
      EXPECT_EQ(spec.record->size,
                [&] {
                  for (const RecordCase& row : recordCases()) {
                    if (row.type == spec.type) return row.size;
                  }
                  // A type without a row yields 0, so the size check fails as well instead of
                  // stopping the test. The explicit type matches the other return, as a lambda
                  // without a declared return type requires.
                  return std::size_t{0};
                }())
          << spec.name << ": record size in the table";
    }
  }
}

// Checks decoding in place: the lent buffer is the caller's own record, so after the receive its
// fields can be read directly, without going through the buffer.
TEST_F(RecordRoundTripTest, InitDataDecodesIntoTheRecordTheReceiverLends) {
  FSRInitData sent;
  sent.jobId = -42;
  sent.numFiles = UINT64_MAX;
  // The record's text fields are plain char pointers, hence the cast; the literals may be read by
  // the send but not written.
  sent.sourceMachine = const_cast<char*>("src-host");
  sent.reserved = const_cast<char*>("key=value;other=1");
  kysDatabuf_v2 out;
  out.setExternalBuffer(reinterpret_cast<char*>(&sent), sizeof sent);
  bool flag = false;
  ASSERT_FALSE(a->SendXDRMessage(FSR_MSG_INIT_DATA, &out, 0, -1, flag).IsError());

  // Initialisation's way: the buffer points at a local zeroed record.
  FSRInitData local;
  kysDatabuf_v2 in;
  in.setExternalBuffer(reinterpret_cast<char*>(&local), sizeof local);
  unsigned long type = 0;
  bool retry = false;
  const CZuError error = b->ReceiveXDRMessage(&type, &in, nullptr, 0, -1, retry);
  ASSERT_FALSE(error.IsError()) << error.GetMessage();
  // The record fits exactly, so the buffer must not have moved to storage of its own, or local
  // would have stayed empty.
  EXPECT_EQ(in.getDataBuffer(), reinterpret_cast<char*>(&local));
  EXPECT_EQ(local.jobId, -42);
  EXPECT_EQ(local.numFiles, UINT64_MAX);
  EXPECT_STREQ(local.sourceMachine, "src-host");
  // Never set on the sending side, so it has to arrive as null and not as an empty text.
  EXPECT_EQ(local.destMachine, nullptr);
  EXPECT_STREQ(local.reserved, "key=value;other=1");
  b->FreeReceivedMessage(type, &in);
}

// Follows a received message through a queue: the copy must still reach the entries and their
// texts after the original buffer has been pointed at new storage, and the message is then freed
// through the copy.
TEST_F(RecordRoundTripTest, QueuedCopyKeepsTheRecordAfterTheReceiveBufferIsReused) {
  FSRSeekArchive seeks[2];
  seeks[0].offset = 4096;
  seeks[0].linkName = const_cast<char*>("first");
  seeks[1].offset = UINT64_MAX;
  seeks[1].linkName = const_cast<char*>("second");
  FSRSeekArchiveArray array;
  array.count = 2;
  array.entries = seeks;
  kysDatabuf_v2 out;
  // Declares 16 bytes for the array's head; the two entries and their texts are reached through
  // its pointer and count.
  out.setExternalBuffer(reinterpret_cast<char*>(&array), 16);
  bool flag = false;
  ASSERT_FALSE(a->SendXDRMessage(FSR_MSG_SEEK_TO_OFFSET, &out, 0, -1, flag).IsError());

  char* block = new char[128]();
  kysDatabuf_v2 receive;
  receive.setExternalBuffer(block, 128);
  unsigned long type = 0;
  bool retry = false;
  ASSERT_FALSE(b->ReceiveXDRMessage(&type, &receive, nullptr, 0, 5, retry).IsError());
  // The pump copies the buffer into the queue entry and lends new storage for the next receive.
  kysDatabuf_v2* queued = new kysDatabuf_v2(receive);
  char* nextBlock = new char[128]();
  receive.setExternalBuffer(nextBlock, 128);

  // Read after receive was given nextBlock, so these checks fail if the copy depended on the
  // original's current storage.
  const auto* got = reinterpret_cast<const FSRSeekArchiveArray*>(queued->getDataBuffer());
  ASSERT_EQ(got->count, 2u);
  EXPECT_EQ(got->entries[1].offset, UINT64_MAX);
  EXPECT_STREQ(got->entries[0].linkName, "first");
  EXPECT_STREQ(got->entries[1].linkName, "second");
  b->FreeReceivedMessage(type, queued);
  // After the free the copy points at the block lent for the receive, which is why the next line
  // can delete it through the queued buffer. That has to happen before queued itself goes.
  EXPECT_EQ(queued->getDataBuffer(), block);
  delete[] queued->getDataBuffer();
  delete queued;
  delete[] nextBlock;
}

// By the field layout of a version-10 entry, each one takes 68 bytes plus 8 for the path's flag
// and length plus 16 to 24 of padded path, so the body comes to between 5.5 and 6 MB.
TEST_F(RecordRoundTripTest, LargeSeekArrayCrossesTheSocketBufferIntact) {
  // Far more than a socket buffer holds, so the send must wait for the reader.
  constexpr uint32_t kCount = 60000;
  std::vector<FSRSeekArchive_10> entries(kCount);
  // Sized once and never grown: entries keep c_str() pointers, and short strings would change
  // address if the vector moved them.
  std::vector<std::string> paths(kCount);
  for (uint32_t i = 0; i < kCount; ++i) {
    paths[i] = "/data/dir" + std::to_string(i % 97) + "/file" + std::to_string(i);
    entries[i].offset = static_cast<uint64_t>(i) * 4096;
    entries[i].path = const_cast<char*>(paths[i].c_str());
    entries[i].size = i;
  }
  FSRSeekArchiveArray_10 array;
  array.count = kCount;
  array.entries = entries.data();
  CZuError sendError;
  // Sending and receiving must overlap here; on one thread the send would wait for a reader that
  // never starts.
  std::thread sender([&] {
    kysDatabuf_v2 out;
    out.setExternalBuffer(reinterpret_cast<char*>(&array), 16);
    bool flag = false;
    sendError = a->SendXDRMessage(FSR_MSG_SEEK_TO_OFFSET_10, &out, 0, -1, flag);
  });
  kysDatabuf_v2 in;
  unsigned long type = 0;
  bool retry = false;
  const CZuError error = b->ReceiveXDRMessage(&type, &in, nullptr, 0, 30, retry);
  // Comes before the assertions, because leaving the test with a joinable thread ends the program.
  // It also makes sendError and the sender's stack buffer finished with before they are looked at
  // or destroyed.
  sender.join();
  ASSERT_FALSE(sendError.IsError()) << sendError.GetMessage();
  ASSERT_FALSE(error.IsError()) << error.GetMessage();
  const auto* got = reinterpret_cast<const FSRSeekArchiveArray_10*>(in.getDataBuffer());
  ASSERT_EQ(got->count, kCount);
  // Samples 61 entries, from 0 to 59820. The stride misses the last one, 59999, so its path is
  // checked after the loop.
  for (uint32_t i = 0; i < kCount; i += 997) {
    EXPECT_EQ(got->entries[i].offset, static_cast<uint64_t>(i) * 4096);
    EXPECT_STREQ(got->entries[i].path, paths[i].c_str());
    EXPECT_EQ(got->entries[i].linkName, nullptr);
  }
  EXPECT_STREQ(got->entries[kCount - 1].path, paths[kCount - 1].c_str());
  b->FreeReceivedMessage(type, &in);
}

// Covers bodies that are not records: raw bytes arrive unchanged at their own length, whether
// shorter than the lent block, longer than it or empty.
TEST_F(RecordRoundTripTest, RawAndEmptyBodies) {
  struct Row {
    const char* name;
    unsigned long type;
    std::string bytes;     // what the sender's buffer holds
    std::size_t expected;  // body length that arrives
  };
  const std::vector<Row> rows = {
      {"job start, short raw body", FSR_JOB_START, "abcde", 5},
      {"job end, raw body larger than the lent block", FSR_JOB_END, std::string(300, 'r'), 300},
      {"job start, empty raw body", FSR_JOB_START, "", 0},
      // A type without a body sends nothing even when the buffer holds bytes.
      {"stop with a stray buffer", FSR_MSG_STOP, "ignored", 0},
      {"keep-alive", FSR_MSG_KEEPALIVE, "", 0},
  };
  for (const Row& row : rows) {
    // A writable copy, since the rows are const and the buffer takes a non-const pointer.
    std::string bytes = row.bytes;
    kysDatabuf_v2 out;
    // An empty row leaves the buffer without any storage, so the send has to cope with a buffer
    // that was never filled.
    if (!bytes.empty()) out.setExternalBuffer(&bytes[0], bytes.size());
    bool flag = false;
    CZuError error = a->SendXDRMessage(row.type, &out, 0, -1, flag);
    ASSERT_FALSE(error.IsError()) << row.name << ": " << error.GetMessage();
    char block[128] = {};
    kysDatabuf_v2 in;
    in.setExternalBuffer(block, sizeof block);
    unsigned long type = 0;
    bool retry = false;
    error = b->ReceiveXDRMessage(&type, &in, nullptr, 0, 5, retry);
    ASSERT_FALSE(error.IsError()) << row.name << ": " << error.GetMessage();
    EXPECT_EQ(type, row.type) << row.name;
    ASSERT_EQ(in.getValidLen(), row.expected) << row.name;
    // Compares just the expected prefix: for the stop row that is 0 bytes, so the stray text in
    // the sender's buffer does not count.
    EXPECT_EQ(std::string(in.getDataBuffer(), row.expected), row.bytes.substr(0, row.expected))
        << row.name;
    // The lent block is on the stack here, so the free must release what the layer allocated, as
    // for the 300-byte body, and leave the block alone.
    b->FreeReceivedMessage(type, &in);
  }
}

}  // namespace
