/*
 * Works on paths as plain text. Comparing and splitting first bring their input to one form
 * through normalised, so "." and ".." are ordinary names and links are not resolved. Append and
 * RemoveTrailingDelimiter edit the caller's string without that step, while DoesPathExist and
 * IsLink ask the file system with lstat.
 */
#include "foundation/FXPath.h"

#include <sys/stat.h>

#include <cerrno>

#include "foundation/FXErrorUtil.h"
#include "foundation/FXString.h"

namespace {

// Collapses repeated '/' and drops trailing ones (but keeps a lone "/").
std::string normalised(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

std::string& FXPath::Append(std::string& path, const std::string& element, int /*flags*/) {
  if (element.empty()) return path;
  if (path.empty()) {
    path = element;
    return path;
  }
  const bool pathSlash = path.back() == '/';
  const bool elementSlash = element.front() == '/';
  if (pathSlash && elementSlash) {
    path.append(element, 1, std::string::npos);
  } else if (pathSlash || elementSlash) {
    path += element;
  } else {
    path += '/';
    path += element;
  }
  return path;
}

bool FXPath::IsAncestorOf(const std::string& ancestor, const std::string& path, bool orSame) {
  const std::string a = normalised(ancestor);
  const std::string p = normalised(path);
  if (a.empty() || p.empty()) return false;
  if (a == p) return orSame;
  // The root needs its own case because it already ends in '/': the test below would look for a
  // second one at index 1.
  if (a == "/") return p[0] == '/';
  // The character after the prefix must be '/': for "/a", "/a/b" has it at index 2, "/ab" has 'b'
  // there.
  return p.size() > a.size() && p.compare(0, a.size(), a) == 0 && p[a.size()] == '/';
}

bool FXPath::IsSamePathAs(const std::string& a, const std::string& b) {
  return normalised(a) == normalised(b);
}

CZuError FXPath::SplitParentPath(const std::string& path, std::string& parent, std::string& name) {
  const std::string p = normalised(path);
  if (p.empty() || p == "/") {
    return FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, EINVAL, "Path [%s] has no name to split off",
                                   path.c_str());
  }
  const size_t at = p.rfind('/');
  if (at == std::string::npos) {
    parent.clear();
    name = p;
  } else {
    name = p.substr(at + 1);
    // A '/' at index 0 is the root itself; substr(0, 0) would give "/a" an empty parent.
    parent = at == 0 ? std::string("/") : p.substr(0, at);
  }
  return CZuError::Success();
}

CZuError FXPath::RemoveTrailingDelimiter(std::string& path) {
  // Unlike normalised, this leaves nothing of a lone "/".
  FXString::RemoveRight(path, "/");
  return CZuError::Success();
}

bool FXPath::DoesPathExist(const std::string& path) {
  struct stat st;
  return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

bool CZuPath::IsLink() const {
  struct stat st;
  return !m_path.empty() && ::lstat(m_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}
