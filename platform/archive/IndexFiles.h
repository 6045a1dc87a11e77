// The job index: named entries that backups of an application leave beside their data (for
// example the configuration files of a database snapshot), fetched by name pattern.
//
// The index of this machine is a folder (docs/settings.md): "dIndexDir" of section "Index", else
// "<job-results directory>/Index"; the entries of an application are the files of
// "<index>/<Ostrel number>/<application number>/", each with its modification time as the time
// it was indexed. Any thread.
#ifndef KY_PLATFORM_ARCHIVE_INDEXFILES_H
#define KY_PLATFORM_ARCHIVE_INDEXFILES_H

#include <string>
#include <vector>

// Results of GetIndexFiles other than 0.
constexpr int KY_INDEX_ERR_NO_INDEX = 2;  // the application has no index folder
constexpr int KY_INDEX_ERR_COPY = 5;      // an entry could not be copied (logged)

// The folder that holds the index of an application.
std::string KyIndexFolder(unsigned long ostrelNumber, unsigned long appNumber);

// Copies every entry of the application's index whose name matches one of `patterns` (shell
// patterns, fnmatch) and that was indexed at or before `pointInTime` (Unix seconds) into
// `stagingDir`, under the same name, replacing a file there (never writing through a link).
// `host` names the storage server that keeps the index (the local folder here); `indexType`
// and the other arguments are accepted for the callers. 0 on success, also when nothing
// matched; KY_INDEX_ERR_* otherwise.
int GetIndexFiles(const std::string& host, unsigned long ostrelNumber, unsigned long appNumber,
                  long pointInTime, int flags, int indexType, int reserved,
                  const std::string& stagingDir, const std::vector<std::string>& patterns,
                  void* context);

#endif  // KY_PLATFORM_ARCHIVE_INDEXFILES_H
