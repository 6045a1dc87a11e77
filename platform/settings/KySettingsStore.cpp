/*
 * Keeps a settings file in memory as a list of lines and answers reads from that list. Each read
 * or change takes m_lock and calls refreshLocked first, which parses the file again if its path or
 * stamp differs from the last parse. Changes edit m_lines and then rewriteLocked puts the whole
 * list into a temporary file that is renamed over the old one. After a rewrite, m_parsedPath is
 * cleared so that the next call parses anew. Failure texts go to a per-thread string.
 */
#include "settings/KySettingsStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "foundation/KyFileStamp.h"

namespace {

// A later success does not clear it, so the text is meaningful only right after a call that
// failed.
thread_local std::string t_lastError;  // last failure text of this thread's calls

// The carriage return is included so that lines ending in CR LF parse like the others; getline
// removes only the LF.
const char* const kBlanks = " \t\r";

std::string trim(const std::string& s) {
  const std::size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string::npos) return std::string();
  const std::size_t e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

// write may take only part of the data or be interrupted by a signal, so the loop goes on from the
// first unwritten byte. On false, errno holds the reason.
bool writeAll(int fd, const std::string& data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string errnoText(const char* call, const std::string& path) {
  return std::string(call) + "(" + path + "): " + std::strerror(errno);
}

}  // namespace

KySettingsStore& KySettingsStore::instance() {
  static KySettingsStore* store = new KySettingsStore();  // never destroyed: used at exit by logs
  return *store;
}

std::string KySettingsStore::path() {
  const char* env = std::getenv("KY_SETTINGS");
  if (env != nullptr && *env != '\0') return env;
  return KY_SETTINGS_DEFAULT_PATH;
}

std::string KySettingsStore::lastError() { return t_lastError; }

// Keeps what follows the last slash: "Merovia/x/Base" and "Base" both give "Base".
std::string KySettingsStore::normaliseSection(const std::string& section) {
  const std::size_t slash = section.find_last_of('/');
  return slash == std::string::npos ? section : section.substr(slash + 1);
}

void KySettingsStore::refreshLocked() {
  const std::string p = path();
  struct stat st;
  // The stamp is taken before the file is read. If the file is replaced in between, the older
  // stamp is the one remembered, so the next call sees a difference and parses again.
  const bool exists = ::stat(p.c_str(), &st) == 0;
  if (!m_racy && p == m_parsedPath && exists == m_parsedExists &&
      (!exists || (st.st_mtim.tv_sec == m_mtime.tv_sec && st.st_mtim.tv_nsec == m_mtime.tv_nsec &&
                   st.st_size == m_size && st.st_ino == m_inode && st.st_dev == m_device))) {
    return;
  }
  m_lines.clear();
  m_parsedPath = p;
  m_parsedExists = exists;
  // A missing file counts as an empty one, which lets set() create it through the normal rewrite.
  if (!exists) {
    m_size = -1;
    return;
  }
  m_mtime = st.st_mtim;
  m_size = st.st_size;
  m_inode = st.st_ino;
  m_device = st.st_dev;
  // A same-size edit within the time stamp's tick would look unchanged: such a file is parsed
  // again at the next read.
  m_racy = KyStampMayHideAnEdit(st.st_mtim);

  std::ifstream in(p);
  if (!in) {
    t_lastError = errnoText("open", p);
    return;
  }
  std::string raw;
  std::string section;
  int number = 0;
  while (std::getline(in, raw)) {
    ++number;
    const std::string line = trim(raw);
    // Every line starts as kOther with its raw text, so comments, blank lines and malformed
    // section lines survive a rewrite unchanged.
    Line l{Line::kOther, raw, section, std::string(), std::string()};
    if (line.empty() || line[0] == '#' || line[0] == ';') {
      // comment or blank: kept as it is
    } else if (line[0] == '[') {
      if (line.back() != ']' || line.size() < 3) {
        t_lastError =
            "settings " + p + " line " + std::to_string(number) + ": malformed section line";
      } else {
        section = trim(line.substr(1, line.size() - 2));
        l.kind = Line::kSection;
        l.section = section;
      }
    } else {
      // Only the first blank separates: "sHOSTNAME  my host" gives the key "sHOSTNAME" and the
      // value "my host". A line without a blank is a key with an empty value.
      const std::size_t blank = line.find_first_of(" \t");
      l.kind = Line::kValue;
      l.key = line.substr(0, blank);
      l.value = blank == std::string::npos ? std::string() : trim(line.substr(blank));
    }
    m_lines.push_back(std::move(l));
  }
}

bool KySettingsStore::get(const std::string& section, const std::string& key, std::string& out) {
  if (key.empty()) return false;
  const std::string name = normaliseSection(section);
  KyMutexHold guard(m_lock);
  refreshLocked();
  // The last line wins when a key repeats, as it would for a registry import.
  for (auto it = m_lines.rbegin(); it != m_lines.rend(); ++it) {
    if (it->kind == Line::kValue && it->section == name && it->key == key) {
      out = it->value;
      return true;
    }
  }
  return false;
}

std::vector<std::string> KySettingsStore::sections(const std::string& prefix) {
  KyMutexHold guard(m_lock);
  refreshLocked();
  std::vector<std::string> names;
  for (const Line& l : m_lines) {
    // Only section lines count, so a section without values is listed too. An empty prefix matches
    // every section.
    if (l.kind != Line::kSection || l.section.compare(0, prefix.size(), prefix) != 0) continue;
    bool seen = false;
    for (const std::string& n : names) seen = seen || n == l.section;
    if (!seen) names.push_back(l.section);
  }
  return names;
}

bool KySettingsStore::set(const std::string& section, const std::string& key,
                          const std::string& value) {
  return set(std::vector<Value>{Value{section, key, value}});
}

bool KySettingsStore::set(const std::vector<Value>& values) {
  // The whole batch is checked before m_lines is touched, so a refused value leaves nothing half
  // applied.
  for (const Value& v : values) {
    const std::string& key = v.key;
    // A key that starts with '[', '#' or ';' would be read back as a section line or a comment,
    // and a blank inside it would end the key early.
    if (key.empty() || key.find_first_of(" \t\r\n[#;") == 0 ||
        key.find_first_of(" \t\r\n") != std::string::npos) {
      t_lastError = "settings: invalid key '" + key + "'";
      return false;
    }
    if (normaliseSection(v.section).find_first_of("\r\n]") != std::string::npos ||
        v.value.find_first_of("\r\n") != std::string::npos) {
      t_lastError = "settings: section or value of '" + key + "' holds a line break";
      return false;
    }
  }
  KyMutexHold guard(m_lock);
  // Picks up edits made to the file since the last parse; without this the rewrite would put old
  // lines back over them.
  refreshLocked();
  // Values are trimmed because the parser trims them too; a later read gives the same text as the
  // one stored here.
  for (const Value& v : values) placeLocked(normaliseSection(v.section), v.key, trim(v.value));
  return rewriteLocked();
}

void KySettingsStore::placeLocked(const std::string& name, const std::string& key,
                                  const std::string& stored) {
  // Searches from the end as get() does, so when a key repeats, the line changed is the one that
  // get() returns.
  for (auto it = m_lines.rbegin(); it != m_lines.rend(); ++it) {
    if (it->kind == Line::kValue && it->section == name && it->key == key) {
      it->value = stored;
      return;
    }
  }
  // Insert after the last line of the section, or open the section at the end.
  std::size_t at = m_lines.size();
  bool haveSection = name.empty();
  for (std::size_t i = 0; i < m_lines.size(); ++i) {
    // Comments and blank lines inside the section move the insertion point too. With "[A]", "x 1",
    // a blank line and "[B]", `at` ends as 3 and the new value goes just before "[B]".
    if (m_lines[i].section == name && (m_lines[i].kind != Line::kOther || haveSection)) {
      haveSection = true;
      at = i + 1;
    }
  }
  if (!haveSection) {
    m_lines.push_back(Line{Line::kSection, std::string(), name, std::string(), std::string()});
    at = m_lines.size();
  }
  m_lines.insert(m_lines.begin() + static_cast<std::ptrdiff_t>(at),
                 Line{Line::kValue, std::string(), name, key, stored});
}

void KySettingsStore::setUnsyncedPath(const std::string& path) {
  KyMutexHold guard(m_lock);
  // Compared as plain text with the path in use, so another spelling of the same file is still
  // synced.
  m_unsyncedPath = path;
}

bool KySettingsStore::remove(const std::string& section, const std::string& key) {
  const std::string name = normaliseSection(section);
  KyMutexHold guard(m_lock);
  refreshLocked();
  bool found = false;
  // Removes every repeat of the key; if only the last went, get() would then find an earlier one.
  for (auto it = m_lines.begin(); it != m_lines.end();) {
    if (it->kind == Line::kValue && it->section == name && it->key == key) {
      it = m_lines.erase(it);
      found = true;
    } else {
      ++it;
    }
  }
  if (!found) {
    t_lastError = "settings: no value " + name + "/" + key;
    return false;
  }
  return rewriteLocked();
}

bool KySettingsStore::rewriteLocked() {
  // Uses the path the lines were parsed from, not path(), which could have changed since, so the
  // lines go back to their own file.
  const std::string p = m_parsedPath;
  std::ostringstream text;
  for (const Line& l : m_lines) {
    switch (l.kind) {
      case Line::kOther:
        text << l.text << '\n';
        break;
      case Line::kSection:
        text << '[' << l.section << "]\n";
        break;
      case Line::kValue:
        text << l.key << ' ' << l.value << '\n';
        break;
    }
  }
  const std::size_t slash = p.find_last_of('/');
  // The temporary file must be in the same folder, because rename replaces a file atomically only
  // within one file system. For "/etc/kyrestore/settings", process 42 first tries
  // "/etc/kyrestore/.settings.tmp.42.0".
  const std::string dir = slash == std::string::npos ? "." : p.substr(0, slash == 0 ? 1 : slash);
  const std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
  mode_t mode = 0644;
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) mode = st.st_mode & 07777;

  // A unique name made with O_EXCL, so an existing file or link at that name is never written.
  std::string tmp;
  int fd = -1;
  for (unsigned attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = dir + "/." + base + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(attempt);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    // Only a taken name is worth another attempt; any other error would come back with the next
    // name.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    t_lastError = errnoText("open", tmp);
    m_parsedPath.clear();  // parse again on the next call: memory and file may differ now
    return false;
  }
  // fsync comes before the rename so that a crash cannot leave the new name on data that never
  // reached the disk. fchmod is needed because open cuts the mode by the umask.
  const bool sync = p != m_unsyncedPath;
  const bool ok =
      writeAll(fd, text.str()) && ::fchmod(fd, mode) == 0 && (!sync || ::fsync(fd) == 0);
  // Saved because close may overwrite the errno of the failed step.
  const int writeErrno = errno;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), p.c_str()) != 0) {
    if (!ok) errno = writeErrno;
    // The text is built before unlink, which may change errno.
    t_lastError = errnoText(ok ? "rename" : "write", ok ? p : tmp);
    ::unlink(tmp.c_str());
    m_parsedPath.clear();
    return false;
  }
  // Force a parse of what is on disk now, so the cached lines match the file exactly.
  m_parsedPath.clear();
  return true;
}
