// The message buffer of the messaging layer: lends storage to a receive or a send and, after a
// successful CKyNetwork::ReceiveXDRMessage, gives the decoded record.
//
// Receive: the caller lends storage with setExternalBuffer (or none). The layer decodes the
// record into that storage when it is large enough for the record's fixed part, otherwise into
// storage of its own; texts, arrays and variable parts always go into the layer's storage.
// getDataBuffer() then points at the record and getValidLen() gives its length. The decoded
// storage lives until CKyNetwork::FreeReceivedMessage(type, buffer); after that getDataBuffer()
// and getValidLen() are the lent storage again (so the caller can free what it lent).
//
// Copies share the decoded storage: copying the buffer into a queue entry hands the record over,
// and the storage is freed when FreeReceivedMessage has run on one copy and every other copy has
// been destroyed or given new storage with setExternalBuffer. A buffer is used by one thread at a
// time.
//
// Send: setExternalBuffer(record, length) points the buffer at the record to send.
#ifndef KY_PLATFORM_MESSAGING_KYSDATABUF_V2_H
#define KY_PLATFORM_MESSAGING_KYSDATABUF_V2_H

#include <cstddef>
#include <memory>
#include <vector>

#include "messaging/kysDatabuf.h"

// The allocations of one decoded message (the record where it did not fit the lent storage, its
// texts, arrays and variable part). Small allocations are carved from shared blocks, so a body
// of many short texts costs about its own size in memory. Freed as a whole.
class KyDecodedStore {
 public:
  KyDecodedStore() = default;
  KyDecodedStore(const KyDecodedStore&) = delete;
  KyDecodedStore& operator=(const KyDecodedStore&) = delete;

  // `size` zeroed bytes, aligned to 16, that live as long as the store. Throws std::bad_alloc
  // when memory is short.
  char* allocate(std::size_t size);
  // Bytes taken from the system so far.
  std::size_t allocatedBytes() const { return m_bytes; }

 private:
  static constexpr std::size_t kBlockSize = std::size_t{64} * 1024;  // size of a shared block
  // Larger requests get their own block.
  static constexpr std::size_t kLargeSize = std::size_t{8} * 1024;

  std::vector<std::unique_ptr<char[]>> m_blocks;  // every block, freed with the store
  char* m_free = nullptr;                         // next free byte of the current shared block
  std::size_t m_left = 0;                         // bytes left in the current shared block
  std::size_t m_bytes = 0;                        // total size of the blocks
};

class kysDatabuf_v2 : public kysDatabuf {
 public:
  kysDatabuf_v2() = default;
  ~kysDatabuf_v2() override = default;
  kysDatabuf_v2(const kysDatabuf_v2&) = default;
  kysDatabuf_v2& operator=(const kysDatabuf_v2&) = default;

  // Lends storage (not owned) and forgets any decoded record this copy held; the decoded storage
  // itself is freed only as the header comment says.
  void setExternalBuffer(char* data, unsigned long length) override;

  // For the messaging layer: the storage lent by the caller.
  char* getExternalBuffer() const { return m_external; }
  unsigned long getExternalLen() const { return m_externalLength; }
  // For the messaging layer: makes `data` of `length` bytes the decoded record, kept alive by
  // `store` (may be null when nothing was allocated).
  void setDecoded(char* data, unsigned long length, std::shared_ptr<KyDecodedStore> store);
  // For the messaging layer: drops the decoded record; the buffer shows the lent storage again.
  void releaseDecoded();
  // Whether this copy holds a decoded record.
  bool hasDecoded() const { return m_decoded; }
  // Bytes the decoded record's allocations take (0 without any).
  std::size_t decodedBytes() const { return m_store ? m_store->allocatedBytes() : 0; }

 private:
  char* m_external = nullptr;               // storage lent by the caller, never owned
  unsigned long m_externalLength = 0;       // its length in bytes
  bool m_decoded = false;                   // whether m_data is a decoded record
  std::shared_ptr<KyDecodedStore> m_store;  // the decoded message's allocations, shared by copies
};

#endif  // KY_PLATFORM_MESSAGING_KYSDATABUF_V2_H
