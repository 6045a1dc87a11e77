// KyVolumeJob: the snap-job list of a volume job and the backup job's record it refers to.
#include "KyVolumeJob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "KyUnchangedItem.h"
#include "jobs/JobManager.h"
#include "jobs/KYJobClient.h"
#include "msgfw/CNMessageBase.h"
#include "settings/KYPI_Focus.h"
#include "settings/KYPlatformInfo.h"

namespace {

// The volume of an extent item: its parent ("" for an item with no parent).
std::string volumeOfItem(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// What the archive folder says of one volume.
struct VolumeFacts {
  unsigned long long bytes = 0;    // the volume's size (its extents' header size)
  unsigned long long extents = 0;  // extent items selected
  unsigned long long data = 0;     // their bytes
  bool sized = false;              // an extent's header gave the size
  bool agreed = true;              // every extent's header that could be read gave the same
};

// A private folder (0700) of this user, made with its missing parents; an existing one must be a
// folder of this user that others cannot write.
bool privateFolder(const std::string& path, std::string& why) {
  for (std::size_t at = 1; at != std::string::npos;) {
    at = path.find('/', at + 1);
    const std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      why = "cannot make " + part + ": " + std::strerror(errno);
      return false;
    }
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 022) != 0) {
    why = path + " is not a private folder of this user";
    return false;
  }
  return true;
}

// Copies the regular file `from` (not through a link) to the new file `to` (0600).
bool copyFile(const std::string& from, const std::string& to, std::string& why) {
  const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (in < 0 || ::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    why =
        from + " is not a regular file" + (in < 0 ? std::string(": ") + std::strerror(errno) : "");
    if (in >= 0) ::close(in);
    return false;
  }
  ::unlink(to.c_str());
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = out >= 0;
  char buffer[1 << 16];
  for (ssize_t n; ok && (n = ::read(in, buffer, sizeof buffer)) != 0;) {
    ok = n > 0 && ::write(out, buffer, static_cast<std::size_t>(n)) == n;
  }
  if (!ok) why = "cannot copy " + from + " to " + to + ": " + std::strerror(errno);
  if (out >= 0 && ::close(out) != 0 && ok) {
    why = "cannot copy " + from + " to " + to + ": " + std::strerror(errno);
    ok = false;
  }
  ::close(in);
  return ok;
}

void setIfUnset(const char* section, const char* key, const std::string& value) {
  KYPlatformInfo settings;
  std::string now;
  if (!settings.getString(section, key, now) || now.empty()) {
    settings.setString(section, key, value);
  }
}

}  // namespace

