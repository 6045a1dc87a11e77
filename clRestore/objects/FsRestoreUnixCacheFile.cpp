// FsRestoreUnixCacheFile: the cache path and the folders created above the file.
#include "FsRestoreUnixCacheFile.h"

#include "ClExceptError.h"

FsRestoreUnixCacheFile::FsRestoreUnixCacheFile(QXFileHeader* header, RestoreObjectHost* factory)
    : FsRestoreFile(header, factory) {}

FsRestoreUnixCacheFile::~FsRestoreUnixCacheFile() = default;

void FsRestoreUnixCacheFile::resetFilePath(const std::string& path, QXFileHeader* header, int) {
  if (!_factory) return;
  if (!_factory->preapreFileName(path.c_str(), _filename, _realName, header)) {
    throw RestoreObjectHost::emptyTranslation(path);
  }
  if (_factory->session() && _factory->session()->IsCacheDBRestore()) _cachePath = path;
}

int FsRestoreUnixCacheFile::openObject() {
  const int opened = FsRestoreFile::openObject();
  if (opened && _factory && !_factory->IsSyncRestore() && !_cachePath.empty()) {
    std::string dir;
    int sourceIndex = 0;
    if (_factory->isDirectChildDir((_cachePath + "/").c_str(), dir, sourceIndex,
                                   _filename.c_str())) {
      // The file's mode without its type, with owner and group execute: the folders' mode.
      const mode_t mode = static_cast<mode_t>((_mode & ~0xF048u) | 0x48u);
      _factory->resetMkdirPermOwnerGroup(dir, sourceIndex, mode, static_cast<uid_t>(_uid),
                                         static_cast<gid_t>(_gid));
    }
  }
  return opened;
}
