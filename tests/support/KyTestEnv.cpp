/*
 * Sets up a test's process-wide surroundings in the constructor and undoes them in the destructor.
 * The constructor makes a temporary folder, remembers two environment variables, writes a settings
 * file and points the variables into the folder, then reloads the log writer and clears the shared
 * in-memory state. The destructor puts the variables back before its own reload, clears the same
 * state and deletes the folder last. The remaining methods write inputs for the code under test or
 * read back the files it produced.
 */
#include "KyTestEnv.h"

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "events/KyJournal.h"
#include "jobs/KyJobFaults.h"
#include "log/LogWriter.h"
#include "options/KyJobFile.h"
#include "settings/KYPlatformInfo.h"

namespace {

// Callback for nftw; remove() handles both files and empty folders, and a nonzero result stops the
// walk.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// `had` keeps a variable that was unset apart from one that was set to an empty string.
void restoreVariable(const char* name, bool had, const std::string& value) {
  if (had) {
    ::setenv(name, value.c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

// Does nothing when the global writer is of another type. Without `setLevel` the level stays as
// the reload leaves it.
void reloadLog(int level, bool setLevel) {
  KyLogWriter* writer = dynamic_cast<KyLogWriter*>(g_ptrLogWriter.get());
  if (writer == nullptr) return;
  writer->reload();
  if (setLevel) writer->setCurrentLevel(level);
}

}  // namespace

KyTestEnv::KyTestEnv(int logLevel) {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the X's in place, so afterwards this string
  // is the folder's real name.
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kytest.XXXXXX";
  if (::mkdtemp(&pattern[0]) == nullptr) {
    ADD_FAILURE() << "mkdtemp(" << pattern << "): " << std::strerror(errno);
    return;
  }
  m_dir = pattern;
  ::mkdir(jobResultsDir().c_str(), 0700);

  // The old values are copied into strings because the setenv calls below may invalidate what
  // getenv returned.
  const char* oldSettings = std::getenv("KY_SETTINGS");
  m_hadSettings = oldSettings != nullptr;
  if (m_hadSettings) m_oldSettings = oldSettings;
  const char* oldLog = std::getenv("KY_LOG_FILE");
  m_hadLogFile = oldLog != nullptr;
  if (m_hadLogFile) m_oldLogFile = oldLog;

  writeFile(settingsPath(), "[Base]\nsCLIENTNAME " + std::string(clientName()) +
                                "\nsHOSTNAME kytesthost\ndJOBRESULTSDIR " + jobResultsDir() +
                                "\ndMEROVIATEMPDIR " + m_dir + "/tmp\ndBASEHOME " + m_dir +
                                "/home\n\n[FileSystemAgent]\ndAGENTDIR " + m_dir +
                                "/FileSystemAgent\n\n[EventManager]\nnDebugLevel " +
                                std::to_string(logLevel) + "\n");
  ::setenv("KY_SETTINGS", settingsPath().c_str(), 1);
  ::setenv("KY_LOG_FILE", logPath().c_str(), 1);
  reloadLog(logLevel, true);
  LogCapture::clear();
  KyJournal::clear();
  KyJobFaults::clear();
  KyJobFile::clearPaths();
}

KyTestEnv::~KyTestEnv() {
  restoreVariable("KY_SETTINGS", m_hadSettings, m_oldSettings);
  restoreVariable("KY_LOG_FILE", m_hadLogFile, m_oldLogFile);
  reloadLog(0, false);
  LogCapture::clear();
  KyJournal::clear();
  KyJobFaults::clear();
  KyJobFile::clearPaths();
  // FTW_DEPTH visits a folder's contents before the folder, which remove() needs to find empty.
  // FTW_PHYS deletes symbolic links themselves without following them out of the tree.
  if (!m_dir.empty()) ::nftw(m_dir.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void KyTestEnv::setSetting(const std::string& section, const std::string& key,
                           const std::string& value) {
  KYPlatformInfo info;
  EXPECT_TRUE(info.setString(section, key, value)) << info.getLastErrorText();
}

void KyTestEnv::writeFile(const std::string& path, const std::string& contents) const {
  // Starts after the leading slash: "/a/b/c" makes "/a", then "/a/b". Results are ignored because
  // existing parents are normal.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    ::mkdir(path.substr(0, slash).c_str(), 0700);
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::string KyTestEnv::readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> KyTestEnv::readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::vector<std::string> KyTestEnv::folderNames(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return names;
  while (dirent* d = ::readdir(dir)) {
    if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) {
      names.push_back(d->d_name);
    }
  }
  ::closedir(dir);
  return names;
}

std::vector<std::string> KyTestEnv::callLines(const std::string& journalPath,
                                              const std::string& call) {
  std::vector<std::string> out;
  for (const std::string& line : readLines(journalPath)) {
    // Plain text match including the closing quote, so "Open" does not match a call named
    // "OpenAll".
    if (line.find("\"call\":\"" + call + "\"") != std::string::npos) out.push_back(line);
  }
  return out;
}

std::string KyTestEnv::writeJobFile(
    unsigned long long jobId, const std::vector<std::pair<std::string, std::string>>& options) {
  std::string file = KyJobFile::pathFor(jobId);
  EXPECT_TRUE(KyJobFile::write(file, options)) << KyJobFile::lastError();
  return file;
}
