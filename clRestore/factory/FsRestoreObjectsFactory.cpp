// FsRestoreObjectsFactory: construction, teardown, neutral platform hooks and the job-option
// readers.
#include "FsRestoreObjectsFactory.h"

#include <cstdlib>
#include <cstring>

#include "FSRRecords.h"
#include "FclRestoreCodes.h"
#include "FsRestoreJobOptions.h"
#include "QXFileHeader.h"
#include "log/EvDebug.h"

namespace {

// A heap copy of `text` that the destructor frees with free(), like the table's path texts.
char* copyText(const char* text) {
  const size_t length = std::strlen(text);
  // The extra byte holds the NUL, which the memcpy brings along. When malloc fails the result is
  // null, and the caller has to handle that.
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy != nullptr) {
    std::memcpy(copy, text, length + 1);
  }
  return copy;
}

// Task options of the factory's readers are all in category 7 of kyTaskOptions.
constexpr int kFactoryTaskOptionCategory = 7;

}  // namespace

bool FsRestoreObjectsFactory::checkBeforeRestore(const RestoreStart&) { return true; }

// The table and its path texts must come from malloc, since the destructor releases them with
// free(). destDir is only copied and stays the caller's. All option flags start as false and keep
// that value until their readers run.
FsRestoreObjectsFactory::FsRestoreObjectsFactory(FSRSrcPath* table, int count, char* destDir,
                                                 unsigned long options)
    : m_version(0),
      m_srcPaths(table),
      m_numSrcPaths(count),
      m_destDir(copyText(destDir != nullptr ? destDir : "")),
      m_options(options),
      m_overwriteStubsOnly(false),
      m_restoreOnlyIfExists(false),
      m_doNotOverwrite(false),
      m_skipAppleForks(false),
      m_restoreDataNotStub(false),
      m_validateOnly(false),
      m_openSpecialFileFlag(0) {}

// The path texts go before the table, because the entries hold the pointers to them. m_numSrcPaths
// must therefore still match the table at this point.
FsRestoreObjectsFactory::~FsRestoreObjectsFactory() {
  if (m_srcPaths != nullptr) {
    for (int i = 0; i < m_numSrcPaths; ++i) {
      if (m_srcPaths[i].path != nullptr) {
        std::free(m_srcPaths[i].path);
        m_srcPaths[i].path = nullptr;
      }
    }
    std::free(m_srcPaths);
    m_srcPaths = nullptr;
  }
  if (m_destDir != nullptr) {
    std::free(m_destDir);
    m_destDir = nullptr;
  }
}

int FsRestoreObjectsFactory::setDestDir(char* dir) {
  // A null or empty dir keeps the present destination, so this call cannot be used to clear it
  // with "". The result is 0 here as well, which tells the caller nothing about whether the
  // destination changed.
  if (dir == nullptr || dir[0] == '\0') {
    return 0;
  }
  // "\dir" names a folder of the current drive and loses its backslash; "\\server" is a UNC
  // name and is kept whole.
  const char* from = (dir[0] == '\\' && dir[1] != '\\') ? dir + 1 : dir;
  // The copy is made before the old text is freed. A failed allocation thus keeps the old
  // destination, and dir may even point into the present m_destDir. A lone backslash ends up as
  // "".
  char* copy = copyText(from);
  if (copy == nullptr) {
    return 0;
  }
  // Pointers obtained earlier from getDestDir() are dangling from here on.
  std::free(m_destDir);
  m_destDir = copy;
  return 0;
}

// Either bit is enough.
bool FsRestoreObjectsFactory::IsValidationSkippedForFile(QXFileHeader* hdr) {
  return hdr != nullptr && (hdr->h_flags & (0x2000 | 0x4000)) != 0;
}

// --- neutral platform hooks ---

