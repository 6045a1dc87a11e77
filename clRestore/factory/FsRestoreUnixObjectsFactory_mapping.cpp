// FsRestoreUnixObjectsFactory: mapped restores. The mapping (source prefix to destination, with
// optional byte ranges) is loaded from the mapping file of the job, from the path-map records of
// the job's options or from the sync-restore path mapper, and consulted for every item by
// getMappingPath. The file format and the options are described in docs/path-translation.md.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "CSyncRestorePathMapper.h"
#include "FclRestoreCodes.h"
#include "FsRestoreUnixObjectsFactory.h"
#include "log/LogWriter.h"
#include "msgfw/TMMsgMapFilePath.h"
#include "options/EvTask.h"
#include "options/SchedularInterfaceNet.h"

namespace {

constexpr const char* kSeparator = "\",\"";  // between the quoted source and destination
constexpr int kMappingFileOption = 1;        // task option: the mapping file
constexpr int kNoMappingDataOption = 2;      // task option: restore what the mapping misses

void dropOneTrailing(std::string& text, char c) {
  if (!text.empty() && text.back() == c) {
    text.pop_back();
  }
}

// One trailing '/', or, without one, one trailing '\'.
void dropSourceSeparator(std::string& source) {
  if (!source.empty() && source.back() == '/') {
    source.pop_back();
  } else {
    dropOneTrailing(source, '\\');
  }
}

}  // namespace

bool FsRestoreUnixObjectsFactory::isFileMappingEnabled() { return !m_mapping.empty(); }

// Adds one entry; the first line or record for a source wins.
void FsRestoreUnixObjectsFactory::addMappingEntry(const std::string& source,
                                                  const std::string& destination) {
  m_mapping.emplace(source, destination);
  if (static_cast<long long>(source.size()) > m_longestSource) {
    m_longestSource = static_cast<int>(source.size());
  }
}

// Checks and normalises a source and destination taken from a line or a record; false (with the
// message of the rule that refused them) when the pair is not used. `what` ends the messages.
bool FsRestoreUnixObjectsFactory::acceptMappingPair(const std::string& source,
                                                    std::string& destination,
                                                    const std::string& what) {
  if (source.empty()) {
    KY_LOG(2, 0, "Source cannot be empty.Ignoring %s", what.c_str());
    return false;
  }
  if (source[0] != '/') {
    KY_LOG(2, 0, "Specify absolute path for source.Ignoring %s", what.c_str());
    return false;
  }
  if (!destination.empty() && destination[0] != '/') {
    KY_LOG(2, 0, "Specify absolute path for destination.Ignoring %s", what.c_str());
    return false;
  }
  if (destination.size() > 1) {
    dropOneTrailing(destination, '/');
  }
  if (destination.empty()) {
    KY_LOG(2, 0, "srcTemp = %s and destTemp is empty, will not restore the src path\n",
           source.c_str());
  }
  return true;
}

