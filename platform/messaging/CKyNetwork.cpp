/*
 * Carries typed messages over a connected stream socket as frames: a type and a body length, both
 * in network byte order, then the body. XDR sends encode first and then write the frame under the
 * send lock; XDR receives read a whole frame under the receive lock and then decode it. The two
 * locks are separate, so one thread can send while another receives. When a framed transfer fails
 * midway the stream has no known frame boundary, so broken() records the first cause and shuts the
 * socket down. A time-out before the first byte leaves the connection usable.
 */
#include "messaging/CKyNetwork.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "foundation/FXErrorUtil.h"
#include "log/LogWriter.h"
#include "messaging/FSRFieldTable.h"
#include "messaging/KyXdrCodec.h"

// The frame layer and the codec each declare a body limit; the build stops if one is changed
// without the other.
static_assert(CKyNetwork::kMaxBodyLength == KyXdrCodec::kMaxBodyLength, "one body limit");

namespace {

using SteadyClock = std::chrono::steady_clock;

// First size of a body being received; it doubles as bytes arrive.
constexpr std::size_t kBodyStep = std::size_t{256} * 1024;

// Zero or negative seconds select the caller's fallback. Large values are capped before the
// multiplication can overflow: INT_MAX / 1000 is 2147483, so 2147483 seconds or more becomes
// INT_MAX, while 30 becomes 30000.
int toWaitMs(int waitSeconds, int fallbackMs) {
  if (waitSeconds <= 0) return fallbackMs;
  return waitSeconds >= INT_MAX / 1000 ? INT_MAX : waitSeconds * 1000;
}

// Milliseconds left until `deadline`, never negative.
int msLeft(SteadyClock::time_point deadline) {
  // The cast drops fractions, so less than one millisecond left counts as zero and ends the wait.
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Waits until the socket is ready for `events` or `timeoutMs` passed; EINTR waits on for the
// rest. Returns 1 ready, 0 timed out, -1 failed (errno set).
int waitReady(int fd, short events, int timeoutMs) {
  // The deadline is fixed once, so repeated signals cannot stretch the wait. With timeoutMs 0 the
  // socket is still polled once, without blocking.
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, msLeft(deadline));
    // poll also reports hang-ups and socket errors here, so 1 means that the next socket call will
    // not have to wait, not that it will succeed.
    if (rc > 0) return 1;
    if (rc == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

void setNoDelay(int fd) {
  int one = 1;
  // Control messages are small and answered one by one; Nagle would only delay them. Fails
  // harmlessly on a Unix socket.
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Connects to one address within timeoutMs. The socket starts non-blocking, because a blocking
// connect could last as long as the system's own limit. fdOut is set only on success; on every
// failure after the socket was created the descriptor is closed here.
CZuError connectOne(const addrinfo* ai, int timeoutMs, int& fdOut) {
  const int fd =
      ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, errno, "socket() failed");
  int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
  if (rc != 0 && errno == EINPROGRESS) {
    const int ready = waitReady(fd, POLLOUT, timeoutMs);
    if (ready == 0) {
      ::close(fd);
      return FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, ETIMEDOUT, "connect() timed out after %d ms",
                                     timeoutMs);
    }
    // Writability only says that the attempt has ended. SO_ERROR holds its outcome: 0 when
    // connected, otherwise the errno of the failure, for example ECONNREFUSED.
    int soError = 0;
    socklen_t len = sizeof soError;
    if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) {
      // Reached when poll or getsockopt itself failed; errno then holds the cause, since a failed
      // poll skips the getsockopt call.
      soError = errno;
    }
    rc = soError == 0 ? 0 : -1;
    // Puts the outcome where an immediate connect failure also leaves it, so that the block below
    // handles both.
    errno = soError;
  }
  if (rc != 0) {
    // Saved first because close may overwrite errno.
    const int errnum = errno;
    ::close(fd);
    return FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, errnum, "connect() failed");
  }
  // Back to blocking for anyone who uses the descriptor directly; this class never blocks in a
  // call without polling first.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  setNoDelay(fd);
  fdOut = fd;
  return CZuError::Success();
}

}  // namespace

