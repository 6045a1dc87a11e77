// FsRestoreUnixObjectsFactory: preparing the destination file name of an item.
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "ClExceptError.h"
#include "FclRestoreCodes.h"
#include "FsRestoreUnixObjectsFactory.h"
#include "QXFileHeader.h"
#include "log/LogWriter.h"

namespace {

// Application types whose items never get a version suffix.
bool takesNoVersionSuffix(unsigned long appType) {
  return appType == 37 || appType == 62 || appType == 103 || appType == 128;
}

// Adds `text` before the last ';' of an OpenVMS-style name (source type 49), else at the end.
void addBeforeVersionMark(std::string& path, const std::string& text, const QXFileHeader* header) {
  const size_t mark = path.rfind(';');
  if (header != nullptr && header->h_osType == 49 && mark != std::string::npos) {
    path.insert(mark, text);
  } else {
    path += text;
  }
}

}  // namespace

bool FsRestoreUnixObjectsFactory::preapreFileName(const char* name, std::string& path,
                                                  std::string& translated, QXFileHeader* header) {
  // Whatever happens below, an earlier item's destination is not left for the caller.
  path.clear();
  translated.clear();
  const std::string source = name != nullptr ? name : "";
  fileRange = fileRange_t();
  KY_LOG(5, 0, "file range reset for %s", source.c_str());

  const unsigned long options = getOptions();

  // A database restored from a multiplexed backup goes to the session's next database path.
  if (ownerIsDBRestoreFromMultiplexedBackup()) {
    std::string dbPath;
    if (!ownerNextDBRestorePath(dbPath, header)) {
      KY_LOG(-1, 0, "No database path left to restore [%s] to", source.c_str());
      throw ClExceptError(0x1700002E);
    }
    checkContained(dbPath, "", source.c_str(), 0x1700002E);
    path = dbPath;
    translated = dbPath;
    return true;
  }

  // A restore triggered by the HSM layer puts the item at the destination itself.
  if (options & kOptHsmTriggered) {
    const std::string destination = getDestDir() != nullptr ? getDestDir() : "";
    checkContained(destination, "", source.c_str(), 0x1700002E);
    path = destination;
    translated = destination;
    return true;
  }

  const bool windowsOrNovell = header != nullptr && (isWindowsCrossRestore(header->h_osType) ||
                                                     isNovellCrossRestore(header->h_osType));

  std::string result;
  // The folder the result must stay in ("" for any absolute path): the factory's own text.
  const char* containedIn = "";
  int refusal = 0x1700002E;  // the error of a refused result
  bool mapped = false;
  if (!m_mapping.empty()) {
    std::string key = source;
    if (windowsOrNovell) {
      convertWindowsPathToUnixPath(source.c_str(), key);
    }
    std::string to;
    if (getMappingPath(to, key)) {
      if (to.empty()) {
        throw ClExceptError(0x1700005C);
      }
      mapped = true;
      if (windowsOrNovell && isUfsDumpFile(header->h_flags)) {
        to += ".ufsdump";
      }
      result = to;
      containedIn = m_currentMappedDest.c_str();
      refusal = 0x1700005B;
    } else if (m_restoreUnmapped == 0) {
      throw ClExceptError(0x1700005B);
    }
  }
  m_mappedItem = mapped ? 1 : 0;

  if (!mapped) {
    const unsigned short mode =
        header != nullptr ? static_cast<unsigned short>(header->h_mode & 0xFFFF) : 0;
    if (!(options & kOptSynthFull) && ((options & kOptDestinationGiven) || ownerGetSiloJobFlag())) {
      // Out of place, every item stays below the destination, whichever rule placed it.
      const char* destination = getDestDir() != nullptr ? getDestDir() : "";
      if ((options & kOptDestinationGiven) && destination[0] != '\0') {
        containedIn = destination;
      }
      // Only a Windows or Novell name is converted; any other goes as it came.
      std::string converted;
      if (windowsOrNovell) {
        convertWindowsPathToUnixPath(source.c_str(), converted);
      }
      translatePathname(result, windowsOrNovell ? converted : source, header, mode);
      if (result.empty()) {
        KY_LOG(-1, 0, "translatePathname return empty path (fromPath:%s)", source.c_str());
        return false;
      }
    } else if (ownerShouldAutoMountShare()) {
      if (!ownerAutoMountTranslate(source, result) || result == source) {
        KY_LOG(-1, 0, "Automount Manager failed to translate (fromPath:%s)", source.c_str());
        throw ClExceptError(0x1700005B);
      }
      refusal = 0x1700005B;
    } else if (ownerIsSpannerInstance()) {
      translatePathname(result, source, header, mode);
      if (result.empty()) {
        KY_LOG(-1, 0, "translatePathname return empty path (fromPath:%s)", source.c_str());
        return false;
      }
    } else {
      result = source;
    }
  }

  std::string extension;
  if (header != nullptr && (header->h_mode & 0xF000) == 0x8000 && ownerFileExtension(extension)) {
    KY_LOG(2, 0, "Restore file name extension provided [%s] for file [%s]", extension.c_str(),
           result.c_str());
    addBeforeVersionMark(result, extension, header);
  }

  if (getVersion() != 0 && m_owner != nullptr && !takesNoVersionSuffix(ownerGetAppType())) {
    addBeforeVersionMark(result, "," + std::to_string(getVersion()), header);
    if (header != nullptr) {
      header->h_namelen = static_cast<uint32_t>(source.size() + 1);
    }
  }

  checkContained(result, containedIn, source.c_str(), refusal);
  path = result;
  translated = std::move(result);
  return true;
}
