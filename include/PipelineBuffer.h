// Pipeline buffers: the typed units of backed-up data that the storage side streams to the
// reader thread, and the on-disk form in which archive files hold them.
//
// A buffer is a 96-byte header followed by its payload. Header, all big-endian:
//   bytes 0-3   magic "KYPL"
//   bytes 4-7   buffer type (PL_*)
//   bytes 8-15  offset of this buffer in its archive file
//   bytes 32-35 CRC-32C of the payload
//   bytes 36-39 payload length
//   bytes 40-43 compressed size of the payload (equal to the length: nothing is compressed)
//   every other byte 0.
// An archive file is nothing but such buffers back to back, so the storage server streams the
// bytes of the file as they are and a seek offset is the offset of an item's first buffer.
//
// Header-only: the archive writer, the storage server, the archive reader stand-in and the tests
// all encode and check buffers with these same helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Buffer types.
enum PipelineBufferType : uint32_t {
  PL_DATA = 2,
  PL_FS_HDR = 128,
  PL_FS_OPT_HDR = 129,
  PL_FS_EOF = 130,
  PL_FS_CLOSE_AFILE = 132,
  PL_FS_BAD_FILE = 134,
  PL_FS_READ_ERR = 135,
  PL_FS_PREHDR = 137,
  PL_DM_SI_LINK = 141,
  PL_RESTORE_HEAD_NAME = 144,
  PL_FS_HI_WATER_MARK = 145,
  PL_FS_LO_WATER_MARK = 146,
  PL_FS_EXTENTS = 147,
  PL_FS_OPT_HDR2 = 149,
  PL_FS_EXTENT_DATA = 150,
  PL_SDM_PARAMERTERS = 151,
  PL_SDM_PADDING = 152,
  PL_FS_INDEX_HDR = 159,
  PL_VS_DISK_INFO = 266,
  PL_VS_VOL_HEADER_INFO = 267,
  PL_VS_VOL_HEADER_METADATA = 268,
  PL_VS_VOL_HEADER_METADATA_EOF = 269,
  PL_AFILE_OPENED = 289,
  PL_FS_OPT_HDR3 = 290,
  PL_HOLE = 293,
  PL_FS_OPT_HDR4 = 314,
  PL_FS_CLDEDUP = 322,
  PL_FS_PROBE_REPLY = 337,
  PL_FS_SYSTEM_STATE_ITEM_METADATA_HDR = 341,
};

// Printable name of a buffer type, "PL_UNKNOWN" for any other value.
inline const char* PipelineBufferTypeName(uint32_t type) {
  switch (type) {
    case PL_DATA:
      return "PL_DATA";
    case PL_FS_HDR:
      return "PL_FS_HDR";
    case PL_FS_OPT_HDR:
      return "PL_FS_OPT_HDR";
    case PL_FS_EOF:
      return "PL_FS_EOF";
    case PL_FS_CLOSE_AFILE:
      return "PL_FS_CLOSE_AFILE";
    case PL_FS_BAD_FILE:
      return "PL_FS_BAD_FILE";
    case PL_FS_READ_ERR:
      return "PL_FS_READ_ERR";
    case PL_FS_PREHDR:
      return "PL_FS_PREHDR";
    case PL_DM_SI_LINK:
      return "PL_DM_SI_LINK";
    case PL_RESTORE_HEAD_NAME:
      return "PL_RESTORE_HEAD_NAME";
    case PL_FS_HI_WATER_MARK:
      return "PL_FS_HI_WATER_MARK";
    case PL_FS_LO_WATER_MARK:
      return "PL_FS_LO_WATER_MARK";
    case PL_FS_EXTENTS:
      return "PL_FS_EXTENTS";
    case PL_FS_OPT_HDR2:
      return "PL_FS_OPT_HDR2";
    case PL_FS_EXTENT_DATA:
      return "PL_FS_EXTENT_DATA";
    case PL_SDM_PARAMERTERS:
      return "PL_SDM_PARAMERTERS";
    case PL_SDM_PADDING:
      return "PL_SDM_PADDING";
    case PL_FS_INDEX_HDR:
      return "PL_FS_INDEX_HDR";
    case PL_VS_DISK_INFO:
      return "PL_VS_DISK_INFO";
    case PL_VS_VOL_HEADER_INFO:
      return "PL_VS_VOL_HEADER_INFO";
    case PL_VS_VOL_HEADER_METADATA:
      return "PL_VS_VOL_HEADER_METADATA";
    case PL_VS_VOL_HEADER_METADATA_EOF:
      return "PL_VS_VOL_HEADER_METADATA_EOF";
    case PL_AFILE_OPENED:
      return "PL_AFILE_OPENED";
    case PL_FS_OPT_HDR3:
      return "PL_FS_OPT_HDR3";
    case PL_HOLE:
      return "PL_HOLE";
    case PL_FS_OPT_HDR4:
      return "PL_FS_OPT_HDR4";
    case PL_FS_CLDEDUP:
      return "PL_FS_CLDEDUP";
    case PL_FS_PROBE_REPLY:
      return "PL_FS_PROBE_REPLY";
    case PL_FS_SYSTEM_STATE_ITEM_METADATA_HDR:
      return "PL_FS_SYSTEM_STATE_ITEM_METADATA_HDR";
    default:
      return "PL_UNKNOWN";
  }
}

