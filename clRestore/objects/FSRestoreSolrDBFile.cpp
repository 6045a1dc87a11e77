// FSRestoreSolrDBFile: regular files of Solr restores and the index metadata update.
#include "FSRestoreSolrDBFile.h"

#include <boost/pointer_cast.hpp>

#include "FclRestoreCodes.h"
#include "QXFileHeader.h"
#include "appsvc/CSolrIndexApi.h"
#include "appsvc/RestoreFileDetail.h"
#include "foundation/FXErrorUtil.h"
#include "fs/FXFile.h"
#include "log/LogWriter.h"

namespace {
// Closes a restored Solr file and, for a metadata file restored in place outside a cloud restore,
// feeds it to the index. closeObject finishes the file through the base class first, then calls
// CheckAndUpdateMetadata, which decides from the placeholder in the header but reads and removes
// the file at _realName.
constexpr unsigned long long kTroubleshootingContent = 0x10000000000ULL;  // attribute bit 40
constexpr int kMetadataFile = 3;
}  // namespace

FSRestoreSolrDBFile::FSRestoreSolrDBFile(QXFileHeader* header, RestoreObjectHost* factory)
    : FsRestoreFile(header, factory), m_header(header) {}

FSRestoreSolrDBFile::~FSRestoreSolrDBFile() = default;

int FSRestoreSolrDBFile::closeObject() {
  if (_dontRestore) {
    return 1;
  }
  // The base close comes first so that the index does not read a file still open for writing.
  if (!FsRestoreFile::closeObject()) {
    return 0;
  }
  RestoreObjectSession* owner = _factory != nullptr ? _factory->session() : nullptr;
  if ((_factory != nullptr && (_factory->getOptions() & kOptDestinationGiven)) ||
      (owner != nullptr && owner->IsSolrCloudRestore())) {
    return 1;
  }
  // A failed update fails the whole item, although its file is already written.
  const CZuError updated = CheckAndUpdateMetadata();
  if (updated.IsError()) {
    KY_LOG_ERROR(0, "Failed to update the meta data. Error [%s]", updated.AsString().c_str());
    return 0;
  }
  return 1;
}

CZuError FSRestoreSolrDBFile::CheckAndUpdateMetadata() {
  const char* placeholder = m_header != nullptr ? m_header->h_filename : "";
  RestoreFileDetail detail;
  bool flag = false;
  CZuError parsed = detail.ParseDummyFilePath(placeholder, flag);
  if (parsed.IsError()) {
    // Troubleshooting content need not carry a parsable placeholder, so for it a parse error
    // counts as nothing to update.
    if (m_header != nullptr && (m_header->h_attributes & kTroubleshootingContent)) {
      KY_LOG(3, 0, "The current file [%s] is a troubleshooting content", placeholder);
      return CZuError::Success();
    }
    KY_LOG_ERROR(0, "Failed to parse the dummy path [%s]. Error [%s].", placeholder,
                 parsed.AsString().c_str());
    return parsed;
  }
  const unsigned long options = _factory != nullptr ? _factory->getOptions() : 0;
  // closeObject has tested the destination option too; repeating it here keeps the rule for a
  // direct call.
  if (detail.GetFileKind() != kMetadataFile || (options & kOptDestinationGiven)) {
    return CZuError::Success();
  }
  RestoreObjectSession* owner = _factory != nullptr ? _factory->session() : nullptr;
  boost::shared_ptr<CSolrIndexApi> index;
  if (owner != nullptr) {
    // The cast gives null when the session's database is of another type, so the test below covers
    // that as well as a missing session or database.
    index = boost::dynamic_pointer_cast<CSolrIndexApi>(owner->GetSolrIndexDB());
  }
  if (!index) {
    return FXErrorUtil::ErrorWin32(KY_CODE_LOCATION, 14, "No Solr index to update from [%s]",
                                   _realName.c_str());
  }
  KY_LOG(3, 0, "Updating the metadata from the file [%s]", _realName.c_str());
  // The second argument is true here, since a given destination has already returned above. On
  // failure the file stays on disk.
  CZuError updated =
      index->UpdateMetadataFromFile(_realName, (options & kOptDestinationGiven) == 0);
  if (updated.IsError()) {
    updated.Push(KY_CODE_LOCATION);
    return updated;
  }
  // By now the index has taken the metadata, so a file that cannot be removed is logged and the
  // item still succeeds.
  const CZuError removed = FXFile::RemoveFile(_realName.c_str());
  if (removed.IsError()) {
    KY_LOG_ERROR(0, "Failed to remove the metadata file [%s]. Error [%s]", _realName.c_str(),
                 removed.AsString().c_str());
  }
  return CZuError::Success();
}
