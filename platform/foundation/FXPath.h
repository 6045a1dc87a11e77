// Path helpers of the foundation library on '/'-separated text. Nothing here touches the file
// system except DoesPathExist and CZuPath::IsLink.
#pragma once

#include <string>

#include "foundation/CZuError.h"

class FXPath {
 public:
  // Appends one element with a '/' between (none added when either side already has one; no
  // separator when path is empty, so Append("", "a") is "a"). flags is reserved (pass 0).
  // Returns path.
  static std::string& Append(std::string& path, const std::string& element, int flags = 0);
  // True when `ancestor` is a proper ancestor of `path` by whole components ("/a" of "/a/b", not
  // of "/ab"); with orSame also when both name the same path. "/" is an ancestor of every other
  // absolute path. Repeated and trailing '/' do not count.
  static bool IsAncestorOf(const std::string& ancestor, const std::string& path, bool orSame);
  // True when both texts name the same path once repeated and trailing '/' are ignored.
  static bool IsSamePathAs(const std::string& a, const std::string& b);
  // Splits off the last component: "/a/b" gives "/a" and "b", "/a" gives "/" and "a", "a" gives
  // "" and "a"; trailing '/' are ignored. Fails (errno EINVAL) for an empty path or "/" alone.
  static CZuError SplitParentPath(const std::string& path, std::string& parent, std::string& name);
  // Strips every trailing "/" (FXString::RemoveRight); always success.
  static CZuError RemoveTrailingDelimiter(std::string& path);
  // True when something (even a dangling link) exists at the path.
  static bool DoesPathExist(const std::string& path);
};

// A path value that grows by components.
class CZuPath {
 public:
  CZuPath() = default;
  CZuPath(const char* path) : m_path(path ? path : "") {}  // NOLINT
  CZuPath(const std::string& path) : m_path(path) {}       // NOLINT

  // Appends a name with FXPath::Append; returns *this.
  CZuPath& Append(const std::string& name) {
    FXPath::Append(m_path, name, 0);
    return *this;
  }
  // True when the path names a symbolic link (lstat, the link itself is not followed).
  bool IsLink() const;
  const char* c_str() const { return m_path.c_str(); }
  operator const char*() const { return m_path.c_str(); }  // NOLINT
  const std::string& str() const { return m_path; }

 private:
  std::string m_path;  // the path text
};
