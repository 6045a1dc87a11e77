// FsRestoreUnixObjectsFactory: source-to-destination path translation, the source-path table
// order and search, the source operating-system classes and the Windows path conversion.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "ClExceptError.h"
#include "FSRRecords.h"
#include "FclRestoreCodes.h"
#include "FsRestorePaths.h"
#include "FsRestoreUnixObjectsFactory.h"
#include "QXFileHeader.h"
#include "log/LogWriter.h"

namespace {

using FsRestorePaths::appendJoined;

constexpr char kSeparator = '/';
constexpr const char* kIndexMarker = "%IDXDB%";
constexpr size_t kIndexMarkerLength = 7;
constexpr const char* kIncrementalMarker = "~INCREMENTAL~";
constexpr size_t kIncrementalMarkerLength = 13;
// A table path this long is compared by its parent folder, as the foundation library's path
// split does for names near the header's limit.
constexpr size_t kLongEntryPath = 960;
// Longest converted Windows path, in bytes.
constexpr size_t kMaxConvertedPath = 1024;

const unsigned int kWindowsTypes[] = {2,  3,  21, 24, 27, 34,  35,  39,  46,  48,  62,  63, 64,
                                      65, 66, 67, 93, 94, 200, 208, 209, 210, 211, 212, 213};
const unsigned int kNovellTypes[] = {8, 9, 10, 11, 12, 13, 31, 32, 41, 99};

template <size_t N>
bool isOneOf(unsigned int value, const unsigned int (&set)[N]) {
  for (unsigned int member : set) {
    if (member == value) {
      return true;
    }
  }
  return false;
}

// A path as a span of characters (not necessarily NUL-terminated at `length`).
struct PathText {
  const char* text;
  size_t length;
};

// The text a table entry is compared by: the entry itself, or the parent folder of an entry that
// long (trailing separators ignored).
PathText comparablePath(const char* path) {
  size_t length = std::strlen(path);
  if (length < kLongEntryPath) {
    return {path, length};
  }
  while (length > 1 && path[length - 1] == kSeparator) {
    --length;
  }
  size_t last = length;
  while (last > 0 && path[last - 1] != kSeparator) {
    --last;
  }
  if (last == 0) {
    return {path, 0};  // no separator: no parent
  }
  --last;  // the separator itself
  return last == 0 ? PathText{path, 1} : PathText{path, last};
}

// The next component of `path` from `*at` on (runs of separators skipped); false at the end.
bool nextComponent(const PathText& path, size_t* at, const char** component, size_t* length) {
  size_t i = *at;
  while (i < path.length && path.text[i] == kSeparator) {
    ++i;
  }
  if (i >= path.length) {
    *at = i;
    return false;
  }
  const size_t begin = i;
  while (i < path.length && path.text[i] != kSeparator) {
    ++i;
  }
  *component = path.text + begin;
  *length = i - begin;
  *at = i;
  return true;
}

// Orders two components as strcmp (or strcasecmp) orders them as separate strings.
int compareComponent(const char* a, size_t aLength, const char* b, size_t bLength,
                     bool caseSensitive) {
  const size_t common = aLength < bLength ? aLength : bLength;
  for (size_t i = 0; i < common; ++i) {
    int left = static_cast<unsigned char>(a[i]);
    int right = static_cast<unsigned char>(b[i]);
    if (!caseSensitive) {
      left = std::tolower(left);
      right = std::tolower(right);
    }
    if (left != right) {
      return left < right ? -1 : 1;
    }
  }
  if (aLength == bLength) {
    return 0;
  }
  return aLength < bLength ? -1 : 1;
}

// Walks both paths component by component. With `prefixMatches` an entry that ends first matches
// (0); otherwise it sorts first, which makes the walk a total order in which every path comes
// right before its descendants.
int compareByComponents(const PathText& key, const PathText& entry, bool caseSensitive,
                        bool prefixMatches) {
  size_t keyAt = 0;
  size_t entryAt = 0;
  for (;;) {
    const char* keyPart = nullptr;
    const char* entryPart = nullptr;
    size_t keyLength = 0;
    size_t entryLength = 0;
    const bool keyMore = nextComponent(key, &keyAt, &keyPart, &keyLength);
    const bool entryMore = nextComponent(entry, &entryAt, &entryPart, &entryLength);
    if (!keyMore && !entryMore) {
      return 0;
    }
    if (!keyMore) {
      return -1;
    }
    if (!entryMore) {
      return prefixMatches ? 0 : 1;
    }
    const int order = compareComponent(keyPart, keyLength, entryPart, entryLength, caseSensitive);
    if (order != 0) {
      return order;
    }
  }
}

PathText wholePath(const std::string& path) { return {path.c_str(), path.size()}; }

int searchCompare(const void* key, const void* entry, bool caseSensitive) {
  const FSRSrcPath* keyRecord = static_cast<const FSRSrcPath*>(key);
  const FSRSrcPath* entryRecord = static_cast<const FSRSrcPath*>(entry);
  const char* keyPath = keyRecord->path != nullptr ? keyRecord->path : "";
  if (entryRecord->path == nullptr) {
    return 1;
  }
  return compareByComponents({keyPath, std::strlen(keyPath)}, comparablePath(entryRecord->path),
                             caseSensitive, true);
}

int sortCompare(const void* a, const void* b, bool caseSensitive) {
  const FSRSrcPath* left = static_cast<const FSRSrcPath*>(a);
  const FSRSrcPath* right = static_cast<const FSRSrcPath*>(b);
  // Entries without a path never match; they go first so that they stay out of the search.
  if (left->path == nullptr || right->path == nullptr) {
    if (left->path == right->path) {
      return 0;
    }
    return left->path == nullptr ? -1 : 1;
  }
  return compareByComponents(comparablePath(left->path), comparablePath(right->path), caseSensitive,
                             false);
}

// Whether the part of `path` from `start` on has a ".." component. Only the places of ".." are
// looked at (most names have none), each one against the separators around it.
bool hasParentComponent(const std::string& path, size_t start = 0) {
  for (size_t at = path.find("..", start); at != std::string::npos; at = path.find("..", at + 1)) {
    const bool begins = at == start || path[at - 1] == kSeparator;
    const bool ends = at + 2 == path.size() || path[at + 2] == kSeparator;
    if (begins && ends) {
      return true;
    }
  }
  return false;
}

size_t countSeparatorsTrimmed(const std::string& text) {
  size_t end = text.size();
  while (end > 0 && text[end - 1] == kSeparator) {
    --end;
  }
  size_t count = 0;
  for (size_t i = 0; i < end; ++i) {
    count += (text[i] == kSeparator) ? 1 : 0;
  }
  return count;
}

// Where the part of `key` kept below the destination begins once `stripLevel` leading components
// are stripped: every move goes to the next '/' after the cursor; past the last one the item keeps
// its last component (a directory's trailing '/' is dropped from `key` first). Throws 0x17000039
// when `key` holds no '/' to stop at.
size_t stripCursor(std::string& key, long long stripLevel, bool isDirectory) {
  size_t cursor = 0;
  for (long long i = 0; i < stripLevel; ++i) {
    const size_t next = key.find(kSeparator, cursor + 1);
    if (next != std::string::npos) {
      cursor = next;
      continue;
    }
    if (isDirectory && key.size() > 1 && key.back() == kSeparator) {
      key.pop_back();
    }
    const size_t last = key.rfind(kSeparator);
    if (last == std::string::npos) {
      KY_LOG(-1, 0, "could not strip %d levels off path %s", static_cast<int>(stripLevel),
             key.c_str());
      throw ClExceptError(0x17000039);
    }
    cursor = last;
    break;
  }
  return cursor;
}

// Moves `*end` from the ancestor key[0, *end) to its parent: the last component goes (with the
// separators after it). False after the ancestor without components ("/"), which has none.
bool parentEnd(const std::string& key, size_t* end) {
  size_t at = *end;
  while (at > 0 && key[at - 1] == kSeparator) {
    --at;
  }
  if (at == 0) {
    return false;
  }
  while (at > 0 && key[at - 1] != kSeparator) {
    --at;
  }
  *end = at;
  return true;
}

}  // namespace

