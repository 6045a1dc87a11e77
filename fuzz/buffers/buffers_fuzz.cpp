// Arbitrary sequences of pipeline buffers through the session's buffer handlers, the way the
// reader thread hands them over: pre-headers, headers, data, ends of items, damaged items, read
// errors, probe replies, water marks, optional and index headers and holes, in any order, with
// any payload. No handler may crash, read past a payload (each buffer is allocated to its exact
// size) or leave the session with an item object that nothing owns.
//
// Input: byte 0 chooses the restore options; then records of one type byte, a 16-bit big-endian
// payload length (cut to what is left) and the payload. The restore objects of the fuzzing
// factory accept everything, except that an item whose name's first byte is odd fails its open
// and one whose second byte is odd is declined by the factory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "FSRRecords.h"
#include "FclRestore.h"
#include "FsRestoreObject.h"
#include "FsRestoreObjectsFactory.h"
#include "FsRestoreStatistics.h"
#include "PipelineBuffer.h"
#include "QXFileHeader.h"
#include "log/LogWriter.h"

namespace {

// Codes that a fuzzing object leaves; never the full destination, whose handling ends the process.
const unsigned long kCodes[] = {0, 0x1700003E, 0x17000040, 0x1700005B, 0x17000065, 0x17000072};

class FuzzObject : public FsRestoreObject {
 public:
  FuzzObject(FsRestoreObjectsFactory* factory, std::string name, bool failOpen)
      : m_factory(factory), m_name(std::move(name)), m_failOpen(failOpen) {}
  int openObject() override {
    if (m_failOpen) m_factory->setErrCode(kCodes[m_name.size() % 6]);
    return m_failOpen ? 0 : 1;
  }
  int writeData(void* buffer, int length) override {
    // A forged hole asks for up to 4 GiB of zeros, written here 64 KiB at a time: past this
    // much the object fails its writes (as a full disk would), so one input stays quick.
    if (m_written > kMaxWritten) return 0;
    m_written += static_cast<unsigned long long>(length);
    // Touch every byte handed over, so a buffer shorter than its length is a sanitizer report.
    const unsigned char* p = static_cast<const unsigned char*>(buffer);
    for (int i = 0; i < length; ++i) m_sum += p[i];
    return 1;
  }
  int closeObject() override {
    m_factory->setErrCode(kCodes[m_sum % 6]);
    return 1;
  }
  std::string getTranslatedPathname() override { return "/fuzz" + m_name; }

