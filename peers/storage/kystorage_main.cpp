// kystorage: serves the archive files of a folder until SIGINT or SIGTERM.
//
//   kystorage --dir DIR [--listen HOST:PORT]
//
// Prints "listening on HOST:PORT" once it accepts connections (port 0 or no --listen: a free
// loopback port), which is what a session's "[Storage] sAddress" must name.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KyStorageServer.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: kystorage --dir DIR [--listen HOST:PORT]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  std::string host = "127.0.0.1";
  unsigned long port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (arg == "--listen" && i + 1 < argc) {
      std::string value = argv[++i];
      std::size_t colon = value.rfind(':');
      if (colon == std::string::npos) return usage();
      host = value.substr(0, colon);
      char* end = nullptr;
      port = std::strtoul(value.c_str() + colon + 1, &end, 10);
      if (*end != '\0' || port > 65535 || host.empty()) return usage();
    } else {
      return usage();
    }
  }
  if (dir.empty()) return usage();

  // Every thread inherits the blocked signals, so only sigwait below sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  KyStorageServer server(dir);
  std::string error;
  if (!server.start(&error, host, static_cast<unsigned short>(port))) {
    std::fprintf(stderr, "kystorage: %s\n", error.c_str());
    return 1;
  }
  std::printf("listening on %s\n", server.address().c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  server.stop();
  return 0;
}