// Takes ownership of the descriptor; a negative one gives an object that is closed from the start.
// If the eventfd cannot be created, m_wakeFd is negative: Wake then does nothing and receives wait
// on the socket alone.
CKyNetwork::CKyNetwork(int connectedFd) : m_fd(connectedFd) {
  if (m_fd < 0) m_open = false;
  m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

CKyNetwork::~CKyNetwork() {
  Close();
  if (m_wakeFd >= 0) ::close(m_wakeFd);
}

// Adds to a counter that stays set until a receive reads it, so a Wake that comes before the wait
// is not lost. Reading resets the counter, so three calls made before a receive end just one wait.
void CKyNetwork::Wake() {
  if (m_wakeFd < 0) return;
  const uint64_t one = 1;
  // A full counter already wakes the receive; nothing else can fail here.
  (void)!::write(m_wakeFd, &one, sizeof one);
}

// Joins two objects in one process through a Unix socket pair, without an address or a port.
// Neither output is touched when the pair cannot be created.
CZuError CKyNetwork::CreatePair(std::unique_ptr<CKyNetwork>& first,
                                std::unique_ptr<CKyNetwork>& second) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, errno, "socketpair() failed");
  }
  first.reset(new CKyNetwork(fds[0]));
  second.reset(new CKyNetwork(fds[1]));
  return CZuError::Success();
}

// Tries each resolved address in turn and stops at the first that connects. timeoutMs applies to
// each address, not to the whole call: three silent addresses with 5000 ms can take 15 seconds,
// plus the name lookup. `out` changes only on success; otherwise the last address's error is
// returned with the host and port added.
CZuError CKyNetwork::Connect(const std::string& host, unsigned short port, int timeoutMs,
                             std::unique_ptr<CKyNetwork>& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    return CZuError(KY_NET_ERR_NOT_CONNECTED, KY_CODE_LOCATION,
                    "cannot resolve " + host + ": " + ::gai_strerror(rc));
  }
  CZuError last = CZuError(KY_NET_ERR_NOT_CONNECTED, KY_CODE_LOCATION, "no address for " + host);
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int fd = -1;
    last = connectOne(ai, timeoutMs, fd);
    if (!last.IsError()) {
      out.reset(new CKyNetwork(fd));
      break;
    }
  }
  ::freeaddrinfo(list);
  if (last.IsError()) {
    last.Push(KY_CODE_LOCATION, "connect to %s:%u", host.c_str(), static_cast<unsigned>(port));
  }
  return last;
}

CZuError CKyNetwork::Connect(const std::string& hostPort, int timeoutMs,
                             std::unique_ptr<CKyNetwork>& out) {
  // The last colon separates the port, because an IPv6 host contains colons itself. "[::1]:9000"
  // splits at index 5 into "[::1]" and "9000", and the brackets are then removed, since
  // getaddrinfo expects "::1".
  const std::size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos || colon + 1 >= hostPort.size()) {
    return CZuError(KY_NET_ERR_NOT_CONNECTED, KY_CODE_LOCATION,
                    "address \"" + hostPort + "\" is not host:port");
  }
  std::string host = hostPort.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  char* end = nullptr;
  const unsigned long port = std::strtoul(hostPort.c_str() + colon + 1, &end, 10);
  // The whole rest of the text must be a number from 1 to 65535. "80x" stops at the x, and "-1"
  // wraps to a huge unsigned value, so both are refused.
  if (end == nullptr || *end != '\0' || port == 0 || port > 65535) {
    return CZuError(KY_NET_ERR_NOT_CONNECTED, KY_CODE_LOCATION,
                    "address \"" + hostPort + "\" has no valid port");
  }
  return Connect(host, static_cast<unsigned short>(port), timeoutMs, out);
}

