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

// ---- Companion services that are session members (FclRestore_unixsvc.cpp) --------------------
