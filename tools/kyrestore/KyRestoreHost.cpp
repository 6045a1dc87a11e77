#include "KyRestoreHost.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "FSRMessageTypes.h"
#include "FSRRecords.h"
#include "KYVIRestore.h"
#include "KyPeerEnd.h"
#include "KyStorageServer.h"
#include "events/EvEvent.h"
#include "events/KyJournal.h"
#include "jobs/KYJobClient.h"
#include "messaging/CKyNetwork.h"
#include "messaging/KYSMessageNames.h"
#include "messaging/kysDatabuf_v2.h"
#include "settings/KYPI_Focus.h"
#include "settings/KYPI_PlatformBase.h"
#include "settings/KYPlatformInfo.h"

namespace {

constexpr const char* kDefaultSettings = "/etc/kyrestore/settings";

// The session the host builds for a volume restore: the volume-image session, counting what it
// writes so the host can show progress without touching the session's own unlocked state.
class KyHostVolumeSession : public KYVIRestore {
 public:
  int OnBufferPlData(void* buffer, int length) override {
    const bool capturing = isCapturing();
    const bool toVolume = m_restoreObject != nullptr;
    const int result = KYVIRestore::OnBufferPlData(buffer, length);
    if (result != 0 && !capturing && toVolume && length > 0) {
      m_bytesWritten += static_cast<uint64_t>(length);
    }
    return result;
  }
  int OnBufferPlFsEof(void* buffer, QXFileHeader* header) override {
    const bool capturing = isCapturing();
    const int result = KYVIRestore::OnBufferPlFsEof(buffer, header);
    if (!capturing && m_restoreObject != nullptr) ++m_extentsEnded;
    return result;
  }

