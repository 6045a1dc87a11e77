// Puts N small files on disk, each with its data, owner, mode and times set on its descriptor
// (what a restore does for every small regular file), in one of three ways, on T threads that
// each fill folders of their own (11 files a folder, the mean of a copy of /usr/include):
//   name     open(O_CREAT | O_EXCL) at the file's name, as GNU tar does;
//   tmpfile  an unnamed file (O_TMPFILE), linked at its name after its last step (linkat
//            with AT_EMPTY_PATH), its descriptor closed before the link through a duplicate;
//   private  a private name beside it, renamed over the name after its last step.
// Prints "METHOD THREADS: S s" (wall time of the files alone; sync is the caller's).
//
//   ky_bench_create DIR METHOD THREADS FILES
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kFilesPerFolder = 11;

enum class Method { Name, Tmpfile, Private };

bool fill(const std::string& root, Method method, int thread, int files) {
  std::vector<char> data(12000, 'x');
  int folder = -1;
  for (int i = 0; i < files; ++i) {
    if (i % kFilesPerFolder == 0) {
      if (folder >= 0) ::close(folder);
      const std::string path =
          root + "/t" + std::to_string(thread) + "_" + std::to_string(i / kFilesPerFolder);
      if (::mkdir(path.c_str(), 0755) != 0) return false;
      folder = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (folder < 0) return false;
    }
    const std::string name = "f" + std::to_string(i);
    const std::string hidden = ".new~" + name;
    int fd = -1;
    switch (method) {
      case Method::Name:
        fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        break;
      case Method::Tmpfile:
        fd = ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        break;
      case Method::Private:
        fd = ::openat(folder, hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600);
        break;
    }
    if (fd < 0) return false;
    // Sizes of 4 to 12 KB, the bulk of a header tree.
    const size_t size = 4000 + static_cast<size_t>(i % 8000);
    const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    if (::write(fd, data.data(), size) != static_cast<ssize_t>(size) ||
        ::fchown(fd, 1000, 1000) != 0 || ::fchmod(fd, 0644) != 0 || ::futimens(fd, times) != 0) {
      return false;
    }
    bool ok = true;
    if (method == Method::Tmpfile) {
      const int kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      ok = kept >= 0 && ::close(fd) == 0 &&
           ::linkat(kept, "", folder, name.c_str(), AT_EMPTY_PATH) == 0 && ::close(kept) == 0;
    } else {
      ok = ::close(fd) == 0;
      if (ok && method == Method::Private) {
        ok = ::renameat(folder, hidden.c_str(), folder, name.c_str()) == 0;
      }
    }
    if (!ok) return false;
  }
  if (folder >= 0) ::close(folder);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: ky_bench_create DIR name|tmpfile|private THREADS FILES\n");
    return 2;
  }
  const std::string root = argv[1];
  const std::string how = argv[2];
  const Method method = how == "tmpfile"   ? Method::Tmpfile
                        : how == "private" ? Method::Private
                                           : Method::Name;
  const int threads = std::atoi(argv[3]);
  const int files = std::atoi(argv[4]);
  if (threads < 1 || files < threads) return 2;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  std::vector<char> ok(static_cast<size_t>(threads), 0);
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back(
        [&, t] { ok[static_cast<size_t>(t)] = fill(root, method, t, files / threads) ? 1 : 0; });
  }
  for (std::thread& w : workers) w.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (const char done : ok) {
    if (!done) {
      std::fprintf(stderr, "ky_bench_create: %s\n", std::strerror(errno));
      return 1;
    }
  }
  std::printf("%s %d: %.3f s\n", how.c_str(), threads, seconds);
  return 0;
}
