// The process-wide leveled log of the restore library and its peers.
//
// Every component logs through g_ptrLogWriter, normally with KY_LOG. A line is written only when
// the writer's current level is at least the line's level; level -1 (errors) is always written.
// The default writer (KyLogWriter) appends to a file chosen from the environment or the settings
// and keeps the last lines in memory so that tests can assert what was logged (LogCapture).
// All calls are thread-safe.
#ifndef KY_PLATFORM_LOG_LOGWRITER_H
#define KY_PLATFORM_LOG_LOGWRITER_H

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/KyThreadAnnotations.h"

// printf-format checking for a member function: `fmtIndex` and `firstArg` count `this` as 1.
#define KY_PRINTF_MEMBER(fmtIndex, firstArg) __attribute__((format(printf, fmtIndex, firstArg)))
// printf-format checking for a free or static function.
#define KY_PRINTF_FREE(fmtIndex, firstArg) __attribute__((format(printf, fmtIndex, firstArg)))

// The level of error lines: written whatever the current level is.
constexpr int KY_LOG_ERROR_LEVEL = -1;

class CLogWriterInterface {
 public:
  virtual ~CLogWriterInterface() = default;

  // The level up to which lines are written (lines with a higher level are dropped by the
  // callers' level check). Any thread.
  virtual int getCurrentLevel() const = 0;

  // The name of the module that owns the log ("clRestore"); the log file is "<name>.log".
  virtual const char* getModuleName() const = 0;

  // Writes one line: the level, the full signature of the calling function, its source line,
  // the job id (0 when there is none), a reserved flag word (0) and a printf format with its
  // arguments. Does not check the level itself: KY_LOG does. Never fails; a writer that cannot
  // write drops the line. Any thread.
  void write(int level, const char* function, int line, unsigned long long jobId, int flags,
             const char* format, ...) KY_PRINTF_MEMBER(7, 8);

  // The va_list form of write, which every writer implements.
  virtual void vwrite(int level, const char* function, int line, unsigned long long jobId,
                      int flags, const char* format, va_list args) = 0;

  // Whether a line of `level` passes the current level (level -1 always passes).
  bool isEnabled(int level) const {
    return level <= KY_LOG_ERROR_LEVEL || level <= getCurrentLevel();
  }
};

// The process-wide writer. Set to a KyLogWriter for module "clRestore" at start-up; a host or a
// test may replace it before starting threads. Code must tolerate it being empty.
extern boost::shared_ptr<CLogWriterInterface> g_ptrLogWriter;

// Logs one line through g_ptrLogWriter when its level passes. `jobId` is the job id or 0.
#define KY_LOG(level, jobId, fmt, ...)                                                      \
  do {                                                                                      \
    const int kyLogLevel_ = (level);                                                        \
    if (g_ptrLogWriter && g_ptrLogWriter->isEnabled(kyLogLevel_)) {                         \
      g_ptrLogWriter->write(kyLogLevel_, __PRETTY_FUNCTION__, __LINE__,                     \
                            static_cast<unsigned long long>(jobId), 0, fmt, ##__VA_ARGS__); \
    }                                                                                       \
  } while (0)

// Shorthand for an error line (level -1).
#define KY_LOG_ERROR(jobId, fmt, ...) KY_LOG(KY_LOG_ERROR_LEVEL, jobId, fmt, ##__VA_ARGS__)

// Formats a printf format with its arguments into a string of any length ("" for a null format).
std::string kyFormatV(const char* format, va_list args);
// The same for a printf format with its arguments.
std::string kyFormat(const char* format, ...) KY_PRINTF_FREE(1, 2);

// One line as the writer formatted it, kept in memory for tests.
struct KyLogLine {
  int level;                 // the line's level (-1 for errors)
  std::string function;      // the calling function's signature (or the name a caller passed)
  int line;                  // source line, 0 when the caller did not give one
  unsigned long long jobId;  // job id, 0 when none
  std::string text;          // the formatted message, without the line prefix
};

// The last lines that reached any KyLogWriter of the process (at most kCapacity), oldest first.
// Lines dropped by the level check are not captured: raise the level to capture them.
class LogCapture {
 public:
  static constexpr std::size_t kCapacity = 8192;

  // A copy of the captured lines.
  static std::vector<KyLogLine> lines();
  // Whether a captured line's text contains `needle`.
  static bool contains(const std::string& needle);
  // How many captured lines contain `needle`.
  static std::size_t count(const std::string& needle);
  // Forgets every captured line.
  static void clear();
  // Adds a line (called by the writers).
  static void add(KyLogLine line);
};

// The standard writer: appends "<time> <pid> <tid> <jobId> <level> <function>:<line> <text>"
// lines to its file, or to stderr when no file is configured or the file cannot be opened.
//
// The file, in order of precedence: $KY_LOG_FILE; "<dEVLOGDIR>/<module>.log" from section
// "EventManager" of the settings; stderr. The level: $KY_LOG_LEVEL; the number "nDebugLevel" of
// section "EventManager"; 0. Both are read on the first use and again by reload().
class KyLogWriter : public CLogWriterInterface {
 public:
  explicit KyLogWriter(std::string moduleName);
  ~KyLogWriter() override;
  KyLogWriter(const KyLogWriter&) = delete;
  KyLogWriter& operator=(const KyLogWriter&) = delete;

  int getCurrentLevel() const override;
  const char* getModuleName() const override { return m_module.c_str(); }
  void vwrite(int level, const char* function, int line, unsigned long long jobId, int flags,
              const char* format, va_list args) override;

  // Sets the level until the next reload().
  void setCurrentLevel(int level);
  // Re-reads the file name and the level from the environment and the settings.
  void reload();
  // The path written to, or "" for stderr.
  std::string getFilePath() const;
  // "<file>: <cause>" when a line could not be written to the file (or the file not opened)
  // since the last configuration, else "".
  std::string writeFailure() const;

 private:
  // Reads the configuration once; the configuration is lazy because the writer is built during
  // static initialisation, before the settings may be usable.
  void ensureConfigured() const;
  void configureLocked() const REQUIRES(m_lock);

  const std::string m_module;                              // module name, gives the file name
  mutable KyAnnotatedMutex m_lock;                         // guards the file and the configuration
  mutable std::FILE* m_file GUARDED_BY(m_lock) = nullptr;  // the open log file, or null for stderr
  mutable std::string m_path GUARDED_BY(m_lock);           // path of m_file, "" for stderr
  mutable std::string m_writeFailure GUARDED_BY(m_lock);   // the first failed write, "" none
  mutable std::atomic<bool> m_configured{false};           // whether the configuration was read
  mutable std::atomic<int> m_level{0};                     // current level
};

#endif  // KY_PLATFORM_LOG_LOGWRITER_H
