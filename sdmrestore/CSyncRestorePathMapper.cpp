// The sync-restore path mapper: set-up from the job options or the hook file, the map-entry
// rules, the last sync backup time, and the monikers and owners of the destinations.
#include "CSyncRestorePathMapper.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <new>
#include <sstream>

#include "FclRestoreCodes.h"
#include "appsvc/WellKnownFolderImpl.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/FXString.h"
#include "foundation/KyPwEnt.h"
#include "fs/CZuDirectory.h"
#include "log/LogWriter.h"
#include "msgfw/TMMsgMapFilePath.h"
#include "msgfw/XMLDecoder.h"
#include "options/EvTask.h"
#include "settings/KYPI_Focus.h"
#include "settings/KYPI_Helvane.h"
#include "settings/KYPlatformInfo.h"

namespace {

// The set-up writes the in-progress value and reads the one-way value under this one section.
const char kSection[] = "FileSystemAgent";
const char kInProgressKey[] = "sSyncRestoreInProgress";
const char kOnewayKey[] = "nOnewaySyncDestination";
// ProcessMapPath matches this prefix only at the very start of a path. Its length is taken as
// sizeof minus 1, because the array also holds the terminating NUL.
const char kUserMonikerPrefix[] = "!#22!";
const char kSrcMonikerPrefix[] = "/{20d03aa2-7726-42d8-8381-fdda7a8a1c47}/SmartContent/";
// Stands in for a user name when a destination names none; PopulateDestUserAndGroupID then takes
// the owner from the existing path instead of from an account.
const char kDummyUser[] = "DUMMY";
const char kSyncContentFile[] = "SyncContent.kyf";
// Win32 code of a source moniker that was never announced.
constexpr int kWin32NotFound = 1168;

// Folder of the hook files ("/tmp" outside tests).
std::string& hookFolder() {
  // Returned by reference so that SetHookFolderForTest can replace it; each set-up reads it
  // afresh, so a change counts from the next set-up on.
  static std::string folder = "/tmp";
  return folder;
}

// A hook file in a folder that anyone can write counts only when it is a regular file that root
// owns and nobody else can change: no write bit for its group or for others.
bool trustedHookStat(const struct stat& st) {
  // Mode 0644 owned by root passes; 0664 fails on the group's write bit. A symbolic link examined
  // by lstat fails S_ISREG, whatever it points to.
  return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Judges the name alone, which is enough for a file whose mere presence is the signal. A file
// whose text matters goes through readTrustedHookFile.
bool trustedHookFile(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && trustedHookStat(st);
}

// The text of a trusted hook file, or false. The file is judged by the descriptor that is read,
// never by a second look-up of the name, and a link in its place is not followed.
bool readTrustedHookFile(const std::string& path, std::string& text) {
  text.clear();
  // O_NOFOLLOW makes the open fail on a link. O_NONBLOCK keeps a FIFO under this name from hanging
  // the open before fstat can reject it, and O_CLOEXEC keeps the descriptor out of programs
  // started meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && trustedHookStat(st);
  char buffer[4096];
  while (ok) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // A signal that interrupts the read is no failure; the same read is tried again.
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // A read that fails halfway must not leave part of a map behind, so the caller gets either the
  // whole text or none.
  if (!ok) text.clear();
  return ok;
}

// Whether a last sync backup time has been found during this process's life.
bool g_syncContentFound = false;

}  // namespace

void CSyncRestorePathMapper::SetHookFolderForTest(const std::string& folder) {
  hookFolder() = folder;
}

// Until a set-up runs, the getters report no preserving, no migration and a last backup time of 0.
CSyncRestorePathMapper::CSyncRestorePathMapper(long long jobId)
    : m_nJobId(jobId),
      m_bSrcMonikersFound(false),
      m_bPreserveModifiedFiles(false),
      m_nLastSyncBackupTime(0),
      m_bInitialized(false),
      m_bMigration(false) {}

CSyncRestorePathMapper::~CSyncRestorePathMapper() {}

// The copy is made before the replacement, so `in` and `out` may be the same string.
void CSyncRestorePathMapper::ConvertPathToNativeFormat(const std::string& in, std::string& out) {
  out = in;
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
}

// "!#22!bob|%DESKTOP%" gives the user "bob" and the moniker "%DESKTOP%": the prefix is 5
// characters long, the bar stands at 8, and the 3 characters between them are the user.
bool CSyncRestorePathMapper::ProcessMapPath(const std::string& path, std::string& user,
                                            std::string& moniker) {
  user.clear();
  moniker.clear();
  if (path.compare(0, sizeof kUserMonikerPrefix - 1, kUserMonikerPrefix) != 0) {
    KY_LOG(3, m_nJobId, "[%s] not a user-moniker encoded path.", path.c_str());
    return false;
  }
  const std::size_t start = sizeof kUserMonikerPrefix - 1;
  const std::size_t bar = path.find('|', start);
  // Without a bar, the text after the prefix is the user and the whole path, prefix included,
  // serves as the moniker.
  if (bar == std::string::npos) {
    user = path.substr(start);
    moniker = path;
  } else {
    user = path.substr(start, bar - start);
    moniker = path.substr(bar + 1);
  }
  // Leading backslashes go first and leading slashes second, so a moniker written "\/x" or "//x"
  // becomes "x".
  FXString::TrimLeft(moniker, "\\");
  FXString::TrimLeft(moniker, "/");
  KY_LOG(7, m_nJobId, "User=%s, Moniker=%s", user.c_str(), moniker.c_str());
  return true;
}

// Makes the folder object on the first encoded destination and reuses it for later ones; the
// caller owns it and deletes it. It stays null when no destination is encoded, which
// ExpandDestMonikers takes as the sign that nothing needs expanding. An ordinary path answers 1
// without any check.
int CSyncRestorePathMapper::checkDestinationMoniker(const std::string& destination,
                                                    WellKnownFolderImpl*& folders) {
  std::string user, moniker;
  if (!ProcessMapPath(destination, user, moniker)) return 1;
  if (!folders) {
    folders = new (std::nothrow) WellKnownFolderImpl();
    if (!folders) {
      KY_LOG_ERROR(m_nJobId, "Failed to instantiate WellKnownFolder object, Memory Error!!!");
      return -1;
    }
  }
  // Only the moniker part is tested, not the user. An unknown moniker costs this one pair, not the
  // whole set-up.
  if (!folders->isMoniker(moniker)) {
    KY_LOG_ERROR(m_nJobId,
                 "Destination path '%s' was indicated as moniker but couldn't be detected as "
                 "moniker. Skipping",
                 moniker.c_str());
    return 0;
  }
  KY_LOG(0, m_nJobId, "Detected moniker '%s' in destination path.", moniker.c_str());
  return 1;
}

// Works in a fixed order: the hook file, the sync-restore option, the in-progress mark, the
// preserve and migration options, then the map. Pairs are collected in a local list and reach
// m_mappedPaths only through ExpandDestMonikers, so a return from within the loop leaves the
// mapper without new pairs.
int CSyncRestorePathMapper::InitSyncRestore() {
  const unsigned long long job = static_cast<unsigned long long>(m_nJobId);
  EvRstTask task(m_nJobId);
  const std::string forceLaptop = hookFolder() + "/ForceLaptop";
  // The hook is looked at before any job option is read, so it forces the hook-file set-up even
  // for a job that is not a sync restore.
  if (trustedHookFile(forceLaptop)) return InitSyncRestore(1);
  // The file exists but was not accepted: this is logged, and the set-up goes on from the job
  // options as if it were absent.
  if (::access(forceLaptop.c_str(), F_OK) == 0) {
    KY_LOG_ERROR(job,
                 "Ignoring [%s]: only a regular file owned by root that no one else can write "
                 "counts",
                 forceLaptop.c_str());
  }

  XMLDecoder decoder;
  if (decoder.initialize() != 0) {
    KY_LOG_ERROR(job, "Failed to initialize XMLDecoder");
    return -1;
  }
  // A job file that does not name the option is not a sync restore; only a value that cannot be
  // read is a failure.
  bool sync = false;
  const int syncRead = task.getOptionBool(kOptSyncRestore, sync);
  if (syncRead != 0 && syncRead != KY_TASK_ERR_MISSING) {
    KY_LOG_ERROR(job, "Failed to check if Job is SYNC_RESTORE");
    return -1;
  }
  if (!sync) {
    KY_LOG(0, job, "JobID=[%lld] is not a SYNC_RESTORE", m_nJobId);
    return 1;
  }

  KYPlatformInfo settings;
  // Set before any pair is handled, so that a pre-scan can tell that files are being changed by a
  // restore. Failing to set it is logged but does not stop the restore.
  if (!settings.setString(kSection, kInProgressKey, "yes", 3)) {
    KY_LOG_ERROR(job,
                 "Failed to set reg_key=%s, pre_scan might pick changed files from this restore.",
                 kInProgressKey);
  }

  // Preserving is the default, and it stands when the job option cannot be read.
  m_bPreserveModifiedFiles = true;
  bool preserve = true;
  if (task.getOptionBool(kOptPreserveModified, preserve) == 0) {
    m_bPreserveModifiedFiles = preserve;
    KY_LOG(0, job, "restore option indicates to %s modified files on destination",
           preserve ? "preserve" : "overwrite");
  }
  // The one-way setting can only turn preserving off. It is not looked up when the option has
  // already done so, and a missing or zero value changes nothing.
  unsigned long oneway = 0;
  if (m_bPreserveModifiedFiles && settings.getNumber(kSection, kOnewayKey, &oneway) &&
      oneway != 0) {
    KY_LOG(0, job, "Registry indicates one-way sync destination");
    m_bPreserveModifiedFiles = false;
  }
  bool migration = false;
  if (task.getOptionBool(kOptMigration, migration) == 0) {
    m_bMigration = migration;
  } else {
    KY_LOG(0, job, "Failed to check if Job is Migration");
  }

  std::vector<std::string> elements;
  // A sync restore without a map has nothing to map to, so a missing or empty list is a critical
  // error here, unlike the options read above.
  if (task.getOptionString(kJobOptionPathMaps, elements) != 0 || elements.empty()) {
    KY_LOG_ERROR(job,
                 "Could not fetch Scheduler Prop=SYNCOPTION_PATHS, Job might fail later if it's "
                 "SYNC_RESTORE.");
    return -1;
  }
  KY_LOG(0, job, "[%llu] paths received in map", static_cast<unsigned long long>(elements.size()));

  std::vector<SrcDestMap> pairs;
  WellKnownFolderImpl* folders = nullptr;
  for (const std::string& element : elements) {
    TMMsg::MapFilePath record;
    if (decoder.unSerialize(element, record) != 0) {
      KY_LOG_ERROR(job, "Failed to deserialize [%s], TMMsg::MapFilePath", element.c_str());
      // The folder object may already exist from an earlier element, so this early return has to
      // delete it.
      delete folders;
      return 1;
    }
    std::string source = record.getstring(TMMsg::MapFilePath::kSourcePath);
    std::string destination = record.getstring(TMMsg::MapFilePath::kDestinationPath);
    KY_LOG(3, job, "Processing SrcPath=%s, DestPath=%s", source.c_str(), destination.c_str());

    // The newline has to go before the quote, which can only be recognised once it is the last
    // character. The check for an empty destination between them keeps back() from being called on
    // an empty string.
    if (!destination.empty() && destination.back() == '\n') destination.pop_back();
    if (destination.empty()) {
      KY_LOG_ERROR(job, "Invalid Map format, empty destination path. Skipping.");
      continue;
    }
    if (destination.back() == '"') destination.pop_back();
    // At most one slash and then one backslash are dropped: "C:\Data\" becomes "C:\Data". A source
    // with nothing left is skipped, so the native[0] test further down always has a character to
    // read.
    if (!source.empty() && source.back() == '/') source.pop_back();
    if (!source.empty() && source.back() == '\\') source.pop_back();
    if (source.empty()) {
      KY_LOG_ERROR(job, "Invalid Map format, empty source path. Skipping.");
      continue;
    }
    const int moniker = checkDestinationMoniker(destination, folders);
    // The folder object is still null when its creation fails, so there is nothing to delete on
    // this return.
    if (moniker < 0) return -1;
    if (moniker == 0) continue;

    std::string native;
    ConvertPathToNativeFormat(source, native);
    // Sources take the form "/C:/...": "c:\data" becomes "c:/data", then "/c:/data", and the drive
    // letter at index 1 is raised to give "/C:/data". A source that begins with '!' gets no slash,
    // since ProcessMapPath later needs its prefix at position 0.
    if (native[0] != '/' && native[0] != '!') native = "/" + native;
    if (native.size() > 2 && native[2] == ':') {
      native[1] = static_cast<char>(std::toupper(static_cast<unsigned char>(native[1])));
    }
    KY_LOG(0, job, "Source=%s, Dest=%s pushed", native.c_str(), destination.c_str());
    pairs.emplace_back(native, destination);
  }

  // Expansion needs the folder object, so it is deleted only afterwards; deleting null is harmless
  // when no destination was encoded.
  ExpandDestMonikers(folders, pairs);
  delete folders;
  FindLastSyncBackupTime();
  // Reached only when every step before it has passed; the hook-file set-up does not set this
  // flag.
  m_bInitialized = true;
  return 0;
}

// Reads one pair per line from the hook file. A file that is absent or not accepted leaves the
// text empty, so the loop does not run and the result is still 0 with no pairs.
int CSyncRestorePathMapper::InitSyncRestore(int) {
  const unsigned long long job = static_cast<unsigned long long>(m_nJobId);
  std::vector<SrcDestMap> pairs;
  WellKnownFolderImpl* folders = nullptr;
  const std::string mapFile = hookFolder() + "/SourceDestMap.kyf";
  std::string text;
  if (!readTrustedHookFile(mapFile, text) && ::access(mapFile.c_str(), F_OK) == 0) {
    KY_LOG_ERROR(job,
                 "Ignoring [%s]: only a regular file owned by root that no one else can write "
                 "is read",
                 mapFile.c_str());
  }
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The first '$' divides the line: "/a$/b" maps "/a" to "/b", and any later '$' belongs to the
    // destination. A line without one maps a path to itself.
    const std::size_t dollar = line.find('$');
    const std::string source = dollar == std::string::npos ? line : line.substr(0, dollar);
    const std::string destination = dollar == std::string::npos ? line : line.substr(dollar + 1);
    KY_LOG(0, job, "Read Src=%s, Dest=%s", source.c_str(), destination.c_str());
    const int moniker = checkDestinationMoniker(destination, folders);
    if (moniker < 0) return -1;
    if (moniker == 0) continue;
    std::string native;
    // Only the separators are converted here; the trimming, the leading slash and the raised drive
    // letter of the job-option set-up are not applied, so the file has to hold sources in their
    // final form.
    ConvertPathToNativeFormat(source, native);
    KY_LOG(0, job, "Source=%s, Dest=%s pushed", native.c_str(), destination.c_str());
    pairs.emplace_back(native, destination);
  }
  ExpandDestMonikers(folders, pairs);
  delete folders;
  m_bPreserveModifiedFiles = true;
  return 0;
}

