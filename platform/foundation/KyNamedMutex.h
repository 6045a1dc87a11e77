// A lock shared by every process of this machine that uses the same name: an exclusive flock(2)
// on "<lock folder>/<name>.lock". The lock folder is $KY_LOCK_DIR, else "/var/lib/kyrestore/locks";
// it is created with mode 0700, so no other user can plant the lock file.
#pragma once

#include <string>

class KyNamedMutex {
 public:
  explicit KyNamedMutex(const char* name);
  ~KyNamedMutex();  // releases the lock when held
  KyNamedMutex(const KyNamedMutex&) = delete;
  KyNamedMutex& operator=(const KyNamedMutex&) = delete;

  // False when the lock file could not be opened (the reason is in lastError()).
  bool isValid() const { return m_fd >= 0; }
  // Waits without limit. True when held.
  bool lock();
  // Waits up to `milliseconds` of KyClock time, or until a stop of the process is asked
  // (KyProcessStop.h). True when held, false on time-out, stop or error.
  // A second lock() by the holder succeeds at once.
  bool lock(unsigned long milliseconds);
  // Releases; true when it was held.
  bool unlock();
  bool isLocked() const { return m_held; }
  const std::string& lastError() const { return m_error; }
  const std::string& path() const { return m_path; }

 private:
  bool tryOnce();

  std::string m_path;   // the lock file
  std::string m_error;  // text of the last failure
  int m_fd = -1;        // open lock file; its own open file description, so flock excludes
                        // other objects of this process too
  bool m_held = false;  // whether this object holds the lock
};
