// The factory's job-option readers against a real job file.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "FactoryTestSupport.h"
#include "options/KyJobFile.h"

namespace {

using Options = std::vector<std::pair<std::string, std::string>>;

// One job file and the six flags the factory must report after reading it. Rows are filled by
// position and the six bools sit side by side, so reordering the fields would still compile but
// silently change what each row expects.
struct JobOptionsCase {
  const char* name;         // what the row shows
  Options options;          // the job file
  bool overwriteStubsOnly;  // expected flags ...
  bool restoreOnlyIfExists;
  // Inverse of its option: "overwriteFiles" stored as "false" makes this true, while "true" or a
  // missing entry leaves it false.
  bool doNotOverwrite;
  bool skipAppleForks;
  bool restoreDataNotStub;
  bool validateOnly;
};

std::string task(int number) { return KyJobFile::taskOptionKey(7, number); }
std::string job(unsigned int id) { return KyJobFile::jobOptionKey(id); }

class JobOptionsTest : public ::testing::TestWithParam<JobOptionsCase> {};

// Runs once per row: the options go through a real file on disk and come back through the
// factory's getters, so the key format and the parsing of values are tested together.
TEST_P(JobOptionsTest, ReadsEveryFlag) {
  const JobOptionsCase& c = GetParam();
  factorytest::TempDir tmp;
  const long long jobId = 4242;
  const std::string file = tmp.path() + "/job";
  // A failed write ends the test here, before the job id is tied to a file that may not exist.
  ASSERT_TRUE(KyJobFile::write(file, c.options));
  // Must come before InitializeJobOptions, which is given only the job id and not the file's path.
  KyJobFile::setPath(jobId, file);

  char dest[] = "/dest";
  // Built without a session, so the flags can come only from the explicit call below.
  FsRestoreUnixObjectsFactory factory(nullptr, nullptr, 0, dest, 0x8, nullptr);
  factory.InitializeJobOptions(jobId);
  // EXPECT rather than ASSERT: a wrong flag does not stop the test, so the other flags are still
  // compared and the path is still reset at the end.
  EXPECT_EQ(factory.getOverwriteStubsOnlyOption(), c.overwriteStubsOnly);
  EXPECT_EQ(factory.getRestoreOnlyIfExistsOption(), c.restoreOnlyIfExists);
  EXPECT_EQ(factory.getDoNotOverwriteOption(), c.doNotOverwrite);
  EXPECT_EQ(factory.getSkipAppleForkOption(), c.skipAppleForks);
  EXPECT_EQ(factory.getRestoreDataNotStubOption(), c.restoreDataNotStub);
  EXPECT_EQ(factory.getValidateOnlyOption(), c.validateOnly);
  // Every row uses job id 4242, and tmp deletes its folder on return; without this the id would
  // keep naming a removed file.
  KyJobFile::setPath(jobId, "");
}

// The rows also fix which texts count as on: "1" and "yes" work like "true".
INSTANTIATE_TEST_SUITE_P(
    Jobs, JobOptionsTest,
    ::testing::Values(
        // A job without options: overwriting allowed ("overwriteFiles" not readable).
        JobOptionsCase{"none", {}, false, false, false, false, false, false},
        JobOptionsCase{"all task options on",
                       {{task(5), "true"}, {task(49), "true"}, {task(56), "1"}, {task(84), "yes"}},
                       true,
                       true,
                       false,
                       true,
                       true,
                       false},
        JobOptionsCase{"overwriteFiles off",
                       {{job(0x67D7F74F), "false"}},
                       false,
                       false,
                       true,
                       false,
                       false,
                       false},
        JobOptionsCase{"overwriteFiles on",
                       {{job(0x67D7F74F), "true"}},
                       false,
                       false,
                       false,
                       false,
                       false,
                       false},
        JobOptionsCase{
            "validate only", {{job(0x3FFF6C45), "true"}}, false, false, false, false, false, true},
        // Salesforce with mode 3 restores normally whatever "Validate Only" says.
        JobOptionsCase{"Salesforce mode 3",
                       {{"appTypeId", "134"}, {job(0x3C476952), "3"}, {job(0x3FFF6C45), "true"}},
                       false,
                       false,
                       false,
                       false,
                       false,
                       false},
        // Without the mode, "Validate Only" is read as usual.
        JobOptionsCase{"Salesforce without the mode",
                       {{"appTypeId", "134"}, {job(0x3FFF6C45), "true"}},
                       false,
                       false,
                       false,
                       false,
                       false,
                       true}),
    [](const ::testing::TestParamInfo<JobOptionsCase>& row) {
      // GoogleTest accepts only letters, digits and underscores in these names and needs them
      // unique: "validate only" becomes "validate_only", so two rows must not differ in
      // punctuation alone.
      std::string name;
      for (const char* p = row.param.name; *p != '\0'; ++p) {
        // The cast is needed because isalnum is undefined for negative char values.
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      }
      return name;
    });

}  // namespace
