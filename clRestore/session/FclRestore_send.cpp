// Outbound messages: to the controller and to the storage side, each under its own send lock,
// and the keep-alive towards the storage side.
#include <optional>

#include "FSRMessageTypes.h"
#include "FclPerfCounters.h"
#include "FclRestore.h"
#include "FclRestoreUNIX.h"
#include "FsRestoreArchive.h"
#include "foundation/CZuError.h"
#include "foundation/KyClock.h"
#include "foundation/KyMutex.h"
#include "log/LogWriter.h"
#include "messaging/CKyNetwork.h"
#include "messaging/KYSMessageNames.h"
#include "messaging/kysDatabuf_v2.h"

namespace {
// Both performance scopes of one send path share a tag and are told apart by the number passed
// with it.
const char kFirTag[] = "FclRestore::sendMsgToFIR";
const char kHeadTag[] = "FclRestore::sendMsgToRestoreHead";
}  // namespace

// Returns 1 only when the message went out and the lock was released. A 0 does not prove that
// nothing was sent: an unlock that fails after a good send also gives 0, so a blind retry could
// send the message twice.
int FclRestore::sendMsgToFIR(unsigned long type) {
  // A distributed restore reports its progress right before every wait-archive-closed reply.
  if (type == FSR_MSG_WAIT_ARCHIVE_CLOSED && isDistributedRestore()) updateRestoreProgress(0);

  KyMutexGuard hold(m_firSendLock);
  if (!hold.locked()) {
    KY_LOG_ERROR(logJobId(), "KyMutex::lock failed with code %d", hold.result());
    return 0;
  }
  if (!m_firNetwork) {
    KY_LOG_ERROR(logJobId(), "CKyNetwork::SendXDRMessage() returned error [%s]",
                 "no controller connection");
    return 0;
  }
  kysDatabuf_v2 empty;
  bool flag = false;
  CZuError sent = m_firNetwork->SendXDRMessage(type, &empty, 0, -1, flag);
  if (sent.IsError()) {
    KY_LOG_ERROR(logJobId(), "CKyNetwork::SendXDRMessage() returned error [%s]",
                 sent.AsString().c_str());
    // The unlock is explicit so that its result can be logged: "unlock1" marks a path where
    // nothing was sent, "unlock2" the path after a successful send.
    const int rc = hold.unlock();
    if (rc != 0) KY_LOG_ERROR(logJobId(), "KyMutex::unlock1 failed with code %d", rc);
    return 0;
  }
  const int rc = hold.unlock();
  if (rc != 0) {
    KY_LOG_ERROR(logJobId(), "KyMutex::unlock2 failed with code %d", rc);
    return 0;
  }
  return 1;
}

int FclRestore::sendMsgToFIR(unsigned long type, kysDatabuf* payload) {
  // Handing over before the lock is taken keeps this thread from locking m_firSendLock twice. It
  // also means the progress step for FSR_MSG_WAIT_ARCHIVE_CLOSED runs only for a send without
  // payload.
  if (!payload) return sendMsgToFIR(type);
  KyMutexGuard hold(m_firSendLock);
  if (!hold.locked()) {
    KY_LOG_ERROR(logJobId(), "KyMutex::lock failed with code %d", hold.result());
    return 0;
  }
  // Started after the lock is held, so waiting for another sender is not measured.
  FclPerfScope sendTime(*this, kFirTag, 3);
  FclPerfScope sendBytes(*this, kFirTag, 14);
  kysDatabuf_v2 buffer;
  buffer.setExternalBuffer(payload->getDataBuffer(), payload->getValidLen());
  bool flag = false;
  // A missing connection becomes an error value, so it takes the same path as a failed send:
  // scopes cancelled, error logged, lock released.
  CZuError sent = m_firNetwork ? m_firNetwork->SendXDRMessage(type, &buffer, 0, -1, flag)
                               : CZuError(-1, KY_CODE_LOCATION, "no controller connection");
  if (sent.IsError()) {
    sendTime.cancel();
    sendBytes.cancel();
    KY_LOG_ERROR(logJobId(), "CKyNetwork::SendXDRMessage() returned error [%s]",
                 sent.AsString().c_str());
    const int rc = hold.unlock();
    if (rc != 0) KY_LOG_ERROR(logJobId(), "KyMutex::unlock1 failed with code %d", rc);
    return 0;
  }
  // The time scope ends with 0 and the byte scope with the payload length: 4096 valid bytes give
  // stop(0) and stop(4096).
  sendTime.stop(0);
  sendBytes.stop(payload->getValidLen());
  const int rc = hold.unlock();
  if (rc != 0) {
    KY_LOG_ERROR(logJobId(), "KyMutex::unlock2 failed with code %d", rc);
    return 0;
  }
  return 1;
}

