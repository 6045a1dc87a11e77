/*
 * Writes backup items as a series of buffers, each a header followed by its payload, into numbered
 * archive files, and lists the items in a catalogue. beginItem chooses the file and records the
 * entry, the append calls encode payloads that all pass through appendRawBuffer into pending_, and
 * endItem or abortItem closes the item. Pending bytes reach the file at a threshold or when it is
 * closed. finish closes the last file and writes the catalogue, after which nothing more can be
 * added. Failures are thrown as ArchiveWriterError.
 */
#include "ArchiveWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kybackup {

namespace {

// Pending bytes are handed to write(2) once they pass this size.
constexpr size_t kFlushThreshold = 1 << 20;

void Append32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  PlPutU32(b, v);
  out.insert(out.end(), b, b + 4);
}

// Reads errno, so it must run before another system call can change it; this is why callers save
// errno around close.
std::string SysError(const char* call, const std::string& path) {
  return std::string(call) + "(" + path + "): " + strerror(errno);
}

// Writes all of `length` bytes, retrying after EINTR and short writes.
void WriteAll(int fd, const uint8_t* data, size_t length, const std::string& path) {
  while (length > 0) {
    ssize_t n = ::write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ArchiveWriterError(SysError("write", path));
    }
    // A short write moves on by what was accepted, and the loop writes the rest.
    data += n;
    length -= static_cast<size_t>(n);
  }
}

}  // namespace

// Each field is put at a fixed offset instead of copying the struct, so padding never reaches the
// file. h_namelen is written as the caller set it; the length measured here only limits the copy
// of the name.
std::vector<uint8_t> EncodeFileHeader(const QXFileHeader& h) {
  // Bounded by the array, so a name without a terminating zero is not read past its end.
  size_t nameLength = strnlen(h.h_filename, sizeof h.h_filename);
  if (nameLength > kMaxHeaderName) {
    throw ArchiveWriterError("item name of " + std::to_string(nameLength) +
                             " bytes does not fit the file header");
  }
  // Starts as zeros, so the bytes after a short name are zero and not leftover memory.
  std::vector<uint8_t> out(QX_FILE_HEADER_SIZE, 0);
  uint8_t* p = out.data();
  PlPutU32(p + 0, h.h_version);
  PlPutU32(p + 4, h.h_aux4);
  PlPutU32(p + 8, h.h_nlink);
  PlPutU32(p + 12, h.h_namelen);
  PlPutU64(p + 16, h.h_mode);
  PlPutU64(p + 24, h.h_uid);
  PlPutU64(p + 32, h.h_gid);
  PlPutU32(p + 40, h.h_aux40);
  PlPutU32(p + 44, h.h_dev);
  PlPutU64(p + 48, h.h_attributes);
  PlPutU64(p + 56, h.h_size);
  PlPutU64(p + 64, h.h_mtime);
  PlPutU64(p + 72, h.h_ctime);
  PlPutU64(p + 80, h.h_offset);
  PlPutU64(p + 88, h.h_aux88);
  PlPutU32(p + 96, h.h_aux96);
  PlPutU32(p + 100, h.h_aux100);
  PlPutU32(p + 104, h.h_inodeHigh);
  PlPutU32(p + 108, h.h_flags);
  PlPutU32(p + 112, h.h_rdev);
  PlPutU32(p + 116, h.h_inodeLow);
  memcpy(p + 120, h.h_hfs, 4);
  PlPutU32(p + 124, h.h_atime);
  PlPutU32(p + 128, h.h_osType);
  memcpy(p + QX_FILE_HEADER_NAME_OFFSET, h.h_filename, nameLength);
  return out;
}

// The name ends with a zero byte: "a.txt" gives 4 + 4 + 5 + 1 = 14 bytes.
std::vector<uint8_t> EncodePreHeader(uint32_t flags, uint32_t linkId, const std::string& name) {
  std::vector<uint8_t> out;
  out.reserve(FSR_PREHDR_WIRE_FIXED + name.size() + 1);
  Append32(out, flags);
  Append32(out, linkId);
  out.insert(out.end(), name.begin(), name.end());
  out.push_back(0);
  return out;
}

