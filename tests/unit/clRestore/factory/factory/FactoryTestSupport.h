// Helpers of the objects-factory tests: source-path tables as the session hands them over, item
// headers and a private temporary folder.
#ifndef KY_TESTS_FACTORY_FACTORYTESTSUPPORT_H
#define KY_TESTS_FACTORY_FACTORYTESTSUPPORT_H

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "FSRRecords.h"
#include "FsRestoreUnixObjectsFactory.h"
#include "QXFileHeader.h"

namespace factorytest {

// One source path of a table: path (null for an entry that never arrived) and strip level.
struct SourcePath {
  const char* path;
  int stripLevel;
};

// How the table is ordered before the factory takes it over.
enum class TableOrder {
  kFactoryOrder,  // qsort with the factory's component order (what the session does)
  kStrcmpOrder,   // qsort by whole-path strcmp
  kAsGiven,       // the order of the list
};

inline int strcmpEntries(const void* a, const void* b) {
  return std::strcmp(static_cast<const FSRSrcPath*>(a)->path,
                     static_cast<const FSRSrcPath*>(b)->path);
}

// A malloc'ed table with strdup'ed paths, as the session builds it; the factory frees it.
inline FSRSrcPath* makeTable(const std::vector<SourcePath>& paths, TableOrder order) {
  const size_t count = paths.size();
  FSRSrcPath* table =
      static_cast<FSRSrcPath*>(std::calloc(count > 0 ? count : 1, sizeof(FSRSrcPath)));
  for (size_t i = 0; i < count; ++i) {
    table[i].index = i;
    table[i].stripLevel = static_cast<uint64_t>(paths[i].stripLevel);
    table[i].path = paths[i].path != nullptr ? strdup(paths[i].path) : nullptr;
  }
  if (order == TableOrder::kFactoryOrder) {
    std::qsort(table, count, sizeof(FSRSrcPath), &FsRestoreUnixObjectsFactory::sortCmpFunc);
  } else if (order == TableOrder::kStrcmpOrder) {
    std::qsort(table, count, sizeof(FSRSrcPath), &strcmpEntries);
  }
  return table;
}

// Frees a table that no factory took over.
inline void freeTable(FSRSrcPath* table, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    std::free(table[i].path);
  }
  std::free(table);
}

// An item header in host order.
inline QXFileHeader makeHeader(const std::string& name, unsigned long mode, unsigned int osType) {
  QXFileHeader header;
  header.h_mode = mode;
  header.h_osType = osType;
  std::strncpy(header.h_filename, name.c_str(), sizeof(header.h_filename) - 1);
  header.h_filename[sizeof(header.h_filename) - 1] = '\0';
  header.h_namelen = static_cast<uint32_t>(std::strlen(header.h_filename) + 1);
  return header;
}

// A private temporary folder, removed with its contents at the end.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/kyfactory.XXXXXX";
    const char* made = mkdtemp(pattern);
    m_path = made != nullptr ? made : "";
  }
  ~TempDir() {
    if (!m_path.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(m_path, ignored);
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;  // the folder
};

inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return 0;
  }
  return st.st_mode & 07777;
}

}  // namespace factorytest

#endif  // KY_TESTS_FACTORY_FACTORYTESTSUPPORT_H
