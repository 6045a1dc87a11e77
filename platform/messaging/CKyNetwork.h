// One message connection over a stream socket (TCP, or one end of a socketpair).
//
// A frame is a u32 message type and a u32 body length, both big-endian, then the body: for a
// record type the record in XDR as the field table (FSRFieldTable) lays it out, for a raw type
// the bytes, for the other types nothing. Bodies are at most 16 MiB. docs/messaging.md has the
// whole format.
//
// Threads: one thread may send while another receives. Sends are serialised inside, so frames
// never interleave; receives are serialised too. Shutdown() may be called from any thread and
// wakes a blocked receive or send; the destructor and Close() only when no other thread uses
// the connection.
//
// Waits: a receive waits at most its wait argument for a frame to begin (then fails with
// KY_NET_ERR_TIMEOUT and retry true), so a caller polling a terminate flag sees it within that
// time. Once a frame has begun, each further piece must arrive within the stall limit (30 s by
// default), otherwise the frame is short. Any failure that leaves the byte stream out of step
// (a short frame, an oversize length, a socket error, the peer closing) breaks the connection:
// every later call fails at once with retry false.
#ifndef KY_PLATFORM_MESSAGING_CKYNETWORK_H
#define KY_PLATFORM_MESSAGING_CKYNETWORK_H

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/CZuError.h"
#include "foundation/KyThreadAnnotations.h"
#include "messaging/kysDatabuf_v2.h"

// Per-message header of the suite's protocol; this layer carries none. Receivers pass null.
struct kysHostProtocolHeader {};

// Error codes of the messaging layer (socket failures are errno errors of FXErrorUtil instead).
// The 0xA15000nn range is apart from the ranges of FXErrorUtil's errno, Win32 and event errors.
constexpr int32_t KY_NET_ERR_TIMEOUT = static_cast<int32_t>(0xA1500001);        // no frame in time
constexpr int32_t KY_NET_ERR_CLOSED = static_cast<int32_t>(0xA1500002);         // peer closed
constexpr int32_t KY_NET_ERR_SHORT_FRAME = static_cast<int32_t>(0xA1500003);    // frame cut off
constexpr int32_t KY_NET_ERR_TOO_LARGE = static_cast<int32_t>(0xA1500004);      // body over 16 MiB
constexpr int32_t KY_NET_ERR_UNKNOWN_TYPE = static_cast<int32_t>(0xA1500005);   // not in the table
constexpr int32_t KY_NET_ERR_MALFORMED = static_cast<int32_t>(0xA1500006);      // bad XDR body
constexpr int32_t KY_NET_ERR_NOT_CONNECTED = static_cast<int32_t>(0xA1500007);  // closed/broken
constexpr int32_t KY_NET_ERR_ENCODE = static_cast<int32_t>(0xA1500008);  // record not sendable
constexpr int32_t KY_NET_ERR_WOKEN = static_cast<int32_t>(0xA1500009);   // Wake() before a frame

class CKyNetwork {
 public:
  // The largest body of a frame.
  static constexpr std::size_t kMaxBodyLength = std::size_t{16} * 1024 * 1024;
  // Size of a frame header: type and length.
  static constexpr std::size_t kFrameHeaderLength = 8;

  // Takes over a connected stream socket (closed by the destructor).
  explicit CKyNetwork(int connectedFd);
  virtual ~CKyNetwork();
  CKyNetwork(const CKyNetwork&) = delete;
  CKyNetwork& operator=(const CKyNetwork&) = delete;

  // Two connected ends over a socketpair (for peers in threads and for tests).
  static CZuError CreatePair(std::unique_ptr<CKyNetwork>& first,
                             std::unique_ptr<CKyNetwork>& second);
  // Connects to host:port (TCP), waiting at most timeoutMs for the connection.
  static CZuError Connect(const std::string& host, unsigned short port, int timeoutMs,
                          std::unique_ptr<CKyNetwork>& out);
  // The same with "host:port" (as in the settings' "sAddress").
  static CZuError Connect(const std::string& hostPort, int timeoutMs,
                          std::unique_ptr<CKyNetwork>& out);

