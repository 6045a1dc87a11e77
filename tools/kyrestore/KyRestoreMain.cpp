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

// The command line as it is read: the argument at `at`, and what a flag's value came to.
struct KyArguments {
  int argc;     // as main() got them
  char** argv;  // as main() got them
  int at = 1;   // the argument being read
  // The number a flag's value came to (number(), or a parser the flag calls).
  unsigned long long n = 0;

  // The value of `name`, the next argument (taken); null, said, when there is none.
  const char* value(const char* name) {
    if (at + 1 >= argc) {
      std::fprintf(stderr, "kyrestore: %s needs a value\n", name);
      return nullptr;
    }
    return argv[++at];
  }
  // The value of `name` as a decimal or 0x-hexadecimal number from `lowest` to `highest`, in
  // n; false, said with the range as `range`, for a missing or other value.
  bool number(const char* name, unsigned long long lowest, unsigned long long highest,
              const char* range) {
    const char* v = value(name);
    if (v == nullptr) return false;
    if (!parseNumber(v, highest, n) || n < lowest) {
      std::fprintf(stderr,
                   "kyrestore: %s needs a decimal or 0x-hexadecimal number from %s, not '%s'\n",
                   name, range, v);
      return false;
    }
    return true;
  }
};

// What a group of flags made of an argument.
enum class KyFlag {
  Taken,  // one of the group's, read
  Other,  // not one of the group's
  Bad,    // one of the group's with a value it refuses (said)
};

// What is restored, from where and to where, and the run's folder and settings: --archives,
// --dest, --source, --volume, --multi-stream, --in-place, --work, --settings.
KyFlag placeFlag(const std::string& arg, KyArguments& args, KyRestoreHostOptions& options) {
  const char* v = nullptr;
  if (arg == "--archives") {
    if (!(v = args.value("--archives"))) return KyFlag::Bad;
    options.archives = v;
  } else if (arg == "--dest") {
    if (!(v = args.value("--dest"))) return KyFlag::Bad;
    if (options.dests.empty()) options.dest = v;
    options.dests.push_back(v);
  } else if (arg == "--source") {
    if (!(v = args.value("--source"))) return KyFlag::Bad;
    options.sources.push_back(v);
  } else if (arg == "--volume") {
    options.volume = true;
  } else if (arg == "--multi-stream") {
    options.multiStream = true;
  } else if (arg == "--in-place") {
    options.inPlace = true;
  } else if (arg == "--work") {
    if (!(v = args.value("--work"))) return KyFlag::Bad;
    options.workDir = v;
  } else if (arg == "--settings") {
    if (!(v = args.value("--settings"))) return KyFlag::Bad;
    options.settings = v;
  } else {
    return KyFlag::Other;
  }
  return KyFlag::Taken;
}

// What the job file says of the job: --job-id, --options (`optionsGiven` set), --app-type,
// --reserved, --job-option, --task-option.
KyFlag jobFlag(const std::string& arg, KyArguments& args, KyRestoreHostOptions& options,
               bool& optionsGiven) {
  const char* v = nullptr;
  unsigned long long& n = args.n;
  if (arg == "--job-id") {
    if (!args.number("--job-id", 1, 0x7FFFFFFFFFFFFFFFull, "1 to 9223372036854775807")) {
      return KyFlag::Bad;
    }
    options.jobId = static_cast<long long>(n);
  } else if (arg == "--options") {
    if (!args.number("--options", 0, 0xFFFFFFFFull, "0 to 0xFFFFFFFF")) return KyFlag::Bad;
    options.options = n;
    optionsGiven = true;
  } else if (arg == "--app-type") {
    if (!args.number("--app-type", 0, 0xFFFFFFFFull, "0 to 0xFFFFFFFF")) return KyFlag::Bad;
    options.appType = n;
  } else if (arg == "--reserved") {
    if (!(v = args.value("--reserved"))) return KyFlag::Bad;
    options.reserved = v;
  } else if (arg == "--job-option") {
    if (!(v = args.value("--job-option"))) return KyFlag::Bad;
    std::string text;
    if (!parseIdValue(v, 0xFFFFFFFFull, n, text)) {
      std::fprintf(stderr,
                   "kyrestore: --job-option needs ID=VALUE, the id a decimal or 0x-hexadecimal "
                   "number from 0 to 0xFFFFFFFF, not '%s'\n",
                   v);
      return KyFlag::Bad;
    }
    options.jobOptions.emplace_back(KyJobFile::jobOptionKey(static_cast<unsigned>(n)), text);
  } else if (arg == "--task-option") {
    if (!(v = args.value("--task-option"))) return KyFlag::Bad;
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
      return KyFlag::Bad;
    }
    options.jobOptions.emplace_back(
        KyJobFile::taskOptionKey(static_cast<int>(category), static_cast<int>(n)), text);
  } else {
    return KyFlag::Other;
  }
  return KyFlag::Taken;
}

