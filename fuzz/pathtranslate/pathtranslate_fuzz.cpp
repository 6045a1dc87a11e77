// Arbitrary source tables and item names through the destination-name preparation: a prepared
// destination of an out-of-place restore is always the destination or below it, absolute and free
// of ".." components; everything else is refused with a ClExceptError, never a crash.
//
// The same (table, item) gives the same answer whether the table is in the factory's sort order or
// in any other, so the ordered search never misses a listed source path.
//
// Input: byte 0 chooses the option bits, byte 1 the source type, byte 2 the item's type; the rest
// is split at '\n' into the item name (first line) and source paths, each prefixed by one byte of
// strip level.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ClExceptError.h"
#include "FSRRecords.h"
#include "FsRestoreUnixObjectsFactory.h"
#include "QXFileHeader.h"
#include "log/LogWriter.h"

namespace {

constexpr const char* kDestination = "/fuzz/dest";

bool hasParentComponent(const std::string& path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) {
      end = path.size();
    }
    if (path.compare(start, end - start, "..") == 0 && end - start == 2) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// One translation: the destination, or "!<error id>" for a refusal.
std::string prepare(const std::vector<std::string>& lines, bool sorted, unsigned long options,
                    unsigned int osType, unsigned long mode) {
  const std::string item = lines[0].substr(0, 1027);
  const size_t count = lines.size() - 1;
  FSRSrcPath* table =
      static_cast<FSRSrcPath*>(std::calloc(count > 0 ? count : 1, sizeof(FSRSrcPath)));
  for (size_t i = 0; i < count; ++i) {
    const std::string& line = lines[i + 1];
    table[i].index = i;
    table[i].stripLevel = line.empty() ? 0 : static_cast<unsigned char>(line[0]) % 12;
    table[i].path = strdup(line.empty() ? "" : line.c_str() + 1);
  }
  // Source paths that name the same folder (case aside) share a strip level, so that which of
  // them the search meets first cannot change the answer.
  for (size_t j = 1; j < count; ++j) {
    for (size_t i = 0; i < j; ++i) {
      if (FsRestoreUnixObjectsFactory::sortCmpFuncCase(&table[i], &table[j]) == 0) {
        table[j].stripLevel = table[i].stripLevel;
        break;
      }
    }
  }
  if (sorted) {
    std::qsort(table, count, sizeof(FSRSrcPath), &FsRestoreUnixObjectsFactory::sortCmpFunc);
  }

  std::string dest = kDestination;
  FsRestoreUnixObjectsFactory* factory = nullptr;
  try {
    factory = new FsRestoreUnixObjectsFactory(nullptr, table, static_cast<int>(count), &dest[0],
                                              options, nullptr);
  } catch (const ClExceptError& e) {
    return "!" + std::to_string(e.getErrCode());  // the table went with the factory
  }

  QXFileHeader header;
  header.h_mode = mode;
  header.h_osType = osType;
  std::memcpy(header.h_filename, item.c_str(), item.size() + 1);
  std::string path = "/stale";
  std::string translated = "/stale";
  std::string answer;
  try {
    if (!factory->preapreFileName(item.c_str(), path, translated, &header)) {
      // A translation that leaves no destination answers false with both outputs empty.
      check(path.empty() && translated.empty());
      delete factory;
      return "!empty";
    }
    const std::string root = kDestination;
    check(path == translated);
    check(path == root || path.compare(0, root.size() + 1, root + "/") == 0);
    check(!hasParentComponent(path));
    answer = path;
  } catch (const ClExceptError& e) {
    check(path.empty() && translated.empty());
    answer = "!" + std::to_string(e.getErrCode());
  }
  delete factory;
  return answer;
}

}  // namespace

// The refusals are logged at error level; the log is switched off so that the fuzzer runs fast.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_ptrLogWriter.reset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) {
    return 0;
  }
  // Out of place always; synthetic full (0x200) is left out: it restores at the source by design.
  static const unsigned long kBits[] = {0x10, 0x20000, 0x40, 0x100, 0x4000000, 0x80000000UL};
  unsigned long options = 0x8;
  for (size_t i = 0; i < sizeof(kBits) / sizeof(kBits[0]); ++i) {
    if (data[0] & (1u << i)) {
      options |= kBits[i];
    }
  }
  static const unsigned int kSourceTypes[] = {0, 2, 8, 49, 1, 213, 99, 5};
  const unsigned int osType = kSourceTypes[data[1] % 8];
  static const unsigned long kModes[] = {0x81A4, 0x41ED, 0xA1FF, 0x2000};
  const unsigned long mode = kModes[data[2] % 4];

  std::vector<std::string> lines;
  std::string current;
  for (size_t i = 3; i < size; ++i) {
    const char c = static_cast<char>(data[i]);
    if (c == '\n') {
      lines.push_back(current);
      current.clear();
    } else if (c != '\0') {
      current += c;
    }
  }
  lines.push_back(current);
  const std::string inOrder = prepare(lines, true, options, osType, mode);
  // The first entry's strip level (0x20000, 0x4000000) depends on the order by design.
  if (!(options & (0x20000 | 0x4000000))) {
    check(inOrder == prepare(lines, false, options, osType, mode));
  }
  return 0;
}
