// Block-level catalogue downloads from a folder on this machine.
#include "volume/CJobInfoMetadataReaderManager.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/FXErrorUtil.h"
#include "settings/KYPlatformInfo.h"

// Copies one catalogue file of a snap backup job from a configured local folder to a new file. The
// source path is built from the configured root, the job id kept here and the caller's folder and
// file names; the host appears only in an error text. A copy that fails partway is removed, so the
// destination remains only on success.
CJobInfoMetadataReaderManager::CJobInfoMetadataReaderManager(const std::string& host, unsigned long,
                                                             unsigned long snapJobId, unsigned long,
                                                             unsigned long, unsigned long, int)
    : m_host(host), m_snapJobId(snapJobId) {}

// With root /var/cat, job 42 and folder vol the result is /var/cat/42/vol; whether it exists is
// not checked.
std::string CJobInfoMetadataReaderManager::catalogueFolder(unsigned long snapJobId,
                                                           const std::string& folder) {
  std::string root;
  if (!KYPlatformInfo().getString("BlockLevelCatalog", "sCatalogDirectory", root) || root.empty()) {
    return std::string();
  }
  return root + "/" + std::to_string(snapJobId) + "/" + folder;
}

CZuError CJobInfoMetadataReaderManager::DownloadFile(const std::string& folder,
                                                     const std::string& file, const std::string&,
                                                     const std::string& path, int) {
  // The folder may have several levels, but two dots anywhere refuse it, even in a name such as
  // a..b.
  if (file.find('/') != std::string::npos || folder.find("..") != std::string::npos) {
    return FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, EINVAL, "bad catalogue file name %s",
                                   file.c_str());
  }
  const std::string dir = catalogueFolder(m_snapJobId, folder);
  if (dir.empty()) {
    return FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, ENOENT,
                                   "no block-level catalogue on %s for snap job %lu",
                                   m_host.c_str(), m_snapJobId);
  }
  const std::string source = dir + "/" + file;
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    return FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, errno, "open(%s)", source.c_str());
  }
  int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    // close may change errno, so the cause is saved first.
    int err = errno;
    ::close(in);
    return FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, err, "open(%s)", path.c_str());
  }
  char buf[65536];
  CZuError result = CZuError::Success();
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, errno, "read(%s)", source.c_str());
      break;
    }
    if (n == 0) break;
    // A write may take less than asked: if 40000 of 65536 bytes go out, the next one sends the
    // remaining 25536 from buf + 40000.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        result = FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, w < 0 ? errno : ENOSPC, "write(%s)",
                                         path.c_str());
        break;
      }
      done += w;
    }
    if (result.IsError()) break;
  }
  ::close(in);
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(out) != 0 && !result.IsError()) {
    result = FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, errno, "close(%s)", path.c_str());
  }
  // Only a file created by this call gets here, so an existing one that made the open fail is not
  // deleted.
  if (result.IsError()) ::unlink(path.c_str());
  return result;
}