int FsRestoreObjectsFactory::initializeThread() { return 1; }
void FsRestoreObjectsFactory::terminateThread() {}
bool FsRestoreObjectsFactory::IsMeroviaPathOverWritten(QXFileHeader*) { return false; }
bool FsRestoreObjectsFactory::IsDummyBrowseFolder(QXFileHeader*) { return false; }
// Writes nothing to its buffers, so a caller must not read them after the 0.
int FsRestoreObjectsFactory::computeOutOfPlacePathName(char*, char*, QXFileHeader*, unsigned short,
                                                       bool) {
  return 0;
}
bool FsRestoreObjectsFactory::isFilePathUnderDC(const char*) { return false; }
bool FsRestoreObjectsFactory::isFilePathUnderDorvelLogFileFolder(const char*) { return false; }
bool FsRestoreObjectsFactory::IsFileFromBaseOrGuiFolder(const char*) { return false; }
bool FsRestoreObjectsFactory::CheckIfSystemPathIsOverWritten(const char*) { return false; }
bool FsRestoreObjectsFactory::isMeroviaOverwriteCheckDisabled() { return false; }
int FsRestoreObjectsFactory::enableUnconditionalOverwriteForFile(bool) { return 0; }
int FsRestoreObjectsFactory::computeMappedFileName(const char*, char*) { return 0; }
bool FsRestoreObjectsFactory::isFileMappingEnabled() { return false; }
int FsRestoreObjectsFactory::fixPossibleFileNameClash(std::string&, std::wstring&) { return 0; }
void FsRestoreObjectsFactory::translatePathname(std::string&, const std::string&, QXFileHeader*,
                                                unsigned short) {}
int FsRestoreObjectsFactory::InsertInToMap() { return 0; }
int FsRestoreObjectsFactory::InsertInToMap(const std::string&, const std::string&) { return 0; }
// The mapping set-up answers 1 although the base maps nothing, while the insert and look-up hooks
// around it answer 0.
int FsRestoreObjectsFactory::InitializeForMappedRestores(long long) { return 1; }
int FsRestoreObjectsFactory::InitializeForMappedRestores(
    long long, const std::map<unsigned long, std::string>&) {
  return 1;
}
void FsRestoreObjectsFactory::convertWindowsPathToUnixPath(const char*, std::string&) {}
int FsRestoreObjectsFactory::getMappingPath(std::string&, std::string&) { return 0; }
// The 0 means not mapped, and the output string stays untouched.
int FsRestoreObjectsFactory::findMappingPath(std::string&, const std::string&) const { return 0; }

// --- job options ---

void FsRestoreObjectsFactory::InitializeJobOptions(long long jobId) {
  // Through the virtual table, so that a platform factory may replace any single reader.
  InitializeStubOverwriteOption(jobId);
  InitializeRestoreOnlyIfExistsOption(jobId);
  InitializeDoNotOverwriteOption(jobId);
  InitializeSkipAppleForksOption(jobId);
  InitializeRestoreDataNotStubOption(jobId);
  InitializeValidateOnlyOption(jobId);
}

void FsRestoreObjectsFactory::InitializeStubOverwriteOption(long long jobId) {
  EvDebug debug;
  // Starting from false makes the option count as off when the read leaves value alone.
  bool value = false;
  const int rc =
      FsRestoreJobOptions::taskOptionBoolean(jobId, kFactoryTaskOptionCategory, value, 5);
  // Only an answer of exactly 1 counts for this option, unlike the other task options.
  m_overwriteStubsOnly = (rc == 1 && value);
  debug.Debug(__FUNCTION__, "Unconditionally overwrite stubs only is %s",
              m_overwriteStubsOnly ? "ON" : "OFF");
}

void FsRestoreObjectsFactory::InitializeRestoreOnlyIfExistsOption(long long jobId) {
  EvDebug debug;
  bool value = false;
  const int rc =
      FsRestoreJobOptions::taskOptionBoolean(jobId, kFactoryTaskOptionCategory, value, 49);
  // Any non-zero result counts as read: a result of 2 with value true would switch this flag on,
  // but not the stub flag above.
  m_restoreOnlyIfExists = (rc != 0 && value);
  if (m_restoreOnlyIfExists) {
    debug.Debug(__FUNCTION__, "User selected option to restore only if file exists");
  }
  // Logs the option word given to the constructor, not the task option just read.
  debug.Debug(__FUNCTION__, "Unconditionally overwrite is %s",
              (m_options & kOptOverwrite) ? "ON" : "OFF");
}

