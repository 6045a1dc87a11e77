// Volume snapshots of archive files: finding the snapshots a backup made and reverting the
// volumes to them.
//
// No snapshot service is installed on this machine: getVolumeSnaps finds none and
// revertVolumeSnaps fails, unless a host (or a test) installs a service with installService.
// Any thread; installService before the restore starts.
#ifndef KY_PLATFORM_APPSVC_KYSNAPCLIENTAPI_H
#define KY_PLATFORM_APPSVC_KYSNAPCLIENTAPI_H

#include <memory>

// Which snapshots to look for.
class SMVolSnapInfo {
 public:
  void setJobId(int jobId) { m_jobId = jobId; }
  void setArchFileId(unsigned long long id) { m_archFileId = id; }
  void setOstrelId(unsigned long long id) { m_ostrelId = id; }
  void setCopyParam(unsigned long long copyPrecedence) { m_copy = copyPrecedence; }
  void setRetrieveValidFlags(int flags) { m_validFlags = flags; }
  int getJobId() const { return m_jobId; }
  unsigned long long getArchFileId() const { return m_archFileId; }
  unsigned long long getOstrelId() const { return m_ostrelId; }
  unsigned long long getCopyParam() const { return m_copy; }
  int getRetrieveValidFlags() const { return m_validFlags; }

 private:
  int m_jobId = 0;                      // restore job
  unsigned long long m_archFileId = 0;  // archive file whose snapshots are wanted
  unsigned long long m_ostrelId = 0;    // domain of the archive file
  unsigned long long m_copy = 0;        // copy precedence
  int m_validFlags = 0;                 // which snapshots count as valid
};

// A snapshot service; the default (none installed) finds no snapshot.
class KYSnapService {
 public:
  virtual ~KYSnapService() = default;
  // 1 when the snapshots of the archive file are found, 0 when there are none.
  virtual int getVolumeSnaps(SMVolSnapInfo& info) = 0;
  // Non-zero when the volumes were reverted to the snapshots.
  virtual int revertVolumeSnaps(SMVolSnapInfo& info) = 0;
};

class KYSnapClientAPI {
 public:
  // 1 when the snapshots of the archive file are found, 0 otherwise.
  int getVolumeSnaps(SMVolSnapInfo& info);
  // Non-zero when the revert succeeded, 0 when it failed.
  int revertVolumeSnaps(SMVolSnapInfo& info);

  // Makes `service` the snapshot service of the process (null: none).
  static void installService(std::shared_ptr<KYSnapService> service);
};

#endif  // KY_PLATFORM_APPSVC_KYSNAPCLIENTAPI_H