// Looks through the subfolders of the results folder's "2" directory and takes the change time of
// the first SyncContent.kyf it meets, in listing order. The time is reset first, so a failed
// look-up leaves 0, meaning none found.
void CSyncRestorePathMapper::FindLastSyncBackupTime() {
  const unsigned long long job = static_cast<unsigned long long>(m_nJobId);
  m_nLastSyncBackupTime = 0;
  const std::string client = KYPI_Focus::getFocusClientName();
  const std::string results = KYPI_Helvane::getJobResultsDirectory(client);
  if (results.empty()) {
    KY_LOG_ERROR(job, "Could not find JobResults directory on client=%s", client.c_str());
  } else {
    const std::string base = results + "/" + "2";
    CZuDirectory listing;
    CZuError opened = listing.Open(base.c_str(), "*");
    if (opened.IsError()) {
      KY_LOG_ERROR(job, "Failed to open %s, error=%s", base.c_str(), opened.AsString().c_str());
    } else {
      for (;;) {
        SZuDirEntry entry;
        bool done = false;
        CZuError next = listing.GetEntry(entry, done);
        if (next.IsError()) {
          KY_LOG_ERROR(job, "Failed, error=%s", next.AsString().c_str());
          // An entry that cannot be examined is passed over; a folder that cannot be read ends
          // the scan (asking again would fail again, for ever).
          if (done) break;
          continue;
        }
        if (done) break;
        const std::string path = base + "/" + entry.name;
        struct stat st;
        // Plain files in the listing are passed over as well, since only a folder can hold the
        // content file.
        if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
          KY_LOG(0, job, "stat failed for [%s]", path.c_str());
          continue;
        }
        const std::string content = path + "/" + kSyncContentFile;
        if (::stat(content.c_str(), &st) == 0) {
          m_nLastSyncBackupTime = static_cast<uint32_t>(st.st_ctime);
          g_syncContentFound = true;
          KY_LOG(1, job, "Using Last Sync BackupTime=%lu ctime of %s",
                 static_cast<unsigned long>(m_nLastSyncBackupTime), content.c_str());
          break;
        }
      }
    }
  }
  if (!g_syncContentFound) {
    KY_LOG(1, job, "Using Last Sync BackupTime=%lu",
           static_cast<unsigned long>(m_nLastSyncBackupTime));
  }
}

