// Runs a program as an argument vector, never through a shell, and captures what it prints.
#pragma once

#include <string>
#include <vector>

class KyProcess {
 public:
  // Runs argv[0] (looked up in PATH, then in /usr/sbin and /sbin) with the arguments argv[1..],
  // waits for it and captures its standard output and standard error (each kept up to 1 MiB).
  // Returns 0 when the program ran and exited with status 0; its exit status when it exited
  // otherwise; 128 + signal when a signal ended it; -1 when it could not be started (errno set,
  // `err` says why). Any thread may call it.
  static int system(const std::vector<std::string>& argv, std::string& out, std::string& err);
  // The same with a time limit: a program still running after `timeoutMs` milliseconds (and
  // whatever it started in its process group) is killed, and the result is kTimedOut with `err`
  // saying so. A negative limit waits for as long as it runs.
  static int system(const std::vector<std::string>& argv, std::string& out, std::string& err,
                    long timeoutMs);
  static constexpr int kTimedOut = -2;
};
