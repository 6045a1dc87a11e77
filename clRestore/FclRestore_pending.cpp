// Minimal bodies of the session operations whose own source file has not been written yet.
//
// Each block names the concern that replaces it. Whoever builds that concern deletes its blocks
// here in the same commit that adds them to their own FclRestore_*.cpp, so the library keeps
// linking at every step. The bodies do the least their callers can rely on: they log nothing,
// change nothing and answer "not done" (or, for the restore end, end the session).
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "FSRRecords.h"
#include "FclRestore.h"
#include "FclRestoreUNIX.h"
#include "foundation/CZuError.h"
#include "log/LogWriter.h"

// ---- Restart file number (with the restart information) -------------------------------------

unsigned long long FclRestore::getRestartFileNum() { return m_restartFileNum; }

// ---- Per-item results and progress (FclRestore_results.cpp, FclRestore_progress.cpp) ---------

void FclRestore::HandleRestoreFileUpdateForExtentBasedRestore(const char*, int&,
                                                              const std::string&,
                                                              FsRestoreObject*,
                                                              const std::string&, QXFileHeader*,
                                                              bool& update) {
  update = false;
}

// ---- Companion services that are session members (FclRestore_unixsvc.cpp) --------------------

bool FclRestore::EnableRestoreOptimization() { return false; }

int FclRestore::CheckAndDoRevertForDB(FSROpenArchive*, bool& reverted) {
  reverted = false;
  return 0;
}

int FclRestore::FetchMySqlIndexMetadata(bool) { return -1; }

CZuError FclRestore::TranslateIphotoPath(std::string&, const std::string&, const std::string&) {
  return CZuError(-1, KY_CODE_LOCATION, "IphotoCurrentLinkName not set");
}
