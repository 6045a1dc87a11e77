// Feeds arbitrary bytes to the Windows backup-stream parser. The first byte sets a chunk size
// and the stub stream id, the second the bounds of the restore's parser. The rest is parsed once
// whole and once in chunks of that size, by the in-memory parser and by the bounded parser a
// restore uses, which writes the data stream into a file. Each must agree with itself on the
// outcome and, when it succeeds, on the data-stream bytes and the stub data (and, for the
// bounded parser, on the bound a stream passed). Nothing may crash, read out of bounds or leak.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "WinStreamParser.h"

namespace {

struct Outcome {
  int result = 0;
  std::vector<unsigned char> data;
  std::vector<unsigned char> stub;
  const char* bound = nullptr;  // the setting of the bound passed (bounded parser only)
};

Outcome runInMemory(const char* bytes, size_t size, size_t chunk, unsigned stubId) {
  Outcome out;
  WinStreamRestoreFSDM parser;
  parser.setStubdataStreamId(stubId);
  for (size_t at = 0; at < size; at += chunk) {
    const size_t n = size - at < chunk ? size - at : chunk;
    std::vector<unsigned char> piece;
    if (parser.getBackupData(bytes + at, static_cast<unsigned>(n), piece) != 0) {
      out.result = -1;
      return out;
    }
    out.data.insert(out.data.end(), piece.begin(), piece.end());
  }
  out.stub = parser.getStubData();
  return out;
}

// The file's bytes from its start (holes read as zeros).
std::vector<unsigned char> contentsOf(int fd) {
  std::vector<unsigned char> out;
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end <= 0) return out;
  out.resize(static_cast<size_t>(end));
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  return out;
}

Outcome runBounded(const char* bytes, size_t size, size_t chunk, unsigned stubId,
                   uint64_t stubBound, uint64_t reparseBound) {
  Outcome out;
  const int fd = ::memfd_create("winstream", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  {
    WinStreamRestore parser;
    parser.setStubdataStreamId(stubId);
    parser.setBounds(stubBound, reparseBound);
    parser.setHandle(fd);
    for (size_t at = 0; at < size && out.result == 0; at += chunk) {
      const size_t n = size - at < chunk ? size - at : chunk;
      if (parser.parse(bytes + at, static_cast<unsigned>(n)) != 0) out.result = -1;
    }
    out.stub = parser.getStubData();
    out.bound = parser.boundPassed();
    // A bound is passed only by a parse that failed for it.
    if (out.bound != nullptr && out.result == 0) std::abort();
  }
  out.data = contentsOf(fd);
  ::close(fd);
  return out;
}

bool sameBound(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return std::strcmp(a, b) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t chunk = 1 + (data[0] & 0x3F);
  const unsigned stubIds[] = {UINT32_MAX, 1, 8, 9};
  const unsigned stubId = stubIds[(data[0] >> 6) & 3];
  // Small bounds, so that streams pass them, or none worth the name.
  const uint64_t stubBound = (data[1] & 0x80) ? UINT64_MAX : (data[1] & 0x0F) * 16u;
  const uint64_t reparseBound = (data[1] & 0x40) ? UINT64_MAX : ((data[1] >> 4) & 0x03) * 64u;
  const char* bytes = reinterpret_cast<const char*>(data + 2);
  const size_t length = size - 2;

  const Outcome whole = runInMemory(bytes, length, length + 1, stubId);
  const Outcome pieces = runInMemory(bytes, length, chunk, stubId);
  if (whole.result != pieces.result) std::abort();
  if (whole.result == 0 && (whole.data != pieces.data || whole.stub != pieces.stub)) std::abort();

  const Outcome boundedWhole =
      runBounded(bytes, length, length + 1, stubId, stubBound, reparseBound);
  const Outcome boundedPieces = runBounded(bytes, length, chunk, stubId, stubBound, reparseBound);
  if (boundedWhole.result != boundedPieces.result) std::abort();
  if (!sameBound(boundedWhole.bound, boundedPieces.bound)) std::abort();
  if (boundedWhole.result == 0 &&
      (boundedWhole.data != boundedPieces.data || boundedWhole.stub != boundedPieces.stub)) {
    std::abort();
  }
  return 0;
}
