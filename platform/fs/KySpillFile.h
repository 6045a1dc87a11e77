// A file of the job's run folder that state held for the job's end spills to once it outgrows
// its bound in memory. It is made on first use under a name of its own (STEM.PID.SERIAL, made
// with O_EXCL and never through a link), written only at its end, read back at offsets, and
// removed when the state it holds is forgotten. The FNV-1a checksum its records carry is here too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class KySpillFile {
 public:
  KySpillFile() = default;
  KySpillFile(const KySpillFile&) = delete;
  KySpillFile& operator=(const KySpillFile&) = delete;
  ~KySpillFile();  // closes and removes the file (what fails is not said: call remove first)

  bool isOpen() const { return m_fd >= 0; }
  const std::string& path() const { return m_path; }  // "" while there is none
  uint64_t end() const { return m_end; }              // bytes written so far

  // Makes the file in `folder`. On failure `tried` names the path that failed (or "" when every
  // name was taken) and `why` the cause.
  bool create(const std::string& folder, const char* stem, std::string& tried, std::string& why);
  // Writes `bytes` at the end of the file. On failure `why` is the cause and the end stays.
  bool append(const std::string& bytes, std::string& why);
  // Reads exactly `size` bytes at `at`; on failure `why` is the cause.
  bool readAt(void* out, size_t size, uint64_t at, std::string& why) const;
  // Closes and removes the file, and forgets it; on a failed removal `why` is the cause. Safe when
  // there is none.
  bool remove(std::string& why);

  static uint32_t checksum(const void* data, size_t size);

 private:
  std::string m_path;
  int m_fd = -1;
  uint64_t m_end = 0;
};
