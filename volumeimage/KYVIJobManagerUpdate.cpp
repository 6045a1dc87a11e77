// The job-manager restore update: which block-level volumes this restore job writes.
//
// The member form walks the factory's destination map and keeps, in "RestoreMetaInfoUpd.kyf" in
// the restore job's results directory, the volumes already reported, so that a restarted job
// reports each volume once. The exported form walks the process-wide map of the exported entry
// points, logs through their event sink and keeps no hook file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

#include "KYVIExports.h"
#include "KYVIVolumeUnixFactory.h"
#include "archive/StoreResults.h"
#include "events/EvEvent.h"
#include "fs/TempFsUTF.h"
#include "jobs/JobManager.h"
#include "jobs/KYJobClient.h"
#include "msgfw/CNMessageBase.h"
#include "options/CExtendedOptions.h"
#include "settings/ApplicationId.h"
#include "settings/KYPlatformInfo.h"

namespace {

const char* const kHookFileName = "RestoreMetaInfoUpd.kyf";

// Where the lines of one update go.
struct UpdateLog {
  EvEvent* sink;     // event sink with the debug channel
  const char* name;  // function name of the lines
};

// The hook-file path in `directory`, "" when there is no directory.
std::string hookFilePath(const std::string& directory) {
  if (directory.empty()) return std::string();
  return directory + (directory.back() == '/' ? "" : "/") + kHookFileName;
}

// Volume names are compared by their lookup key on both sides ("dev/sdb1/" is /dev/sdb1).
std::string volumeKey(const std::string& name) {
  return KYVIVolumeUnixFactory::convertRawPathToIndexPath(name.c_str());
}

// The common steps 2 to 15: parse the list, fetch the backup's details, build and store the
// restore's details. `reported` holds the names reported before and receives the new ones.
bool updateRestoreJob(const UpdateLog& log, const std::string& snapJobList, long long restoreJobId,
                      const std::map<std::string, std::string>& destMap,
                      std::set<std::string>& reported, const std::string& hookFile) {
  EvEvent& ev = *log.sink;
  Prx::VolumeLevelSnapJobInfo snapInfo;
  int rc = snapInfo.unserialize(snapJobList);
  if (rc != 0) {
    ev.Debug(log.name, "Failed to unserialize SnapJobInfo from[%s], error=%d", snapJobList.c_str(),
             rc);
    return false;
  }
  const long long ostrelId = snapInfo.getint64(3);
  const long long subclientId = snapInfo.getint64(2);

  long long backupJobId = 0;
  for (const auto& job : snapInfo.getlistobject(8)) {
    if (job->getint64(1) > backupJobId) backupJobId = job->getint64(1);
  }
  std::map<std::string, uint32_t> snapVolumeNumbers;
  for (const auto& volume : snapInfo.getlistobject(9)) {
    snapVolumeNumbers[volumeKey(volume->getstring(1))] = static_cast<uint32_t>(volume->getint64(6));
  }

  if (!hookFile.empty() && ::access(hookFile.c_str(), F_OK) == 0) {
    ev.Debug(log.name, "JM restore job metainfo hook file[%s] exists; restarted job",
             hookFile.c_str());
    std::ifstream in(hookFile);
    std::string line;
    while (in.good() && std::getline(in, line)) {
      if (line.empty()) continue;
      ev.Debug(log.name, "Read file entry[%s]", line.c_str());
      reported.insert(volumeKey(line));
    }
  }
  std::set<std::string> wanted;
  for (const auto& pair : destMap) wanted.insert(volumeKey(pair.first));

  char host[1024] = {};
  if (!KYPlatformInfo().getHelvaneBVHostName(host, 1023)) {
    ev.Debug(log.name, "failed to get BV hostname");
    return false;
  }
  ev.Debug(log.name, "Initializing jobclient with BV hostname[%s] backup job[%lld]", host,
           backupJobId);

  KYBkpJobClient backupClient;
  if (backupClient.init(host, static_cast<unsigned long long>(backupJobId), 1, 4, false, nullptr) !=
      1) {
    ev.Debug(log.name, "failed to initialize backup jobClient");
    return false;
  }
  backupClient.setJobID(static_cast<unsigned long long>(backupJobId));
  std::string backupBlob;
  if (backupClient.getXmlBlob(backupBlob, static_cast<unsigned int>(ostrelId)) != 1 ||
      backupBlob.empty()) {
    ev.Debug(log.name, "failed to retrieve XML blob for Snap backup job [%lld]", backupJobId);
    return false;
  }
  ev.Debug(log.name, "Backup xml blob[%s] retrieved for job[%lld]", backupBlob.c_str(),
           backupJobId);

  JobManager::BkpJobDetailsXml backupDetails;
  if (backupDetails.unserialize(backupBlob) != 0) {
    ev.Debug(log.name, "failed to unserialize xml [%s]", backupBlob.c_str());
    return false;
  }
  if (backupDetails.isSet(16) != 1 || !backupDetails.getobject(16)) {
    ev.Debug(log.name, "Block level backup job details are not present in input XML!");
    return false;
  }
  std::shared_ptr<CNMessageBase> backupJob = backupDetails.getobject(16);

  JobManager::RstJobDetailsXml restoreDetails;
  JobManager::BlockLvlBkpJob restoreJob;
  std::vector<std::shared_ptr<CNMessageBase>> entries;
  JobManager::RegisterSubsystem();
  unsigned long appType = 0;
  ApplicationId(static_cast<unsigned long>(ostrelId), static_cast<unsigned long>(subclientId))
      .getAppType(appType, nullptr);

  restoreJob.setint64(1, 1, static_cast<int64_t>(static_cast<int32_t>(destMap.size())));
  for (const auto& volume : backupJob->getlistobject(19)) {
    const std::string name = volume->getstring(1);
    const std::string key = volumeKey(name);
    if (wanted.count(key) == 0 || reported.count(key) != 0) continue;
    reported.insert(key);
    auto entry = std::make_shared<JobManager::BlockLvlVolumeInfo>();
    entry->setstring(1, 1, name);
    auto snap = snapVolumeNumbers.find(key);
    entry->setint64(2, 5, snap == snapVolumeNumbers.end() ? 0 : snap->second);
    entry->setint64(3, 6, volume->getint64(6));
    entry->setint64(4, 7, volume->getint64(7));
    entry->setint64(7, 10, volume->getint64(10) != 0 ? 1 : 0);
    entries.push_back(entry);
  }
  restoreJob.setlistobject(13, 19, entries);
  restoreJob.setint64(3, 3, backupJob->getint64(3) != 0 ? 1 : 0);
  restoreDetails.setint64(1, 1, 2);
  restoreDetails.setint64(2, 2, static_cast<int32_t>(appType));
  restoreDetails.setobject(7, 7, restoreJob);

  std::string text;
  if (restoreDetails.serialize(text, false) != 0) {
    ev.Debug(log.name, "failed to serialize restore job details");
    return false;
  }
  ev.Debug(log.name, "Updating JM with xmlblob[%s]", text.c_str());

  KYRstJobClient restoreClient;
  if (restoreClient.init(host, static_cast<unsigned long long>(restoreJobId), 4, false, nullptr) !=
      1) {
    ev.Debug(log.name, "unable to initialize restore job object");
    return false;
  }
  if (restoreClient.setXmlBlob(text, 0) != 1) {
    ev.Debug(log.name, "failed to set restore job xml blob [%s]", text.c_str());
    return false;
  }
  if (restoreClient.updateInfo(false, nullptr) != 1) {
    ev.Debug(log.name, "failed to update setXmlBlob");
    return false;
  }
  return true;
}

}  // namespace

