// The prevent-overwrite check of set parameters over real directories: when it fails the job,
// when it lets it go on, and how it treats what it cannot read.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ParamsFixture.h"

using PreventOverwriteTest = ParamsFixture;

TEST_F(PreventOverwriteTest, FailsTheJobOnlyForANonEmptyDestinationThatMayNotBeOverwritten) {
  enum Dest { EMPTY, ONE_FILE, MISSING, A_FILE };
  // The restart marker in the job's results folder: none, one this restore made, a link planted
  // at its place, a file of another user.
  enum Marker { NO_MARKER, MARKER, MARKER_LINK, FOREIGN_MARKER };
  struct Case {
    const char* name;
    Dest dest;
    const char* canOverwrite;  // job option 120013, null for none
    bool endpointSync;         // an endpoint sync restore
    Marker restartMarker;      // what the job's results directory holds at the marker's place
    const char* blanks;        // put in front of the destination in the message
    bool fails;
  };
  const Case cases[] = {
      {"empty", EMPTY, "0", false, NO_MARKER, "", false},
      {"one file", ONE_FILE, "0", false, NO_MARKER, "", true},
      {"missing", MISSING, "0", false, NO_MARKER, "", false},
      {"overwrite allowed", ONE_FILE, "1", false, NO_MARKER, "", false},
      {"option not set", ONE_FILE, nullptr, false, NO_MARKER, "", false},
      {"sync restore", ONE_FILE, "0", true, NO_MARKER, "", false},
      {"restart marker", ONE_FILE, "0", false, MARKER, "", false},
      // The destination is checked as the session will use it: without the leading blanks.
      {"leading blanks", ONE_FILE, "0", false, NO_MARKER, "  ", true},
      // What the check cannot read does not let the job overwrite.
      {"option malformed", ONE_FILE, "zero", false, NO_MARKER, "", true},
      {"destination is a file", A_FILE, "0", false, NO_MARKER, "", true},
      // A marker someone else put there does not switch the check off.
      {"planted marker link", ONE_FILE, "0", false, MARKER_LINK, "", true},
      {"marker of another user", ONE_FILE, "0", false, FOREIGN_MARKER, "", true},
  };
  long long job = 700;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::clear();
    ++job;
    const std::string dest = env.path("dest" + std::to_string(job));
    if (c.dest == EMPTY || c.dest == ONE_FILE) {
      ASSERT_EQ(mkdir(dest.c_str(), 0700), 0);
    }
    if (c.dest == ONE_FILE) env.writeFile(dest + "/old.txt", "old");
    if (c.dest == A_FILE) env.writeFile(dest, "a file");
    std::vector<std::pair<std::string, std::string>> options = {{"xmlOptions", jobXml()}};
    if (c.canOverwrite) options.push_back({"120013", c.canOverwrite});
    env.writeJobFile(job, options);
    const std::string marker = resultsDir(job) + "/SkipPreventOverwriteOnRestart";
    if (c.restartMarker == MARKER || c.restartMarker == FOREIGN_MARKER) env.writeFile(marker, "");
    if (c.restartMarker == FOREIGN_MARKER) {
      ASSERT_EQ(chown(marker.c_str(), 4321, 4321), 0);
    }
    if (c.restartMarker == MARKER_LINK) {
      env.writeFile(env.path("elsewhere"), "");
      ASSERT_EQ(symlink(env.path("elsewhere").c_str(), marker.c_str()), 0);
    }

    FclRestore& s = makeSession(job);
    s.m_internal->SetVallowSyncRestore(c.endpointSync);
    const size_t repliesBefore = controller->countOf(FSR_MSG_FATAL_RESTORE_ERROR);
    const std::string text = std::string(c.blanks) + dest;
    FSRSetParams p = params(text.c_str(), 0x8, 1);
    const bool ready = s.OnMsgSetParams(&p);

    EXPECT_EQ(ready, !c.fails);
    EXPECT_EQ(s.m_jobFailed.load(), c.fails ? 1 : 0);
    if (c.fails) {
      ASSERT_TRUE(controller->waitForType(FSR_MSG_FATAL_RESTORE_ERROR, 10000, repliesBefore + 1));
      EXPECT_STREQ(s.m_jobFailureReason, "Restore: Destination directory is not empty.");
      const std::vector<std::string> causes = journal("setPendingCause");
      ASSERT_FALSE(causes.empty());
      EXPECT_NE(causes.back().find("\"idHex\":\"0x17000078\""), std::string::npos);
      EXPECT_NE(causes.back().find("{\"kind\":11,\"text\":\"" + text +
                                   "\"},{\"kind\":11,\"text\":"
                                   "\"destclient\"}"),
                std::string::npos)
          << causes.back();
      EXPECT_TRUE(LogCapture::contains("Fail the restore."));
    } else {
      EXPECT_STREQ(s.m_jobFailureReason, "");
      EXPECT_EQ(controller->countOf(FSR_MSG_FATAL_RESTORE_ERROR), repliesBefore);
    }
    if (c.restartMarker == MARKER) {
      EXPECT_TRUE(LogCapture::contains("PreventOverwrite hook file " + resultsDir(job) +
                                       "/SkipPreventOverwriteOnRestart is present. It is a "
                                       "restart job"));
    }
    // The check never touches what the destination holds.
    if (c.dest == ONE_FILE) {
      EXPECT_EQ(KyTestEnv::readFile(dest + "/old.txt"), "old");
    }
    session.reset();
  }
}