// --- PathSegment ---

FsRestoreUnixObjectsFactory::PathSegment::PathSegment(const char* path) : m_next(0) {
  const char* text = path != nullptr ? path : "";
  if (*text == kSeparator) {
    ++text;
  }
  const size_t length = std::strlen(text);
  m_buffer.assign(length + 1 > 1025 ? length + 1 : 1025, '\0');
  std::memcpy(m_buffer.data(), text, length);
  // A name that begins with a run of separators yields no empty component.
  while (m_buffer[m_next] == kSeparator) {
    ++m_next;
  }
}

char* FsRestoreUnixObjectsFactory::PathSegment::getNextSegment() {
  if (m_buffer[m_next] == '\0') {
    return nullptr;
  }
  char* segment = &m_buffer[m_next];
  while (m_buffer[m_next] != '\0' && m_buffer[m_next] != kSeparator) {
    ++m_next;
  }
  while (m_buffer[m_next] == kSeparator) {
    m_buffer[m_next] = '\0';
    ++m_next;
  }
  return segment;
}

// --- comparators ---

int FsRestoreUnixObjectsFactory::cmpFunc(const void* key, const void* entry) {
  return searchCompare(key, entry, true);
}

int FsRestoreUnixObjectsFactory::cmpFuncCase(const void* key, const void* entry) {
  return searchCompare(key, entry, false);
}

