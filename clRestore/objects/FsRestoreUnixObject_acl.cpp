// FsRestoreUnixObject: ACLs and extended attributes from the item's optional header. The block is
// loaded into the item's ACL helper and applied before the data (from writeOptHeader) and, for
// what must follow the data (ACLs, capabilities), again from the close. An impersonated restore
// acts as the agent for items the restore user may not change, and takes the user's ids back.
#include <acl/libacl.h>
#include <errno.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "FclIdentity.h"
#include "FclRestoreCodes.h"
#include "FsRestoreUnixObject.h"
#include "events/EvEvent.h"
#include "fs/KyACL.h"
#include "fs/KyItemEntry.h"
#include "fs/KyLongPathHandler.h"
#include "log/LogWriter.h"

extern bool g_impersonated;
// Set by the folder open for folders the restore itself made: their ACLs go on as the agent.
bool g_setACL = false;

namespace {

constexpr unsigned long long kAttrNetworkAcl = 1ull << 56;
constexpr unsigned int kOsUnixClient = 25;
constexpr int kOptHeaderPrefix = 16;

bool bLogOnce = false;
bool set_options = false;
bool incompatibleFSError = false;
bool incompatibleHeaderError = false;
bool set_aclFailure = false;

}  // namespace

int FsRestoreUnixObject::writeOptHeader(void* buffer, int length) {
  // ACLs and attributes go on the file itself: a deferred one is made now.
  if (!materialize()) return 0;
  const unsigned long options = _factory ? _factory->getOptions() : 0;
  const bool windowsSource = _factory && _factory->isWindowsCrossRestore(_sourceOS);
  KY_LOG(2, 0,
         "_dontRestore:%d _hardLink:%d, _dontRestoreStubWtihGUID:%d, isUnixFSDM:%d "
         "isWindowsCrossRestore:%d, _filename:%s:, _statReturn:%d",
         _dontRestore, _hardLink, _dontRestoreStubWithGUID, (options & kOptHsmTriggered) ? 1 : 0,
         windowsSource ? 1 : 0, _filename.c_str(), _statReturn);
  if ((_dontRestore && !_dontRestoreStubWithGUID) || _hardLink ||
      (options & kOptHsmTriggered) != 0 || windowsSource) {
    return 1;
  }
  if (!configureACLHelper(buffer, length)) return 1;
  const bool result = ProcessACL(false);
  CheckLustreACL(result);
  return result ? 1 : 0;
}

bool FsRestoreUnixObject::configureACLHelper(void* buffer, int length) {
  const unsigned long options = _factory ? _factory->getOptions() : 0;
  if ((options & (kOptRestoreAcls | kOptAclOnly)) == 0) {
    if (!bLogOnce) {
      bLogOnce = true;
      KY_LOG(0, 0, "ACL Restore is disabled based on job option[0x%lX]", options);
    }
    return false;
  }
  // A block shorter than its prefix carries nothing.
  if (buffer == nullptr || length < kOptHeaderPrefix) return false;
  if (!set_options && _factory && !_factory->GetGUIFlagForTsolLLabelCheck()) {
    KyACL::Helper::SetOptions(KyACL::Helper::GetOptions() | KyACL::OPTION_TSOL_LABEL_CHECK);
    set_options = true;
  }
  const bool hadoop = _factory && _factory->IsHadoopRestore();
  _aclHelper.reset(KyACL::Helper::getInstance(hadoop ? 17 : 19));
  if (!KyACL::Helper::isAclSupported()) {
    KY_LOG(0, 0, "KyACL::Helper::isAclSupported()=%d, will not recall ACLs", 0);
    if (!incompatibleFSError) {
      incompatibleFSError = true;
      _events->MajorEvent(kErrAclsIncompatible, 0, 0);
    }
    return false;
  }
  if (_factory && _factory->session() && _factory->session()->IsDestinationGluster()) {
    KyACL::Helper::SetOptions(KyACL::OPTION_GLUSTER);
  }
  if ((_attributes & kAttrNetworkAcl) != 0 || _sourceOS == kOsUnixClient) {
    const char* block = static_cast<const char*>(buffer) + kOptHeaderPrefix;
    if (_aclHelper->fromNetworkBuffer(block, length - kOptHeaderPrefix, _attributes) == 0) {
      return true;
    }
    KY_LOG(0, 0, "KyACL::Helper::fromNetworkBuffer failed :%d:%s", _aclHelper->getLastErrno(),
           _aclHelper->getLastError());
    return false;
  }
  if (!incompatibleHeaderError) {
    incompatibleHeaderError = true;
    KY_LOG(0, 0,
           "The data contains header information incompatible with running OS (x%lX). ACL "
           "Information will not be restored.",
           static_cast<unsigned long>(_sourceOS));
    _events->MajorEvent(kErrAclsIncompatible, 0, 0);
  }
  return false;
}