int FclRestore::sendMsgToRestoreHead(unsigned long type) {
  return sendMsgToRestoreHead(type, nullptr);
}

int FclRestore::sendMsgToRestoreHead(unsigned long type, kysDatabuf* payload) {
  // A reader other than the suite's own takes the storage-side messages itself.
  if (m_archive && !m_archive->isKYArchive()) {
    // With FsRestoreArchive this branch is also taken before its reader exists; the handler then
    // returns true, and the result is 1 without use of the network.
    if (m_archive->handleRestoreHeadMessage(type, payload)) return 1;
    // terminateOnFatalError() sends FSR_MSG_STOP through this same method. If that is refused too,
    // the second call finds the stop flag already set and returns, which ends the recursion. No
    // send lock is held here, so the nested send can take it.
    terminateOnFatalError();
    return 0;
  }
  KyMutexGuard hold(m_restoreHeadSendLock);
  if (!hold.locked()) {
    KY_LOG_ERROR(logJobId(), "KyMutex::lock failed with code %d", hold.result());
    return 0;
  }
  // Read once under the send lock: the process thread replaces or clears the connection at an
  // open (under the same lock) while the host and reader threads send.
  CKyNetwork* const session = m_restoreHeadSession;
  if (!session) {
    const int rc = hold.unlock();
    if (rc != 0) KY_LOG_ERROR(logJobId(), "KyMutex::unlock1 failed with code %d", rc);
    KY_LOG_ERROR(logJobId(), "Could not send %s to Restore Head - not connected!",
                 KYS_FileSystemRestore_PM_STRING(type));
    return 0;
  }
  kysDatabuf_v2 buffer;
  // Only a send with a payload is timed.
  std::optional<FclPerfScope<FclRestore>> sendTime;
  std::optional<FclPerfScope<FclRestore>> sendBytes;
  // Without a payload both optionals stay empty and the message carries an empty buffer; the later
  // uses must stay under the same payload test.
  if (payload) {
    sendTime.emplace(*this, kHeadTag, 1);
    sendBytes.emplace(*this, kHeadTag, 16);
    buffer.setExternalBuffer(payload->getDataBuffer(), payload->getValidLen());
  }
  bool flag = false;
  CZuError sent = session->SendXDRMessage(type, &buffer, 0, -1, flag);
  if (sent.IsError()) {
    if (payload) {
      sendTime->cancel();
      sendBytes->cancel();
    }
    KY_LOG_ERROR(logJobId(), "CKyNetwork::SendXDRMessage() returned error [%s]",
                 sent.AsString().c_str());
    const int rc = hold.unlock();
    if (rc != 0) KY_LOG_ERROR(logJobId(), "KyMutex::unlock1 failed with code %d", rc);
    return 0;
  }
  if (payload) {
    sendTime->stop(0);
    sendBytes->stop(payload->getValidLen());
  }
  const int rc = hold.unlock();
  if (rc != 0) {
    KY_LOG_ERROR(logJobId(), "KyMutex::unlock2 failed with code %d", rc);
    return 0;
  }
  // Reached only after a successful send, so a failed one leaves the old time and the keep-alive
  // stays due.
  UpdateRestoreHeadSessionUsage();
  return 1;
}

void FclRestore::KeepAliveRestoreHeadSession() {
  const long long lastUse = m_restoreHeadLastUse.load();
  // A last use of 0 means none has been noted yet, and an interval of 0 turns the keep-alive off.
  if (lastUse == 0 || m_keepAliveInterval == 0) return;
  // The idle time must exceed the interval: with a last use at 1000 and an interval of 300,
  // nothing is sent at 1300, but a message goes out at 1301.
  if (KyClock::instance().nowSeconds() - lastUse <= m_keepAliveInterval) return;
  // A successful send renews the last-use time itself; after a failure the next call tries again.
  if (sendMsgToRestoreHead(FSR_MSG_KEEPALIVE)) {
    KY_LOG(0, logJobId(), "Sent Keep Alive Message to FSRestoreHead");
  } else {
    KY_LOG_ERROR(logJobId(), "Failed to Send Keep Alive Message to FSRestoreHead");
  }
}

void FclRestore::UpdateRestoreHeadSessionUsage() {
  m_restoreHeadLastUse = KyClock::instance().nowSeconds();
}