int FsRestoreUnixObjectsFactory::sortCmpFunc(const void* a, const void* b) {
  return sortCompare(a, b, true);
}

int FsRestoreUnixObjectsFactory::sortCmpFuncCase(const void* a, const void* b) {
  return sortCompare(a, b, false);
}

std::string FsRestoreUnixObjectsFactory::getBasename(const std::string& path) {
  const size_t last = path.rfind(kSeparator);
  return last == std::string::npos ? std::string() : path.substr(last + 1);
}

// --- source kinds ---

void FsRestoreUnixObjectsFactory::setCompareMode(bool caseSensitive) {
  if (m_srcCompareCaseSensitive != caseSensitive) {
    m_srcCompareCaseSensitive = caseSensitive;
    tableChangedLocked();
  }
}

void FsRestoreUnixObjectsFactory::tableChangedLocked() {
  m_tableOrder = -1;
  m_searchedParentKnown = false;
}

bool FsRestoreUnixObjectsFactory::isWindowsCrossRestore(unsigned int osType) {
  bool known = false;
  // The seek decision searches the table on the process thread: the order, the texts and the
  // compare mode change together, under the lock its search takes.
  KyMutexHold hold(m_srcPathsLock);
  if (isOneOf(osType, kWindowsTypes)) {
    setCompareMode(false);
    if (ownerIsCaseSensitive(known) && known) {
      ownerSortPathnames(false);
      tableChangedLocked();
      convertSourcePathsLocked();
    }
    return true;
  }
  setCompareMode(true);
  if (!ownerIsCaseSensitive(known) && known && !ownerIsAutoScaleIndexRestore()) {
    ownerSortPathnames(true);
    tableChangedLocked();
  }
  return false;
}

bool FsRestoreUnixObjectsFactory::isNovellCrossRestore(unsigned int osType) {
  return isOneOf(osType, kNovellTypes);
}

bool FsRestoreUnixObjectsFactory::isUfsDumpFile(unsigned int flags) { return (flags & 0x1) != 0; }

// --- Windows paths ---

bool windowsPathToUnixPath(const char* path, std::string& out, unsigned long options) {
  if (path == nullptr) {
    out.clear();
    return false;
  }
  if (options & kOptSynthFull) {
    out = path;
    return true;
  }
  const bool addSeparator = path[0] != '/' && path[0] != '\\';
  const size_t length = std::strlen(path);
  if (length + (addSeparator ? 1 : 0) > kMaxConvertedPath) {
    out = path;
    KY_LOG(0, 0, "path too long at %d bytes", static_cast<int>(length));
    return false;
  }
  out.clear();
  out.reserve(length + 1);
  if (addSeparator) {
    out += kSeparator;
  }
  for (size_t i = 0; i < length; ++i) {
    out += (path[i] == '\\') ? kSeparator : path[i];
  }
  return true;
}

void FsRestoreUnixObjectsFactory::convertWindowsPathToUnixPath(const char* path, std::string& out) {
  if (!windowsPathToUnixPath(path, out, getOptions())) {
    throw ClExceptError(0x1700002E, "path too long at " + std::to_string(std::strlen(path)) +
                                        " bytes: a path converted from another system's form "
                                        "takes at most " +
                                        std::to_string(kMaxConvertedPath) + " bytes");
  }
}

void FsRestoreUnixObjectsFactory::convertWindowsSourcePaths() {
  KyMutexHold hold(m_srcPathsLock);
  convertSourcePathsLocked();
}

std::vector<std::pair<std::string, long long>> FsRestoreUnixObjectsFactory::sourcePathsCopy() {
  std::vector<std::pair<std::string, long long>> copy;
  KyMutexHold hold(m_srcPathsLock);
  if (m_srcPaths == nullptr) {
    return copy;
  }
  copy.reserve(m_numSrcPaths > 0 ? static_cast<size_t>(m_numSrcPaths) : 0);
  for (int i = 0; i < m_numSrcPaths; ++i) {
    copy.emplace_back(m_srcPaths[i].path != nullptr ? m_srcPaths[i].path : "",
                      static_cast<int>(m_srcPaths[i].stripLevel));
  }
  return copy;
}

