// FsRestoreWindowsFile: the choice of the stub stream at construction, the backup stream through
// the parser, and the check at close that the stream was whole.
#include "FsRestoreWindowsFile.h"

#include "FclRestoreCodes.h"
#include "QXFileHeader.h"
#include "hsm/QXHSM.h"
#include "log/LogWriter.h"

namespace {
// Where the stub data of a Windows stub travels, by the source stub type of the session.
constexpr unsigned kStreamData = 1;
constexpr unsigned kStreamReparse = 8;
constexpr int kStubTypeReparse = 1;
constexpr int kStubTypeData = 2;
}  // namespace

FsRestoreWindowsFile::FsRestoreWindowsFile(QXFileHeader* header, RestoreObjectHost* factory)
    : FsRestoreFile(header, factory) {
  RestoreObjectSession* session = factory ? factory->session() : nullptr;
  _uid = 0;
  _gid = 0;
  const bool personal = session && session->isRunningOnPersonalWorstationClient();
  _mode = (_mode & ~0777u) | (personal ? 0777u : 0700u);

  _parser.setBounds(KyItemBound(kKeyMaxStubDataBytes, kDefaultMaxStubDataBytes),
                    KyItemBound(kKeyMaxReparseDataBytes, kDefaultMaxReparseDataBytes));
  if (!_isStub) return;
  // Without a stub object of the HSM layer for the item nothing would take the stub: its
  // streams are restored as any file's are, so the data stream fills the file.
  const bool toLayer =
      _dmrEnabled && _dmrContext != nullptr && _dmrContext->getByFileName(_filename) != nullptr;
  const int stubType = session ? session->GetSourceStubType() : 0;
  if (stubType == 3 || stubType == 4) {
    if (toLayer) _parser.setStubdataStreamId(kStreamData);
  } else if (stubType == kStubTypeReparse || stubType == kStubTypeData) {
    // The item header of a Windows source carries the file's attributes where a Unix source
    // has its device number.
    const uint32_t attributes = header->h_dev;
    const bool reparse = (attributes & kAttributeReparsePoint) != 0;
    if (toLayer) _parser.setStubdataStreamId(reparse ? kStreamReparse : kStreamData);
    if (session) session->SetSourceStubType(reparse ? kStubTypeReparse : kStubTypeData);
  }
}

FsRestoreWindowsFile::~FsRestoreWindowsFile() = default;

int FsRestoreWindowsFile::openObject() {
  if (!FsRestoreFile::openObject()) return 0;
  _parser.setHandle(_handle);
  return 1;
}

int FsRestoreWindowsFile::writeData(void* data, int length) {
  if (_dontRestore || _hardLink || _dontRestoreStubWithGUID) return 1;
  if (IsItemExtent()) return FsRestoreUnixObject::writeData(data, length);
  // After a refusal the parser's place in the stream is lost: what follows cannot be told apart.
  // The item keeps the reason of the first failure.
  if (_streamFailed) return 0;
  if (length < 0 || (length > 0 && data == nullptr) ||
      _parser.parse(static_cast<const char*>(data), static_cast<unsigned>(length)) < 0 ||
      _parser.didWriteFail()) {
    KY_LOG(-1, 0, "WinStreamParser::parse fail for file '%s'", _filename.c_str());
    if (_parser.boundPassed() != nullptr) {
      KY_LOG(-1, 0, "The backup stream of '%s' holds more than %s allows: the item is not restored",
             _filename.c_str(), _parser.boundPassed());
    }
    _streamFailed = true;
    handleError(_parser.didWriteFail() ? _parser.getLastError() : static_cast<unsigned long>(-1));
    return 0;
  }
  return 1;
}

int FsRestoreWindowsFile::closeObject() {
  const bool parsed = !_dontRestore && !_hardLink && !_dontRestoreStubWithGUID && !IsItemExtent();
  const bool cutShort = parsed && !_streamFailed && !_parser.atStreamBoundary();
  if (cutShort) {
    KY_LOG(-1, 0,
           "The Windows backup stream of '%s' ends inside a stream after %llu bytes: the file "
           "is incomplete",
           _filename.c_str(), static_cast<unsigned long long>(_parser.getTotal()));
  }
  // A stub cut short is not handed to the stub layer.
  if (!cutShort && !_parser.getStubData().empty()) _stubData = _parser.getStubData();
  if (cutShort) {
    // Said before the close, so that the incomplete file never goes to the item's name.
    if (_factory) _factory->setErrCode(kErrWriteFailed);
    _incomplete = true;
  }
  const int closed = FsRestoreFile::closeObject();
  if (cutShort) {
    if (_factory) _factory->setErrCode(kErrWriteFailed);
    return 0;
  }
  return closed;
}