 private:
  FsRestoreObjectsFactory* m_factory;  // the factory that made the object
  std::string m_name;                  // the item's name
  bool m_failOpen;                     // openObject fails
  unsigned m_sum = 0;                  // sum of the data bytes
  unsigned long long m_written = 0;    // bytes taken so far
  static constexpr unsigned long long kMaxWritten = 16ull << 20;
};

class FuzzFactory : public FsRestoreObjectsFactory {
 public:
  FuzzFactory() : FsRestoreObjectsFactory(nullptr, 0, const_cast<char*>(""), 0) {}
  FsRestoreObject* createRestoreObject(QXFileHeader* hdr, unsigned long) override {
    const std::string name = hdr->h_filename;
    if (name.size() > 1 && (name[1] & 1)) {
      setErrCode(0x1700005B);
      return nullptr;
    }
    return new FuzzObject(this, name, !name.empty() && (name[0] & 1));
  }
  int isReboot() const override { return 0; }
};

// The buffer types the fuzzer sends, by the type byte modulo the table size.
const uint32_t kTypes[] = {PL_FS_PREHDR,        PL_FS_HDR,      PL_DATA,
                           PL_FS_EOF,           PL_FS_BAD_FILE, PL_FS_READ_ERR,
                           PL_FS_PROBE_REPLY,   PL_FS_OPT_HDR,  PL_FS_OPT_HDR2,
                           PL_FS_INDEX_HDR,     PL_HOLE,        PL_FS_HI_WATER_MARK,
                           PL_FS_LO_WATER_MARK, PL_FS_EXTENTS,  400};

void dispatch(FclRestore& s, uint32_t type, void* buffer, std::size_t length, QXFileHeader* h,
              FSRPreHeader* p) {
  const int len = static_cast<int>(length);
  s.m_bufferLength = length;
  switch (type) {
    case PL_FS_PREHDR:
      FclRestore::initializePreHdr(p);
      s.OnBufferPlFsPreHdr(buffer, p);
      s.ProcessPlFsPreHdr(p, h);
      break;
    case PL_FS_HDR:
      s.OnBufferPlFsHdr(buffer, h, p);
      break;
    case PL_DATA:
      s.OnBufferPlData(buffer, len);
      break;
    case PL_FS_EOF:
      s.OnBufferPlFsEof(buffer, h);
      FclRestore::initializePreHdr(p);
      break;
    case PL_FS_BAD_FILE:
      s.OnBufferPlFsBadEof(buffer, h);
      FclRestore::initializePreHdr(p);
      break;
    case PL_FS_READ_ERR:
      s.OnBufferPlFsReadErr(buffer);
      break;
    case PL_FS_PROBE_REPLY:
      s.OnBufferPlFSProbeReply(buffer, len);
      break;
    case PL_FS_OPT_HDR:
      s.OnBufferPlFsOptHdr(buffer, len);
      break;
    case PL_FS_OPT_HDR2:
      s.OnBufferPlFsOptHdr2(buffer, len);
      break;
    case PL_FS_INDEX_HDR:
      s.OnBufferPlFsIndexHdr(buffer, len);
      break;
    case PL_HOLE:
      s.OnBufferPlHole(buffer);
      break;
    case PL_FS_HI_WATER_MARK:
      s.OnBufferPlFsHiWaterMark();
      break;
    case PL_FS_LO_WATER_MARK:
      s.OnBufferPlFsLoWaterMark();
      break;
    case PL_FS_EXTENTS:
      s.OnBufferPlFsExtents(buffer, len);
      break;
    default:
      break;
  }
  s.m_bufferLength = 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_ptrLogWriter.reset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  FclRestore session;
  session.m_factory = new FuzzFactory();
  session.m_setParams = new FSRSetParams();
  // Indexed results, out of place, index reconstruction and the others, by the first byte; the
  // results go nowhere.
  static const unsigned long long kOptionBits[8] = {0x20,  0x8,       0x800, 0x4000000,
                                                    0x200, 0x1000000, 0x1,   0x2};
  for (int bit = 0; bit < 8; ++bit) {
    if (data[0] & (1u << bit)) session.m_setParams->options |= kOptionBits[bit];
  }
  session.m_rawResultsMode = 1;
  session.m_rawResultsFile = std::fopen("/dev/null", "w");
  session.m_stats = new FsRestoreStatistics(0);

  QXFileHeader header;
  std::memset(static_cast<void*>(&header), 0, sizeof header);
  FSRPreHeader preHeader;
  FclRestore::initializePreHdr(&preHeader);

  size_t at = 1;
  while (at + 3 <= size) {
    const uint32_t type = kTypes[data[at] % (sizeof kTypes / sizeof kTypes[0])];
    size_t length = (static_cast<size_t>(data[at + 1]) << 8) | data[at + 2];
    at += 3;
    if (length > size - at) length = size - at;
    // Exactly the header and the payload: nothing after it may be read.
    unsigned char* buffer =
        static_cast<unsigned char*>(std::malloc(PL_BUFFER_HEADER_SIZE + length));
    EncodePipelineBufferHeader(type, 0, data + at, static_cast<uint32_t>(length), buffer);
    if (length) std::memcpy(buffer + PL_BUFFER_HEADER_SIZE, data + at, length);
    dispatch(session, type, buffer, length, &header, &preHeader);
    std::free(buffer);
    at += length;
  }
  // Whatever item was left open is the session's to close, as at the end of a restore.
  return 0;
}
