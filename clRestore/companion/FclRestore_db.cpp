// Database hooks of the session: the revert of a database snapshot instead of a copy-back, and
// the fetch of a MySQL snapshot restore's server files from the job index.
//
// CheckAndDoRevertForDB runs on the process thread (open archive); FetchMySqlIndexMetadata on the
// process thread (snapshot source path) or the reader thread (item header), once per process.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/shared_ptr.hpp>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "FSRMessageTypes.h"
#include "FSRRecords.h"
#include "FclRestore.h"
#include "FclRestoreCodes.h"
#include "FclRestoreUNIX.h"
#include "FsRestoreObjectsFactory.h"
#include "FsRestoreStatistics.h"
#include "StaticUtils.h"
#include "appsvc/KYSnapClientAPI.h"
#include "archive/IndexFiles.h"
#include "events/EvEvent.h"
#include "foundation/CZuError.h"
#include "jobs/KYJobClient.h"
#include "log/LogWriter.h"
#include "options/EvTask.h"
#include "settings/ApplicationId.h"
#include "settings/KYClient.h"
#include "settings/KYPI_Focus.h"
#include "settings/KYPlatformInfo.h"

namespace {

// Reverts a database snapshot in place of a copy-back, or fetches the server files of a MySQL
// snapshot restore from the index. CheckAndDoRevertForDB acts only when the job's revert option is
// set and otherwise lets the restore go on. fetchMySqlIndexOnce guards FetchMySqlIndexMetadata,
// which finds a staging directory, resolves the index host, fetches the files, prunes them by
// backup job id and logs one pair of them through maskCredentials. Both paths read their options
// from the task object cached in m_internal, which also holds the latest MySQL job id.
constexpr unsigned long kAppTypeMySql = 104;
constexpr unsigned long kAppTypePostgres = 125;
constexpr unsigned int kOptMySqlLogRestoreType = 0x127C15C8;
constexpr unsigned int kOptMySqlStagingDir = 0x86F6B98;
constexpr unsigned int kOptRevertRestore = 0x8E66A87;
constexpr unsigned long kReplyRevertDone = 0x18000006;
constexpr unsigned long kReplyRevertFailed = 0x18000008;
constexpr int kRetrieveValidFlags = 30;
constexpr int kPendingCauseType = 300;

const char kMasterPrefix[] = "ky_master_";
const char kMasterSuffix[] = ".info";
const char kConfigPrefix[] = "ky_my_";
const char kConfigSuffix[] = ".cnf";
const char kMasked[] = "****";

// Carriage returns are stripped too, so files with CRLF line ends are read like the others. Text
// made only of these characters gives an empty string.
std::string trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return std::string();
  const std::size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// Whether a setting's name says that its value is a credential.
bool namesACredential(const std::string& key) {
  std::string plain;
  // Separators and case are dropped before the search: "MASTER_PASSWORD" and "master-password"
  // both become "masterpassword", which contains "pass".
  for (char ch : key) {
    if (ch != '-' && ch != '_' && ch != ' ') plain += static_cast<char>(std::tolower(ch));
  }
  static const char* const kWords[] = {"pass", "pwd", "secret", "token", "credential", "auth"};
  for (const char* word : kWords) {
    // A word counts anywhere in the name, which leans towards masking: "author" matches as well,
    // because of "auth".
    if (plain.find(word) != std::string::npos) return true;
  }
  return false;
}

// The text of a database server file as it may be logged. The files name the replication
// account and hold its password (as "key = value" settings, or as bare positional lines), so
// every value of a credential setting and every bare line that is not a plain number is
// replaced; comments, section lines and other settings are kept.
std::string maskCredentials(const std::string& text) {
  std::string out;
  std::size_t at = 0;
  // The "<=" gives text that ends in a newline one last, empty turn. For "a\n" the second turn
  // starts at 2, adds nothing and leaves the loop, so the newline is neither lost nor doubled.
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    const std::string body = trim(line);
    std::string kept = line;
    // The tests look at the trimmed body, but a line that is kept goes out as it was, with its
    // indentation.
    if (!body.empty() && body[0] != '#' && body[0] != ';' && body[0] != '[') {
      // The first "=" or ":" ends the name. "password = abc" becomes "password =****", while "port
      // = 3306" stays.
      const std::size_t sep = body.find_first_of("=:");
      if (sep != std::string::npos) {
        if (namesACredential(body.substr(0, sep))) kept = body.substr(0, sep + 1) + kMasked;
      } else if (body.find_first_not_of("0123456789") != std::string::npos) {
        // A line without a separator has no name to judge by: "repl" is masked, while "3306" is
        // kept.
        kept = kMasked;
      }
    }
    out += kept;
    if (end == text.size()) break;
    out += '\n';
    at = end + 1;
  }
  return out;
}

