// Feeds arbitrary bytes to the Windows backup-stream parser. The first byte sets a chunk size;
// the rest is parsed once whole and once in chunks of that size. Both must agree on the outcome
// and, when it succeeds, on the data-stream bytes and the stub data. Nothing may crash, read out
// of bounds or leak.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "WinStreamParser.h"

namespace {

struct Outcome {
  int result = 0;
  std::vector<unsigned char> data;
  std::vector<unsigned char> stub;
};

Outcome run(const char* bytes, size_t size, size_t chunk, unsigned stubId) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t chunk = 1 + (data[0] & 0x3F);
  const unsigned stubIds[] = {UINT32_MAX, 1, 8, 9};
  const unsigned stubId = stubIds[(data[0] >> 6) & 3];
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  const Outcome whole = run(bytes, size - 1, size, stubId);
  const Outcome pieces = run(bytes, size - 1, chunk, stubId);
  if (whole.result != pieces.result) std::abort();
  if (whole.result == 0 && (whole.data != pieces.data || whole.stub != pieces.stub)) std::abort();
  return 0;
}
