// Hard-link group helpers (see FclHardLinks.h).
#include "FclHardLinks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "ClExceptError.h"
#include "FclRestoreCodes.h"
#include "FsRestoreObjectsFactory.h"
#include "FsRestoreUnixObjectsFactory.h"
#include "QXFileHeader.h"
#include "fs/KyRestoreFs.h"
#include "fs/ScopedFd.h"
#include "fs/TempFsUTF.h"
#include "log/LogWriter.h"

bool dummyHlinkVar = false;

namespace {

constexpr unsigned long kCodeLinked = 0;
constexpr std::size_t kMaxUnixPath = 1024;

void setCode(FsRestoreObjectsFactory* factory, unsigned long code) {
  if (factory) factory->setErrCode(code);
}

}  // namespace

bool IfHLToBeOverWritten(std::string& path, unsigned long long archiveTime,
                         FsRestoreObjectsFactory* factory, EvEvent*, bool& baseFile,
                         bool setBaseFile) {
  struct stat st;
  std::memset(&st, 0, sizeof st);
  const int rc = lstat_utf(path.c_str(), &st);
  const int error = rc == 0 ? 0 : errno;
  KY_LOG(2, 0, "arvhive destLink time [%llu] ondisk destLink time [%llu] path [%s] ", archiveTime,
         static_cast<unsigned long long>(rc == 0 ? st.st_mtime : 0), path.c_str());
  if (rc != 0) {
    if (error == ENOENT && factory && factory->getRestoreOnlyIfExistsOption()) {
      if (setBaseFile) baseFile = true;
      KY_LOG(2, 0, "RestoreOnlyIfExistsOption is set");
      return false;
    }
    return true;
  }
  if (archiveTime > static_cast<unsigned long long>(st.st_mtime)) return true;
  KY_LOG(2, 0, "arvhive time is older than or equal to ondisk time");
  if (factory && (factory->getOptions() & kOptOverwrite)) return true;
  KY_LOG(2, 0, "UncondOverwrite flag not set");
  return false;
}

// True when a folder of `path` below the destination folder is a symbolic link: such a link
// may have been restored earlier in the same stream, and a hard link made through it would land
// outside the destination. Only out-of-place restores have a destination folder to guard.
static bool throughLinkBelowDestination(const std::string& path, FsRestoreObjectsFactory* factory) {
  const char* dest = factory ? factory->getDestDir() : nullptr;
  if (!dest || !dest[0]) return false;
  std::string root = dest;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (path.compare(0, root.size() + 1, root + "/") != 0) return false;
  std::size_t at = root.size() + 1;
  for (std::size_t slash = path.find('/', at); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    struct stat st;
    if (lstat_utf(path.substr(0, slash).c_str(), &st) != 0) return false;  // made later, as folders
    if (S_ISLNK(st.st_mode)) return true;
  }
  return false;
}

