// Reading a whole file in a test, to compare or search what a restore wrote.
#ifndef KY_TESTS_SUPPORT_KYFILETEXT_H
#define KY_TESTS_SUPPORT_KYFILETEXT_H

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <string>

// The whole file at `path`, not following a final symbolic link; "<unreadable>" when it cannot
// be opened.
inline std::string kySlurp(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return "<unreadable>";
  char chunk[1 << 16];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) out.append(chunk, std::size_t(n));
  ::close(fd);
  return out;
}

#endif  // KY_TESTS_SUPPORT_KYFILETEXT_H
