// kyvolwrite: writes a volume image onto a destination (a block device or the mount point of a
// mounted file system) through the library's exported volume entry points, in the order a host
// uses them: the size check (which also reports the volume to the job manager and downloads the
// backup's device configuration), the size of the destination, the open (which unmounts and
// claims the destination), the host's own writes, the close (flush, file-system check, remount)
// and the mount-back check; then the job-manager update once more.
//
//   kyvolwrite --snap-list FILE --job-id N --source VOLUME --dest DEST --image FILE
//
// FILE holds the job's snapshot list as the controller sends it. The settings are the suite's
// (KY_SETTINGS). Exit status 0 when every step succeeded, 1 when one failed (said on stderr), 2
// for bad usage.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KYVIExports.h"
#include "volume/KYVolume.h"

namespace {

bool readFile(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char chunk[1 << 16];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  return n == 0;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "kyvolwrite: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string snapListFile, source, dest, image;
  unsigned long long jobId = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--snap-list") {
      snapListFile = value;
    } else if (flag == "--job-id") {
      jobId = std::strtoull(value, nullptr, 10);
    } else if (flag == "--source") {
      source = value;
    } else if (flag == "--dest") {
      dest = value;
    } else if (flag == "--image") {
      image = value;
    } else {
      std::fprintf(stderr, "kyvolwrite: unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  if (argc % 2 != 1 || snapListFile.empty() || jobId == 0 || source.empty() || dest.empty() ||
      image.empty()) {
    std::fprintf(stderr,
                 "usage: kyvolwrite --snap-list FILE --job-id N --source VOLUME --dest DEST "
                 "--image FILE\n");
    return 2;
  }
  std::string snapList;
  if (!readFile(snapListFile, snapList)) return fail("cannot read " + snapListFile);
  const int in = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (in < 0 || ::fstat(in, &st) != 0) return fail("cannot open " + image);
  const unsigned long long bytes = static_cast<unsigned long long>(st.st_size);

  std::string config;
  if (!DoSizeCheck(&snapList, jobId, &source, &dest, &config)) {
    return fail("the size check of " + dest + " failed (see the log)");
  }
  std::printf("size check passed; device configuration %s\n", config.c_str());

  KYVolumeUnix* volume = nullptr;
  unsigned char mounted = 0;
  std::string raw;
  if (openObject(&source, &dest, bytes, &volume, &mounted, &raw) != 1) {
    delete volume;  // an open that failed may hand back the unopened component
    return fail("the destination " + dest + " could not be opened (see the log)");
  }
  std::printf("opened %s (%s), %ld blocks of 512 bytes\n", raw.c_str(),
              mounted ? "unmounted for the writes" : "not mounted",
              GetTotalVolumeBlocks(raw, nullptr));

  std::vector<char> chunk(1 << 20);
  unsigned long long at = 0;
  bool written = true;
  while (written && at < bytes) {
    const ssize_t n = ::pread(in, chunk.data(), chunk.size(), static_cast<off_t>(at));
    if (n <= 0) {
      written = false;
      break;
    }
    unsigned long long done = 0;
    written = volume->WriteBytes(at, chunk.data(), static_cast<unsigned long long>(n), done) == 1;
    at += done;
  }
  ::close(in);
  // The close frees the component whatever it answers.
  const int closed = closeObject(&source, &dest, 0, volume, 0, &raw, &config);
  if (!written) return fail("writing " + image + " to " + raw + " failed");
  if (closed != 1) return fail("closing " + dest + " failed (see the log)");
  checkMountBackStatus(dest);
  std::printf("wrote %llu bytes to %s and closed it\n", at, raw.c_str());
  if (!UpdateJMRstXml(snapList, static_cast<long long>(jobId))) {
    return fail("the job manager did not take the update");
  }
  std::printf("job manager updated\n");
  return 0;
}
