// kyrestore's command line: the flags (docs/kyrestore.md), the stop on SIGINT and SIGTERM, the
// run and its exit status. In the host library, so that the tests run it as the program does.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "Catalogue.h"
#include "FclRestoreCodes.h"
#include "KyRestoreHost.h"
#include "foundation/KyProcessStop.h"
#include "options/KyJobFile.h"

namespace {

void usage(std::FILE* to) {
  std::fprintf(to,
               "usage: kyrestore --archives DIR (--dest DEST | --in-place) [--source PATH]...\n"
               "                 [--volume [--source VOLUME --dest DEST]... [--multi-stream]]\n"
               "                 [--work DIR] [--settings FILE] [--job-id N] [--options N]\n"
               "                 [--progress | --no-progress]\n"
               "                 [--app-type N] [--reserved TEXT] [--job-option ID=VALUE]...\n"
               "                 [--task-option CATEGORY.NUMBER=VALUE]...\n"
               "                 [--sync] [--delete PATH]... [--deletes FILE]\n"
               "                 [--raw-device-as-file]\n");
}

// A whole number of at most `max`, in decimal digits (a leading 0 does not make it octal) or
// 0x and hexadecimal digits, with nothing before or after it: no sign, no space.
bool parseNumber(const char* text, unsigned long long max, unsigned long long& out) {
  if (text == nullptr) return false;
  unsigned base = 10;
  const char* p = text;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  }
  if (*p == '\0') return false;
  out = 0;
  for (; *p != '\0'; ++p) {
    unsigned digit;
    if (*p >= '0' && *p <= '9') {
      digit = static_cast<unsigned>(*p - '0');
    } else if (base == 16 && *p >= 'a' && *p <= 'f') {
      digit = static_cast<unsigned>(*p - 'a' + 10);
    } else if (base == 16 && *p >= 'A' && *p <= 'F') {
      digit = static_cast<unsigned>(*p - 'A' + 10);
    } else {
      return false;
    }
    if (out > (max - digit) / base) return false;
    out = out * base + digit;
  }
  return true;
}

// "<id>=<value>" with the id a number as parseNumber takes it of at most `max`; the value may be
// empty and may hold '='.
bool parseIdValue(const char* text, unsigned long long max, unsigned long long& id,
                  std::string& value) {
  const char* eq = std::strchr(text, '=');
  if (eq == nullptr) return false;
  const std::string number(text, static_cast<std::size_t>(eq - text));
  if (!parseNumber(number.c_str(), max, id)) return false;
  value = eq + 1;
  return true;
}

// A delete as given: a trailing '/' (not the root's) marks a folder.
KyRestoreDelete deleteOf(std::string path) {
  KyRestoreDelete d;
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
    d.folder = true;
  }
  d.path = path;
  return d;
}

// The deletes of a list file: one path a line, escaped as the catalogue's paths are ("\\", "\t",
// "\n", "\r"); blank lines are skipped. False with `error` for a file that cannot be read, a
// bad escape or a path that is not absolute (with the line's number).
bool readDeletes(const std::string& file, std::vector<KyRestoreDelete>& out, std::string& error) {
  std::ifstream in(file);
  if (!in) {
    error = file + ": " + std::strerror(errno);
    return false;
  }
  std::string line;
  std::size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty()) continue;
    std::string path;
    if (!kybackup::UnescapeCatalogueField(line, path) || path.empty() || path[0] != '/') {
      error = file + ":" + std::to_string(number) +
              ": not an absolute path with the catalogue's "
              "escapes";
      return false;
    }
    out.push_back(deleteOf(path));
  }
  if (in.bad()) {
    error = file + ": cannot be read";
    return false;
  }
  return true;
}

}  // namespace

