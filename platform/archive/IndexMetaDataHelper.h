// Index metadata of an item: the entries that a PL_FS_INDEX_HDR buffer carries, possibly spread
// over several buffers.
//
// One part is "IDX1", u32 flags (bit 0: more parts follow), then entries of u32 id, u32 value
// length and the value (numbers big-endian). A helper collects the parts of one item; it is
// owned by one thread at a time (the reader thread).
#ifndef KY_PLATFORM_ARCHIVE_INDEXMETADATAHELPER_H
#define KY_PLATFORM_ARCHIVE_INDEXMETADATAHELPER_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// What to parse, and the entries parsed so far (ids and values in arrival order).
struct ParseBufferParams {
  const char* payload = nullptr;    // one part
  uint32_t length = 0;              // its length in bytes
  std::vector<uint32_t> ids;        // ids of the entries parsed
  std::vector<std::string> values;  // their values, parallel to ids
};

namespace IdxMetadata {
// The index metadata of one item, by entry id (the last value of a repeated id wins).
struct IdxMetaData {
  std::map<uint32_t, std::string> entries;  // values by entry id
  // Whether an entry of the id was parsed; its value in `out`.
  bool get(uint32_t id, std::string& out) const;
};
}  // namespace IdxMetadata

class IndexMetaDataHelper {
 public:
  // Parses the part that `params` points at, appending its entries to `params` and `metadata`.
  // 0 on success; non-zero (nothing appended) for a part without the signature, a truncated
  // entry, a value past the end or metadata of more than 16 MiB in all.
  int parseBuffer(ParseBufferParams& params, IdxMetadata::IdxMetaData& metadata);
  // Whether the last part parsed announced another one.
  bool isMultiBuffer() const { return m_multiBuffer; }
  // Forgets the parts of an item whose last part never came; the next part starts a new item.
  void reset() {
    m_multiBuffer = false;
    m_total = 0;
  }

 private:
  bool m_multiBuffer = false;  // the last part had the more-parts flag
  std::size_t m_total = 0;     // bytes of entries collected for the current item
};

#endif  // KY_PLATFORM_ARCHIVE_INDEXMETADATAHELPER_H
