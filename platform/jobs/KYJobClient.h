// Job-manager clients of a job: pending causes, progress, status and XML blobs.
//
// Every successful call appends one record to the job-manager journal (KyJournal,
// "jobmanager.jsonl" in the job-results directory, and memory). Arguments of a pending cause are
// added to the client with operator<< before the call, which takes them. XML blobs are kept per
// job in "<job-results dir>/jobmanager/<job id>.xml", written atomically. Every call answers 1 on
// success and 0 on failure (logged); a client must be initialised before any other call
// succeeds. Failures can be injected with KyJobFaults. One client is used by one thread at a
// time; the journals and the shared job state are thread-safe.
#ifndef KY_PLATFORM_JOBS_KYJOBCLIENT_H
#define KY_PLATFORM_JOBS_KYJOBCLIENT_H

#include <string>

#include "events/KyEventArguments.h"

// Status values of KYRstJobClient::complete.
constexpr int KY_JOB_STATUS_SUCCESS = 1;
constexpr int KY_JOB_STATUS_FAILED = 2;
constexpr int KY_JOB_STATUS_PARTIAL = 3;

class KYJobClient : public KyEventArguments {
 public:
  KYJobClient() = default;
  ~KYJobClient() override = default;

  // The job the client reports for (set by init, or by setJobID to address another job).
  void setJobID(unsigned long long jobId) { m_jobId = jobId; }
  unsigned long long getJobID() const { return m_jobId; }
  // Whether init succeeded.
  bool isInitialized() const { return m_initialized; }

  // Sets the 32-bit message id `cause` as the job's pending cause with the arguments added
  // before; `messageType` (300) and the other values are recorded, not interpreted.
  int setPendingCause(unsigned int cause, const void* idList = nullptr, bool append = false,
                      int messageType = 300, long a5 = 0, long a6 = 0, long a7 = 0, bool a8 = false,
                      long a9 = 0, long a10 = 0, long a11 = 0, long a12 = 0);

  // Sets the pending cause as above and raises the same id as a major event of the job with the
  // same arguments; `eventLevel` (9) is recorded.
  int setPendingCauseAndEvent(unsigned int cause, int eventLevel = 9, const void* idList = nullptr,
                              bool append = false, int messageType = 300, long a6 = 0, long a7 = 0,
                              long a8 = 0, bool a9 = false, long a10 = 0, long a11 = 0,
                              long a12 = 0);

  // Raises the 32-bit message id as a major event of the job with the arguments added before,
  // without touching the pending cause.
  int raiseMajorEvent(unsigned int id);

  // Adds to the job's progress in percent (0..100; the sum is capped at 100).
  int addJobProgress(int percent);
  // Sets the job's progress in percent (0..100).
  int updateJobProgress(int percent);
  // The job's progress as last reported through any client of this process (0 at first).
  static int getJobProgress(unsigned long long jobId);

  // The job's XML blob: 1 with a non-empty `text`, 0 when the job has none.
  int getXmlBlob(std::string& text, unsigned int ostrelId = 0);
  // Stores the job's XML blob (replacing it).
  int setXmlBlob(const std::string& text, int flags = 0);

  // The file that holds a job's XML blob ("" without a job-results directory).
  static std::string xmlBlobPath(unsigned long long jobId);

 protected:
  // Common initialisation; `call` names the call for the journal and the faults.
  int initialize(const char* call, const char* host, unsigned long long jobId, int platformType);
  // Checks the fault switch and the initialisation of `call`; logs why it fails.
  bool usable(const char* call);

 private:
  unsigned long long m_jobId = 0;  // job reported for
  bool m_initialized = false;      // whether init succeeded
};

// The client of a restore job.
class KYRstJobClient : public KYJobClient {
 public:
  // Registers with the job manager for a restore job. `host` is the job-control text or the
  // central server's name (recorded); the job id must be non-zero.
  int init(const char* host, unsigned long long jobId, int platformType = 4, bool flag = false,
           const char* name = nullptr);
  // Reports the job complete: status (KY_JOB_STATUS_*), what the status is for, and a pending
  // cause (0 for none).
  int complete(int status, int statusFor, unsigned int pendingCause);
  // Sends the job's information (the XML blob) to the job manager.
  int updateInfo(bool flag = false, void* reserved = nullptr);
};

// The client of a backup job (to read its XML blob).
class KYBkpJobClient : public KYJobClient {
 public:
  int init(const char* host, unsigned long long jobId, int kind = 1, int platformType = 4,
           bool flag = false, const char* name = nullptr);
};

#endif  // KY_PLATFORM_JOBS_KYJOBCLIENT_H
