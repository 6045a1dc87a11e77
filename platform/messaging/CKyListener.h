// A listening TCP socket that hands out CKyNetwork connections (the storage server's and the
// controller's side, and tests).
//
// Threads: Accept runs on one thread at a time; Close() may be called from another thread to
// end a pending Accept (it fails with KY_NET_ERR_NOT_CONNECTED).
#ifndef KY_PLATFORM_MESSAGING_CKYLISTENER_H
#define KY_PLATFORM_MESSAGING_CKYLISTENER_H

#include <atomic>
#include <memory>
#include <string>

#include "foundation/CZuError.h"
#include "messaging/CKyNetwork.h"

class CKyListener {
 public:
  CKyListener() = default;
  ~CKyListener();
  CKyListener(const CKyListener&) = delete;
  CKyListener& operator=(const CKyListener&) = delete;

  // Listens on host:port ("127.0.0.1" and port 0 take a free loopback port; see GetPort).
  CZuError Listen(const std::string& host, unsigned short port);
  // The port listened on, 0 before Listen.
  unsigned short GetPort() const { return m_port; }
  // Waits at most waitMs for a peer. Success fills `out`; a time-out fails with
  // KY_NET_ERR_TIMEOUT and retry true; a closed listener with retry false.
  CZuError Accept(int waitMs, std::unique_ptr<CKyNetwork>& out, bool& retry);
  // Stops listening; wakes a pending Accept. Idempotent.
  void Close();

 private:
  std::atomic<int> m_fd{-1};  // the listening socket, -1 when not listening
  unsigned short m_port = 0;  // its port
};

#endif  // KY_PLATFORM_MESSAGING_CKYLISTENER_H
