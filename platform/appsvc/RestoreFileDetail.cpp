/*
 * Splits a placeholder path into kind, skip mark and rest: "/%SOLR%/3s/core/meta" gives kind 3,
 * skip true and rest "core/meta". Results are stored only after every check has passed.
 */
#include "appsvc/RestoreFileDetail.h"

#include <cerrno>
#include <cstdlib>

namespace {
constexpr const char* kPrefix = "/%SOLR%/";
}  // namespace

CZuError RestoreFileDetail::ParseDummyFilePath(const std::string& path, bool& skip) {
  const std::string prefix = kPrefix;
  if (path.compare(0, prefix.size(), prefix) != 0) {
    return CZuError(-EINVAL, KY_CODE_LOCATION, "[" + path + "] is not a Solr placeholder path");
  }
  const size_t end = path.find('/', prefix.size());
  std::string kind = path.substr(
      prefix.size(), end == std::string::npos ? std::string::npos : end - prefix.size());
  bool skipped = false;
  if (!kind.empty() && kind.back() == 's') {
    skipped = true;
    kind.pop_back();
  }
  char* stop = nullptr;
  // strtol reports overflow only through errno, so an old value must be cleared first.
  errno = 0;
  const long value = kind.empty() ? -1 : std::strtol(kind.c_str(), &stop, 10);
  // The empty test comes first because `stop` is still null when strtol was not called, as for a
  // kind of just "s".
  if (kind.empty() || *stop != '\0' || errno != 0 || value < 0 || value > 1000000 ||
      end == std::string::npos || end + 1 >= path.size()) {
    return CZuError(-EINVAL, KY_CODE_LOCATION,
                    "[" + path + "] has no file kind and name after " + prefix);
  }
  m_kind = static_cast<int>(value);
  m_rest = path.substr(end + 1);
  skip = skipped;
  return CZuError::Success();
}