  // Receives one message. On success `*type` is its type id and `buffer` holds the decoded
  // record (see kysDatabuf_v2) until FreeReceivedMessage. `header` is ignored; `flags` is
  // reserved (pass 0). `waitSeconds` > 0 bounds the wait for the frame to begin; 0 or less
  // uses the default wait (SetDefaultWait, 300 s). A message of a type the layer does not know
  // succeeds with its type and no decoded record (its body is skipped), so that the caller can
  // judge it. On failure nothing is held, `*type` is unchanged and `retry` says whether the
  // connection is still usable: true after a time-out and after a complete frame that was
  // dropped (malformed body: logged here), false when the peer closed or the stream broke.
  virtual CZuError ReceiveXDRMessage(unsigned long* type, kysDatabuf_v2* buffer,
                                     kysHostProtocolHeader* header, int flags, int waitSeconds,
                                     bool& retry);

  // Sends one message of `type`. A record type encodes the record that `buffer` points at (the
  // buffer's declared length bounds only a variable part); a raw type sends the buffer's bytes;
  // any other type sends an empty body and does not read the buffer (null is fine). `flags` is
  // reserved (pass 0); `waitSeconds` > 0 is the stall limit of this send, 0 or less the
  // connection's. `retryable` is set true when nothing was written and the connection is still
  // usable (an unknown type, a record that cannot be encoded, a time-out before the first byte).
  virtual CZuError SendXDRMessage(unsigned long type, kysDatabuf_v2* buffer, int flags,
                                  int waitSeconds, bool& retryable);

  // Returns what the receive of a message of `type` decoded into `buffer` to the layer; the
  // buffer shows its lent storage again. Call once per received message; null is ignored.
  virtual void FreeReceivedMessage(unsigned long type, kysDatabuf_v2* buffer);

  // Raw frames, for streams that also carry other things than control messages (the storage
  // side's pipeline buffers). Any type; the body is not interpreted. Same waits and errors as
  // above (ReceiveFrame never reports an unknown type).
  CZuError SendFrame(uint32_t type, const void* body, std::size_t length, int waitSeconds = 0);
  CZuError ReceiveFrame(uint32_t* type, std::vector<char>& body, int waitSeconds, bool& retry);
  // One body of SendFrames.
  struct FrameBody {
    const void* data = nullptr;
    std::size_t length = 0;
  };
  // Several frames of `type` in a row, in as few calls as the socket takes (a stream of many
  // small frames costs one call, not one each). The bodies need to stay valid only during the
  // call. Same waits and errors as SendFrame; on an error some of the frames may have gone out
  // (a failure after the first byte breaks the connection, as a cut frame would).
  CZuError SendFrames(uint32_t type, const FrameBody* bodies, std::size_t count,
                      int waitSeconds = 0);

  // A frame header as it stands on the wire.
  struct FrameHeader {
    uint32_t type = 0;    // message type
    uint32_t length = 0;  // body length
  };
  // Reads the kFrameHeaderLength bytes of a frame header. False when the body length is over
  // kMaxBodyLength: nothing after such a header can be trusted. Any thread.
  static bool ParseFrameHeader(const unsigned char* bytes, FrameHeader* out);

  // What ReceiveSome found.
  enum class PartialRead {
    Data,     // `got` bytes were read
    Timeout,  // nothing arrived within the wait
    Closed,   // the peer closed the connection, or it was shut down here
    Failed,   // the read failed (`errnum`)
  };
  // For a reader that assembles frames itself within its own deadline (the pipeline buffers of
  // the storage side): waits at most `waitMs` (0: not at all) for bytes and reads up to `want`
  // of them, under the receive lock, so it never interleaves with a frame receive. The stream
  // stays the caller's to follow: a frame it leaves half read is not completed here.
  PartialRead ReceiveSome(void* into, std::size_t want, int waitMs, std::size_t* got, int* errnum);