// ---- Big-endian access to unaligned bytes ----------------------------------------------------

inline uint32_t PlGetU32(const void* p) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}

inline uint64_t PlGetU64(const void* p) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  return (uint64_t(PlGetU32(b)) << 32) | PlGetU32(b + 4);
}

inline void PlPutU32(void* p, uint32_t v) {
  unsigned char* b = static_cast<unsigned char*>(p);
  b[0] = static_cast<unsigned char>(v >> 24);
  b[1] = static_cast<unsigned char>(v >> 16);
  b[2] = static_cast<unsigned char>(v >> 8);
  b[3] = static_cast<unsigned char>(v);
}

inline void PlPutU64(void* p, uint64_t v) {
  unsigned char* b = static_cast<unsigned char*>(p);
  PlPutU32(b, static_cast<uint32_t>(v >> 32));
  PlPutU32(b + 4, static_cast<uint32_t>(v));
}

// ---- CRC-32C (Castagnoli, reflected polynomial 0x82F63B78) -----------------------------------

namespace pipeline_detail {

struct Crc32cTables {
  uint32_t t[8][256];
  constexpr Crc32cTables() : t() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i) {
      for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    }
  }
};

inline constexpr Crc32cTables kCrc32cTables{};

// Slicing-by-8 over the raw (pre-inverted) state.
inline uint32_t Crc32cSoftware(uint32_t crc, const unsigned char* p, std::size_t n) {
  const auto& t = kCrc32cTables.t;
  while (n >= 8) {
    uint32_t lo = crc ^ (uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) |
                         (uint32_t(p[3]) << 24));
    uint32_t hi =
        uint32_t(p[4]) | (uint32_t(p[5]) << 8) | (uint32_t(p[6]) << 16) | (uint32_t(p[7]) << 24);
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
          t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n--) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  return crc;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("sse4.2"))) inline uint32_t Crc32cHardware(uint32_t crc,
                                                                 const unsigned char* p,
                                                                 std::size_t n) {
  uint64_t c = crc;
  // Four words a round: the loop's own counting and branching cost a quarter of what they would
  // word by word, and the buffers of a stream of small files are mostly this loop.
  while (n >= 32) {
    // Word by word, so that each is read by its own instruction and not staged on the stack.
    uint64_t v0, v1, v2, v3;
    std::memcpy(&v0, p, 8);
    std::memcpy(&v1, p + 8, 8);
    std::memcpy(&v2, p + 16, 8);
    std::memcpy(&v3, p + 24, 8);
    c = __builtin_ia32_crc32di(c, v0);
    c = __builtin_ia32_crc32di(c, v1);
    c = __builtin_ia32_crc32di(c, v2);
    c = __builtin_ia32_crc32di(c, v3);
    p += 32;
    n -= 32;
  }
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c = __builtin_ia32_crc32di(c, v);
    p += 8;
    n -= 8;
  }
  uint32_t c32 = static_cast<uint32_t>(c);
  // The last bytes by halves: at most three steps instead of seven.
  if (n >= 4) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    c32 = __builtin_ia32_crc32si(c32, v);
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    c32 = __builtin_ia32_crc32hi(c32, v);
    p += 2;
    n -= 2;
  }
  if (n) c32 = __builtin_ia32_crc32qi(c32, *p);
  return c32;
}

// The instruction takes three cycles and can start one every cycle: three independent streams
// over three neighbouring blocks keep it busy, and their states are then joined. Joining moves a
// state over a block of zeros, which is linear in the state: four tables of 256 entries do it.
constexpr std::size_t kCrc32cStreamBlock = 8192;

struct Crc32cShiftTables {
  uint32_t t[4][256];
};

__attribute__((target("sse4.2"))) inline const Crc32cShiftTables& Crc32cShiftOverBlock() {
  static const Crc32cShiftTables tables = [] {
    Crc32cShiftTables out{};
    static const unsigned char zeros[kCrc32cStreamBlock] = {};
    uint32_t basis[32];
    for (int bit = 0; bit < 32; ++bit) {
      basis[bit] = Crc32cHardware(uint32_t(1) << bit, zeros, sizeof zeros);
    }
    for (int k = 0; k < 4; ++k) {
      for (uint32_t v = 0; v < 256; ++v) {
        uint32_t r = 0;
        for (int bit = 0; bit < 8; ++bit) {
          if (v & (1u << bit)) r ^= basis[8 * k + bit];
        }
        out.t[k][v] = r;
      }
    }
    return out;
  }();
  return tables;
}

