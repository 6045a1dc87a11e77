// The suite's platforms on this machine and the directories they own.
//
// A machine may carry the client platform (KYPI_Helvane, on by default) and the storage-server
// platform (KYPI_Vantor, off by default). Directories come from section "Base" of the settings
// (see docs/settings.md) and are created on first use where noted. All calls are static and
// thread-safe; a failure's code and text are kept per thread (getLastError).
#ifndef KY_PLATFORM_SETTINGS_KYPI_PLATFORMBASE_H
#define KY_PLATFORM_SETTINGS_KYPI_PLATFORMBASE_H

#include <string>

#include "settings/KYPlatformInfo.h"

class KYPI_PlatformBase {
 public:
  virtual ~KYPI_PlatformBase() = default;

  // 0 when this platform is installed on the machine, non-zero otherwise.
  virtual int invalidKYPlatform() const = 0;

  // The code (KYPI_ERR_*) and text of this thread's last failure of a KYPI_* call.
  static unsigned long getLastError();
  static std::string getLastErrorText();

  // Records a failure of this thread for getLastError.
  static void setLastError(unsigned long code, const std::string& text);
};

// The client platform: restores run here.
class KYPI_Helvane : public KYPI_PlatformBase {
 public:
  // Valid unless "bCLIENTPLATFORM" of "Base" is false.
  int invalidKYPlatform() const override;

  // The job-results directory of a client: "dJOBRESULTSDIR" of "Base", else
  // "/var/tmp/kyrestore/JobResults"; every client of this machine shares it. The directory is
  // created (0755, with its parents) when missing. "" when it cannot be created.
  static std::string getJobResultsDirectory(const std::string& clientName);
};

// The storage-server platform.
class KYPI_Vantor : public KYPI_PlatformBase {
 public:
  // Valid only when "bMEDIAAGENT" of "Base" is true.
  int invalidKYPlatform() const override;
};

// Directories of the suite's installation.
class KYPI_Base {
 public:
  // The suite's temporary directory: "dMEROVIATEMPDIR" of "Base", else "/var/tmp/kyrestore/tmp".
  // Not created here.
  static std::string getMeroviaTempDirectory();
  // The suite's home directory: "dBASEHOME" of "Base", else "/opt/kyrestore".
  static std::string getHomeDirectory();
};

// What every application agent of a client offers.
class KYPI_ApplicationAgentBase {
 public:
  virtual ~KYPI_ApplicationAgentBase() = default;
};

// The file-system agent of the clients of this machine.
class KYPI_FileSystemAgent : public KYPI_ApplicationAgentBase {
 public:
  // 0 when the file-system agent is installed for the client: the local client
  // (KYPI_Focus::getFocusClientName), unless "bFileSystemAgent" of "FileSystemAgent" is false,
  // and every client of the catalogue (a section "Client:<name>" with "nClientId") that does not
  // set "bFileSystemAgent" false. Non-zero (KYPI_ERR_NOT_AN_AGENT in getLastError) otherwise.
  static int invalidApplicationAgentType(const std::string& clientName);

  // The agent's own directory ("RestoreRestart" lives under it): "dAGENTDIR" of
  // "FileSystemAgent", else "/var/tmp/kyrestore/FileSystemAgent". "" on failure.
  static std::string getAgentDirectory();

  // The job-results directory of a client (as KYPI_Helvane).
  static std::string getJobResultsDirectory(const std::string& clientName);
};

// Creates a directory and its missing parents with `mode`. True when it exists afterwards.
bool kyMakeDirectories(const std::string& path, unsigned mode);

#endif  // KY_PLATFORM_SETTINGS_KYPI_PLATFORMBASE_H