// Receives one frame and decodes it into `buffer`. The receive lock is held through the wait and
// the decoding, so a second receiver first waits for the lock, and that time is not part of its
// own waitSeconds. *type is written only on success.
CZuError CKyNetwork::ReceiveXDRMessage(unsigned long* type, kysDatabuf_v2* buffer,
                                       kysHostProtocolHeader* /*header*/, int /*flags*/,
                                       int waitSeconds, bool& retry) {
  retry = false;
  if (type == nullptr || buffer == nullptr) {
    return FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, EINVAL,
                                   "ReceiveXDRMessage needs a type and a buffer");
  }
  KyMutexHold guard(m_receiveLock);
  uint32_t frameType = 0;
  std::vector<char> body;
  CZuError error =
      receiveFrameLocked(&frameType, body, toWaitMs(waitSeconds, m_defaultWaitMs), retry);
  if (error.IsError()) return error;
  if (FSRFieldTable::find(frameType) == nullptr) {
    // A type this layer does not know is the session's to judge (it raises its event for it):
    // it is handed over with its type and no record; the body is not interpreted.
    KY_LOG(2, 0, "Received a message of unknown type 0x%08lX (%zu bytes, not decoded)",
           static_cast<unsigned long>(frameType), body.size());
    *type = frameType;
    return CZuError::Success();
  }
  // The frame was read whole, so the stream is still in step: a frame we cannot use is dropped
  // and the caller may go on receiving.
  error = DecodeMessage(frameType, body.data(), body.size(), buffer);
  if (error.IsError()) {
    // Lets the caller tell this from a lost connection: the next call starts at the header of the
    // following frame.
    retry = true;
    KY_LOG_ERROR(0, "Dropped a received message: %s", error.GetMessage().c_str());
    return error;
  }
  *type = frameType;
  return CZuError::Success();
}

// Encodes before taking the send lock, so a slow or failing encoding does not hold up other
// senders. An encoding error is marked retryable because no byte has reached the stream. Without a
// positive waitSeconds the stall limit applies, not the default wait that receives use.
CZuError CKyNetwork::SendXDRMessage(unsigned long type, kysDatabuf_v2* buffer, int /*flags*/,
                                    int waitSeconds, bool& retryable) {
  retryable = false;
  std::vector<char> body;
  CZuError error = EncodeMessage(type, buffer, body);
  if (error.IsError()) {
    retryable = true;
    return error;
  }
  KyMutexHold guard(m_sendLock);
  return sendFrameLocked(static_cast<uint32_t>(type), body.data(), body.size(),
                         toWaitMs(waitSeconds, m_stallLimitMs), retryable);
}

void CKyNetwork::FreeReceivedMessage(unsigned long /*type*/, kysDatabuf_v2* buffer) {
  if (buffer != nullptr) buffer->releaseDecoded();
}

// Sends a body that is already encoded, without looking its type up in the field table. A null
// body is accepted only with length 0, which sends a header alone.
CZuError CKyNetwork::SendFrame(uint32_t type, const void* body, std::size_t length,
                               int waitSeconds) {
  if (length != 0 && body == nullptr) {
    return FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, EINVAL, "SendFrame: %zu bytes but no data",
                                   length);
  }
  bool retryable = false;
  KyMutexHold guard(m_sendLock);
  return sendFrameLocked(type, static_cast<const char*>(body), length,
                         toWaitMs(waitSeconds, m_stallLimitMs), retryable);
}

// Returns the raw body without decoding it, so unknown types arrive with their bytes. The receive
// lock is shared with ReceiveXDRMessage, which keeps two readers from splitting one frame between
// them.
CZuError CKyNetwork::ReceiveFrame(uint32_t* type, std::vector<char>& body, int waitSeconds,
                                  bool& retry) {
  retry = false;
  if (type == nullptr) {
    return FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, EINVAL, "ReceiveFrame needs a type");
  }
  KyMutexHold guard(m_receiveLock);
  return receiveFrameLocked(type, body, toWaitMs(waitSeconds, m_defaultWaitMs), retry);
}