__attribute__((target("sse4.2"))) inline uint32_t Crc32cHardwareStreams(uint32_t crc,
                                                                        const unsigned char* p,
                                                                        std::size_t n) {
  constexpr std::size_t kBlock = kCrc32cStreamBlock;
  if (n < 3 * kBlock) return Crc32cHardware(crc, p, n);
  const Crc32cShiftTables& shift = Crc32cShiftOverBlock();
  auto over = [&shift](uint32_t s) {
    return shift.t[0][s & 0xFF] ^ shift.t[1][(s >> 8) & 0xFF] ^ shift.t[2][(s >> 16) & 0xFF] ^
           shift.t[3][s >> 24];
  };
  while (n >= 3 * kBlock) {
    uint64_t a = crc, b = 0, c = 0;
    for (std::size_t i = 0; i < kBlock; i += 8) {
      uint64_t va, vb, vc;
      std::memcpy(&va, p + i, 8);
      std::memcpy(&vb, p + kBlock + i, 8);
      std::memcpy(&vc, p + 2 * kBlock + i, 8);
      a = __builtin_ia32_crc32di(a, va);
      b = __builtin_ia32_crc32di(b, vb);
      c = __builtin_ia32_crc32di(c, vc);
    }
    crc =
        over(over(static_cast<uint32_t>(a)) ^ static_cast<uint32_t>(b)) ^ static_cast<uint32_t>(c);
    p += 3 * kBlock;
    n -= 3 * kBlock;
  }
  return Crc32cHardware(crc, p, n);
}

inline bool Crc32cHardwareAvailable() {
  static const bool available = __builtin_cpu_supports("sse4.2");
  return available;
}
#endif

}  // namespace pipeline_detail

// CRC-32C of n bytes, continuing from a previous result (0 to start): Crc32c(b, Crc32c(a)) is
// the CRC of a followed by b. Uses the SSE4.2 instruction where the processor has it.
inline uint32_t Crc32c(const void* data, std::size_t n, uint32_t previous = 0) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  uint32_t crc = ~previous;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (pipeline_detail::Crc32cHardwareAvailable()) {
    return ~pipeline_detail::Crc32cHardwareStreams(crc, p, n);
  }
#endif
  return ~pipeline_detail::Crc32cSoftware(crc, p, n);
}

// ---- The 96-byte buffer header ----------------------------------------------------------------

constexpr std::size_t PL_BUFFER_HEADER_SIZE = 96;
// Offset of the compressed size inside the header; the only header field the session reads.
constexpr std::size_t PL_BUFFER_COMPRESSED_SIZE_OFFSET = 40;
// Largest payload a writer produces and a reader or server accepts; anything larger in a header
// is taken for corruption rather than allocated. A whole buffer fits one 16 MiB message frame.
constexpr uint32_t PL_BUFFER_MAX_PAYLOAD = 16u * 1024u * 1024u - 96u;

// Frame type under which the storage server sends a pipeline buffer on the message connection
// ("KYPL" read as a big-endian u32); the frame's body is the whole buffer, header and payload.
constexpr uint32_t PL_FRAME_TYPE = 0x4B59504Cu;

struct PipelineBufferHeader {
  uint32_t type = 0;            // PL_* type
  uint64_t offset = 0;          // offset of the buffer in its archive file
  uint32_t crc = 0;             // CRC-32C of the payload
  uint32_t length = 0;          // payload length in bytes
  uint32_t compressedSize = 0;  // stored size of the payload (= length)
};

// Writes the 96-byte header; every byte not named above becomes 0.
inline void EncodePipelineBufferHeader(const PipelineBufferHeader& h, void* out96) {
  unsigned char* b = static_cast<unsigned char*>(out96);
  std::memset(b, 0, PL_BUFFER_HEADER_SIZE);
  std::memcpy(b, "KYPL", 4);  // NOLINT(bugprone-not-null-terminated-result): a magic, not a text
  PlPutU32(b + 4, h.type);
  PlPutU64(b + 8, h.offset);
  PlPutU32(b + 32, h.crc);
  PlPutU32(b + 36, h.length);
  PlPutU32(b + 40, h.compressedSize);
}

// Fills a header for a payload (CRC and both sizes from the payload) and writes it.
inline void EncodePipelineBufferHeader(uint32_t type, uint64_t offset, const void* payload,
                                       uint32_t length, void* out96) {
  PipelineBufferHeader h;
  h.type = type;
  h.offset = offset;
  h.crc = length ? Crc32c(payload, length) : 0;
  h.length = length;
  h.compressedSize = length;
  EncodePipelineBufferHeader(h, out96);
}

