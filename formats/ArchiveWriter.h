// ArchiveWriter writes archive files in the layout that the storage server streams and the reader
// thread consumes: <dir>/<archive file id>.kyarc holds pipeline buffers back to back, each a
// 96-byte header (magic "KYPL", type, offset of the buffer in its file, CRC-32C, payload length and
// compressed size, all big-endian) followed by its payload. Items are grouped between beginItem and
// endItem; every item gets a catalogue line naming the archive file and the offset of its first
// buffer, and archive files are split at item boundaries once they reach the size limit.
//
// It is the fixture writer of the tests as well as the back end of kybackup, so it also writes
// buffers outside items, of any type, and lets a caller drop a half-written item.
//
// Not thread-safe: one writer belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "Catalogue.h"
#include "FSRPreHeader.h"
#include "PipelineBuffer.h"
#include "QXFileHeader.h"

namespace kybackup {

// Every failure of the writer: the text names the call, the path and the system's reason
// ("write(/out/1.kyarc): No space left on device").
class ArchiveWriterError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ArchiveWriterOptions {
  // An item that would take the current archive file past this many bytes starts a new archive
  // file (unless the current one is still empty). 0: never split. A single item larger than the
  // limit still goes whole into one file.
  uint64_t maxArchiveBytes = 1ull << 30;
  // Id of the first archive file; later files count up from it.
  uint32_t firstArchiveFileId = 1;
  // Write <dir>/catalogue.tsv at finish().
  bool writeCatalogue = true;
  // Mode of the archive files and the catalogue: the image of a root-only device stays
  // readable by its owner alone unless the caller asks for more.
  unsigned fileMode = 0600;
};

// Largest payload of one data buffer that appendData writes: 1 MiB, so that a large file takes
// one buffer (one receive, one write) per MiB. Archives written with smaller buffers (64 KiB
// before) read the same: a reader takes any payload length the buffer header gives.
inline constexpr size_t kMaxDataPayload = size_t{1} << 20;
// Largest hole that one hole buffer announces; longer holes take several buffers.
inline constexpr uint64_t kMaxHolePayload = 0x80000000ull;
// Longest item name a QXFileHeader holds (its name field keeps a terminating NUL).
inline constexpr size_t kMaxHeaderName = QX_FILE_HEADER_NAME_SIZE - 1;

// Pre-header flags for hard-link groups: the first member of a group, and every later member.
inline constexpr uint32_t kPreHeaderGroupMember = FSR_PREHDR_HARDLINK;
inline constexpr uint32_t kPreHeaderGroupLeader = FSR_PREHDR_LEADER | FSR_PREHDR_HARDLINK;

// Attribute bit of QXFileHeader::h_attributes: the item's optional header carries its ACL data in
// network form.
inline constexpr uint64_t kAttributeNetworkAcl = 1ull << 56;

// Kinds of optional-header entries.
enum OptHeaderKind : uint32_t {
  kOptAccessAcl = 1,   // access ACL, acl(5) long text form, empty name
  kOptDefaultAcl = 2,  // default ACL of a directory, acl(5) long text form, empty name
  kOptXattr = 3,       // extended attribute: name and raw value
};

struct OptHeaderEntry {
  uint32_t kind = 0;
  std::string name;   // attribute name; empty for ACLs
  std::string value;  // ACL text or raw attribute bytes
};

// Length of the prefix in front of the "KYOH" block of an optional-header payload: bytes 0-3 the
// block's length, 4-7 the number of entries (both big-endian), 8-15 zero. The restore objects skip
// exactly this prefix before they parse the block.
inline constexpr size_t kOptHeaderPrefixBytes = 16;

// Entries of an index header (PL_FS_INDEX_HDR): what the header of an item could not hold.
enum IndexEntryId : uint32_t {
  kIdxRelativePath = 0x85ED33A1u,  // content-indexing restores: path below the destination
  kIdxExtentCount = 0x2089DE11u,   // extent containers: number of extents, decimal text
  kIdxExtentSize = 0x5919F12Eu,    // extent containers: size of one extent, decimal text
  kIdxLongPath = 0x65FEF27Du,      // the item's real path when the header's name field is short
  kIdxOwner = 0x1AFCF6u,           // Hadoop items: owner name
  kIdxGroup = 0x988DAAu,           // Hadoop items: group name
};

struct IndexEntry {
  uint32_t id = 0;
  std::string value;
};

// Flag of an index-header part: more parts of the same index header follow.
inline constexpr uint32_t kIndexMoreParts = 0x1;
// Bytes of an index-header part around the value of its one entry ("IDX1", flags, id, length).
inline constexpr size_t kIndexHeaderOverhead = 16;
// Flag of QXFileHeader::h_flags: the header holds a stand-in name; the item's real path follows
// in its index header (kIdxLongPath).
inline constexpr uint32_t kHeaderFlagLongPath = 0x20;

// Wire encoders of the payloads (all numbers big-endian).
// QXFileHeader in network order, name at offset 132; throws ArchiveWriterError for a name longer
// than kMaxHeaderName bytes.
std::vector<uint8_t> EncodeFileHeader(const QXFileHeader& header);
// u32 flags, u32 link id, then the NUL-terminated name.
std::vector<uint8_t> EncodePreHeader(uint32_t flags, uint32_t linkId, const std::string& name);
// 16-byte prefix, then "KYOH", u32 version 1, then per entry u32 kind, u32 name length, name,
// u32 value length, value.
std::vector<uint8_t> EncodeOptHeader(const std::vector<OptHeaderEntry>& entries);
// One part of an index header: "IDX1", u32 flags (kIndexMoreParts), then per entry u32 id,
// u32 value length, value.
std::vector<uint8_t> EncodeIndexHeader(const std::vector<IndexEntry>& entries, uint32_t flags);

class ArchiveWriter {
 public:
  // `dir` must exist. Nothing is created until the first buffer or finish().
  explicit ArchiveWriter(std::string dir, ArchiveWriterOptions options = ArchiveWriterOptions());
  // Finishes when finish() was not called; errors are swallowed there, so call finish().
  ~ArchiveWriter();

  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  // Starts an item: decides the archive file (a new one when `expectedBytes` more would pass the
  // limit) and records the catalogue line with the offset of the item's first buffer. `size` and
  // `mode` go into the catalogue only. Throws when an item is already open. The catalogue line
  // records no modification time and a link count of 1.
  void beginItem(const std::string& path, uint32_t mode, uint64_t size, uint64_t expectedBytes = 0);
  // As above, with the item's modification time (seconds) and link count for its catalogue line.
  void beginItem(const std::string& path, uint32_t mode, uint64_t size, uint64_t expectedBytes,
                 int64_t mtime, uint32_t links);
  // Closes the current item. Throws when none is open.
  void endItem();
  // Drops every buffer written since beginItem and its catalogue line, as if the item had never
  // been started.
  void abortItem();
  bool inItem() const { return inItem_; }

