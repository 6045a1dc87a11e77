// kybackup: writes archive files and their catalogue from a directory tree or a block device.
//
//   kybackup files SRC --out DIR [--max-archive-bytes N]
//   kybackup volume DEVICE --out DIR [--max-archive-bytes N] [--max-extent-bytes N]
//                                    [--no-fs-bitmap]
//
// Exit status: 0 everything was backed up; 1 the archive was written but some items were skipped
// or lost metadata (each is reported on stderr); 2 bad usage, the source could not be read at
// all, or the archive could not be written.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "ArchiveWriter.h"
#include "TreeBackup.h"
#include "VolumeBackup.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitProblems = 1;
constexpr int kExitFailed = 2;

const char kUsage[] =
    "usage: kybackup files SRC --out DIR [--max-archive-bytes N]\n"
    "       kybackup volume DEVICE --out DIR [--max-archive-bytes N] [--max-extent-bytes N]\n"
    "                                        [--no-fs-bitmap]\n"
    "  --out DIR               archive folder (made when missing; must hold no archive yet)\n"
    "  --max-archive-bytes N   start a new archive file past N bytes (K, M, G suffixes; 0: never;\n"
    "                          default 1G)\n"
    "  --max-extent-bytes N    volume: largest extent item (default 16M)\n"
    "  --no-fs-bitmap          volume: take every non-zero block, even on an ext2/3/4 volume\n"
    "  --mode MODE             octal mode of the archive files (default 0600); a folder that is\n"
    "                          made gets the same, with search where read is given (0700)\n";

// Returns the exit status so that main can print and leave in one statement. An empty reason
// prints the usage text alone.
int Usage(const std::string& why) {
  if (!why.empty()) std::cerr << "kybackup: " << why << "\n";
  std::cerr << kUsage;
  return kExitFailed;
}

// A byte count with an optional K, M or G suffix (powers of 1024).
bool ParseBytes(const std::string& text, uint64_t& value) {
  // strtoull would also take leading spaces and a sign, and would turn "-1" into a huge number;
  // demanding a digit first rules that out.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  // strtoull sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = strtoull(text.c_str(), &end, 10);
  if (errno != 0) return false;
  unsigned shift = 0;
  // Whatever follows the digits must be exactly one known letter or nothing: "10K" is 10240,
  // "10KB" is refused.
  std::string suffix(end);
  if (suffix == "K" || suffix == "k") {
    shift = 10;
  } else if (suffix == "M" || suffix == "m") {
    shift = 20;
  } else if (suffix == "G" || suffix == "g") {
    shift = 30;
  } else if (!suffix.empty()) {
    return false;
  }
  // Refuses a product that does not fit 64 bits. For G the largest count is 17179869183; one more
  // would shift to 2^64 and wrap to 0. `value` is written only on success.
  if (shift > 0 && v > (UINT64_MAX >> shift)) return false;
  value = static_cast<uint64_t>(v) << shift;
  return true;
}

// Makes `dir` (mode `mode`) and its missing parents (mode 0755).
bool MakeDirs(const std::string& dir, mode_t mode, std::string& error) {
  // Stops at each "/" and at the end, and makes the prefix up to there; starting at 1 skips the
  // root. "/a//b/" tries "/a", "/a/", "/a//b" and "/a//b/", where the repeats just meet EEXIST.
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    std::string prefix = dir.substr(0, i);
    // Also true when only slashes follow, so that "out/" gives its folder `mode` at the prefix
    // "out", not the parents' 0755.
    const bool last = i == dir.size() || dir.find_first_not_of('/', i) == std::string::npos;
    // A folder that already exists is accepted and keeps its mode. For new ones the process umask
    // still applies.
    if (mkdir(prefix.c_str(), last ? mode : 0755) != 0 && errno != EEXIST) {
      error = "mkdir(" + prefix + "): " + strerror(errno);
      return false;
    }
  }
  // EEXIST is also the answer when a plain file has the name, so the end result is checked. stat
  // follows links, so a link to a folder passes.
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "not a folder: " + dir;
    return false;
  }
  return true;
}

