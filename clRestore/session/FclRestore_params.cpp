// Set parameters: the destination, the options word and everything the session prepares before
// the source paths arrive (share mount, prevent-overwrite check, restore-user check, source-path
// table, Solr, results file, archive compatibility options, silo test and the job's restore
// options).
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/shared_ptr.hpp>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "FSRMessageTypes.h"
#include "FSRRecords.h"
#include "FclIdentity.h"
#include "FclRestore.h"
#include "FclRestoreCodes.h"
#include "FclRestoreUNIX.h"
#include "FsRestoreArchive.h"
#include "StaticUtils.h"
#include "appsvc/CSolrIndexApi.h"
#include "appsvc/FileShareAutoMount.h"
#include "appsvc/GoogleCloudSpannerInstance.h"
#include "appsvc/KYVSAgentlessRestoreToVM.h"
#include "appsvc/KyPluginLoader.h"
#include "appsvc/TMMsgJobOption.h"
#include "archive/StoreResults.h"
#include "events/EvEvent.h"
#include "foundation/CZuError.h"
#include "foundation/KyIds.h"
#include "hsm/QXHSM.h"
#include "jobs/KYJobClient.h"
#include "log/EvDebug.h"
#include "log/LogWriter.h"
#include "options/EvTask.h"
#include "options/KyNumberText.h"
#include "options/SchedularInterfaceNet.h"
#include "settings/ApplicationId.h"
#include "settings/KYClient.h"
#include "settings/KYPlatformInfo.h"

namespace {

// Archive compatibility options.
constexpr unsigned long long kCompatSynthFull = 0x2;
// These bits go into the one word that is handed to m_archive->setOptions() below. Each has a bit
// of its own, so they combine with OR: a synthetic full that restores only ACLs gives 0x2 | 0x80 =
// 0x82.
constexpr unsigned long long kCompatNoResults = 0x4;
constexpr unsigned long long kCompatNoRawDeviceData = 0x10;
constexpr unsigned long long kCompatAclOnly = 0x80;

// Pending causes and events.
constexpr unsigned int kPcSpanner = 0x13000359;

// Job option of the share mount options; task option of the silo test.
constexpr unsigned int kJobOptionShareMountOptions = 0x40C24F9B;
constexpr int kTaskOptionSiloNumber = 63;

constexpr unsigned long long kAppTypeCloudApps = 134;
constexpr long long kCloudAppSalesforce = 3;

const char* const kSection = "FileSystemAgent";

// The restore user's access to the destination, answered for the real ids (the caller set them
// to the restore user's): true when the deepest existing ancestor of `path` cannot be written.
bool destinationAccessDenied(const char* path) {
  return StaticUtils::isAccessDenied(const_cast<char*>(path));
}

}  // namespace

// The copy comes from malloc, so the owner releases it with free, not delete. The block has 20
// bytes more than the text's length: "abc" asks for 23 bytes and fills 4 of them, the terminator
// included. A null result means either null input or no memory, so a caller that must tell the two
// apart has to test its own argument.
char* myStrdup(const char* text) {
  if (!text) return nullptr;
  const std::size_t length = std::strlen(text);
  char* copy = static_cast<char*>(std::malloc(length + 20));
  if (!copy) {
    KY_LOG_ERROR(0, "not enough memory for %d bytes", static_cast<int>(length));
    return nullptr;
  }
  std::memcpy(copy, text, length + 1);
  return copy;
}