void FsRestoreUnixObjectsFactory::parseMappingLine(const std::string& line) {
  const size_t separator = line.rfind(kSeparator);
  if (separator == std::string::npos) {
    return;
  }
  // The first character, normally the opening quote, is dropped whatever it is.
  std::string source = separator >= 1 ? line.substr(1, separator - 1) : std::string();
  const std::string rest = line.substr(separator + 3);

  std::string destination = rest;
  bool hasRange = false;
  long long start = -1;
  long long end = -1;
  const size_t rangeMark = rest.rfind("\",");
  if (rangeMark != std::string::npos) {
    destination = rest.substr(0, rangeMark);
    std::string range = rest.substr(rangeMark + 2);
    if (!range.empty() && range.back() == '\n') range.pop_back();
    const size_t comma = range.find(',');
    // A number of the range: blanks around it and a '+' are taken, as a reader of numbers does;
    // a '-' or anything but decimal digits (a word, "-5") would read as some other range and
    // restore other bytes than were asked for. A start of "-1" records no range.
    auto number = [](std::string text, bool isStart, long long& value) {
      const size_t first = text.find_first_not_of(" \t");
      const size_t last = text.find_last_not_of(" \t");
      text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
      if (isStart && text == "-1") {
        value = -1;
        return true;
      }
      if (!text.empty() && text[0] == '+') text.erase(0, 1);
      if (text.empty() || text.size() > 18 ||
          text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
      }
      value = std::atoll(text.c_str());
      return true;
    };
    long long endValue = -1;
    if (!number(range.substr(0, comma), true, start) ||
        (comma != std::string::npos && !number(range.substr(comma + 1), false, endValue))) {
      KY_LOG_ERROR(0, "Mapping line [%s] refused: its byte range [%s] is not START or START,END",
                   line.c_str(), range.c_str());
      if (m_mappingProblem.empty()) {
        m_mappingProblem = "the byte range '" + range + "' of the line for " + source +
                           " is not START or START,END in decimal digits";
      }
      return;
    }
    end = endValue;
    hasRange = true;
    if (end < start) {
      KY_LOG(0, 0,
             "Start position %lld ahead of end %lld for source [%s]. Reseting to end of file. "
             "Input line [%s]",
             start, end, source.c_str(), line.c_str());
      end = -1;
    }
  }
  dropOneTrailing(destination, '\n');
  dropOneTrailing(destination, '"');
  dropSourceSeparator(source);

  if (!acceptMappingPair(source, destination, "line " + line)) {
    return;
  }
  const bool known = m_mapping.count(source) != 0;
  addMappingEntry(source, destination);
  if (!known && hasRange && start != -1) {
    fileRangeMap.emplace(source, fileRange_t(start, end));
  }
}

int FsRestoreUnixObjectsFactory::InsertInToMap() {
  struct stat st {};
  if (::access(m_mappingFile, F_OK) != 0 || ::lstat(m_mappingFile, &st) != 0) {
    KY_LOG(0, 0, "MapFile '%s' does not exists", m_mappingFile);
    return 0;
  }
  if (!S_ISREG(st.st_mode)) {
    KY_LOG_ERROR(0, "'%s' is not a file", m_mappingFile);
    return 0;
  }
  std::ifstream in(m_mappingFile, std::ios::binary);
  if (!in.good()) {
    KY_LOG(0, 0, "MapFile Invalid %s", m_mappingFile);
    return 0;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) {
      // Only lines ended by '\n' are entries: a last line without one may be cut short.
      KY_LOG(0, 0, "MapFile '%s': its last line has no line end and is not read: [%s]",
             m_mappingFile, line.c_str());
      break;
    }
    parseMappingLine(line);
  }
  // A refused range fails the whole file: its items would otherwise go by the other lines.
  return m_mapping.empty() || !m_mappingProblem.empty() ? 0 : 1;
}

int FsRestoreUnixObjectsFactory::InitializeForMappedRestores(long long jobId) {
  return InitializeForMappedRestores(jobId, std::map<unsigned long, std::string>());
}

