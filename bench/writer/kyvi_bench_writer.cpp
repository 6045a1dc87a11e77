// kyvi_bench_writer IMAGE DEVICE [PIECE_BYTES [PAYLOAD_OFFSET [in-place]]]
//
// Writes IMAGE onto DEVICE through the volume writer the way a volume-image restore does (one
// volume, one extent at offset 0, data in pieces of PIECE_BYTES, 1 MiB by default, each piece
// PAYLOAD_OFFSET bytes into a malloc'd buffer, as the reader hands a pipeline buffer's payload
// over; 0, the default, gives page-aligned pieces; with "in-place", each piece is read straight
// into the room the writer reserves for it and committed, as the session receives a payload,
// and only a piece without room goes through writeData), then closes
// the volume (flush; the file-system check and the remount are switched off by the caller's
// settings). The close's fixed idle passes are not slept: they would measure the clock, not the
// writer. Prints the bytes written; exits 0 on success.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "FSRRecords.h"
#include "KYVIRestoreVolume.h"
#include "KYVIVolumeUnixFactory.h"
#include "QXFileHeader.h"
#include "foundation/KyClock.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s IMAGE DEVICE [PIECE_BYTES]\n", argv[0]);
    return 2;
  }
  const std::string image = argv[1];
  const std::string device = argv[2];
  const size_t piece = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : (1u << 20);
  const size_t payloadOffset = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 0;
  const bool inPlace = argc > 5 && std::strcmp(argv[5], "in-place") == 0;
  if (piece == 0) return 2;
  ManualClock clock;
  ScopedKyClock scoped(&clock);

  int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "open(%s): %s\n", image.c_str(), std::strerror(errno));
    return 1;
  }
  const off_t size = ::lseek(fd, 0, SEEK_END);
  ::lseek(fd, 0, SEEK_SET);

  FSRSrcPath* table = static_cast<FSRSrcPath*>(std::calloc(1, sizeof(FSRSrcPath)));
  table[0].path = ::strdup("/dev/kybenchsrc");
  char noDestination[] = "";
  KYVIVolumeUnixFactory factory(table, 1, noDestination, 0, {{0, device}});
  QXFileHeader header;
  header.h_mode = 0x6000;
  header.h_flags = 0x4000;
  header.h_size = static_cast<uint64_t>(size);
  std::strcpy(header.h_filename, "/dev/kybenchsrc");
  std::unique_ptr<KYVIRestoreVolume> volume(
      static_cast<KYVIRestoreVolume*>(factory.createRestoreObject(&header, 0)));
  if (volume->openObject() != 1) {
    std::fprintf(stderr, "cannot open %s through the volume writer\n", device.c_str());
    return 1;
  }
  volume->setCurrentOffset(0);
  void* memory = nullptr;
  if (payloadOffset == 0) {
    if (::posix_memalign(&memory, 4096, piece) != 0) return 1;
  } else {
    memory = std::malloc(piece + payloadOffset);
    if (memory == nullptr) return 1;
  }
  std::unique_ptr<char, decltype(&std::free)> frame(static_cast<char*>(memory), &std::free);
  char* const data = frame.get() + payloadOffset;
  unsigned long long total = 0;
  for (;;) {
    const size_t want = std::min<size_t>(piece, static_cast<size_t>(size) - total);
    char* span = inPlace && want > 0 ? volume->reservePayload(want) : nullptr;
    ssize_t n = ::read(fd, span ? span : data, span ? want : piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::fprintf(stderr, "read(%s): %s\n", image.c_str(), std::strerror(errno));
      return 1;
    }
    if (n == 0) break;
    const int ok = span && static_cast<size_t>(n) == want
                       ? volume->commitPayload(span, want)
                       : volume->writeData(span ? span : data, static_cast<int>(n));
    if (ok != 1) {
      std::fprintf(stderr, "write to %s failed at %llu\n", device.c_str(), total);
      return 1;
    }
    total += static_cast<unsigned long long>(n);
  }
  ::close(fd);
  if (volume->closeObject() != 1) {
    std::fprintf(stderr, "close of %s failed\n", device.c_str());
    return 1;
  }
  std::printf("%llu bytes written\n", total);
  return 0;
}
