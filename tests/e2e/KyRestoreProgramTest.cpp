// kyrestore's command line: what it refuses before any restore starts, and with which status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KyTestEnv.h"
#include "LoopDevice.h"

namespace {

struct UsageCase {
  std::vector<std::string> args;  // after the program name
  int status;                     // exit status
  std::string says;               // text the output holds
};

TEST(KyRestoreProgram, RefusesBadUsageWithStatusTwo) {
  KyTestEnv env{0};
  env.writeFile(env.path("archives/catalogue.tsv"), "");
  const std::string archives = env.path("archives");
  const std::vector<UsageCase> cases = {
      // Both required flags missing.
      {{}, 2, "usage: kyrestore --archives DIR --dest DEST"},
      // A flag without its value.
      {{"--archives"}, 2, "kyrestore: --archives needs a value"},
      // Unknown flag.
      {{"--archives", archives, "--dest", "/dev/null", "--bogus"},
       2,
       "kyrestore: unknown argument '--bogus'"},
      // Job ids are numbers above 0.
      {{"--archives", archives, "--dest", "/dev/null", "--volume", "--job-id", "0"},
       2,
       "kyrestore: --job-id needs a number above 0, not '0'"},
      {{"--archives", archives, "--dest", "/dev/null", "--volume", "--job-id", "12x"},
       2,
       "kyrestore: --job-id needs a number above 0, not '12x'"},
      // File restores need restore objects this build does not have.
      {{"--archives", archives, "--dest", env.path("out")},
       2,
       "kyrestore: file restores are not available"},
      // One volume per restore.
      {{"--archives", archives, "--dest", "/dev/null", "--volume", "--source", "/a", "--source",
        "/b"},
       2,
       "give at most one --source"},
      // The archive folder must exist.
      {{"--archives", env.path("missing"), "--dest", "/dev/null", "--volume"},
       2,
       "kyrestore: the archive folder " + env.path("missing") + " is not a folder"},
      // An empty catalogue names no volume.
      {{"--archives", archives, "--dest", "/dev/null", "--volume", "--work", env.path("run")},
       2,
       "names no volume"},
  };
  for (const UsageCase& c : cases) {
    std::vector<std::string> argv = {KY_KYRESTORE_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string out;
    SCOPED_TRACE(c.says);
    EXPECT_EQ(runProgram(argv, &out), c.status) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
  }
}

}  // namespace
