// Reserved option strings as a controller could send them: the parse either succeeds or answers
// the sync-check error, never reads past the text or overflows, and the list-valued keys fill
// their maps only with entries taken from the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FclRestoreUNIX.h"
#include "foundation/CZuError.h"
#include "log/LogWriter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    g_ptrLogWriter.reset();  // the parse logs a lot; the fuzzer wants none of it
    return true;
  }();
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);
  FclRestoreUNIX companion(nullptr);
  CZuError parsed = companion.ParseInitDataReservedString(text.c_str());
  if (parsed.IsError() && !companion.IsVallowSyncRestore()) std::abort();
  for (const auto& entry : companion.GetCassandraDataDirs()) {
    if (text.find(entry.first) == std::string::npos) std::abort();
  }
  return 0;
}
