// Feeds arbitrary bytes to the messaging layer's decoder: the first byte picks a message type of
// the field table, the rest is the frame body. Whatever decodes must encode again and decode to
// the same bytes; nothing may crash, read out of bounds or leak.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "messaging/CKyNetwork.h"
#include "messaging/FSRFieldTable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::vector<FSRMessageSpec>& table = FSRFieldTable::all();
  const FSRMessageSpec& spec = table[data[0] % table.size()];
  const char* body = reinterpret_cast<const char*>(data + 1);
  const size_t length = size - 1;

  // Half of the inputs decode into lent storage, as the receive loop's 128-byte block.
  alignas(16) char block[128] = {};
  kysDatabuf_v2 buffer;
  if (data[0] & 0x80) buffer.setExternalBuffer(block, sizeof block);
  if (CKyNetwork::DecodeMessage(spec.type, body, length, &buffer).IsError()) return 0;

  std::vector<char> encoded;
  if (CKyNetwork::EncodeMessage(spec.type, &buffer, encoded).IsError()) std::abort();
  kysDatabuf_v2 again;
  if (CKyNetwork::DecodeMessage(spec.type, encoded.data(), encoded.size(), &again).IsError()) {
    std::abort();
  }
  std::vector<char> reencoded;
  if (CKyNetwork::EncodeMessage(spec.type, &again, reencoded).IsError() || reencoded != encoded) {
    std::abort();
  }
  again.releaseDecoded();
  buffer.releaseDecoded();
  return 0;
}