// A prefix with the block's length and the entry count comes before the block. One entry with name
// "a" and value "bc" makes a block of 4 + 4 + 4 + 4 + 1 + 4 + 2 = 23 bytes, so the prefix starts
// with 23 and 1. The prefix itself is not in that length.
std::vector<uint8_t> EncodeOptHeader(const std::vector<OptHeaderEntry>& entries) {
  std::vector<uint8_t> block = {'K', 'Y', 'O', 'H'};
  Append32(block, 1);
  for (const OptHeaderEntry& e : entries) {
    Append32(block, e.kind);
    Append32(block, static_cast<uint32_t>(e.name.size()));
    block.insert(block.end(), e.name.begin(), e.name.end());
    Append32(block, static_cast<uint32_t>(e.value.size()));
    block.insert(block.end(), e.value.begin(), e.value.end());
  }
  std::vector<uint8_t> out;
  out.reserve(kOptHeaderPrefixBytes + block.size());
  Append32(out, static_cast<uint32_t>(block.size()));
  Append32(out, static_cast<uint32_t>(entries.size()));
  // Fills the prefix with zeros up to its fixed size, so the block starts at the same place
  // whatever the two numbers are.
  out.resize(kOptHeaderPrefixBytes, 0);
  out.insert(out.end(), block.begin(), block.end());
  return out;
}

// No entry count is written; the entries run to the end of the payload. One entry with a 5-byte
// value gives 8 + 8 + 5 = 21 bytes.
std::vector<uint8_t> EncodeIndexHeader(const std::vector<IndexEntry>& entries, uint32_t flags) {
  std::vector<uint8_t> out = {'I', 'D', 'X', '1'};
  Append32(out, flags);
  for (const IndexEntry& e : entries) {
    Append32(out, e.id);
    Append32(out, static_cast<uint32_t>(e.value.size()));
    out.insert(out.end(), e.value.begin(), e.value.end());
  }
  return out;
}

// Creates no file yet; the first beginItem, append or finish does.
ArchiveWriter::ArchiveWriter(std::string dir, ArchiveWriterOptions options)
    : dir_(std::move(dir)), options_(options), currentId_(options.firstArchiveFileId) {}

ArchiveWriter::~ArchiveWriter() {
  try {
    // finish refuses to run with an item open, so a half-written item is dropped first and the
    // completed ones are kept.
    if (inItem_) abortItem();
    finish();
  } catch (const std::exception&) {
    // A destructor has nobody to report to; callers that care call finish() themselves.
  }
  if (fd_ >= 0) ::close(fd_);
}

std::string ArchiveWriter::archivePath(uint32_t id) const {
  return dir_ + "/" + std::to_string(id) + ".kyarc";
}

void ArchiveWriter::openNext() {
  closeCurrent();
  // The first file keeps the configured id and later ones count up: starting at 7, the files are
  // 7, 8 and so on.
  if (!ids_.empty()) ++currentId_;
  std::string path = archivePath(currentId_);
  // O_EXCL: an archive file is never silently replaced, and a link planted at the name is never
  // written through.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                  options_.fileMode & 0666);
  if (fd < 0) throw ArchiveWriterError(SysError("open", path));
  // The mode asked for, whatever the umask, and never more.
  if (::fchmod(fd, options_.fileMode & 0666) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    throw ArchiveWriterError(SysError("fchmod", path));
  }
  // Set only after the open and the mode change both succeeded, so a failure leaves no file marked
  // as open.
  fd_ = fd;
  ids_.push_back(currentId_);
  offset_ = 0;
  flushed_ = 0;
  pending_.clear();
}

// Keeps the rule that abortItem depends on: flushed_ plus the size of pending_ equals offset_.
void ArchiveWriter::flushPending() {
  if (pending_.empty()) return;
  WriteAll(fd_, pending_.data(), pending_.size(), archivePath(currentId_));
  flushed_ += pending_.size();
  pending_.clear();
}