std::string KyReservedOptionValue(const std::string& value) {
  if (value.find_first_of(";\"\\ \t") == std::string::npos) return value;
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool KyPrepareVolumeJob(const KyRestorePlan& plan, const std::string& archives,
                        const std::string& workDir, long long restoreJobId,
                        const KyMultiStreamNode& node, std::string& reserved, std::string& note,
                        std::string& why) {
  // The volumes of the request, in its order, with what their extents say.
  std::vector<std::string> names;
  std::map<std::string, VolumeFacts> facts;
  for (const KyRestoreSource& source : plan.sources) {
    const std::string name = withoutTrailingSlash(source.path);
    if (facts.emplace(name, VolumeFacts()).second) names.push_back(name);
  }
  bool configItem = false;
  std::string unread;
  if (!plan.forEachEntry(
          [&](const kybackup::CatalogueEntry& entry) {
            auto it = facts.find(volumeOfItem(entry.path));
            if (it == facts.end()) {
              configItem = true;  // the configuration item is the one item of no volume
              return true;
            }
            VolumeFacts& volume = it->second;
            ++volume.extents;
            volume.data += entry.size;
            // Every extent's header gives the volume's size; they must agree.
            KyBackedUpHeader header;
            if (KyReadBackedUpHeader(archives, entry, header)) {
              if (volume.sized && header.size != volume.bytes) volume.agreed = false;
              volume.bytes = header.size;
              volume.sized = true;
            }
            return true;
          },
          &unread)) {
    why = unread;
    return false;
  }

  // The backup job: numbered by the time its catalogue was written, never the restore's own.
  struct stat catalogue {};
  if (::stat((archives + "/catalogue.tsv").c_str(), &catalogue) != 0) {
    why = "the catalogue of " + archives + " cannot be read: " + std::strerror(errno);
    return false;
  }
  long long backupJobId = static_cast<long long>(catalogue.st_mtim.tv_sec);
  if (backupJobId <= 0) backupJobId = 1;
  if (backupJobId == restoreJobId) ++backupJobId;
  const std::string client = KYPI_Focus::getFocusClientName(true);
  // The job manager runs on the central server: here the client itself.
  setIfUnset("Base", "sCSHOSTNAME", client);

  // The configuration only in its downloaded form: the catalogue of the backup job holds it.
  const std::string downloaded = archives + "/" + kKyDownloadedConfigName;
  struct stat form {};
  const bool download = !configItem && ::lstat(downloaded.c_str(), &form) == 0;
  if (download) {
    const std::string catalogueRoot = workDir + "/catalogue";
    const std::string folder =
        catalogueRoot + "/" + std::to_string(backupJobId) + "/BlockLevelCatalog";
    if (!privateFolder(folder, why) ||
        !copyFile(downloaded, folder + "/" + kKyDownloadedConfigName, why)) {
      return false;
    }
    setIfUnset("BlockLevelCatalog", "sCatalogDirectory", catalogueRoot);
  }

  Prx::VolumeLevelSnapJobInfo list;
  if (download) list.setint64(1, 1, 0);
  list.setint64(2, 2, 1);  // the subclient
  list.setint64(3, 3, 0);  // the results of the restore job sit in its folder 0
  list.setstring(4, 4, client);
  Prx::SnapJobDetails job;
  job.setint64(1, 1, backupJobId);
  job.setint64(3, 3, backupJobId);
  list.addlistobject(5, 8, job);
  JobManager::BlockLvlBkpJob backup;
  backup.setint64(1, 1, static_cast<int64_t>(names.size()));
  backup.setint64(3, 3, 1);
  long long number = 0;
  for (const std::string& name : names) {
    const VolumeFacts& volume = facts[name];
    if (!volume.sized || !volume.agreed) {
      // No list then: the session's reading of the archive says what is wrong with it.
      note = "the extents of the volume " + name +
             (volume.sized ? std::string(" do not agree on its size")
                           : std::string(" cannot be read where the catalogue puts them")) +
             ": no snapshot list is sent, the destination's size is checked when the volume is "
             "opened";
      return true;
    }
    Prx::VolumeSizeInfo size;
    size.setstring(1, 1, name);
    size.setint64(5, 5, static_cast<int64_t>(volume.bytes));
    size.setint64(6, 6, ++number);
    list.addlistobject(6, 9, size);
    JobManager::BlockLvlVolumeInfo info;
    info.setstring(1, 1, name);
    info.setint64(6, 6, static_cast<int64_t>(volume.bytes));
    info.setint64(7, 7, static_cast<int64_t>(volume.extents));
    info.setint64(10, 10, 1);
    backup.addlistobject(13, 19, info);
  }
  list.setint64(15, 15, 1);  // the index of the backup is of the second version
  JobManager::BkpJobDetailsXml details;
  details.setobject(16, 16, backup);
  std::string listText, detailsText;
  list.serialize(listText);
  details.serialize(detailsText);
  KYBkpJobClient backupClient;
  if (backupClient.init(client.c_str(), static_cast<unsigned long long>(backupJobId), 1, 4, false,
                        nullptr) != 1 ||
      backupClient.setXmlBlob(detailsText, 0) != 1) {
    why = "the record of the backup job " + std::to_string(backupJobId) +
          " cannot be stored at the job manager";
    return false;
  }

  std::string options = "SnapJobList=" + KyReservedOptionValue(listText);
  if (node.on) {
    // Each destination is its own raw device: "destination,device|" per volume.
    std::string mapping;
    for (const KyRestoreSource& source : plan.sources) {
      mapping += source.destination + "," + source.destination + "|";
    }
    options += ";DistributedRestore=1;DistributedVLRBackupCopyRestore=1";
    options += ";BackupCopyRawDeviceNameMapping=" + KyReservedOptionValue(mapping);
    options += ";BlockDeviceConfigFile=" + KyReservedOptionValue(node.configFile);
  }
  reserved = reserved.empty() ? options : reserved + ";" + options;
  return true;
}
