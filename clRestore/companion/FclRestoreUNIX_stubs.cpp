// The cross-platform stub check: whether stub items of this restore were made on a client of
// another platform, and which kind of stub that client made. Decided once, the first time the
// restore objects ask; no step fails the restore, a missing value only turns the check off.
#include <algorithm>
#include <boost/shared_ptr.hpp>
#include <iterator>
#include <string>

#include "FSRRecords.h"
#include "FclRestore.h"
#include "FclRestoreUNIX.h"
#include "foundation/CZuError.h"
#include "log/LogWriter.h"
#include "options/EvTask.h"
#include "settings/ApplicationTypeFS.h"
#include "settings/KYClient.h"
#include "settings/KYPlatformInfo.h"

namespace {

// Source stub types decided here.
constexpr int kStubWindows = 1;
constexpr int kStubCelerraCifs = 3;
constexpr int kStubNas = 4;
constexpr int kStubUnix = 6;

// Operating-system ids with their own stub kind.
constexpr int kOsNas = 16;
constexpr int kOsCelerra = 17;
constexpr int kOsBluearc = 29;
// Application type of the file-system application that holds a Celerra's CIFS path.
constexpr unsigned long kAppTypeFileSystem = 33;

// Operating-system ids of Unix clients.
bool isUnixOsId(int id) {
  static const int kSingles[] = {6,  7,  14, 15, 20, 22, 23, 25, 26, 28, 30, 33,
                                 36, 38, 40, 42, 43, 44, 47, 49, 50, 51, 52, 53,
                                 54, 57, 58, 59, 60, 61, 95, 96, 97, 98};
  if (std::find(std::begin(kSingles), std::end(kSingles), id) != std::end(kSingles)) return true;
  return (id >= 68 && id <= 83) || (id >= 85 && id <= 92) || (id >= 100 && id <= 115) ||
         (id >= 201 && id <= 207);
}

}  // namespace

void FclRestoreUNIX::InitializeCrossPlatformStubCheckParams() {
  if (m_stubCheckDecided) return;
  // Decided before any check, so that a check that asks again does not start over.
  m_stubCheckDecided = true;
  const unsigned long long job = m_owner ? m_owner->logJobId() : 0;

  unsigned long disabled = 0;
  if (KYPlatformInfo().getNumber("FileSystemAgent", "nDisableCrossPlatformStubRestoreCheck",
                                 &disabled) &&
      disabled != 0) {
    KY_LOG(0, job, "Cross platform stub check is disabled via regkey");
    m_crossPlatformStubCheck = false;
    return;
  }
  const FSRInitDataVer2* v2 = m_owner ? m_owner->getInitDataVer2() : nullptr;
  if (!v2) {
    KY_LOG(0, job, "Cross platform stub check is disabled. No restore init data v2 found");
    m_crossPlatformStubCheck = false;
    return;
  }
  unsigned long sourceId = static_cast<unsigned long>(v2->srcClientId);
  if (sourceId == 0) {
    const FSRInitData* init = m_owner->getInitData();
    if (!init) {
      m_crossPlatformStubCheck = false;
      KY_LOG(0, job, "Cross platform stub check is disabled. No restore init data found");
      return;
    }
    boost::shared_ptr<EvRstTask> task;
    if (!getRestoreTaskObject(init->jobId, task, false).IsError() && task) {
      sourceId = task->getSourceClientId();
    }
  }
  const unsigned long destId = static_cast<unsigned long>(v2->destClientId);
  if (destId == sourceId) {
    KY_LOG(0, job, "Same machine restore. Cross platform stub check will not be done");
    m_crossPlatformStubCheck = false;
    return;
  }

  int sourceOs = 0;
  int destOs = 0;
  KYClient(sourceId).getOperatingSystemId(sourceOs);
  KYClient(destId).getOperatingSystemId(destOs);
  KY_LOG(0, job, "Source Client Id=[%ld], Destination Client Id=[%lu], SrcOSID=[%d], DestOSID=[%d]",
         static_cast<long>(sourceId), destId, sourceOs, destOs);
  if (sourceOs == destOs) {
    KY_LOG(0, job,
           "Source and Destination os id %d is same. Stub conversion check will not be done",
           sourceOs);
    m_crossPlatformStubCheck = false;
    return;
  }

  if (isUnixOsId(sourceOs)) {
    KY_LOG(0, job, "Source client is Unix");
    m_sourceStubType = kStubUnix;
  } else if (sourceOs == kOsNas) {
    KY_LOG(0, job, "Source client is NAS");
    m_sourceStubType = kStubNas;
  } else if (sourceOs == kOsCelerra) {
    std::string cifsPath;
    ApplicationTypeFS(static_cast<unsigned long>(v2->srcClientId), kAppTypeFileSystem)
        .getCeleraCIFSpath(cifsPath);
    if (!cifsPath.empty()) {
      KY_LOG(0, job, "Source client is Celerra");
      m_sourceStubType = kStubCelerraCifs;
    } else {
      KY_LOG(0, job, "Source client is Celerra DMNas");
      m_sourceStubType = kStubNas;
    }
  } else if (sourceOs == kOsBluearc) {
    KY_LOG(0, job, "Source client is Bluearc");
    m_sourceStubType = kStubNas;
  } else if (KYClient(sourceId).isNASClient()) {
    KY_LOG(0, job, "Source client is NAS");
    m_sourceStubType = kStubNas;
  } else {
    KY_LOG(0, job, "Source client is Windows");
    m_sourceStubType = kStubWindows;
  }
}

bool FclRestoreUNIX::IsDoCrossPlatformStubCheck() {
  InitializeCrossPlatformStubCheckParams();
  return m_crossPlatformStubCheck && !m_dontRestoreData;
}

int FclRestoreUNIX::GetSourceStubType() {
  InitializeCrossPlatformStubCheckParams();
  return m_sourceStubType;
}