bool CreateHLDirTree(std::string& target, std::string& link, unsigned long long archiveTime,
                     FsRestoreObjectsFactory* factory, EvEvent* event) {
  if (throughLinkBelowDestination(link, factory) || throughLinkBelowDestination(target, factory)) {
    KY_LOG_ERROR(0, "Hard link [%s] to [%s] refused: a folder of its path is a symbolic link",
                 link.c_str(), target.c_str());
    setCode(factory, kErrStatFailed);
    return false;
  }
  bool result = false;
  bool retried = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The member is made through the restored-path walk, as every item is: never through a
    // link this restore made (in place too), nor below an out-of-place destination through
    // any link.
    if (KyRestoreFs::link(target.c_str(), link.c_str()) == 0) {
      setCode(factory, kCodeLinked);
      result = true;
      break;
    }
    const int error = errno;
    if (retried) {
      KY_LOG_ERROR(0, "Error [%d] after creating ancestors of link [%s] to [%s]", error,
                   link.c_str(), target.c_str());
      setCode(factory, kErrStatFailed);
      KY_LOG_ERROR(0, "Failed to create hard link %s pointing to %s:%s %d ", link.c_str(),
                   target.c_str(), std::strerror(error), error);
      break;
    }
    retried = true;
    if (error == ENOENT) {
      const std::size_t slash = link.rfind('/');
      if (slash == std::string::npos) {
        KY_LOG_ERROR(0, "Bad link path [%s] to [%s]", link.c_str(), target.c_str());
        setCode(factory, kErrStatFailed);
        break;
      }
      std::string leaf;
      ScopedFd parent(KyRestoreFs::openParent(link.c_str(), leaf, true, nullptr));
      if (!parent.valid()) {
        KY_LOG_ERROR(0, "Error [%d] while creating ancestors of link [%s] to [%s]", errno,
                     link.c_str(), target.c_str());
        setCode(factory, kErrStatFailed);
        break;
      }
      continue;
    }
    if (error == EEXIST) {
      if (link == target) {
        KY_LOG_ERROR(0, "Failed to create hard link %s pointing to %s:%s %d ", link.c_str(),
                     target.c_str(), std::strerror(error), error);
        KY_LOG(2, 0, "Not Deleting Same Path %s pointing to %s", link.c_str(), target.c_str());
        result = true;
        break;
      }
      if (IfHLToBeOverWritten(link, archiveTime, factory, event, dummyHlinkVar, false)) {
        KY_LOG(2, 0, "deleting ondisk file [%s] ", link.c_str());
        if (KyRestoreFs::unlink(link.c_str()) != 0) {
          KY_LOG_ERROR(0, "Error [%d] while cleaning [%s] to create link to [%s]", errno,
                       link.c_str(), target.c_str());
          setCode(factory, kErrStatFailed);
          break;
        }
        continue;
      }
      KY_LOG(2, 0, "++++++++++++++Link [%s] to [%s] already exists so not creating ", link.c_str(),
             target.c_str());
      setCode(factory, kErrNotOverwritten);
      result = true;
      break;
    }
    KY_LOG_ERROR(0, "link(%s, %s) failed with errno %d.", target.c_str(), link.c_str(), error);
    // The link is not there: whatever code the factory holds, the member is not restored.
    setCode(factory, kErrStatFailed);
    break;
  }
  if (result) {
    KY_LOG(2, 0, "++++++++++++++created hard link [%s] to [%s] ", link.c_str(), target.c_str());
  } else {
    KY_LOG(2, 0, "++++++++++++++Due to error Skipped creating hard Link [%s] to [%s] ",
           link.c_str(), target.c_str());
  }
  return result;
}

std::string HLTranslatePathNameUsingRestoreObjFacotry(std::string& name, QXFileHeader* header,
                                                      FsRestoreObjectsFactory* factory, EvEvent*) {
  KY_LOG(2, 0, "++++++++++++++in cross restore from %s ", name.c_str());
  if (!factory || !header) return std::string();
  std::string dest;
  try {
    // The preparation may rewrite the header it is given: it works on a copy.
    QXFileHeader copy = *header;
    std::snprintf(copy.h_filename, sizeof copy.h_filename, "%s", name.c_str());
    copy.h_namelen = static_cast<uint32_t>(std::strlen(copy.h_filename) + 1);
    if (FsRestoreUnixObjectsFactory* unixFactory =
            dynamic_cast<FsRestoreUnixObjectsFactory*>(factory)) {
      std::string translated;
      unixFactory->preapreFileName(name.c_str(), dest, translated, &copy);
    } else {
      factory->translatePathname(dest, name, &copy, static_cast<unsigned short>(copy.h_mode));
    }
  } catch (const ClExceptError& e) {
    if (e.getErrCode() == kErrUnmapped) {
      KY_LOG(3, 0, "Mapping for [%s] is not provided and 'Restore unmapped' is not checked",
             name.c_str());
    } else {
      KY_LOG(2, 0,
             "Mapping for hard-link file '%s' is not provided. The hard-link group might not be "
             "recovered.",
             name.c_str());
    }
    return std::string();
  }
  KY_LOG(2, 0, "++++++++++++++ restore dest %s from %s ", dest.c_str(), name.c_str());
  while (dest.size() > 1 && dest.back() == '/') dest.pop_back();
  if (dest == "/") dest.clear();
  return dest;
}

void HLConvertWindowsPathToUnixPath(const char* path, std::string& out,
                                    FsRestoreObjectsFactory* factory, EvEvent*) {
  if (!path) return;
  if (factory && (factory->getOptions() & kOptSynthFull)) {
    out = path;
    KY_LOG(2, 0, "path '%s'", path);
    return;
  }
  const bool relative = path[0] != '/' && path[0] != '\\';
  const std::size_t length = std::strlen(path) + (relative ? 1 : 0);
  if (length > kMaxUnixPath) {
    KY_LOG_ERROR(0, "path too long at %d bytes", static_cast<int>(length));
    throw ClExceptError(kErrPathConversion);
  }
  if (relative) out += '/';
  for (const char* p = path; *p; ++p) out += *p == '\\' ? '/' : *p;
}