  // Appends one buffer (header + payload) to the current archive file; allowed inside and
  // outside items. The payload may be empty.
  void appendBuffer(uint32_t type, const void* payload, size_t length);
  // As appendBuffer, but with a caller-chosen header: `crc` and `compressedSize` are written as
  // given (tests use it to write a wrong CRC or a compressed size that differs from the length).
  void appendRawBuffer(uint32_t type, const void* payload, size_t length, uint32_t crc,
                       uint32_t compressedSize);

  void appendPreHeader(uint32_t flags, uint32_t linkId, const std::string& name);
  void appendFileHeader(const QXFileHeader& header);
  // The whole optional header in one buffer, or, with `maxPayload` above 0, cut into
  // PL_FS_OPT_HDR buffers of at most that many bytes (the prefix's block length tells the
  // reader how many bytes make the block).
  void appendOptHeader(const std::vector<OptHeaderEntry>& entries, size_t maxPayload = 0);
  // An index header in one part, or, with `maxPayload` above 0, in as many parts as it takes to
  // keep each at most that long (an entry is never cut: a longer one is a part of its own);
  // every part but the last carries kIndexMoreParts.
  void appendIndexHeader(const std::vector<IndexEntry>& entries, size_t maxPayload = 0);
  // Data in buffers of at most kMaxDataPayload bytes.
  void appendData(const void* data, size_t length);
  // Hole buffers (u32 size each) of at most kMaxHolePayload bytes, together `length` bytes.
  void appendHole(uint64_t length);
  void appendEof();

  // Flushes and closes the current archive file (making one, empty, when nothing was written) and
  // writes the catalogue. Throws when an item is still open. Idempotent.
  void finish();

  const std::string& dir() const { return dir_; }
  const std::vector<CatalogueEntry>& catalogue() const { return catalogue_; }
  // Ids of the archive files made so far, in order.
  const std::vector<uint32_t>& archiveFileIds() const { return ids_; }
  // The archive file the next buffer goes to and the offset it gets there.
  uint32_t currentArchiveFileId() const { return currentId_; }
  uint64_t currentOffset() const { return offset_; }
  // Bytes of all buffers written, headers included.
  uint64_t totalBytes() const { return totalBytes_; }
  std::string archivePath(uint32_t id) const;

 private:
  void openNext();  // closes the current file (if any) and creates the next one
  void closeCurrent();
  void flushPending();
  void writeCatalogue();

  std::string dir_;                        // archive folder
  ArchiveWriterOptions options_;           // split limit, first id, catalogue switch
  std::vector<uint32_t> ids_;              // archive files made, in order
  std::vector<CatalogueEntry> catalogue_;  // one line per finished or open item
  uint32_t currentId_;            // id of the open file, or of the first one while none is open
  int fd_ = -1;                   // open archive file, -1 before the first buffer and after finish
  uint64_t offset_ = 0;           // logical size of the open file (flushed + pending)
  uint64_t flushed_ = 0;          // bytes of the open file already handed to write(2)
  std::vector<uint8_t> pending_;  // bytes not yet written; they start at `flushed_`
  bool inItem_ = false;           // between beginItem and endItem/abortItem
  uint64_t itemStart_ = 0;        // offset of the open item's first buffer
  uint64_t itemStartTotal_ = 0;   // totalBytes_ at beginItem, restored by abortItem
  bool finished_ = false;         // finish() ran
  uint64_t totalBytes_ = 0;       // all buffers so far
};

}  // namespace kybackup
