// KyProcess::system on posix_spawn with two pipes read through poll.
#include "volume/KyProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

// Runs a program directly, without a shell, collects its stdout and stderr, and returns its exit
// status. The program is looked up first, then spawned with both outputs on pipes; a poll loop
// drains them until both close or the deadline passes, and the child is reaped after that.
// Failures up to and including the spawn return -1 with errno set and a message in err.
extern char** environ;

namespace {

// Limit for each stream. Output beyond it is still read but dropped, so the child doesn't block on
// a full pipe.
constexpr std::size_t kMaxCaptured = 1 << 20;

// The program to run: argv[0] itself when it holds a "/", else the first executable of that
// name in PATH, /usr/sbin or /sbin; "" when there is none.
std::string findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  std::string dirs;
  if (const char* path = std::getenv("PATH")) dirs = path;
  dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::string::size_type start = 0;
  while (start <= dirs.size()) {
    std::string::size_type end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    // An empty PATH element, which a shell takes as the current directory, is skipped.
    if (!dir.empty()) {
      std::string candidate = dir + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return std::string();
}

// Leaves -1 behind, so closing twice is harmless and the read loop can tell a finished stream.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

int KyProcess::system(const std::vector<std::string>& argv, std::string& out, std::string& err) {
  return system(argv, out, err, -1);
}

int KyProcess::system(const std::vector<std::string>& argv, std::string& out, std::string& err,
                      long timeoutMs) {
  out.clear();
  err.clear();
  if (argv.empty()) {
    err = "no program given";
    errno = EINVAL;
    return -1;
  }
  std::string program = findProgram(argv[0]);
  if (program.empty()) {
    err = argv[0] + ": not found";
    errno = ENOENT;
    return -1;
  }
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  // Close-on-exec keeps the original pipe ends out of the program; the copies made by dup2 on 1
  // and 2 stay open.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    int e = errno;
    closeFd(outPipe[0]);
    closeFd(outPipe[1]);
    err = std::string("pipe: ") + std::strerror(e);
    errno = e;
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Its own process group, so that a program killed at its time limit takes its children along.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // 0 makes the child's pid the group id, which is what lets kill(-pid) reach the whole group.
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or its reads would never see end of file.
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) {
    closeFd(outPipe[0]);
    closeFd(errPipe[0]);
    err = "posix_spawn(" + program + "): " + std::strerror(rc);
    errno = rc;
    return -1;
  }

  int fds[2] = {outPipe[0], errPipe[0]};
  std::string* sinks[2] = {&out, &err};
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool timedOut = false;
  while (fds[0] >= 0 || fds[1] >= 0) {
    int waitMs = -1;
    if (timeoutMs >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) {
        timedOut = true;
        ::kill(-pid, SIGKILL);
        break;
      }
      // Waits at most a second per round, so the value fits an int: 2500 ms left gives 1000, then
      // the clock is checked again.
      waitMs = static_cast<int>(std::min<long long>(left, 1000));
    }
    pollfd p[2];
    int n = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      p[n].fd = fds[i];
      p[n].events = POLLIN;
      p[n].revents = 0;
      // Maps a poll slot back to its stream: once stdout is closed, slot 0 holds stderr and
      // which[0] is 1.
      which[n++] = i;
    }
    if (::poll(p, n, waitMs) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < n; ++k) {
      // A hang-up also leads to a read, since data may remain in the pipe; the stream is closed
      // when read returns 0 or fails.
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int i = which[k];
      ssize_t got = ::read(fds[i], buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        closeFd(fds[i]);
        continue;
      }
      if (sinks[i]->size() < kMaxCaptured) {
        // With 1048000 bytes held and 4096 read, 576 are kept.
        sinks[i]->append(buf, std::min<std::size_t>(got, kMaxCaptured - sinks[i]->size()));
      }
    }
  }
  closeFd(fds[0]);
  closeFd(fds[1]);

  int status = 0;
  if (timeoutMs >= 0 && !timedOut) {
    // The pipes may close before the program ends: the limit holds for the wait as well.
    for (;;) {
      // Returns 0 while the child runs, so the loop sleeps 20 ms and tries again.
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) break;
      if (done < 0 && errno != EINTR) return -1;
      if (std::chrono::steady_clock::now() >= deadline) {
        timedOut = true;
        ::kill(-pid, SIGKILL);
        break;
      }
      ::usleep(20000);
    }
    if (!timedOut) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // Shell convention: death by SIGKILL (9) gives 137.
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
  }
  // Reached without a limit or after the kill; blocks until the child is reaped, so no zombie
  // stays.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (timedOut) {
    err += (err.empty() ? "" : "\n") + argv[0] + ": still running after " +
           std::to_string(timeoutMs / 1000) + " s; stopped";
    return kTimedOut;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}
