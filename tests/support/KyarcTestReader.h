// Reads archive files back for the tests: every buffer with its decoded header, its payload and
// whether its CRC matches, plus small helpers to run programs, write files and make temporary
// folders.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "PipelineBuffer.h"

extern char** environ;

namespace kybackup_test {

struct ReadBuffer {
  PipelineBufferHeader header;   // decoded header
  uint64_t fileOffset = 0;       // where the buffer starts in its file
  std::vector<uint8_t> payload;  // the payload bytes
  bool crcOk = false;            // CRC-32C of the payload equals the header's
};

// Every buffer of one archive file, in order. `error` is set (and the buffers read so far
// returned) when a header does not decode or the file ends inside a buffer.
inline std::vector<ReadBuffer> ReadArchiveFile(const std::string& path, std::string* error) {
  std::vector<ReadBuffer> out;
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    if (error) *error = "cannot read " + path;
    return out;
  }
  uint64_t pos = 0;
  while (pos < bytes.size()) {
    if (bytes.size() - pos < PL_BUFFER_HEADER_SIZE) {
      if (error) *error = "short header at " + std::to_string(pos);
      return out;
    }
    ReadBuffer b;
    b.fileOffset = pos;
    PipelineHeaderStatus s = DecodePipelineBufferHeader(bytes.data() + pos, &b.header);
    if (s != PipelineHeaderStatus::Ok) {
      if (error) *error = std::string(PipelineHeaderStatusText(s)) + " at " + std::to_string(pos);
      return out;
    }
    pos += PL_BUFFER_HEADER_SIZE;
    if (bytes.size() - pos < b.header.length) {
      if (error) *error = "short payload at " + std::to_string(pos);
      return out;
    }
    b.payload.assign(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                     bytes.begin() + static_cast<std::ptrdiff_t>(pos + b.header.length));
    b.crcOk = (b.header.length ? Crc32c(b.payload.data(), b.payload.size()) : 0) == b.header.crc;
    pos += b.header.length;
    out.push_back(std::move(b));
  }
  if (error) error->clear();
  return out;
}

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// Runs argv without a shell, stdout and stderr into `output` when given (else /dev/null).
// Returns the exit status, or -1 when the program could not be started.
inline int RunProgram(const std::vector<std::string>& args, std::string* output = nullptr) {
  char tmpl[] = "/tmp/kybackup-run-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, 1);
  posix_spawn_file_actions_adddup2(&actions, fd, 2);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fd);
  int status = -1;
  if (rc == 0) {
    while (waitpid(pid, &status, 0) < 0) {
    }
  }
  if (output) *output = ReadWholeFile(tmpl);
  unlink(tmpl);
  if (rc != 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Writes `data` into the file at `path` from offset `at`, making the file if needed (a file
// written past its end keeps the hole, so sparse files can be built).
inline void WriteFile(const std::string& path, const std::string& data, off_t at = 0) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(pwrite(fd, data.data(), data.size(), at), static_cast<ssize_t>(data.size()));
  close(fd);
}

// A fresh folder under /tmp, removed with its contents when the object goes.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kybackup-test-XXXXXX";
    const char* made = mkdtemp(tmpl);
    path_ = made ? made : "";
  }
  ~TempDir() {
    if (!path_.empty()) RunProgram({"rm", "-rf", "--", path_});
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;  // the folder
};

}  // namespace kybackup_test
