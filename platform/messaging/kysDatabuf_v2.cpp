/*
 * Hands out zeroed storage for one decoded message and switches a buffer between the storage its
 * caller lent and the decoded record, keeping the lent pointer and length aside so a release can
 * restore them.
 */
#include "messaging/kysDatabuf_v2.h"

#include <utility>

char* KyDecodedStore::allocate(std::size_t size) {
  // Rounds up to a multiple of 16, so 20 becomes 32; zero still gets 16 bytes of its own.
  const std::size_t bytes = size == 0 ? 16 : (size + 15) & ~static_cast<std::size_t>(15);
  if (bytes >= kLargeSize) {
    // The shared block stays current, so later small requests still use its rest.
    m_blocks.emplace_back(new char[bytes]());
    m_bytes += bytes;
    return m_blocks.back().get();
  }
  if (bytes > m_left) {
    m_blocks.emplace_back(new char[kBlockSize]());
    m_bytes += kBlockSize;
    m_free = m_blocks.back().get();
    m_left = kBlockSize;
  }
  char* result = m_free;
  m_free += bytes;
  m_left -= bytes;
  return result;
}

void kysDatabuf_v2::setExternalBuffer(char* data, unsigned long length) {
  m_external = data;
  m_externalLength = length;
  m_decoded = false;
  m_store.reset();
  kysDatabuf::setExternalBuffer(data, length);
}

void kysDatabuf_v2::setDecoded(char* data, unsigned long length,
                               std::shared_ptr<KyDecodedStore> store) {
  m_data = data;
  m_length = length;
  m_decoded = true;
  m_store = std::move(store);
}

void kysDatabuf_v2::releaseDecoded() {
  m_store.reset();
  m_decoded = false;
  m_data = m_external;
  m_length = m_externalLength;
}
