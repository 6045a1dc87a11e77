// The message arbiter: vets each queued control message on the session's process thread before
// the session dispatches it.
//
// The vetting is about the entry itself: a message of a record type must carry its decoded
// record, whole; anything else passes untouched (not handled, result 0), so the session's own
// handlers decide. An entry that cannot be dispatched safely gives a negative result, which ends
// the process thread. The arbiter marks nothing handled: the replies the session sends for
// handled open and pre-open messages would report success for work that was never done.
#ifndef KY_PLATFORM_MESSAGING_RESTOREARBITER_H
#define KY_PLATFORM_MESSAGING_RESTOREARBITER_H

#include "FSRRecords.h"
#include "FclRestoreMsg.h"

class RestoreArbiter {
 public:
  // The addresses of the session's job-failed, stop-received and process-terminate members,
  // read (never written) while vetting.
  RestoreArbiter(int* jobFailed, int* stopReceived, int* processTerminate);
  // Virtual so that a session can be given another vetting policy (tests give one that marks
  // messages handled).
  virtual ~RestoreArbiter() = default;

  // Vets `msg`. Sets *handled to false and returns 0 when the message may be dispatched; returns
  // -1 (and logs why) for a null entry or flag, or a record-type message without its whole
  // record. The init data, parameters and source-path table are the session's (may be null).
  // Process thread.
  virtual int messageHandler(FSRInitData* initData, FSRSetParams* setParams, FSRSrcPath* srcPaths,
                             FclRestoreMsg* msg, bool* handled);

  int* jobFailed() const { return m_jobFailed; }
  int* stopReceived() const { return m_stopReceived; }
  int* processTerminate() const { return m_processTerminate; }

 private:
  int* m_jobFailed;         // the session's job-failed flag
  int* m_stopReceived;      // the session's stop-received flag
  int* m_processTerminate;  // the session's process-terminate flag
};

#endif  // KY_PLATFORM_MESSAGING_RESTOREARBITER_H
