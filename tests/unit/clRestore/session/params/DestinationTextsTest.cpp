// What set parameters keeps of the destination text, and which options skip which checks.
#include <sys/stat.h>

#include <string>

#include "ParamsFixture.h"

using DestinationTextsTest = ParamsFixture;

TEST_F(DestinationTextsTest, SessionDestinationAndDestinationIdZero) {
  struct Case {
    const char* text;     // destination in the message
    const char* session;  // the session's (and the factory's) destination
    const char* idZero;   // destination path id 0 afterwards
  };
  const Case cases[] = {
      {"  /restore/dir", "/restore/dir", "  /restore/dir"},
      {"D:\\restore", "D:\\restore", "D:/restore"},
      {"", "", ""},
  };
  long long job = 950;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    env.writeJobFile(++job, {{"xmlOptions", jobXml()}});
    FclRestore& s = makeSession(job);
    FSRSetParams p = params(c.text, 0x8, 0);
    EXPECT_TRUE(s.OnMsgSetParams(&p));
    EXPECT_STREQ(s.m_setParams->destination, c.session);
    EXPECT_EQ(s.m_destPathsById[0], c.idZero);
    // No source paths announced: no table.
    EXPECT_EQ(s.m_srcPaths, nullptr);
    session.reset();
  }
}

TEST_F(DestinationTextsTest, OptionsDecideTheOverwriteCheckResultsStoreAndSilo) {
  // A full destination that the job may not overwrite, and a job that asks for the silo test.
  const std::string dest = env.path("full");
  ASSERT_EQ(mkdir(dest.c_str(), 0700), 0);
  env.writeFile(dest + "/old.txt", "old");
  struct Case {
    unsigned long long options;
    bool checked;  // the overwrite check ran (and failed the job)
    bool store;    // a results store was made
    bool silo;     // the silo test ran
  };
  const Case cases[] = {
      {0x8, true, true, true},
      {0x8 | 0x40, true, true, true},
      {0x8 | 0x100, false, false, false},
      {0x8 | 0x200, false, false, false},
      {0x20, false, true, true},
  };
  long long job = 960;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    env.writeJobFile(++job, {{"xmlOptions", jobXml()}, {"120013", "0"}, {"T7.63", "1"}});
    FclRestore& s = makeSession(job);
    FSRSetParams p = params(dest.c_str(), c.options, 1);
    EXPECT_EQ(s.OnMsgSetParams(&p), !c.checked);
    EXPECT_EQ(s.m_jobFailed.load(), c.checked ? 1 : 0);
    if (!c.checked) {
      EXPECT_EQ(s.m_storeResults != nullptr, c.store);
      EXPECT_EQ(s.GetSiloJobFlag(), c.silo);
      const unsigned long long compat =
          0x10 | ((c.options & 0x200) ? 0x2 : 0) | ((c.options & 0x100) ? 0x4 : 0);
      EXPECT_EQ(s.m_archive->storedOptions(), compat);
    }
    session.reset();
  }
}
