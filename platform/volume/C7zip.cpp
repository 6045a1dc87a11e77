// C7zip on libarchive.
#include "volume/C7zip.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/FXErrorUtil.h"

// Unpacks an archive into a folder and packs files into a new 7-Zip archive, through libarchive.
// Extraction passes data blocks from a reader to a disk writer; packing passes file contents
// through a buffer to an archive writer. The first failure is kept in a CZuError that stops the
// loops and is returned after cleanup. The format given at construction affects extraction only,
// and the two operations share no other state.
C7zip::C7zip(const std::string& homeDirectory, int format)
    : m_home(homeDirectory), m_format(format) {}

CZuError C7zip::Initialize() { return CZuError::Success(); }

// Rewrites each header before the disk writer sees it, then copies that entry's data and finishes
// it before the next header is read. Entries extracted before a failure stay in the folder.
CZuError C7zip::ExtractFilesFromArchive(const std::string& archivePath, const std::string& folder) {
  archive* in = archive_read_new();
  archive* out = archive_write_disk_new();
  if (!in || !out) {
    if (in) archive_read_free(in);
    if (out) archive_write_free(out);
    return FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, ENOMEM, "cannot create archive reader");
  }
  if (m_format == 2) {
    archive_read_support_format_7zip(in);
  } else {
    archive_read_support_format_all(in);
  }
  archive_read_support_filter_all(in);
  archive_write_disk_set_options(out, ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                          ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                          ARCHIVE_EXTRACT_NO_OVERWRITE);
  CZuError result = CZuError::Success();
  if (archive_read_open_filename(in, archivePath.c_str(), 65536) != ARCHIVE_OK) {
    result = FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, archive_errno(in) ? archive_errno(in) : EIO,
                                     "cannot open archive %s: %s", archivePath.c_str(),
                                     archive_error_string(in) ? archive_error_string(in) : "");
  }
  archive_entry* entry = nullptr;
  while (!result.IsError()) {
    int rc = archive_read_next_header(in, &entry);
    if (rc == ARCHIVE_EOF) break;
    // ARCHIVE_WARN still delivers a usable header, so only worse codes end the extraction.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      result = FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, EIO, "cannot read archive %s: %s",
                                       archivePath.c_str(),
                                       archive_error_string(in) ? archive_error_string(in) : "");
      break;
    }
    // Entry names are relative (checked here) and joined to the folder, which is absolute, so
    // the absolute-path guard of libarchive cannot be used; ".." and links are still guarded.
    const char* name = archive_entry_pathname(entry);
    mode_t type = archive_entry_filetype(entry);
    // One unsuitable entry fails the whole call instead of being skipped. For example, /etc/x is
    // refused for its leading slash and a symbolic link for its type.
    if (!name || !*name || name[0] == '/' || (type != AE_IFREG && type != AE_IFDIR)) {
      result = FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, EINVAL,
                                       "archive %s holds an entry that is not extracted [%s]",
                                       archivePath.c_str(), name ? name : "");
      break;
    }
    std::string target = folder + "/" + name;
    archive_entry_set_pathname(entry, target.c_str());
    // Modes stored in the archive are replaced, so a set-user-ID or world-writable bit does not
    // reach the disk.
    archive_entry_set_perm(entry, type == AE_IFDIR ? 0700 : 0600);
    if (archive_write_header(out, entry) != ARCHIVE_OK) {
      const int err = archive_errno(out) ? archive_errno(out) : EIO;
      result = FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, err, "cannot extract [%s]: %s", name,
                                       archive_error_string(out) ? archive_error_string(out) : "");
      break;
    }
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    // Each block carries its own offset, which is passed on so that gaps in a sparse file keep
    // their place. ARCHIVE_EOF here ends the entry, not the archive.
    for (;;) {
      rc = archive_read_data_block(in, &block, &size, &offset);
      if (rc == ARCHIVE_EOF) break;
      if (rc != ARCHIVE_OK || archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) {
        result = FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, EIO, "cannot extract [%s] from %s", name,
                                         archivePath.c_str());
        break;
      }
    }
    // The break on a data error leaves only the inner loop, so the error is tested again here and
    // then by the outer loop.
    if (!result.IsError() && archive_write_finish_entry(out) != ARCHIVE_OK) {
      result = FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, EIO, "cannot finish [%s]", name);
    }
  }
  archive_read_free(in);
  archive_write_free(out);
  return result;
}

CZuError C7zip::CreateArchive(const std::string& archivePath,
                              const std::vector<std::string>& paths) {
  int fd = ::open(archivePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, errno, "cannot create archive %s",
                                   archivePath.c_str());
  }
  archive* out = archive_write_new();
  archive_write_set_format_7zip(out);
  CZuError result = CZuError::Success();
  if (archive_write_open_fd(out, fd) != ARCHIVE_OK) {
    result = FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, EIO, "cannot write archive %s",
                                     archivePath.c_str());
  }
  for (const std::string& path : paths) {
    if (result.IsError()) break;
    int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (in < 0 || ::fstat(in, &st) != 0) {
      result = FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, errno, "cannot read %s", path.c_str());
      if (in >= 0) ::close(in);
      break;
    }
    // /a/b/c.kyf has its last slash at index 4, so the name starts at 5 and is c.kyf; a path
    // without a slash is used whole.
    std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, base.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0600);
    // The size belongs to the header, which is written before any data, so it comes from fstat on
    // the descriptor read below.
    archive_entry_set_size(entry, st.st_size);
    archive_entry_set_mtime(entry, st.st_mtime, 0);
    if (archive_write_header(out, entry) != ARCHIVE_OK) {
      result = FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, EIO, "cannot add %s", path.c_str());
    }
    char buf[65536];
    ssize_t n;
    while (!result.IsError() && (n = ::read(in, buf, sizeof buf)) > 0) {
      if (archive_write_data(out, buf, static_cast<size_t>(n)) != n) {
        result = FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, EIO, "cannot add %s", path.c_str());
      }
    }
    archive_entry_free(entry);
    ::close(in);
  }
  // The 7-Zip writer completes the archive at close, so a full disk may show up only here. An
  // earlier error is kept because it names the cause.
  if (archive_write_close(out) != ARCHIVE_OK && !result.IsError()) {
    result = FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, EIO, "cannot finish archive %s",
                                     archivePath.c_str());
  }
  // archive_write_open_fd does not take over the descriptor, so it is closed separately once the
  // writer is gone.
  archive_write_free(out);
  ::close(fd);
  return result;
}
