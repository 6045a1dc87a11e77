// A private environment for one test: a temporary folder with its own settings file (KY_SETTINGS
// points at it), job-results directory and log file, with the memory journals, the job-client
// faults and the log capture cleared. Everything is undone and removed when the object is
// destroyed.
//
// Use it as a member of a fixture (or derive the fixture from KyTestEnvTest). Only one may be
// alive at a time in a process: it changes process-wide environment variables.
#ifndef KY_TESTS_SUPPORT_KYTESTENV_H
#define KY_TESTS_SUPPORT_KYTESTENV_H

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

class KyTestEnv {
 public:
  // `logLevel` becomes the log writer's level, so lines up to it reach LogCapture.
  explicit KyTestEnv(int logLevel = 100);
  ~KyTestEnv();
  KyTestEnv(const KyTestEnv&) = delete;
  KyTestEnv& operator=(const KyTestEnv&) = delete;

  // The private folder (no trailing '/').
  const std::string& dir() const { return m_dir; }
  // The settings file in it.
  std::string settingsPath() const { return m_dir + "/settings"; }
  // The job-results directory configured in the settings (exists).
  std::string jobResultsDir() const { return m_dir + "/JobResults"; }
  // The journal files of the job manager and of the events (in the job-results directory).
  std::string jobJournalPath() const { return jobResultsDir() + "/jobmanager.jsonl"; }
  std::string eventJournalPath() const { return jobResultsDir() + "/events.jsonl"; }
  // The log file the writer appends to.
  std::string logPath() const { return m_dir + "/clRestore.log"; }
  // The client name configured in the settings.
  static const char* clientName() { return "kytestclient"; }

  // A path inside the private folder.
  std::string path(const std::string& relative) const { return m_dir + "/" + relative; }

  // Sets a settings value (fails the test when it cannot be written).
  void setSetting(const std::string& section, const std::string& key, const std::string& value);
  // Writes the job file of a job ("<id> <value>" pairs, see KyJobFile) where the options readers
  // look for it; returns its path.
  std::string writeJobFile(unsigned long long jobId,
                           const std::vector<std::pair<std::string, std::string>>& options);
  // Writes a whole file (parents created), replacing it.
  void writeFile(const std::string& path, const std::string& contents) const;
  // The contents of a file, "" when it cannot be read.
  static std::string readFile(const std::string& path);
  // A text file's lines.
  static std::vector<std::string> readLines(const std::string& path);
  // The names in a folder, "." and ".." left out, in the order the folder lists them; none when
  // it cannot be read.
  static std::vector<std::string> folderNames(const std::string& path);
  // The lines of a JSON-line journal that record calls of `call`.
  static std::vector<std::string> callLines(const std::string& journalPath,
                                            const std::string& call);

 private:
  std::string m_dir;           // the private folder
  std::string m_oldSettings;   // KY_SETTINGS before, to restore
  bool m_hadSettings = false;  // whether KY_SETTINGS was set before
  std::string m_oldLogFile;    // KY_LOG_FILE before
  bool m_hadLogFile = false;   // whether KY_LOG_FILE was set before
};

// A fixture that owns a KyTestEnv.
class KyTestEnvTest : public ::testing::Test {
 protected:
  KyTestEnv env;  // this test's environment
};

#endif  // KY_TESTS_SUPPORT_KYTESTENV_H
