// FsRestoreUnixObject: construction from the item header, the copy, and the small accessors.
#include "FsRestoreUnixObject.h"

#include <pwd.h>
#include <sys/stat.h>

#include <cstring>

#include "ClExceptError.h"
#include "QXFileHeader.h"
#include "events/EvEvent.h"
#include "fs/KyLongPathHandler.h"
#include "log/LogWriter.h"
#include "settings/KYPlatformInfo.h"

// The restore user of an impersonated restore (kept by the session).
extern struct passwd uPwd;
extern std::string uName;

// Shared by the whole process: each construction from a header sets it back to 0, while a copy
// leaves it as it is.
int lastOffset = 0;

int FsRestoreUnixObject::_createHoles = 0;
int FsRestoreUnixObject::_minHoleSize = 512;
// 1 until the first construction from a header, which clears it and reads the sticky-bit setting
// once for the process.
int FsRestoreUnixObject::_firstTime = 1;
bool FsRestoreUnixObject::_preventStickyBeforeWrite = false;
int FsRestoreUnixObject::_ufsRestoreEventIssued = 0;
int FsRestoreUnixObject::_ufsRestoreEnabled = 0;

namespace {

// -1 until the first construction looks for the hook file; then 1 when it existed, else 0.
int _DebugAppleDouble = -1;

const char* const kDebugAppleDoubleHook = "/tmp/DebugAppleDouble.HOOK";

}  // namespace

// False as well while the value is still -1, so the answer means something only after a first
// object has been constructed from a header.
bool KyDebugAppleDouble() { return _DebugAppleDouble == 1; }