bool KYVIVolumeUnixFactory::UpdateJMRstXml(std::string reservedOptions, long long jobId) {
  const UpdateLog log{sink(), "KYVIVolumeUnixFactory::UpdateJMRstXml"};
  const std::string snapJobList = CExtendedOptions(reservedOptions).getOption("SnapJobList");
  if (snapJobList.empty()) {
    log.sink->Error(log.name, "Extended option SnapJobList not found in XML={%s}",
                    reservedOptions.c_str());
    return false;
  }
  // The results directory needs the Ostrel id of the list; a list that does not parse fails in
  // the common steps with its own message.
  Prx::VolumeLevelSnapJobInfo peek;
  std::string directory;
  if (peek.unserialize(snapJobList) == 0) {
    directory = StoreResults(static_cast<unsigned int>(peek.getint64(3)), jobId, true, nullptr)
                    .getDirectory();
  }
  const std::string hookFile = hookFilePath(directory);
  std::set<std::string> reported;
  if (!updateRestoreJob(log, snapJobList, jobId, m_destMap, reported, hookFile)) return false;

  if (!hookFile.empty()) {
    const std::string temporary = hookFile + ".tmp";
    // A fresh file in the job's own results folder; an existing link there is not followed.
    ::unlink(temporary.c_str());
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      std::ofstream out(temporary, std::ios::out | std::ios::trunc);
      if (out.good()) {
        for (const std::string& name : reported) {
          log.sink->Debug(log.name, "Writing volume entry[%s]", name.c_str());
          out << name << "\n";
        }
        out.close();
        if (rename_utf(temporary.c_str(), hookFile.c_str()) != 0) {
          log.sink->Debug(log.name, "Failed to rename [%s=>%s], error[%s]", temporary.c_str(),
                          hookFile.c_str(), std::strerror(errno));
        }
      }
    }
  }
  return true;
}

bool UpdateJMRstXml(std::string snapJobList, long long restoreJobId) {
  if (_event == nullptr) kyviReplaceEventSink();
  const UpdateLog log{_event, "UpdateJMRstXml"};
  if (snapJobList.empty()) {
    log.sink->Error(log.name, "Extended option SnapJobList not found in XML={%s}",
                    snapJobList.c_str());
    return false;
  }
  std::set<std::string> reported;
  return updateRestoreJob(log, snapJobList, restoreJobId, m_mapDestPaths, reported, std::string());
}
