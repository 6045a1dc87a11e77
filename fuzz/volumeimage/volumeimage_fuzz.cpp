// Arbitrary sequences of pipeline buffers through the volume-image session's buffer handlers, the
// way the reader thread hands them over: extent headers (raw, or built from a few fuzzed fields
// so that names, offsets and sizes of real extents are reached), the block-device configuration
// item and its data, extent data, ends of items and read errors, in any order; then the close
// of the image restore, which checks every volume against the captured configuration. No
// handler may crash, read past a payload (each buffer is allocated to its exact size), or leave
// a volume writer that nothing owns.
//
// Input: byte 0 chooses the restore options; then records of one type byte, a 16-bit big-endian
// payload length (cut to what is left) and the payload. The volume writers of the fuzzing
// factory touch no device: they open unless their volume name's length is odd, write what they
// are given, and close.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FSRRecords.h"
#include "FsRestoreStatistics.h"
#include "KYVIRestore.h"
#include "KYVIRestoreVolume.h"
#include "KYVIVolumeUnixFactory.h"
#include "PipelineBuffer.h"
#include "QXFileHeader.h"
#include "archive/QXFileHeaderByteOrder.h"
#include "log/LogWriter.h"

namespace {

class FuzzVolume : public KYVIRestoreVolume {
 public:
  FuzzVolume(QXFileHeader* header, KYVIVolumeUnixFactory* factory)
      : KYVIRestoreVolume(header, factory, "/dev/kyfuzz"),
        m_openFails(std::strlen(header->h_filename) % 2 == 1) {}
  int openObject() override { return m_openFails ? 0 : 1; }
  int writeData(void* data, int length) override {
    // Touch every byte handed over, so a payload shorter than its length is a sanitizer report.
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (int i = 0; i < length; ++i) m_sum += p[i];
    return 1;
  }
  int closeObject() override { return m_sum % 7 == 3 ? 0 : 1; }

 private:
  bool m_openFails;    // the open fails
  unsigned m_sum = 0;  // sum of the data bytes
};

class FuzzFactory : public KYVIVolumeUnixFactory {
 public:
  FuzzFactory() : KYVIVolumeUnixFactory(sources(), 1, s_noDestination, 0x20, {}) {}
  FsRestoreObject* createRestoreObject(QXFileHeader* header, unsigned long version) override {
    // The real factory's checks (the volume must be asked for) with a writer that touches
    // nothing.
    FsRestoreObject* made = KYVIVolumeUnixFactory::createRestoreObject(header, version);
    delete made;
    return new FuzzVolume(header, this);
  }

