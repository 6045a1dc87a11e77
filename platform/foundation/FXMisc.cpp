/*
 * Holds the calling thread while a root-owned hook file stays in /tmp, looking again once a second
 * until the limit.
 */
#include "foundation/FXMisc.h"

#include <sys/stat.h>

#include <string>

#include "foundation/KyClock.h"

namespace {

// Longest wait when the caller gives no limit.
constexpr int kDefaultHookWaitSeconds = 600;

bool hookPresent(const std::string& path) {
  struct stat st;
  // lstat judges the entry itself, so a symbolic link fails S_ISREG whatever it points to.
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & S_IWOTH) == 0;
}

}  // namespace

bool FXMisc::WaitForHookFile(const char* hookName, unsigned int jobId, int timeoutSeconds) {
  if (hookName == nullptr || *hookName == '\0') return false;
  if (std::string(hookName).find('/') != std::string::npos) return false;
  const std::string path = std::string("/tmp/") + hookName;
  if (!hookPresent(path)) return false;
  const int limit = timeoutSeconds > 0 ? timeoutSeconds : kDefaultHookWaitSeconds;
  (void)jobId;  // the caller's log names the job
  for (int waited = 0; waited < limit && hookPresent(path); ++waited) {
    KyClock::instance().sleepMilliseconds(1000);
  }
  // Also reached when the limit runs out, so true does not mean the file is gone.
  return true;
}
