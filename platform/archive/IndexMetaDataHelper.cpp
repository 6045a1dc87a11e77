#include "archive/IndexMetaDataHelper.h"

#include <cstring>

#include "PipelineBuffer.h"

namespace {
constexpr uint32_t kMoreParts = 0x1;
constexpr std::size_t kPartHead = 8;
constexpr std::size_t kEntryHead = 8;
constexpr std::size_t kMaxTotal = std::size_t{16} * 1024 * 1024;
}  // namespace

bool IdxMetadata::IdxMetaData::get(uint32_t id, std::string& out) const {
  const auto found = entries.find(id);
  if (found == entries.end()) return false;
  out = found->second;
  return true;
}

int IndexMetaDataHelper::parseBuffer(ParseBufferParams& params,
                                     IdxMetadata::IdxMetaData& metadata) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(params.payload);
  const std::size_t length = params.length;
  // A damaged part ends the item's metadata: the next part starts a new item.
  auto fail = [this] {
    m_multiBuffer = false;
    m_total = 0;
    return 1;
  };
  if (!p || length < kPartHead || std::memcmp(p, "IDX1", 4) != 0) return fail();
  const uint32_t flags = PlGetU32(p + 4);
  // The whole part is checked before anything is kept, so a damaged part leaves no half entries.
  std::vector<std::pair<uint32_t, std::string>> parsed;
  std::size_t total = m_total;
  std::size_t at = kPartHead;
  while (at < length) {
    if (length - at < kEntryHead) return fail();
    const uint32_t id = PlGetU32(p + at);
    const uint32_t valueLength = PlGetU32(p + at + 4);
    at += kEntryHead;
    if (valueLength > length - at) return fail();
    total += kEntryHead + valueLength;
    if (total > kMaxTotal) return fail();
    parsed.emplace_back(id, std::string(params.payload + at, valueLength));
    at += valueLength;
  }
  for (auto& entry : parsed) {
    params.ids.push_back(entry.first);
    params.values.push_back(entry.second);
    metadata.entries[entry.first] = entry.second;
  }
  m_multiBuffer = (flags & kMoreParts) != 0;
  // The next item starts counting afresh once this one's last part is in.
  m_total = m_multiBuffer ? total : 0;
  return 0;
}