void ArchiveWriter::closeCurrent() {
  if (fd_ < 0) return;
  flushPending();
  std::string path = archivePath(currentId_);
  int fd = fd_;
  // Cleared before the calls that can throw, so the destructor does not close the same descriptor
  // a second time.
  fd_ = -1;
  if (::fsync(fd) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    throw ArchiveWriterError(SysError("fsync", path));
  }
  // Some file systems report a failed write only at close, so its result is checked too.
  if (::close(fd) != 0) throw ArchiveWriterError(SysError("close", path));
}

void ArchiveWriter::beginItem(const std::string& path, uint32_t mode, uint64_t size,
                              uint64_t expectedBytes) {
  if (finished_) throw ArchiveWriterError("beginItem after finish");
  if (inItem_) throw ArchiveWriterError("beginItem(" + path + ") while an item is open");
  // Split only between items, so that a seek to an item's offset finds the whole item in one
  // file.
  bool split =
      fd_ >= 0 && offset_ > 0 && options_.maxArchiveBytes > 0 &&
      (offset_ >= options_.maxArchiveBytes || expectedBytes > options_.maxArchiveBytes - offset_);
  // With a limit of 1000 and offset 900, an item of 150 expected bytes starts a new file and one
  // of 100 still fits. The offset is known to be below the limit before it is subtracted, so that
  // cannot wrap. An empty file is never split, so an item larger than the limit gets a file that
  // exceeds it. A limit of 0 means none.
  if (split || fd_ < 0) openNext();
  inItem_ = true;
  // The positions abortItem goes back to; taken after openNext, so they belong to the file the
  // item is in.
  itemStart_ = offset_;
  itemStartTotal_ = totalBytes_;
  CatalogueEntry entry;
  entry.archiveFileId = currentId_;
  entry.offset = offset_;
  entry.mode = mode;
  entry.size = size;
  entry.path = path;
  catalogue_.push_back(std::move(entry));
}

void ArchiveWriter::beginItem(const std::string& path, uint32_t mode, uint64_t size,
                              uint64_t expectedBytes, int64_t mtime, uint32_t links) {
  beginItem(path, mode, size, expectedBytes);
  // The call above has just added this item's entry, so it is the last one.
  catalogue_.back().mtime = mtime;
  catalogue_.back().links = links;
}

// Writes nothing: the entry is already in the catalogue and the item's bytes may still be pending.
void ArchiveWriter::endItem() {
  if (!inItem_) throw ArchiveWriterError("endItem without an open item");
  inItem_ = false;
}

// Undoes everything since beginItem. An item lies in a single file, so cutting that file back is
// enough.
void ArchiveWriter::abortItem() {
  if (!inItem_) throw ArchiveWriterError("abortItem without an open item");
  inItem_ = false;
  catalogue_.pop_back();
  totalBytes_ = itemStartTotal_;
  // The item's start is still in memory, so only the buffer is cut: with 1000 bytes flushed and a
  // start at 1200, the first 200 pending bytes belong to earlier items and stay.
  if (itemStart_ >= flushed_) {
    pending_.resize(static_cast<size_t>(itemStart_ - flushed_));
  } else {
    // Part of the item is already in the file, so all pending bytes are its own and can go.
    pending_.clear();
    std::string path = archivePath(currentId_);
    if (::ftruncate(fd_, static_cast<off_t>(itemStart_)) != 0) {
      throw ArchiveWriterError(SysError("ftruncate", path));
    }
    // ftruncate does not move the write position; without the seek the next write would land at
    // the old end and leave a gap of zeros.
    if (::lseek(fd_, static_cast<off_t>(itemStart_), SEEK_SET) < 0) {
      throw ArchiveWriterError(SysError("lseek", path));
    }
    flushed_ = itemStart_;
  }
  offset_ = itemStart_;
}

void ArchiveWriter::appendBuffer(uint32_t type, const void* payload, size_t length) {
  uint32_t crc = length > 0 ? Crc32c(payload, length) : 0;
  appendRawBuffer(type, payload, length, crc, static_cast<uint32_t>(length));
}

