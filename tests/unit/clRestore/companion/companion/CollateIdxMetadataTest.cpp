// The companion's collator of index metadata: parts of one item's index header are joined until
// the last, and a damaged or overlong buffer is refused without keeping half of it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FclRestore.h"
#include "FclRestoreUNIX.h"
#include "KyTestEnv.h"
#include "PipelineBuffer.h"
#include "archive/IndexMetaDataHelper.h"
#include "log/LogWriter.h"

namespace {

// One id and value pair, stored in the payload as id, value length and then the value's bytes.
struct Entry {
  uint32_t id;
  std::string value;
};

// A PL_FS_INDEX_HDR buffer: the pipeline header (payload length at 36), then one part.
std::vector<char> indexBuffer(const std::vector<Entry>& entries, bool moreParts,
                              int lengthSlack = 0, std::size_t cutPayload = 0) {
  std::vector<char> payload(8);
  std::memcpy(payload.data(), "IDX1", 4);
  // The second word of the part tells whether more parts follow; 0 marks the last one.
  PlPutU32(payload.data() + 4, moreParts ? 1u : 0u);
  for (const Entry& e : entries) {
    // Kept as an offset, not a pointer, because the resize may move the payload's storage.
    const std::size_t at = payload.size();
    payload.resize(at + 8 + e.value.size());
    PlPutU32(payload.data() + at, e.id);
    PlPutU32(payload.data() + at + 4, static_cast<uint32_t>(e.value.size()));
    std::memcpy(payload.data() + at + 8, e.value.data(), e.value.size());
  }
  // Cut before the header is written, so the header states the shortened length and only the
  // entries themselves reveal the damage. The slack below does the reverse: entries intact, stated
  // length wrong.
  if (cutPayload != 0) payload.resize(payload.size() - cutPayload);
  std::vector<char> buffer(PL_BUFFER_HEADER_SIZE + payload.size());
  PlPutU32(buffer.data() + 36, static_cast<uint32_t>(payload.size() + lengthSlack));
  std::memcpy(buffer.data() + PL_BUFFER_HEADER_SIZE, payload.data(), payload.size());
  return buffer;
}

int collate(FclRestoreUNIX& c, std::vector<char>& buffer, ParseBufferParams& params,
            IdxMetadata::IdxMetaData& metadata) {
  // The pointer is to the pipeline header, but the length passed counts only the payload after it.
  return c.CollateIdxMetadataIfRequired(
      buffer.data(), static_cast<int>(buffer.size() - PL_BUFFER_HEADER_SIZE), params, metadata);
}

class CollateIdxMetadataTest : public KyTestEnvTest {};

TEST_F(CollateIdxMetadataTest, PartsAreJoinedUntilTheLast) {
  FclRestore session;
  FclRestoreUNIX& c = *session.m_internal;
  ParseBufferParams params;
  IdxMetadata::IdxMetaData metadata;
  auto first = indexBuffer({{0x2089DE11u, "3"}}, true);
  auto last = indexBuffer({{0x5919F12Eu, "4096"}, {0x85ED33A1u, "rel/path"}}, false);
  LogCapture::clear();
  // A result of 1 means more parts are awaited, 0 that the header is complete, and -1 that the
  // buffer was refused. The same params and metadata go into both calls, since the joined entries
  // gather there.
  EXPECT_EQ(collate(c, first, params, metadata), 1);
  EXPECT_TRUE(LogCapture::contains("Awaiting more data in indexMetadata..."));
  EXPECT_EQ(collate(c, last, params, metadata), 0);
  // Ids and values stay in arrival order across the parts, with matching positions in the two
  // lists.
  EXPECT_EQ(params.ids, (std::vector<uint32_t>{0x2089DE11u, 0x5919F12Eu, 0x85ED33A1u}));
  EXPECT_EQ(params.values, (std::vector<std::string>{"3", "4096", "rel/path"}));
  std::string value;
  ASSERT_TRUE(metadata.get(0x5919F12Eu, value));
  EXPECT_EQ(value, "4096");
  EXPECT_FALSE(metadata.get(0x1234u, value));
}

TEST_F(CollateIdxMetadataTest, DamagedBuffersAreRefused) {
  struct Case {
    const char* what;
    int lengthSlack;         // header's payload length beyond what the buffer holds
    std::size_t cutPayload;  // bytes cut off the part's end
    bool badSignature;       // the part does not start with "IDX1"
  };
  const Case cases[] = {
      {"the header claims more than the buffer holds", 1, 0, false},
      {"a value runs past the end", 0, 1, false},
      {"a truncated entry head", 0, 7, false},
      {"no signature", 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FclRestore session;
    ParseBufferParams params;
    IdxMetadata::IdxMetaData metadata;
    // The payload is 8 + 11 + 10 = 29 bytes. Cutting 1 leaves "de" one byte short; cutting 7
    // leaves 22, only 3 bytes of the second entry's 8-byte head, which starts at 19.
    auto buffer = indexBuffer({{1u, "abc"}, {2u, "de"}}, false, c.lengthSlack, c.cutPayload);
    if (c.badSignature) buffer[PL_BUFFER_HEADER_SIZE] = 'X';
    LogCapture::clear();
    EXPECT_EQ(collate(*session.m_internal, buffer, params, metadata), -1);
    EXPECT_TRUE(LogCapture::contains("Failed to parse IndexHeader buffer"));
    // In the cut cases the first entry is intact, so empty lists show that entries ahead of the
    // damage are dropped as well.
    EXPECT_TRUE(params.ids.empty());
    EXPECT_TRUE(metadata.entries.empty());
  }
}

}  // namespace
