// The first byte picks the reader; the rest is its input. Every input must parse or fail
// cleanly, and a record that parses must serialize back to text that parses to the same text.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "msgfw/CNMessageBase.h"
#include "volume/BlockDeviceConfigReaderWriter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    Prx::VolumeLevelSnapJobInfo info;
    if (info.unserialize(text) == 0) {
      std::string once, twice;
      info.serialize(once);
      Prx::VolumeLevelSnapJobInfo again;
      if (again.unserialize(once) != 0) std::abort();
      again.serialize(twice);
      if (once != twice) std::abort();
      for (const auto& v : info.getlistobject(9)) (void)v->getstring(1);
    }
    return 0;
  }
  static std::string path;
  if (path.empty()) {
    char name[] = "/tmp/kyvolfuzz.XXXXXX";
    int fd = ::mkstemp(name);
    if (fd < 0) return 0;
    ::close(fd);
    path = name;
  }
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  BlockDeviceConfigReaderWriter reader;
  if (reader.InitRead(path).IsError()) return 0;
  for (int i = 0; i < 1000; ++i) {
    BackupDeviceInfo info;
    if (reader.ReadNextBackupDevice(info).IsError()) break;
    (void)info.GetFSType();
  }
  return 0;
}