// The steps run in a fixed order because later ones read what earlier ones settle: the destination
// is trimmed and mounted before anything opens it. True comes only from the very end. False tells
// the caller that preparation stopped, not how: some exits go through fatal(), others return
// straight after logging or recording the failure, and whatever earlier steps set stays set.
bool FclRestore::OnMsgSetParams(FSRSetParams* params) {
  const unsigned long long job = logJobId();
  if (!params) return false;
  // The session's own record is made on the first call and kept, so a repeated message updates the
  // same object instead of replacing it.
  if (!m_setParams) m_setParams = new FSRSetParams();
  // Gives back false so that a failing step can end the whole call with "return fatal()". It
  // records no reason; a step that has one must record it before calling this.
  auto fatal = [this]() {
    terminateOnFatalError();
    m_jobFailed = 1;
    return false;
  };
  // The job's failure with its pending cause and the cause's arguments; the caller replies
  // and stops the job itself.
  auto recordFailure = [this](const char* reason, unsigned int cause,
                              const std::vector<std::string>& args) {
    if (m_jobClientReady && m_rstJobClient) {
      // The arguments are streamed into the job client before failJob names the cause they belong
      // to, and in list order, so the order in the caller's braces matters.
      for (const std::string& arg : args) *m_rstJobClient << arg;
    }
    failJob(reason, cause, JobStop::ByCaller);
  };
  const char* destMachine = (m_initData && m_initData->destMachine) ? m_initData->destMachine : "";
  // A copy of the destination that cannot be made ends the job as an allocation failure.
  auto noMemory = [&]() {
    if (m_event) m_event->CriticalEvent(kErrAllocation, job);
    KY_LOG_ERROR(job, "Could not alloc memory for the destination path");
    recordFailure("Restore: Insufficient memory for process execution.", kErrAllocation, {});
    return fatal();
  };

  // 1. and 2.
  m_setParams->options |= params->options;
  m_setParams->numSrcPaths = params->numSrcPaths;
  // This is the merged word, not the one that just arrived. Options are OR-ed into the record, so
  // a later message can add a bit but never clear one: 0x1 followed by 0x4 leaves 0x5. The path
  // count, in contrast, is simply replaced.
  const unsigned long long options = m_setParams->options;
  // Kept exactly as sent, blanks included, for the log, the Gluster check and the message text. A
  // null destination becomes an empty string here, so the code below can read it without a test.
  const char* arrived = params->destination ? params->destination : "";
  KY_LOG(0, job, "Options=%lx, numSrcPaths=%lu, destDir='%s'",
         static_cast<unsigned long>(params->options),
         static_cast<unsigned long>(params->numSrcPaths), arrived);

  // 3. The session's destination: without the leading blanks.
  const char* trimmed = arrived;
  while (*trimmed == ' ') ++trimmed;
  // The copy held from an earlier message is released first. It has to stay a malloc-family block,
  // since each replacement in this method pairs free with strdup.
  std::free(m_setParams->destination);
  m_setParams->destination = strdup(trimmed);
  // Without its copy the job would run as if no destination had been given: in place.
  if (!m_setParams->destination) return noMemory();
  // Entry 0 is provisional. Step 12 overwrites it with the text used in messages, and a Spanner
  // restore later puts its staging path there.
  m_destPathsById[0] = trimmed;

  // 4. and 5. A destination share is mounted and the destination becomes its mounted location.
  m_internal->SetAutoMountDestShare(m_setParams);
  // The manager is created on this wider test; the destination itself is mounted only if the
  // narrower test inside also holds. A manager that cannot be created ends the job in both cases.
  if (ShouldAutoMountAnyShare()) {
    CZuError error = m_internal->CreateAutoMountMgr(
        m_initData ? m_initData->ostrelNumber : 0, m_initData ? m_initData->appNumber : 0,
        getJobID(), FileShareAutoMount::getMountFolder());
    if (error.IsError()) {
      const std::string text = " [" + std::string(error.AsString(2).c_str()) + "]";
      KY_LOG_ERROR(job, "%s", text.c_str());
      if (m_rstJobClient) {
        *m_rstJobClient << text;
        m_rstJobClient->setPendingCauseAndEvent(kErrAutoMountManager, 9, nullptr, false, 300);
      }
      return fatal();
    }
    if (ShouldAutoMountDestShare()) {
      std::string mounted;
      // Mounting, converting to scan format and translating to the mounted path share one error
      // variable. The first failure skips the remaining steps and falls through to the common
      // failure block, so `mounted` is used only when all three succeeded.
      error = m_internal->MountShares(nullptr, 0, m_setParams->destination, m_rstJobClient);
      if (!error.IsError()) {
        std::string scan;
        error = FileShareAutoMount::convertMountToScanFormat(m_setParams->destination, scan);
        if (!error.IsError()) {
          FileShareAutoMountManager* manager = GetAutoMountManager();
          // A missing manager is turned into an ordinary error, so it takes the same failure path
          // as a translation that went wrong instead of being dereferenced.
          error = manager ? manager->translatePath(scan, mounted)
                          : CZuError(-1627, KY_CODE_LOCATION, "Failed to get AutoMountManager");
        }
        if (error.IsError()) {
          KY_LOG_ERROR(job,
                       "Successfully Mounted destDir [%s] but failed to retrieve mounted location. "
                       "Error=[%s].",
                       m_setParams->destination, error.AsString(2).c_str());
        }
      }
      if (error.IsError()) {
        const std::string text = " [Destination] [" + std::string(error.AsString(2).c_str()) + "]";
        KY_LOG_ERROR(job, "%s", text.c_str());
        if (m_rstJobClient) {
          *m_rstJobClient << text;
          m_rstJobClient->setPendingCauseAndEvent(kErrShareNotMounted, 9, nullptr, false, 300);
        }
        return fatal();
      }
      // This is the last point at which the record still holds the share's own path. Right after
      // it the buffer is freed and the mounted location takes its place, which is what the checks
      // below then examine.
      m_internal->SetDestDirOrig(m_setParams->destination);
      std::free(m_setParams->destination);
      m_setParams->destination = strdup(mounted.c_str());
      if (!m_setParams->destination) return noMemory();
      KY_LOG(0, job, "Automounted destDir='%s'", m_setParams->destination);
    }
  }
  // A borrowed pointer into the session record, taken after the mount may have replaced the
  // buffer. It is valid only until that buffer is freed again, which the Spanner step does.
  const char* destination = m_setParams->destination ? m_setParams->destination : "";

  // 6. to 9.
  m_internal->CheckIfDestinationIsGluster(arrived);
  if (options & kOptIndexReconstruction) {
    // Not final: if the synthetic full option is set as well, step 17 decides this field again and
    // may turn it back to 1.
    m_failOnSeekFailure = 0;
    KY_LOG(0, job,
           "Index reconstruction option set, restore would continue if seek failures happen.");
  }
  // This text is for events, pending causes and destination entry 0, with one kind of separator:
  // C:\data\new becomes C:/data/new. Calls that touch the file system use `destination`, in which
  // backslashes are left alone.
  std::string messageDest(arrived);
  for (char& c : messageDest) {
    if (c == '\\') c = '/';
  }
  // Must come before the archive options are put together, because that step asks
  // IsDontRestoreData().
  m_internal->SetDontRestoreData((options & kOptAclOnly) != 0);

  // 10. Prevent-overwrite check, on the destination the session will write to.
  if ((options & kOptDestinationGiven) && !(options & (kOptNoResults | kOptSynthFull))) {
    // Placed after the mount, so that the directory being listed is the mounted one. The option
    // bits guarding this call are the same ones that guard writing the restart marker, so a job
    // that is exempt from the check through them leaves no marker either.
    if (IsPreventOverwriteFailJob(destination)) {
      if (m_event) {
        *m_event << messageDest;
        *m_event << destMachine;
        m_event->MajorEvent(kErrDestNotEmpty, job);
      }
      recordFailure("Restore: Destination directory is not empty.", kErrDestNotEmpty,
                    {messageDest, destMachine});
      sendMsgToFIR(FSR_MSG_FATAL_RESTORE_ERROR);
      return fatal();
    }
  }

  // 11. Stub support of the destination.
  if (isUnixFileSystemAppType(getAppType()) && m_hsmCtx && m_hsmCtx->getuseDriver() == 2 &&
      (options & kOptDestinationGiven)) {
    if (!m_hsmObject) m_hsmObject = m_hsmCtx->getByFileName(destination);
    if (!m_hsmObject) {
      // Not fatal: the restore goes on, and the destination simply gets no entry in
      // m_stubSupportByPath. Code that reads the map has to allow for a missing path.
      KY_LOG_ERROR(job, "Error creating DMR object for %s", destination);
    } else {
      // Only a positive answer counts as support. A result of 1 stores true, while 0 and -1 both
      // store false.
      m_stubSupportByPath[destination] = m_hsmObject->isDirectory(destination) > 0;
    }
  }

  // 12.
  m_destPathsById[0] = messageDest;

  // 13. The restore user must be able to write to the destination.
  if (m_impersonating && (options & kOptDestinationGiven)) {
    bool denied = false;
    // The access check reads the real ids: the restore user's for the check, on this thread
    // only, and the agent's again on every way out.
    KyThreadIds checking;
    // Only the real ids and the supplementary groups become the restore user's; the effective ids
    // stay the original ones. The groups have to go along, because the right to write to a
    // directory may come from a group other than the user's primary one.
    checking.rgid = uPwd.pw_gid;
    checking.egid = gid_orig;
    checking.ruid = uPwd.pw_uid;
    checking.euid = uid_orig;
    checking.withGroups = true;
    checking.groups = uGroups;
    KyScopedThreadIds identity(checking);
    const int switchError = identity.error();
    if (switchError != 0) {
      KY_LOG_ERROR(job, "error [%d] impersonating with user [%s] uid [%d] gid [%d]", switchError,
                   uName.c_str(), static_cast<int>(uPwd.pw_uid), static_cast<int>(uPwd.pw_gid));
    } else {
      denied = destinationAccessDenied(destination);
    }
    // The ids are put back by an explicit call, not left to the end of the scope, because the
    // result has to be tested. All failure reporting below therefore comes after the attempt to
    // return to the agent's ids.
    const int backError = identity.restore();
    // Either failure stops the job before `denied` is looked at: if the switch failed the check
    // never ran, and if the return failed the thread may still carry the wrong ids. When both went
    // wrong, the first error is the one logged.
    if (switchError != 0 || backError != 0) {
      KY_LOG_ERROR(job, "error [%d] impersonating to root with uid [%d] gid [%d]",
                   switchError != 0 ? switchError : backError, static_cast<int>(uid_orig),
                   static_cast<int>(gid_orig));
      if (m_jobClientReady && m_rstJobClient) *m_rstJobClient << 9;
      failJob("Restore: Error impersonating as user. ", kErrImpersonate, JobStop::ByCaller);
      return false;
    }
    if (denied) {
      KY_LOG_ERROR(job, "restore user does not have privileges to dest path [%s]", destination);
      if (m_event) {
        *m_event << destination;
        *m_event << destMachine;
        m_event->MajorEvent(kErrNoPrivileges, job);
      }
      recordFailure("Restore: Insufficient privileges to restore to path.", kErrNoPrivileges,
                    {destination, destMachine});
      return fatal();
    }
  }

  // 14. The source-path table. A count the factory's int cannot hold is refused like a table that
  // cannot be allocated.
  if (params->numSrcPaths != 0) {
    FSRSrcPath* table = nullptr;
    if (params->numSrcPaths <= static_cast<unsigned long long>(INT_MAX)) {
      // calloc rather than malloc: the entries start as zero bytes until the source paths fill
      // them in, and it returns null if count times entry size overflows.
      table = static_cast<FSRSrcPath*>(
          std::calloc(static_cast<std::size_t>(params->numSrcPaths), sizeof(FSRSrcPath)));
    }
    if (!table) {
      // The record keeps the count of the table the session still holds, not the refused one:
      // finalize hands both to the share unmount.
      m_setParams->numSrcPaths = heldSrcPathCount();
      if (m_event) m_event->CriticalEvent(kErrAllocation, job);
      KY_LOG_ERROR(job, "Could not alloc memory for restore pathnames");
      recordFailure("Restore: Insufficient memory for process execution.", kErrAllocation, {});
      return false;
    }
    // The owner and the plain pointer describe the same memory, so they must change together. The
    // table is released through m_srcPathsOwned; m_srcPaths must never be freed on its own.
    m_srcPathsOwned.reset(table, static_cast<std::size_t>(params->numSrcPaths));
    m_srcPaths = table;
  }

  // 15. Solr index restores.
  if (IsSolrCloudRestore() || IsSolrDBRestore()) {
    CZuError error = InitializeSolrRestore();
    if (error.IsError()) {
      KY_LOG_ERROR(job, "Failed to initialize solr db restore, Error [%s]",
                   error.AsString().c_str());
      terminateOnFatalError();
      return false;
    }
    KY_LOG(0, job, "InitializeSolrRestore successful");
  }

  // 16. Results store and results file.
  if (!m_storeResults && !(options & (kOptNoResults | kOptSynthFull))) {
    // With nothrow, a failed allocation of the object gives null and is reported as a job failure
    // with its own cause, where plain new would throw past that handling. A store that already
    // exists is kept, and its results file is not opened again.
    m_storeResults = new (std::nothrow)
        StoreResults(static_cast<unsigned int>(m_initData ? m_initData->ostrelNumber : 0),
                     getJobID(), true, nullptr);
    if (!m_storeResults) {
      if (m_event) m_event->CriticalEvent(kErrAllocation, job);
      KY_LOG_ERROR(job, "Could not alloc memory for StoreResults object");
      recordFailure("Restore: Insufficient memory for process execution.", kErrAllocation, {});
      return false;
    }
    openResultsFile();
  }

  // 17. and 18. Archive compatibility options.
  if (!m_archive) {
    KY_LOG_ERROR(job, "_archive object is not allocated in OnMsgSetParams");
    return false;
  }
  // The bits are gathered here and given to the archive in a single call, after every condition
  // has been looked at.
  unsigned long long compatibility = 0;
  if (options & kOptSynthFull) {
    compatibility |= kCompatSynthFull;
    // A synthetic full always sets the seek-failure field itself, one way or the other, whatever
    // it held before. Failing on a seek error is the result unless this setting says otherwise.
    if (ignoreSynthFullErrors()) {
      m_failOnSeekFailure = 0;
      KY_LOG(0, job, "Synthetic full will ignore any seek failures that might occur");
    } else {
      m_failOnSeekFailure = 1;
      KY_LOG(0, job, "Synthetic full will fail if any seek failures occur");
    }
  }
  if (options & kOptNoResults) compatibility |= kCompatNoResults;
  if (restoreDataInRawDev == 0) {
    KY_LOG(2, job, "Setting the compatibilityOptions - SEND_NO_RAW_DEVICE_DATA");
    compatibility |= kCompatNoRawDeviceData;
  }
  if (IsDontRestoreData()) {
    if (m_event) {
      m_event->Debug(__PRETTY_FUNCTION__,
                     "Setting the compatibilityOptions - ACL_ONLY_RESTORE_FOR_FS ");
    }
    compatibility |= kCompatAclOnly;
  }
  m_archive->setOptions(compatibility);

  // 19. Silo test.
  if (!(options & (kOptNoResults | kOptSynthFull))) {
    bool silo = false;
    SchedularInterfaceNet scheduler;
    // Zero means failure for this call, the reverse of getXMLOptions and getOptionString further
    // down. An unreadable option counts as "not silo", so the backup set below still gets its say.
    if (scheduler.GetTaskOptionBoolean(getJobID(), KY_TASKOPTION_RESTORE, silo,
                                       kTaskOptionSiloNumber) == 0) {
      KY_LOG(0, job,
             "Failed to get the option string from the DB to check whether the restore is SILO "
             "or not");
      silo = false;
    }
    if (silo) {
      // A set option settles the question. The client and backup set lookups are skipped, and
      // m_personalWorkstation keeps the value it had.
      m_siloJob = true;
      KY_LOG(0, job, "Restore is SILO");
    } else {
      const unsigned long ostrel =
          m_initData ? static_cast<unsigned long>(m_initData->ostrelNumber) : 0;
      const unsigned long appNumber =
          m_initData ? static_cast<unsigned long>(m_initData->appNumber) : 0;
      ApplicationId application(ostrel, appNumber);
      boost::shared_ptr<KYBackupSet> backupSet = application.getBackupSet();
      boost::shared_ptr<KYClient> client = application.getClient();
      if (client) {
        bool enabled = false;
        // An error from the query is treated as "not a personal workstation". Without a client
        // object the field is not touched at all.
        if (client->isPersonalWorkstationEnabled(enabled) != 0) {
          m_personalWorkstation = false;
        } else {
          m_personalWorkstation = enabled;
          if (enabled) KY_LOG(0, job, "This is restore to personal workstation.");
        }
      }
      if (backupSet) {
        if (IsUnixFsBackupSetType(backupSet->getAppType())) {
          bool single = false;
          const int rc = backupSet->hasSingleInstanceSilo(single);
          // A failed query is only logged and leaves m_siloJob as it was. This step can set that
          // field to true but never resets it.
          if (rc != 0) {
            KY_LOG_ERROR(job, "Error [%d] returned for check hasSingleInstanceSilo.", rc);
          } else if (single) {
            m_siloJob = true;
            KY_LOG(0, job, "Restore is SILO");
          }
        }
      } else {
        KY_LOG(0, job,
               "WARNING +++++++ backupsetPtr is NULL for ostrelNumber [%ld] and appNumber [%ld].",
               static_cast<long>(ostrel), static_cast<long>(appNumber));
      }
    }
  }

  // Folder times depend on the settings alone, so a job without restore options keeps them too.
  InitializeShouldRestoreFolderTimestamp();

  // 20. The job's restore options.
  EvTask task(getJobID());
  std::string xml;
  TMMsg::JobOption jobOption;
  // The text is parsed only if it could be read, since || stops at the first failure. Everything
  // prepared above, such as the results file and the archive options, has already taken effect
  // when this returns false.
  if (task.getXMLOptions(xml) != 0 || jobOption.unserialize(xml) != 0) return false;
  std::shared_ptr<CNMessageBase> restoreOptions =
      jobOption.getobject(TMMsg::JobOption::kRestoreOptions);
  if (!restoreOptions) return false;

  std::string mountOptions;
  if (task.getOptionString(kJobOptionShareMountOptions, mountOptions) != 0) {
    KY_LOG(0, job, "FILERSTOPTION_SHARE_MOUNT_OPTIONS not set");
  } else {
    // Mount options carry the share's credentials: only their masked form is logged.
    KY_LOG(0, job, "MountOptions=[%s]", FileShareAutoMount::maskMountOptions(mountOptions).c_str());
    m_internal->SetAutoMountOptions(mountOptions);
  }

  // An explicit destination type wins. Only without one does a cloud restore type of 3 lead to
  // type 134, and if neither applies, nothing is set here.
  if (restoreOptions->isSet(TMMsg::RestoreOptions::kDestAppType)) {
    m_internal->setDestAppType(
        static_cast<uint32_t>(restoreOptions->getint64(TMMsg::RestoreOptions::kDestAppType)));
  } else if (restoreOptions->isSet(TMMsg::RestoreOptions::kCloudAppRestoreType) &&
             restoreOptions->getint64(TMMsg::RestoreOptions::kCloudAppRestoreType) ==
                 kCloudAppSalesforce) {
    m_internal->setDestAppType(kAppTypeCloudApps);
    KY_LOG(7, job, "Set destination apptype to CLOUD_APPS for Salesforce restore");
  }

  if (restoreOptions->getint64(TMMsg::RestoreOptions::kRestoreToVM) != 0) {
    // Known before the plug-in is looked for: without it no file may end as restored.
    m_internal->SetRestoreToVMRequested(true);
    // 20.3. The restore-to-VM plug-in, from the library's own directory only.
    static void* pluginHandle = nullptr;
    // The handle is static, so all sessions in the process share one loaded plug-in, and this
    // method never closes it: its code must stay mapped while objects created from it exist. A
    // failed load leaves the handle null, so the next request tries again.
    if (!pluginHandle) {
      std::string why;
      pluginHandle = kyOpenPluginBesideLibrary(KY_VSAGENTLESS_PLUGIN, &why);
      if (!pluginHandle) {
        KY_LOG_ERROR(job, "libKYVSAgentless.so is not installed.");
        KY_LOG(2, job, "Plug-in directory [%s]: %s", kyPluginDirectory().c_str(), why.c_str());
        return false;
      }
    }
    auto create = reinterpret_cast<KYCreateVSAgentlessRestoreToVMObject_t>(
        dlsym(pluginHandle, KY_VSAGENTLESS_ENTRY));
    if (!create) {
      KY_LOG_ERROR(job,
                   "Can't get CreateVSAgentlessRestoreToVMObject address from "
                   "libKYVSAgentless.so.");
      return false;
    }
    // The plug-in writes the new object's address straight into the session's slot, so this
    // function holds no ownership and must not delete it. A slot that is still null after the call
    // is how a failed creation shows.
    void** slot = m_internal->GetRestoreToVMSlot();
    create(slot);
    auto* vm = static_cast<KYVSAgentlessRestoreToVM*>(*slot);
    if (!vm) {
      KY_LOG_ERROR(job, "Can't create VSAgentlessRestoreToVM object from libKYVSAgentless.so.");
      return false;
    }
    if (!vm->initialize(m_initData, m_initDataVer2, m_setParams, m_rstJobClient, m_jobCtrlClient,
                        m_clientHostName ? m_clientHostName : "")) {
      KY_LOG_ERROR(job, "Can't initialize VSAAgentlessRestoreToVM.");
      terminateOnFatalError();
      return false;
    }
    if (!vm->configure(*restoreOptions)) {
      terminateOnFatalError();
      return false;
    }
    // Set once the object is initialized and configured, but before its folders are made. If
    // making them fails, the object still counts as set up, which is a different state from merely
    // requested.
    m_internal->SetRestoreToVMSetUp(true);
    if (!vm->createDestinationAndStagingFolders()) {
      KY_LOG_ERROR(job,
                   "Can't create destination and staging folders for VSA agentless RestoreToVM.");
      terminateOnFatalError();
      return false;
    }
  }

  if (IsSpannerInstance()) {
    // 20.4. The Spanner staging path becomes the destination.
    KY_LOG(0, job, "This is a spanner instance , will restore the files to staging path");
    const unsigned long long instanceNumber = static_cast<unsigned long long>(
        restoreOptions->getint64(TMMsg::RestoreOptions::kSpannerInstance));
    boost::shared_ptr<GoogleCloudSpannerInstance> instance(
        new (std::nothrow) GoogleCloudSpannerInstance(instanceNumber));
    // Both ways of failing, no instance object and no staging path, leave their text here, so one
    // block below can report them. An empty string means success.
    std::string failure;
    std::string staging;
    if (!instance) {
      failure = "Failed to initialize ptrCloudSpannerInstance";
    } else {
      const int rc = instance->getCloudStagingPath(staging);
      // An empty path is refused even when the return code is 0; otherwise the path built below
      // would start at the root, as in "/restore_42".
      if (rc != 0 || staging.empty()) {
        char text[128];
        std::snprintf(text, sizeof text,
                      "Couldn't fetch staging path for Spanner, retCode : [ %d ]", rc);
        failure = text;
      }
    }
    if (!failure.empty()) {
      KY_LOG_ERROR(job, "%s", failure.c_str());
      if (m_rstJobClient) {
        *m_rstJobClient << failure;
        m_rstJobClient->setPendingCause(kPcSpanner, nullptr, false, 300);
      }
      return fatal();
    }
    // One trailing slash is dropped before the job's folder is appended: "/stage/" and job 42 give
    // "/stage/restore_42".
    if (staging.size() > 1 && staging.back() == '/') staging.pop_back();
    char path[2048];
    std::snprintf(path, sizeof path, "%s/restore_%lld", staging.c_str(),
                  static_cast<long long>(getJobID()));
    m_destPathsById[0] = path;
    // The record has to follow entry 0, so that both name the staging folder. The local
    // `destination` pointed into this buffer and must not be used from here on.
    std::free(m_setParams->destination);
    m_setParams->destination = strdup(path);
    if (!m_setParams->destination) return noMemory();
    KY_LOG(0, job, "Set destination path for spanner : %s", path);
  }

  // 20.5. Sparse restore, before the factory takes its copy of the options.
  std::string sparse;
  KYPlatformInfo settings;
  // Only the first character is tested, in either case: "y", "Yes" and "YES" turn sparse files on,
  // while "1" and "true" do not. A setting that is absent or empty leaves the options alone.
  if (settings.getString(kSection, "isRestoreAsSparseFile", sparse) && !sparse.empty() &&
      (sparse[0] == 'y' || sparse[0] == 'Y')) {
    KY_LOG(0, job,
           "Registry key isRestoreAsSparseFile set to 'y'. Files will be recovered sparse when "
           "possible.");
    // The bit goes into the session record only; the local `options` was copied earlier and does
    // not show it.
    m_setParams->options |= kOptSparse;
  }
  return true;
}

