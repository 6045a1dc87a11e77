// KYVIVolumeUnixFactory: the objects factory of the volume-image restore. Every item becomes a
// volume writer whose destination is the one given for its source volume, or the source volume
// itself (an in-place restore). It also holds the source-volume to destination map that the
// destination size check and the job-manager update walk, and the two values of a multi-stream
// restore from a backup copy.
//
// Threads: built on the process thread (source-path handler); the size check and the job-manager
// update run there before any archive is opened; createRestoreObject runs on the reader thread.
// No member changes after the first item, so nothing is locked.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include "FsRestoreUnixObjectsFactory.h"

class EvEvent;
class KYVIRestoreVolume;
struct FSRSrcPath;

class KYVIVolumeUnixFactory : public FsRestoreUnixObjectsFactory {
 public:
  // Takes over `sources` like the Unix factory; `destinationsById` maps a source's index to its
  // destination (a mount point, a device path or a raw-device map key).
  KYVIVolumeUnixFactory(FSRSrcPath* sources, int count, char* destinationDir, unsigned long options,
                        const std::map<unsigned long, std::string>& destinationsById);
  ~KYVIVolumeUnixFactory() override;

  // A new, unopened volume writer for the item; the caller owns it.
  FsRestoreObject* createRestoreObject(QXFileHeader* header, unsigned long version) override;
  // Always 0: a volume restore never asks for a reboot.
  int isReboot() const override;
  // A multi-stream restore from a backup copy takes the copy's mapping and configuration file
  // and checks nothing (its master node did); any other runs DoSizeCheck.
  bool checkBeforeRestore(const RestoreStart& start) override;
  std::string checkFailureCause() const override { return m_checkFailure; }

  // The lookup key of a source volume path: leading "/" added, one trailing "/" removed.
  static std::string convertRawPathToIndexPath(const char* path);
  // Switches the factory into the multi-stream mode; always true.
  bool setDistributedBackupCopyParams(std::string rawDeviceMapping, std::string configurationFile);
  // Tells the job manager which volumes this restore writes. True when it accepted the update.
  bool UpdateJMRstXml(std::string reservedOptions, long long jobId);
  // Checks that every destination holds its source volume, updates the job manager and fetches
  // the block-device configuration file. True when all of it succeeded.
  bool DoSizeCheck(std::string reservedOptions, long long jobId);

  const std::map<std::string, std::string>& getDestinationMap() const { return m_destMap; }
  const std::string& getDeviceConfigFile() const { return m_deviceConfigFile; }
  void setDeviceConfigFile(const std::string& path) { m_deviceConfigFile = path; }
  bool isDistributed() const { return m_distributed; }

 private:
  // The factory's event sink (the Unix factory's, or one of its own when that has none).
  EvEvent* sink();

  std::unique_ptr<EvEvent> m_ownEvents;          // sink used when the Unix factory has none
  std::map<std::string, std::string> m_destMap;  // source volume key to destination
  std::set<std::string> m_sourceKeys;            // keys of every source volume of the restore
  std::string m_deviceConfigFile;                // configuration file for every new writer
  bool m_distributed;                            // multi-stream restore from a backup copy
  std::string m_rawDeviceMapping;                // mapping text of a multi-stream restore
  std::string m_checkFailure;                    // why the last DoSizeCheck failed, for the user
};