bool FsRestoreUnixObjectsFactory::sourcePathAt(int index, std::string& path,
                                               long long& stripLevel) {
  KyMutexHold hold(m_srcPathsLock);
  if (m_srcPaths == nullptr || index < 0 || index >= m_numSrcPaths) return false;
  path.assign(m_srcPaths[index].path != nullptr ? m_srcPaths[index].path : "");
  stripLevel = static_cast<int>(m_srcPaths[index].stripLevel);
  return true;
}

int FsRestoreUnixObjectsFactory::sourcePathCount() {
  KyMutexHold hold(m_srcPathsLock);
  return m_srcPaths == nullptr || m_numSrcPaths < 0 ? 0 : m_numSrcPaths;
}

void FsRestoreUnixObjectsFactory::convertSourcePathsLocked() {
  if (m_srcPaths == nullptr) {
    return;
  }
  for (int i = 0; i < m_numSrcPaths; ++i) {
    if (m_srcPaths[i].path == nullptr) {
      continue;
    }
    std::string converted;
    convertWindowsPathToUnixPath(m_srcPaths[i].path, converted);
    char* copy = static_cast<char*>(std::malloc(converted.size() + 1));
    if (copy == nullptr) {
      throw ClExceptError(0x1700000B);
    }
    std::memcpy(copy, converted.c_str(), converted.size() + 1);
    std::free(m_srcPaths[i].path);
    m_srcPaths[i].path = copy;
    tableChangedLocked();
  }
}

// --- the table search ---

bool FsRestoreUnixObjectsFactory::tableInSearchOrder() {
  if (m_tableOrder < 0) {
    m_tableOrder = 1;
    for (int i = 1; i < m_numSrcPaths; ++i) {
      if (sortCompare(&m_srcPaths[i - 1], &m_srcPaths[i], m_srcCompareCaseSensitive) > 0) {
        m_tableOrder = 0;
        KY_LOG(2, 0, "Source paths are not in search order; looking them up one by one");
        break;
      }
    }
  }
  return m_tableOrder == 1;
}

FsRestoreUnixObjectsFactory::SourceMatch FsRestoreUnixObjectsFactory::findSourceEntry(
    const std::string& key) {
  SourceMatch match;
  KyMutexHold hold(m_srcPathsLock);
  match.index = findSourceIndex(key);
  if (match.index >= 0) {
    match.stripLevel = static_cast<int>(m_srcPaths[match.index].stripLevel);
  }
  if (m_srcPaths != nullptr && m_numSrcPaths > 0) {
    match.firstStripLevel = static_cast<int>(m_srcPaths[0].stripLevel);
  }
  return match;
}

int FsRestoreUnixObjectsFactory::findSourceIndex(const std::string& key) {
  if (m_srcPaths == nullptr || m_numSrcPaths <= 0) {
    return -1;
  }
  const bool caseSensitive = m_srcCompareCaseSensitive;
  if (!tableInSearchOrder()) {
    // Any order: the deepest entry that is a prefix wins, as in the ordered search.
    int best = -1;
    size_t bestDepth = 0;
    for (int i = 0; i < m_numSrcPaths; ++i) {
      if (m_srcPaths[i].path == nullptr) {
        continue;
      }
      const PathText entry = comparablePath(m_srcPaths[i].path);
      if (compareByComponents(wholePath(key), entry, caseSensitive, true) != 0) {
        continue;
      }
      size_t depth = 0;
      size_t at = 0;
      const char* part = nullptr;
      size_t length = 0;
      while (nextComponent(entry, &at, &part, &length)) {
        ++depth;
      }
      if (best < 0 || depth > bestDepth) {
        best = i;
        bestDepth = depth;
      }
    }
    return best;
  }

  // The key itself first: its answer is its own whatever came before. Failing that, the answer
  // is its parent folder's, which the previous item of the same folder already found.
  const int own = searchAncestorAt(key, key.size());
  size_t parent = key.size();
  if (own >= 0 || !parentEnd(key, &parent)) {
    return own;
  }
  if (m_searchedParentKnown && m_searchedParent.size() == parent &&
      m_searchedParent.compare(0, parent, key, 0, parent) == 0) {
    return m_searchedParentIndex;
  }
  const int found = searchAncestors(key, parent);
  m_searchedParent.assign(key, 0, parent);
  m_searchedParentIndex = found;
  m_searchedParentKnown = true;
  return found;
}

