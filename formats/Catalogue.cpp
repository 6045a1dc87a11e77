#include "Catalogue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>

namespace kybackup {

std::string EscapeCatalogueField(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool UnescapeCatalogueField(const std::string& text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) return false;
    switch (text[i]) {
      case '\\':
        out += '\\';
        break;
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      default:
        return false;
    }
  }
  return true;
}

std::string FormatCatalogueLine(const CatalogueEntry& entry) {
  char numbers[160];
  char mtime[32] = "-";
  if (entry.mtime) snprintf(mtime, sizeof mtime, "%" PRId64, *entry.mtime);
  snprintf(numbers, sizeof numbers,
           "%" PRIu32 "\t%" PRIu64 "\t0%" PRIo32 "\t%" PRIu64 "\t%s\t%" PRIu32 "\t",
           entry.archiveFileId, entry.offset, entry.mode, entry.size, mtime, entry.links);
  return numbers + EscapeCatalogueField(entry.path);
}

namespace {

// The most digits of `base` that cannot overflow 64 bits, however they read.
constexpr size_t SafeDigits(unsigned base) {
  size_t digits = 0;
  for (uint64_t top = UINT64_MAX; top >= base; top /= base) ++digits;
  return digits;
}

// Reads the digits of `Base` from `at` on (at least one), leaving `at` on the first byte that is
// not one; false when there is none or the number exceeds `max`. Written out rather than through
// std::from_chars: the catalogue's numbers are plain digits, and every line carries six.
template <unsigned Base>
bool TakeUnsigned(const char*& at, const char* end, uint64_t max, uint64_t& value) {
  const char* p = at;
  uint64_t v = 0;
  // The first digits need no overflow check; a longer number (leading zeros, or too big) is
  // checked digit by digit from there on.
  constexpr size_t kSafe = SafeDigits(Base);
  const char* unchecked = static_cast<size_t>(end - at) > kSafe ? at + kSafe : end;
  for (; p != unchecked; ++p) {
    const unsigned digit = static_cast<unsigned char>(*p) - unsigned{'0'};
    if (digit >= Base) break;
    v = v * Base + digit;
  }
  if (p == unchecked) {
    for (; p != end; ++p) {
      const unsigned digit = static_cast<unsigned char>(*p) - unsigned{'0'};
      if (digit >= Base) break;
      if (__builtin_mul_overflow(v, uint64_t{Base}, &v) || __builtin_add_overflow(v, digit, &v))
        return false;
    }
  }
  if (p == at || v > max) return false;
  at = p;
  value = v;
  return true;
}

// Parses a whole field as an unsigned number of the given base; no sign, no blanks.
template <unsigned Base>
bool ParseUnsigned(std::string_view field, uint64_t max, uint64_t& value) {
  const char* at = field.data();
  const char* end = at + field.size();
  return TakeUnsigned<Base>(at, end, max, value) && at == end;
}

// Parses a whole field as a signed decimal number; an optional leading '-', no blanks.
bool ParseSigned(std::string_view field, int64_t& value) {
  const bool negative = !field.empty() && field[0] == '-';
  uint64_t magnitude = 0;
  const uint64_t max = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  if (!ParseUnsigned<10>(negative ? field.substr(1) : field, max, magnitude)) return false;
  value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

// A number of `Base` and the tab that ends its field.
template <unsigned Base>
bool TakeField(const char*& at, const char* end, uint64_t max, uint64_t& value) {
  if (!TakeUnsigned<Base>(at, end, max, value) || at == end || *at != '\t') return false;
  ++at;
  return true;
}

// The usual line (seven fields, a plain absolute path) in one pass, without splitting it first.
// False for any other line, which ParseLine then takes apart field by field: it alone says what
// is wrong with a line, so this may only accept what it accepts, with the same values.
// The numbers of a line read whole, into its entry.
void SetNumbers(CatalogueEntry& entry, uint64_t id, uint64_t offset, uint64_t mode, uint64_t size,
                std::optional<int64_t> mtime, uint64_t links) {
  entry.archiveFileId = static_cast<uint32_t>(id);
  entry.offset = offset;
  entry.mode = static_cast<uint32_t>(mode);
  entry.size = size;
  entry.mtime = mtime;
  entry.links = static_cast<uint32_t>(links);
}

bool ParseUsualLine(std::string_view text, CatalogueEntry& entry) {
  const char* at = text.data();
  const char* end = at + text.size();
  uint64_t id = 0, offset = 0, mode = 0, size = 0, links = 0;
  if (!TakeField<10>(at, end, UINT32_MAX, id) || !TakeField<10>(at, end, UINT64_MAX, offset) ||
      !TakeField<8>(at, end, UINT32_MAX, mode) || !TakeField<10>(at, end, UINT64_MAX, size)) {
    return false;
  }
  std::optional<int64_t> mtime;
  if (end - at > 1 && at[0] == '-' && at[1] == '\t') {
    at += 2;
  } else {
    const bool negative = at != end && *at == '-';
    if (negative) ++at;
    uint64_t magnitude = 0;
    if (!TakeField<10>(at, end, negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX),
                       magnitude)) {
      return false;
    }
    mtime = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  }
  if (!TakeField<10>(at, end, UINT32_MAX, links)) return false;
  const std::string_view path(at, static_cast<size_t>(end - at));
  if (path.empty() || path[0] != '/' || path.find('\t') != std::string_view::npos ||
      path.find('\\') != std::string_view::npos) {
    return false;
  }
  SetNumbers(entry, id, offset, mode, size, mtime, links);
  // Into the entry's own text: a reader that reuses one entry allocates nothing per line.
  entry.path.assign(path.data(), path.size());
  return true;
}

bool ParseLine(std::string_view text, CatalogueEntry& entry, std::string& error) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (ParseUsualLine(text, entry)) return true;
  // Seven fields at most are taken apart; a line with more is refused by its count.
  std::string_view fields[7];
  size_t count = 0;
  size_t start = 0;
  for (;;) {
    const size_t tab = text.find('\t', start);
    const std::string_view field =
        text.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
    if (count < 7) fields[count] = field;
    ++count;
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  // Older catalogues have no modification time and link count.
  const bool older = count == 5;
  if (!older && count != 7) {
    error = "expected 7 (or 5) tab-separated fields, found " + std::to_string(count);
    return false;
  }
  auto quoted = [](const char* what, std::string_view field) {
    return std::string("bad ") + what + " '" + std::string(field) + "'";
  };
  uint64_t id = 0, offset = 0, mode = 0, size = 0;
  if (!ParseUnsigned<10>(fields[0], UINT32_MAX, id)) {
    error = quoted("archive file id", fields[0]);
    return false;
  }
  if (!ParseUnsigned<10>(fields[1], UINT64_MAX, offset)) {
    error = quoted("offset", fields[1]);
    return false;
  }
  if (!ParseUnsigned<8>(fields[2], UINT32_MAX, mode)) {
    error = quoted("mode", fields[2]);
    return false;
  }
  if (!ParseUnsigned<10>(fields[3], UINT64_MAX, size)) {
    error = quoted("size", fields[3]);
    return false;
  }
  std::optional<int64_t> mtime;
  uint64_t links = 1;
  if (!older) {
    int64_t seconds = 0;
    if (fields[4] != "-") {
      if (!ParseSigned(fields[4], seconds)) {
        error = quoted("modification time", fields[4]);
        return false;
      }
      mtime = seconds;
    }
    if (!ParseUnsigned<10>(fields[5], UINT32_MAX, links)) {
      error = quoted("link count", fields[5]);
      return false;
    }
  }
  const std::string_view pathField = fields[older ? 4 : 6];
  std::string path;
  if (pathField.find('\\') == std::string_view::npos) {
    path.assign(pathField);
  } else if (!UnescapeCatalogueField(std::string(pathField), path)) {
    error = "bad escape in path '" + std::string(pathField) + "'";
    return false;
  }
  // Every item of a backup is named from the root: a name that is not would be matched by no
  // selection and left out of the restore without a word.
  if (path.empty() || path[0] != '/') {
    error = "path '" + std::string(pathField) + "' is not absolute";
    return false;
  }
  SetNumbers(entry, id, offset, mode, size, mtime, links);
  entry.path = std::move(path);
  return true;
}

// An item as the catalogue names it: its archive file, its offset and its path without a
// trailing '/' (one name with or without it is one item, as the header check takes it).
struct ItemKey {
  uint32_t archiveFileId;
  uint64_t offset;
  std::string path;
  bool operator==(const ItemKey& other) const {
    return archiveFileId == other.archiveFileId && offset == other.offset && path == other.path;
  }
};

struct ItemKeyHash {
  size_t operator()(const ItemKey& key) const {
    const size_t h = std::hash<std::string_view>()(key.path);
    return h ^ (std::hash<uint64_t>()(key.offset * 31 + key.archiveFileId) + 0x9e3779b97f4a7c15ULL +
                (h << 6) + (h >> 2));
  }
};

}  // namespace

