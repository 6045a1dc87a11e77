// The first byte chooses the parser; the rest is its input. Every parser must answer without a
// crash or a read past its input, and what it answers must be self-consistent.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "options/CExtendedOptions.h"
#include "options/KyJobFile.h"
#include "options/KyNumberText.h"
#include "settings/KYPlatformInfo.h"

namespace {

// The static is initialised on the first call only, so one directory serves every later input of
// the process. mkdtemp writes the final name into its argument, hence a local array and not a
// literal; when it fails, /tmp itself is used.
std::string scratchDir() {
  static std::string dir = [] {
    char pattern[] = "/tmp/optionparsers_fuzz.XXXXXX";
    const char* made = ::mkdtemp(pattern);
    return std::string(made != nullptr ? made : "/tmp");
  }();
  return dir;
}

// Mode "wb" truncates, so nothing of a longer earlier input stays behind the new bytes.
void writeFile(const std::string& path, const std::string& data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

// Text that a parser rejects proves nothing here. The 32-bit check runs one way: what fits 32 bits
// must give the same value in 64, while 4294967296 may parse only as the wide type.
void checkNumbers(const std::string& text) {
  std::int64_t s = 0;
  if (kyParseInt64(text, s) == KyNumberError::kNone) {
    std::int64_t again = 0;
    if (kyParseInt64(std::to_string(s), again) != KyNumberError::kNone || again != s) abort();
  }
  std::uint32_t u = 0;
  std::uint64_t wide = 0;
  if (kyParseUInt32(text, u) == KyNumberError::kNone &&
      (kyParseUInt64(text, wide) != KyNumberError::kNone || wide != u)) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The empty input has returned above, so size - 1 cannot wrap; a single byte gives the parser an
  // empty text.
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      const CExtendedOptions options(input);
      for (const auto& kv : options.getOptions()) {
        // A key listed twice with different values would abort here, since the lookup gives one
        // answer per key.
        if (options.getOption(kv.first) != kv.second) abort();
        std::int32_t i = 0;
        options.getOptionAsInt(kv.first, i);
        options.getOptionAsUInt(kv.first);
      }
      break;
    }
    case 1:
      checkNumbers(input);
      break;
    case 2: {
      const std::string path = scratchDir() + "/fuzz.job";
      writeFile(path, input);
      KyJobFile::setPath(1, path);
      std::vector<std::string> values;
      KyJobFile::getAll(1, "0x10", values);
      KyJobFile::getAll(1, "T7.27", values);
      KyJobFile::getAll(1, "xmlOptions", values);
      break;
    }
    case 3: {
      const std::string path = scratchDir() + "/settings";
      writeFile(path, input);
      ::setenv("KY_SETTINGS", path.c_str(), 1);
      KYPlatformInfo info;
      unsigned int n = 0;
      std::string text;
      info.getNumber("FileSystemAgent", "nSeekMarkerBatchSize", &n);
      info.getString("Base", "sCLIENTNAME", text);
      // Set after the reads, so those see the fuzzed settings first; the new value must then win
      // over whatever the input held for this key.
      info.setString("Fuzz", "sKey", "value");
      if (!info.getString("Fuzz", "sKey", text) || text != "value") abort();
      break;
    }
  }
  return 0;
}
