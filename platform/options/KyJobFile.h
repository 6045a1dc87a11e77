// The job file: the job and task options of one job, as the restore controller writes them.
//
// One option a line, "<id> <value>": the id is a job option number (decimal or "0x" hex, 32-bit),
// a task option "T<category>.<number>" (decimal), or a named task value (appTypeId,
// sourceClientId, toTime, destinationInstanceId, xmlOptions). The value is the rest of the line
// after one blank; "\n", "\t" and "\\" in it stand for a line break, a tab and a backslash. A list
// repeats its id, one element a line, in order. Blank lines and lines starting with '#' are
// comments; malformed lines are skipped and reported by lastError(). See docs/options.md.
//
// The file of a job: the path set for it with setPath (by the host or a peer), else
// "$KY_JOB_FILE_DIR/<job id>.job", else "<dJOBFILEDIR of Base>/<job id>.job", else
// "<job-results dir>/Jobs/<job id>.job". The file is parsed once and again when its time stamp,
// size or inode changes. Thread-safe.
#ifndef KY_PLATFORM_OPTIONS_KYJOBFILE_H
#define KY_PLATFORM_OPTIONS_KYJOBFILE_H

#include <string>
#include <vector>

class KyJobFile {
 public:
  // The key of a job option and of a task option, as written in the file.
  static std::string jobOptionKey(unsigned int id);
  static std::string taskOptionKey(int category, int number);

  // Uses `path` as the job file of `jobId` in this process ("" forgets it).
  static void setPath(unsigned long long jobId, const std::string& path);
  // Forgets every path set with setPath.
  static void clearPaths();
  // The path of a job's file (the file need not exist).
  static std::string pathFor(unsigned long long jobId);

  // Every value of a key in file order. False when the file or the key is missing.
  static bool getAll(unsigned long long jobId, const std::string& key,
                     std::vector<std::string>& values);
  // The last value of a key. False when the file or the key is missing.
  static bool get(unsigned long long jobId, const std::string& key, std::string& value);

  // Writes a job file from "<key> <value>" pairs (values escaped), atomically. For hosts, peers
  // and tests. False with lastError() set on failure.
  static bool write(const std::string& path,
                    const std::vector<std::pair<std::string, std::string>>& options);

  // Text of this thread's last failure (missing file, malformed line), "" when none.
  static std::string lastError();
};

#endif  // KY_PLATFORM_OPTIONS_KYJOBFILE_H