bool ParseCatalogueLine(const std::string& line, CatalogueEntry& entry, std::string& error) {
  return ParseLine(line, entry, error);
}

namespace {

// Opens <dir>/catalogue.tsv without blocking, regular files only: a FIFO under the catalogue's
// name would hold the open (and the run) until a writer came. -1 with `error` set otherwise.
int openCatalogue(const std::string& path, std::string& error) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = "open(" + path + "): " + strerror(errno);
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "open(" + path + "): not a regular file";
    ::close(fd);
    return -1;
  }
  return fd;
}

// Hands each line of `fd` (without its line end) that starts in [from, to) to `each` with its
// place, read in chunks: the file's text is never held whole. A line that `each` refuses stops
// the read (false, `error` as `each` left it).
template <typename Each>
bool forEachLine(int fd, const std::string& path, uint64_t from, uint64_t to, size_t firstNumber,
                 Each&& each, std::string& error) {
  std::string pending;
  char chunk[65536];
  uint64_t at = from;         // file offset of the chunk's next byte
  uint64_t lineBegin = from;  // file offset of the line being gathered
  size_t number = firstNumber;
  for (;;) {
    if (lineBegin >= to) return true;
    const ssize_t n = ::pread(fd, chunk, sizeof chunk, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "read(" + path + "): " + strerror(errno);
      return false;
    }
    if (n == 0) break;
    at += static_cast<uint64_t>(n);
    std::string_view data(chunk, static_cast<size_t>(n));
    for (size_t end = data.find('\n'); end != std::string_view::npos; end = data.find('\n')) {
      const uint64_t lineEnd = lineBegin + pending.size() + end + 1;
      CatalogueLine place{lineBegin, lineEnd, number};
      bool taken = false;
      if (pending.empty()) {
        taken = each(data.substr(0, end), place);
      } else {
        pending.append(data.data(), end);
        taken = each(std::string_view(pending), place);
        pending.clear();
      }
      if (!taken) return false;
      ++number;
      lineBegin = lineEnd;
      data.remove_prefix(end + 1);
      if (lineBegin >= to) return true;
    }
    pending.append(data.data(), data.size());
  }
  if (pending.empty() || lineBegin >= to) return true;
  const CatalogueLine place{lineBegin, lineBegin + pending.size(), number};
  return each(std::string_view(pending), place);
}

}  // namespace

