// The catalogue of an archive folder: one line per backed-up item naming the archive file and
// the offset at which the item's first buffer starts, so that a controller can seek straight to
// it. Lines are tab-separated: archive file id, offset, mode (octal, leading 0), size,
// modification time (seconds, "-" when unknown), link count, path. Lines of the older five
// fields (id, offset, mode, size, path), as catalogues written before the time and link count
// were recorded hold, still read: their modification time is unknown and their link count 1.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kybackup {

struct CatalogueEntry {
  uint32_t archiveFileId = 0;    // names <archive dir>/<id>.kyarc
  uint64_t offset = 0;           // offset of the item's first buffer in that file
  uint32_t mode = 0;             // st_mode of the item, type bits included
  uint64_t size = 0;             // bytes of data the item carries (extent length for volume items)
  std::optional<int64_t> mtime;  // modification time, seconds; empty when not recorded
  uint32_t links = 1;            // st_nlink of the item when it was backed up
  std::string path;              // the item's path as its header names it
};

// Escapes a text for a line-based file: "\" -> "\\", TAB -> "\t", LF -> "\n", CR -> "\r", so that
// a name can never split a line or a field.
std::string EscapeCatalogueField(const std::string& text);

// Reverses EscapeCatalogueField. Returns false (and leaves `out` unspecified) for a dangling or
// unknown escape.
bool UnescapeCatalogueField(const std::string& text, std::string& out);

// One line without its line end.
std::string FormatCatalogueLine(const CatalogueEntry& entry);

// Parses one line (a trailing "\n" is allowed). Returns false for a line that has neither seven
// nor the older five fields, whose numbers do not parse or whose path is not absolute; `error`
// then says why.
bool ParseCatalogueLine(const std::string& line, CatalogueEntry& entry, std::string& error);

// Reads <dir>/catalogue.tsv. Returns false with `error` set ("open(/a/catalogue.tsv): No such file
// or directory", "/a/catalogue.tsv:3: ...") when the file cannot be read, a line is malformed or
// a line names the item of an earlier line again (the same archive file, offset and path).
bool ReadCatalogue(const std::string& dir, std::vector<CatalogueEntry>& entries,
                   std::string& error);

// Where a line stands in the catalogue file: its first byte, the byte after its line end, and
// its number (from 1).
struct CatalogueLine {
  uint64_t begin = 0;
  uint64_t end = 0;
  size_t number = 0;
};

// Called for each line read; false stops the read (the reader then returns false and leaves
// `error` as the visitor set it).
using CatalogueVisitor = std::function<bool(const CatalogueEntry&, const CatalogueLine&)>;

// Reads <dir>/catalogue.tsv line by line, with ReadCatalogue's checks, handing each entry to
// `each` as it is parsed: nothing per line is kept while the offsets of each archive file rise
// (as kybackup writes them). False with `error` set as ReadCatalogue's; the lines before a
// malformed one have been handed on.
bool ForEachCatalogueEntry(const std::string& dir, const CatalogueVisitor& each,
                           std::string& error);

// The lines of <dir>/catalogue.tsv from the byte `from` (the start of a line, numbered
// `firstNumber`) up to the first line that starts at or after `to`: a part of a catalogue that
// ForEachCatalogueEntry has read whole before (the check for an item named twice is not made
// again). False with `error` set when the file cannot be read or a line is malformed.
bool ForEachCatalogueEntryIn(const std::string& dir, uint64_t from, uint64_t to, size_t firstNumber,
                             const CatalogueVisitor& each, std::string& error);

// The catalogue's file name inside an archive folder.
inline constexpr const char* kCatalogueFileName = "catalogue.tsv";

}  // namespace kybackup
