/*
 * Checks the options of a job, which are kept in a text file per job and read back through the
 * task classes, the scheduler interface and KyJobFile itself. An option is named by a hex or
 * decimal number, by category and number as in T7.27, or by a word such as appTypeId. Success is
 * reported in two ways: the task getters return 0 and otherwise an error code, while the scheduler
 * calls return 1 and otherwise 0.
 */
#include <unistd.h>

#include "KyTestEnv.h"
#include "options/EvTask.h"
#include "options/KyJobFile.h"
#include "options/SchedularInterfaceNet.h"

namespace {

constexpr long long kJob = 4711;

class JobOptionsTest : public KyTestEnvTest {};

TEST_F(JobOptionsTest, JobOptionsByIdIncludingListsThatRepeatTheId) {
  // 0x5E93EA78 stands twice with another option in between, so the list read further down has to
  // go through the whole file and keep its order.
  env.writeJobFile(kJob, {{"0x67D7F74F", "1"},
                          {"120013", "0"},
                          {"0x5E93EA78", "<MapFilePath src=\"/a\"/>"},
                          {"0x4322B07D", "  restore user"},
                          {"0x5E93EA78", "<MapFilePath src=\"/b\"/>"},
                          {"0x3C476952", "3000000000"},
                          {"xmlOptions", "<JobOption>\n  <restore/>\n</JobOption>"},
                          {"appTypeId", "134"}});
  EvRstTask task(kJob, 0, nullptr, false, false);
  bool overwrite = false;
  EXPECT_EQ(0, task.getOptionBool(0x67D7F74F, overwrite));
  EXPECT_TRUE(overwrite);
  int canOverwrite = -1;
  EXPECT_EQ(0, task.getOptionInt(120013, canOverwrite));  // decimal id, same option
  EXPECT_EQ(0, canOverwrite);
  std::vector<std::string> paths;
  ASSERT_EQ(0, task.getOptionString(0x5E93EA78, paths));
  EXPECT_EQ((std::vector<std::string>{"<MapFilePath src=\"/a\"/>", "<MapFilePath src=\"/b\"/>"}),
            paths);
  std::string user;
  EXPECT_EQ(0, task.getOptionString(0x4322B07D, user));
  EXPECT_EQ("  restore user", user);  // blanks after the separator belong to the value
  // 3000000000 is above the int maximum of 2147483647, so the read fails as malformed and the 5
  // stays.
  int tooBig = 5;
  EXPECT_EQ(KY_TASK_ERR_MALFORMED, task.getOptionInt(0x3C476952, tooBig));
  EXPECT_EQ(5, tooBig);
  std::string xml;
  EXPECT_EQ(0, task.getXMLOptions(xml));
  EXPECT_EQ("<JobOption>\n  <restore/>\n</JobOption>", xml);
  EXPECT_EQ(134u, task.getAppTypeId());
  // The file names no source client, which reads as 0.
  EXPECT_EQ(0u, task.getSourceClientId());

  bool missing = true;
  EXPECT_EQ(KY_TASK_ERR_MISSING, task.getOptionBool(0x3FFF6C45, missing));
  EXPECT_TRUE(missing);
  // A job for which no file was written gives the same code as a file without the option.
  EXPECT_EQ(KY_TASK_ERR_MISSING, EvRstTask(kJob + 1).getOptionBool(0x67D7F74F, missing));
}

TEST_F(JobOptionsTest, TaskOptionsByCategoryAndNumber) {
  env.writeJobFile(
      kJob, {{"T7.27", "1"}, {"T7.5", "yes"}, {"T7.1", "/maps/file.map"}, {"T5.76", "maybe"}});
  SchedularInterfaceNet scheduler;
  bool value = false;
  // The last argument is the option's number: category 7 with 27 selects T7.27.
  EXPECT_EQ(1, scheduler.GetTaskOptionBoolean(kJob, 7, value, 27));
  EXPECT_TRUE(value);
  EXPECT_EQ(1, scheduler.GetTaskOptionBoolean(kJob, 7, value, 5));
  // Set again so that the two failing reads below would show if they wrote false.
  value = true;
  EXPECT_EQ(0, scheduler.GetTaskOptionBoolean(kJob, 7, value, 63));  // not given
  EXPECT_EQ(0, scheduler.GetTaskOptionBoolean(kJob, 5, value, 76));  // not a flag
  EXPECT_TRUE(value);
  char path[1024];
  EXPECT_EQ(1, scheduler.GetTaskOptionString(kJob, 7, path, sizeof path, 1));
  EXPECT_STREQ("/maps/file.map", path);
  // The path takes 15 bytes with its terminator, so a buffer of 4 makes the call fail.
  char tiny[4];
  EXPECT_EQ(0, scheduler.GetTaskOptionString(kJob, 7, tiny, sizeof tiny, 1));  // never cut
}

TEST_F(JobOptionsTest, MalformedLinesAreSkippedAndEditsAreSeen) {
  const std::string file = KyJobFile::pathFor(kJob);
  // 0x10 and 16 are the same id, so both lines are returned in file order, the first without its
  // carriage return. The bad lines before them do not stop the read: getAll succeeds while
  // lastError still reports a malformed id.
  env.writeFile(file,
                "# written by hand\n\n0xZZ 1\nT7 1\n99999999999 1\n0x10 first\r\n16 second\n");
  std::vector<std::string> values;
  ASSERT_TRUE(KyJobFile::getAll(kJob, "0x10", values));
  EXPECT_EQ((std::vector<std::string>{"first", "second"}), values);
  EXPECT_NE(std::string::npos, KyJobFile::lastError().find("malformed id"));

  env.writeFile(file, "0x10 third\n");  // same size class, written at once
  std::string value;
  ASSERT_TRUE(KyJobFile::get(kJob, "16", value));
  EXPECT_EQ("third", value);
  // Once the file is gone, values read earlier must no longer be returned.
  ASSERT_EQ(0, ::unlink(file.c_str()));
  EXPECT_FALSE(KyJobFile::get(kJob, "16", value));
}

TEST_F(JobOptionsTest, AHostCanPointAJobAtItsOwnFile) {
  const std::string own = env.path("controller/job.opts");
  ASSERT_TRUE(KyJobFile::write(own, {{"0x1686915F", "1"}}));
  std::string unused;
  // The options lie outside the job's default place, so they are not found until setPath names the
  // file. That earlier miss must not be remembered afterwards.
  EXPECT_EQ(KY_TASK_ERR_MISSING, EvTask(kJob).getOptionString(0x1686915F, unused));
  KyJobFile::setPath(kJob, own);
  EXPECT_EQ(own, KyJobFile::pathFor(kJob));
  bool sync = false;
  EXPECT_EQ(0, EvTask(kJob).getOptionBool(0x1686915F, sync));
  EXPECT_TRUE(sync);
  // A blank separates the id from its value in a line, so an id that contains one is refused.
  EXPECT_FALSE(KyJobFile::write(own, {{"bad id", "x"}}));
}

}  // namespace
