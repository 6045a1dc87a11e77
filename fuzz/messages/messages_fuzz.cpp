// Feeds arbitrary bytes to the messaging layer. The first byte picks the mode:
// - body mode: it picks a message type of the field table and the rest is a frame body for the
//   decoder; whatever decodes must encode again and decode to the same bytes;
// - stream mode (bit 0x40): the rest is written into a socketpair as a byte stream, the writer
//   closes, and the reader receives messages until the connection ends.
// Nothing may crash, hang, read out of bounds or leak.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "log/LogWriter.h"
#include "messaging/CKyNetwork.h"
#include "messaging/FSRFieldTable.h"

namespace {

void receiveStream(const uint8_t* data, size_t size) {
  std::unique_ptr<CKyNetwork> writer, reader;
  if (CKyNetwork::CreatePair(writer, reader).IsError()) return;
  // Inputs are far smaller than a socket buffer, so the write completes before any read.
  if (size != 0 &&
      ::send(writer->GetFd(), data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
    return;
  }
  writer->Close();
  for (;;) {
    char block[128] = {};
    kysDatabuf_v2 buffer;
    buffer.setExternalBuffer(block, sizeof block);
    unsigned long type = 0;
    bool retry = false;
    if (reader->ReceiveXDRMessage(&type, &buffer, nullptr, 0, 1, retry).IsError()) {
      if (!retry) return;
      continue;
    }
    reader->FreeReceivedMessage(type, &buffer);
  }
}

}  // namespace

// Dropped frames are logged as errors; a million of them would only slow the run down.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_ptrLogWriter.reset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 0x40) {
    receiveStream(data + 1, size - 1);
    return 0;
  }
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
