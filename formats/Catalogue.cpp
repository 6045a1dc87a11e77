#include "Catalogue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <tuple>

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

// Parses a whole field as an unsigned number of the given base; no sign, no blanks.
bool ParseUnsigned(const std::string& field, int base, uint64_t max, uint64_t& value) {
  if (field.empty() || field[0] < '0' || field[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = strtoull(field.c_str(), &end, base);
  if (errno != 0 || *end != '\0' || v > max) return false;
  value = v;
  return true;
}

// Parses a whole field as a signed decimal number; an optional leading '-', no blanks.
bool ParseSigned(const std::string& field, int64_t& value) {
  const bool negative = !field.empty() && field[0] == '-';
  uint64_t magnitude = 0;
  const uint64_t max = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  if (!ParseUnsigned(negative ? field.substr(1) : field, 10, max, magnitude)) return false;
  value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

}  // namespace

bool ParseCatalogueLine(const std::string& line, CatalogueEntry& entry, std::string& error) {
  std::string text = line;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t tab = text.find('\t', start);
    fields.push_back(
        text.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  // Older catalogues have no modification time and link count.
  const bool older = fields.size() == 5;
  if (!older && fields.size() != 7) {
    error = "expected 7 (or 5) tab-separated fields, found " + std::to_string(fields.size());
    return false;
  }
  uint64_t id = 0, offset = 0, mode = 0, size = 0;
  if (!ParseUnsigned(fields[0], 10, UINT32_MAX, id)) {
    error = "bad archive file id '" + fields[0] + "'";
    return false;
  }
  if (!ParseUnsigned(fields[1], 10, UINT64_MAX, offset)) {
    error = "bad offset '" + fields[1] + "'";
    return false;
  }
  if (!ParseUnsigned(fields[2], 8, UINT32_MAX, mode)) {
    error = "bad mode '" + fields[2] + "'";
    return false;
  }
  if (!ParseUnsigned(fields[3], 10, UINT64_MAX, size)) {
    error = "bad size '" + fields[3] + "'";
    return false;
  }
  std::optional<int64_t> mtime;
  uint64_t links = 1;
  if (!older) {
    int64_t seconds = 0;
    if (fields[4] != "-") {
      if (!ParseSigned(fields[4], seconds)) {
        error = "bad modification time '" + fields[4] + "'";
        return false;
      }
      mtime = seconds;
    }
    if (!ParseUnsigned(fields[5], 10, UINT32_MAX, links)) {
      error = "bad link count '" + fields[5] + "'";
      return false;
    }
  }
  const std::string& pathField = fields.back();
  std::string path;
  if (!UnescapeCatalogueField(pathField, path)) {
    error = "bad escape in path '" + pathField + "'";
    return false;
  }
  // Every item of a backup is named from the root: a name that is not would be matched by no
  // selection and left out of the restore without a word.
  if (path.empty() || path[0] != '/') {
    error = "path '" + pathField + "' is not absolute";
    return false;
  }
  entry.archiveFileId = static_cast<uint32_t>(id);
  entry.offset = offset;
  entry.mode = static_cast<uint32_t>(mode);
  entry.size = size;
  entry.mtime = mtime;
  entry.links = static_cast<uint32_t>(links);
  entry.path = std::move(path);
  return true;
}

bool ReadCatalogue(const std::string& dir, std::vector<CatalogueEntry>& entries,
                   std::string& error) {
  std::string path = dir + "/" + kCatalogueFileName;
  // Without blocking, and regular files only: a FIFO under the catalogue's name would hold the
  // open (and the run) until a writer came.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = "open(" + path + "): " + strerror(errno);
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "open(" + path + "): not a regular file";
    ::close(fd);
    return false;
  }
  std::string text;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "read(" + path + "): " + strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  std::istringstream in(text);
  entries.clear();
  // The line that named each item (archive file, offset, path) first: one item asked for twice
  // would be streamed twice, and its second coming found standing as "newer". (A line whose
  // offset holds another item is the restore's to find: that item alone fails.)
  std::map<std::tuple<uint32_t, uint64_t, std::string>, size_t> lineOf;
  std::string line;
  for (size_t number = 1; std::getline(in, line); ++number) {
    CatalogueEntry entry;
    std::string why;
    if (!ParseCatalogueLine(line, entry, why)) {
      error = path + ":" + std::to_string(number) + ": " + why;
      return false;
    }
    // One name with or without a trailing '/' is one item, as the header check takes it.
    std::string key = entry.path;
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    const auto first =
        lineOf.emplace(std::make_tuple(entry.archiveFileId, entry.offset, key), number);
    if (!first.second) {
      error = path + ":" + std::to_string(number) + ": the item " +
              EscapeCatalogueField(entry.path) + " at offset " + std::to_string(entry.offset) +
              " of archive file " + std::to_string(entry.archiveFileId) +
              " is named again (first on line " + std::to_string(first.first->second) + ")";
      return false;
    }
    entries.push_back(std::move(entry));
  }
  return true;
}

}  // namespace kybackup
