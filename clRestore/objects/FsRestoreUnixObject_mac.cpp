// FsRestoreUnixObject: the AppleDouble side file of a Mac item and the ufsdump rename.
//
// The side file (AppleDouble version 2, big-endian) holds, after its 26-byte head and one
// 12-byte descriptor per entry: the Finder information (32 bytes), the resource fork, and the
// private 60 bytes of the attribute block (unless the item's HFS word has 0x10). Its layout is
// fixed when it is opened, so the resource fork is written into its place as it arrives and never
// held in memory; the head, the descriptors and the two small entries follow at close.
//
// Reader thread only.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "FclRestoreCodes.h"
#include "FsRestoreUnixObject.h"
#include "events/EvEvent.h"
#include "fs/KyRestoreFs.h"
#include "log/LogWriter.h"

namespace {

constexpr uint32_t kAppleDoubleMagic = 0x00051607;
constexpr uint32_t kAppleDoubleVersion = 0x00020000;
constexpr uint32_t kEntryFinderInfo = 9;
constexpr uint32_t kEntryResourceFork = 2;
constexpr uint32_t kEntryPrivate = 0x80000001;
constexpr int kHeadBytes = 26;
constexpr int kDescriptorBytes = 12;
constexpr int kFinderInfoOffset = 60;  // in the attribute block
constexpr int kFinderInfoBytes = 32;
constexpr int kPrivateBytes = 60;
// The HFS word's bit: the side file has no private entry.
constexpr int kHfsNoPrivateEntry = 0x10;
// Event of a ufsdump-format file left on disk under a new name.
constexpr unsigned int kEvUfsDumpKept = 0x18000030;

void put32(std::string& out, uint32_t value) {
  const unsigned char bytes[4] = {
      static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
      static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
  out.append(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

}  // namespace

bool FsRestoreUnixObject::prepareSideFile() {
  // With the host's attribute hook the resource fork goes to the data file's attribute instead.
  _rsrcForkBytes = 0;
  _rsrcForkStart = -1;
  if (_fsetxattr_func != nullptr) return true;
  const int entries = (isFromHFS & kHfsNoPrivateEntry) ? 2 : 3;
  _rsrcForkStart = kHeadBytes + kDescriptorBytes * entries + kFinderInfoBytes;
  if (KyRestoreFs::lseek(_rsrchandle, static_cast<off_t>(_rsrcForkStart), SEEK_SET) < 0) {
    KY_LOG(0, 0, "Error [%d] while open resource fork [%s] (base class)", errno, _rsrcname.c_str());
    if (_factory) _factory->setErrCode(kErrStatFailed);
    return false;
  }
  return true;
}

bool FsRestoreUnixObject::writeSideFileFork(const char* bytes, long long length) {
  const ssize_t written = KyRestoreFs::write(_rsrchandle, bytes, static_cast<size_t>(length));
  if (written == length) {
    _rsrcForkBytes += static_cast<unsigned long long>(length);
    return true;
  }
  const int error = errno;
  KY_LOG(-1, 0, "failed to write resource data for '%s' (fd=%d. toWrite %lld Written %d errno %d.",
         _filename.c_str(), _rsrchandle, length, static_cast<int>(written), error);
  handleError(written < 0 ? static_cast<unsigned long>(error)
                          : static_cast<unsigned long>(-static_cast<long>(written)));
  return false;
}

int FsRestoreUnixObject::finishSideFile() {
  const bool forkInside = _rsrcForkStart >= 0;
  const bool privateEntry = (isFromHFS & kHfsNoPrivateEntry) == 0;
  const int entries = 1 + (forkInside ? 1 : 0) + (privateEntry ? 1 : 0);
  const uint32_t finderAt = static_cast<uint32_t>(kHeadBytes + kDescriptorBytes * entries);
  const uint32_t forkAt = finderAt + kFinderInfoBytes;
  const uint32_t forkBytes = static_cast<uint32_t>(_rsrcForkBytes);
  const uint32_t privateAt = forkAt + (forkInside ? forkBytes : 0);

  char block[KY_HFS_ATTR_BLOCK_SIZE] = {};
  auto attributes = _hfsStreams.find(HFS_ATTRIBUTE_BLOCK);
  if (attributes != _hfsStreams.end() && attributes->second) {
    attributes->second->seekg(0);
    attributes->second->read(block, sizeof block);
    attributes->second->clear();
  } else {
    KY_LOG(0, 0, "HFS_DATA_FINDERINFO not found");
  }

  std::string head;
  put32(head, kAppleDoubleMagic);
  put32(head, kAppleDoubleVersion);
  head.append(16, '\0');
  head.push_back(static_cast<char>(entries >> 8));
  head.push_back(static_cast<char>(entries));
  put32(head, kEntryFinderInfo);
  put32(head, finderAt);
  put32(head, kFinderInfoBytes);
  if (forkInside) {
    if (KyDebugAppleDouble()) {
      KY_LOG(0, 0, "closeObject: write RESOURCE_FORK data %ld bytes", static_cast<long>(forkBytes));
    }
    put32(head, kEntryResourceFork);
    put32(head, forkAt);
    put32(head, forkBytes);
  }
  if (privateEntry) {
    put32(head, kEntryPrivate);
    put32(head, privateAt);
    put32(head, kPrivateBytes);
  }
  head.append(block + kFinderInfoOffset, kFinderInfoBytes);
  if (KyDebugAppleDouble()) {
    KY_LOG(0, 0, "written %lu bytes for %d", static_cast<unsigned long>(kFinderInfoBytes),
           static_cast<int>(kEntryFinderInfo));
  }

  auto writeAt = [this](off_t offset, const char* bytes, size_t length) {
    if (KyRestoreFs::lseek(_rsrchandle, offset, SEEK_SET) < 0) return false;
    return KyRestoreFs::write(_rsrchandle, bytes, length) == static_cast<ssize_t>(length);
  };
  const uint32_t end = privateAt + (privateEntry ? kPrivateBytes : 0);
  bool ok = writeAt(0, head.data(), head.size());
  if (ok && privateEntry) ok = writeAt(static_cast<off_t>(privateAt), block, kPrivateBytes);
  // The side file always has the length its descriptors give (a fork that ends in zeros too).
  if (ok) ok = KyRestoreFs::ftruncate(_rsrchandle, static_cast<off_t>(end)) == 0;
  if (!ok) {
    const int error = errno;
    KY_LOG(-1, 0, "Error [%d] while writing the resource fork file [%s]", error, _rsrcname.c_str());
    handleError(static_cast<unsigned long>(error));
    return 0;
  }
  return 1;
}

bool FsRestoreUnixObject::ufsRestore() {
  std::string leaf;
  const int folder = KyRestoreFs::openParent(_filename.c_str(), leaf, false, nullptr);
  if (folder < 0) {
    KY_LOG(0, 0, "rename %s to %s failed, errno %d", _filename.c_str(), "<folder>", errno);
    return false;
  }
  bool moved = false;
  std::string candidate;
  for (int i = 0; i < UFS_RENAME_RETRIES && !moved; ++i) {
    const std::string suffix = i == 0 ? ".ufsdump" : ".ufsdump." + std::to_string(i);
    candidate = _filename + suffix;
    // Never over an existing entry: the rename itself refuses a name that is taken.
    if (::renameat2(folder, leaf.c_str(), folder, (leaf + suffix).c_str(), RENAME_NOREPLACE) == 0) {
      moved = true;
    } else if (errno != EEXIST) {
      KY_LOG(0, 0, "rename %s to %s failed, errno %d", _filename.c_str(), candidate.c_str(), errno);
    }
  }
  ::close(folder);
  if (!moved) {
    KY_LOG(0, 0, "rename %s too many retries - giving up", _filename.c_str());
    return false;
  }
  KY_LOG(0, 0,
         "ufsdump format file [%s] is left on disk - ufsrestore not supported on this platform.",
         candidate.c_str());
  if (_ufsRestoreEventIssued == 0) {
    _ufsRestoreEventIssued = 1;
    _events->MajorEvent(kEvUfsDumpKept, 0, 0);
  }
  return true;
}
