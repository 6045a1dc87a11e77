// KyVolumeJob: what a volume job carries besides its items, as the suite's controller sends it.
//
// The init data's reserved options hold the job's snapshot list (`SnapJobList`, a
// `Prx::VolumeLevelSnapJobInfo` record): every volume of the request with its size, the backup
// job and the storage server. With it the session's factory checks every destination against
// its volume's size before anything is written ("Doing Size check"), reports the volumes to the
// job manager ("UpdateJMRstXml") and, when the archive folder carries the configuration only in
// its downloaded form (`BlockDeviceConfig.kyf.7z` beside the catalogue, no configuration item in
// the stream), downloads and unpacks it. The backup job's own record, which the job-manager
// update reads, is stored at the job manager as the backup would have left it.
//
// Any thread, one volume job at a time: it reads and writes the run's settings.
#ifndef KY_TOOLS_KYRESTORE_KYVOLUMEJOB_H
#define KY_TOOLS_KYRESTORE_KYVOLUMEJOB_H

#include <string>

#include "RestoreRequest.h"

// The downloaded form of the configuration in an archive folder.
constexpr const char* kKyDownloadedConfigName = "BlockDeviceConfig.kyf.7z";

// One of the nodes of a multi-stream restore from a backup copy: the volumes are written, but
// neither checked nor locked nor mounted back here (another node does that), and the size check
// is not run (the master node ran it).
struct KyMultiStreamNode {
  bool on = false;
  std::string configFile;  // the configuration file the master node fetched ("" none)
};

// The snap-job list of `plan` (its volumes, sizes from the extents' headers in `archives`), the
// backup job's record at the job manager, and the settings the size check and the download
// read (the central server's name; the catalogue folder below `workDir` when the archive folder
// holds the downloaded form). The reserved options are added to `reserved` (after what it
// holds). When a volume's size cannot be read from its extents (a damaged archive folder) no list
// is sent and `note` says so: the restore goes on and its reading of the archive says what is
// wrong. False with `why` when the run's own records cannot be made.
bool KyPrepareVolumeJob(const KyRestorePlan& plan, const std::string& archives,
                        const std::string& workDir, long long restoreJobId,
                        const KyMultiStreamNode& node, std::string& reserved, std::string& note,
                        std::string& why);

// A reserved-option value in the quoted form when it needs one.
std::string KyReservedOptionValue(const std::string& value);

#endif  // KY_TOOLS_KYRESTORE_KYVOLUMEJOB_H
