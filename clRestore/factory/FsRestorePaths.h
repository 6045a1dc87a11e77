// Path text helpers shared by the Unix objects factory's path translation and its directory
// creation, which must join a destination and a source remainder the same way.
#pragma once

#include <string>
#include <string_view>

namespace FsRestorePaths {

// Appends `left` and `right` to `out`, joined with exactly one '/' between them.
inline void appendJoined(std::string& out, std::string_view left, std::string_view right) {
  const bool leftEnds = !left.empty() && left.back() == '/';
  const bool rightBegins = !right.empty() && right.front() == '/';
  if (leftEnds && rightBegins) {
    right.remove_prefix(1);
  }
  out.reserve(out.size() + left.size() + right.size() + 1);
  out.append(left);
  if (!leftEnds && !rightBegins) {
    out += '/';
  }
  out.append(right);
}

// `left` and `right` joined with exactly one '/' between them.
inline std::string joinPaths(const std::string& left, const std::string& right) {
  std::string joined;
  appendJoined(joined, left, right);
  return joined;
}

}  // namespace FsRestorePaths