// Has to run for the source paths before InitMappedFileRestore, which resolves encoded sources
// from the map filled here. After the prefix the path holds "<moniker>|<absolute path>":
// "bob\%DESKTOP%|/C:/Users/bob/Desktop" records "bob/%DESKTOP%" and returns
// "/C:/Users/bob/Desktop".
std::string CSyncRestorePathMapper::InitSrcPath(const std::string& path) {
  std::string native;
  ConvertPathToNativeFormat(path, native);
  if (native.find(kSrcMonikerPrefix) == std::string::npos) return native;
  const std::size_t bar = native.find('|');
  if (bar == std::string::npos) {
    KY_LOG_ERROR(m_nJobId,
                 "Fatal Error: [%s] seems as a moniker path, but it is not, will be treated as "
                 "absolute path.",
                 native.c_str());
    // The path goes back as it was given, with its backslashes, not in the converted form.
    return path;
  }
  const std::size_t start = sizeof kSrcMonikerPrefix - 1;
  // The comparison keeps the unsigned difference bar - start from wrapping round when the bar
  // stands before the end of the prefix.
  const std::string moniker = bar > start ? native.substr(start, bar - start) : std::string();
  std::string result = native.substr(bar + 1);
  // A moniker announced twice keeps the path of the later call.
  m_srcMonikerMap[moniker] = result;
  KY_LOG(7, m_nJobId, "SourceMoniker map created, %s=>%s", moniker.c_str(), result.c_str());
  m_bSrcMonikersFound = true;
  return result;
}

