/*
 * Walks a backup byte stream as a state machine: parse() alternates between parseHeader(), which
 * decodes a header and name, and dispatch(), which hands each piece of content to the virtual
 * handler for its stream id. Since chunks may be cut anywhere, the position lives in members: a
 * zero blockSize means a header is due, and two flags mark a half-read header or name. Subclasses
 * override handlers to log pieces, write file data to a descriptor while gathering stub data, or
 * collect file data in memory. A restore parser needs its descriptor, bounds and stub stream id
 * set before the content they govern arrives.
 */
#include "WinStreamParser.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "FsRestoreUnixObject.h"
#include "foundation/FXString.h"

// Stays false until the first parser is constructed, so on a big-endian host the static field
// readers depend on a parser having been made before them.
bool WinStreamParser::bigEndian = false;
bool WinStreamParser::firstTime = true;

namespace {

// The host's byte order, decided once: the 64-bit value 1 stored and its first byte looked at.
bool hostIsBigEndian() {
  // A little-endian host stores the 1 in the first byte, a big-endian one stores 0 there and the 1
  // in the last.
  const uint64_t one = 1;
  unsigned char first = 0;
  std::memcpy(&first, &one, 1);
  return first == 0;
}

// Copies through a byte array because p may point at any alignment inside a chunk. The bytes 14 00
// 00 00 (hex) give 20 on either kind of host, the big-endian one reversing them first.
template <class T>
T readLittleEndian(const char* p, bool bigEndianHost) {
  unsigned char bytes[sizeof(T)];
  std::memcpy(bytes, p, sizeof(T));
  if (bigEndianHost) std::reverse(bytes, bytes + sizeof(T));
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

}  // namespace

// reset() leaves the name buffers and the stub stream id alone, so they get their first values
// here.
WinStreamParser::WinStreamParser() {
  // A function-local static runs once even when parsers are made on several threads at once.
  static const bool decided = [] {
    firstTime = false;
    bigEndian = hostIsBigEndian();
    return true;
  }();
  (void)decided;
  reset();
  std::memset(m_streamName, 0, sizeof m_streamName);
  std::memset(m_partialName, 0, sizeof m_partialName);
  m_stubDataStreamId = UINT32_MAX;
  setDebugPrefix("WINSTREAMPARSER");
}

// Clears the parser's position only. The stub stream id stays, and so does whatever a subclass has
// gathered, because this is not virtual and knows nothing of stub data, reparse counts or a bound
// already passed.
void WinStreamParser::reset() {
  m_dispatchId = UINT32_MAX;
  m_header = StreamHeader{UINT32_MAX, 0, 0, 0};
  std::memset(m_partialHeader, 0, sizeof m_partialHeader);
  numStreamId = 0;
  numStreamName = 0;
  blockSize = 0;
  offsetInBlock = 0;
  m_total = 0;
  isDataRemainForStreamId = false;
  isDataRemainForStreamName = false;
}

uint32_t WinStreamParser::parse_ulong(const char* p) {
  return readLittleEndian<uint32_t>(p, bigEndian);
}
uint64_t WinStreamParser::parse_ulonglong(const char* p) {
  return readLittleEndian<uint64_t>(p, bigEndian);
}
uint16_t WinStreamParser::parse_ushort(const char* p) {
  return readLittleEndian<uint16_t>(p, bigEndian);
}

// Example: a stream with no name and 100 content bytes arrives in chunks of 50 and 70. The first
// call reads the 20-byte header and delivers 30 bytes at offset 0, the second delivers 70 at
// offset 30 and leaves the parser expecting a header.
int WinStreamParser::parse(const char* data, unsigned length) {
  const char* cur = data;
  unsigned remaining = length;
  for (;;) {
    // Must come before parseHeader(), which would consume 0 bytes of an empty chunk and be taken
    // for a failure.
    if (remaining == 0) return 0;
    // A loop rather than a single test: a stream of size 0 leaves blockSize at 0, so the next
    // header follows at once and no handler is called for the empty one.
    while (blockSize == 0) {
      const int used = parseHeader(cur, remaining);
      if (used < 1 || static_cast<unsigned>(used) > remaining) {
        debug(1,
              "%s: parseHeader failed, ret=%d, length=%lu, remaining=%d, data=0x%lX, "
              "curData=0x%lX\n",
              "parse", used, static_cast<unsigned long>(length), static_cast<int>(remaining),
              reinterpret_cast<unsigned long>(data), reinterpret_cast<unsigned long>(cur));
        return -1;
      }
      cur += used;
      remaining -= static_cast<unsigned>(used);
      m_total += static_cast<unsigned>(used);
      // An empty data stream while the stub data was expected in it: the stub data travels in
      // the sparse-block stream instead.
      if (blockSize == 0 && m_dispatchId == 1 && m_stubDataStreamId == 1) m_stubDataStreamId = 9;
      // Also the way out after a cut header or name, where parseHeader() took the whole chunk and
      // blockSize is still 0.
      if (remaining == 0) return 0;
    }
    const uint64_t left = blockSize > offsetInBlock ? blockSize - offsetInBlock : 0;
    // The minimum is taken in 64 bits because a stream may be larger than an unsigned can hold;
    // the result never exceeds remaining, so narrowing it loses nothing.
    const unsigned n = static_cast<unsigned>(std::min<uint64_t>(left, remaining));
    // A piece of zero bytes would move neither cur nor remaining, and the loop would never end.
    if (blockSize <= offsetInBlock || n == 0) {
      debug(1,
            "%s: size error, offsetInBlock %llu, blockSize %llu, length=%lu, remaining=%d, "
            "data=0x%lX, curData=0x%lX\n",
            "parse", static_cast<unsigned long long>(offsetInBlock),
            static_cast<unsigned long long>(blockSize), static_cast<unsigned long>(length),
            static_cast<int>(remaining), reinterpret_cast<unsigned long>(data),
            reinterpret_cast<unsigned long>(cur));
      return -1;
    }
    if (m_dispatchId > kMaxStreamId) {
      debug(1, "%s: invalid block type %lu, length=%lu, remaining=%d, data=0x%lX, curData=0x%lX\n",
            "parse", static_cast<unsigned long>(m_dispatchId), static_cast<unsigned long>(length),
            static_cast<int>(remaining), reinterpret_cast<unsigned long>(data),
            reinterpret_cast<unsigned long>(cur));
      return -1;
    }
    // Called before offsetInBlock advances, so the handler receives the offset of the piece's
    // first byte. Only a negative result stops the parse.
    if (dispatch(m_dispatchId, cur, n, blockSize, offsetInBlock) < 0) {
      debug(1,
            "%s: handler failed for type %lu, length=%lu, remaining=%d, dataSize=%lu, "
            "data=0x%lX, curData=0x%lX\n",
            "parse", static_cast<unsigned long>(m_dispatchId), static_cast<unsigned long>(length),
            static_cast<int>(remaining), static_cast<unsigned long>(n),
            reinterpret_cast<unsigned long>(data), reinterpret_cast<unsigned long>(cur));
      return -1;
    }
    cur += n;
    remaining -= n;
    offsetInBlock += n;
    m_total += n;
    // Returns to the state where a header is due, which is also what atStreamBoundary() tests.
    if (offsetInBlock == blockSize) blockSize = 0;
  }
}

// Works in two stages, header then name, and each may span several calls. When a name is pending
// the header stage is skipped and m_header still holds the values decoded by an earlier call.
int WinStreamParser::parseHeader(const char* data, unsigned length) {
  // Cleared first so that a return with a cut header or name leaves no stream selected; parse()
  // relies on this when it compares m_dispatchId after the call.
  m_dispatchId = UINT32_MAX;
  blockSize = 0;
  offsetInBlock = 0;
  debug(5, "data length:%lu isDataRemainForStreamName:%d isDataRemainForStreamId:%d",
        static_cast<unsigned long>(length), isDataRemainForStreamName ? 1 : 0,
        isDataRemainForStreamId ? 1 : 0);
  // A name can be pending only once its header is complete, and completing the header clears the
  // other flag, so both set means the state is corrupt.
  if (isDataRemainForStreamName && isDataRemainForStreamId) {
    debug(1,
          "%s: both residual name %lu and residual stream id %lu (len=%lu, sid=0x%lX, "
          "attr=0x%lX, size=%llu\n",
          "parseHeader", static_cast<unsigned long>(numStreamName),
          static_cast<unsigned long>(numStreamId), static_cast<unsigned long>(length),
          static_cast<unsigned long>(m_header.dwStreamId),
          static_cast<unsigned long>(m_header.dwStreamAttributes),
          static_cast<unsigned long long>(m_header.Size));
    return -1;
  }
  unsigned used = 0;
  if (!isDataRemainForStreamName) {
    const char* header = data;
    if (!isDataRemainForStreamId) {
      // Fewer than 20 bytes cannot be decoded yet: they are kept and the whole chunk is reported
      // as consumed.
      if (length < kHeaderSize) {
        std::memcpy(m_partialHeader, data, length);
        numStreamId = length;
        isDataRemainForStreamId = true;
        debug(5, "data remain in buffer :%ul isDataRemainForStreamId:1", length);
        return static_cast<int>(length);
      }
      used = kHeaderSize;
    } else {
      // Keeps the unsigned subtraction below from wrapping to a huge count.
      if (numStreamId >= kHeaderSize) {
        debug(1, "%s: internal error, numBytesNeeded < 0, numStreamId=%lu\n", "parseHeader",
              static_cast<unsigned long>(numStreamId));
        return -1;
      }
      // With 12 header bytes kept from before, 8 are needed: a chunk of 5 raises the count to 17,
      // and the next one supplies the last 3.
      const unsigned needed = kHeaderSize - numStreamId;
      // A header may be cut by any number of chunk boundaries: keep gathering its bytes.
      if (length < needed) {
        std::memcpy(m_partialHeader + numStreamId, data, length);
        numStreamId += length;
        return static_cast<int>(length);
      }
      std::memcpy(m_partialHeader + numStreamId, data, needed);
      used = needed;
      numStreamId = 0;
      isDataRemainForStreamId = false;
      header = m_partialHeader;
    }
    // Decoded field by field at the wire offsets 0, 4, 8 and 16, not copied as a whole, since the
    // compiler may pad StreamHeader beyond the 20 bytes on the wire.
    m_header.dwStreamId = parse_ulong(header);
    m_header.dwStreamAttributes = parse_ulong(header + 4);
    m_header.Size = parse_ulonglong(header + 8);
    m_header.dwStreamNameSize = parse_ulong(header + 16);
    debug(5, "dwStreamId:%lu dwStreamAttributes:%lX Size:%llu dwStreamNameSize:%u: remaining:%u",
          static_cast<unsigned long>(m_header.dwStreamId),
          static_cast<unsigned long>(m_header.dwStreamAttributes),
          static_cast<unsigned long long>(m_header.Size), m_header.dwStreamNameSize, length - used);
    if (m_header.dwStreamId > kMaxStreamId) {
      debug(1, "%s: invalid dwStreamId field %lu\n", "parseHeader",
            static_cast<unsigned long>(m_header.dwStreamId));
      return -1;
    }
    // This limit is what keeps every copy into the name buffers in range, with room for the
    // terminator; raising it past 1027 would need larger buffers.
    if (m_header.dwStreamNameSize > MAX_WIN_STREAM_NAME_SIZE) {
      debug(1, "%s: stream name is too long at %lu (len=%lu, sid=0x%lX, attr=0x%lX, size=%llu\n",
            "parseHeader", static_cast<unsigned long>(m_header.dwStreamNameSize),
            static_cast<unsigned long>(length), static_cast<unsigned long>(m_header.dwStreamId),
            static_cast<unsigned long>(m_header.dwStreamAttributes),
            static_cast<unsigned long long>(m_header.Size));
      return -1;
    }
  }
  const unsigned nameSize = m_header.dwStreamNameSize;
  if (nameSize != 0) {
    // May be 0 when the chunk ends right after the header. The name is then marked pending with no
    // bytes kept, and the next call starts it. When a name is resumed, used is still 0 and the
    // whole chunk is available.
    const unsigned available = length - used;
    if (!isDataRemainForStreamName) {
      if (available < nameSize) {
        debug(5, "left with %lu bytes. required %lu", static_cast<unsigned long>(available),
              static_cast<unsigned long>(nameSize));
        std::memcpy(m_partialName, data + used, available);
        numStreamName = available;
        isDataRemainForStreamName = true;
        return static_cast<int>(length);
      }
      std::memcpy(m_partialName, data + used, nameSize);
      used += nameSize;
    } else {
      debug(5, "a partial alternate stream name was saved earlier. numStreamName:%lu",
            static_cast<unsigned long>(numStreamName));
      // A pending name is always shorter than its full size, so the subtraction below yields at
      // least 1.
      if (nameSize <= numStreamName) {
        debug(1, "%s: internal error, numStreamName %lu >= streamNameBytes %lu\n", "parseHeader",
              static_cast<unsigned long>(numStreamName), static_cast<unsigned long>(nameSize));
        return -1;
      }
      const unsigned needed = nameSize - numStreamName;
      // Like a header, a name may arrive in any number of pieces.
      if (available < needed) {
        std::memcpy(m_partialName + numStreamName, data + used, available);
        numStreamName += available;
        return static_cast<int>(length);
      }
      std::memcpy(m_partialName + numStreamName, data + used, needed);
      used += needed;
      numStreamName = 0;
      isDataRemainForStreamName = false;
    }
    // The name is assembled in m_partialName and copied over only when complete, so m_streamName
    // never shows half a name.
    std::memcpy(m_streamName, m_partialName, nameSize);
    // Readers should go by getStreamNameSize(): a UTF-16 name can contain zero bytes well before
    // this terminator.
    m_streamName[nameSize] = '\0';
    debug(5, "stream name:%*s:", static_cast<int>(nameSize), m_streamName);
  }
  // Only here, with header and name complete, does the parser switch to content. A size of 0
  // leaves it expecting another header.
  m_dispatchId = m_header.dwStreamId;
  blockSize = m_header.Size;
  offsetInBlock = 0;
  return static_cast<int>(used);
}

// Ids above kMaxStreamId are refused before this is reached, so supporting a further stream kind
// means raising that constant as well as adding a case.
int WinStreamParser::dispatch(uint32_t id, const char* data, unsigned length, uint64_t streamSize,
                              uint64_t offset) {
  switch (id) {
    case 0:
      return handleInvalid(data, length, streamSize, offset);
    case 1:
      return handleData(data, length, streamSize, offset);
    case 2:
      return handleEaData(data, length, streamSize, offset);
    case 3:
      return handleSecurityData(data, length, streamSize, offset);
    case 4:
      return handleAlternateData(data, length, streamSize, offset);
    case 5:
      return handleLink(data, length, streamSize, offset);
    case 6:
      return handlePropertyData(data, length, streamSize, offset);
    case 7:
      return handleObjectId(data, length, streamSize, offset);
    case 8:
      return handleReparseData(data, length, streamSize, offset);
    case 9:
      return handleSparseBlock(data, length, streamSize, offset);
    default:
      return -1;
  }
}

// Returning 0 makes parse() step over the content while still counting it in m_total.
int WinStreamParser::handleInvalid(const char*, unsigned, uint64_t, uint64_t) { return 0; }
int WinStreamParser::handleData(const char*, unsigned, uint64_t, uint64_t) { return 0; }
int WinStreamParser::handleEaData(const char*, unsigned, uint64_t, uint64_t) { return 0; }
int WinStreamParser::handleSecurityData(const char*, unsigned, uint64_t, uint64_t) { return 0; }
int WinStreamParser::handleAlternateData(const char*, unsigned, uint64_t, uint64_t) { return 0; }
int WinStreamParser::handleLink(const char*, unsigned, uint64_t, uint64_t) { return 0; }
int WinStreamParser::handlePropertyData(const char*, unsigned, uint64_t, uint64_t) { return 0; }
int WinStreamParser::handleObjectId(const char*, unsigned, uint64_t, uint64_t) { return 0; }
int WinStreamParser::handleReparseData(const char*, unsigned, uint64_t, uint64_t) { return 0; }
int WinStreamParser::handleSparseBlock(const char*, unsigned, uint64_t, uint64_t) { return 0; }

// The base constructor has already set its own prefix; setting it again here makes the log lines
// carry the subclass's.
WinStreamNoOp::WinStreamNoOp() { setDebugPrefix("WINSTREAMNOOP"); }

WinStreamLogger::WinStreamLogger() { setDebugPrefix("WINSTREAMLOGGER"); }

// A null name is logged as empty, since passing null to %s is undefined.
void WinStreamLogger::logName(const char* name) {
  debug(1, "*** Name '%s' ***\n", name != nullptr ? name : "");
}

// Shows at most the first 8 bytes in hex, without leading zeros: the bytes 01 FF 0A end the line
// with ", 1 FF A".
int WinStreamLogger::logIt(const char* name, const char* data, unsigned length, uint64_t streamSize,
                           uint64_t offset) {
  std::string line = FXString::Format("%s, thisSize %u, totSize %llu, offset %llu", name, length,
                                      static_cast<unsigned long long>(streamSize),
                                      static_cast<unsigned long long>(offset));
  if (length != 0) {
    line += ",";
    const unsigned shown = std::min(length, 8u);
    for (unsigned i = 0; i < shown; ++i) {
      // Going through unsigned char stops a byte such as FF from being sign-extended into a long
      // run of F digits where char is signed.
      line +=
          FXString::Format(" %lX", static_cast<unsigned long>(static_cast<unsigned char>(data[i])));
    }
  }
  debug(1, "%s\n", line.c_str());
  return 0;
}

// This and the handlers below differ only in their label, and logIt() returns 0, so logging never
// stops a parse.
int WinStreamLogger::handleInvalid(const char* d, unsigned n, uint64_t s, uint64_t o) {
  return logIt("Invalid", d, n, s, o);
}
int WinStreamLogger::handleData(const char* d, unsigned n, uint64_t s, uint64_t o) {
  return logIt("Data", d, n, s, o);
}
int WinStreamLogger::handleEaData(const char* d, unsigned n, uint64_t s, uint64_t o) {
  return logIt("EaData", d, n, s, o);
}
int WinStreamLogger::handleSecurityData(const char* d, unsigned n, uint64_t s, uint64_t o) {
  return logIt("SecurityData", d, n, s, o);
}
int WinStreamLogger::handleAlternateData(const char* d, unsigned n, uint64_t s, uint64_t o) {
  return logIt("AlternateData", d, n, s, o);
}
int WinStreamLogger::handleLink(const char* d, unsigned n, uint64_t s, uint64_t o) {
  return logIt("Link", d, n, s, o);
}
int WinStreamLogger::handlePropertyData(const char* d, unsigned n, uint64_t s, uint64_t o) {
  return logIt("PropertyData", d, n, s, o);
}
int WinStreamLogger::handleObjectId(const char* d, unsigned n, uint64_t s, uint64_t o) {
  return logIt("ObjectId", d, n, s, o);
}
int WinStreamLogger::handleReparseData(const char* d, unsigned n, uint64_t s, uint64_t o) {
  return logIt("ReparseData", d, n, s, o);
}
int WinStreamLogger::handleSparseBlock(const char* d, unsigned n, uint64_t s, uint64_t o) {
  return logIt("SparseBlock", d, n, s, o);
}

// The default bounds hold until setBounds() replaces them. No stub stream id is chosen here, so
// the data stream goes to the descriptor unless the caller sets one.
WinStreamRestore::WinStreamRestore()
    : m_stubBound(kDefaultMaxStubDataBytes), m_reparseBound(kDefaultMaxReparseDataBytes) {
  setDebugPrefix("WINSTREAMRESTORE");
}

// The number is kept beside m_file because handleData() tests it for -1 before writing.
void WinStreamRestore::setHandle(int fd) {
  m_fd = fd;
  m_file.setHandles(fd, fd, 1);
}

// Takes a piece whole or not at all, and reaching the bound exactly is allowed: with a bound of
// 100 and 90 bytes held, 10 more fit, while 11 are refused and 90 remain.
bool WinStreamRestore::appendStub(const char* data, unsigned length) {
  if (m_stubData.size() + length > m_stubBound) {
    m_boundPassed = kKeyMaxStubDataBytes;
    debug(1, "stub data past %llu bytes\n", static_cast<unsigned long long>(m_stubBound));
    return false;
  }
  m_stubData.insert(m_stubData.end(), reinterpret_cast<const unsigned char*>(data),
                    reinterpret_cast<const unsigned char*>(data) + length);
  return true;
}

// With stub stream id 1 the content is collected and nothing is written. That choice can change
// during a parse, when an empty data stream moves the id to 9.
int WinStreamRestore::handleData(const char* d, unsigned n, uint64_t, uint64_t) {
  if (getStubdataStreamId() == 1) return appendStub(d, n) ? 0 : -1;
  if (m_fd == -1) {
    // The owner reads the flag after the parse; the rest of the stream is still walked so that
    // the stub data after it is collected.
    m_writeFailed = true;
    m_lastError = 0xFFFFFFFFu;
    debug(1, "unable to write - no handle\n");
    return 0;
  }
  const int64_t written = m_file.write(d, n);
  // A short write counts as a failure too. Casting n to a signed type lets a negative result
  // compare as smaller.
  if (written < static_cast<int64_t>(n)) {
    m_writeFailed = true;
    m_lastError = static_cast<uint32_t>(m_file.getLastError());
    debug(1, "data write of %d bytes failed, returns %d, error code %d\n", static_cast<int>(n),
          static_cast<int>(written), static_cast<int>(m_lastError));
    // Unlike a missing descriptor, a failed write ends the parse, so stub data in later streams is
    // not collected.
    return -1;
  }
  // Both fields describe the latest write alone, so a success replaces what an earlier piece left
  // in them.
  m_writeFailed = false;
  m_lastError = 0;
  return 0;
}

// Collects whatever the stub stream id is, unlike the data and sparse-block handlers. The running
// count covers all reparse content this parser has seen, not just the current stream.
int WinStreamRestore::handleReparseData(const char* d, unsigned n, uint64_t, uint64_t) {
  // Reparse data is only ever a few kilobytes: a longer stream is not held.
  const uint64_t before = m_reparseHeld;
  m_reparseHeld += n;
  if (m_reparseHeld > m_reparseBound) {
    // The bound named is the one the stream passes first, byte by byte, however it was cut
    // into chunks: the stub data's when its room ends before the reparse data's.
    const uint64_t reparseRoom = m_reparseBound - std::min(before, m_reparseBound);
    const uint64_t stubRoom = m_stubBound - std::min<uint64_t>(m_stubData.size(), m_stubBound);
    // Example: no stub data yet, a reparse bound of 100, a stub bound of 60 and a piece of 120
    // bytes. The rooms are 100 and 60, so the stub bound is named; with equal rooms the reparse
    // bound is.
    if (stubRoom < reparseRoom) {
      m_boundPassed = kKeyMaxStubDataBytes;
      debug(1, "stub data past %llu bytes\n", static_cast<unsigned long long>(m_stubBound));
      return -1;
    }
    m_boundPassed = kKeyMaxReparseDataBytes;
    debug(1, "reparse data past %llu bytes\n", static_cast<unsigned long long>(m_reparseBound));
    return -1;
  }
  // Within the reparse bound the stub bound can still be exceeded, as other streams share that
  // buffer; appendStub() then records which setting it was.
  return appendStub(d, n) ? 0 : -1;
}

int WinStreamRestore::handleSparseBlock(const char* d, unsigned n, uint64_t, uint64_t offset) {
  if (getStubdataStreamId() != 9 || n == 0) return 0;
  // The first sparse block starts with its 64-bit start offset, which is not stub data. It is
  // dropped by its position in the stream, so that an offset cut by a chunk boundary costs no
  // stub byte after it.
  if (offset == 0) m_sparseSkipUntil = m_stubData.empty() ? 8 : 0;
  // Example: the first piece has 5 bytes, all dropped, and the next starts at offset 5 and loses 3
  // more. Once stub data exists, a later sparse stream sets the limit to 0 and is kept from its
  // first byte.
  if (offset < m_sparseSkipUntil) {
    const uint64_t skip = std::min<uint64_t>(m_sparseSkipUntil - offset, n);
    d += skip;
    n -= static_cast<unsigned>(skip);
  }
  if (n != 0 && !appendStub(d, n)) return -1;
  return 0;
}

WinStreamRestoreFSDM::WinStreamRestoreFSDM() = default;

// Replaces the descriptor write altogether: no handle is needed, the stub stream id is not
// consulted and no bound applies.
int WinStreamRestoreFSDM::handleData(const char* d, unsigned n, uint64_t, uint64_t) {
  m_data.insert(m_data.end(), reinterpret_cast<const unsigned char*>(d),
                reinterpret_cast<const unsigned char*>(d) + n);
  return 0;
}

// The parse fills m_data through handleData(), so it is emptied first to keep the previous chunk's
// bytes out. A chunk of 50 bytes starting with a nameless data stream's header yields up to 30,
// and one with no data-stream content yields an empty result.
int WinStreamRestoreFSDM::getBackupData(const char* data, unsigned length,
                                        std::vector<unsigned char>& out) {
  m_data.clear();
  // On failure out is left as the caller passed it, even if some data was gathered before the
  // error.
  if (parse(data, length) != 0) return -1;
  out = m_data;
  return 0;
}
