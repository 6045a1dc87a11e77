/*
 * Opens a listening TCP socket and turns each accepted peer into a CKyNetwork that owns the new
 * descriptor. Listen must succeed before Accept can wait for a peer, and Close ends both. The
 * atomic m_fd is the state the calls share: -1 means not listening, and Accept reads it again
 * after its wait to notice a Close from another thread.
 */
#include "messaging/CKyListener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "foundation/FXErrorUtil.h"

CKyListener::~CKyListener() { Close(); }

// Tries the resolved addresses in order and keeps the first that can be bound and listened on.
// m_fd is set only then, so a failed call leaves the object able to try again. If no address
// works, the error of the last one tried is returned.
CZuError CKyListener::Listen(const std::string& host, unsigned short port) {
  if (m_fd >= 0) {
    return CZuError(KY_NET_ERR_NOT_CONNECTED, KY_CODE_LOCATION, "already listening");
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With an empty host the null node name and this flag yield the wildcard address; with a host
  // given the flag has no effect.
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int rc =
      ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    return CZuError(KY_NET_ERR_NOT_CONNECTED, KY_CODE_LOCATION,
                    "cannot resolve " + host + ": " + ::gai_strerror(rc));
  }
  CZuError error = CZuError(KY_NET_ERR_NOT_CONNECTED, KY_CODE_LOCATION, "no address for " + host);
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      error = FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, errno, "socket() failed");
      continue;
    }
    int one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 16) != 0) {
      error = FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, errno, "bind/listen on %s:%u failed",
                                      host.c_str(), static_cast<unsigned>(port));
      ::close(fd);
      continue;
    }
    // Port 0 lets the kernel choose, so the real port has to be read back from the bound socket.
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
      m_port = bound.ss_family == AF_INET6
                   ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                   : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    }
    m_fd = fd;
    error = CZuError::Success();
    break;
  }
  ::freeaddrinfo(list);
  return error;
}

CZuError CKyListener::Accept(int waitMs, std::unique_ptr<CKyNetwork>& out, bool& retry) {
  retry = false;
  const int fd = m_fd;
  if (fd < 0) return CZuError(KY_NET_ERR_NOT_CONNECTED, KY_CODE_LOCATION, "not listening");
  pollfd p{fd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, waitMs < 0 ? 0 : waitMs);
  } while (rc < 0 && errno == EINTR);
  // Close on another thread also makes poll return, so this check comes before the result is read
  // as a time-out or a peer.
  if (m_fd < 0) return CZuError(KY_NET_ERR_NOT_CONNECTED, KY_CODE_LOCATION, "listener closed");
  if (rc == 0) {
    retry = true;
    char text[64];
    std::snprintf(text, sizeof text, "no peer connected within %d ms", waitMs);
    return CZuError(KY_NET_ERR_TIMEOUT, KY_CODE_LOCATION, text);
  }
  if (rc < 0) return FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, errno, "poll() failed");
  const int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (peer < 0) {
    const int errnum = errno;
    // These errors concern one attempt or one peer that gave up, not the listening socket, so the
    // caller may call again.
    retry = errnum == EAGAIN || errnum == EINTR || errnum == ECONNABORTED;
    return FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, errnum, "accept() failed");
  }
  int one = 1;
  (void)::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  out.reset(new CKyNetwork(peer));
  return CZuError::Success();
}

// The exchange hands the descriptor to one caller only; a second or concurrent Close gets -1 and
// does nothing.
void CKyListener::Close() {
  const int fd = m_fd.exchange(-1);
  if (fd >= 0) {
    // shutdown wakes a poll in Accept on another thread before the descriptor goes away.
    (void)::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
}