// The search is case-sensitive and finds the marker anywhere in the text, so a key with a user in
// front, such as "bob/%WALLPAPER%", matches too.
bool CSyncRestorePathMapper::IsMigrationAssistantMoniker(const std::string& text) {
  return text.find("%WALLPAPER%") != std::string::npos ||
         text.find("%SCRSAVER%") != std::string::npos;
}

// Turns encoded sources into absolute ones once InitSrcPath has recorded at least one moniker;
// otherwise the pairs stay as they are. The new list is built aside and swapped in at the end, so
// an error return leaves m_mappedPaths untouched.
CZuError CSyncRestorePathMapper::InitMappedFileRestore() {
  if (m_bSrcMonikersFound) {
    std::vector<SrcDestMap> rebuilt;
    for (const SrcDestMap& pair : m_mappedPaths) {
      std::string source = pair.srcPath;
      std::string native;
      ConvertPathToNativeFormat(source, native);
      KY_LOG(3, m_nJobId, "Processing SrcPath=[%s]", native.c_str());
      std::string key, user, moniker;
      if (ProcessMapPath(native, user, moniker)) {
        // The key has the shape that InitSrcPath records: "!#22!bob|%DESKTOP%" becomes
        // "bob/%DESKTOP%".
        key = user + "/" + moniker;
        bool found = false;
        // Walks the whole map instead of using find(), because the match has to ignore case and
        // the map's own ordering does not.
        for (const auto& entry : m_srcMonikerMap) {
          std::string entryKey;
          ConvertPathToNativeFormat(entry.first, entryKey);
          if (FXString::CompareNoCase(entryKey, key) == 0) {
            source = entry.second;
            found = true;
            break;
          }
        }
        // An encoded source that was not announced cannot be restored, so the set-up fails as a
        // whole. The wallpaper and screen saver markers are exempt, since their pairs are dropped
        // below anyway.
        if (!found && !IsMigrationAssistantMoniker(key)) {
          KY_LOG(0, m_nJobId, "Source moniker map entry for [%s] not found.", key.c_str());
          return FXErrorUtil::ErrorWin32(KY_CODE_LOCATION, kWin32NotFound,
                                         "Source moniker map entry for [%s] not found.",
                                         key.c_str());
        }
      }
      // For an ordinary source the key is empty, so its pair is kept with the source unchanged.
      if (!IsMigrationAssistantMoniker(key)) rebuilt.emplace_back(source, pair.destPath);
    }
    m_mappedPaths = rebuilt;
  }
  KY_LOG(0, m_nJobId, "Final Mapping:");
  for (const SrcDestMap& pair : m_mappedPaths) {
    KY_LOG(0, m_nJobId, "Src=%s => Dest=%s", pair.srcPath.c_str(),
           pair.destPath.empty() ? "empty" : pair.destPath.c_str());
  }
  return CZuError::Success();
}

