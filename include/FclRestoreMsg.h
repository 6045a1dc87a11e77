// One queued restore-control message: the entry that the receive loop puts on the session's
// message queue and the process thread takes off it (and that the message arbiter vets).
#ifndef KY_INCLUDE_FCLRESTOREMSG_H
#define KY_INCLUDE_FCLRESTOREMSG_H

class kysDatabuf_v2;

struct FclRestoreMsg {
  // An entry of type 0 without payload.
  FclRestoreMsg() = default;
  // An entry of the given type without payload (the restore ends that a stop queues).
  explicit FclRestoreMsg(unsigned long msgType) : type(msgType) {}

  // The message type id as received (0x180000nn).
  unsigned long type = 0;
  // The received message buffer with the decoded record (getDataBuffer()); null for entries the
  // stop handling adds. The entry does not free it: the process thread returns it through
  // CKyNetwork::FreeReceivedMessage, then frees the buffer's storage and the buffer object.
  kysDatabuf_v2* payload = nullptr;
  // Slots of the session's message queue the entry holds (by the bytes it came in); given back
  // when it leaves the queue.
  int slots = 1;
};

#endif  // KY_INCLUDE_FCLRESTOREMSG_H
