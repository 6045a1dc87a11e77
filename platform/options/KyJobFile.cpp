/*
 * Finds, parses, caches and writes job files. A lookup runs from getAll, which normalises the key,
 * through pathFor, which picks the file, to load, which returns a cached parse or reads the file
 * again. One process-wide JobFiles holds paths and parses under a single lock, while failure text
 * is kept per thread. A parse is not modified once it is in the cache, so callers read it without
 * the lock.
 */
#include "options/KyJobFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "foundation/KyFileStamp.h"
#include "foundation/KyThreadAnnotations.h"
#include "options/KyNumberText.h"
#include "settings/KYPI_Focus.h"
#include "settings/KYPI_PlatformBase.h"
#include "settings/KYPlatformInfo.h"

namespace {

// Success does not reset this text, so an earlier failure stays readable after later calls that
// worked; check the return value first.
thread_local std::string t_lastError;  // this thread's last failure

struct ParsedFile {
  struct timespec mtime = {};                      // modification time when parsed
  off_t size = -1;                                 // size when parsed
  ino_t inode = 0;                                 // inode when parsed
  bool racy = false;                               // modified too recently to trust the time stamp
  std::multimap<std::string, std::string> values;  // key to value, in file order per key
};

struct JobFiles {
  KyAnnotatedMutex lock;                                             // guards everything below
  std::map<unsigned long long, std::string> paths GUARDED_BY(lock);  // paths set with setPath
  // parsed files by path
  std::map<std::string, std::shared_ptr<ParsedFile>> parsed GUARDED_BY(lock);
};

JobFiles& files() {
  static JobFiles* f = new JobFiles();  // never destroyed: option reads may happen at exit
  return *f;
}

// Scans left to right and consumes both characters of a known escape, so an escaped backslash
// followed by n gives a backslash and the letter n, not a line break. An unknown pair such as \q
// and a lone backslash at the end are kept as they are.
std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      const char c = s[i + 1];
      if (c == 'n' || c == 't' || c == '\\') {
        out += c == 'n' ? '\n' : c == 't' ? '\t' : '\\';
        ++i;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Keeps a value on one line, since load splits the file at line breaks. Backslashes are doubled so
// that unescape can restore them; carriage returns are dropped.
std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c != '\r') {
      out += c;
    }
  }
  return out;
}

// Brings an id to its canonical key: numbers as "0x%08X", task options as "T<c>.<n>", names as
// they are. False for a malformed id.
bool canonicalKey(const std::string& id, std::string& key) {
  if (id.empty()) return false;
  // The digit after T separates a task option from a name that merely starts with T. "T07.003"
  // becomes "T7.3", because both parts are parsed as numbers and printed again.
  if (id[0] == 'T' && id.size() > 1 && std::isdigit(static_cast<unsigned char>(id[1]))) {
    const std::size_t dot = id.find('.');
    std::uint32_t category = 0;
    std::uint32_t number = 0;
    if (dot == std::string::npos ||
        kyParseUInt32(id.substr(1, dot - 1), category) != KyNumberError::kNone ||
        kyParseUInt32(id.substr(dot + 1), number) != KyNumberError::kNone) {
      return false;
    }
    key = KyJobFile::taskOptionKey(static_cast<int>(category), static_cast<int>(number));
    return true;
  }
  // "31" and "0x1F" both become "0x0000001F", so the file and the getter may spell an id
  // differently.
  if (std::isdigit(static_cast<unsigned char>(id[0]))) {
    std::uint32_t number = 0;
    if (kyParseUInt32(id, number) != KyNumberError::kNone) return false;
    key = KyJobFile::jobOptionKey(number);
    return true;
  }
  for (char c : id) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  key = id;
  return true;
}

// The parsed file at `path`, parsed again when it changed; null when it cannot be read.
std::shared_ptr<ParsedFile> load(const std::string& path) {
  JobFiles& f = files();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    t_lastError = "job file " + path + ": " + std::strerror(errno);
    KyMutexHold guard(f.lock);
    f.parsed.erase(path);
    return nullptr;
  }
  {
    KyMutexHold guard(f.lock);
    auto it = f.parsed.find(path);
    // A cached parse counts only while size, inode and time stamp all match. A racy entry is not
    // reused, because a quick second edit could leave all three unchanged.
    if (it != f.parsed.end() && !it->second->racy && it->second->size == st.st_size &&
        it->second->inode == st.st_ino && it->second->mtime.tv_sec == st.st_mtim.tv_sec &&
        it->second->mtime.tv_nsec == st.st_mtim.tv_nsec) {
      return it->second;
    }
  }
  // The lock is not held while the file is read, so a slow read does not block other lookups. Two
  // threads may parse the same file at once; the later one to finish stays in the cache, and the
  // other result lives on through its shared_ptr.
  std::ifstream in(path);
  if (!in) {
    t_lastError = "job file " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  auto parsed = std::make_shared<ParsedFile>();
  // The stamp was taken before the read, so if the file changes in between, the next stat differs
  // from the stored one and the file is parsed again.
  parsed->mtime = st.st_mtim;
  parsed->size = st.st_size;
  parsed->inode = st.st_ino;
  parsed->racy = KyStampMayHideAnEdit(st.st_mtim);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    const std::size_t blank = line.find_first_of(" \t", start);
    const std::string id =
        line.substr(start, blank == std::string::npos ? std::string::npos : blank - start);
    std::string key;
    if (!canonicalKey(id, key)) {
      // A bad line does not fail the load. The text is set only in the thread that parses; a call
      // answered from the cache does not repeat it.
      t_lastError =
          "job file " + path + " line " + std::to_string(number) + ": malformed id '" + id + "'";
      continue;
    }
    // The value starts after exactly one blank, so leading blanks of a value are kept.
    const std::string value =
        blank == std::string::npos ? std::string() : unescape(line.substr(blank + 1));
    // A multimap keeps equal keys in insertion order, which getAll needs for lists and get for
    // picking the last line.
    parsed->values.emplace(key, value);
  }
  KyMutexHold guard(f.lock);
  f.parsed[path] = parsed;
  return parsed;
}

}  // namespace