// True when the folder already holds a catalogue or an archive file: a second backup into it
// would mix two archives.
bool HoldsArchive(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    // The length test keeps compare within the name and asks for at least one character before the
    // suffix.
    if (name == kybackup::kCatalogueFileName ||
        (name.size() > 6 && name.compare(name.size() - 6, 6, ".kyarc") == 0)) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage("");
  std::string mode = argv[1];
  if (mode == "-h" || mode == "--help") {
    std::cout << kUsage;
    return kExitOk;
  }
  if (mode != "files" && mode != "volume") return Usage("unknown mode '" + mode + "'");

  std::string source;
  std::string out;
  kybackup::ArchiveWriterOptions writerOptions;
  kybackup::VolumeBackupOptions volumeOptions;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next argument as the value and steps i past it, whatever it looks like: in "--out
    // --mode", "--mode" is the folder. Returns false when no argument is left.
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    std::string text;
    if (arg == "--out") {
      if (!value(out) || out.empty()) return Usage("--out needs a folder");
    } else if (arg == "--max-archive-bytes") {
      if (!value(text) || !ParseBytes(text, writerOptions.maxArchiveBytes)) {
        return Usage("--max-archive-bytes needs a byte count");
      }
    } else if (arg == "--max-extent-bytes" && mode == "volume") {
      // Zero is refused here, while --max-archive-bytes accepts it as "never split". In files mode
      // this option does not match and ends up as unknown.
      if (!value(text) || !ParseBytes(text, volumeOptions.maxExtentBytes) ||
          volumeOptions.maxExtentBytes == 0) {
        return Usage("--max-extent-bytes needs a positive byte count");
      }
    } else if (arg == "--mode") {
      char* end = nullptr;
      // As in ParseBytes, the first character must be a digit, because strtoul would accept spaces
      // and a sign.
      if (!value(text) || text.empty() || text[0] < '0' || text[0] > '7') {
        return Usage("--mode needs an octal mode such as 0600");
      }
      unsigned long m = strtoul(text.c_str(), &end, 8);
      // A digit outside octal stops strtoul early and leaves *end set, so "0680" fails. Both owner
      // bits are required: 0640 passes, 0400 does not.
      if (*end != '\0' || m > 0666 || (m & 0600) != 0600) {
        return Usage(
            "--mode needs an octal file mode of at most 0666 that the owner can "
            "read and write");
      }
      writerOptions.fileMode = static_cast<unsigned>(m);
    } else if (arg == "--no-fs-bitmap" && mode == "volume") {
      volumeOptions.useFileSystemBitmap = false;
    } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      return Usage("unknown option '" + arg + "'");
    } else if (source.empty()) {
      source = arg;
    } else {
      return Usage("more than one " + std::string(mode == "files" ? "SRC" : "DEVICE"));
    }
  }
  // Checked after the loop because options and the source may come in any order.
  if (source.empty()) return Usage(mode == "files" ? "SRC is missing" : "DEVICE is missing");
  if (out.empty()) return Usage("--out is missing");

  std::string error;
  // A folder made here is as private as its files: search goes where read goes.
  const mode_t folderMode =
      static_cast<mode_t>(writerOptions.fileMode | ((writerOptions.fileMode & 0444) >> 2));
  // The folder mode adds a search bit for each read bit: files of 0640 give 0640 | 0110 = 0750,
  // and the default 0600 gives 0700.
  if (!MakeDirs(out, folderMode, error)) {
    std::cerr << "kybackup: " << error << "\n";
    return kExitFailed;
  }
  // Has to come before the writer starts, as a later look could find this run's own files.
  if (HoldsArchive(out)) {
    std::cerr << "kybackup: " << out << " already holds an archive\n";
    return kExitFailed;
  }

  try {
    kybackup::ArchiveWriter writer(out, writerOptions);
    uint64_t problems = 0;
    std::string summary;
    if (mode == "files") {
      kybackup::TreeBackup backup(writer, std::cerr);
      struct stat st;
      // The archive folder may lie inside the source tree. It is named by device and inode, not by
      // path, and has to be excluded before run() walks the tree.
      if (stat(out.c_str(), &st) == 0) backup.exclude(st.st_dev, st.st_ino);
      kybackup::TreeBackupResult r = backup.run(source);
      problems = r.problems;
      summary = std::to_string(r.items) + " items, " + std::to_string(r.dataBytes) +
                " data bytes, " + std::to_string(r.holeBytes) + " hole bytes";
    } else {
      // An extent item must fit an archive file of its own, or the split limit means nothing.
      if (writerOptions.maxArchiveBytes > 0) {
        // Keeps 65536 bytes of each archive file for what is not volume data; the comparison stops
        // the subtraction from wrapping. A limit of 1M leaves 983040, which then replaces the 16M
        // extent default. A limit of 65536 or less leaves 0, and the extent falls back to one
        // alignment unit.
        uint64_t room = writerOptions.maxArchiveBytes > (1u << 16)
                            ? writerOptions.maxArchiveBytes - (1u << 16)
                            : 0;
        volumeOptions.maxExtentBytes = std::min(volumeOptions.maxExtentBytes,
                                                std::max<uint64_t>(room, volumeOptions.alignment));
      }
      kybackup::VolumeBackup backup(writer, std::cerr, volumeOptions);
      kybackup::VolumeBackupResult r = backup.run(source);
      problems = r.problems;
      summary = std::to_string(r.extentItems) + " extents of volume " + r.volumeName + " (" +
                (r.layout.fsType.empty() ? std::string("unknown file system") : r.layout.fsType) +
                (r.layout.fromBitmap ? ", allocation bitmap" : ", non-zero blocks") + "), " +
                std::to_string(r.dataBytes) + " of " + std::to_string(r.layout.volumeBytes) +
                " bytes";
    }
    // Runs even when problems were reported, so that what was backed up is still completed. A
    // writer error here or in run() reaches the catch below and exits with 2.
    writer.finish();
    // An empty catalogue together with a problem means that run() gave up before completing an
    // item, for example because the device could not be opened. Without a problem, an empty
    // catalogue still counts as success.
    if (writer.catalogue().empty() && problems > 0) return kExitFailed;  // nothing backed up
    std::cout << "kybackup: " << summary << ", " << writer.archiveFileIds().size()
              << " archive file(s) in " << out << "\n";
    return problems == 0 ? kExitOk : kExitProblems;
  } catch (const kybackup::ArchiveWriterError& e) {
    std::cerr << "kybackup: " << e.what() << "\n";
    return kExitFailed;
  }
}
