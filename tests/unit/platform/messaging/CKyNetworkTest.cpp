// Frames that the layer must refuse, connection ends, time-outs and the helpers around
// CKyNetwork: every failure is an error with a clear text, never a crash or a hang.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FSRMessageTypes.h"
#include "FSRRecords.h"
#include "MessagingTestUtil.h"
#include "messaging/CKyListener.h"
#include "messaging/KYSMessageNames.h"

namespace {

using kytest::be32;
using kytest::be64;
using kytest::frame;
using kytest::frameHeader;
using kytest::MessagingPairTest;
using kytest::writeRaw;
using kytest::xdrText;

// The base class supplies a connected pair, a and b, and a check that a stop message still gets
// from one end to the other. Tests that use up a connection for each case create their own pairs.
class CKyNetworkTest : public MessagingPairTest {};

// The fixed part of an open-chunk record on the wire: eleven 64-bit words.
std::string chunkFixedPart() {
  // Eleven words of 8 bytes make 88 bytes, so a length placed after them is read as that of the
  // variable part.
  std::string out;
  for (int i = 0; i < 11; ++i) out += be64(i);
  return out;
}

TEST_F(CKyNetworkTest, AnUnknownTypeIsHandedOverWithoutARecord) {
  std::unique_ptr<CKyNetwork> sender, receiver;
  ASSERT_FALSE(CKyNetwork::CreatePair(sender, receiver).IsError());
  // The type is not one the layer knows, but the frame itself is well formed: a header that
  // declares 4 bytes and the 4 bytes.
  writeRaw(*sender, frame(0x18000003, be32(7)));
  char block[128] = {};
  kysDatabuf_v2 in;
  // Comparing the buffer's pointer with this block later shows whether the receive replaced it
  // with a decoded record.
  in.setExternalBuffer(block, sizeof block);
  unsigned long type = 0x1234;
  bool retry = true;
  const CZuError error = receiver->ReceiveXDRMessage(&type, &in, nullptr, 0, 5, retry);
  ASSERT_FALSE(error.IsError()) << error.GetMessage();
  // The receiver's caller sees the type and judges it; nothing of the body is decoded.
  EXPECT_EQ(type, 0x18000003UL);
  EXPECT_FALSE(in.hasDecoded());
  EXPECT_EQ(in.getDataBuffer(), block);
  // The release call is made for an unknown type too, so a caller need not tell the two cases
  // apart.
  receiver->FreeReceivedMessage(type, &in);
  // The frame was consumed whole: the next message arrives.
  expectStopGetsThrough(*sender, *receiver);
}

TEST_F(CKyNetworkTest, BadFramesAreErrorsWithClearTexts) {
  // One bad input and the complete outcome expected for it. The retry flag also decides what is
  // checked afterwards: true means the stream is still in step, false means the connection is
  // finished.
  struct Row {
    const char* name;
    std::string bytes;  // written raw by the peer
    bool closeAfter;    // the peer closes after writing
    int32_t code;       // expected error code
    bool retry;         // expected retry flag
    std::string text;   // expected error text
  };
  // The rows form two groups. When the header or body cannot be read in full, or the declared
  // length is too large, the next frame's start is unknown and retry is false. When the frame came
  // whole but its content is wrong, only that message is lost and retry is true. The oversize row
  // sends a header alone, declaring 16 * 1024 * 1024 + 1 = 16777217 bytes, so the refusal has to
  // come before any body is awaited. In the variable-part row 100 bytes are declared and 8 follow.
  const std::vector<Row> rows = {
      {"header cut off", frameHeader(FSR_MSG_STOP, 0).substr(0, 5), true, KY_NET_ERR_SHORT_FRAME,
       false, "short frame: the peer closed after 5 of 8 header bytes"},
      {"body cut off", frameHeader(FSR_MSG_SET_PARAMS, 40) + std::string(10, 'x'), true,
       KY_NET_ERR_SHORT_FRAME, false,
       "short frame: body of message 0x1800000E cut off after 10 of 40 bytes"},
      {"body over the limit", frameHeader(FSR_MSG_SEEK_TO_OFFSET, 16 * 1024 * 1024 + 1), false,
       KY_NET_ERR_TOO_LARGE, false,
       "message 0x18000095 declares a body of 16777217 bytes, over the limit of 16777216 bytes"},
      {"peer closes between frames", "", true, KY_NET_ERR_CLOSED, false,
       "connection closed by the peer"},
      {"truncated record", frame(FSR_MSG_SET_PARAMS, xdrText("/dest") + be64(2)), false,
       KY_NET_ERR_MALFORMED, true,
       "malformed FSR_MSG_SET_PARAMS: body truncated at FSRSetParams.options"},
      {"text runs past the body",
       frame(FSR_MSG_SRC_PATH, be64(0) + be64(0) + be32(1) + be32(1000) + "abcd"), false,
       KY_NET_ERR_MALFORMED, true,
       "malformed FSR_MSG_SRC_PATH: text of 1000 bytes at FSRSrcPath.path runs past the body"},
      {"array count past the body", frame(FSR_MSG_SEEK_TO_OFFSET, be32(0xFFFFFFFF) + be64(1)),
       false, KY_NET_ERR_MALFORMED, true,
       "malformed FSR_MSG_SEEK_TO_OFFSET: array count 4294967295 at FSRSeekArchiveArray.entries "
       "runs past the body"},
      // Cut inside a run of numbers (read in one piece when whole): the field it is cut at.
      {"record cut inside its numbers", frame(FSR_MSG_OPEN_ARCHIVE, be64(1) + be64(2) + be32(3)),
       false, KY_NET_ERR_MALFORMED, true,
       "malformed FSR_MSG_OPEN_ARCHIVE: body truncated at FSROpenArchive.word2"},
      {"entry cut inside an array",
       frame(FSR_MSG_SEEK_TO_OFFSET, be32(1) + be64(1) + be64(2) + be64(3) + xdrText("abcd")),
       false, KY_NET_ERR_MALFORMED, true,
       "malformed FSR_MSG_SEEK_TO_OFFSET: body truncated at FSRSeekArchive.flags"},
      {"bad presence flag", frame(FSR_MSG_SRC_PATH, be64(0) + be64(0) + be32(2)), false,
       KY_NET_ERR_MALFORMED, true,
       "malformed FSR_MSG_SRC_PATH: bad presence flag 2 at FSRSrcPath.path"},
      {"trailing bytes", frame(FSR_MSG_DEST_PATH, be64(1) + be64(0) + be32(0) + be32(9)), false,
       KY_NET_ERR_MALFORMED, true,
       "malformed FSR_MSG_DEST_PATH: 4 bytes left after the FSRDestPath record"},
      {"body on a type without one", frame(FSR_MSG_STOP, be32(1)), false, KY_NET_ERR_MALFORMED,
       true, "malformed FSR_MSG_STOP: message carries no body but 4 bytes came"},
      {"variable part past the body",
       frame(FSR_MSG_OPEN_CHUNK, chunkFixedPart() + be32(100) + std::string(8, 'v')), false,
       KY_NET_ERR_MALFORMED, true,
       "malformed FSR_MSG_OPEN_CHUNK: variable part of 100 bytes at FSROpenChunk.variablePart "
       "runs past the body"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new pair for each row, since a row with retry false leaves its connection unusable for the
    // next.
    std::unique_ptr<CKyNetwork> sender, receiver;
    ASSERT_FALSE(CKyNetwork::CreatePair(sender, receiver).IsError());
    writeRaw(*sender, row.bytes);
    // Bytes written before the close still reach the receiver, which is how the error can tell 5
    // of 8 header bytes from a close between frames.
    if (row.closeAfter) sender->Close();

    char block[128] = {};
    kysDatabuf_v2 in;
    in.setExternalBuffer(block, sizeof block);
    unsigned long type = 0x1234;
    // The flag starts as the opposite of the expected value, so the check fails if the receive
    // does not set it.
    bool retry = !row.retry;
    const CZuError error = receiver->ReceiveXDRMessage(&type, &in, nullptr, 0, 5, retry);
    ASSERT_TRUE(error.IsError());
    EXPECT_EQ(error.GetCode(), row.code);
    EXPECT_EQ(error.GetMessage(), row.text);
    EXPECT_EQ(retry, row.retry);
    EXPECT_EQ(type, 0x1234UL) << "the type is left alone on failure";
    EXPECT_EQ(in.getDataBuffer(), block) << "nothing decoded is held on failure";
    EXPECT_FALSE(in.hasDecoded());
    // Getting a stop message across proves that no byte of the bad frame was left to be taken for
    // the next header.
    if (row.retry) {
      // The bad frame was consumed whole: the next message arrives.
      expectStopGetsThrough(*sender, *receiver);
    } else {
      EXPECT_FALSE(receiver->IsOpen());
      // A broken stream stays broken: no read of leftover bytes as a new frame.
      const CZuError again = receiver->ReceiveXDRMessage(&type, &in, nullptr, 0, 1, retry);
      EXPECT_EQ(again.GetCode(), KY_NET_ERR_NOT_CONNECTED);
      EXPECT_FALSE(retry);
      // ... and still says what broke it, for a thread whose later call found it broken.
      EXPECT_EQ(receiver->BrokenBy().GetCode(), row.code);
      EXPECT_EQ(receiver->BrokenBy().GetMessage(), row.text);
    }
  }
}

TEST_F(CKyNetworkTest, SilentPeerTimesOutWithRetryAndTheConnectionStaysUsable) {
  kysDatabuf_v2 in;
  unsigned long type = 0;
  bool retry = false;
  // The wait is given in seconds here, while the error text states it in milliseconds: 1 becomes
  // 1000 ms.
  const CZuError error = b->ReceiveXDRMessage(&type, &in, nullptr, 0, 1, retry);
  EXPECT_EQ(error.GetCode(), KY_NET_ERR_TIMEOUT);
  EXPECT_EQ(error.GetMessage(), "no message arrived within 1000 ms");
  // No byte of a frame had been read, so trying again cannot lose the position in the stream.
  EXPECT_TRUE(retry);
  expectStopGetsThrough(*a, *b);
}

TEST_F(CKyNetworkTest, PeerStallingInsideAFrameGivesAShortFrame) {
  // This limit applies once a frame has begun and is separate from the 5 seconds allowed for one
  // to start; the error names the 50 ms, not the 5 seconds.
  b->SetStallLimit(50);
  writeRaw(*a, frameHeader(FSR_MSG_STOP, 0).substr(0, 3));
  kysDatabuf_v2 in;
  unsigned long type = 0;
  bool retry = true;
  const CZuError error = b->ReceiveXDRMessage(&type, &in, nullptr, 0, 5, retry);
  EXPECT_EQ(error.GetCode(), KY_NET_ERR_SHORT_FRAME);
  EXPECT_EQ(error.GetMessage(), "short frame: only 3 of 8 header bytes within 50 ms");
  // Three header bytes are already consumed, so a new receive could not find the start of a frame.
  EXPECT_FALSE(retry);
}

TEST_F(CKyNetworkTest, ShutdownFromAnotherThreadEndsABlockedReceive) {
  // The thread writes these through references and the test reads them after the join, so they
  // need no lock.
  CZuError error;
  bool retry = true;
  std::thread receiver([&] {
    kysDatabuf_v2 in;
    unsigned long type = 0;
    error = b->ReceiveXDRMessage(&type, &in, nullptr, 0, 120, retry);
  });
  // Nothing makes sure the thread is already waiting. The result has to be the same whether the
  // shutdown comes before the receive or during it; otherwise the receive would sit out its 120
  // seconds.
  b->Shutdown();
  receiver.join();
  EXPECT_EQ(error.GetCode(), KY_NET_ERR_NOT_CONNECTED);
  EXPECT_EQ(error.GetMessage(), "receive: connection is closed");
  EXPECT_FALSE(retry);
  EXPECT_FALSE(b->BrokenBy().IsError()) << "this side shut it: nothing broke it";
}

// A wake-up ends a long receive wait at once as a retryable non-failure, whether it comes
// during the wait or before it; a frame that has begun is not cut by it, and the connection
// carries messages afterwards.
TEST_F(CKyNetworkTest, WakeEndsTheWaitForAFrameAndTheConnectionStaysUsable) {
  CZuError error;
  bool retry = false;
  std::thread receiver([&] {
    kysDatabuf_v2 in;
    unsigned long type = 0;
    error = b->ReceiveXDRMessage(&type, &in, nullptr, 0, 120, retry);
  });
  // This may run before the thread has entered its receive. The wake-up is remembered until a wait
  // takes it, so neither order leaves the thread blocked.
  b->Wake();
  receiver.join();
  EXPECT_EQ(error.GetCode(), KY_NET_ERR_WOKEN) << error.GetMessage();
  EXPECT_TRUE(retry);
  expectStopGetsThrough(*a, *b);

  b->Wake();  // before the receive: the next wait ends at once
  kysDatabuf_v2 in;
  unsigned long type = 0;
  // One wake-up ends one wait: the earlier one was used up by the thread, and this receive takes
  // the new one.
  error = b->ReceiveXDRMessage(&type, &in, nullptr, 0, 120, retry);
  EXPECT_EQ(error.GetCode(), KY_NET_ERR_WOKEN);
  EXPECT_TRUE(retry);

  // Half a header, then the wake-up, then the rest: the frame arrives whole.
  const std::string stop = frameHeader(0x18000017, 0);
  // The header is 8 bytes with no body after it, so 3 bytes now and 5 later make the whole frame.
  writeRaw(*a, stop.substr(0, 3));
  std::thread late([&] {
    kysDatabuf_v2 buffer;
    unsigned long got = 0;
    error = b->ReceiveXDRMessage(&got, &buffer, nullptr, 0, 120, retry);
    // Both outcomes below read the same variable, and the join orders this write before that read.
    type = got;
    if (!error.IsError()) b->FreeReceivedMessage(got, &buffer);
  });
  b->Wake();
  writeRaw(*a, stop.substr(3));
  late.join();
  // The threads may run in either order, so both results are accepted: the frame itself, or a
  // wake-up with the frame still unread.
  if (error.GetCode() == KY_NET_ERR_WOKEN) {
    // The wake-up came before the first byte was seen: the frame is the next receive's.
    kysDatabuf_v2 buffer;
    // The wake-up has been spent by the first receive, so this one waits for the frame and must
    // get it whole.
    error = b->ReceiveXDRMessage(&type, &buffer, nullptr, 0, 120, retry);
    if (!error.IsError()) b->FreeReceivedMessage(type, &buffer);
  }
  ASSERT_FALSE(error.IsError()) << error.GetMessage();
  EXPECT_EQ(type, 0x18000017UL);
}

TEST_F(CKyNetworkTest, SendRefusalsLeaveTheConnectionUsable) {
  // A count of 2 with no entries set would make the encoder read through a null pointer if it
  // trusted the count.
  FSRSeekArchiveArray nullEntries;
  nullEntries.count = 2;
  FSROpenChunk chunk;
  // 64 further bytes do not fit in a buffer declared as 96 that the fixed part already fills, so
  // reading them would go past its end.
  chunk.variableLength = 64;  // but the buffer declares only the fixed part
  struct Row {
    const char* name;
    unsigned long type;
    char* record;            // what the buffer points at (null: no buffer)
    unsigned long declared;  // the buffer's length
    int32_t code;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"unknown type", 0x18000003, nullptr, 0, KY_NET_ERR_UNKNOWN_TYPE,
       "cannot send unknown message type 0x18000003"},
      {"record type without a record", FSR_MSG_SET_PARAMS, nullptr, 0, KY_NET_ERR_ENCODE,
       "cannot encode FSR_MSG_SET_PARAMS: no FSRSetParams record to send"},
      {"array without entries", FSR_MSG_SEEK_TO_OFFSET, reinterpret_cast<char*>(&nullEntries), 16,
       KY_NET_ERR_ENCODE,
       "cannot encode FSR_MSG_SEEK_TO_OFFSET: FSRSeekArchiveArray.entries is null with a count "
       "of 2"},
      {"variable part outside the buffer", FSR_MSG_OPEN_CHUNK, reinterpret_cast<char*>(&chunk), 96,
       KY_NET_ERR_ENCODE,
       "cannot encode FSR_MSG_OPEN_CHUNK: variable part of 64 bytes of FSROpenChunk lies outside "
       "the buffer's 96 bytes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    kysDatabuf_v2 out;
    // For the rows with a null record the buffer is left as constructed, which is how a caller
    // with nothing to send would pass it.
    if (row.record != nullptr) out.setExternalBuffer(row.record, row.declared);
    bool retryable = false;
    const CZuError error = a->SendXDRMessage(row.type, &out, 0, -1, retryable);
    EXPECT_EQ(error.GetCode(), row.code);
    EXPECT_EQ(error.GetMessage(), row.text);
    EXPECT_TRUE(retryable);
    // The peer's next message is the stop, so the refused send put nothing on the wire, not even a
    // header. That is what makes the retry flag true.
    expectStopGetsThrough(*a, *b);
  }
}

TEST_F(CKyNetworkTest, SendToAClosedPeerFailsWithoutRetry) {
  b->Close();
  bool retryable = true;
  // A null buffer is accepted for this type: the call gets as far as the closed peer and does not
  // fail while encoding.
  const CZuError error = a->SendXDRMessage(FSR_MSG_KEEPALIVE, nullptr, 0, -1, retryable);
  EXPECT_EQ(error.GetCode(), KY_NET_ERR_CLOSED);
  EXPECT_FALSE(retryable);
  EXPECT_FALSE(a->IsOpen());
}

TEST_F(CKyNetworkTest, RawFramesCarryAnyTypeAndDecodeLater) {
  // A storage-side stream mixes pipeline buffers (types of their own) with control records.
  const std::string payload(5000, 'p');
  // Type 7 would be refused by SendXDRMessage; the raw send takes the type and bytes as they are.
  ASSERT_FALSE(a->SendFrame(7, payload.data(), payload.size()).IsError());
  FSRSrcPath path;
  path.index = 3;
  path.path = const_cast<char*>("/a/b");
  kysDatabuf_v2 out;
  // The record is handed over by address, so it and the text it points at have to outlive the
  // send.
  out.setExternalBuffer(reinterpret_cast<char*>(&path), sizeof path);
  bool flag = false;
  ASSERT_FALSE(a->SendXDRMessage(FSR_MSG_SRC_PATH, &out, 0, -1, flag).IsError());

  uint32_t type = 0;
  std::vector<char> body;
  bool retry = false;
  ASSERT_FALSE(b->ReceiveFrame(&type, body, 5, retry).IsError());
  EXPECT_EQ(type, 7u);
  EXPECT_EQ(std::string(body.begin(), body.end()), payload);
  // The same vector is used again and must hold just the new body: remains of the 5000 bytes would
  // make the decoding below fail on trailing data.
  ASSERT_FALSE(b->ReceiveFrame(&type, body, 5, retry).IsError());
  ASSERT_EQ(type, FSR_MSG_SRC_PATH);
  kysDatabuf_v2 in;
  // Decoding is a static call on bytes already received, so a reader can take raw frames first and
  // decode just those it knows.
  ASSERT_FALSE(CKyNetwork::DecodeMessage(type, body.data(), body.size(), &in).IsError());
  const auto* got = reinterpret_cast<const FSRSrcPath*>(in.getDataBuffer());
  EXPECT_EQ(got->index, 3u);
  EXPECT_STREQ(got->path, "/a/b");
  // The record read through the pointer above belongs to the buffer, so the release comes after
  // the last look at it.
  b->FreeReceivedMessage(type, &in);
  EXPECT_EQ(CKyNetwork::DecodeMessage(7, body.data(), body.size(), &in).GetCode(),
            KY_NET_ERR_UNKNOWN_TYPE);
}

// The one parser of a frame header: type and length in network order, a length over the limit
// refused (the stream cannot be followed past it).
TEST(CKyNetworkFrameHeaderTest, ParsesTypeAndLengthAndRefusesOversizeBodies) {
  struct Row {
    uint32_t type;
    uint32_t length;
    bool within;  // the length is acceptable
  };
  // The limit is inclusive: a body of exactly kMaxBodyLength passes and one byte more is refused.
  // The type plays no part, as the first and last rows show with values outside the message range.
  const Row rows[] = {
      {0x4B59504C, 0, true},
      {0x18000017, 96, true},
      {0x18000017, static_cast<uint32_t>(CKyNetwork::kMaxBodyLength), true},
      {0x18000017, static_cast<uint32_t>(CKyNetwork::kMaxBodyLength) + 1, false},
      {0xFFFFFFFF, 0xFFFFFFFF, false},
  };
  for (const Row& row : rows) {
    const std::string bytes = kytest::frameHeader(row.type, row.length);
    CKyNetwork::FrameHeader header;
    EXPECT_EQ(
        CKyNetwork::ParseFrameHeader(reinterpret_cast<const unsigned char*>(bytes.data()), &header),
        row.within)
        << row.length;
    // Both fields are filled in for a refused header too, so a caller can name the type and the
    // length in its error.
    EXPECT_EQ(header.type, row.type);
    EXPECT_EQ(header.length, row.length);
  }
}

// A reader that assembles frames itself gets what is there within its wait, then the end of the
// stream; a connection shut down on this side reads as closed.
TEST_F(CKyNetworkTest, ReceiveSomeReturnsWhatIsThereWithinTheWait) {
  char into[16] = {};
  std::size_t got = 99;
  int errnum = -1;
  // A wait of 0 is a poll: with nothing there it returns at once. The count is set to 0 in that
  // case, overwriting the 99.
  EXPECT_EQ(b->ReceiveSome(into, sizeof into, 0, &got, &errnum), CKyNetwork::PartialRead::Timeout);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(b->ReceiveSome(into, sizeof into, 20, &got, &errnum), CKyNetwork::PartialRead::Timeout);

  kytest::writeRaw(*a, "abc");
  // Room for two bytes takes "ab" and leaves "c" in the stream for the next call; a short buffer
  // loses nothing.
  ASSERT_EQ(b->ReceiveSome(into, 2, 1000, &got, &errnum), CKyNetwork::PartialRead::Data);
  EXPECT_EQ(std::string(into, got), "ab");
  ASSERT_EQ(b->ReceiveSome(into, sizeof into, 1000, &got, &errnum), CKyNetwork::PartialRead::Data);
  EXPECT_EQ(std::string(into, got), "c");

  a->Close();
  // The peer's data was read before it closed, so the end of the stream is what is left to report.
  EXPECT_EQ(b->ReceiveSome(into, sizeof into, 1000, &got, &errnum),
            CKyNetwork::PartialRead::Closed);
  b->Shutdown();
  // After a local shutdown even a poll answers Closed, not Timeout, so a polling loop can end.
  EXPECT_EQ(b->ReceiveSome(into, sizeof into, 0, &got, &errnum), CKyNetwork::PartialRead::Closed);
}

TEST(CKyNetworkTcpTest, ListenerAndConnectExchangeOverLoopback) {
  CKyListener listener;
  // Port 0 lets the system pick a free port, so parallel runs do not collide; the chosen one is
  // asked for afterwards.
  CZuError error = listener.Listen("127.0.0.1", 0);
  ASSERT_FALSE(error.IsError()) << error.GetMessage();
  ASSERT_NE(listener.GetPort(), 0);
  std::unique_ptr<CKyNetwork> client, server;
  // The system completes a TCP connection from the listen queue, so connecting before accepting
  // works on one thread.
  error = CKyNetwork::Connect("127.0.0.1:" + std::to_string(listener.GetPort()), 5000, client);
  ASSERT_FALSE(error.IsError()) << error.GetMessage();
  bool retry = false;
  error = listener.Accept(5000, server, retry);
  ASSERT_FALSE(error.IsError()) << error.GetMessage();

  FSRProbeRstHead marker;
  marker.numMsgs = 4096;
  marker.flags = 1;
  kysDatabuf_v2 out;
  out.setExternalBuffer(reinterpret_cast<char*>(&marker), 48);
  bool flag = false;
  ASSERT_FALSE(client->SendXDRMessage(FSR_MSG_SEEK_MARKER, &out, 0, -1, flag).IsError());
  kysDatabuf_v2 in;
  unsigned long type = 0;
  error = server->ReceiveXDRMessage(&type, &in, nullptr, 0, 5, retry);
  ASSERT_FALSE(error.IsError()) << error.GetMessage();
  EXPECT_EQ(type, FSR_MSG_SEEK_MARKER);
  const auto* got = reinterpret_cast<const FSRProbeRstHead*>(in.getDataBuffer());
  EXPECT_EQ(got->numMsgs, 4096);
  EXPECT_EQ(got->flags, 1u);
  // The buffer is used for another receive below, so the decoded record is released first.
  server->FreeReceivedMessage(type, &in);

  server->Close();
  error = client->ReceiveXDRMessage(&type, &in, nullptr, 0, 5, retry);
  EXPECT_EQ(error.GetCode(), KY_NET_ERR_CLOSED);
  EXPECT_FALSE(retry);
}

TEST(CKyNetworkTcpTest, AcceptTimesOutAndConnectRefusesBadAddresses) {
  CKyListener listener;
  ASSERT_FALSE(listener.Listen("127.0.0.1", 0).IsError());
  std::unique_ptr<CKyNetwork> peer;
  bool retry = false;
  // Nobody connects, and an accept that ran out of time may simply be repeated.
  CZuError error = listener.Accept(10, peer, retry);
  EXPECT_EQ(error.GetCode(), KY_NET_ERR_TIMEOUT);
  EXPECT_TRUE(retry);
  listener.Close();
  // The same call on a closed listener fails for good: no retry, and an error other than a
  // time-out.
  error = listener.Accept(10, peer, retry);
  EXPECT_EQ(error.GetCode(), KY_NET_ERR_NOT_CONNECTED);
  EXPECT_FALSE(retry);

  error = CKyNetwork::Connect("localhost-without-port", 2000, peer);
  EXPECT_EQ(error.GetCode(), KY_NET_ERR_NOT_CONNECTED);
  EXPECT_EQ(error.GetMessage(), "address \"localhost-without-port\" is not host:port");
  // 99999 is a number but above 65535, the highest port, so it is refused from the text of the
  // address.
  error = CKyNetwork::Connect("127.0.0.1:99999", 2000, peer);
  EXPECT_EQ(error.GetMessage(), "address \"127.0.0.1:99999\" has no valid port");
  // No failed accept or connect has put a connection into the output pointer.
  EXPECT_EQ(peer, nullptr);
}

TEST(KYSMessageNamesTest, NamesKnownAndUnknownTypes) {
  EXPECT_STREQ(KYS_FileSystemRestore_PM_STRING(FSR_MSG_OPEN_ARCHIVE), "FSR_MSG_OPEN_ARCHIVE");
  EXPECT_STREQ(KYS_FileSystemRestore_PM_STRING(FSR_MSG_KEEPALIVE), "FSR_MSG_KEEPALIVE");
  EXPECT_STREQ(KYS_PRIM_STRING(FSR_MSG_SEEK_TO_OFFSET_10_V2), "FSR_MSG_SEEK_TO_OFFSET_10_V2");
  // Unknown types, 0 included, give a fixed text and not null, so the result can go straight into
  // a log line.
  EXPECT_STREQ(KYS_FileSystemRestore_PM_STRING(0x18000003), "UNKNOWN_FSR_MSG");
  EXPECT_STREQ(KYS_PRIM_STRING(0), "UNKNOWN_FSR_MSG");
}

}  // namespace
