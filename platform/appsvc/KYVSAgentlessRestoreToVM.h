// The interface of the restore-to-virtual-machine plug-in "libKYVSAgentless.so".
//
// The plug-in is not part of this system: a host that restores to virtual machines installs it
// beside the restore library. Its entry "CreateVSAgentlessRestoreToVMObject" stores a new object
// in the slot it is given (leaves it null on failure). The session uses the object through the
// first, second and seventh operations below and, per restored file, the third; the session's
// companion holds the object and gives it back through its release operation when it ends.
#ifndef KY_PLATFORM_APPSVC_KYVSAGENTLESSRESTORETOVM_H
#define KY_PLATFORM_APPSVC_KYVSAGENTLESSRESTORETOVM_H

#include <string>

#include "FSRRecords.h"
#include "QXFileHeader.h"

class CNMessageBase;
class KYJobCtrlClient;
class KYRstJobClient;

// File name and entry of the plug-in.
constexpr const char* KY_VSAGENTLESS_PLUGIN = "libKYVSAgentless.so";
constexpr const char* KY_VSAGENTLESS_ENTRY = "CreateVSAgentlessRestoreToVMObject";

class KYVSAgentlessRestoreToVM {
 public:
  // 1. Takes the job's values; true on success.
  virtual bool initialize(FSRInitData* initData, FSRInitDataVer2* initDataVer2,
                          FSRSetParams* params, KYRstJobClient* jobClient,
                          KYJobCtrlClient* jobCtrlClient, const char* clientHostName) = 0;
  // 2. Takes the job's restore options; true on success.
  virtual bool configure(const CNMessageBase& restoreOptions) = 0;
  // 3. Places the file restored at `path` (its data and compressed sizes and its header) in the
  // virtual machine; true when it is placed. Otherwise `message` may say why, and `skipped` or
  // `failed` tell an item the machine did not take from one whose placing failed (neither: an
  // error of the plug-in itself).
  virtual bool itemEnd(const char* path, unsigned long long size, unsigned long long compressedSize,
                       const QXFileHeader* header, std::string& message, bool& skipped,
                       bool& failed) = 0;
  // 4.-6. Per item: the item's header arrived, data; and the end of the restore.
  virtual bool itemBegin(const char* path) = 0;
  virtual bool itemData(const void* data, long long length) = 0;
  virtual bool restoreEnd() = 0;
  // 7. Creates the destination and staging folders; true on success.
  virtual bool createDestinationAndStagingFolders() = 0;
  // 8. Gives the object back to the plug-in; the caller does not use it afterwards. The plug-in
  // made it with new unless it says otherwise here.
  virtual void release() { delete this; }

  virtual ~KYVSAgentlessRestoreToVM() = default;
};

// The entry's type: fills `*slot` with a new object.
typedef void (*KYCreateVSAgentlessRestoreToVMObject_t)(void** slot);

#endif  // KY_PLATFORM_APPSVC_KYVSAGENTLESSRESTORETOVM_H
