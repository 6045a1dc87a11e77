// FsRestoreUnixObjectsFactory: the step that turns the placeholder path of a Solr index file into
// its destination, before the restore object is chosen, and the Solr file object.
//
// The destinations come from the Solr index service (or, for troubleshooting content, from the
// placeholder itself); like every other destination they never have a ".." component, and out of
// place they stay below the destination folder. Reader thread.
#include <sys/stat.h>

#include <new>
#include <string>

#include "ClExceptError.h"
#include "FSRestoreSolrDBFile.h"
#include "FclRestoreCodes.h"
#include "FsRestoreUnixObjectsFactory.h"
#include "QXFileHeader.h"
#include "appsvc/CSolrIndexApi.h"
#include "appsvc/RestoreFileDetail.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/FXPath.h"
#include "fs/TempFsUTF.h"
#include "log/LogWriter.h"

namespace {

// Works out where a Solr file goes and leaves the answer in m_fileName and m_fileNameA.
// processSolrDBFileHeader picks the out-of-place or in-place route from the options; both ask the
// Solr index for the real path of h_filename and have a fallback for troubleshooting content. A
// failed lookup comes back as a CZuError, while an item to be skipped leaves as a ClExceptError,
// so callers meet both. CreateSolrDBRestoreFileObject stands apart and makes the restore object.
constexpr unsigned long long kTroubleshootingContent = 0x10000000000ULL;  // attribute bit 40
constexpr int kCloudConfigurationFile = 4;

bool isTroubleshooting(const QXFileHeader& header) {
  return (header.h_attributes & kTroubleshootingContent) != 0;
}

CZuError noRestorePath() {
  return FXErrorUtil::ErrorWin32(KY_CODE_LOCATION, 774, "Failed to get restore file path");
}

}  // namespace

// The header is taken by value: both routes work on this copy, so a change they make to it does
// not reach the caller.
CZuError FsRestoreUnixObjectsFactory::processSolrDBFileHeader(QXFileHeader header) {
  CZuError result = (getOptions() & kOptDestinationGiven) ? processSolrOutOfplaceRestore(header)
                                                          : processSolrInplaceRestore(header);
  if (result.IsError()) {
    result.Push(KY_CODE_LOCATION);
    return result;
  }
  return CZuError::Success();
}

CZuError FsRestoreUnixObjectsFactory::processSolrOutOfplaceRestore(QXFileHeader& header) {
  if (m_owner == nullptr) {
    return noRestorePath();
  }
  // An out-of-place cloud restore succeeds here without asking the index, and both name members
  // stay as they were.
  if (host()->IsSolrCloudRestore()) {
    return CZuError::Success();
  }
  const std::string destination = getDestDir() != nullptr ? getDestDir() : "";
  boost::shared_ptr<IDBBackup> index = host()->GetSolrIndexDB();
  if (!index) {
    return FXErrorUtil::ErrorWin32(KY_CODE_LOCATION, 774, "No Solr index to resolve [%s]",
                                   header.h_filename);
  }
  std::string path;
  bool skip = false;
  CZuError resolved = index->GetOutOfPlaceRestorePath(header.h_filename, destination, path, skip);
  if (resolved.IsError()) {
    const char* name = header.h_filename;
    if (name[0] != '\0' && name[1] == ':' && name[2] == '\\') {
      path = destination;
      FXPath::Append(path, "Troubleshooting");
      FXPath::Append(path, name + 3);
    } else {
      return resolved;
    }
  }
  if (skip) {
    throw ClExceptError(0x1700005B);
  }
  // Must come before the two assignments, or the members would already hold an unchecked path.
  checkContained(path, destination.c_str(), header.h_filename, 0x1700002E);
  m_fileNameA = path;
  m_fileName = path;
  return CZuError::Success();
}