std::string KyJobFile::jobOptionKey(unsigned int id) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", id);
  return text;
}

std::string KyJobFile::taskOptionKey(int category, int number) {
  return "T" + std::to_string(category) + "." + std::to_string(number);
}

void KyJobFile::setPath(unsigned long long jobId, const std::string& path) {
  JobFiles& f = files();
  KyMutexHold guard(f.lock);
  if (path.empty()) {
    f.paths.erase(jobId);
  } else {
    f.paths[jobId] = path;
  }
}

void KyJobFile::clearPaths() {
  JobFiles& f = files();
  KyMutexHold guard(f.lock);
  f.paths.clear();
}

std::string KyJobFile::pathFor(unsigned long long jobId) {
  {
    JobFiles& f = files();
    KyMutexHold guard(f.lock);
    auto it = f.paths.find(jobId);
    if (it != f.paths.end()) return it->second;
  }
  const std::string name = std::to_string(jobId) + ".job";
  const char* env = std::getenv("KY_JOB_FILE_DIR");
  // An empty variable counts as unset, as does an empty setting below, and the next source is
  // tried.
  if (env != nullptr && *env != '\0') return std::string(env) + "/" + name;
  std::string dir;
  if (KYPlatformInfo().getString("Base", "dJOBFILEDIR", dir) && !dir.empty())
    return dir + "/" + name;
  const std::string results =
      KYPI_Helvane::getJobResultsDirectory(KYPI_Focus::getFocusClientName(true));
  return (results.empty() ? std::string("/var/tmp/kyrestore/JobResults") : results) + "/Jobs/" +
         name;
}

bool KyJobFile::getAll(unsigned long long jobId, const std::string& key,
                       std::vector<std::string>& values) {
  std::string canonical;
  if (!canonicalKey(key, canonical)) {
    t_lastError = "malformed option id '" + key + "'";
    return false;
  }
  const std::shared_ptr<ParsedFile> parsed = load(pathFor(jobId));
  if (!parsed) return false;
  auto range = parsed->values.equal_range(canonical);
  if (range.first == range.second) {
    t_lastError = "job " + std::to_string(jobId) + " has no option " + canonical;
    return false;
  }
  // Cleared only once a value is found, so a failed call leaves the caller's list as it was.
  values.clear();
  for (auto it = range.first; it != range.second; ++it) values.push_back(it->second);
  return true;
}

bool KyJobFile::get(unsigned long long jobId, const std::string& key, std::string& value) {
  std::vector<std::string> values;
  if (!getAll(jobId, key, values)) return false;
  value = values.back();
  return true;
}

bool KyJobFile::write(const std::string& path,
                      const std::vector<std::pair<std::string, std::string>>& options) {
  // The whole text is built first, so a malformed id fails before any file is touched. Ids are
  // checked with canonicalKey but written as the caller spelled them.
  std::string text;
  for (const auto& o : options) {
    std::string key;
    if (!canonicalKey(o.first, key)) {
      t_lastError = "malformed option id '" + o.first + "'";
      return false;
    }
    text += o.first + " " + escape(o.second) + "\n";
  }
  const std::size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) kyMakeDirectories(path.substr(0, slash), 0750);
  // The temporary file sits beside the target, since rename cannot replace a file across file
  // systems. A leftover of the same name is removed first, because O_EXCL refuses an existing
  // file.
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) {
    t_lastError = "open(" + tmp + "): " + std::strerror(errno);
    return false;
  }
  std::size_t done = 0;
  bool ok = true;
  // A write may take only part of the text; done marks where the next one continues, and an
  // interrupted call is repeated from the same place.
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    t_lastError = "write(" + path + "): " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

std::string KyJobFile::lastError() { return t_lastError; }