int FsRestoreUnixObjectsFactory::searchAncestorAt(const std::string& key, size_t end) {
  // The table is ordered component by component: the ancestor is one binary search. An ancestor
  // is the key cut after its component: the comparison walks components, so the cut text
  // compares as the ancestor's own path would, and no ancestor is copied out of the key.
  const bool caseSensitive = m_srcCompareCaseSensitive;
  const PathText ancestor{key.data(), end};
  int low = 0;
  int high = m_numSrcPaths;  // first entry not below the ancestor lies in [low, high]
  while (low < high) {
    const int mid = low + (high - low) / 2;
    const FSRSrcPath& entry = m_srcPaths[mid];
    const int order = entry.path == nullptr ? -1
                                            : compareByComponents(comparablePath(entry.path),
                                                                  ancestor, caseSensitive, false);
    if (order < 0) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  if (low < m_numSrcPaths && m_srcPaths[low].path != nullptr &&
      compareByComponents(comparablePath(m_srcPaths[low].path), ancestor, caseSensitive, false) ==
          0) {
    return low;
  }
  return -1;
}

int FsRestoreUnixObjectsFactory::searchAncestors(const std::string& key, size_t end) {
  // Each ancestor, deepest first: the first one listed is the most specific source path.
  for (;;) {
    const int found = searchAncestorAt(key, end);
    if (found >= 0) {
      return found;
    }
    if (!parentEnd(key, &end)) {
      return -1;
    }
  }
}

// --- translation ---

void FsRestoreUnixObjectsFactory::translatePathname(std::string& to, const std::string& from,
                                                    QXFileHeader* hdr, unsigned short mode) {
  // A failed translation must never leave an earlier item's destination for the caller to use.
  to.clear();
  std::string result;
  bool joined = false;
  translateUnchecked(result, from, hdr, mode, joined);
  if (!result.empty()) {
    const char* destDir = getDestDir() != nullptr ? getDestDir() : "";
    if (joined && destDir[0] != '\0') {
      checkContained(result, destDir, from.c_str(), 0x1700002E);
    } else if (hasParentComponent(result)) {
      KY_LOG(-1, 0, "Refusing destination [%s] with a '..' component (fromPath:%s)", result.c_str(),
             from.c_str());
      throw ClExceptError(0x1700002E, "refused: the name " + from + " holds '..'");
    }
  }
  to = std::move(result);
}

void FsRestoreUnixObjectsFactory::checkContained(const std::string& result, const char* baseText,
                                                 const char* source, int errorId) {
  const std::string_view base(baseText != nullptr ? baseText : "");
  const char* reason = nullptr;
  size_t tail = 0;  // where the part below the base begins in `result`
  if (result.empty()) {
    reason = "it is empty";
  } else if (result[0] != kSeparator) {
    reason = "it is not an absolute path";
  } else if (!base.empty()) {
    // The base without its trailing separators (the root keeps its one).
    size_t root = base.size();
    while (root > 1 && base[root - 1] == kSeparator) {
      --root;
    }
    if (root == 1 && base[0] == kSeparator) {
      tail = 0;
    } else if (result.compare(0, root, base.data(), root) == 0 &&
               (result.size() == root || result[root] == kSeparator)) {
      tail = root;
    } else {
      reason = "it is not below the destination";
    }
  }
  bool climbs = false;
  if (reason == nullptr && hasParentComponent(result, tail)) {
    reason = "it has a '..' component";
    climbs = true;
  }
  if (reason != nullptr) {
    KY_LOG(-1, 0, "Refusing destination [%s] because %s (fromPath:%s, destination:%s)",
           result.c_str(), reason, source != nullptr ? source : "", base.data());
    const std::string name = source != nullptr ? source : result;
    throw ClExceptError(errorId, climbs ? "refused: the name " + name + " holds '..'"
                                        : "refused: its destination " + result + " " +
                                              std::string(reason).substr(3));
  }
}

void FsRestoreUnixObjectsFactory::translateUnchecked(std::string& to, const std::string& from,
                                                     QXFileHeader* hdr, unsigned short mode,
                                                     bool& joined) {
  const unsigned long options = getOptions();
  const unsigned long fileType = hdr != nullptr ? (hdr->h_mode & 0xF000) : (mode & 0xF000u);
  TranslationItem item(from, hdr, fileType == 0x4000, options,
                       getDestDir() != nullptr ? getDestDir() : "");

  // 1, 2: the source path is the destination.
  if (ownerIsContentIndexingRestore() || (options & kOptSynthFull)) {
    to = from;
    return;
  }
  // 3: silo restores.
  if (ownerGetSiloJobFlag() && translateSiloRule(to, item)) {
    return;
  }
  // 4: iPhoto restores.
  if (ownerIsIphotoFileRestore()) {
    translateIphotoRule(to, from, joined);
    return;
  }
  // 5: restores triggered by the HSM layer never come here.
  if (options & kOptHsmTriggered) {
    KY_LOG(-1, 0, "translatePathname() is called for DMR-triggered restores!");
    to.clear();
    return;
  }
  // 6: component indexing: the destination plus the last two components.
  if ((options & kOptLastTwoComponents) && (options & kOptNoResults)) {
    translateLastTwoComponents(to, item, joined);
    return;
  }
  // 7: index reconstruction.
  if (options & kOptIndexReconstruction) {
    translateIndexReconstruction(to, item, joined);
    return;
  }
  // 8: the root alone has no destination.
  to.clear();
  if (*item.work == "/") {
    return;
  }
  // 9: HBase incrementals.
  if (ownerIsHBaseRestore()) {
    const size_t marker = from.find(kIncrementalMarker);
    if (marker != std::string::npos) {
      to = from.substr(marker + kIncrementalMarkerLength);
      return;
    }
  }
  const unsigned long appType = ownerGetAppType();
  // 11: flat restore, the item's name below the destination.
  if (!(options & (kOptKeepTreeStripMatch | kOptKeepTreeStripFirst))) {
    translateFlat(to, item, appType, joined);
    return;
  }
  // 10: the source tree below the destination, less the strip level.
  translateKeepingTree(to, item, appType, joined);
}

bool FsRestoreUnixObjectsFactory::translateSiloRule(std::string& to, TranslationItem& item) {
  const std::string& from = item.from;
  if (from.find("\\KY_SIDB\\") == std::string::npos &&
      from.find("/KY_SIDB/") == std::string::npos) {
    if (!translateSiloPathname(to, from)) {
      to.clear();
      KY_LOG(-1, 0, "Could not translate path name %s for silo restore!", from.c_str());
    }
    return true;
  }
  item.siloWork = from;
  for (char& c : item.siloWork) {
    c = (c == '\\') ? kSeparator : c;
  }
  item.work = &item.siloWork;
  to = item.siloWork;
  return false;
}

void FsRestoreUnixObjectsFactory::translateIphotoRule(std::string& to, const std::string& from,
                                                      bool& joined) {
  // The iPhoto state (the image's link name, the previous image) is the item the reader is at,
  // not the one asked about: another thread (the seek decision) gets no destination, so its item
  // is sent and restored as usual, and the reader's state is left alone.
  if (!g_fclOnReaderThread) {
    to.clear();
    return;
  }
  // From here on this is the reader: its item state may be read and moved.
  kyReaderThread.assertOnThread();
  std::string error;
  if (!ownerTranslateIphotoPath(to, from, error)) {
    KY_LOG(0, 0, "TranslateIphotoPath failed %s", error.c_str());
  }
  ownerSetIphotoPreviousImagePath(to);
  joined = true;
}

void FsRestoreUnixObjectsFactory::translateLastTwoComponents(std::string& to,
                                                             const TranslationItem& item,
                                                             bool& joined) {
  const std::string& from = item.from;
  joined = true;
  to.assign(item.destDir);
  if (to.empty() || to.back() != kSeparator) {
    to += kSeparator;
  }
  const size_t last = from.rfind(kSeparator);
  if (last == std::string::npos || last == 0) {
    KY_LOG(-1, 0, "(CIR1) path in the file header is invalid [%s]", from.c_str());
    to.clear();
    return;
  }
  const size_t before = from.rfind(kSeparator, last - 1);
  if (before == std::string::npos) {
    KY_LOG(-1, 0, "(CIR2) path in the file header is invalid [%s]", from.c_str());
    to.clear();
    return;
  }
  to += from.substr(before + 1);
}

void FsRestoreUnixObjectsFactory::translateIndexReconstruction(std::string& to,
                                                               const TranslationItem& item,
                                                               bool& joined) {
  const std::string& from = item.from;
  const std::string destDir(item.destDir);
  const size_t marker = from.find(kIndexMarker);
  if (marker == std::string::npos) {
    KY_LOG(-1, 0, "Unexpected error: Wrong source path specified");
    to.clear();
    return;
  }
  joined = true;
  const size_t afterMarker = marker + kIndexMarkerLength;
  std::string text = from;
  char separator = afterMarker < from.size() ? from[afterMarker] : '\0';
  if (separator != '/' && separator != '\\') {
    separator = from.find('/') != std::string::npos ? '/' : '\\';
    text = std::string(kIndexMarker) + separator + from.substr(afterMarker);
  }
  const std::vector<std::pair<std::string, long long>> sources = sourcePathsCopy();
  if (sources.empty()) {
    KY_LOG(-1, 0, "Could not find a prefix for [%s] in the source paths list", from.c_str());
    throw ClExceptError(0x1700002E);
  }
  const long long moves = sources[0].second + 1;
  size_t cursor = 0;
  bool ranOut = false;
  for (long long i = 0; i < moves; ++i) {
    const size_t next = text.find(separator, cursor + 1);
    if (next == std::string::npos) {
      ranOut = true;
      break;
    }
    cursor = next;
  }
  if (!ranOut) {
    to = destDir + text.substr(cursor);
    return;
  }
  const size_t last = from.rfind(separator);
  if (last == std::string::npos) {
    KY_LOG(-1, 0, "Unexpected error: Wrong source path specified");
    to.clear();
    return;
  }
  to = destDir + from.substr(last + 1);
}

void FsRestoreUnixObjectsFactory::translateFlat(std::string& to, const TranslationItem& item,
                                                unsigned long appType, bool& joined) {
  const std::string& work = *item.work;
  joined = true;
  std::string name;
  if (appType == 106) {
    const size_t last = work.find_last_of("/\\");
    name = last == std::string::npos ? std::string() : work.substr(last + 1);
  } else {
    name = getBasename(work);
  }
  to.assign(item.destDir);
  to += kSeparator;
  if (name.empty()) {
    KY_LOG(-1, 0, "Could not get basename from %s", work.c_str());
    return;
  }
  to += name;
}

void FsRestoreUnixObjectsFactory::translateKeepingTree(std::string& to, const TranslationItem& item,
                                                       unsigned long appType, bool& joined) {
  const std::string_view destDir = item.destDir;
  joined = true;
  // The key is made in one allocation, with room for the separators it may get here.
  const std::string& work = *item.work;
  std::string key;
  key.reserve(work.size() + 2);
  if (work.empty() || work[0] != kSeparator) {
    key += kSeparator;
  }
  key += work;
  if (item.isDirectory) {
    key += kSeparator;
  }
  if (appType == 104 && key.compare(0, 5, "/+NOB") != 0) {
    key = std::string("/+NOBROWSE+") + key;
  }

  const long long stripLevel = keepTreeStripLevel(key, item, appType);

  KY_LOG(3, 0, "fromPath [%s], cp [%s], toPath [%s], destDir [%s], stripLevel[%lu] ",
         item.from.c_str(), key.c_str(), to.c_str(), destDir.data(),
         static_cast<unsigned long>(stripLevel));

  if (ownerGetGreenplumRestoreOption() == 1) {
    to.assign(destDir);
    return;
  }

  const size_t cursor = stripCursor(key, stripLevel, item.isDirectory);
  to.clear();
  appendJoined(to, destDir, std::string_view(key).substr(cursor));
  KY_LOG(3, 0, "Final toPath=[%s]", to.c_str());
}

long long FsRestoreUnixObjectsFactory::keepTreeStripLevel(std::string& key,
                                                          const TranslationItem& item,
                                                          unsigned long appType) {
  if (item.options & kOptKeepTreeStripFirst) {
    const std::vector<std::pair<std::string, long long>> sources = sourcePathsCopy();
    if (sources.empty()) {
      KY_LOG(-1, 0, "Could not find a prefix for [%s] in the source paths list", key.c_str());
      throw ClExceptError(0x1700002E);
    }
    return sources[0].second;
  }
  if (ownerGetDestAppType() == 134 && !ownerIsCloudRestore()) {
    KY_LOG(2, 0, "Salesforce restore:resetting strip level to 0");
    return 0;
  }
  if (ownerIsSpannerInstance()) {
    return 0;
  }
  if (appType == 106) {
    return fbrStripLevel(key, item);
  }
  return sourceTableStripLevel(key, item);
}

long long FsRestoreUnixObjectsFactory::fbrStripLevel(std::string& key,
                                                     const TranslationItem& item) {
  const std::string& from = item.from;
  const QXFileHeader* hdr = item.hdr;
  long long stripLevel = 0;
  if (hdr != nullptr && !isOneOf(hdr->h_osType, kWindowsTypes)) {
    key.insert(key.begin(), kSeparator);
  }
  bool found = false;
  // A copy: the reader may re-sort the table while the seek decision translates.
  const std::vector<std::pair<std::string, long long>> sources = sourcePathsCopy();
  for (const auto& source : sources) {
    const std::string& entry = source.first;
    if (entry.empty()) {
      continue;  // an entry that never arrived
    }
    const size_t second = entry.empty() ? std::string::npos : entry.find(kSeparator, 1);
    const bool withoutFirst =
        second != std::string::npos &&
        from.compare(0, entry.size() - second, entry, second, std::string::npos) == 0;
    if (withoutFirst || from.compare(0, entry.size(), entry) == 0) {
      stripLevel = source.second;
      found = true;
      break;
    }
  }
  if (!found) {
    KY_LOG(0, 0,
           "Couldn't find strip level for FBR path [%s] with VG name. Further search it "
           "in FBR mount paths without VG.",
           from.c_str());
    const size_t fromSecond = from.empty() ? std::string::npos : from.find(kSeparator, 1);
    if (fromSecond != std::string::npos) {
      const std::string fromRest = from.substr(fromSecond);
      for (const auto& source : sources) {
        const std::string& entry = source.first;
        if (entry.empty()) {
          continue;
        }
        const size_t second = entry.empty() ? std::string::npos : entry.find(kSeparator, 1);
        if (second == std::string::npos) {
          continue;
        }
        const std::string entryRest = entry.substr(second);
        if (fromRest.compare(0, entryRest.size(), entryRest) == 0) {
          stripLevel = source.second + 1;
          found = true;
          break;
        }
      }
    }
  }
  if (!found) {
    stripLevel = 0;
    KY_LOG(0, 0, "Can't find strip level for [%s]. Set stripLevel as 0 for it.", from.c_str());
  }
  KY_LOG(0, 0, "FBR set stripLevel = [%d] for path [%s] fromPath [%s] FBR restore",
         static_cast<int>(stripLevel), key.c_str(), from.c_str());
  return stripLevel;
}

long long FsRestoreUnixObjectsFactory::sourceTableStripLevel(std::string& key,
                                                             const TranslationItem& item) {
  const QXFileHeader* hdr = item.hdr;
  // The key searched last: the item's key, or the header's name when that one found nothing.
  const std::string* searchKey = &key;
  std::string headerKey;
  // The entry's strip level comes with the match: the reader may re-sort the table as soon as
  // the search lets go of it.
  SourceMatch found = findSourceEntry(key);
  if (found.index < 0 && hdr != nullptr && (hdr->h_flags & 0x20)) {
    headerKey = hdr->h_filename;
    searchKey = &headerKey;
    found = findSourceEntry(headerKey);
  }
  int match = found.index;
  const bool cacheDB = m_numSrcPaths > 0 && getSrcPaths() != nullptr && ownerIsCacheDBRestore();
  if (cacheDB && match >= 0 && hdr != nullptr) {
    std::string extentSuffix;
    if (hdr->h_flags & 0x4000) {
      extentSuffix = getBasename(*item.work);
      KY_LOG(2, 0, "Extracting extentSuffix [%s]", extentSuffix.c_str());
    }
    long long headerSeparators = static_cast<long long>(countSeparatorsTrimmed(hdr->h_filename));
    const long long keySeparators = static_cast<long long>(countSeparatorsTrimmed(*searchKey));
    key = hdr->h_filename;
    if (!extentSuffix.empty()) {
      key += kSeparator;
      key += extentSuffix;
      ++headerSeparators;
    }
    if (item.isDirectory) {
      key += kSeparator;
    }
    long long stripLevel = found.stripLevel;
    if (stripLevel <= 2) {
      stripLevel = 3;
    }
    stripLevel = stripLevel + headerSeparators - keySeparators;
    if (stripLevel < 0) {
      stripLevel = 0;
    }
    return stripLevel;
  }
  if (cacheDB && match < 0) {
    match = 0;
    found.stripLevel = found.firstStripLevel;
  }
  if (match < 0) {
    KY_LOG(-1, 0, "Could not find a prefix for [%s] in the source paths list", key.c_str());
    throw ClExceptError(0x1700002E);
  }
  return found.stripLevel;
}
