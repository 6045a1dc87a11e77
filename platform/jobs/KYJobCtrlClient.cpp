/*
 * Registers a process for a job and later reports its work as done, writing one journal record for
 * each call that succeeds. Init2 stores the job id and sets the registered flag, and
 * finishedWorkWithoutExit refuses to run until that flag is set. Both ask KyJobFaults first, so an
 * injected failure changes neither the client nor the journal.
 */
#include "jobs/KYJobCtrlClient.h"

#include "events/KyJournal.h"
#include "jobs/KyJobFaults.h"
#include "log/LogWriter.h"

int KYJobCtrlClient::Init2(unsigned long long jobId, const char* text, int controlFlags,
                           int platformType, const char* extraText, void* /*reserved*/) {
  if (KyJobFaults::shouldFail("KYJobCtrlClient::Init2")) {
    KY_LOG_ERROR(jobId, "KYJobCtrlClient::Init2 failed (injected failure)");
    return 0;
  }
  if (jobId == 0) {
    KY_LOG_ERROR(jobId, "KYJobCtrlClient::Init2: no job id");
    return 0;
  }
  m_jobId = jobId;
  m_registered = true;
  KyJournalRecord r;
  r.journal = KY_JOURNAL_JOBS;
  r.call = "Init2";
  r.jobId = jobId;
  r.numbers.emplace_back("controlFlags", controlFlags);
  r.numbers.emplace_back("platformType", platformType);
  r.numbers.emplace_back("verboseLevel", m_verboseLevel);
  // A null text is journaled as an empty string, while a null extraText leaves its field out.
  r.texts.emplace_back("text", text != nullptr ? text : "");
  if (extraText != nullptr) r.texts.emplace_back("extraText", extraText);
  KyJournal::append(r);
  return 1;
}

int KYJobCtrlClient::finishedWorkWithoutExit(int timeoutMs) {
  if (KyJobFaults::shouldFail("KYJobCtrlClient::finishedWorkWithoutExit") || !m_registered) {
    KY_LOG_ERROR(m_jobId, "KYJobCtrlClient::finishedWorkWithoutExit failed%s",
                 m_registered ? " (injected failure)" : ": not registered");
    return 0;
  }
  KyJournalRecord r;
  r.journal = KY_JOURNAL_JOBS;
  r.call = "finishedWorkWithoutExit";
  r.jobId = m_jobId;
  r.numbers.emplace_back("timeoutMs", timeoutMs);
  KyJournal::append(r);
  return 1;
}