  std::atomic<uint64_t> m_bytesWritten{0};  // extent bytes handed to a volume
  std::atomic<uint64_t> m_extentsEnded{0};  // extent items ended on a volume
};

// Restores an environment variable when the run ends.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : m_name(name) {
    const char* old = std::getenv(name);
    m_had = old != nullptr;
    if (old) m_old = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (m_had) {
      ::setenv(m_name, m_old.c_str(), 1);
    } else {
      ::unsetenv(m_name);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* m_name;  // the variable
  std::string m_old;   // its value before
  bool m_had = false;  // whether it was set before
};

std::string humanBytes(double bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  while (bytes >= 1024.0 && u < 4) {
    bytes /= 1024.0;
    ++u;
  }
  char text[64];
  std::snprintf(text, sizeof text, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
  return text;
}

// The last progress report among the session's replies, decoded; false when there is none.
bool lastProgressReport(const std::vector<KyRecordedMessage>& replies, std::size_t& count,
                        FSRProgressReport_5_9& last) {
  count = 0;
  bool found = false;
  for (const KyRecordedMessage& m : replies) {
    if (m.type != FSR_MSG_PROGRESS_REPORT && m.type != FSR_MSG_PROGRESS_REPORT_11_14) continue;
    kysDatabuf_v2 buffer;
    if (CKyNetwork::DecodeMessage(m.type, m.body.data(), m.body.size(), &buffer).IsError()) {
      continue;
    }
    const char* record = buffer.getDataBuffer();
    if (record) {
      // The extended record begins with the basic one.
      last = *reinterpret_cast<const FSRProgressReport_5_9*>(record);
      last.subclientName = nullptr;
      ++count;
      found = true;
    }
    buffer.releaseDecoded();
  }
  return found;
}

bool makeDirs(const std::string& path) {
  std::string partial = (!path.empty() && path[0] == '/') ? "/" : "";
  std::stringstream in(path);
  std::string part;
  while (std::getline(in, part, '/')) {
    if (part.empty()) continue;
    partial += part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
    partial += "/";
  }
  return true;
}

// "" when `dir` is a folder of this user that nobody else may write and no link, else why it
// cannot be the run folder: everything of the run (settings, job file, results) is written
// there, as root.
std::string privateFolderProblem(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::string("cannot look at it: ") + std::strerror(errno);
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "it is not a folder";
  if (st.st_uid != ::geteuid()) return "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  if ((st.st_mode & 022) != 0) return "others may write into it (mode 0" + [&] {
      char m[8];
      std::snprintf(m, sizeof m, "%03o", static_cast<unsigned>(st.st_mode & 0777));
      return std::string(m);
    }() + ")";
  return std::string();
}

// Writes `text` to `path` as a new file of mode 0600, replacing what is there without following
// a link planted at the name.
bool writePrivateFile(const std::string& path, const std::string& text, std::string& why) {
  const std::string temp = path + ".tmp." + std::to_string(::getpid());
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    why = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      why = "cannot write " + path + ": " + std::strerror(errno);
      ::close(fd);
      ::unlink(temp.c_str());
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    why = "cannot write " + path + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

// `path` made absolute (the settings name folders that the session opens from anywhere).
std::string absolute(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string out = real;
  std::free(real);
  return out;
}

void setIfMissing(KYPlatformInfo& settings, const char* section, const char* key,
                  const std::string& value) {
  std::string existing;
  if (!settings.getString(section, key, existing) || existing.empty()) {
    settings.setString(section, key, value);
  }
}

// The pending cause last set on the job, with its catalogue text and arguments.
void lastPendingCause(long long jobId, KyRestoreHostResult& result) {
  for (const KyJournalRecord& r : KyJournal::recordsOf(KY_JOURNAL_JOBS, "setPendingCause")) {
    if (static_cast<long long>(r.jobId) != jobId) continue;
    result.pendingCause = r.id;
    char text[512] = {0};
    EvEvent().evPrintf(r.id, text, sizeof text, 0);
    // The catalogue text with %1..%9 filled from the cause's arguments.
    std::string line;
    for (const char* p = text; *p; ++p) {
      if (p[0] == '%' && p[1] >= '1' && p[1] <= '9') {
        const std::size_t index = static_cast<std::size_t>(p[1] - '1');
        if (index < r.args.size()) line += r.args[index].asText();
        ++p;
      } else {
        line += *p;
      }
    }
    result.pendingCauseText = line;
  }
  for (const KyJournalRecord& r : KyJournal::recordsOf(KY_JOURNAL_JOBS, "complete")) {
    if (static_cast<long long>(r.jobId) == jobId)
      result.jobStatus = static_cast<int>(r.number("status"));
  }
}

}  // namespace

long long KyRestoreNewJobId() {
  const long long seconds = static_cast<long long>(std::time(nullptr)) % 1000000000LL;
  const long long pid = static_cast<long long>(::getpid()) & ((1LL << 22) - 1);
  return (seconds << 22) | pid;
}

KyRestoreHost::KyRestoreHost(KyRestoreHostOptions options) : m_options(std::move(options)) {}

bool KyRestoreHost::prepareRunFolder(KyRestoreHostResult& result) {
  std::string dir = m_options.workDir;
  if (dir.empty()) {
    char pattern[] = "/var/tmp/kyrestore-run.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      result.error =
          std::string("cannot make a run folder under /var/tmp: ") + std::strerror(errno);
      return false;
    }
    dir = pattern;
  } else {
    struct stat st {};
    const bool existed = ::lstat(dir.c_str(), &st) == 0;
    if (!existed && !makeDirs(dir)) {
      result.error = "cannot make the run folder " + dir + ": " + std::strerror(errno);
      return false;
    }
    const std::string problem = privateFolderProblem(dir);
    if (!problem.empty()) {
      result.error = "the run folder " + dir + " is not a private folder of this user: " + problem;
      return false;
    }
  }
  result.workDir = absolute(dir);

  // The run's settings start as a copy of the machine's (or the given) settings.
  std::string base = m_options.settings;
  if (base.empty()) {
    const char* env = std::getenv("KY_SETTINGS");
    base = (env && *env) ? env : kDefaultSettings;
  }
  std::string text;
  {
    struct stat st {};
    const bool exists = ::stat(base.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
      result.error = "the settings file " + base + " is not a file" +
                     (S_ISDIR(st.st_mode) ? " (a folder was given)" : "");
      return false;
    }
    std::ifstream in;
    if (exists) in.open(base, std::ios::binary);
    if (exists && in) {
      try {
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      } catch (const std::exception& e) {
        result.error = "cannot read the settings file " + base + ": " + e.what();
        return false;
      }
      if (in.bad()) {
        result.error = "cannot read the settings file " + base;
        return false;
      }
    } else if (!m_options.settings.empty()) {
      result.error = "cannot read the settings file " + base;
      return false;
    }
  }
  const std::string settingsPath = result.workDir + "/settings";
  if (!text.empty() && text.back() != '\n') text += "\n";
  std::string why;
  if (!writePrivateFile(settingsPath, text, why)) {
    result.error = why;
    return false;
  }
  return true;
}

KyRestoreHostResult KyRestoreHost::run(std::FILE* out, std::FILE* err) {
  KyRestoreHostResult result;
  auto failRun = [&](const std::string& why) {
    result.error = why;
    result.exitStatus = 2;
    if (err) std::fprintf(err, "kyrestore: %s\n", why.c_str());
    return result;
  };
  if (m_options.archives.empty() || m_options.dest.empty()) {
    return failRun("--archives and --dest are required");
  }
  if (!m_options.volume) {
    return failRun(
        "file restores are not available: this build has no file-system restore objects (the "
        "general factory makes none); use --volume for a volume image");
  }
  if (m_options.sources.size() > 1) {
    return failRun("a volume restore writes one volume onto --dest: give at most one --source");
  }
  struct stat st {};
  if (::stat(m_options.archives.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return failRun("the archive folder " + m_options.archives + " is not a folder");
  }
  m_options.archives = absolute(m_options.archives);
  if (!prepareRunFolder(result)) return failRun(result.error);

  ScopedEnv settingsEnv("KY_SETTINGS", result.workDir + "/settings");
  {
    KYPlatformInfo settings;
    setIfMissing(settings, "Base", "dJOBRESULTSDIR", result.workDir + "/JobResults");
    setIfMissing(settings, "Base", "dMEROVIATEMPDIR", result.workDir + "/tmp");
    if (std::getenv("KY_LOG_FILE") == nullptr) {
      setIfMissing(settings, "EventManager", "dEVLOGDIR", result.workDir);
    }
    std::string jr;
    settings.getString("Base", "dJOBRESULTSDIR", jr);
    result.jobResultsDir = jr;
    makeDirs(jr);
    std::string tmp;
    settings.getString("Base", "dMEROVIATEMPDIR", tmp);
    makeDirs(tmp);
  }

  // The storage server, in a thread of this process, on a free loopback port.
  KyStorageServer storage(m_options.archives);
  std::string why;
  if (!storage.start(&why)) return failRun("storage server: " + why);
  KYPlatformInfo().setString("Storage", "sAddress", storage.address());
  if (onStorageStarted) onStorageStarted(storage);

  KyRestoreRequest request;
  request.archiveDir = m_options.archives;
  request.volume = true;
  request.options = m_options.options;
  request.jobId = m_options.jobId > 0 ? m_options.jobId : KyRestoreNewJobId();
  request.clientName = KYPI_Focus::getFocusClientName(true);
  if (m_options.sources.empty()) {
    // The volume of the folder is found from its catalogue; --dest is where it goes.
    KyRestoreRequestRunner probe(request);
    if (!probe.plan(&why)) {
      storage.stop();
      return failRun(why);
    }
    if (probe.getPlan().sources.size() != 1) {
      storage.stop();
      return failRun("the archive folder holds several volumes: name one with --source");
    }
    request.sources.push_back({probe.getPlan().sources[0].path, m_options.dest});
  } else {
    request.sources.push_back({m_options.sources[0], m_options.dest});
  }
  if (onRequest) onRequest(request);
  result.jobId = request.jobId;

  KyRestoreRequestRunner runner(request);
  if (!runner.plan(&why) || !runner.writeJobFile(&why)) {
    storage.stop();
    return failRun(why);
  }
  result.extentsPlanned = runner.getPlan().extents;

  std::unique_ptr<CKyNetwork> sessionEnd;
  std::unique_ptr<KyControllerPeer> controller =
      KyPeerEnd::CreatePair<KyControllerPeer>(sessionEnd);
  if (!controller) {
    storage.stop();
    return failRun("cannot make the controller connection");
  }

  std::unique_ptr<KyHostVolumeSession> session(new KyHostVolumeSession());
  KyRestoreOutcome outcome;
  {
    std::lock_guard<std::mutex> hold(m_runnerLock);
    m_runner = &runner;
  }
  std::thread controllerThread([&]() {
    if (onControllerStart) onControllerStart(runner);
    if (m_stopRequested) runner.stop();  // asked before the request started
    outcome = runner.run(*controller);
  });
  // Whatever leaves this function, the controller's thread is joined (never destroyed while
  // joinable), after the session's end of the link is gone so that the controller sees the end.
  struct ControllerJoin {
    std::thread& thread;
    std::unique_ptr<KyHostVolumeSession>& session;
    std::unique_ptr<CKyNetwork>& link;
    ~ControllerJoin() {
      if (!thread.joinable()) return;
      session.reset();
      link.reset();
      thread.join();
    }
  } controllerJoin{controllerThread, session, sessionEnd};

  // Progress on a terminal, redrawn once a second until the session's life is over.
  const bool showProgress =
      out != nullptr &&
      (m_options.progress == 1 || (m_options.progress == -1 && ::isatty(::fileno(out))));
  std::mutex progressLock;
  std::condition_variable progressWake;
  bool sessionOver = false;
  const auto started = std::chrono::steady_clock::now();
  auto drawProgress = [&](bool last) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double bytes = static_cast<double>(session->m_bytesWritten.load());
    // What the session last told the controller.
    std::size_t reports = 0;
    FSRProgressReport_5_9 report;
    char reported[96] = "";
    if (lastProgressReport(controller->messages(), reports, report)) {
      std::snprintf(reported, sizeof reported, ", reported %llu ok %llu skipped %llu failed",
                    static_cast<unsigned long long>(report.filesSucceeded),
                    static_cast<unsigned long long>(report.filesSkipped),
                    static_cast<unsigned long long>(report.filesFailed));
    }
    std::fprintf(out, "\r  %s written, %s/s, extents %llu/%llu%s%s", humanBytes(bytes).c_str(),
                 humanBytes(seconds > 0 ? bytes / seconds : 0).c_str(),
                 static_cast<unsigned long long>(session->m_extentsEnded.load()),
                 static_cast<unsigned long long>(result.extentsPlanned), reported,
                 last ? "\n" : "   ");
    std::fflush(out);
  };
  std::thread progressThread;
  if (showProgress) {
    progressThread = std::thread([&]() {
      std::unique_lock<std::mutex> lock(progressLock);
      while (!progressWake.wait_for(lock, std::chrono::seconds(1), [&] { return sessionOver; })) {
        drawProgress(false);
      }
    });
  }
  // Whatever leaves this function, the progress thread is told to end and joined first.
  struct ProgressJoin {
    std::thread& thread;
    std::mutex& lock;
    std::condition_variable& wake;
    bool& over;
    ~ProgressJoin() {
      if (!thread.joinable()) return;
      {
        std::lock_guard<std::mutex> hold(lock);
        over = true;
      }
      wake.notify_all();
      thread.join();
    }
  } progressJoin{progressThread, progressLock, progressWake, sessionOver};

  char text[] = "kyrestore";
  if (session->initialize(sessionEnd.get(), text, nullptr) == 1) {
    session->receiveRestoreMsgs();
    session->finalize();
  }
  result.volumes = session->openVolumeCount();
  // Volumes still open (the restore did not reach its end) are closed and put back here.
  result.volumesBack = session->CloseImageRestore();
  result.volumeFailures = session->closeFailures();
  result.warnings = session->closeWarnings();
  result.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  {
    std::lock_guard<std::mutex> lock(progressLock);
    sessionOver = true;
  }
  progressWake.notify_all();
  if (progressThread.joinable()) progressThread.join();
  if (showProgress) drawProgress(true);

  result.bytes = session->m_bytesWritten.load();
  result.extents = session->m_extentsEnded.load();
  result.failureReason = session->jobFailureReason();
  if (!session->endThreads()) {
    // A session thread is stuck in a call that never returns (a write to a hung mount): the
    // session it uses is left allocated instead of freed under it, and the process can end.
    if (err) std::fprintf(err, "kyrestore: a restore thread did not end; it is left running\n");
    static_cast<void>(session.release());
  }
  session.reset();
  // The controller learns that the session is gone from the end of its connection.
  sessionEnd.reset();
  controllerThread.join();
  {
    std::lock_guard<std::mutex> hold(m_runnerLock);
    m_runner = nullptr;
  }
  controller->disconnect();
  if (onSessionEnded) onSessionEnded(storage);
  storage.stop();

  result.outcome = outcome;
  lastPendingCause(result.jobId, result);

  // What the session sent the controller, in order, for whoever looks at the run afterwards.
  {
    std::string replies;
    for (const KyRecordedMessage& m : outcome.replies) {
      char line[160];
      std::snprintf(line, sizeof line, "0x%08lX %s %zu\n", m.type,
                    KYS_FileSystemRestore_PM_STRING(m.type), m.body.size());
      replies += line;
    }
    std::string writeWhy;
    if (!writePrivateFile(result.workDir + "/controller-replies.txt", replies, writeWhy) && err) {
      std::fprintf(err, "kyrestore: %s\n", writeWhy.c_str());
    }
  }
  {
    FSRProgressReport_5_9 report;
    if (lastProgressReport(outcome.replies, result.progressReports, report)) {
      result.reportedSucceeded = report.filesSucceeded;
      result.reportedSkipped = report.filesSkipped;
      result.reportedFailed = report.filesFailed;
      result.reportedBytes = report.bytes;
    }
  }
  result.jobSucceeded = outcome.succeeded() && result.volumesBack &&
                        result.jobStatus != KY_JOB_STATUS_FAILED &&
                        result.jobStatus != KY_JOB_STATUS_PARTIAL;
  // A job stopped on request did not do what was asked, whatever the session reported.
  result.stopped = m_stopRequested.load();
  if (result.stopped) result.jobSucceeded = false;
  result.exitStatus = result.jobSucceeded ? 0 : 1;

  if (out) {
    const double rate = result.seconds > 0 ? static_cast<double>(result.bytes) / result.seconds : 0;
    std::fprintf(out,
                 "kyrestore: job %lld %s: %zu volume(s), %llu extent(s), %s written in %.2f s "
                 "(%s/s)\n",
                 result.jobId,
                 result.jobSucceeded ? "succeeded" : (result.stopped ? "stopped" : "failed"),
                 result.volumes,
                 static_cast<unsigned long long>(result.extents),
                 humanBytes(static_cast<double>(result.bytes)).c_str(), result.seconds,
                 humanBytes(rate).c_str());
    if (result.progressReports > 0) {
      std::fprintf(out,
                   "kyrestore: progress reported %zu time(s), last: %llu item(s) restored, %llu "
                   "skipped, %llu failed, %s\n",
                   result.progressReports,
                   static_cast<unsigned long long>(result.reportedSucceeded),
                   static_cast<unsigned long long>(result.reportedSkipped),
                   static_cast<unsigned long long>(result.reportedFailed),
                   humanBytes(static_cast<double>(result.reportedBytes)).c_str());
    }
    std::fprintf(out, "kyrestore: run folder %s\n", result.workDir.c_str());
  }
  if (err) {
    for (const std::string& w : result.warnings) std::fprintf(err, "kyrestore: warning: %s\n", w.c_str());
  }
  if (!result.jobSucceeded && err) {
    std::fprintf(err, "kyrestore: job %lld %s\n", result.jobId,
                 result.stopped ? "stopped on request" : "failed");
    std::fprintf(err, "  reason: %s\n",
                 result.failureReason.empty() ? "(none given)" : result.failureReason.c_str());
    if (result.pendingCause != 0) {
      std::fprintf(err, "  pending cause: 0x%08X %s\n", result.pendingCause,
                   result.pendingCauseText.c_str());
    } else {
      std::fprintf(err, "  pending cause: (none)\n");
    }
    for (const std::string& f : result.volumeFailures) {
      std::fprintf(err, "  volume: %s\n", f.c_str());
    }
    if (!outcome.error.empty()) std::fprintf(err, "  controller: %s\n", outcome.error.c_str());
    if (outcome.stopSent) std::fprintf(err, "  the controller stopped the job\n");
  }
  return result;
}

bool KyRestoreHost::requestStop() {
  m_stopRequested = true;
  std::lock_guard<std::mutex> hold(m_runnerLock);
  return m_runner != nullptr && m_runner->stop();
}