// With the directory "/s" and the id "15" this gives "/s/ky_master_15.info", and configFile gives
// "/s/ky_my_15.cnf". The shared id is what ties the two files together.
std::string masterFile(const std::string& dir, const std::string& id) {
  return dir + "/" + kMasterPrefix + id + kMasterSuffix;
}
std::string configFile(const std::string& dir, const std::string& id) {
  return dir + "/" + kConfigPrefix + id + kConfigSuffix;
}

// The backup job id in a master-information file name: the text after the last '_' before the
// last ".info" ("0" when empty), read as an unsigned decimal number.
unsigned long jobIdOfMasterFile(const std::string& name) {
  // "ky_master_15.info" loses its suffix, leaves "15" after the last underscore and gives 15. A
  // name such as "ky_master_ab.info" gives 0, because strtoul finds no digits; the pruning loop
  // neither records nor deletes an id of 0.
  std::string base = name;
  const std::size_t suffix = base.rfind(kMasterSuffix);
  if (suffix != std::string::npos) base.erase(suffix);
  const std::size_t underscore = base.rfind('_');
  std::string digits = underscore == std::string::npos ? base : base.substr(underscore + 1);
  if (digits.empty()) digits = "0";
  return std::strtoul(digits.c_str(), nullptr, 10);
}

// The whole text of a file; false (errno set) when it cannot be opened or read.
bool readWhole(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Cleared only after the open has worked: a failed open leaves the caller's text alone, while a
  // failed read leaves the part read so far.
  out.clear();
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A signal can interrupt a read before any data arrives; that is no failure, so the read is
    // repeated.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Closing may change errno, and the caller logs errno as the cause of the failure.
      const int error = errno;
      ::close(fd);
      errno = error;
      return false;
    }
    if (got == 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return true;
}

}  // namespace

// Returns 0 when the restore may go on and -1 when it failed. The output reverted is written only
// after a successful revert, so the caller must set it to false beforehand.
int FclRestore::CheckAndDoRevertForDB(FSROpenArchive* record, bool& reverted) {
  const unsigned long long job = logJobId();
  KY_LOG(0, job, "Enter.");
  if (!record) {
    KY_LOG(0, job, "Invalid argument: FSROpenArchive is NULL");
    return -1;
  }
  const unsigned long appType = getAppType();
  if (appType != kAppTypeMySql && appType != kAppTypePostgres) return 0;
  // A PostgreSQL log restore is never reverted. Without a factory its options cannot be read, and
  // the job is then treated the same way.
  if (appType == kAppTypePostgres && (!m_factory || (m_factory->getOptions() & kOptPostgresLogs))) {
    KY_LOG(0, job, "PostgreSQL Log Restore job");
    return 0;
  }

  boost::shared_ptr<EvRstTask> task;
  // Without a companion an error object is made up, so that one test below covers this case and a
  // failed fetch alike.
  const CZuError fetched = m_internal ? m_internal->getRestoreTaskObject(getJobID(), task, false)
                                      : CZuError(-1, KY_CODE_LOCATION, "no companion");
  if (fetched.IsError() || !task) {
    KY_LOG_ERROR(job, "%s", fetched.AsString().c_str());
    return -1;
  }
  bool revert = false;
  // Unlike a missing task, which fails the call, an option that cannot be read only means an
  // ordinary restore.
  if (task->getOptionBool(kOptRevertRestore, revert) != 0) {
    KY_LOG(0, job,
           "Error retrieving option ER_EX_REVERT_RESTORE option. Will assume non-revert restore");
    return 0;
  }
  KY_LOG(0, job, "revert option is %s taskId = %lld", revert ? "set" : "not set",
         static_cast<long long>(getJobID()));
  if (!revert) return 0;

  const FSRInitData* init = m_initData;
  const unsigned long copyPrecedence = init ? static_cast<unsigned long>(init->copyPrecedence) : 0;
  const long ostrelId = static_cast<long>(record->ostrelId);
  const long archiveGroup = static_cast<long>(record->archiveGroup);
  const long archiveFileId = static_cast<long>(record->archiveFileId);
  KY_LOG(0, job, "Archive <%ld %ld %ld> with copy=%lu, jobId=%lld currentJobId=%lld", ostrelId,
         archiveGroup, archiveFileId, copyPrecedence, static_cast<long long>(getJobID()),
         static_cast<long long>(getJobID()));
  KY_LOG(0, job, "Attempting revert ...");

  // The same record serves the lookup and then the revert: it names the archive file, the job and
  // the copy. Without init data the copy precedence is 0.
  SMVolSnapInfo info;
  info.setJobId(static_cast<int>(getJobID()));
  info.setArchFileId(record->archiveFileId);
  info.setOstrelId(record->ostrelId);
  info.setCopyParam(copyPrecedence);
  info.setRetrieveValidFlags(kRetrieveValidFlags);
  KYSnapClientAPI snaps;
  const int found = snaps.getVolumeSnaps(info);
  // Only an answer of exactly 1 leads to the revert; any other value is handled below as "no
  // snapshot".
  if (found == 1) {
    // This call reports success with a nonzero value, the opposite of most calls in this method.
    if (snaps.revertVolumeSnaps(info) != 0) {
      // A revert does not count items one by one, so the success count is set to the job's whole
      // number of files.
      if (m_stats && init) m_stats->setFilesSucceeded(static_cast<unsigned long>(init->numFiles));
      reverted = true;
      sendMsgToFIR(kReplyRevertDone);
      m_ignoreMsgsForRevert = true;
      return 0;
    }
    KY_LOG(0, job, "Failed to revert snapshot for ArchFile");
    sendMsgToFIR(kReplyRevertFailed);
    terminateOnFatalError();
    return -1;
  }
  KY_LOG(0, job, "getVolumeSnaps failed for archFile <%ld %ld %ld> with rc=%d", ostrelId,
         archiveGroup, archiveFileId, 0);
  // The event and the pending cause are each set only if their object is there. Both come before
  // terminateOnFatalError, so that the job's end already carries its cause.
  if (m_event) m_event->CriticalEvent(kErrNoSnapshot, 0, 0);
  KY_LOG(0, job, "The snapshot is not available for revert restore");
  if (m_jobClientReady && m_rstJobClient) {
    m_rstJobClient->setPendingCause(kErrNoSnapshot, nullptr, false, kPendingCauseType);
  }
  terminateOnFatalError();
  return -1;
}