// Works on the given bytes alone and uses no connection state, so it needs neither lock. An
// unknown type and a malformed body give different error codes; the codec supplies the reason for
// the second.
CZuError CKyNetwork::DecodeMessage(unsigned long type, const char* body, std::size_t length,
                                   kysDatabuf_v2* buffer) {
  const FSRMessageSpec* spec = FSRFieldTable::find(type);
  char text[96];
  if (spec == nullptr) {
    std::snprintf(text, sizeof text, "unknown message type 0x%08lX with a body of %zu bytes", type,
                  length);
    return CZuError(KY_NET_ERR_UNKNOWN_TYPE, KY_CODE_LOCATION, text);
  }
  std::string why;
  if (!KyXdrCodec::decode(*spec, body, length, buffer, why)) {
    return CZuError(KY_NET_ERR_MALFORMED, KY_CODE_LOCATION, "malformed " + why);
  }
  return CZuError::Success();
}

// Finds the message's field description by type and lets the codec fill `out`. Like DecodeMessage
// it touches no socket, so a failure here leaves the connection as it was.
CZuError CKyNetwork::EncodeMessage(unsigned long type, kysDatabuf_v2* buffer,
                                   std::vector<char>& out) {
  const FSRMessageSpec* spec = FSRFieldTable::find(type);
  if (spec == nullptr) {
    char text[64];
    std::snprintf(text, sizeof text, "cannot send unknown message type 0x%08lX", type);
    return CZuError(KY_NET_ERR_UNKNOWN_TYPE, KY_CODE_LOCATION, text);
  }
  std::string why;
  if (!KyXdrCodec::encode(*spec, buffer, out, why)) {
    return CZuError(KY_NET_ERR_ENCODE, KY_CODE_LOCATION, "cannot encode " + why);
  }
  return CZuError::Success();
}

// Ends traffic in both directions but keeps the descriptor. A thread blocked in poll on it wakes
// up, and the number cannot be reused by another open file while that thread still holds it.
// m_open is cleared first so that the woken reader can recognise a local shutdown.
void CKyNetwork::Shutdown() {
  m_open = false;
  if (m_fd >= 0) (void)::shutdown(m_fd, SHUT_RDWR);
}

// Shuts down before releasing the descriptor. Setting m_fd to -1 makes a second call, such as the
// destructor's, do nothing.
void CKyNetwork::Close() {
  Shutdown();
  if (m_fd >= 0) {
    ::close(m_fd);
    m_fd = -1;
  }
}

// False from Shutdown onwards, although the descriptor is still held until Close.
bool CKyNetwork::IsOpen() const { return m_open && m_fd >= 0; }

// Values below 1 become 1, so the fallback wait is never zero or negative.
void CKyNetwork::SetDefaultWait(int milliseconds) {
  m_defaultWaitMs = milliseconds < 1 ? 1 : milliseconds;
}

void CKyNetwork::SetStallLimit(int milliseconds) {
  m_stallLimitMs = milliseconds < 1 ? 1 : milliseconds;
}

void CKyNetwork::breakConnection() { Shutdown(); }

// Records why the connection was lost and shuts it down. Only the first cause is kept, because
// later errors are often just its consequences; the caller still gets its own error back. The
// descriptor stays open until Close.
CZuError CKyNetwork::broken(CZuError why) {
  {
    KyMutexHold hold(m_brokenLock);
    if (!m_brokenBy.IsError()) m_brokenBy = why;
  }
  breakConnection();
  return why;
}

CZuError CKyNetwork::BrokenBy() const {
  KyMutexHold hold(m_brokenLock);
  return m_brokenBy;
}

CZuError CKyNetwork::notConnected(const char* operation) const {
  return CZuError(KY_NET_ERR_NOT_CONNECTED, KY_CODE_LOCATION,
                  std::string(operation) + ": connection is closed");
}

