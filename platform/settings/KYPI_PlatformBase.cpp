/*
 * Answers where the suite's directories lie and whether its platforms and file-system agent are
 * present, from settings with built-in defaults. The validity checks answer 0 for valid. When they
 * or the job-results lookup fail, a code and text stay in thread-local storage, so they must be
 * read on the same thread. A later success does not clear them, so they mean something only right
 * after a failed call.
 */
#include "settings/KYPI_PlatformBase.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "settings/KYPI_Focus.h"
#include "settings/KYPlatformInfo.h"
#include "settings/KyPrivatePath.h"

namespace {

thread_local unsigned long t_lastError = KYPI_ERR_NONE;  // code of this thread's last failure
thread_local std::string t_lastErrorText;                // its text

// A flag of the settings with a default for a missing or unreadable value.
bool flag(const std::string& section, const std::string& key, bool fallback) {
  // getBoolean writes its output only on success, which is what lets the default survive.
  bool value = fallback;
  KYPlatformInfo().getBoolean(section, key, value);
  return value;
}

// An empty stored value counts as missing, so blanking a directory setting brings back its
// default.
std::string text(const std::string& section, const std::string& key, const std::string& fallback) {
  std::string value;
  if (KYPlatformInfo().getString(section, key, value) && !value.empty()) return value;
  return fallback;
}

}  // namespace

bool kyMakeDirectories(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  struct stat st;
  // The search starts at 1 to step over a leading slash: "/a/b" tries "/a", then the whole path.
  // EEXIST is normal for parents already there, but a plain file gives it too, hence the stat at
  // the end.
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = slash == std::string::npos ? path : path.substr(0, slash);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), static_cast<mode_t>(mode)) != 0 &&
        errno != EEXIST) {
      return false;
    }
    if (slash == std::string::npos) break;
  }
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

unsigned long KYPI_PlatformBase::getLastError() { return t_lastError; }
std::string KYPI_PlatformBase::getLastErrorText() { return t_lastErrorText; }

void KYPI_PlatformBase::setLastError(unsigned long code, const std::string& message) {
  t_lastError = code;
  t_lastErrorText = message;
}

int KYPI_Helvane::invalidKYPlatform() const {
  if (flag("Base", "bCLIENTPLATFORM", true)) return 0;
  setLastError(KYPI_ERR_NOT_FOUND, "the client platform is not installed");
  return 1;
}

std::string KYPI_Helvane::getJobResultsDirectory(const std::string& /*clientName*/) {
  std::string dir = text("Base", "dJOBRESULTSDIR", "/var/tmp/kyrestore/JobResults");
  // The default lies under world-writable /var/tmp: the tree is private to the restore, and an
  // existing folder is used only when it is ours and nobody else may write to it.
  std::string why;
  if (!kyMakePrivateDirectories(dir, &why)) {
    setLastError(KYPI_ERR_WRITE, "job-results folder: " + why);
    return std::string();
  }
  return dir;
}

int KYPI_Vantor::invalidKYPlatform() const {
  if (flag("Base", "bMEDIAAGENT", false)) return 0;
  setLastError(KYPI_ERR_NOT_FOUND, "the storage-server platform is not installed");
  return 1;
}

std::string KYPI_Base::getMeroviaTempDirectory() {
  return text("Base", "dMEROVIATEMPDIR", "/var/tmp/kyrestore/tmp");
}

std::string KYPI_Base::getHomeDirectory() { return text("Base", "dBASEHOME", "/opt/kyrestore"); }

// The local client is judged by section "FileSystemAgent" and needs no catalogue entry. Another
// client must have an "nClientId" before its own flag counts. In both cases a missing flag means
// installed; an empty name is refused.
int KYPI_FileSystemAgent::invalidApplicationAgentType(const std::string& clientName) {
  bool valid = false;
  if (!clientName.empty() && clientName == KYPI_Focus::getFocusClientName(true)) {
    valid = flag("FileSystemAgent", "bFileSystemAgent", true);
  } else if (!clientName.empty()) {
    std::string id;
    const std::string section = "Client:" + clientName;
    valid = KYPlatformInfo().getString(section, "nClientId", id) &&
            flag(section, "bFileSystemAgent", true);
  }
  if (valid) return 0;
  KYPI_PlatformBase::setLastError(KYPI_ERR_NOT_AN_AGENT,
                                  "no file-system agent for client '" + clientName + "'");
  return 1;
}

std::string KYPI_FileSystemAgent::getAgentDirectory() {
  return text("FileSystemAgent", "dAGENTDIR", "/var/tmp/kyrestore/FileSystemAgent");
}

std::string KYPI_FileSystemAgent::getJobResultsDirectory(const std::string& clientName) {
  return KYPI_Helvane::getJobResultsDirectory(clientName);
}