int FsRestoreUnixObjectsFactory::InitializeForMappedRestores(
    long long jobId, const std::map<unsigned long, std::string>&) {
  if (IsSyncRestore()) {
    CSyncRestorePathMapper* mapper = host()->GetSyncPathMapper();
    if (mapper != nullptr) {
      (void)mapper->InitMappedFileRestore();
      m_longestSource = 0;
      for (const SrcDestMap& pair : mapper->GetMappedPaths()) {
        KY_LOG(30, 0, "Inserting map entry, SrcPath=%s, DestPath=%s", pair.srcPath.c_str(),
               pair.destPath.c_str());
        addMappingEntry(pair.srcPath, pair.destPath);
      }
    }
    return 0;
  }

  SchedularInterfaceNet scheduler;
  std::string mappingFile;
  m_mappingFile[0] = '\0';
  if (scheduler.GetTaskOptionString(jobId, KY_TASKOPTION_RESTORE, mappingFile,
                                    kMappingFileOption) == 1 &&
      !mappingFile.empty()) {
    if (mappingFile.size() >= sizeof m_mappingFile) {
      // A cut name could name another file; without its mapping the job cannot run as asked.
      KY_LOG_ERROR(0, "mappingFile=[%s] is longer than %d bytes", mappingFile.c_str(),
                   static_cast<int>(sizeof m_mappingFile - 1));
      return -1;
    }
    std::memcpy(m_mappingFile, mappingFile.c_str(), mappingFile.size() + 1);
  }
  if (m_mappingFile[0] != '\0') {
    KY_LOG(0, 0, "mappingFile=[%s] for Enhanced Restore's.", m_mappingFile);
    bool restoreUnmapped = false;
    (void)scheduler.GetTaskOptionBoolean(jobId, KY_TASKOPTION_RESTORE, restoreUnmapped,
                                         kNoMappingDataOption);
    KY_LOG(0, 0, "NoMappingData option set to =[%d] ", restoreUnmapped ? 1 : 0);
    if (restoreUnmapped) {
      m_restoreUnmapped = 1;
      KY_LOG(0, 0,
             "User Selected Option to restore Unmapped Data. The restore would try to match a "
             "best destination path mapping for unmapped source files");
    } else {
      KY_LOG(0, 0, "User Selected Option not to restore Unmapped Data ");
    }
    if (!InsertInToMap() && m_restoreUnmapped == 0) {
      return -1;
    }
  }

  EvAdmTask task(jobId);
  std::vector<std::string> records;
  if (task.getOptionString(kJobOptionPathMaps, records) == 0) {
    for (const std::string& text : records) {
      TMMsg::MapFilePath record;
      if (record.unserialize(text) != 0) {
        KY_LOG(0, 0, "initialization of TMMsg::MapFilePath failed");
        KY_LOG(3, 0, "%s", text.c_str());
        continue;
      }
      std::string source = record.getstring(TMMsg::MapFilePath::kSourcePath);
      std::string destination = record.getstring(TMMsg::MapFilePath::kDestinationPath);
      dropOneTrailing(destination, '\n');
      if (destination.empty()) {
        KY_LOG(2, 0, "Invalid Format.Ignoring map %s:%s", source.c_str(), destination.c_str());
        continue;
      }
      dropOneTrailing(destination, '"');
      dropSourceSeparator(source);
      if (!acceptMappingPair(source, destination, "map " + source + ":" + destination)) {
        continue;
      }
      KY_LOG(30, 0, "Adding map srcTemp = %s and destTemp = %s\n", source.c_str(),
             destination.c_str());
      addMappingEntry(source, destination);
    }
  }
  return 0;
}

int FsRestoreUnixObjectsFactory::findMappingPath(std::string& to, const std::string& from) const {
  std::string key = from;
  std::string appendix;
  auto cut = [&]() {
    key = key.substr(0, key.rfind('/'));
    appendix = from.substr(key.size());
  };
  if (static_cast<long long>(from.size()) > m_longestSource) {
    if (key.find('/') == std::string::npos) return 0;
    cut();
  }
  while (!key.empty()) {
    const auto entry = m_mapping.find(key);
    if (entry != m_mapping.end()) {
      to = entry->second;
      if (!to.empty() && key != from && appendix != "/") to += appendix;
      return 1;
    }
    if (key.find('/') == std::string::npos) break;
    cut();
  }
  return 0;
}

int FsRestoreUnixObjectsFactory::getMappingPath(std::string& to, std::string& from) {
  fileRange = fileRange_t();
  std::string key = from;
  std::string appendix;
  auto cut = [&]() {
    key = key.substr(0, key.rfind('/'));
    appendix = from.substr(key.size());
  };
  if (static_cast<long long>(from.size()) > m_longestSource) {
    if (key.find('/') == std::string::npos) {
      return 0;
    }
    cut();
  }
  while (!key.empty()) {
    const auto entry = m_mapping.find(key);
    if (entry != m_mapping.end()) {
      const std::string& destination = entry->second;
      if (destination.empty()) {
        to.clear();
        return 1;
      }
      to = destination;
      if (key != from && appendix != "/") {
        to += appendix;
      }
      m_currentMappedDest = destination;
      const auto range = fileRangeMap.find(key);
      if (range != fileRangeMap.end()) {
        fileRange = range->second;
        fileRange.passed = 0;
        KY_LOG(3, 0, "   will restore toPath from %lld to %lld", fileRange.start, fileRange.end);
      }
      return 1;
    }
    if (key.find('/') == std::string::npos) {
      break;
    }
    cut();
  }
  return 0;
}