  // Decodes a body received with ReceiveFrame as a control message of `type` into `buffer`, as
  // ReceiveXDRMessage would (free it with FreeReceivedMessage). KY_NET_ERR_UNKNOWN_TYPE or
  // KY_NET_ERR_MALFORMED on failure.
  static CZuError DecodeMessage(unsigned long type, const char* body, std::size_t length,
                                kysDatabuf_v2* buffer);
  // Encodes the body that SendXDRMessage would send for `type` from `buffer`.
  static CZuError EncodeMessage(unsigned long type, kysDatabuf_v2* buffer, std::vector<char>& out);

  // Ends the connection both ways and wakes any thread blocked in it; later calls fail with
  // KY_NET_ERR_NOT_CONNECTED. Any thread; idempotent.
  void Shutdown();
  // Why the stream broke: the failure of the receive or send that broke it (the first one), so
  // that a thread whose later call failed with KY_NET_ERR_NOT_CONNECTED can say the cause. No
  // error while it did not break, or when this side shut it down. Any thread.
  CZuError BrokenBy() const;
  // Ends the wait of a receive for a frame to begin (the one in progress, else the next one) at
  // once: it fails with KY_NET_ERR_WOKEN and retry true, and the connection stays usable. For a
  // caller whose terminate flag was just set. Any thread; a frame already begun is not cut.
  void Wake();
  // Shuts down and closes the socket. Only when no other thread uses the connection.
  void Close();
  // False after Shutdown, Close or a failure that broke the stream.
  bool IsOpen() const;
  // The socket, -1 once closed.
  int GetFd() const { return m_fd; }

  // The wait of a receive called with waitSeconds <= 0 (milliseconds, at least 1).
  void SetDefaultWait(int milliseconds);
  // The longest pause inside a frame, and of a send, before it counts as cut off (milliseconds).
  void SetStallLimit(int milliseconds);

 private:
  // Result of waiting for and reading bytes.
  enum class ReadResult { Ok, Timeout, Closed, Stalled, Failed, Woken };

  // Receives one whole frame: the header and the body.
  CZuError receiveFrameLocked(uint32_t* type, std::vector<char>& body, int waitMs, bool& retry);
  // Writes header and body as one frame under the send lock.
  CZuError sendFrameLocked(uint32_t type, const char* body, std::size_t length, int stallMs,
                           bool& retryable);
  // Writes the `count` parts (`total` bytes: whole frames) under the send lock; `type` only names
  // the frames in error texts. The parts are advanced over as they go out.
  CZuError sendPartsLocked(uint32_t type, iovec* parts, std::size_t count, std::size_t total,
                           int stallMs, bool& retryable);
  // Reads exactly `length` bytes; the first byte may take `firstWaitMs`, every later one at most
  // the stall limit. `got` tells how many arrived.
  // `wakeable`: a Wake() ends the wait for the first byte (ReadResult::Woken).
  ReadResult readExactly(char* data, std::size_t length, int firstWaitMs, std::size_t& got,
                         int& errnum, bool wakeable = false);
  // Marks the stream unusable and shuts the socket down, so the peer sees the end.
  void breakConnection();
  // Breaks the stream for `why` (kept for BrokenBy, the first one only) and answers it.
  CZuError broken(CZuError why);
  CZuError notConnected(const char* operation) const;

  int m_fd;                               // the socket, -1 once closed
  int m_wakeFd = -1;                      // eventfd that Wake() signals, -1 when none could be had
  std::atomic<bool> m_open{true};         // false after Shutdown, Close or a broken stream
  KyAnnotatedMutex m_sendLock;            // one frame at a time on the way out
  KyAnnotatedMutex m_receiveLock;         // one frame at a time on the way in
  mutable KyAnnotatedMutex m_brokenLock;  // guards m_brokenBy
  CZuError m_brokenBy GUARDED_BY(m_brokenLock);  // why the stream broke (no error: it did not)
  std::atomic<int> m_defaultWaitMs{300000};      // wait of a receive without its own
  std::atomic<int> m_stallLimitMs{30000};        // longest pause inside a frame
  // SendFrames' frame headers and the parts of its send, kept for their storage.
  std::vector<unsigned char> m_sendHeaders GUARDED_BY(m_sendLock);
  std::vector<iovec> m_sendParts GUARDED_BY(m_sendLock);
};

#endif  // KY_PLATFORM_MESSAGING_CKYNETWORK_H