CZuError FsRestoreUnixObjectsFactory::processSolrInplaceRestore(QXFileHeader& header) {
  if (m_owner == nullptr) {
    return noRestorePath();
  }
  boost::shared_ptr<IDBBackup> index = host()->GetSolrIndexDB();
  std::string path;
  bool skip = false;
  CZuError resolved =
      index ? index->GetInPlaceRestorePath(header.h_filename, path, skip)
            : FXErrorUtil::ErrorWin32(KY_CODE_LOCATION, 774, "No Solr index to resolve [%s]",
                                      header.h_filename);
  if (resolved.IsError()) {
    // In place, the attribute bit marks troubleshooting content, not the shape of the name. The
    // item's own name is translated and the route ends before the cloud step and the skip test.
    if (isTroubleshooting(header)) {
      KY_LOG(0, 0, "The current file [%s] is a troubleshooting content", header.h_filename);
      if (!preapreFileName(header.h_filename, m_fileName, m_fileNameA, &header)) {
        throw emptyTranslation(header.h_filename);
      }
      return CZuError::Success();
    }
    KY_LOG_ERROR(0, "Failed to parse the dummy path [%s]. Error [%s].", header.h_filename,
                 resolved.AsString().c_str());
    return resolved;
  }
  KY_LOG(7, 0, "Actual Solr path : %s", path.c_str());
  if (host()->IsSolrCloudRestore()) {
    CZuError checked = processSolrInplaceRestore_HandleSolrCloud(header, path, skip);
    if (checked.IsError()) {
      checked.Push(KY_CODE_LOCATION);
      return checked;
    }
  } else {
    (void)processSolrInplaceRestore_HandleSolrIndex(header, path, skip);
  }
  // Tested after the cloud step, because ParseDummyFilePath is handed the same flag as the index
  // lookup.
  if (skip) {
    throw ClExceptError(0x1700005B);
  }
  if (!preapreFileName(path.c_str(), m_fileName, m_fileNameA, &header)) {
    throw emptyTranslation(path);
  }
  return CZuError::Success();
}

CZuError FsRestoreUnixObjectsFactory::processSolrInplaceRestore_HandleSolrCloud(
    QXFileHeader& header, std::string& path, bool& skip) {
  RestoreCloudFileDetail detail;
  CZuError parsed = detail.ParseDummyFilePath(header.h_filename, skip);
  if (parsed.IsError()) {
    if (isTroubleshooting(header)) {
      KY_LOG(0, 0, "The current file [%s] is a troubleshooting content", header.h_filename);
      if (!preapreFileName(header.h_filename, m_fileName, m_fileNameA, &header)) {
        throw emptyTranslation(header.h_filename);
      }
      return CZuError::Success();
    }
    KY_LOG_ERROR(0, "Failed to parse the dummy path [%s]. Error [%s].", header.h_filename,
                 parsed.AsString().c_str());
    return parsed;
  }
  // With overwrite on, a configuration file already at the path is kept when it is strictly newer:
  // 1000 on disk against 900 in the header throws, 900 against 900 goes on. A failed stat also
  // goes on. The header time is cut to 32 unsigned bits, so 0x80000000 counts as 2147483648.
  if (detail.GetFileKind() == kCloudConfigurationFile && (getOptions() & kOptOverwrite)) {
    struct stat st {};
    if (TempFsUTF::stat_utf(path.c_str(), &st) == 0 &&
        static_cast<unsigned long long>(st.st_mtime) >
            static_cast<unsigned long long>(static_cast<uint32_t>(header.h_mtime))) {
      KY_LOG(0, 0, "Newer version exists for Solr file %s", path.c_str());
      throw ClExceptError(0x17000040);
    }
  }
  return CZuError::Success();
}

// Leaves path and skip as the index lookup set them.
CZuError FsRestoreUnixObjectsFactory::processSolrInplaceRestore_HandleSolrIndex(QXFileHeader&,
                                                                                std::string&,
                                                                                bool&) {
  return CZuError::Success();
}

// The nothrow form turns a failed allocation into null, which becomes a ClExceptError here. The
// object keeps hdr without owning it, so the header must live until the object is closed.
FsRestoreUnixObject* FsRestoreUnixObjectsFactory::CreateSolrDBRestoreFileObject(QXFileHeader* hdr) {
  FsRestoreUnixObject* object = new (std::nothrow) FSRestoreSolrDBFile(hdr, this);
  if (object == nullptr) {
    KY_LOG_ERROR(0, "Failed to create restore object for the file [%s]",
                 hdr != nullptr ? hdr->h_filename : "");
    throw ClExceptError(0x1700000B);
  }
  return object;
}