// lstat looks at the name itself, so a symbolic link fails S_ISREG even when its target would
// pass. The file must also belong to root and carry no write bit for others: a root file of mode
// 0644 counts, one of mode 0666 does not. A failed lstat counts as no file.
bool KyTrustedHookFileExists(const char* path) {
  struct stat st {};
  if (::lstat(path, &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & S_IWOTH) == 0;
}

// A setting of 0 is treated like a missing one: with a fallback of 100, a stored 0 gives 100 and a
// stored 7 gives 7. A bound therefore cannot be switched off by setting it to zero.
unsigned long long KyItemBound(const char* key, unsigned long long fallback) {
  unsigned long long value = 0;
  if (KYPlatformInfo().getNumber("FileSystemAgent", key, &value) && value > 0) return value;
  return fallback;
}

// The header is read without a test and must not be null; the factory may be null, which leaves
// both names empty and the options off. _statReturn starts at 2, which is neither the 0 nor the -1
// that an open stores after its lstat. The inode is joined from two halves, and the high one is
// widened before the shift so that its bits survive: high 1 and low 5 give 4294967301.
FsRestoreUnixObject::FsRestoreUnixObject(QXFileHeader* header, RestoreObjectHost* factory)
    : _factory(factory),
      _events(new EvEvent()),
      _filename(factory ? factory->getFilename() : std::string()),
      _realName(factory ? factory->getFilenameA() : std::string()),
      _statReturn(2),
      _statErrno(2),
      _statBuf(),
      _handle(-1),
      _inode((static_cast<unsigned long long>(header->h_inodeHigh) << 32) + header->h_inodeLow),
      _nlink(header->h_nlink),
      _dev(header->h_dev),
      _rdev(header->h_rdev),
      _mode(static_cast<unsigned int>(header->h_mode)),
      _mtime(static_cast<unsigned int>(header->h_mtime)),
      _ctime(static_cast<unsigned int>(header->h_ctime)),
      _atime(header->h_atime),
      _sourceOS(header->h_osType),
      _flags(header->h_flags),
      _filesize(header->h_size),
      _uid(header->h_uid),
      _gid(header->h_gid),
      _attributes(header->h_attributes),
      _dontRestore(0),
      _hardLink(0),
      _lastWasHole(0),
      _openSpecialFile(factory && factory->getOpenSpecialFileFlag() ? 1 : 0),
      _archFileAppType(0),
      _dontRestoreStubWithGUID(false),
      _docRestore(false),
      _dmrEnabled(false),
      _isStub(false),
      _stubToLayer(false),
      _transparentAccess(false),
      _dmrObject(nullptr),
      _dmrContext(nullptr),
      hfsDataSize(0),
      hfsRsrcSize(0),
      hfsAttrSize(0),
      isFromHFS(0),
      _separateRsrcFile(0),
      _skipAppleForks(false),
      _rsrchandle(-1),
      _longPathHandler(nullptr),
      _ibrixEnabled(false),
      _stubWithNoData(false),
      _isLustreDest(false),
      _lustreStripeNeeded(true),
      _lustreStripeDone(false),
      _extentFileOffset(0),
      _numExtents(0),
      _extentId(0),
      _extentSize(0),
      _heldBackModeBits(0),
      _heldBackAsAgent(false),
      _rsrcForkStart(-1),
      _rsrcForkBytes(0) {
  std::memset(_hfsAttrBlock, 0, sizeof _hfsAttrBlock);

  // In an impersonated restore the item goes to the restore user, so the owner and group from the
  // header are replaced before any later step can use them.
  if (!uName.empty()) {
    _uid = uPwd.pw_uid;
    _gid = uPwd.pw_gid;
  }
  setExtentFileOffset(header->h_offset);

  // The session's stub layer, when the factory belongs to one (volume factories do not).
  if (factory != nullptr && factory->session() != nullptr) {
    // Both pointers are borrowed from the session. The context alone decides whether the layer
    // counts as enabled.
    _dmrObject = factory->session()->hsmObject();
    _dmrContext = factory->session()->hsmContext();
    _dmrEnabled = _dmrContext != nullptr;
  }
  // Either mark makes the item a stub: bit 0x4 of the flags or bit 57 of the attributes.
  _isStub = (_flags & 0x4) != 0 || (_attributes & (1ULL << 57)) != 0;
  // Needs flag bits 0x8 and 0x4 together, plus the factory's option: flags 0xC qualify, 0x4 alone
  // does not, and neither does a stub known only by its attribute bit. Subclasses test the result
  // to end an item early with success, without making anything.
  _dontRestoreStubWithGUID =
      (_flags & 0x8) && (_flags & 0x4) && factory && factory->getRestoreDataNotStubOption();
  _skipAppleForks = factory && factory->getSkipAppleForkOption();

  // A version 1 header holds the HFS mark as a four-byte word, other versions in the first element
  // alone. The word is copied out with memcpy, which needs no alignment of h_hfs.
  if (header->h_version == 1) {
    uint32_t word;
    std::memcpy(&word, header->h_hfs, sizeof word);
    isFromHFS = static_cast<int>(word);
  } else {
    isFromHFS = header->h_hfs[0];
  }
  // An HFS item carries data fork, resource fork and attribute block in one stream, and h_offset
  // gives the length of the first. With a size of 1000 and an h_offset of 600, the resource fork
  // is 400 less the attribute block. For other items the data takes the whole size and the other
  // two come out as 0.
  const long long size = static_cast<long long>(_filesize);
  hfsDataSize = isFromHFS ? static_cast<long long>(header->h_offset) : size;
  hfsRsrcSize = isFromHFS ? size - hfsDataSize - KY_HFS_ATTR_BLOCK_SIZE : size - hfsDataSize;
  hfsAttrSize = isFromHFS ? KY_HFS_ATTR_BLOCK_SIZE : 0;
  lastOffset = 0;

  // The file is looked for once per process, so creating or removing the hook later changes
  // nothing until a restart.
  if (_DebugAppleDouble == -1) {
    _DebugAppleDouble = KyTrustedHookFileExists(kDebugAppleDoubleHook) ? 1 : 0;
  }
  if (_DebugAppleDouble == 1) {
    KY_LOG(0, 0,
           "file '%s':_filesize:%ld:isFromHFS:%d:hfsDataSize:%ld:hfsRsrcSize:%ld:hfsAttrSize:%ld: "
           "KY_FInfo:%lu ky_timespec:%lu struct attrlist:%lu",
           _filename.c_str(), static_cast<long>(_filesize), isFromHFS,
           static_cast<long>(hfsDataSize), static_cast<long>(hfsRsrcSize),
           static_cast<long>(hfsAttrSize), 32UL, 8UL, 24UL);
  }
  KY_LOG(3, 0, "%s uid=%u gid=%u mode=0x%x atime=%d mtime=%d", _filename.c_str(),
         static_cast<unsigned int>(header->h_uid), static_cast<unsigned int>(header->h_gid), _mode,
         static_cast<int>(_atime), static_cast<int>(_mtime));

  // For an HFS extent item the word at 80 is the data-fork size, not an offset.
  if (isFromHFS && IsItemExtent()) _extentFileOffset = 0;

  // Runs for the first object only, so a changed setting takes effect in the next process. Just
  // the first letter of the value is judged: "yes" and "Y" switch it on, "1" and "true" leave it
  // off.
  if (_firstTime == 1) {
    _firstTime = 0;
    std::string value;
    KYPlatformInfo info;
    if (info.getString("FileSystemAgent", "preventStickyBeforeWrite", value) && !value.empty() &&
        (value[0] == 'y' || value[0] == 'Y')) {
      _preventStickyBeforeWrite = true;
      KY_LOG(0, 0,
             "User set registry key 'preventStickyBeforeWriteStr=%s'. Will not enforce sticky "
             "bits before writing the data.",
             value.c_str());
    }
  }
}

// The copy gets an EvEvent of its own because the destructor deletes _events; sharing the pointer
// would delete it twice. The factory, stub-layer and long-path pointers are shared, and the file
// handles are copied as plain values without being duplicated, so both objects name the same open
// files. Nothing is read again from a header or the settings.
FsRestoreUnixObject::FsRestoreUnixObject(const FsRestoreUnixObject& other)
    : FsRestoreObject(other),
      _factory(other._factory),
      _events(new EvEvent()),
      _filename(other._filename),
      _realName(other._realName),
      _rsrcname(other._rsrcname),
      _statReturn(other._statReturn),
      _statErrno(other._statErrno),
      _statBuf(other._statBuf),
      _handle(other._handle),
      _inode(other._inode),
      _nlink(other._nlink),
      _dev(other._dev),
      _rdev(other._rdev),
      _mode(other._mode),
      _mtime(other._mtime),
      _ctime(other._ctime),
      _atime(other._atime),
      _sourceOS(other._sourceOS),
      _flags(other._flags),
      _filesize(other._filesize),
      _uid(other._uid),
      _gid(other._gid),
      _attributes(other._attributes),
      _dontRestore(other._dontRestore),
      _hardLink(other._hardLink),
      _lastWasHole(other._lastWasHole),
      _openSpecialFile(other._openSpecialFile),
      _archFileAppType(other._archFileAppType),
      _dontRestoreStubWithGUID(other._dontRestoreStubWithGUID),
      _docRestore(other._docRestore),
      _dmrEnabled(other._dmrEnabled),
      _isStub(other._isStub),
      _stubToLayer(other._stubToLayer),
      _transparentAccess(other._transparentAccess),
      _stubData(other._stubData),
      _dmrObject(other._dmrObject),
      _dmrContext(other._dmrContext),
      hfsDataSize(other.hfsDataSize),
      hfsRsrcSize(other.hfsRsrcSize),
      hfsAttrSize(other.hfsAttrSize),
      isFromHFS(other.isFromHFS),
      _separateRsrcFile(other._separateRsrcFile),
      _skipAppleForks(other._skipAppleForks),
      _rsrchandle(other._rsrchandle),
      _hfsStreams(other._hfsStreams),
      _longPathHandler(other._longPathHandler),
      _ibrixEnabled(other._ibrixEnabled),
      _stubWithNoData(other._stubWithNoData),
      _aclHelper(other._aclHelper),
      _isLustreDest(other._isLustreDest),
      _lustreStripeNeeded(other._lustreStripeNeeded),
      _lustreStripeDone(other._lustreStripeDone),
      _translatedPathForExtentRestore(other._translatedPathForExtentRestore),
      _extentFileOffset(other._extentFileOffset),
      _numExtents(other._numExtents),
      _extentId(other._extentId),
      _extentSize(other._extentSize),
      _heldBackModeBits(other._heldBackModeBits),
      _heldBackAsAgent(other._heldBackAsAgent),
      _rsrcForkStart(other._rsrcForkStart),
      _rsrcForkBytes(other._rsrcForkBytes) {
  std::memcpy(_hfsAttrBlock, other._hfsAttrBlock, sizeof _hfsAttrBlock);
}

// The long-path handler belongs to its own layer and is not released here.
FsRestoreUnixObject::~FsRestoreUnixObject() { delete _events; }

// A stub without data has no data to restore in its place, so setting this lifts the mark that
// would skip the item. It must happen before the step that tests the mark, and passing false later
// does not bring the mark back.
void FsRestoreUnixObject::setStubWithNoData(bool b) {
  if (b && _dontRestoreStubWithGUID) _dontRestoreStubWithGUID = false;
  _stubWithNoData = b;
}

void FsRestoreUnixObject::setArchFileAppType(unsigned long type) { _archFileAppType = type; }

void FsRestoreUnixObject::setDocRestore(bool docRestore) { _docRestore = docRestore; }

// A name made as a hard link of an earlier one takes no data of its own.
bool FsRestoreUnixObject::isFileProcessed() { return _dontRestore == 0 && _hardLink == 0; }

std::string FsRestoreUnixObject::GetRestoredItemType() { return _isStub ? " STUB" : " DATA"; }

std::string FsRestoreUnixObject::getTranslatedPathname() {
  // One string for either answer: the name is copied once.
  std::string translated;
  if (!ConvertPathFromStagingPath(_filename, translated)) translated = _filename;
  return translated;
}

// False means that no staging path applies; the output string is left untouched, so a caller has
// to fall back on the name it already has.
bool FsRestoreUnixObject::ConvertPathToStagingPath(const std::string&, std::string&) {
  return false;
}

bool FsRestoreUnixObject::ConvertPathFromStagingPath(const std::string&, std::string&) {
  return false;
}

// Both names are rewritten in place by the factory. A failed translation is thrown, not returned,
// so callers must expect an exception; without a factory the names from construction stay.
void FsRestoreUnixObject::resetFilePath(const std::string& path, QXFileHeader* header, int) {
  if (_factory && !_factory->preapreFileName(path.c_str(), _filename, _realName, header)) {
    throw RestoreObjectHost::emptyTranslation(path);
  }
}

// A handler already held is kept. When none can be had the restore goes on without one, and the
// log message is the only sign of it.
void FsRestoreUnixObject::SetLongPathRestore() {
  if (_longPathHandler == nullptr) _longPathHandler = KyLongPathHandler::GetHandler();
  if (_longPathHandler == nullptr) {
    KY_LOG(-1, 0, "Failed to instantiate long path handler. Long path restores may fail.");
    return;
  }
  KY_LOG(4, 0, "Setting long path restore for %s.", realName().c_str());
}

// Only the pointer is dropped, since the handler is not owned here; a later SetLongPathRestore
// asks for it again.
void FsRestoreUnixObject::ResetLongPathRestore() { _longPathHandler = nullptr; }