// Success means that nothing went wrong, not that an index object exists: a job that is neither
// kind of Solr restore also gets it. The cloud case is tested first and returns by itself, so a
// job for which both tests hold is handled as cloud.
CZuError FclRestore::InitializeSolrRestore() {
  const unsigned long long job = logJobId();
  // An object already stored is reused, which makes a repeated call harmless and keeps the first
  // connection's settings.
  if (GetSolrIndexDB()) return CZuError::Success();
  if (IsSolrCloudRestore()) {
    const unsigned long long clientId = GetSolrCloudClientID();
    KY_LOG(1, job, "Solr DB clientID = [%lu]", static_cast<unsigned long>(clientId));
    boost::shared_ptr<CSolrCloudApi> cloud =
        CSolrCloudApi::create(clientId, std::string(), m_jobCtrlClient, false);
    if (!cloud) return CZuError(-14, KY_CODE_LOCATION, "Failed to create Solr cloud DB object");
    cloud->SetNodeHostName((m_initData && m_initData->destMachine) ? m_initData->destMachine : "");
    // Without a results store or a directory, the collections info is not loaded, and the cloud
    // object is still stored and reported as a success.
    const std::string directory = m_storeResults ? m_storeResults->getDirectory() : std::string();
    if (!directory.empty()) {
      if (m_setParams && (m_setParams->options & kOptDestinationGiven)) {
        KY_LOG(0, job, "Not populating collections info because it is an out of place restore.");
      } else {
        // Done before the object is stored in the session. If it fails, the local pointer releases
        // the object and GetSolrIndexDB() stays empty, so a later call starts afresh.
        CZuError error = cloud->PopulateCollectionsInfo(directory);
        if (error.IsError()) {
          error.Push(KY_CODE_LOCATION, "Failed to populate collections info, error=%s",
                     error.AsString().c_str());
          return error;
        }
      }
    }
    SetSolrIndexDB(cloud);
    return CZuError::Success();
  }
  if (IsSolrDBRestore()) {
    // The destination client id is a host's text: a 64-bit number, checked whole.
    std::uint64_t clientId = 0;
    const char* idText = getDestClientId();
    // A missing or empty id is not an error: clientId stays 0 and is passed on as such. Text that
    // is present but does not parse ends the call with -14 instead of silently falling back to 0.
    if (idText && *idText) {
      const KyNumberError parsed = kyParseUInt64(idText, clientId);
      if (parsed != KyNumberError::kNone) {
        return CZuError(-14, KY_CODE_LOCATION,
                        std::string("Invalid destination client id [") + idText +
                            "]: " + kyNumberErrorText(parsed));
      }
    }
    KY_LOG(1, job, "Solr DB clientID = [%lu]", static_cast<unsigned long>(clientId));
    boost::shared_ptr<CSolrIndexApi> index =
        CSolrIndexApi::create(clientId, std::string(), std::string(), m_jobCtrlClient, false);
    if (!index) return CZuError(-14, KY_CODE_LOCATION, "Failed to create solrDB object");
    SetSolrIndexDB(index);
  }
  return CZuError::Success();
}

// Folder times are restored by default. Only a setting that can be read and equals 0 turns them
// off; an absent or unreadable one, or a value such as 2, leaves them on. Both outcomes are
// written explicitly, so the result does not depend on an earlier state.
void FclRestore::InitializeShouldRestoreFolderTimestamp() {
  long long preserve = 1;
  KYPlatformInfo settings;
  if (settings.getNumber(kSection, "nPreserveFolderTimestamp", preserve) && preserve == 0) {
    m_internal->SetTimestampRestoreEnabled(false);
    KY_LOG(0, logJobId(),
           "Folder timestamp restore is disabled as 'nPreserveFolderTimestamp' set to 0");
    return;
  }
  // Folder times are set after the items below them, once the restore ends; a volume-image
  // restore has no folders, so nothing is recorded there.
  KY_LOG(0, logJobId(), "Folder timestamp restore is enabled");
  m_internal->SetTimestampRestoreEnabled(true);
}
