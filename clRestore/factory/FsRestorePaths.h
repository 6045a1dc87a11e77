// Path text helpers shared by the Unix objects factory's path translation and its directory
// creation, which must join a destination and a source remainder the same way.
#pragma once

#include <string>

namespace FsRestorePaths {

// `left` and `right` joined with exactly one '/' between them.
inline std::string joinPaths(const std::string& left, const std::string& right) {
  const bool leftEnds = !left.empty() && left.back() == '/';
  const bool rightBegins = !right.empty() && right.front() == '/';
  if (leftEnds && rightBegins) {
    return left + right.substr(1);
  }
  if (!leftEnds && !rightBegins) {
    return left + '/' + right;
  }
  return left + right;
}

}  // namespace FsRestorePaths
