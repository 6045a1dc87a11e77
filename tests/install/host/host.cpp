// A host of the installed library: builds a file-restore and a volume-image session through the
// installed headers and library and prints the library's version.
#include <cstdio>
#include <cstring>
#include <memory>

#include "FclRestore.h"
#include "KYVIRestore.h"

extern "C" const char* clRestoreLibraryVersion();

int main() {
  auto files = std::make_unique<FclRestore>();
  auto volumes = std::make_unique<KYVIRestore>();
  const char* version = clRestoreLibraryVersion();
  if (!version || std::strncmp(version, "kyrestore ", 10) != 0) return 1;
  std::printf("host built against %s\n", version);
  return 0;
}
