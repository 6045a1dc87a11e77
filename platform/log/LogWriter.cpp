#include "log/LogWriter.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>

#include "foundation/KyThreadAnnotations.h"
#include "settings/KYPlatformInfo.h"

boost::shared_ptr<CLogWriterInterface> g_ptrLogWriter(new KyLogWriter("clRestore"));

namespace {

std::atomic<int> g_processId{0};  // the process id of the log lines, 0 until first asked
void forgetProcessId() { g_processId = 0; }
// The process id, asked of the kernel once (again in a forked child).
int processId() {
  int pid = g_processId.load();
  if (pid == 0) {
    static const bool registered = ::pthread_atfork(nullptr, nullptr, forgetProcessId) == 0;
    (void)registered;
    pid = static_cast<int>(::getpid());
    g_processId = pid;
  }
  return pid;
}

struct CaptureBuffer {
  KyAnnotatedMutex lock;                         // guards lines
  std::deque<KyLogLine> lines GUARDED_BY(lock);  // newest last, at most LogCapture::kCapacity
};

CaptureBuffer& captureBuffer() {
  static CaptureBuffer* buffer = new CaptureBuffer();  // never destroyed: threads log at exit
  return *buffer;
}

}  // namespace

// Formats with a stack buffer first; long lines get a heap buffer of the exact size.
std::string kyFormatV(const char* format, va_list args) {
  if (format == nullptr) return std::string();
  char small[512];
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string("(unformattable log line: ") + format + ")";
  if (static_cast<std::size_t>(n) < sizeof small)
    return std::string(small, static_cast<std::size_t>(n));
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(&big[0], big.size(), format, args);
  big.resize(static_cast<std::size_t>(n));
  return big;
}

std::string kyFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = kyFormatV(format, args);
  va_end(args);
  return text;
}

void CLogWriterInterface::write(int level, const char* function, int line, unsigned long long jobId,
                                int flags, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vwrite(level, function, line, jobId, flags, format, args);
  va_end(args);
}

std::vector<KyLogLine> LogCapture::lines() {
  CaptureBuffer& b = captureBuffer();
  KyMutexHold guard(b.lock);
  return std::vector<KyLogLine>(b.lines.begin(), b.lines.end());
}

bool LogCapture::contains(const std::string& needle) { return count(needle) > 0; }

std::size_t LogCapture::count(const std::string& needle) {
  CaptureBuffer& b = captureBuffer();
  KyMutexHold guard(b.lock);
  std::size_t n = 0;
  for (const KyLogLine& l : b.lines) {
    if (l.text.find(needle) != std::string::npos) ++n;
  }
  return n;
}

void LogCapture::clear() {
  CaptureBuffer& b = captureBuffer();
  KyMutexHold guard(b.lock);
  b.lines.clear();
}

void LogCapture::add(KyLogLine line) {
  CaptureBuffer& b = captureBuffer();
  KyMutexHold guard(b.lock);
  if (b.lines.size() >= kCapacity) b.lines.pop_front();
  b.lines.push_back(std::move(line));
}

KyLogWriter::KyLogWriter(std::string moduleName) : m_module(std::move(moduleName)) {}

KyLogWriter::~KyLogWriter() {
  if (m_file != nullptr) std::fclose(m_file);
}

void KyLogWriter::ensureConfigured() const {
  if (m_configured.load(std::memory_order_acquire)) return;
  KyMutexHold guard(m_lock);
  if (!m_configured.load(std::memory_order_relaxed)) configureLocked();
}

