// IBM i library-system paths: "/QSYS.LIB/..." or, on an independent auxiliary storage pool,
// "/<pool>/QSYS.LIB/...". A library is a directory whose name ends in ".LIB"; it holds objects,
// and an object may hold members. Exported for hosts that restore IBM i paths; nothing in the
// library calls these. Every operation splits the path at each '/' keeping empty elements, so
// element 0 is the empty root of an absolute path.
#include <string>
#include <vector>

#include "FclRestore.h"
#include "FclRestoreUNIX.h"
#include "foundation/FXPath.h"
#include "foundation/FXString.h"
#include "log/LogWriter.h"

namespace {
const char kQsys[] = "QSYS.LIB";
const char kLibSuffix[] = ".LIB";
constexpr int kLevel = 3;

std::vector<std::string> elementsOf(const std::string& path) {
  std::vector<std::string> elements;
  FXString::Split(path, "/", elements, 1);
  return elements;
}
}  // namespace

bool FclRestoreUNIX::isValidIASPPath(std::string path) {
  const std::vector<std::string> elements = elementsOf(path);
  const bool valid = elements.size() >= 3 && elements[2] == kQsys;
  KY_LOG(kLevel, 0, "%s %s", "::isValidIASPPath()", valid ? "true" : "false");
  return valid;
}

bool FclRestoreUNIX::isValidQSYSPath(std::string path) {
  const std::vector<std::string> elements = elementsOf(path);
  const std::size_t count = elements.size();
  KY_LOG(kLevel, 0, "strPath [%s] elements.size()[%zu]", path.c_str(), count);
  int q = 0;
  if (count >= 2 && elements[1] == kQsys) {
    q = 1;
  } else if (count >= 3 && elements[2] == kQsys) {
    q = 2;
  } else {
    KY_LOG(kLevel, 0, "Not a library path");
    return false;
  }
  KY_LOG(kLevel, 0, "iQSYSIdx[%d]", q);
  const std::size_t at = static_cast<std::size_t>(q);
  if ((count > at + 1 && elements[at + 1] == kQsys) ||
      (count > at + 2 && elements[at + 2] == kQsys)) {
    KY_LOG(kLevel, 0, "/QSYS.LIB/QSYS.LIB or /IASP/QSYS.LIB/QSYS.LIB or /QSYS.LIB/IASP/QSYS.LIB");
    return false;
  }
  if (count - 1 == at) {
    KY_LOG(kLevel, 0, "/QSYS.LIB or /IASP/QSYS.LIB");
    return true;
  }
  if (count >= at + 3 && FXString::MatchRightNoCase(elements[at + 1], kLibSuffix) &&
      FXString::MatchRightNoCase(elements[at + 2], kLibSuffix)) {
    KY_LOG(kLevel, 0, "/QSYS.LIB/ABC.LIB/ABC.LIB or /IASP/QSYS.LIB/ABC.LIB/ABC.LIB");
    return false;
  }
  if (!FXString::MatchRightNoCase(elements[at + 1], kLibSuffix)) {
    KY_LOG(kLevel, 0, "QSYS.LIB object ok if %zu <= %d+3", count, q);
    return count <= at + 3;
  }
  KY_LOG(kLevel, 0, "*.LIB object ok if %zu <= %d+4", count, q);
  return count <= at + 4;
}

std::string FclRestoreUNIX::stripPathLevlel(std::string path, int level) {
  const std::vector<std::string> elements = elementsOf(path);
  std::string result;
  // A negative level, taken as unsigned, is never below the count: nothing is kept.
  const std::size_t from = static_cast<std::size_t>(static_cast<unsigned int>(level));
  if (from < elements.size()) {
    for (std::size_t i = from + 1; i < elements.size(); ++i) {
      if (!elements[i].empty()) FXPath::Append(result, elements[i], 0);
    }
  }
  KY_LOG(kLevel, 0, "%s strResultPath [%s]", "::stripPathLevlel()", result.c_str());
  return result;
}

bool FclRestore::isValidIASPPath(std::string path) {
  return m_internal && m_internal->isValidIASPPath(path);
}

bool FclRestore::isValidQSYSPath(std::string path) {
  return m_internal && m_internal->isValidQSYSPath(path);
}

std::string FclRestore::stripPathLevlel(std::string path, int level) {
  return m_internal ? m_internal->stripPathLevlel(path, level) : std::string();
}
