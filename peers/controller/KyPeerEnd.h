// The other end of one of the session's connections, as tests drive it.
//
// KyPeerEnd owns one CKyNetwork end and a thread that receives every frame the session sends on
// it and records it, in order, with its type and body. A test sends control messages (records
// encoded exactly as the messaging layer encodes them), empty messages, raw frames or raw bytes
// (to cut or corrupt a frame), waits for what it expects with a deadline, and can end the
// connection at any time.
//
// KyControllerPeer is the restore controller's end: it also runs a script of messages in order.
// KyStorageRecorder is the storage side's end: it only records (stop, keep-alive, open, seek...).
//
// Threads: every member may be called from any thread; the recording thread is joined by
// disconnect() and the destructor.
#ifndef KY_PEERS_CONTROLLER_KYPEEREND_H
#define KY_PEERS_CONTROLLER_KYPEEREND_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CKyNetwork;

// One frame the session sent.
struct KyRecordedMessage {
  unsigned long type = 0;  // message type id
  std::vector<char> body;  // the frame's body as sent (XDR for record types)
};

class KyPeerEnd {
 public:
  // Makes a connected pair over a socketpair: this end records, `sessionEnd` is for the session.
  // Null when the pair cannot be made.
  template <class Peer>
  static std::unique_ptr<Peer> CreatePair(std::unique_ptr<CKyNetwork>& sessionEnd);

  explicit KyPeerEnd(std::unique_ptr<CKyNetwork> network);
  virtual ~KyPeerEnd();
  KyPeerEnd(const KyPeerEnd&) = delete;
  KyPeerEnd& operator=(const KyPeerEnd&) = delete;

  // Sends `type` with the record at `record` (`length` bytes; the record of the type's layout);
  // true when sent.
  bool send(unsigned long type, const void* record, unsigned long length);
  template <class Record>
  bool sendRecord(unsigned long type, const Record& record) {
    return send(type, &record, sizeof record);
  }
  // Sends `type` without a body.
  bool sendEmpty(unsigned long type);
  // Sends one frame of any type with any body, uninterpreted.
  bool sendFrame(uint32_t type, const void* body, std::size_t length);
  // Writes raw bytes to the socket (a frame header announcing more than follows, and so on).
  bool sendBytes(const void* bytes, std::size_t length);
  // Ends the connection both ways (the session's next receive fails) and joins the recorder.
  void disconnect();

  // Everything recorded so far, oldest first.
  std::vector<KyRecordedMessage> messages() const;
  // The types recorded so far, in order.
  std::vector<unsigned long> types() const;
  // How many frames of `type` were recorded.
  std::size_t countOf(unsigned long type) const;
  // Waits until at least `count` frames were recorded; false at the deadline.
  bool waitForCount(std::size_t count, int timeoutMs) const;
  // Waits until `count` frames of `type` were recorded; false at the deadline.
  bool waitForType(unsigned long type, int timeoutMs, std::size_t count = 1) const;
  // Whether the session closed its end (the recorder saw the end of the stream).
  bool sawClose() const;

 private:
  void recordLoop();

  std::unique_ptr<CKyNetwork> m_network;      // this end of the connection
  mutable std::mutex m_lock;                  // guards the fields below
  mutable std::condition_variable m_changed;  // signalled on every record and at the end
  std::vector<KyRecordedMessage> m_messages;  // what the session sent, in order
  bool m_closed = false;                      // the stream ended
  bool m_stop = false;                        // the recorder is asked to end
  std::thread m_recorder;                     // receives and records
};

// A scripted step of the controller: a message type and its body (empty for bodyless types).
struct KyControllerStep {
  unsigned long type = 0;    // message type id
  std::vector<char> record;  // the record's bytes in memory layout, empty for none
};

class KyControllerPeer : public KyPeerEnd {
 public:
  using KyPeerEnd::KyPeerEnd;
  // Appends a step with a record / without a body.
  template <class Record>
  void addStep(unsigned long type, const Record& record) {
    KyControllerStep step;
    step.type = type;
    step.record.assign(reinterpret_cast<const char*>(&record),
                       reinterpret_cast<const char*>(&record) + sizeof record);
    m_script.push_back(step);
  }
  void addStep(unsigned long type);
  // Sends every step in order; false at the first that cannot be sent.
  bool runScript();

 private:
  std::vector<KyControllerStep> m_script;  // messages to send, in order
};

class KyStorageRecorder : public KyPeerEnd {
 public:
  using KyPeerEnd::KyPeerEnd;
};

// Makes a pair of CKyNetwork ends; false when the socketpair cannot be made.
bool KyMakeNetworkPair(std::unique_ptr<CKyNetwork>& first, std::unique_ptr<CKyNetwork>& second);

template <class Peer>
std::unique_ptr<Peer> KyPeerEnd::CreatePair(std::unique_ptr<CKyNetwork>& sessionEnd) {
  std::unique_ptr<CKyNetwork> peerEnd;
  if (!KyMakeNetworkPair(peerEnd, sessionEnd)) return nullptr;
  return std::unique_ptr<Peer>(new Peer(std::move(peerEnd)));
}

#endif  // KY_PEERS_CONTROLLER_KYPEEREND_H