bool ForEachCatalogueEntry(const std::string& dir, const CatalogueVisitor& each,
                           std::string& error) {
  const std::string path = dir + "/" + kCatalogueFileName;
  const int fd = openCatalogue(path, error);
  if (fd < 0) return false;
  // The line that named each item (archive file, offset, path) first: one item asked for twice
  // would be streamed twice, and its second coming found standing as "newer". (A line whose
  // offset holds another item is the restore's to find: that item alone fails.) While the
  // offsets of each archive file only rise, as kybackup writes them, no item can come twice and
  // nothing is kept for it; from the first offset that does not rise, the lines before are
  // read again for their items and every item from then on is looked up.
  std::unordered_map<uint32_t, uint64_t> lastOffset;  // per archive file, while offsets rise
  std::unordered_map<ItemKey, size_t, ItemKeyHash> lineOf;
  bool lookedUp = false;
  auto keyOf = [](const CatalogueEntry& e) {
    std::string key = e.path;
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    return ItemKey{e.archiveFileId, e.offset, std::move(key)};
  };
  CatalogueEntry entry;
  auto take = [&](std::string_view line, const CatalogueLine& place) {
    std::string why;
    if (!ParseLine(line, entry, why)) {
      error = path + ":" + std::to_string(place.number) + ": " + why;
      return false;
    }
    if (!lookedUp) {
      const auto last = lastOffset.find(entry.archiveFileId);
      if (last == lastOffset.end() || entry.offset > last->second) {
        lastOffset[entry.archiveFileId] = entry.offset;
        return each(entry, place);
      }
      lookedUp = true;
      CatalogueEntry earlier;
      auto remember = [&](std::string_view text, const CatalogueLine& at) {
        std::string ignored;
        if (ParseLine(text, earlier, ignored)) lineOf.emplace(keyOf(earlier), at.number);
        return true;
      };
      if (!forEachLine(fd, path, 0, place.begin, 1, remember, error)) return false;
    }
    const auto first = lineOf.emplace(keyOf(entry), place.number);
    if (!first.second) {
      error = path + ":" + std::to_string(place.number) + ": the item " +
              EscapeCatalogueField(entry.path) + " at offset " + std::to_string(entry.offset) +
              " of archive file " + std::to_string(entry.archiveFileId) +
              " is named again (first on line " + std::to_string(first.first->second) + ")";
      return false;
    }
    return each(entry, place);
  };
  const bool read = forEachLine(fd, path, 0, UINT64_MAX, 1, take, error);
  ::close(fd);
  return read;
}

bool ForEachCatalogueEntryIn(const std::string& dir, uint64_t from, uint64_t to, size_t firstNumber,
                             const CatalogueVisitor& each, std::string& error) {
  const std::string path = dir + "/" + kCatalogueFileName;
  const int fd = openCatalogue(path, error);
  if (fd < 0) return false;
  CatalogueEntry entry;
  auto take = [&](std::string_view line, const CatalogueLine& place) {
    std::string why;
    if (!ParseLine(line, entry, why)) {
      error = path + ":" + std::to_string(place.number) + ": " + why;
      return false;
    }
    return each(entry, place);
  };
  const bool read = forEachLine(fd, path, from, to, firstNumber, take, error);
  ::close(fd);
  return read;
}

bool ReadCatalogue(const std::string& dir, std::vector<CatalogueEntry>& entries,
                   std::string& error) {
  entries.clear();
  return ForEachCatalogueEntry(
      dir,
      [&](const CatalogueEntry& e, const CatalogueLine&) {
        entries.push_back(e);
        return true;
      },
      error);
}

}  // namespace kybackup