// Copies each field out with memcpy, since `bytes` need not be aligned for a 32-bit read. Length
// bytes 00 00 01 00 give 256. `out` is filled even when the result is false, so that the caller
// can name the type and length it refuses.
bool CKyNetwork::ParseFrameHeader(const unsigned char* bytes, FrameHeader* out) {
  uint32_t field;
  std::memcpy(&field, bytes, 4);
  out->type = ntohl(field);
  std::memcpy(&field, bytes + 4, 4);
  out->length = ntohl(field);
  return out->length <= kMaxBodyLength;
}

// Reads whatever bytes are there, up to `want`, without regard to frames; the caller has to find
// the frame boundaries itself. It shares the receive lock with the framed receives. A failure is
// only reported through the result and *errnum: the connection is not marked broken here.
CKyNetwork::PartialRead CKyNetwork::ReceiveSome(void* into, std::size_t want, int waitMs,
                                                std::size_t* got, int* errnum) {
  KyMutexHold guard(m_receiveLock);
  *got = 0;
  *errnum = 0;
  // A connection shut down here reads as closed, as the socket itself would answer.
  if (!IsOpen()) return PartialRead::Closed;
  // The deadline is taken at the first wait: what is there already is read without a look at
  // the clock.
  SteadyClock::time_point deadline;
  bool deadlineSet = false;
  for (;;) {
    const ssize_t n = ::recv(m_fd, into, want, MSG_DONTWAIT);
    if (n > 0) {
      *got = static_cast<std::size_t>(n);
      return PartialRead::Data;
    }
    if (n == 0) return PartialRead::Closed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      *errnum = errno;
      return PartialRead::Failed;
    }
    int left = waitMs;
    if (!deadlineSet) {
      // A wait of 0 or less makes the call a single non-blocking try.
      if (waitMs <= 0) return PartialRead::Timeout;
      deadline = SteadyClock::now() + std::chrono::milliseconds(waitMs);
      deadlineSet = true;
    } else {
      // A later pass means that the socket was reported ready but had no data after all, so only
      // the rest of the wait is used.
      left = msLeft(deadline);
      if (left <= 0) return PartialRead::Timeout;
    }
    const int ready = waitReady(m_fd, POLLIN, left);
    if (ready == 0) return PartialRead::Timeout;
    if (ready < 0) {
      *errnum = errno;
      return PartialRead::Failed;
    }
  }
}

