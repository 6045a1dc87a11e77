// File operations of the foundation library, with CZuError results. Errors are errno-style
// (FXErrorUtil::ErrorErrNo) with texts "call(path): reason", so "not found" tests as
// FXErrorUtil::IsErrNo(error, ENOENT). Any thread.
#pragma once

#include <sys/stat.h>

#include <boost/shared_ptr.hpp>
#include <string>

#include "CTimeStamp.h"
#include "foundation/CZuError.h"
#include "fs/FVBase.h"

class FXFile {
 public:
  // One entry of a folder listing or a single path; its file information is read once, on
  // first use, and kept.
  class CFileData {
   public:
    // An entry of a listing: its path is folder joined with name.
    CFileData(const std::string& folder, const std::string& name);
    // A single path.
    explicit CFileData(const std::string& path);

    // Reads the information (lstat through lstat_utf) on the first call only and remembers the
    // outcome (success, or failure with errno); later calls do nothing.
    void getFileInfo() const;
    // The modification time (FromUnixTime of st_mtime); clear when the lstat failed.
    CTimeStamp getLastWriteTime() const;
    // Whether the lstat succeeded, and its errno when it did not.
    bool hasFileInfo() const;
    int getFileInfoErrno() const;
    bool isDirectory() const;
    const std::string& getPath() const { return m_path; }
    const std::string& getName() const { return m_name; }

   private:
    std::string m_path;              // full path
    std::string m_name;              // last component
    mutable bool m_fetched = false;  // getFileInfo ran
    mutable int m_errno = 0;         // errno of a failed lstat, 0 after success
    mutable struct stat m_stat;      // the information, valid when m_fetched and m_errno == 0
  };
  typedef boost::shared_ptr<CFileData> CFileDataPtr;

  // Decides for one non-folder entry of a folder being removed: it removes the entry (usually
  // with RemoveFile) or keeps it and returns an error saying why.
  typedef CZuError (*RemoveWalker)(const char* path, const CFileDataPtr& entry,
                                   const FVBasePtr& context);

  // Removes a folder with everything under it. Symbolic links are entries, never followed.
  // With a walker, every non-folder entry goes to the walker instead of being removed; the
  // walk goes on after a walker error, folders that still hold something stay, and the first
  // walker error is the result. flags is reserved. A missing folder: ENOENT. A folder of another
  // mounted file system inside is left whole (EXDEV, the walk goes on).
  static CZuError RemoveFolder(const char* folder, const FVBasePtr& context, RemoveWalker walker,
                               unsigned flags);
  // Removes one non-folder entry (unlink).
  static CZuError RemoveFile(const char* path);
  // Times of a path (lstat): status change, modification, access; null outputs are skipped.
  static CZuError GetFileTimes(const char* path, CTimeStamp* change, CTimeStamp* modification,
                               CTimeStamp* access);
  // Creates the folder and every missing ancestor (mode 0700 each); an existing folder is
  // success, an existing non-folder ENOTDIR.
  static CZuError CreateFoldersIteratively(const char* path);
  // Copies a regular file's data to `to` (created or truncated; a symbolic link at `to` is
  // refused, ELOOP) and gives the copy the source's permission bits without set-id bits or
  // write access for others.
  static CZuError KYCopyFile(const char* from, const char* to);
};

typedef FXFile::CFileDataPtr CFileDataPtr;