bool FsRestoreUnixObject::ProcessACL(bool bPostData) {
  if (!_aclHelper) return true;
  if (bPostData && !(KyACL::Helper::isAclSupported() && _aclHelper->mustSetAfterData())) {
    return true;
  }
  KY_LOG(7, 0, "bPostData ACL  %d", bPostData ? 1 : 0);
  const bool isDir = S_ISDIR(_mode);
  const bool isLink = S_ISLNK(_mode);
  // Owners other than the restore user need the agent's ids for the ACL; the step back is this
  // thread's only and is undone on every way out, an exception included.
  std::unique_ptr<KyScopedThreadIds> agent;
  if (g_preserveOwnership && (_statReturn == -1 || (isDir && g_setACL))) {
    agent = std::make_unique<KyScopedThreadIds>(fclAgentIds());
    if (agent->error() != 0) {
      KY_LOG(-1, 0, "error [%d] impersonating to root user", agent->error());
    }
  }
  bool result = true;
  if (_handle == -1 || !_aclHelper->supportsDescriptor() || isLink) {
    // An item put on disk by the create-or-replace step is reached through its descriptors
    // (/proc/self/fd), never its path: the name may hold the old entry until the close.
    std::string path = entryPath();
    if (!_entry && _longPathHandler != nullptr) {
      if (path.size() > 1 && path.back() == '/') path.pop_back();
      const std::size_t slash = path.rfind('/');
      if (slash != std::string::npos && slash > 0 &&
          _longPathHandler->chdir_long(path.substr(0, slash).c_str()) == 0) {
        path = path.substr(slash + 1);
      }
    }
    if (bPostData) {
      (void)_aclHelper->setAfterData(path.c_str(), isLink);
    } else {
      (void)_aclHelper->setBeforeData(path.c_str(), isLink);
    }
  } else if (bPostData) {
    (void)_aclHelper->setAfterData(_handle);
  } else {
    (void)_aclHelper->setBeforeData(_handle);
  }
  const unsigned long options = _factory ? _factory->getOptions() : 0;
  const bool silo = _factory && _factory->session() && _factory->session()->GetSiloJobFlag();
  const int error = _aclHelper->getLastErrno();
  if (!g_impersonated && error != 0 && (options & kOptNoResults) == 0 && !silo) {
    KY_LOG(2, 0, "KyACL::Helper::set failed for '%s' error:%d:%s",
           _filename.empty() ? "-" : _filename.c_str(), error, _aclHelper->getLastError());
    if (_aclHelper->isFailureFatal()) {
      // The ACL failure is the item's cause; only a full destination is graver.
      // An extended attribute is said as one: the item's ACL may well be in place.
      const bool attribute = _aclHelper->lastFailureIsAttribute();
      if (_fsError.empty()) {
        _fsError = std::string(attribute ? "extended attribute of " : "ACL of ") + _filename +
                   ": " + _aclHelper->getLastError();
      }
      if (_factory) _factory->setErrCode(attribute ? kErrXattrsNotRestored : kErrAclsNotRestored);
      handleError(static_cast<unsigned long>(error));
      result = false;
    } else if (_factory && _factory->session()) {
      _factory->session()->reportPartialSuccess();
    }
    if (!set_aclFailure) {
      set_aclFailure = true;
      _events->MajorEvent(kErrAclsNotRestored, 0, 0);
    }
  }
  const int failure = agent ? agent->restore() : 0;
  if (failure != 0) {
    KY_LOG(-1, 0, "error [%d] impersonating with user [%s] uid [%d] gid [%d]", failure,
           uName.c_str(), static_cast<int>(uPwd.pw_uid), static_cast<int>(uPwd.pw_gid));
    *_events << failure;
    _events->MajorEvent(kErrImpersonate, 0, 0);
    if (_factory) _factory->setErrCode(kErrImpersonate);
    return false;
  }
  return result;
}