void FsRestoreObjectsFactory::InitializeDoNotOverwriteOption(long long jobId) {
  EvDebug debug;
  // Set before the query so that a failed read ends with false, which means existing files are not
  // skipped.
  m_doNotOverwrite = false;
  bool overwrite = true;
  if (FsRestoreJobOptions::overwriteFilesOption(jobId, overwrite) != 0) {
    debug.Debug(__FUNCTION__, "Failed to query if \"Overwrite Files\" option is selected");
  } else {
    debug.Debug(__FUNCTION__, "\"overwriteFiles\" set to %s", overwrite ? "true" : "false");
    // The job option says what may be overwritten and the flag says the opposite: "overwriteFiles"
    // false gives m_doNotOverwrite true.
    m_doNotOverwrite = !overwrite;
  }
  if (m_doNotOverwrite) {
    debug.Debug(__FUNCTION__, "User selected option to skip existing files");
  }
}

void FsRestoreObjectsFactory::InitializeSkipAppleForksOption(long long jobId) {
  EvDebug debug;
  bool value = false;
  const int rc =
      FsRestoreJobOptions::taskOptionBoolean(jobId, kFactoryTaskOptionCategory, value, 56);
  // The same rule as for restore-only-if-exists: a non-zero result and a true value are both
  // needed.
  m_skipAppleForks = (rc != 0 && value);
  if (m_skipAppleForks) {
    debug.Debug(__FUNCTION__, "User selected option to skip Apple Resource Fork data.");
  }
}

void FsRestoreObjectsFactory::InitializeRestoreDataNotStubOption(long long jobId) {
  EvDebug debug;
  bool value = false;
  const int rc =
      FsRestoreJobOptions::taskOptionBoolean(jobId, kFactoryTaskOptionCategory, value, 84);
  // False both when the option is off and when it could not be read; the log line below does not
  // tell the two apart.
  m_restoreDataNotStub = (rc != 0 && value);
  if (m_restoreDataNotStub) {
    debug.Debug(__FUNCTION__, "User selected option to restore actual data, not stub.");
  } else {
    debug.Debug(__FUNCTION__, "ER_EX_NO_STUBS not set.");
  }
}

// Application type 134 with restore kind 3 forces the flag to false without asking for the
// validate-only option; all other jobs take the flag from that option.
void FsRestoreObjectsFactory::InitializeValidateOnlyOption(long long jobId) {
  EvDebug debug;
  unsigned long appType = 0;
  if (FsRestoreJobOptions::appTypeId(jobId, appType) == 0 && appType == 134) {
    // Starts at 0, and the read must also succeed, so a failed query never looks like kind 3 and
    // the job goes on to the normal option read.
    int salesforceMode = 0;
    if (FsRestoreJobOptions::jobOptionInt(jobId, kJobOptionCloudAppRestoreKind, salesforceMode) ==
            0 &&
        salesforceMode == 3) {
      m_validateOnly = false;
      debug.Debug(__FUNCTION__,
                  "\"For Salesforce, Validate Only\" option requires FS restores to proceed "
                  "normally.");
      // Leaving here keeps the read below from overwriting the false just set.
      return;
    }
  }
  // Read straight into the flag: a failed read leaves what the read left there.
  if (FsRestoreJobOptions::jobOptionBool(jobId, kJobOptionValidateOnly, m_validateOnly) != 0) {
    debug.Debug(__FUNCTION__, "Failed to query if the 'Validate Only' option is set.");
  } else {
    debug.Debug(__FUNCTION__, "\"Validate Only\" option %s set.", m_validateOnly ? "is" : "is not");
  }
}