// Reads exactly `length` bytes or tells why not, with `got` holding the count so far. firstWaitMs
// limits the wait for the first byte and the stall limit each later gap. Timeout therefore means
// that nothing was consumed, while Stalled means that part of the data was.
CKyNetwork::ReadResult CKyNetwork::readExactly(char* data, std::size_t length, int firstWaitMs,
                                               std::size_t& got, int& errnum, bool wakeable) {
  got = 0;
  errnum = 0;
  if (wakeable && m_wakeFd >= 0) {
    // The wait for a frame to begin also ends when Wake() is called.
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(firstWaitMs);
    for (;;) {
      pollfd p[2] = {{m_fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
      const int rc = ::poll(p, 2, msLeft(deadline));
      if (rc == 0) return ReadResult::Timeout;
      if (rc < 0) {
        if (errno == EINTR) continue;
        errnum = errno;
        return ReadResult::Failed;
      }
      // The wake is looked at before the socket, so it wins when both are ready. No socket byte
      // has been read yet, so a waiting frame is left for the next receive.
      if (p[1].revents & POLLIN) {
        uint64_t count = 0;
        (void)!::read(m_wakeFd, &count, sizeof count);
        return ReadResult::Woken;
      }
      break;  // the socket is ready
    }
  }
  while (got < length) {
    // The stall limit starts afresh after every piece that arrives: with a limit of 5000 ms, a
    // peer that sends one byte every 4 seconds is slow but not stalled.
    const int ready = waitReady(m_fd, POLLIN, got == 0 ? firstWaitMs : m_stallLimitMs.load());
    if (ready == 0) return got == 0 ? ReadResult::Timeout : ReadResult::Stalled;
    if (ready < 0) {
      errnum = errno;
      return ReadResult::Failed;
    }
    const ssize_t n = ::recv(m_fd, data + got, length - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      // End of stream before `length` bytes; the caller uses `got` to tell a clean end between
      // frames from a cut one.
      return ReadResult::Closed;
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      errnum = errno;
      // A reset is treated like an orderly close, so callers have one result for a peer that went
      // away.
      return errnum == ECONNRESET ? ReadResult::Closed : ReadResult::Failed;
    }
  }
  return ReadResult::Ok;
}

// Reads one whole frame; the caller holds the receive lock. Waking or timing out before the first
// header byte sets retry and keeps the connection. Once part of a frame has been consumed, a
// failure ends it, because the next read would take body bytes for a header.
CZuError CKyNetwork::receiveFrameLocked(uint32_t* type, std::vector<char>& body, int waitMs,
                                        bool& retry) {
  retry = false;
  if (!IsOpen()) return notConnected("receive");
  unsigned char header[kFrameHeaderLength];
  std::size_t got = 0;
  int errnum = 0;
  char text[160];
  // Only this read is wakeable: a wake may end the wait for a frame to begin, but not cut a frame
  // that has started.
  switch (readExactly(reinterpret_cast<char*>(header), sizeof header, waitMs, got, errnum, true)) {
    case ReadResult::Ok:
      break;
    case ReadResult::Woken:
      retry = true;
      return CZuError(KY_NET_ERR_WOKEN, KY_CODE_LOCATION, "the receive was woken");
    case ReadResult::Timeout:
      retry = true;
      std::snprintf(text, sizeof text, "no message arrived within %d ms", waitMs);
      return CZuError(KY_NET_ERR_TIMEOUT, KY_CODE_LOCATION, text);
    case ReadResult::Closed:
      // A Shutdown from this side reads like the peer closing; say which it was.
      if (!m_open) return notConnected("receive");
      // With no header byte read, the peer stopped between two frames. That gets its own error
      // code, distinct from a frame cut short.
      if (got == 0) {
        return broken(
            CZuError(KY_NET_ERR_CLOSED, KY_CODE_LOCATION, "connection closed by the peer"));
      }
      std::snprintf(text, sizeof text, "short frame: the peer closed after %zu of %zu header bytes",
                    got, sizeof header);
      return broken(CZuError(KY_NET_ERR_SHORT_FRAME, KY_CODE_LOCATION, text));
    case ReadResult::Stalled:
      std::snprintf(text, sizeof text, "short frame: only %zu of %zu header bytes within %d ms",
                    got, sizeof header, m_stallLimitMs.load());
      return broken(CZuError(KY_NET_ERR_SHORT_FRAME, KY_CODE_LOCATION, text));
    case ReadResult::Failed:
      return broken(FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, errnum, "recv() failed"));
  }
  FrameHeader parsed;
  const bool withinLimit = ParseFrameHeader(header, &parsed);
  const uint32_t frameType = parsed.type;
  const uint32_t length = parsed.length;
  if (!withinLimit) {
    // The body cannot be skipped safely, so the stream is lost.
    std::snprintf(text, sizeof text,
                  "message 0x%08X declares a body of %u bytes, over the limit of %zu bytes",
                  frameType, length, kMaxBodyLength);
    return broken(CZuError(KY_NET_ERR_TOO_LARGE, KY_CODE_LOCATION, text));
  }
  // The body grows with what arrives, so a peer that announces 16 MiB and sends little costs
  // little memory.
  body.clear();
  std::size_t have = 0;
  while (have < length) {
    // Each round asks for at least kBodyStep and at most the declared length. A body of 1000000
    // bytes is read up to 262144, then 524288, then 1000000. With length 0 the loop is skipped and
    // the body stays empty.
    const std::size_t target =
        std::min<std::size_t>(length, std::max<std::size_t>(have * 2, kBodyStep));
    try {
      body.resize(target);
    } catch (const std::bad_alloc&) {
      std::snprintf(text, sizeof text, "no memory for a body of %u bytes", length);
      return broken(CZuError(KY_NET_ERR_TOO_LARGE, KY_CODE_LOCATION, text));
    }
    const ReadResult result =
        readExactly(body.data() + have, target - have, m_stallLimitMs, got, errnum);
    // Added before the result is examined, so that the error text counts the bytes of a partial
    // round too.
    have += got;
    switch (result) {
      case ReadResult::Ok:
        break;
      // A plain time-out is fatal here, unlike at the header: the header is already consumed, so
      // the stream stands in the middle of a frame.
      case ReadResult::Timeout:
      case ReadResult::Stalled:
      case ReadResult::Closed:
      case ReadResult::Woken:
        if (result == ReadResult::Closed && !m_open) return notConnected("receive");
        std::snprintf(text, sizeof text,
                      "short frame: body of message 0x%08X cut off after %zu of %u bytes",
                      frameType, have, length);
        return broken(CZuError(KY_NET_ERR_SHORT_FRAME, KY_CODE_LOCATION, text));
      case ReadResult::Failed:
        return broken(FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, errnum, "recv() failed"));
    }
  }
  *type = frameType;
  return CZuError::Success();
}