TEST_F(PreventOverwriteTest, SynthFullAndNoResultsRestoresSkipTheCheck) {
  const std::string dest = env.path("full");
  ASSERT_EQ(mkdir(dest.c_str(), 0700), 0);
  env.writeFile(dest + "/old.txt", "old");
  long long job = 760;
  for (unsigned long long options : {0x8ull | 0x100, 0x8ull | 0x200}) {
    SCOPED_TRACE(options);
    env.writeJobFile(++job, {{"xmlOptions", jobXml()}, {"120013", "0"}});
    FclRestore& s = makeSession(job);
    FSRSetParams p = params(dest.c_str(), options, 1);
    EXPECT_TRUE(s.OnMsgSetParams(&p));
    EXPECT_EQ(s.m_jobFailed.load(), 0);
    // Neither has a results store.
    EXPECT_EQ(s.m_storeResults, nullptr);
    session.reset();
  }
}

TEST_F(PreventOverwriteTest, TheRestartMarkerIsMadeOnceAndOnlyForOutOfPlaceRestores) {
  // The marker is made at most once per loaded library: the first session that qualifies makes
  // it, every later one (even of another job) makes none.
  env.writeJobFile(771, {{"xmlOptions", jobXml()}});
  FclRestore& first = makeSession(771);
  FSRSetParams noDest = params("/r", 0x20, 1);
  ASSERT_TRUE(first.OnMsgSetParams(&noDest));
  first.CreateSkipPreventOverwriteOnRestartFile();
  const std::string marker771 = resultsDir(771) + "/SkipPreventOverwriteOnRestart";
  EXPECT_TRUE(KyTestEnv::readFile(marker771).empty());
  struct stat st;
  EXPECT_NE(stat(marker771.c_str(), &st), 0) << "no marker without option 0x8";

  env.writeJobFile(772, {{"xmlOptions", jobXml()}});
  FclRestore& second = makeSession(772);
  const std::string none = env.path("none");
  FSRSetParams p = params(none.c_str(), 0x8, 1);
  ASSERT_TRUE(second.OnMsgSetParams(&p));
  second.CreateSkipPreventOverwriteOnRestartFile();
  const std::string marker772 = resultsDir(772) + "/SkipPreventOverwriteOnRestart";
  EXPECT_EQ(stat(marker772.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);

  env.writeJobFile(773, {{"xmlOptions", jobXml()}});
  FclRestore& third = makeSession(773);
  ASSERT_TRUE(third.OnMsgSetParams(&p));
  third.CreateSkipPreventOverwriteOnRestartFile();
  EXPECT_NE(stat((resultsDir(773) + "/SkipPreventOverwriteOnRestart").c_str(), &st), 0);
}
