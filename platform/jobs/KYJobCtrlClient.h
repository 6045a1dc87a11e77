// The job-control client: registers the process for a job and tells the job manager when the
// work is done. Calls answer 1 on success and 0 on failure; each success appends a record to
// the job-manager journal. Failures can be injected with KyJobFaults. Any one thread at a time.
#ifndef KY_PLATFORM_JOBS_KYJOBCTRLCLIENT_H
#define KY_PLATFORM_JOBS_KYJOBCTRLCLIENT_H

#include <string>

class KYJobCtrlClient {
 public:
  explicit KYJobCtrlClient(int verboseLevel = 0) : m_verboseLevel(verboseLevel) {}
  virtual ~KYJobCtrlClient() = default;

  // Registers the job: job id (non-zero), job-control text, control flags (4; 7 in the
  // multi-stream synthetic-full mode), platform type (4 client, 2 storage server), extra text.
  int Init2(unsigned long long jobId, const char* text, int controlFlags, int platformType,
            const char* extraText = nullptr, void* reserved = nullptr);
  // The job id given to Init2 (0 before).
  unsigned long long GetJobID() const { return m_jobId; }
  // Tells the job manager the work is done; `timeoutMs` is recorded. Fails before Init2.
  int finishedWorkWithoutExit(int timeoutMs);

 private:
  int m_verboseLevel;              // verbosity asked for (recorded)
  unsigned long long m_jobId = 0;  // registered job
  bool m_registered = false;       // whether Init2 succeeded
};

#endif  // KY_PLATFORM_JOBS_KYJOBCTRLCLIENT_H