// Builds the header for one body and sends both as one gathered write, so the body is not copied.
// The caller holds the send lock. An oversized body is refused before anything is written, hence
// retryable with the connection intact.
CZuError CKyNetwork::sendFrameLocked(uint32_t type, const char* body, std::size_t length,
                                     int stallMs, bool& retryable) {
  retryable = false;
  if (!IsOpen()) return notConnected("send");
  if (length > kMaxBodyLength) {
    retryable = true;
    char text[160];
    std::snprintf(text, sizeof text,
                  "message 0x%08X has a body of %zu bytes, over the limit of %zu bytes", type,
                  length, kMaxBodyLength);
    return CZuError(KY_NET_ERR_TOO_LARGE, KY_CODE_LOCATION, text);
  }
  unsigned char header[kFrameHeaderLength];
  const uint32_t netType = htonl(type);
  const uint32_t netLength = htonl(static_cast<uint32_t>(length));
  std::memcpy(header, &netType, 4);
  std::memcpy(header + 4, &netLength, 4);
  iovec parts[2] = {{header, sizeof header}, {const_cast<char*>(body), length}};
  // An empty body gives just the header part, so a null `body` is never handed to the socket.
  return sendPartsLocked(type, parts, length != 0 ? 2 : 1, sizeof header + length, stallMs,
                         retryable);
}

// Sends several frames of one type as a single batch under one hold of the send lock, so no other
// sender's frame can come between them. With count 0 it writes nothing and succeeds if the
// connection is open.
CZuError CKyNetwork::SendFrames(uint32_t type, const FrameBody* bodies, std::size_t count,
                                int waitSeconds) {
  if (count != 0 && bodies == nullptr) {
    return FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, EINVAL, "SendFrames: %zu frames but no data",
                                   count);
  }
  std::size_t total = 0;
  // All bodies are checked before the first byte is sent; a bad one in the middle would otherwise
  // leave half a batch on the stream.
  for (std::size_t i = 0; i < count; ++i) {
    const FrameBody& b = bodies[i];
    if (b.length != 0 && b.data == nullptr) {
      return FXErrorUtil::ErrorErrNo(
          KY_CODE_LOCATION, EINVAL, "SendFrames: frame %zu has %zu bytes but no data", i, b.length);
    }
    if (b.length > kMaxBodyLength) {
      char text[160];
      std::snprintf(text, sizeof text,
                    "message 0x%08X has a body of %zu bytes, over the limit of %zu bytes", type,
                    b.length, kMaxBodyLength);
      return CZuError(KY_NET_ERR_TOO_LARGE, KY_CODE_LOCATION, text);
    }
    total += kFrameHeaderLength + b.length;
  }
  bool retryable = false;
  KyMutexHold guard(m_sendLock);
  if (!IsOpen()) return notConnected("send");
  // The headers and the parts are built in storage kept from the last call (under the send lock,
  // which guards it), so that a stream of batches allocates nothing per send.
  m_sendHeaders.resize(count * kFrameHeaderLength);
  m_sendParts.clear();
  const uint32_t netType = htonl(type);
  for (std::size_t i = 0; i < count; ++i) {
    const FrameBody& b = bodies[i];
    // The parts keep pointers into m_sendHeaders, so it must have its full size before this loop;
    // growing it here could move the storage and leave earlier parts dangling.
    unsigned char* header = m_sendHeaders.data() + i * kFrameHeaderLength;
    const uint32_t netLength = htonl(static_cast<uint32_t>(b.length));
    std::memcpy(header, &netType, 4);
    std::memcpy(header + 4, &netLength, 4);
    m_sendParts.push_back({header, kFrameHeaderLength});
    if (b.length != 0) m_sendParts.push_back({const_cast<void*>(b.data), b.length});
  }
  return sendPartsLocked(type, m_sendParts.data(), m_sendParts.size(), total,
                         toWaitMs(waitSeconds, m_stallLimitMs), retryable);
}