int KyRestoreMain(int argc, char** argv) {
  KyRestoreHostOptions options;
  bool optionsGiven = false;
  std::set<std::string> given;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "kyrestore: %s needs a value\n", name);
        return nullptr;
      }
      return argv[++i];
    };
    const char* v = nullptr;
    unsigned long long n = 0;
    // The value of `name` in v and, as a decimal or 0x-hexadecimal number from `lowest` to
    // `highest`, in n; false, said with the range as `range`, for a missing or other value.
    auto number = [&](const char* name, unsigned long long lowest, unsigned long long highest,
                      const char* range) -> bool {
      if (!(v = value(name))) return false;
      if (!parseNumber(v, highest, n) || n < lowest) {
        std::fprintf(stderr,
                     "kyrestore: %s needs a decimal or 0x-hexadecimal number from %s, not '%s'\n",
                     name, range, v);
        return false;
      }
      return true;
    };
    // A flag with a value names one thing (--source aside): a second would win over the first
    // without a word.
    // (--dest may name one destination per volume; checked below.)
    static const std::set<std::string> once = {"--archives", "--work",    "--settings",
                                               "--job-id",   "--options", "--app-type",
                                               "--reserved", "--deletes"};
    if (once.count(arg) != 0 && !given.insert(arg).second) {
      std::fprintf(stderr, "kyrestore: give %s once\n", arg.c_str());
      return 2;
    }
    if (arg == "--archives") {
      if (!(v = value("--archives"))) return 2;
      options.archives = v;
    } else if (arg == "--dest") {
      if (!(v = value("--dest"))) return 2;
      if (options.dests.empty()) options.dest = v;
      options.dests.push_back(v);
    } else if (arg == "--source") {
      if (!(v = value("--source"))) return 2;
      options.sources.push_back(v);
    } else if (arg == "--volume") {
      options.volume = true;
    } else if (arg == "--multi-stream") {
      options.multiStream = true;
    } else if (arg == "--in-place") {
      options.inPlace = true;
    } else if (arg == "--work") {
      if (!(v = value("--work"))) return 2;
      options.workDir = v;
    } else if (arg == "--settings") {
      if (!(v = value("--settings"))) return 2;
      options.settings = v;
    } else if (arg == "--job-id") {
      if (!number("--job-id", 1, 0x7FFFFFFFFFFFFFFFull, "1 to 9223372036854775807")) return 2;
      options.jobId = static_cast<long long>(n);
    } else if (arg == "--options") {
      if (!number("--options", 0, 0xFFFFFFFFull, "0 to 0xFFFFFFFF")) return 2;
      options.options = n;
      optionsGiven = true;
    } else if (arg == "--app-type") {
      if (!number("--app-type", 0, 0xFFFFFFFFull, "0 to 0xFFFFFFFF")) return 2;
      options.appType = n;
    } else if (arg == "--reserved") {
      if (!(v = value("--reserved"))) return 2;
      options.reserved = v;
    } else if (arg == "--job-option") {
      if (!(v = value("--job-option"))) return 2;
      std::string text;
      if (!parseIdValue(v, 0xFFFFFFFFull, n, text)) {
        std::fprintf(stderr,
                     "kyrestore: --job-option needs ID=VALUE, the id a decimal or 0x-hexadecimal "
                     "number from 0 to 0xFFFFFFFF, not '%s'\n",
                     v);
        return 2;
      }
      options.jobOptions.emplace_back(KyJobFile::jobOptionKey(static_cast<unsigned>(n)), text);
    } else if (arg == "--task-option") {
      if (!(v = value("--task-option"))) return 2;
      const char* dot = std::strchr(v, '.');
      unsigned long long category = 0;
      std::string text;
      if (dot == nullptr ||
          !parseNumber(std::string(v, static_cast<std::size_t>(dot - v)).c_str(), 0x7FFFFFFFull,
                       category) ||
          !parseIdValue(dot + 1, 0x7FFFFFFFull, n, text)) {
        std::fprintf(stderr,
                     "kyrestore: --task-option needs CATEGORY.NUMBER=VALUE, both numbers from 0 "
                     "to 2147483647, not '%s'\n",
                     v);
        return 2;
      }
      options.jobOptions.emplace_back(
          KyJobFile::taskOptionKey(static_cast<int>(category), static_cast<int>(n)), text);
    } else if (arg == "--raw-device-as-file") {
      options.rawDeviceAsFile = true;
    } else if (arg == "--sync") {
      options.sync = true;
    } else if (arg == "--delete") {
      if (!(v = value("--delete"))) return 2;
      if (v[0] != '/') {
        std::fprintf(stderr, "kyrestore: --delete needs an absolute path, not '%s'\n", v);
        return 2;
      }
      options.deletes.push_back(deleteOf(v));
    } else if (arg == "--deletes") {
      if (!(v = value("--deletes"))) return 2;
      std::string why;
      if (!readDeletes(v, options.deletes, why)) {
        std::fprintf(stderr, "kyrestore: --deletes: %s\n", why.c_str());
        return 2;
      }
    } else if (arg == "--progress") {
      options.progress = 1;
    } else if (arg == "--no-progress") {
      options.progress = 0;
    } else if (arg == "-h" || arg == "--help") {
      usage(stdout);
      return 0;
    } else {
      std::fprintf(stderr, "kyrestore: unknown argument '%s'\n", arg.c_str());
      usage(stderr);
      return 2;
    }
  }
  if (options.dests.size() > 1 && (!options.volume || options.sources.size() < 2)) {
    std::fprintf(stderr, "kyrestore: give --dest once (with --volume: once per --source)\n");
    return 2;
  }
  if (options.archives.empty() || (options.dest.empty() && !options.inPlace)) {
    usage(stderr);
    return 2;
  }
  if (!options.deletes.empty() && (!options.sync || options.volume)) {
    std::fprintf(stderr, "kyrestore: deletes are replayed by a file restore with --sync only\n");
    return 2;
  }
  // A file restore brings back ACLs and extended attributes unless the options say otherwise.
  if (!options.volume && !optionsGiven) options.options |= kOptRestoreAcls;
  // SIGINT and SIGTERM are blocked before any thread starts, so every thread of the process
  // inherits the mask and the signals wait for the signal thread below. The session sets their
  // dispositions to ignored, which does not discard a blocked signal.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0) {
    std::fprintf(stderr, "kyrestore: cannot block SIGINT and SIGTERM\n");
    return 2;
  }
  // The signal thread reads the stop signals from a signal descriptor and wakes at once when
  // the run is over (its end descriptor), so the process does not wait out a poll slice.
  const int signalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
  const int endFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (signalFd < 0 || endFd < 0) {
    std::fprintf(stderr, "kyrestore: cannot watch SIGINT and SIGTERM: %s\n", std::strerror(errno));
    if (signalFd >= 0) close(signalFd);
    if (endFd >= 0) close(endFd);
    return 2;
  }
  KyRestoreHost host(options);
  std::atomic<bool> runOver{false};
  std::atomic<int> stopSignal{0};
  std::thread signalThread([&] {
    bool stopSent = false;
    while (!runOver) {
      // Bounded, so that a stop the controller could not send yet is tried again at each pass.
      struct pollfd watched[2] = {{signalFd, POLLIN, 0}, {endFd, POLLIN, 0}};
      const int ready = poll(watched, 2, 200);
      if (ready > 0 && (watched[1].revents & POLLIN) != 0) break;
      struct signalfd_siginfo info {};
      if (ready > 0 && read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        const int signo = static_cast<int>(info.ssi_signo);
        if (stopSignal.exchange(signo) != 0) {
          // A second signal: the user does not want to wait for the orderly end.
          std::fprintf(stderr,
                       "kyrestore: %s again: stopped at once, the destination is left "
                       "as it is\n",
                       strsignal(signo));
          std::_Exit(128 + signo);
        }
        std::fprintf(stderr, "kyrestore: %s: stopping the job (a second signal stops at once)\n",
                     strsignal(signo));
        // Waits outside the session's own flags (the sync lock) end as well.
        kyRequestProcessStop();
      }
      if (stopSignal != 0 && !stopSent) stopSent = host.requestStop();
    }
  });
  const KyRestoreHostResult result = host.run(stdout, stderr);
  runOver = true;
  const uint64_t one = 1;
  if (write(endFd, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
    // The thread still sees the end at its next pass.
    std::fprintf(stderr, "kyrestore: cannot wake the signal thread: %s\n", std::strerror(errno));
  }
  signalThread.join();
  close(signalFd);
  close(endFd);
  if (result.stopped) {
    std::fprintf(stderr, "kyrestore: job %lld stopped by %s\n", result.jobId,
                 strsignal(stopSignal.load()));
    return 128 + stopSignal.load();
  }
  return result.exitStatus;
}