// Result of reading a header.
enum class PipelineHeaderStatus {
  Ok,
  BadMagic,     // bytes 0-3 are not "KYPL": not a buffer boundary, or a damaged header
  BadReserved,  // a byte that must be 0 is not: a damaged header
  TooLarge,     // the payload length exceeds PL_BUFFER_MAX_PAYLOAD
};

// Reads a 96-byte header. On anything but Ok, *out is left unspecified.
inline PipelineHeaderStatus DecodePipelineBufferHeader(const void* in96,
                                                       PipelineBufferHeader* out) {
  const unsigned char* b = static_cast<const unsigned char*>(in96);
  if (std::memcmp(b, "KYPL", 4) != 0) return PipelineHeaderStatus::BadMagic;
  // Bytes 16-31 and 44 to the end must be 0 (checked a word at a time).
  static_assert(PL_BUFFER_HEADER_SIZE % 4 == 0, "the reserved tail is whole words");
  uint64_t reserved = 0;
  for (std::size_t i = 16; i < 32; i += 8) {
    uint64_t word;
    std::memcpy(&word, b + i, sizeof word);
    reserved |= word;
  }
  for (std::size_t i = 44; i < PL_BUFFER_HEADER_SIZE; i += 4) {
    uint32_t word;
    std::memcpy(&word, b + i, sizeof word);
    reserved |= word;
  }
  if (reserved != 0) return PipelineHeaderStatus::BadReserved;
  out->type = PlGetU32(b + 4);
  out->offset = PlGetU64(b + 8);
  out->crc = PlGetU32(b + 32);
  out->length = PlGetU32(b + 36);
  out->compressedSize = PlGetU32(b + 40);
  if (out->length > PL_BUFFER_MAX_PAYLOAD) return PipelineHeaderStatus::TooLarge;
  return PipelineHeaderStatus::Ok;
}

inline const char* PipelineHeaderStatusText(PipelineHeaderStatus s) {
  switch (s) {
    case PipelineHeaderStatus::Ok:
      return "ok";
    case PipelineHeaderStatus::BadMagic:
      return "no buffer magic";
    case PipelineHeaderStatus::BadReserved:
      return "damaged buffer header";
    case PipelineHeaderStatus::TooLarge:
      return "payload length out of range";
  }
  return "unknown";
}

// ---- Payloads that the storage side makes itself ---------------------------------------------

// PL_FS_PROBE_REPLY: u64 token, u64 flags (bit 0 grants a further batch of seek markers).
constexpr std::size_t PL_PROBE_REPLY_SIZE = 16;
constexpr uint64_t PL_PROBE_REPLY_GRANT = 1;

inline void EncodeProbeReply(uint64_t token, uint64_t flags, void* out16) {
  unsigned char* b = static_cast<unsigned char*>(out16);
  PlPutU64(b, token);
  PlPutU64(b + 8, flags);
}

// PL_FS_READ_ERR: the 80-byte error-report layout in network order. Every field but the offset
// is a u32 in the first four bytes of its 8-byte slot; the offset (slot 56) is a u64.
constexpr std::size_t PL_READ_ERR_SIZE = 80;

struct PipelineReadError {
  uint32_t nodeNumLow = 0;   // slot 0
  uint32_t reportWord = 0;   // slot 8
  uint32_t afileWord3 = 0;   // slot 32: third archive-file id word
  uint32_t afileWord4 = 0;   // slot 40: fourth archive-file id word
  uint32_t archiveId = 0;    // slot 48: the archive file id
  uint64_t offset = 0;       // slot 56: archive offset of the failed read
  uint32_t nodeNumHigh = 0;  // slot 72
};

inline void EncodeReadError(const PipelineReadError& e, void* out80) {
  unsigned char* b = static_cast<unsigned char*>(out80);
  std::memset(b, 0, PL_READ_ERR_SIZE);
  PlPutU32(b + 0, e.nodeNumLow);
  PlPutU32(b + 8, e.reportWord);
  PlPutU32(b + 32, e.afileWord3);
  PlPutU32(b + 40, e.afileWord4);
  PlPutU32(b + 48, e.archiveId);
  PlPutU64(b + 56, e.offset);
  PlPutU32(b + 72, e.nodeNumHigh);
}

inline PipelineReadError DecodeReadError(const void* in80) {
  const unsigned char* b = static_cast<const unsigned char*>(in80);
  PipelineReadError e;
  e.nodeNumLow = PlGetU32(b + 0);
  e.reportWord = PlGetU32(b + 8);
  e.afileWord3 = PlGetU32(b + 32);
  e.afileWord4 = PlGetU32(b + 40);
  e.archiveId = PlGetU32(b + 48);
  e.offset = PlGetU64(b + 56);
  e.nodeNumHigh = PlGetU32(b + 72);
  return e;
}