void KyLogWriter::configureLocked() const {
  // Mark first: reading the settings must not recurse into the configuration.
  m_configured.store(true, std::memory_order_release);
  if (m_file != nullptr) {
    std::fclose(m_file);
    m_file = nullptr;
  }
  m_path.clear();

  KYPlatformInfo settings;
  std::string path;
  const char* envFile = std::getenv("KY_LOG_FILE");
  if (envFile != nullptr && *envFile != '\0') {
    path = envFile;
  } else {
    std::string dir;
    if (settings.getString("EventManager", "dEVLOGDIR", dir) && !dir.empty()) {
      path = dir + "/" + m_module + ".log";
    }
  }
  m_writeFailure.clear();
  if (!path.empty()) {
    m_file = std::fopen(path.c_str(), "ae");
    if (m_file != nullptr) {
      m_path = path;
    } else {
      m_writeFailure = path + ": " + std::strerror(errno);
      std::fprintf(stderr, "log: fopen(%s): %s; logging to stderr\n", path.c_str(),
                   std::strerror(errno));
    }
  }

  int level = 0;
  const char* envLevel = std::getenv("KY_LOG_LEVEL");
  long long fromSettings = 0;
  if (envLevel != nullptr && *envLevel != '\0') {
    char* end = nullptr;
    const long v = std::strtol(envLevel, &end, 10);
    if (end != envLevel && *end == '\0' && v >= -1 && v <= 1000) level = static_cast<int>(v);
  } else if (settings.getNumber("EventManager", "nDebugLevel", &fromSettings) &&
             fromSettings >= -1 && fromSettings <= 1000) {
    level = static_cast<int>(fromSettings);
  }
  m_level.store(level, std::memory_order_relaxed);
}

int KyLogWriter::getCurrentLevel() const {
  ensureConfigured();
  return m_level.load(std::memory_order_relaxed);
}

void KyLogWriter::setCurrentLevel(int level) {
  ensureConfigured();
  m_level.store(level, std::memory_order_relaxed);
}

void KyLogWriter::reload() {
  KyMutexHold guard(m_lock);
  configureLocked();
}

std::string KyLogWriter::writeFailure() const {
  KyMutexHold guard(m_lock);
  return m_writeFailure;
}

std::string KyLogWriter::getFilePath() const {
  ensureConfigured();
  KyMutexHold guard(m_lock);
  return m_path;
}

void KyLogWriter::vwrite(int level, const char* function, int line, unsigned long long jobId,
                         int /*flags*/, const char* format, va_list args) {
  ensureConfigured();
  std::string text = kyFormatV(format, args);
  // One line per call: a trailing newline of the format is dropped; inner ones are written as
  // "\n" so that a name holding a line break cannot forge a line of the file.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::string fileText;
  fileText.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      fileText += "\\n";
    } else if (c == '\r') {
      fileText += "\\r";
    } else {
      fileText += c;
    }
  }

  struct timeval tv;
  ::gettimeofday(&tv, nullptr);
  struct tm tmv;
  ::localtime_r(&tv.tv_sec, &tmv);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%m/%d %H:%M:%S", &tmv);
  // A thread's id does not change: asked of the kernel once per thread, not once per line.
  thread_local const long tid = static_cast<long>(::syscall(SYS_gettid));
  const char* fn = function != nullptr ? function : "";
  {
    KyMutexHold guard(m_lock);
    std::FILE* out = m_file != nullptr ? m_file : stderr;
    char levelText[16];
    if (level < 0) {
      std::snprintf(levelText, sizeof levelText, "ERR");
    } else {
      std::snprintf(levelText, sizeof levelText, "L%d", level);
    }
    errno = 0;
    const int printed = std::fprintf(
        out, "%s.%03ld %d %ld %llu %s %s:%d %s\n", stamp, static_cast<long>(tv.tv_usec / 1000),
        static_cast<int>(processId()), tid, jobId, levelText, fn, line, fileText.c_str());
    // A line that did not reach the file (a full disk) is remembered: whoever promised the log
    // can say that it is not whole.
    if ((std::fflush(out) != 0 || printed < 0) && m_file != nullptr && m_writeFailure.empty()) {
      m_writeFailure = m_path + ": " + std::strerror(errno != 0 ? errno : EIO);
      std::clearerr(out);
    }
  }
  LogCapture::add(KyLogLine{level, fn, line, jobId, std::move(text)});
}
