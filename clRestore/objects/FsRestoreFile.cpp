// FsRestoreFile: the regular-file object. Its open runs the Unix object's open (decisions, hard
// links, parent folders), then the impersonation step, the open of the data file and the owner
// and mode step; its close runs the Unix object's close (the file's size after a last hole, the
// held-back mode bits, the descriptor).
#include "FsRestoreFile.h"

#include <errno.h>
#include <sys/stat.h>

#include <string>

#include "FclRestoreCodes.h"
#include "FsRestoreUnixObjectsFactory.h"
#include "fs/KyRestoreFs.h"
#include "log/LogWriter.h"

extern bool g_impersonated;

FsRestoreFile::FsRestoreFile(QXFileHeader* header, FsRestoreUnixObjectsFactory* factory)
    : FsRestoreUnixObject(header, factory) {}

FsRestoreFile::~FsRestoreFile() = default;

int FsRestoreFile::openObject() {
  if (!FsRestoreUnixObject::openObject()) return 0;
  if (_dontRestore || _hardLink) return 1;
  auto postOpenFailed = [this]() {
    if (_factory) _factory->setErrCode(kErrStatFailed);
  };
  bool newUnderImpersonation = false;
  if (g_impersonated) {
    KY_LOG(4, 0, "impersonated user, calling postOpenObject");
    struct stat st;
    if (KyRestoreFs::lstat(_filename.c_str(), &st) == 0) {
      if (!postOpenObject(IMPERSONATION_OVERWRITE_EXISTING)) {
        KY_LOG(4, 0, "Error while post-opening [%s]", _filename.c_str());
        postOpenFailed();
        return 0;
      }
    } else {
      newUnderImpersonation = true;
    }
    KY_LOG(4, 0, "For impersonated user open the file. impersonatedUserNewFile = %d",
           newUnderImpersonation ? 1 : 0);
  }
  if (!askIsDontRestoreData() && !OpenRestoreFile(_filename, _handle)) {
    const int error = errno;
    if (error == ETXTBSY) {
      KY_LOG(0, 0, "Error [%d] while opening [%s] Text File Busy", error, _filename.c_str());
      if (_factory) _factory->setErrCode(kErrTextBusy);
    } else {
      KY_LOG(0, 0, "Error [%d] while opening [%s]", error, _filename.c_str());
      if (_factory) _factory->setErrCode(kErrStatFailed);
    }
    return 0;
  }
  const IMPERSONATION_FLAG flag = g_preserveOwnership && newUnderImpersonation
                                      ? IMPERSONATION_PRESERVE_OWNERSHIP
                                      : IMPERSONATION_NONE;
  if (postOpenObject(flag)) return 1;
  KY_LOG(0, 0, "Error [%d] while post-opening [%s] (base class)", errno, _filename.c_str());
  postOpenFailed();
  if (newUnderImpersonation) {
    KY_LOG(4, 0, "Unlink opened file %s", _filename.c_str());
    (void)KyRestoreFs::unlink(_filename.c_str());
  }
  _heldBackModeBits = 0;  // an item whose owner is not right never gets setuid or setgid bits
  // The open's reason stays the item's: the close's failure comes after it (FclItemResult.h).
  closeObject();
  return 0;
}

int FsRestoreFile::closeObject() {
  if (FsRestoreUnixObject::closeObject()) return 1;
  KY_LOG(0, 0, "Error [%d] while closing [%s] (base class)", errno, _filename.c_str());
  if (_factory) _factory->setErrCode(kErrCloseFailure);
  return 0;
}
