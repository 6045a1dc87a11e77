#include "messaging/RestoreArbiter.h"

#include "log/LogWriter.h"
#include "messaging/FSRFieldTable.h"
#include "messaging/KYSMessageNames.h"
#include "messaging/kysDatabuf_v2.h"

RestoreArbiter::RestoreArbiter(int* jobFailed, int* stopReceived, int* processTerminate)
    : m_jobFailed(jobFailed), m_stopReceived(stopReceived), m_processTerminate(processTerminate) {}

int RestoreArbiter::messageHandler(FSRInitData* initData, FSRSetParams* /*setParams*/,
                                   FSRSrcPath* /*srcPaths*/, FclRestoreMsg* msg, bool* handled) {
  const long long jobId = initData != nullptr ? initData->jobId : 0;
  if (handled == nullptr || msg == nullptr) {
    KY_LOG_ERROR(jobId, "Message arbiter got no message or no handled flag");
    return -1;
  }
  *handled = false;
  const FSRMessageSpec* spec = FSRFieldTable::find(msg->type);
  // Types the layer does not know, types without a body and raw bodies are the session's to
  // judge; an entry that the stop handling added has no payload and a type without a body.
  if (spec == nullptr || spec->body != FSRBodyKind::Record) return 0;
  const kysDatabuf_v2* payload = msg->payload;
  if (payload == nullptr || payload->getDataBuffer() == nullptr ||
      payload->getValidLen() < spec->record->size) {
    KY_LOG_ERROR(jobId, "Message %s [0x%lx] has no whole %s record (%lu bytes); not dispatched",
                 KYS_FileSystemRestore_PM_STRING(msg->type), msg->type, spec->record->name,
                 payload != nullptr ? payload->getValidLen() : 0UL);
    return -1;
  }
  return 0;
}