// Builds a table from "user/moniker" to absolute path, replaces each encoded destination by its
// table entry, and records an owner for each destination it handles. The order of the pairs is
// kept.
void CSyncRestorePathMapper::ExpandDestMonikers(WellKnownFolderImpl* folders,
                                                std::vector<SrcDestMap>& pairs) {
  // No destination was encoded, so the pairs are final already and each owner comes from whatever
  // stands at the destination now.
  if (!folders) {
    for (const SrcDestMap& pair : pairs) PopulateDestUserAndGroupID(kDummyUser, pair.destPath);
    m_mappedPaths = pairs;
    return;
  }
  std::map<std::string, std::string> table;
  std::vector<std::string> users, entries;
  // An error from either call leaves the table empty, which is handled after the block.
  if (!folders->getUserList(users).IsError() &&
      !folders->GenerateUserMonikerToActualMapping(entries).IsError()) {
    for (const std::string& entry : entries) {
      if (entry.size() < 2) continue;
      // The first character is skipped, then the user runs to '/', the moniker to '|', and the
      // path to two characters before the end. For "/Bob/%D%|/home/bobXY" the slash is at 4 and
      // the bar at 8, giving "bob", "%D%" and "/home/bob" (9 characters from index 9).
      const std::size_t userEnd = entry.find_first_of("/\n", 1);
      const std::size_t slash = userEnd == std::string::npos ? entry.size() : userEnd;
      const std::string user = FXString::ToLower(entry.substr(1, slash - 1));
      const std::size_t monStart = slash < entry.size() ? slash + 1 : entry.size();
      const std::size_t bar = entry.find_first_of("|\n", monStart);
      const std::size_t monEnd = bar == std::string::npos ? entry.size() : bar;
      const std::string moniker = entry.substr(monStart, monEnd - monStart);
      std::string absolute;
      // Without at least two characters after the bar, the length computed below would wrap round;
      // such an entry gets an empty path.
      if (monEnd + 1 + 2 <= entry.size()) {
        absolute = entry.substr(monEnd + 1, entry.size() - 2 - (monEnd + 1));
      }
      const std::string key = user + "/" + moniker;
      table[key] = absolute;
      KY_LOG(5, m_nJobId, "Destination Moniker expanded as 'Entry=%s' => AbsPath'%s'", key.c_str(),
             absolute.c_str());
    }
  }
  // Nothing can be resolved, so the destinations stay encoded and no owners are recorded; a later
  // owner query for them answers 0 and 0.
  if (table.empty()) {
    KY_LOG_ERROR(m_nJobId, "No monikers could be expanded");
    m_mappedPaths = pairs;
    return;
  }
  for (const SrcDestMap& pair : pairs) {
    std::string destination = pair.destPath;
    KY_LOG(7, m_nJobId, "Processing Destination Map Entry=%s", destination.c_str());
    std::string user, moniker;
    if (ProcessMapPath(destination, user, moniker)) {
      std::string slashed;
      // Drops a domain in front of the user, as the table holds bare names: "DOMAIN\bob" becomes
      // "DOMAIN/bob" and then "bob".
      ConvertPathToNativeFormat(user, slashed);
      const std::size_t last = slashed.rfind('/');
      user = last == std::string::npos ? slashed : slashed.substr(last + 1);
      const std::string key = user + "/" + moniker;
      destination.clear();
      bool found = false;
      // The user in the table is in lower case while the pair may spell it otherwise, so the
      // comparison ignores case and cannot use find().
      for (const auto& entry : table) {
        if (FXString::CompareNoCase(entry.first, key) == 0) {
          destination = entry.second;
          found = true;
          break;
        }
      }
      // The pair is not dropped: it goes on with an empty destination, which InitMappedFileRestore
      // shows as "empty" in its final listing.
      if (!found)
        KY_LOG(0, m_nJobId, "Error, Entry [%s] not found in user moniker map.", key.c_str());
      KY_LOG(0, m_nJobId, "DestMoniker=%s located to be AbsPath=%s", key.c_str(),
             destination.c_str());
      PopulateDestUserAndGroupID(user, destination);
    } else {
      PopulateDestUserAndGroupID(kDummyUser, destination);
    }
    std::string source;
    ConvertPathToNativeFormat(pair.srcPath, source);
    KY_LOG(3, m_nJobId, "New MapEntry Src=%s, Dest=%s", source.c_str(), destination.c_str());
    m_mappedPaths.emplace_back(source, destination);
  }
}

