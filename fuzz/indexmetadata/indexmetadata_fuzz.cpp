// The input is cut into parts at each 0xFF byte; each part goes to one parser call as the
// payload of an index-header buffer. The parser must answer without a crash or a read past its
// part, keep ids and values parallel, and never keep entries of a part it refused. The whole
// input is also split as an extent name, which must give back a prefix of itself.
#include <stdlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "archive/ExtentNameConverter.h"
#include "archive/IndexMetaDataHelper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  IndexMetaDataHelper helper;
  ParseBufferParams params;
  IdxMetadata::IdxMetaData metadata;
  std::size_t at = 0;
  while (at <= input.size()) {
    std::size_t end = input.find('\xFF', at);
    if (end == std::string::npos) end = input.size();
    const std::string part = input.substr(at, end - at);
    params.payload = part.data();
    params.length = static_cast<uint32_t>(part.size());
    const std::size_t before = params.ids.size();
    const int result = helper.parseBuffer(params, metadata);
    if (params.ids.size() != params.values.size()) abort();
    if (result != 0 && params.ids.size() != before) abort();
    if (metadata.entries.size() > params.ids.size()) abort();
    at = end + 1;
  }

  std::string fileName;
  unsigned long long number = 0;
  const bool split = ExtentNameConverter::GetFileNameAndExtentNumber(input, fileName, number);
  if (input.compare(0, fileName.size(), fileName) != 0) abort();
  if (!split && (fileName != input || number != 0)) abort();
  return 0;
}
