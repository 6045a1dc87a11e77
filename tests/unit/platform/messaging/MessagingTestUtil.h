// Helpers of the messaging tests: hand-built frame bytes and a connected pair of ends.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "messaging/CKyNetwork.h"

namespace kytest {

// XDR / frame pieces in network order.
inline std::string be32(uint32_t v) {
  const uint32_t n = htonl(v);
  return std::string(reinterpret_cast<const char*>(&n), 4);
}
inline std::string be64(uint64_t v) {
  return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v));
}
// An XDR string with its presence flag (the layer's form of a char* field).
inline std::string xdrText(const std::string& text) {
  std::string out = be32(1) + be32(static_cast<uint32_t>(text.size())) + text;
  out.append((4 - text.size() % 4) % 4, '\0');
  return out;
}
inline std::string frameHeader(uint32_t type, uint32_t length) { return be32(type) + be32(length); }
inline std::string frame(uint32_t type, const std::string& body) {
  return frameHeader(type, static_cast<uint32_t>(body.size())) + body;
}

// Writes bytes straight onto a connection's socket, bypassing the layer.
inline void writeRaw(CKyNetwork& end, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(end.GetFd(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << "raw write failed";
    done += static_cast<std::size_t>(n);
  }
}

// Two connected ends over a socketpair: `a` and `b`.
class MessagingPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const CZuError error = CKyNetwork::CreatePair(a, b);
    ASSERT_FALSE(error.IsError()) << error.GetMessage();
  }

  // Sends a message without a body from `from` and checks that `to` receives it.
  static void expectStopGetsThrough(CKyNetwork& from, CKyNetwork& to) {
    bool flag = false;
    CZuError error = from.SendXDRMessage(0x18000017, nullptr, 0, -1, flag);
    ASSERT_FALSE(error.IsError()) << error.GetMessage();
    kysDatabuf_v2 buffer;
    unsigned long type = 0;
    bool retry = false;
    error = to.ReceiveXDRMessage(&type, &buffer, nullptr, 0, 5, retry);
    ASSERT_FALSE(error.IsError()) << error.GetMessage();
    EXPECT_EQ(type, 0x18000017UL);
    to.FreeReceivedMessage(type, &buffer);
  }

  std::unique_ptr<CKyNetwork> a;  // one end
  std::unique_ptr<CKyNetwork> b;  // the other end
};

}  // namespace kytest
