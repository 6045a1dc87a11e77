// Folder operations of the foundation library: listing, walking, creating and removing.
// Results are CZuError values made like FXFile's (errno-style, "call(path): reason").
#pragma once

#include <dirent.h>

#include <string>

#include "foundation/CZuError.h"

// One listed entry.
struct SZuDirEntry {
  std::string name;          // entry name
  std::string path;          // folder joined with the name
  bool isDirectory = false;  // a folder (a symbolic link to one is not)
  ~SZuDirEntry() {}
};

class CZuDirectory {
 public:
  // Called for every entry under the walked folder, parents before their contents: the folder
  // holding the entry, the entry's name, whether it is a folder (links are not), the context.
  // An error stops the walk and becomes its result.
  typedef CZuError (*WalkCallback)(const char* folder, const char* name, bool isDirectory,
                                   void* context);

  CZuDirectory() = default;
  ~CZuDirectory();
  CZuDirectory(const CZuDirectory&) = delete;
  CZuDirectory& operator=(const CZuDirectory&) = delete;

  // Starts a listing of `folder` with entries matching `pattern` (fnmatch; null or "*" = all;
  // "." and ".." are never listed).
  CZuError Open(const char* folder, const char* pattern);
  // The next entry. done is set (and success returned) when the listing has no more entries;
  // an entry that cannot be examined gives an error and the listing can go on.
  CZuError GetEntry(SZuDirEntry& entry, bool& done);
  // Fault for tests: while not 0, every GetEntry of a listing fails as a read of the folder
  // with this error number (done set, as readdir's failure ends a listing). Any thread.
  static void setReadFault(int error);
  void Close();

  // Walks everything under folder (depth first, not following links).
  static CZuError Walk(const char* folder, WalkCallback callback, void* context);
  // Removes path. A non-folder is unlinked. A folder: recursive removes its contents first,
  // else it must be empty (ENOTEMPTY otherwise); contentsOnly keeps the folder itself. The
  // removal never goes below a folder of another mounted file system: it stops there (EXDEV).
  static CZuError Remove(const char* path, bool recursive, bool contentsOnly);
  // Creates a folder (mode 0700); recursive creates missing ancestors too. An existing folder
  // is success.
  static CZuError Create(const char* path, bool recursive);

 private:
  DIR* m_dir = nullptr;   // open listing
  std::string m_folder;   // listed folder
  std::string m_pattern;  // fnmatch pattern ("" = all)
};
