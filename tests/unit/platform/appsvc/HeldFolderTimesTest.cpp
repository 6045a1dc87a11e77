// The deferred folder times past their bound in memory: the folders held spill to a file in the
// job's folder and come back in the order an all-in-memory end takes (deepest first, then as
// added); a damaged record fails the folders it held, naming the file; a spill folder that cannot
// take the file keeps every folder held.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "KyTestEnv.h"
#include "appsvc/CRestoreTimestampHandler.h"

namespace {

class HeldFolderTimesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    job = env.path("job");
    ASSERT_EQ(::mkdir(job.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(env.path("tree").c_str(), 0755), 0);
    // Added in this order; two of each depth, so that the order of one depth shows too.
    for (const char* rel :
         {"/t", "/t/aa", "/u", "/t/aa/bbb", "/t/cc", "/t/aa/ddd", "/t/aa/bbb/e"}) {
      const std::string path = env.path("tree") + rel;
      ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
      folders.push_back(path);
    }
  }
  // Adds every folder with its own time (and mode 0500 for the last).
  void addAll(CRestoreTimestampHandler& handler) {
    long long when = 1400000000;
    for (const std::string& path : folders) {
      CTimestampData data;
      data.path = path;
      data.accessSeconds = when;
      data.modifySeconds = when;
      data.mode = path == folders.back() ? 0500 : 0;
      ASSERT_FALSE(handler.Add(data).IsError());
      when += 10;
    }
  }
  static long long mtimeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_mtime) : -1;
  }
  // The folders in the order the end must set them.
  std::vector<std::string> deepestFirst() const {
    std::vector<std::string> order = folders;
    std::stable_sort(order.begin(), order.end(), [](const std::string& a, const std::string& b) {
      return a.size() > b.size();
    });
    return order;
  }

  KyTestEnv env;
  std::string job;
  std::vector<std::string> folders;
};

TEST_F(HeldFolderTimesTest, FoldersPastTheBoundComeBackDeepestFirstAndTheFileGoes) {
  CRestoreTimestampHandler handler(0, 1, nullptr, nullptr);
  handler.SetSpill(job, 2);
  addAll(handler);
  EXPECT_EQ(handler.Count(), folders.size());
  EXPECT_LE(handler.HeldInMemory(), 2u);
  const std::string spill = handler.SpillPath();
  ASSERT_EQ(spill.rfind(job + "/HeldFolderTimes.", 0), 0u) << spill;
  struct stat st {};
  ASSERT_EQ(::lstat(spill.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  int task = 0;
  bool longPath = true;
  EXPECT_TRUE(handler.HowAdded(folders[0], task, longPath));  // in the spill file
  EXPECT_EQ(task, -1);
  EXPECT_FALSE(longPath);

  std::vector<std::string> order;
  const CZuError error = handler.Apply(nullptr, [&](const CTimestampOutcome& outcome) {
    EXPECT_EQ(outcome.error, 0) << outcome.reason;
    order.push_back(outcome.path);
  });
  EXPECT_FALSE(error.IsError()) << error.AsString();
  EXPECT_EQ(order, deepestFirst());
  for (std::size_t i = 0; i < folders.size(); ++i) {
    EXPECT_EQ(mtimeOf(folders[i]), 1400000000 + 10 * static_cast<long long>(i)) << folders[i];
  }
  ASSERT_EQ(::lstat(folders.back().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0500u);
  EXPECT_NE(::access(spill.c_str(), F_OK), 0);
  EXPECT_EQ(handler.Count(), 0u);
}

TEST_F(HeldFolderTimesTest, ADamagedRecordFailsTheFoldersItHeldAndNamesTheFile) {
  CRestoreTimestampHandler handler(0, 1, nullptr, nullptr);
  handler.SetSpill(job, 2);
  addAll(handler);
  const std::string spill = handler.SpillPath();
  ASSERT_FALSE(spill.empty());
  // The first run's first record: its magic overwritten.
  const int fd = ::open(spill.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "XXXX", 4, 0), 4);
  ::close(fd);

  std::vector<CTimestampOutcome> outcomes;
  const CZuError error = handler.Apply(
      nullptr, [&](const CTimestampOutcome& outcome) { outcomes.push_back(outcome); });
  EXPECT_TRUE(error.IsError());
  std::size_t lostFolders = 0;
  std::size_t set = 0;
  for (const CTimestampOutcome& o : outcomes) {
    if (o.path == spill) {
      EXPECT_NE(o.error, 0);
      EXPECT_NE(o.reason.find("not read back from " + spill), std::string::npos) << o.reason;
      lostFolders += o.folders;
    } else {
      EXPECT_EQ(o.error, 0) << o.reason;
      ++set;
    }
  }
  // The first two added went out first, as one run: neither gets its time.
  EXPECT_EQ(lostFolders, 2u);
  EXPECT_EQ(set, folders.size() - 2);
  EXPECT_NE(mtimeOf(folders[0]), 1400000000);
  EXPECT_NE(mtimeOf(folders[1]), 1400000010);
  EXPECT_EQ(mtimeOf(folders[2]), 1400000020);
  EXPECT_NE(::access(spill.c_str(), F_OK), 0);
}

TEST_F(HeldFolderTimesTest, WithoutRoomForTheFileEveryFolderStaysHeld) {
  CRestoreTimestampHandler handler(0, 1, nullptr, nullptr);
  handler.SetSpill(env.path("missing"), 2);
  addAll(handler);
  EXPECT_TRUE(handler.SpillPath().empty());
  EXPECT_EQ(handler.HeldInMemory(), folders.size());
  EXPECT_FALSE(handler.Apply().IsError());
  EXPECT_EQ(handler.TakeOutcomes().size(), folders.size());
  for (std::size_t i = 0; i < folders.size(); ++i) {
    EXPECT_EQ(mtimeOf(folders[i]), 1400000000 + 10 * static_cast<long long>(i)) << folders[i];
  }
}

}  // namespace
