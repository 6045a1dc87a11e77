/*
 * Turns what backup and restore clients report about a job into journal records and, for some
 * calls, events. A client must first be initialized with a non-zero job id; its reporting calls
 * then pass through usable, which refuses them before that or when a fault is injected. They
 * return 1 on success and 0 on refusal or failure. Progress sits in one table for the process,
 * keyed by job id, so clients of the same job share it, while a job's XML blob is kept in a file
 * under the results directory.
 */
#include "jobs/KYJobClient.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "events/EvEvent.h"
#include "events/KyJournal.h"
#include "foundation/KyThreadAnnotations.h"
#include "jobs/KyJobFaults.h"
#include "log/LogWriter.h"
#include "settings/KYPI_Focus.h"
#include "settings/KYPI_PlatformBase.h"

namespace {

struct JobState {
  KyAnnotatedMutex lock;                                        // guards progress
  std::map<unsigned long long, int> progress GUARDED_BY(lock);  // percent per job
};

JobState& jobState() {
  static JobState* state = new JobState();  // never destroyed: clients may report at exit
  return *state;
}

KyJournalRecord jobRecord(const char* call, unsigned long long jobId) {
  KyJournalRecord r;
  r.journal = KY_JOURNAL_JOBS;
  r.call = call;
  r.jobId = jobId;
  return r;
}

// Writes a file through a temporary file created with O_EXCL in the same folder and a rename.
bool writeAtomically(const std::string& path, const std::string& data) {
  std::string tmp;
  int fd = -1;
  for (unsigned attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(attempt);
    // O_EXCL makes a name already taken fail with EEXIST, and only that error moves on to the next
    // number: "7.xml.tmp.1234.0", then "7.xml.tmp.1234.1" for process 1234. After 100 taken names
    // the write is given up.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return false;
  std::size_t done = 0;
  bool ok = true;
  while (ok && done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file. Until the rename, readers still see the old file.
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool KYJobClient::usable(const char* call) {
  if (KyJobFaults::shouldFail(call)) {
    KY_LOG_ERROR(m_jobId, "%s failed (injected failure)", call);
    // The result is dropped so that arguments gathered for the refused call do not carry over to
    // the next one.
    takeArguments();
    return false;
  }
  if (!m_initialized) {
    KY_LOG_ERROR(m_jobId, "%s called on a job client that is not initialized", call);
    takeArguments();
    return false;
  }
  return true;
}

int KYJobClient::initialize(const char* call, const char* host, unsigned long long jobId,
                            int platformType) {
  // Both refusals log the jobId argument and leave the client as it was, since m_jobId is set only
  // after the two checks.
  if (KyJobFaults::shouldFail(call)) {
    KY_LOG_ERROR(jobId, "%s failed (injected failure)", call);
    return 0;
  }
  if (jobId == 0) {
    KY_LOG_ERROR(jobId, "%s: no job id", call);
    return 0;
  }
  m_jobId = jobId;
  m_initialized = true;
  KyJournalRecord r = jobRecord("init", jobId);
  // The client kind comes from the first five letters of the caller's name: "KYBkpJobClient::init"
  // gives "backup", anything else "restore". Changing that text in an init can change the journal.
  r.texts.emplace_back("client", std::strncmp(call, "KYBkp", 5) == 0 ? "backup" : "restore");
  r.numbers.emplace_back("platformType", platformType);
  r.texts.emplace_back("host", host != nullptr ? host : "");
  KyJournal::append(r);
  return 1;
}

int KYJobClient::setPendingCause(unsigned int cause, const void* /*idList*/, bool append,
                                 int messageType, long, long, long, bool, long, long, long, long) {
  if (!usable("KYJobClient::setPendingCause")) return 0;
  KyJournalRecord r = jobRecord("setPendingCause", m_jobId);
  r.id = cause;
  r.args = takeArguments();
  r.numbers.emplace_back("messageType", messageType);
  if (append) r.numbers.emplace_back("append", 1);
  KyJournal::append(r);
  return 1;
}

int KYJobClient::setPendingCauseAndEvent(unsigned int cause, int eventLevel, const void* /*idList*/,
                                         bool append, int messageType, long, long, long, bool, long,
                                         long, long) {
  if (!usable("KYJobClient::setPendingCauseAndEvent")) return 0;
  KyJournalRecord r = jobRecord("setPendingCauseAndEvent", m_jobId);
  r.id = cause;
  r.args = takeArguments();
  r.numbers.emplace_back("messageType", messageType);
  r.numbers.emplace_back("eventLevel", eventLevel);
  if (append) r.numbers.emplace_back("append", 1);
  KyJournal::append(r);
  EvEvent event;
  event.setJobId(m_jobId);
  // Read from the record, because takeArguments was already called for it above. The event level
  // goes into the journal only, not to MajorEvent.
  for (const KyEventArgument& a : r.args) event.addArgument(a.data, a.kind);
  event.MajorEvent(cause);
  return 1;
}

int KYJobClient::raiseMajorEvent(unsigned int id) {
  if (!usable("KYJobClient::raiseMajorEvent")) return 0;
  EvEvent event;
  event.setJobId(m_jobId);
  for (const KyEventArgument& a : takeArguments()) event.addArgument(a.data, a.kind);
  event.MajorEvent(id);
  return 1;
}

int KYJobClient::addJobProgress(int percent) {
  if (!usable("KYJobClient::addJobProgress")) return 0;
  if (percent < 0 || percent > 100) {
    KY_LOG_ERROR(m_jobId, "addJobProgress(%d): not a percentage", percent);
    return 0;
  }
  int now = 0;
  {
    JobState& s = jobState();
    KyMutexHold guard(s.lock);
    int& p = s.progress[m_jobId];
    // Capped at 100: a job at 70 that adds 50 is stored as 100, and the record below says added
    // 50, progress 100. Negative steps were refused above, so adding never lowers the value.
    p = p + percent > 100 ? 100 : p + percent;
    now = p;
  }
  KyJournalRecord r = jobRecord("addJobProgress", m_jobId);
  r.numbers.emplace_back("added", percent);
  r.numbers.emplace_back("progress", now);
  KyJournal::append(r);
  return 1;
}

int KYJobClient::updateJobProgress(int percent) {
  if (!usable("KYJobClient::updateJobProgress")) return 0;
  if (percent < 0 || percent > 100) {
    KY_LOG_ERROR(m_jobId, "updateJobProgress(%d): not a percentage", percent);
    return 0;
  }
  {
    JobState& s = jobState();
    KyMutexHold guard(s.lock);
    // Replaces the value, so unlike addJobProgress it can move progress backwards.
    s.progress[m_jobId] = percent;
  }
  KyJournalRecord r = jobRecord("updateJobProgress", m_jobId);
  r.numbers.emplace_back("progress", percent);
  KyJournal::append(r);
  return 1;
}

int KYJobClient::getJobProgress(unsigned long long jobId) {
  JobState& s = jobState();
  KyMutexHold guard(s.lock);
  auto it = s.progress.find(jobId);
  // An unknown job answers 0, the same as one at 0 percent; find avoids creating an entry for it.
  return it == s.progress.end() ? 0 : it->second;
}

std::string KYJobClient::xmlBlobPath(unsigned long long jobId) {
  const std::string dir =
      KYPI_Helvane::getJobResultsDirectory(KYPI_Focus::getFocusClientName(true));
  if (dir.empty()) return std::string();
  return dir + "/jobmanager/" + std::to_string(jobId) + ".xml";
}

int KYJobClient::getXmlBlob(std::string& text, unsigned int ostrelId) {
  if (!usable("KYJobClient::getXmlBlob")) return 0;
  const std::string path = xmlBlobPath(m_jobId);
  std::ifstream in(path, std::ios::binary);
  std::ostringstream data;
  if (in) data << in.rdbuf();
  // An empty file counts as missing. An empty path from xmlBlobPath ends here too, as the open
  // fails. The caller's text is left unchanged.
  if (!in || data.str().empty()) {
    KY_LOG_ERROR(m_jobId, "no XML blob for job %llu [%s]", m_jobId, path.c_str());
    return 0;
  }
  text = data.str();
  KyJournalRecord r = jobRecord("getXmlBlob", m_jobId);
  r.numbers.emplace_back("ostrelId", ostrelId);
  r.numbers.emplace_back("length", static_cast<long long>(text.size()));
  KyJournal::append(r);
  return 1;
}

int KYJobClient::setXmlBlob(const std::string& text, int flags) {
  if (!usable("KYJobClient::setXmlBlob")) return 0;
  const std::string path = xmlBlobPath(m_jobId);
  const std::size_t slash = path.find_last_of('/');
  // The empty path is tested first, so nothing is created without a results directory. The parent
  // folder, "/r/jobmanager" for "/r/jobmanager/7.xml", must exist before the temporary file can be
  // opened in it.
  if (path.empty() || !kyMakeDirectories(path.substr(0, slash), 0750) ||
      !writeAtomically(path, text)) {
    KY_LOG_ERROR(m_jobId, "cannot store the XML blob of job %llu [%s]: %s", m_jobId, path.c_str(),
                 std::strerror(errno));
    return 0;
  }
  KyJournalRecord r = jobRecord("setXmlBlob", m_jobId);
  r.numbers.emplace_back("flags", flags);
  r.texts.emplace_back("xml", text);
  KyJournal::append(r);
  return 1;
}

int KYRstJobClient::init(const char* host, unsigned long long jobId, int platformType,
                         bool /*flag*/, const char* /*name*/) {
  return initialize("KYRstJobClient::init", host, jobId, platformType);
}

int KYRstJobClient::complete(int status, int statusFor, unsigned int pendingCause) {
  if (!usable("KYRstJobClient::complete")) return 0;
  KyJournalRecord r = jobRecord("complete", getJobID());
  r.id = pendingCause;
  // Completing changes neither the initialized state nor the stored progress, which is not set to
  // 100 here.
  r.args = takeArguments();
  r.numbers.emplace_back("status", status);
  r.numbers.emplace_back("statusFor", statusFor);
  KyJournal::append(r);
  return 1;
}

int KYRstJobClient::updateInfo(bool flag, void* /*reserved*/) {
  if (!usable("KYRstJobClient::updateInfo")) return 0;
  KyJournalRecord r = jobRecord("updateInfo", getJobID());
  r.numbers.emplace_back("flag", flag ? 1 : 0);
  KyJournal::append(r);
  return 1;
}

int KYBkpJobClient::init(const char* host, unsigned long long jobId, int kind, int platformType,
                         bool /*flag*/, const char* /*name*/) {
  // The name must start with "KYBkp", which is what marks the record as "backup"; kind is not
  // used.
  const int ok = initialize("KYBkpJobClient::init", host, jobId, platformType);
  (void)kind;
  return ok;
}