// Returns 0 at once when an earlier fetch succeeded. The mutex is a function-local static, so all
// sessions of the process share it.
int FclRestore::fetchMySqlIndexOnce(bool browse) {
  if (m_mysqlIndexFetched) return 0;
  // Both threads may ask at once: one fetches, the other waits for its outcome.
  static KyAnnotatedMutex fetching;
  KyMutexHold hold(fetching);
  // Tested again under the mutex: a thread that waited while the other one fetched must not fetch
  // a second time.
  if (m_mysqlIndexFetched) return 0;
  KY_LOG(0, logJobId(), "m_mysqlIndexFetched = [FALSE]");
  const int result = FetchMySqlIndexMetadata(browse);
  // Only success is remembered. After a failure the flag stays false, and the next caller runs the
  // whole fetch again.
  if (result == 0) m_mysqlIndexFetched = true;
  return result;
}

// Returns 0 only when both server files were fetched and could be read, and -1 at the first step
// that fails. Without init data the numbers for the index query are 0.
int FclRestore::FetchMySqlIndexMetadata(bool browse) {
  const unsigned long long job = logJobId();
  if (!m_internal) return -1;
  const FSRInitData* init = m_initData;
  const unsigned long ostrel = init ? static_cast<unsigned long>(init->ostrelNumber) : 0;
  const unsigned long appNumber = init ? static_cast<unsigned long>(init->appNumber) : 0;
  // Index type 2 needs both conditions: browsing, and no block-level live restore. All other
  // combinations give 0.
  const int indexType = (browse && !m_internal->IsFsBlockLevelLiveRestore()) ? 2 : 0;

  boost::shared_ptr<EvRstTask> task;
  // Asks for the task with its content. A task cached without content, as the revert check
  // requests it, is dropped and made again; one that has its content is reused.
  const CZuError fetched = m_internal->getRestoreTaskObject(getJobID(), task, true);
  if (fetched.IsError() || !task) {
    KY_LOG_ERROR(job, "%s", fetched.AsString().c_str());
    return -1;
  }
  // An option the job does not give keeps its initial value; only one that cannot be read fails.
  long long toTime = 0;
  if (task->getToTime(toTime) == KY_TASK_ERR_MALFORMED) {
    KY_LOG(0, job, "rstTask.getToTime failed");
    return -1;
  }
  long pointInTime = static_cast<long>(toTime);
  unsigned long long destInstance = 0;
  if (task->getDestinationInstanceId(destInstance) == KY_TASK_ERR_MALFORMED) {
    KY_LOG(0, job, "Failed to get destinationInstanecId value, rstTask.getDestinationInstanceId");
    return -1;
  }
  int logRestoreType = 0;
  if (task->getOptionInt(kOptMySqlLogRestoreType, logRestoreType) == KY_TASK_ERR_MALFORMED) {
    KY_LOG(0, job,
           "MySQL, MYSQLRSTOPTION_LOG_RESTORE_TYPE value from restore task could not be "
           "retrieved");
    return -1;
  }

  std::string stagingDir;
  // The staging directory has two sources: a log restore names it in the job's options, any other
  // restore uses the directory of the default subclient on this machine.
  if (logRestoreType != 0) {
    // Here a missing option fails as well, not only a malformed one, because a log restore has no
    // other directory to fall back on.
    if (task->getOptionString(kOptMySqlStagingDir, stagingDir) != 0) {
      KY_LOG(0, job,
             "MySQL, MYSQLRSTOPTION_LOG_RESTORE_TYPE value from restore task could not be "
             "retrieved");
      return -1;
    }
  } else {
    const std::string local = KYPlatformInfo().getPhysicalMachine();
    if (local.empty()) {
      KY_LOG(0, job, "Failed to get local client name.");
      return -1;
    }
    unsigned long clientId = 0;
    if (KYClient(local, false, 0).getClientId(clientId) != 0) {
      KY_LOG(0, job, "Failed to client Id for local client [%s]", local.c_str());
      return -1;
    }
    // The lookup narrows step by step: machine name, client id, MySQL applications of the
    // destination instance, backup set, subclients. Each step needs the result of the one before,
    // so an empty or failed one ends the fetch.
    std::vector<std::string> apps;
    const int lookup = ClientApplicationList::getApplications(
        apps, ostrel, clientId, kAppTypeMySql, static_cast<unsigned long>(destInstance), 0, nullptr,
        false);
    if (lookup != 0 || apps.empty()) {
      KY_LOG(0, job, "AppTypeId  lookup failed.errorcode [%d]", lookup);
      return -1;
    }
    // Only the first application found is used to reach the backup set.
    const boost::shared_ptr<KYBackupSet> backupSet =
        ApplicationId(apps.front()).getBackupSet(nullptr);
    if (!backupSet) {
      KY_LOG(0, job, "getBackupSet failed errCode [%d], error [%s]", KYCATALOG_ERR_NOT_FOUND,
             "no backup set");
      return -1;
    }
    std::vector<unsigned long> ids;
    std::vector<std::string> names;
    const int listed =
        ClientApplicationList::getSubclientList(ids, names, 0, backupSet->getId(), nullptr, 5);
    if (listed != 0) {
      KY_LOG(0, job, "getSubclientList failed: retCode = [%d]", listed);
      return -1;
    }
    // Stops at the first default subclient. If none is the default, stagingDir stays empty and the
    // directory check further down ends the fetch.
    for (unsigned long id : ids) {
      bool isDefault = false;
      if (Subclient(id).isDefaultSubclient(isDefault, nullptr) != 0) {
        KY_LOG(0, job, "Failed to determine if this is the default subclient");
        return -1;
      }
      if (!isDefault) continue;
      KY_LOG(0, job, "default subclient Id = [%ld]", static_cast<long>(id));
      SubclientDirAndFiles dirs;
      if (GetSubclientDirAndFiles(ostrel, id, dirs, 0, nullptr) == -1) {
        KY_LOG(0, job, "failed to GetSubclientDirAndFiles");
        return -1;
      }
      stagingDir = dirs.subclientDir;
      break;
    }
    KY_LOG(0, job, "defult subclientDir = [%s]", stagingDir.c_str());
  }

  KY_LOG(0, job, "Browsing MySQL SNAP index with [%ld] timestamp for subclient [%lu]", pointInTime,
         appNumber);
  // The client name set for the session comes first; the focus client is asked only when that is
  // empty. The result is used just for the log.
  const std::string focusClient =
      m_clientName.empty() ? KYPI_Focus::getFocusClientName(true) : m_clientName;
  KY_LOG(0, job, "KYPI_Focus::getFocusClientName() = %s", focusClient.c_str());
  KY_LOG(0, job, "m_vtHostName= %s", m_vtHostName.c_str());

  std::string mangled;
  // The companion gets the mangled network name as it is. The host split out of it is stored there
  // too and is the one that the index query below goes to.
  KYClient(m_vtHostName, true, 0).getNetworkHostnameMangled(mangled);
  m_internal->SetStorageNetworkName(mangled);
  std::string clientPart, host;
  long port = 0, flags = 0;
  DemangleHostName(mangled, clientPart, host, port, flags);
  m_internal->SetStorageHost(host);

  // The directory helper gets a writable copy of the path with its own terminating null, so
  // stagingDir itself stays untouched.
  std::vector<char> makePath(stagingDir.begin(), stagingDir.end());
  makePath.push_back('\0');
  // The empty path is tested first, so the helper is never called with it. The helper reports
  // failure with 0.
  if (stagingDir.empty() || StaticUtils::createDirsIteratively(makePath.data()) == 0) {
    KY_LOG(0, job, "could not create [%s] dir", stagingDir.c_str());
    return -1;
  }

  // The patterns become "ky_master_*.info" and "ky_my_*"; the second has no suffix and so matches
  // more than the ".cnf" files.
  const std::vector<std::string> patterns = {std::string(kMasterPrefix) + "*" + kMasterSuffix,
                                             std::string(kConfigPrefix) + "*"};
  KY_LOG(0, job, "Querying file [%s]", patterns[0].c_str());
  // A job that gives no end time leaves 0 here, and the index is then queried as of the present
  // moment.
  if (pointInTime == 0) pointInTime = static_cast<long>(std::time(nullptr));
  KY_LOG(0, job, "%s:%lu:%lu:%ld:%lld:%d:%s", host.c_str(), ostrel, appNumber, pointInTime, 0LL,
         indexType, stagingDir.c_str());
  if (GetIndexFiles(host, ostrel, appNumber, pointInTime, 0, indexType, 0, stagingDir, patterns,
                    nullptr) != 0) {
    KY_LOG(0, job, "Failed to fetch optional Files from index");
    return -1;
  }

  DIR* dir = ::opendir(stagingDir.c_str());
  if (!dir) {
    KY_LOG(0, job, "opendir (%s) failed:%d", stagingDir.c_str(), errno);
    return -1;
  }
  // Names first, then deletions: removing entries while the directory is read may skip some.
  std::vector<std::string> masters;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Only the master files are listed. Their configuration files are reached through the same job
    // id, so they need no list of their own.
    if (name.find(kMasterPrefix) != std::string::npos) masters.push_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : masters) {
    const unsigned long current = jobIdOfMasterFile(name);
    const unsigned long long latest = m_internal->GetLatestMySqlJobId();
    KY_LOG(0, job, "LatestJobID = %lu, currJobId = %lu", static_cast<unsigned long>(latest),
           current);
    // Works as a running maximum. With the stored id at 0 and names carrying 12 and then 15, the
    // first turn stores 12, and the second deletes the pair of 12 and stores 15. A following 9 is
    // lower, so its own pair is deleted. The results of unlink are ignored, since a file of the
    // pair may not exist.
    if (latest < current) {
      const std::string id = std::to_string(latest);
      ::unlink(masterFile(stagingDir, id).c_str());
      ::unlink(configFile(stagingDir, id).c_str());
      m_internal->SetLatestMySqlJobId(current);
    } else if (current != 0) {
      ::unlink((stagingDir + "/" + name).c_str());
      ::unlink(configFile(stagingDir, std::to_string(current)).c_str());
    }
  }

  const unsigned long long latest = m_internal->GetLatestMySqlJobId();
  // When no id was recorded, the id part stays empty and the names become "ky_master_.info" and
  // "ky_my_.cnf". The loop above reads such a master name as 0 and leaves it in place.
  const std::string id = latest == 0 ? std::string() : std::to_string(latest);
  // Both arrays share the index: master file first, then configuration file. Each format takes
  // exactly one string, so a new entry needs its partner in the other array and a higher loop
  // bound.
  const std::string files[] = {masterFile(stagingDir, id), configFile(stagingDir, id)};
  const char* const formats[] = {"**** masterInfo = [%s]", "**** cnfInfo = [%s]"};
  for (int i = 0; i < 2; ++i) {
    std::string text;
    // Either file being unreadable fails the whole fetch, even if the other one has already been
    // logged.
    if (!readWhole(files[i], text)) {
      KY_LOG(0, job, "opening [%s] file got error:%d", files[i].c_str(), errno);
      return -1;
    }
    KY_LOG(0, job, formats[i], maskCredentials(text).c_str());
  }
  return 0;
}
