// The settings file behind KYPlatformInfo: one registry-style text file per process.
//
// Format (see docs/settings.md): "[Section]" lines open a section; "key value" lines set a value
// (key up to the first blank, value the rest of the line without the blanks around it); blank
// lines and lines starting with '#' or ';' are comments. The file is parsed once and parsed again
// only when its modification time (nanoseconds), size, inode or path changes, so a read per item
// costs one stat. Writes and deletes rewrite the file atomically: a temporary file created with
// O_EXCL in the same folder, flushed, then renamed over the file.
// All members are thread-safe.
#ifndef KY_PLATFORM_SETTINGS_KYSETTINGSSTORE_H
#define KY_PLATFORM_SETTINGS_KYSETTINGSSTORE_H

#include <sys/types.h>

#include <ctime>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/KyThreadAnnotations.h"

// Default path when $KY_SETTINGS is unset or empty.
constexpr const char* KY_SETTINGS_DEFAULT_PATH = "/etc/kyrestore/settings";

class KySettingsStore {
 public:
  // The process-wide store.
  static KySettingsStore& instance();

  // The path in use: $KY_SETTINGS, else the default. Looked up on every call so that a test may
  // point the process at another file.
  static std::string path();

  // Reads a value. True with `out` set when the section holds the key; false otherwise (missing
  // file, section or key), leaving `out` untouched. A section given as a full key
  // ("Merovia/<instance>/FileSystemAgent") means its last component.
  bool get(const std::string& section, const std::string& key, std::string& out);

  // Sets a value, creating the file, section and key as needed. False with lastError() set when
  // the section, key or value cannot be stored in the format (newlines, a key with blanks, an
  // empty key) or the rewrite fails.
  bool set(const std::string& section, const std::string& key, const std::string& value);

  // One value of a batch.
  struct Value {
    std::string section;
    std::string key;
    std::string value;
  };
  // Sets every value of `values` and rewrites the file once: each rewrite is synced to disk, so
  // values set together are set in one call. All are checked first: one that cannot be stored
  // sets none (lastError() names it).
  bool set(const std::vector<Value>& values);

  // A settings file that need not be synced to disk when rewritten: one its program makes anew
  // at every run, so that a crash loses nothing the next run does not write again ("" for none).
  // Rewrites of any other file are synced before they replace it.
  void setUnsyncedPath(const std::string& path);

  // Removes a value. False when it did not exist or the rewrite failed (lastError() tells which).
  bool remove(const std::string& section, const std::string& key);

  // The names of the sections that start with `prefix`, in file order, each once.
  std::vector<std::string> sections(const std::string& prefix);

  // The text of the last failure of this thread's calls ("" when none): parse problems of the
  // file are reported here as "settings <path> line <n>: <reason>".
  static std::string lastError();

  // The section name that a caller's section text stands for.
  static std::string normaliseSection(const std::string& section);

 private:
  KySettingsStore() = default;

  // One line of the file; comments and blank lines are kept so that a rewrite preserves them.
  struct Line {
    enum Kind { kOther, kSection, kValue } kind;  // what the line holds
    std::string text;     // the line as read (kOther), rebuilt for the other kinds on rewrite
    std::string section;  // the section it belongs to (its own name for kSection)
    std::string key;      // key of a kValue line
    std::string value;    // value of a kValue line
  };

  // Parses the file again when it changed since the last parse. Call with m_lock held.
  void refreshLocked() REQUIRES(m_lock);
  // Puts one checked value (its section normalised, the value trimmed) into m_lines, not yet
  // written. Call with m_lock held.
  void placeLocked(const std::string& name, const std::string& key, const std::string& stored)
      REQUIRES(m_lock);
  // Writes m_lines to the file through a temporary file and rename. Call with m_lock held.
  bool rewriteLocked() REQUIRES(m_lock);

  KyAnnotatedMutex m_lock;                         // guards everything below
  std::string m_parsedPath GUARDED_BY(m_lock);     // path that m_lines came from
  bool m_parsedExists GUARDED_BY(m_lock) = false;  // whether that file existed at the last parse
  struct timespec m_mtime = {};                    // modification time at the last parse
  off_t m_size = -1;                               // size at the last parse
  ino_t m_inode = 0;                               // inode at the last parse
  dev_t m_device = 0;                              // device at the last parse
  std::string m_unsyncedPath GUARDED_BY(m_lock);   // see setUnsyncedPath
  bool m_racy = false;        // the file changed too recently to trust its time stamp
  std::vector<Line> m_lines;  // the file, line by line
};

#endif  // KY_PLATFORM_SETTINGS_KYSETTINGSSTORE_H