 private:
  // The factory takes over a malloc'd table with malloc'd paths, as the session hands it over.
  static FSRSrcPath* sources() {
    FSRSrcPath* table = static_cast<FSRSrcPath*>(std::calloc(1, sizeof(FSRSrcPath)));
    table[0].path = ::strdup("/dev/src");
    return table;
  }
  static char s_noDestination[1];
};

char FuzzFactory::s_noDestination[1] = {'\0'};

// A wire header from fuzzed fields: 8 bytes offset, 8 bytes size, 1 byte mode choice, then the
// item name (cut to the name field).
std::string builtHeader(const unsigned char* p, std::size_t length) {
  QXFileHeader host;
  std::memset(static_cast<void*>(&host), 0, sizeof host);
  auto word = [&](std::size_t at) {
    uint64_t v = 0;
    for (std::size_t i = 0; i < 8 && at + i < length; ++i) v = (v << 8) | p[at + i];
    return v;
  };
  host.h_version = 1;
  host.h_offset = word(0);
  host.h_size = word(8);
  static const uint64_t kModes[] = {0100600, 0x4000, 040755, 0120777};
  host.h_mode = length > 16 ? kModes[p[16] % 4] : 0100600;
  std::string name = length > 17 ? std::string(reinterpret_cast<const char*>(p) + 17, length - 17)
                                 : std::string("/dev/src/extent_0");
  if (name.size() >= sizeof host.h_filename) name.resize(sizeof host.h_filename - 1);
  std::memcpy(host.h_filename, name.data(), name.size());
  host.h_namelen = static_cast<uint32_t>(std::strlen(host.h_filename) + 1);
  QXFileHeader wire;
  ConvertQXFileHeaderByteOrder(&host, &wire);  // the swap is its own inverse
  return std::string(reinterpret_cast<const char*>(&wire), QX_FILE_HEADER_SIZE);
}

std::string g_tempDir;  // the private folder the configuration item is captured in

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_ptrLogWriter.reset();
  char pattern[] = "/tmp/kyvi-fuzz.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  g_tempDir = pattern;
  const std::string settings = g_tempDir + "/settings";
  std::FILE* f = std::fopen(settings.c_str(), "w");
  if (f == nullptr) std::abort();
  std::fprintf(f, "[Base]\ndMEROVIATEMPDIR %s/tmp\n", g_tempDir.c_str());
  std::fclose(f);
  ::mkdir((g_tempDir + "/tmp").c_str(), 0700);
  ::setenv("KY_SETTINGS", settings.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  KYVIRestore session;
  session.m_factory = new FuzzFactory();
  session.m_setParams = new FSRSetParams();
  session.m_setParams->options = (data[0] & 1) ? 0x20 : 0;
  session.m_initData = new FSRInitData();
  session.m_initData->jobId = 7;
  session.m_stats = new FsRestoreStatistics(0);
  QXFileHeader header;
  std::memset(static_cast<void*>(&header), 0, sizeof header);
  FSRPreHeader preHeader;
  FclRestore::initializePreHdr(&preHeader);

  size_t at = 1;
  while (at + 3 <= size) {
    const unsigned kind = data[at] % 7;
    size_t length = (static_cast<size_t>(data[at + 1]) << 8) | data[at + 2];
    at += 3;
    if (length > size - at) length = size - at;
    std::string payload(reinterpret_cast<const char*>(data + at), length);
    at += length;
    uint32_t type = PL_DATA;
    switch (kind) {
      case 0:
        type = PL_FS_HDR;
        break;  // raw header bytes
      case 1:
        type = PL_FS_HDR;
        payload =
            builtHeader(reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
        break;
      case 2:
        type = PL_FS_HDR;  // the configuration item, its data follows as PL_DATA
        payload = builtHeader(reinterpret_cast<const unsigned char*>("\0\0\0\0\0\0\0\0"
                                                                     "\0\0\0\0\0\0\0\0\0"
                                                                     "/BlockDeviceConfig.kyf"),
                              39);
        break;
      case 3:
        type = PL_DATA;
        break;
      case 4:
        type = PL_FS_EOF;
        break;
      case 5:
        type = PL_FS_READ_ERR;
        break;
      default:
        type = PL_FS_OPT_HDR;
        break;
    }
    // Exactly the header and the payload: nothing after it may be read.
    unsigned char* buffer =
        static_cast<unsigned char*>(std::malloc(PL_BUFFER_HEADER_SIZE + payload.size()));
    EncodePipelineBufferHeader(type, 0, payload.data(), static_cast<uint32_t>(payload.size()),
                               buffer);
    if (!payload.empty())
      std::memcpy(buffer + PL_BUFFER_HEADER_SIZE, payload.data(), payload.size());
    session.m_bufferLength = payload.size();
    const int len = static_cast<int>(payload.size());
    switch (type) {
      case PL_FS_HDR:
        session.OnBufferPlFsHdr(buffer, &header, &preHeader);
        break;
      case PL_DATA:
        session.OnBufferPlData(buffer, len);
        break;
      case PL_FS_EOF:
        session.OnBufferPlFsEof(buffer, &header);
        break;
      case PL_FS_READ_ERR:
        session.OnBufferPlFsReadErr(buffer);
        break;
      default:
        session.OnBufferPlFsOptHdr(buffer, len);
        break;
    }
    session.m_bufferLength = 0;
    std::free(buffer);
  }
  // The host's end: every volume checked against the captured configuration and closed.
  session.CloseImageRestore();
  return 0;
}