// Stores the owner under the exact destination string, the key that GetUserAndGroupIDForPath looks
// up later. It therefore has to be given the expanded destination, not the encoded one.
CZuError CSyncRestorePathMapper::PopulateDestUserAndGroupID(const std::string& user,
                                                            const std::string& destination) {
  if (user == kDummyUser) {
    struct stat st;
    // stat follows a link, so the owner is that of the item the link leads to. When stat fails
    // nothing is recorded, and the look-up falls back to 0 and 0, which is root.
    if (::stat(destination.c_str(), &st) == 0) {
      m_destPathIDs[destination] = UserGroupID(st.st_uid, st.st_gid);
      KY_LOG(0, m_nJobId,
             "Absoulte Path=[%s] did not recieve destination user associaton using uid=[%d] "
             "gid=[%d] from existing path",
             destination.c_str(), static_cast<int>(st.st_uid), static_cast<int>(st.st_gid));
    } else if (errno == ENOENT) {
      KY_LOG(0, m_nJobId,
             "Absolute Path=[%s] does not exist on destination, root will get the ownership for "
             "files restored underneath",
             destination.c_str());
    }
    return CZuError::Success();
  }
  auto known = m_userIDs.find(user);
  if (known != m_userIDs.end()) {
    m_destPathIDs[destination] = known->second;
    return CZuError::Success();
  }
  char buffer[KY_PWNAM_BUFFER_SIZE] = {};
  struct passwd* entry = KY_getpwnam(user.c_str(), buffer);
  // An account that cannot be found on this machine is recorded as 0 and 0, so its items go to
  // root and the restore continues.
  m_destPathIDs[destination] =
      entry ? UserGroupID(entry->pw_uid, entry->pw_gid) : UserGroupID(0, 0);
  return CZuError::Success();
}