// Stores the checksum and compressed size as given, without comparing them to the payload. It
// needs no open item and opens a file if there is none.
void ArchiveWriter::appendRawBuffer(uint32_t type, const void* payload, size_t length, uint32_t crc,
                                    uint32_t compressedSize) {
  if (finished_) throw ArchiveWriterError("appendBuffer after finish");
  if (length > UINT32_MAX) throw ArchiveWriterError("buffer payload over 4 GiB");
  if (fd_ < 0) openNext();
  PipelineBufferHeader header;
  header.type = type;
  // The buffer's own start within the current archive file, not within the whole series.
  header.offset = offset_;
  header.crc = crc;
  header.length = static_cast<uint32_t>(length);
  header.compressedSize = compressedSize;
  uint8_t encoded[PL_BUFFER_HEADER_SIZE];
  EncodePipelineBufferHeader(header, encoded);
  pending_.insert(pending_.end(), encoded, encoded + PL_BUFFER_HEADER_SIZE);
  const uint8_t* bytes = static_cast<const uint8_t*>(payload);
  if (length > 0) pending_.insert(pending_.end(), bytes, bytes + length);
  offset_ += PL_BUFFER_HEADER_SIZE + length;
  totalBytes_ += PL_BUFFER_HEADER_SIZE + length;
  // Tested after a whole buffer was added, so pending_ can pass the threshold by up to one buffer.
  if (pending_.size() >= kFlushThreshold) flushPending();
}

void ArchiveWriter::appendPreHeader(uint32_t flags, uint32_t linkId, const std::string& name) {
  std::vector<uint8_t> payload = EncodePreHeader(flags, linkId, name);
  appendBuffer(PL_FS_PREHDR, payload.data(), payload.size());
}

void ArchiveWriter::appendFileHeader(const QXFileHeader& header) {
  std::vector<uint8_t> payload = EncodeFileHeader(header);
  appendBuffer(PL_FS_HDR, payload.data(), payload.size());
}

// The payload is cut at any byte, even inside an entry: 2500 bytes with a limit of 1000 become
// 1000, 1000 and 500. The block length at the start tells where the joined payload ends.
void ArchiveWriter::appendOptHeader(const std::vector<OptHeaderEntry>& entries, size_t maxPayload) {
  std::vector<uint8_t> payload = EncodeOptHeader(entries);
  if (maxPayload == 0) maxPayload = PL_BUFFER_MAX_PAYLOAD;
  size_t at = 0;
  do {
    const size_t n = std::min(maxPayload, payload.size() - at);
    appendBuffer(PL_FS_OPT_HDR, payload.data() + at, n);
    at += n;
  } while (at < payload.size());
}

// Unlike the optional header, this is cut only between entries, and each part is a complete index
// header with its own mark and flags. With a limit of 100 and two 40-byte values, the first part
// uses 8 + 48 = 56 and the second entry would make 104, so it goes into a second part. Without
// entries, one part with just the head is written.
void ArchiveWriter::appendIndexHeader(const std::vector<IndexEntry>& entries, size_t maxPayload) {
  constexpr size_t kPartHead = 8;   // "IDX1" and the flags
  constexpr size_t kEntryHead = 8;  // id and value length
  if (maxPayload == 0) maxPayload = PL_BUFFER_MAX_PAYLOAD;
  std::vector<std::vector<IndexEntry>> parts(1);
  size_t used = kPartHead;
  for (const IndexEntry& e : entries) {
    const size_t need = kEntryHead + e.value.size();
    // The test for an empty part lets an entry larger than the limit go out alone, instead of
    // leaving an empty part before it.
    if (!parts.back().empty() && used + need > maxPayload) {
      parts.emplace_back();
      used = kPartHead;
    }
    parts.back().push_back(e);
    used += need;
  }
  // Every part but the last carries kIndexMoreParts, which tells the reader to go on.
  for (size_t i = 0; i < parts.size(); ++i) {
    std::vector<uint8_t> payload =
        EncodeIndexHeader(parts[i], i + 1 < parts.size() ? kIndexMoreParts : 0);
    appendBuffer(PL_FS_INDEX_HDR, payload.data(), payload.size());
  }
}