// How items are written and what a sync restore deletes: --raw-device-as-file, --sync,
// --delete, --deletes.
KyFlag itemsFlag(const std::string& arg, KyArguments& args, KyRestoreHostOptions& options) {
  const char* v = nullptr;
  if (arg == "--raw-device-as-file") {
    options.rawDeviceAsFile = true;
  } else if (arg == "--sync") {
    options.sync = true;
  } else if (arg == "--delete") {
    if (!(v = args.value("--delete"))) return KyFlag::Bad;
    if (v[0] != '/') {
      std::fprintf(stderr, "kyrestore: --delete needs an absolute path, not '%s'\n", v);
      return KyFlag::Bad;
    }
    options.deletes.push_back(deleteOf(v));
  } else if (arg == "--deletes") {
    if (!(v = args.value("--deletes"))) return KyFlag::Bad;
    std::string why;
    if (!readDeletes(v, options.deletes, why)) {
      std::fprintf(stderr, "kyrestore: --deletes: %s\n", why.c_str());
      return KyFlag::Bad;
    }
  } else {
    return KyFlag::Other;
  }
  return KyFlag::Taken;
}

// parseArguments' answer when the run is to go on.
constexpr int kRun = -1;

// Reads the command line into `options`: kRun when the restore is to run, else the exit status
// (0 after the help, 2 after a bad command line, said).
int parseArguments(int argc, char** argv, KyRestoreHostOptions& options) {
  bool optionsGiven = false;
  std::set<std::string> given;
  KyArguments args{argc, argv};
  for (; args.at < argc; ++args.at) {
    const std::string arg = argv[args.at];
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
    KyFlag flag = placeFlag(arg, args, options);
    if (flag == KyFlag::Other) flag = jobFlag(arg, args, options, optionsGiven);
    if (flag == KyFlag::Other) flag = itemsFlag(arg, args, options);
    if (flag == KyFlag::Bad) return 2;
    if (flag == KyFlag::Taken) continue;
    if (arg == "--progress") {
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
  return kRun;
}

// Until `runOver` (or the end descriptor wakes it): a stop signal read from `signalFd` asks
// `host` for the job's stop (tried again at each pass until the controller can send it), and
// a second one ends the process at once. The first signal's number is kept in `stopSignal`.
void watchStopSignals(int signalFd, int endFd, KyRestoreHost& host,
                      const std::atomic<bool>& runOver, std::atomic<int>& stopSignal) {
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
}

// Runs the restore with SIGINT and SIGTERM as its stop; the program's exit status.
int runStoppable(const KyRestoreHostOptions& options) {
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
  std::thread signalThread([&] { watchStopSignals(signalFd, endFd, host, runOver, stopSignal); });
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

}  // namespace

int KyRestoreMain(int argc, char** argv) {
  KyRestoreHostOptions options;
  const int parsed = parseArguments(argc, argv, options);
  if (parsed != kRun) return parsed;
  return runStoppable(options);
}