// The match is exact, with no search through parent folders: after "/home/bob" was recorded,
// "/home/bob/a" or "/home/bob/" answers 0 and 0.
void CSyncRestorePathMapper::GetUserAndGroupIDForPath(const std::string& path, UserGroupID& id) {
  auto found = m_destPathIDs.find(path);
  id = found != m_destPathIDs.end() ? found->second : UserGroupID(0, 0);
}

void CSyncRestorePathMapper::GetUserAndGroupIDForUser(const std::string& user, UserGroupID& id) {
  auto found = m_userIDs.find(user);
  id = found != m_userIDs.end() ? found->second : UserGroupID(0, 0);
}

// Splits after the last '%': "%DESKTOP%/a.txt" gives the moniker "%DESKTOP%" and the rest
// "/a.txt". Without a '%' the moniker is cleared but `rest` keeps its old value, so callers have
// to check the result first.
bool CSyncRestorePathMapper::ProcessMonikerFromDestMonikerPath(const std::string& path,
                                                               std::string& moniker,
                                                               std::string& rest) {
  moniker.clear();
  const std::size_t pos = path.rfind('%');
  if (pos == std::string::npos) {
    KY_LOG(3, m_nJobId, "[%s] not a user-moniker encoded path.", path.c_str());
    return false;
  }
  moniker = path.substr(0, pos + 1);
  rest = path.substr(pos + 1);
  KY_LOG(7, m_nJobId, " Moniker=%s", moniker.c_str());
  return true;
}