// Cuts the data into payloads of at most kMaxDataPayload; a length of 0 writes no buffer.
void ArchiveWriter::appendData(const void* data, size_t length) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  while (length > 0) {
    size_t n = length < kMaxDataPayload ? length : kMaxDataPayload;
    appendBuffer(PL_DATA, bytes, n);
    bytes += n;
    length -= n;
  }
}

// Only the length of the gap is stored, so each piece adds a buffer header and 4 bytes to the
// archive, however long the hole is.
void ArchiveWriter::appendHole(uint64_t length) {
  while (length > 0) {
    uint64_t n = length < kMaxHolePayload ? length : kMaxHolePayload;
    uint8_t payload[4];
    PlPutU32(payload, static_cast<uint32_t>(n));
    appendBuffer(PL_HOLE, payload, sizeof payload);
    length -= n;
  }
}

void ArchiveWriter::appendEof() { appendBuffer(PL_FS_EOF, nullptr, 0); }

void ArchiveWriter::finish() {
  if (finished_) return;
  if (inItem_) throw ArchiveWriterError("finish while an item is open");
  // A writer that received nothing still leaves one empty archive file.
  if (fd_ < 0 && ids_.empty()) openNext();
  // A file left empty by an aborted last item is dropped, unless it is the only one.
  if (fd_ >= 0 && offset_ == 0 && ids_.size() > 1) {
    std::string path = archivePath(currentId_);
    ::close(fd_);
    fd_ = -1;
    if (::unlink(path.c_str()) != 0) throw ArchiveWriterError(SysError("unlink", path));
    ids_.pop_back();
    // Goes back to the last file kept, so the current id and the list of ids agree.
    currentId_ = ids_.back();
  }
  closeCurrent();
  if (options_.writeCatalogue) writeCatalogue();
  // Set last, so if the catalogue could not be written, another call tries it again.
  finished_ = true;
}

// Written under a temporary name in the same directory and then renamed, so a reader finds either
// the previous catalogue or the complete new one.
void ArchiveWriter::writeCatalogue() {
  std::string finalPath = dir_ + "/" + kCatalogueFileName;
  std::string tempPath = dir_ + "/.catalogue.tsv.XXXXXX";
  std::vector<char> name(tempPath.begin(), tempPath.end());
  name.push_back('\0');
  // mkstemp: a private name, so an existing file or link cannot redirect the write.
  int fd = ::mkstemp(name.data());
  if (fd < 0) throw ArchiveWriterError(SysError("mkstemp", tempPath));
  // mkstemp has replaced the X characters, and the later messages, unlink and rename need the real
  // name.
  tempPath = name.data();
  try {
    std::string text;
    for (const CatalogueEntry& e : catalogue_) {
      text += FormatCatalogueLine(e);
      text += '\n';
      if (text.size() >= kFlushThreshold) {
        WriteAll(fd, reinterpret_cast<const uint8_t*>(text.data()), text.size(), tempPath);
        text.clear();
      }
    }
    WriteAll(fd, reinterpret_cast<const uint8_t*>(text.data()), text.size(), tempPath);
    // mkstemp creates the file for its owner only, so the configured mode is set here.
    if (::fchmod(fd, options_.fileMode & 0666) != 0) {
      throw ArchiveWriterError(SysError("fchmod", tempPath));
    }
    // The contents must be on disk before the rename gives them the final name; otherwise a crash
    // could leave that name on an incomplete file.
    if (::fsync(fd) != 0) throw ArchiveWriterError(SysError("fsync", tempPath));
  } catch (...) {
    ::close(fd);
    ::unlink(tempPath.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    ::unlink(tempPath.c_str());
    throw ArchiveWriterError(SysError("close", tempPath));
  }
  if (::rename(tempPath.c_str(), finalPath.c_str()) != 0) {
    // The message is built before unlink, which could change errno.
    std::string why = SysError("rename", finalPath);
    ::unlink(tempPath.c_str());
    throw ArchiveWriterError(why);
  }
}

}  // namespace kybackup
