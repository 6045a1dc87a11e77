// Shared set-up of the seek-decision tests: a private environment whose files the decisions
// look at on disk, an objects factory whose options and path services the test sets, and helpers
// that make files with chosen modification times.
#ifndef KY_TESTS_SDMRESTORE_DECISIONFIXTURE_H
#define KY_TESTS_SDMRESTORE_DECISIONFIXTURE_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

#include "ClExceptError.h"
#include "FsRestoreObjectsFactory.h"
#include "KyTestEnv.h"
#include "log/LogWriter.h"

// A factory whose options, job-option flags and path services the test chooses.
class DecisionFactory : public FsRestoreObjectsFactory {
 public:
  explicit DecisionFactory(unsigned long options = 0)
      : FsRestoreObjectsFactory(nullptr, 0, const_cast<char*>(""), options) {}
  FsRestoreObject* createRestoreObject(QXFileHeader*, unsigned long) override { return nullptr; }
  int isReboot() const override { return 0; }
  bool isFileMappingEnabled() override { return !map.empty() || throwOnConvert; }
  void convertWindowsPathToUnixPath(const char* path, std::string& out) override {
    if (throwOnConvert) throw ClExceptError(0x1700002E);
    out = path;
  }
  int getMappingPath(std::string&, std::string&) override {
    ADD_FAILURE() << "the decision changed the current item's mapping state";
    return 0;
  }
  int findMappingPath(std::string& to, const std::string& from) const override {
    auto found = map.find(from);
    if (found == map.end()) return 0;
    to = found->second;
    return 1;
  }
  void translatePathname(std::string& to, const std::string& from, QXFileHeader*,
                         unsigned short mode) override {
    to = prefix + from;
    lastMode = mode;
  }

  std::map<std::string, std::string> map;  // the restore map (backup path -> destination)
  bool throwOnConvert = false;             // the path conversion throws 0x1700002E
  std::string prefix;                      // what translatePathname puts before the path
  unsigned short lastMode = 0;             // the type of the last translation
};

class DecisionTest : public KyTestEnvTest {
 protected:
  // A file with `mtime` as its modification time (and now as its change time); parents made.
  std::string makeFile(const std::string& relative, time_t mtime) {
    std::string p = env.path(relative);
    env.writeFile(p, "data");
    setMtime(p, mtime);
    return p;
  }
  std::string makeDir(const std::string& relative) {
    std::string p = env.path(relative);
    const std::string cmd = "mkdir -p '" + p + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return p;
  }
  static void setMtime(const std::string& p, time_t mtime) {
    struct timeval times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::lutimes(p.c_str(), times), 0) << p;
  }
  static bool exists(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
  }
  static std::size_t logged(const std::string& text) { return LogCapture::count(text); }
};

#endif  // KY_TESTS_SDMRESTORE_DECISIONFIXTURE_H