// Writes all parts in order, however many calls that takes. It moves the entries of `parts`
// forward as bytes go out, so the array cannot be reused afterwards. stallMs limits each wait for
// room in the socket, not the whole send.
CZuError CKyNetwork::sendPartsLocked(uint32_t type, iovec* parts, std::size_t count,
                                     std::size_t total, int stallMs, bool& retryable) {
  retryable = false;
  char text[160];
  std::size_t sent = 0;
  std::size_t first = 0;  // the first part not wholly sent
  while (sent < total) {
    msghdr message{};
    message.msg_iov = parts + first;
    // sendmsg refuses more than IOV_MAX parts at once; larger batches go out over several rounds.
    message.msg_iovlen = std::min<std::size_t>(count - first, IOV_MAX);
    // MSG_NOSIGNAL: a peer that went away is an error here, never a SIGPIPE for the process.
    const ssize_t n = ::sendmsg(m_fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      std::size_t left = static_cast<std::size_t>(n);
      // Steps over the parts sent whole and trims the one that was cut. With parts of 8, 100, 8
      // and 50 bytes and n = 120, the first three use up 116, so the fourth starts 4 bytes further
      // on with 46 left.
      while (first < count && left >= parts[first].iov_len) {
        left -= parts[first].iov_len;
        ++first;
      }
      if (left != 0) {
        parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
        parts[first].iov_len -= left;
      }
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      const int ready = waitReady(m_fd, POLLOUT, stallMs);
      if (ready > 0) continue;
      if (ready < 0) {
        const int errnum = errno;
        return broken(
            FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, errnum, "poll() failed while sending"));
      }
      // Nothing of the frame has left yet, so the stream is still in step and the same send may be
      // tried again. After even one byte the peer expects the rest, and the connection has to be
      // given up.
      if (sent == 0) {
        retryable = true;
        std::snprintf(text, sizeof text, "peer took no data for %d ms", stallMs);
        return CZuError(KY_NET_ERR_TIMEOUT, KY_CODE_LOCATION, text);
      }
      std::snprintf(text, sizeof text,
                    "send of message 0x%08X stalled after %zu of %zu bytes for %d ms", type, sent,
                    total, stallMs);
      return broken(CZuError(KY_NET_ERR_SHORT_FRAME, KY_CODE_LOCATION, text));
    }
    const int errnum = errno;
    // Both errors mean that the peer is gone, so they share the code that a receive reports for a
    // close between frames.
    if (errnum == EPIPE || errnum == ECONNRESET) {
      return broken(CZuError(KY_NET_ERR_CLOSED, KY_CODE_LOCATION, "connection closed by the peer"));
    }
    return broken(FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, errnum, "sendmsg() failed"));
  }
  return CZuError::Success();
}