void FsRestoreUnixObject::dropInheritedAcls() {
  const unsigned long options = _factory ? _factory->getOptions() : 0;
  if ((options & (kOptRestoreAcls | kOptAclOnly)) == 0 || S_ISLNK(_mode) || _dontRestore ||
      _hardLink) {
    return;
  }
  // A new entry can only have inherited an ACL from its folder's default ACL.
  const bool mayHaveInherited = !_entry || _entry->reused() || _entry->folderHasDefaultAcl();
  if (!mayHaveInherited) return;
  // An entry without a descriptor (a node) is reached where it stands now: until the close it
  // has its private name, not the item's.
  const std::string where = entryPath();
  const char* path = where.c_str();
  const bool byHandle = _handle >= 0;
  if (!(_aclHelper && _aclHelper->holds(1))) {
    const ssize_t present = byHandle ? ::fgetxattr(_handle, "system.posix_acl_access", nullptr, 0)
                                     : ::lgetxattr(path, "system.posix_acl_access", nullptr, 0);
    if (present > 0) {
      acl_t plain = acl_from_mode(static_cast<mode_t>(_mode & 0777));
      const int rc = plain == nullptr ? -1
                     : byHandle       ? acl_set_fd(_handle, plain)
                                      : acl_set_file(path, ACL_TYPE_ACCESS, plain);
      if (rc != 0) {
        KY_LOG(2, 0, "Cannot drop the inherited ACL of [%s]: %s", path, std::strerror(errno));
      }
      if (plain != nullptr) acl_free(plain);
    }
  }
  // A new folder's default ACL too is only ever its folder's.
  if (S_ISDIR(_mode) && !(_aclHelper && _aclHelper->holds(2)) &&
      ::getxattr(path, "system.posix_acl_default", nullptr, 0) > 0 &&
      acl_delete_def_file(path) != 0) {
    KY_LOG(2, 0, "Cannot drop the inherited default ACL of [%s]: %s", path, std::strerror(errno));
  }
}

void FsRestoreUnixObject::CheckLustreACL(bool result) {
  if (!_factory || !_factory->session() || !_isLustreDest || !result || !_aclHelper) return;
  char buffer[1024];
  std::memset(buffer, 0, sizeof buffer);
  if (_aclHelper->getXattr(_filename.c_str(), "lustre.lov", buffer, sizeof buffer) < 0) {
    if (!S_ISDIR(_mode) && !S_ISLNK(_mode)) {
      KY_LOG(6, 0,
             "Extended Attribute : lustre.lov not found. Set default stripe information through "
             "lustre ioctl");
    }
    return;
  }
  KY_LOG(6, 0, "Retrieved XATTR: lustre.lov, Don't set stripe information through ioctl");
  _lustreStripeNeeded = false;
}

bool FsRestoreUnixObject::ShouldRestoreFileBasedOnACL(void* buffer, int length) {
  if (configureACLHelper(buffer, length)) return checkACLPassthrough();
  return true;
}

bool FsRestoreUnixObject::checkACLPassthrough() {
  if (!_aclHelper || S_ISDIR(_mode)) return true;
  const bool extended = _aclHelper->hasExtendedACL() == 1;
  KY_LOG(7, 0,
         extended ? "Extended ACL is set for this file %s"
                  : "Extended ACL is not set for this file %s",
         _filename.c_str());
  const bool owner = static_cast<unsigned long long>(uPwd.pw_uid) == _uid;
  if (owner) {
    KY_LOG(7, 0, "User = [%d] is the owner for the file %s", static_cast<int>(uPwd.pw_uid),
           _filename.c_str());
  } else {
    KY_LOG(7, 0, "User = [%d] is not the owner for the file %s = [%d]",
           static_cast<int>(uPwd.pw_uid), _filename.c_str(), static_cast<int>(_uid));
  }
  if (extended && !owner) {
    KY_LOG(4, 0, "ACL passthrough condition not met : Don't restore this file : %s",
           _filename.c_str());
    if (_factory) _factory->setErrCode(kErrPassthroughRefused);
    return false;
  }
  KY_LOG(7, 0, "ACL passthrough condition met : Restore this file : %s", _filename.c_str());
  return true;
}
