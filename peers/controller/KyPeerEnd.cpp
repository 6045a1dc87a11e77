/*
 * Runs one end of a message connection: a background thread records each frame that arrives, while
 * the caller's thread sends messages, frames or raw bytes over the same CKyNetwork. The recorded
 * list and the stop and closed flags are shared between the threads under m_lock, and m_changed
 * wakes waiters when the list grows or recording ends. A scripted peer built on top sends a
 * prepared list of steps in order.
 */
#include "KyPeerEnd.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "foundation/CZuError.h"
#include "messaging/CKyNetwork.h"
#include "messaging/kysDatabuf_v2.h"

bool KyMakeNetworkPair(std::unique_ptr<CKyNetwork>& first, std::unique_ptr<CKyNetwork>& second) {
  return !CKyNetwork::CreatePair(first, second).IsError();
}

KyPeerEnd::KyPeerEnd(std::unique_ptr<CKyNetwork> network) : m_network(std::move(network)) {
  // Started in the body, not the initializer list, so that the members the loop uses are already
  // constructed.
  m_recorder = std::thread([this] { recordLoop(); });
}

KyPeerEnd::~KyPeerEnd() { disconnect(); }

void KyPeerEnd::recordLoop() {
  for (;;) {
    {
      // Held only for the check: the receive below can wait, and must not block readers or
      // disconnect() meanwhile.
      std::lock_guard<std::mutex> hold(m_lock);
      if (m_stop) break;
    }
    uint32_t type = 0;
    std::vector<char> body;
    bool retry = false;
    // Short waits, so that disconnect() is seen promptly.
    CZuError got = m_network->ReceiveFrame(&type, body, 1, retry);
    if (got.IsError()) {
      if (retry) continue;
      break;
    }
    std::lock_guard<std::mutex> hold(m_lock);
    KyRecordedMessage message;
    message.type = type;
    message.body = std::move(body);
    m_messages.push_back(std::move(message));
    m_changed.notify_all();
  }
  std::lock_guard<std::mutex> hold(m_lock);
  // Reached on a receive error that is not retryable and also after disconnect(), so the flag
  // means that recording has ended, whichever side caused it.
  m_closed = true;
  m_changed.notify_all();
}

bool KyPeerEnd::send(unsigned long type, const void* record, unsigned long length) {
  kysDatabuf_v2 buffer;
  buffer.setExternalBuffer(const_cast<char*>(static_cast<const char*>(record)), length);
  bool retryable = false;
  return !m_network->SendXDRMessage(type, &buffer, 0, 0, retryable).IsError();
}

bool KyPeerEnd::sendEmpty(unsigned long type) {
  kysDatabuf_v2 buffer;
  bool retryable = false;
  return !m_network->SendXDRMessage(type, &buffer, 0, 0, retryable).IsError();
}

bool KyPeerEnd::sendFrame(uint32_t type, const void* body, std::size_t length) {
  return !m_network->SendFrame(type, body, length).IsError();
}

bool KyPeerEnd::sendBytes(const void* bytes, std::size_t length) {
  const char* data = static_cast<const char*>(bytes);
  while (length > 0) {
    // A write may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
    // connection into an error return instead of a SIGPIPE that would end the process.
    const ssize_t written = ::send(m_network->GetFd(), data, length, MSG_NOSIGNAL);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    length -= static_cast<std::size_t>(written);
  }
  return true;
}

void KyPeerEnd::disconnect() {
  {
    // Released before the join, since the recorder needs this lock to finish. A repeated call
    // finds the thread no longer joinable and skips the join.
    std::lock_guard<std::mutex> hold(m_lock);
    m_stop = true;
  }
  if (m_network) m_network->Shutdown();
  if (m_recorder.joinable()) m_recorder.join();
}

std::vector<KyRecordedMessage> KyPeerEnd::messages() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_messages;
}

std::vector<unsigned long> KyPeerEnd::types() const {
  std::lock_guard<std::mutex> hold(m_lock);
  std::vector<unsigned long> out;
  for (const auto& message : m_messages) out.push_back(message.type);
  return out;
}

std::size_t KyPeerEnd::countOf(unsigned long type) const {
  std::lock_guard<std::mutex> hold(m_lock);
  std::size_t n = 0;
  for (const auto& message : m_messages) n += message.type == type ? 1 : 0;
  return n;
}

bool KyPeerEnd::waitForCount(std::size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> hold(m_lock);
  return m_changed.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                            [&] { return m_messages.size() >= count; });
}

// Counts from the start of the recording, so earlier arrivals qualify: with types 5, 7, 5
// recorded, waiting for two of type 5 returns at once.
bool KyPeerEnd::waitForType(unsigned long type, int timeoutMs, std::size_t count) const {
  std::unique_lock<std::mutex> hold(m_lock);
  return m_changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] {
    std::size_t n = 0;
    for (const auto& message : m_messages) n += message.type == type ? 1 : 0;
    return n >= count;
  });
}

bool KyPeerEnd::sawClose() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_closed;
}

void KyControllerPeer::addStep(unsigned long type) {
  KyControllerStep step;
  step.type = type;
  m_script.push_back(step);
}

// Stops at the first failed send, with earlier steps already sent. The script is kept, so another
// run starts again from its first step.
bool KyControllerPeer::runScript() {
  for (const KyControllerStep& step : m_script) {
    const bool sent = step.record.empty() ? sendEmpty(step.type)
                                          : send(step.type, step.record.data(), step.record.size());
    if (!sent) return false;
  }
  return true;
}
