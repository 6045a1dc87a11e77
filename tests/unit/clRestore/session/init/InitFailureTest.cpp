// How initialisation fails: each exit's event, pending cause, job-failure reason and reply, and
// the settings it reads on the way.
#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "InitFixture.h"
#include "foundation/CZuError.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/KyThread.h"
#include "jobs/KyJobFaults.h"
#include "log/LogWriter.h"
#include "options/EvTask.h"
#include "options/KyJobFile.h"

using InitFailureTest = InitFixture;

namespace {

// These texts are compared character for character with m_jobFailureReason, so a change of wording
// in the session must be repeated here. Both rows with a bad first message share this one.
const char kWrongParameters[] =
    "Restore: Wrong parameters for the job. Possible mismatched version of Bravane or corrupted "
    "install.";
const char kNoAgentDirectory[] =
    "Restore: Error obtaining filesystem agent directory. Possible corrupted install. Check TCP/IP "
    "network settings.";
const char kJobClientFailure[] =
    "Restore: Job Client initialization failure. Possible causes: Service down on Client and/or "
    "Divuzizi, lost network connectivity to Divuzizi, out of process memory or handles or "
    "corrupted install.";

// What the controller sends first.
enum class First { kInitData, kStop, kOtherType, kMalformed };

// Turns each argument into text, so numeric and string arguments can be compared with one plain
// list of strings in a table row.
std::vector<std::string> argTexts(const KyJournalRecord& record) {
  std::vector<std::string> out;
  for (const auto& a : record.args) out.push_back(a.asText());
  return out;
}

}  // namespace

// Each row arranges its fault, queues the controller's first message on the socket and then calls
// initialize. The reply, reason, log, event and pending cause are checked afterwards from the
// controller's end, the session and the journals. Rows share the process, the fixture and its
// environment, so whatever a row changes has to be undone before the next one.
TEST_F(InitFailureTest, EachFailureGivesItsEventCauseReasonAndReply) {
  struct Case {
    const char* name;
    std::function<void(InitFailureTest&)> arrange;  // before initialize
    First first;
    int result;            // initialize's answer
    unsigned int event;    // event id, 0 for none
    const char* severity;  // of the event
    // Empty means the arguments of the event go unchecked, as in the job-results row; {""} is
    // different and demands exactly one empty argument. A row with a pending cause must fill this
    // in, because the cause is compared with the same list unconditionally.
    std::vector<std::string> eventArgs;
    unsigned int cause;  // pending cause, 0 for none
    const char* reason;  // job-failure reason
    const char* logged;  // a line that names the failure
  };
  // The parent of this path is made a regular file on the next line, so the path can neither exist
  // as a directory nor be created as one, whatever rights the test runs with.
  const std::string badResults = env.path("not-a-folder/JobResults");
  env.writeFile(env.path("not-a-folder"), "a file where a folder should be");
  const std::vector<Case> cases = {
      {"first message of another type",
       [](InitFailureTest& t) { t.writeJobFile(); },
       First::kOtherType,
       0,
       0x17000029,
       "critical",
       {std::to_string(FSR_MSG_RESTORE_END), std::to_string(FSR_MSG_INIT_DATA)},
       0,
       kWrongParameters,
       "instead of FSR_MSG_INIT_DATA"},
      {"first message cannot be decoded",
       [](InitFailureTest& t) { t.writeJobFile(); },
       First::kMalformed,
       0,
       0x17000029,
       "critical",
       {"0", std::to_string(FSR_MSG_INIT_DATA)},
       0,
       kWrongParameters,
       "Receive for FSR_MSG_INIT_DATA message failed"},
      {"stop during initialisation",
       [](InitFailureTest& t) { t.writeJobFile(); },
       First::kStop,
       0,
       0,
       "",
       {},
       0,
       "",
       "Restore stops during initializations"},
      {"reserved string fails the init data",
       [](InitFailureTest& t) {
         t.writeJobFile();
         // Given alone, this option ends initialisation with the web folder id logged as 0. The
         // Hadoop test below passes the same option after HadoopInstance=7 and expects success.
         t.reserved = "VallowDriveRestore=1";
       },
       First::kInitData,
       0,
       0,
       "",
       {},
       0,
       "",
       "Vallow sync restore recived 0 as WebFolderID"},
      // A file-system restore asks the task for its restore user first: without a task it
      // cannot tell whether it must impersonate, and fails closed.
      {"no restore task object",
       [](InitFailureTest&) {},
       First::kInitData,
       0,
       0x17000073,
       "major",
       {""},
       0x17000073,
       "Restore: Error impersonating as user. ",
       "Restore task of job 4711 not found"},
      {"no job-results directory",
       [badResults](InitFailureTest& t) {
         t.writeJobFile();
         // This overwrites a setting of the environment that all rows share; the end of the loop
         // body puts the real directory back.
         t.env.setSetting("Base", "dJOBRESULTSDIR", badResults);
       },
       First::kInitData,
       0,
       0x17000036,
       "critical",
       {},
       0,
       kNoAgentDirectory,
       "Could not get the job-results directory of client [kytestclient]"},
      {"restore user that is no account",
       [](InitFailureTest& t) {
         t.writeJobFile();
         // Takes effect only because arrange runs after SetUp, which clears both this flag and
         // uPwd.
         g_impersonated = true;
         uPwd.pw_uid = 0x7ffffff0;
       },
       First::kInitData,
       0,
       0x17000073,
       "major",
       {""},
       0x17000073,
       "Restore: Error impersonating as user. ",
       "Error impersonating as user "},
      {"database restore without a task",
       [](InitFailureTest& t) { t.appType = 22; },
       First::kInitData,
       0,
       0,
       "",
       {},
       0,
       "",
       "Restore task of job 4711 not found"},
      {"synthetic full with an unknown host",
       [](InitFailureTest& t) {
         t.writeJobFile();
         // This row makes its own session because the members below must be set before initialize
         // runs. The loop creates one only when arrange left none.
         t.session.reset(new FclRestore());
         t.session->m_synthFullMode = 1;
         t.session->m_clientHostName = strdup("nosuchhost");
       },
       First::kInitData,
       0,
       0,
       "",
       {},
       0,
       "",
       "Cannot get client name using Host Name nosuchhost"},
      // The restore goes on without pending causes when its job client fails to register.
      {"restore job client fails",
       [](InitFailureTest& t) {
         t.writeJobFile();
         KyJobFaults::fail("KYRstJobClient::init", 1);
       },
       First::kInitData,
       1,
       0,
       "",
       {},
       0,
       kJobClientFailure,
       "Could not initialize job object."},
      // A failed job-control registration is only logged.
      {"job-control client fails",
       [](InitFailureTest& t) {
         t.writeJobFile();
         KyJobFaults::fail("KYJobCtrlClient::Init2", 1);
       },
       First::kInitData,
       1,
       0,
       "",
       {},
       0,
       "",
       "Could not initialize job control object"},
      // The cause is the start's own error, not an errno an earlier call left behind.
      {"process thread cannot start",
       [](InitFailureTest& t) {
         t.writeJobFile();
         // The injected error has to come back as the argument of both the event and the pending
         // cause, in decimal text.
         KyThread::setStartFailureForTest(ENOMEM);
       },
       First::kInitData,
       0,
       0x1700002A,
       "critical",
       {std::to_string(ENOMEM)},
       0x1700002A,
       "Restore: Initialization failed to create a thread. Possible cause: Insufficient system "
       "resources.",
       "while spawning a thread"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives the row a new socket pair and a new controller, so a message left unread or a reply
    // received in the previous row cannot be counted in this one.
    SetUp();
    session.reset();
    appType = 29;
    reserved = nullptr;
    KyJournal::clear();
    LogCapture::clear();
    KyJobFaults::clear();
    // Rows that expect a missing restore task simply don't write the job file, so the one left by
    // an earlier row has to go first.
    std::remove(KyJobFile::pathFor(kJobId).c_str());
    c.arrange(*this);
    if (!session) session.reset(new FclRestore());

    // Built only after arrange, which may have changed appType or reserved for this row.
    const FSRInitData record = initData(appType, reserved);
    switch (c.first) {
      case First::kInitData:
        ASSERT_TRUE(controller->sendRecord(FSR_MSG_INIT_DATA, record));
        break;
      case First::kStop:
        ASSERT_TRUE(controller->sendEmpty(FSR_MSG_STOP));
        break;
      case First::kOtherType:
        ASSERT_TRUE(controller->sendEmpty(FSR_MSG_RESTORE_END));
        break;
      case First::kMalformed: {
        const char garbage[3] = {1, 2, 3};  // far too short for the record
        // The frame carries the right message type but three bytes of body. The expected event
        // still names 0 as the received type, not FSR_MSG_INIT_DATA.
        ASSERT_TRUE(controller->sendFrame(FSR_MSG_INIT_DATA, garbage, sizeof garbage));
        break;
      }
    }
    char text[] = "jobctrl-text";
    EXPECT_EQ(session->initialize(controllerEnd.get(), text, nullptr), c.result);

    const unsigned long reply = c.result ? FSR_MSG_SUCCESS : FSR_MSG_FAILURE;
    EXPECT_TRUE(controller->waitForType(reply, 5000));
    // The whole list is compared, so a second reply, or a success followed by a failure, fails the
    // row. A stop is answered with a failure like the other zero results.
    EXPECT_EQ(controller->types(), std::vector<unsigned long>{reply});
    // A row without a reason expects an empty string, not a null pointer: EXPECT_STREQ treats the
    // two as different.
    EXPECT_STREQ(session->m_jobFailureReason, c.reason);
    EXPECT_TRUE(LogCapture::contains(c.logged)) << c.logged;

    const auto raised = events();
    if (c.event == 0) {
      EXPECT_TRUE(raised.empty());
    } else {
      // Fatal on purpose: with no record, the indexing below would read past the end of the
      // vector.
      ASSERT_EQ(raised.size(), 1u);
      EXPECT_EQ(raised[0].id, c.event);
      EXPECT_EQ(raised[0].severity, c.severity);
      if (!c.eventArgs.empty()) {
        EXPECT_EQ(argTexts(raised[0]), c.eventArgs);
      }
    }
    const auto causes = jobCalls("setPendingCause");
    if (c.cause == 0) {
      EXPECT_TRUE(causes.empty());
    } else {
      ASSERT_EQ(causes.size(), 1u);
      EXPECT_EQ(causes[0].id, c.cause);
      EXPECT_EQ(argTexts(causes[0]), c.eventArgs);
    }
    // Only the impersonation and missing-task rows carry this cause; the thread-start row has a
    // pending cause too, but these flags are not checked for it.
    if (c.cause == 0x17000073) {
      // The fatal path ran: the job is failed and every loop told to end.
      EXPECT_EQ(session->m_jobFailed.load(), 1);
      EXPECT_EQ(session->m_receiveTerminate.load(), 1);
    }
    KyThread::setStartFailureForTest(0);
    // The session was given a raw pointer to controllerEnd, so it is destroyed before the next
    // SetUp replaces that object.
    session.reset();
    g_impersonated = false;
    uPwd = passwd();
    env.setSetting("Base", "dJOBRESULTSDIR", env.jobResultsDir());
  }
}

// Positive values are rounded up to a multiple of 1024: 1025 gives 2048, while 1024 stays as it
// is. An empty value counts as absent and gives -1, a negative one passes through unrounded, and
// text that is no number gives 1024. A value too large for an int ends at 2147482624, which is
// 2^31 - 1024, the largest multiple that fits.
TEST_F(InitFailureTest, MinimumHoleSizeIsAWholeNumberOfKilobytes) {
  struct Case {
    const char* value;  // "OptimizeRunLengths", null for absent
    int holeSize;
  };
  const Case cases[] = {
      {nullptr, -1},  {"", -1},   {"1", 1024},   {"1024", 1024},
      {"1025", 2048}, {"-5", -5}, {"abc", 1024}, {"99999999999999", 2147482624},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "absent");
    SetUp();
    session.reset();
    // Nothing removes the setting between rows, and SetUp leaves env alone, so the row for an
    // absent value must stay first in the table.
    if (c.value) env.setSetting("Pranix", "OptimizeRunLengths", c.value);
    writeJobFile();
    ASSERT_EQ(initialize(initData()), 1);
    EXPECT_EQ(session->GetMinHoleSize(), c.holeSize);
    session.reset();
  }
}

TEST_F(InitFailureTest, HadoopRestoreWritesHolesFlatWhateverTheSetting) {
  // On its own this value would give a hole size of 4096, so the -1 below shows that the Hadoop
  // option overrides the setting.
  env.setSetting("Pranix", "OptimizeRunLengths", "4096");
  writeJobFile();
  ASSERT_EQ(initialize(initData(29, "HadoopInstance=7;VallowDriveRestore=1")), 1);
  EXPECT_TRUE(session->IsHadoopRestore());
  EXPECT_EQ(session->GetMinHoleSize(), -1);
}

TEST_F(InitFailureTest, KeepAliveIntervalAndTaskOptionsAreRead) {
  struct Case {
    const char* keepAlive;       // "nKEEPALIVEINTERVAL", null for absent
    // The setting is in minutes: 5 gives 300. Absent or 0 gives the default of 1800. The largest
    // row divides by 60 before multiplying, so the expected value is the greatest multiple of 60
    // that fits and the expression itself doesn't overflow.
    long long interval;          // seconds
    const char* seekTaskOption;  // T7.27, null for absent
    // The inverse of the task option: "1" gives 0 and "0" gives 1. An absent option behaves like
    // "1".
    int failOnSeekFailure;
    const char* deleteFirst;  // job option 0x1438F83A, null for absent
    bool deleteFileBeforeRestore;
  };
  const Case cases[] = {
      {nullptr, 1800, nullptr, 0, nullptr, false},
      {"0", 1800, "1", 0, "1", true},
      {"5", 300, "0", 1, "0", false},
      {"9223372036854775807", 9223372036854775807LL / 60 * 60, nullptr, 0, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keepAlive ? c.keepAlive : "absent");
    SetUp();
    session.reset();
    // As with the hole size, a setting once written stays for later rows, so the absent row comes
    // first.
    if (c.keepAlive) env.setSetting("Kyd", "nKEEPALIVEINTERVAL", c.keepAlive);
    std::vector<std::pair<std::string, std::string>> options;
    if (c.seekTaskOption) options.emplace_back("T7.27", c.seekTaskOption);
    if (c.deleteFirst) options.emplace_back("0x1438F83A", c.deleteFirst);
    writeJobFile(options);
    ASSERT_EQ(initialize(initData()), 1);
    EXPECT_EQ(session->m_keepAliveInterval, c.interval);
    EXPECT_EQ(session->m_failOnSeekFailure, c.failOnSeekFailure);
    EXPECT_EQ(session->IsFileDeleteBeforeRestore(), c.deleteFileBeforeRestore);
    session.reset();
  }
}

TEST_F(InitFailureTest, TheRestoreTaskIsCachedAndRefetchedOnlyForContent) {
  writeJobFile();
  FclRestoreUNIX companion(nullptr);
  // Held to the end of the test, which keeps the first task alive; its address cannot be reused,
  // so the pointer comparisons below are reliable.
  boost::shared_ptr<EvRstTask> first;
  ASSERT_FALSE(companion.getRestoreTaskObject(kJobId, first, false).IsError());
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->getFetchContent());

  boost::shared_ptr<EvRstTask> again;
  ASSERT_FALSE(companion.getRestoreTaskObject(kJobId, again, false).IsError());
  EXPECT_EQ(again.get(), first.get());
  EXPECT_TRUE(LogCapture::contains("Reusing cached EvRstTask with m_bFetchContent=false"));

  // A task fetched without content cannot serve a request for content, so a new object is fetched
  // and takes its place in the cache.
  boost::shared_ptr<EvRstTask> withContent;
  ASSERT_FALSE(companion.getRestoreTaskObject(kJobId, withContent, true).IsError());
  EXPECT_NE(withContent.get(), first.get());
  EXPECT_TRUE(withContent->getFetchContent());

  // The reverse does work: the cached task with content also answers a request that doesn't need
  // it, so no third object appears.
  boost::shared_ptr<EvRstTask> later;
  ASSERT_FALSE(companion.getRestoreTaskObject(kJobId, later, false).IsError());
  EXPECT_EQ(later.get(), withContent.get());

  // A job the job services do not know has no task.
  FclRestoreUNIX other(nullptr);
  // Uses a second companion with nothing cached, and job 4712, for which no job file was written.
  // The pointer must stay empty when the error is returned.
  boost::shared_ptr<EvRstTask> none;
  CZuError missing = other.getRestoreTaskObject(kJobId + 1, none, false);
  ASSERT_TRUE(missing.IsError());
  EXPECT_TRUE(FXErrorUtil::IsWin32(missing, 14));
  EXPECT_FALSE(none);
}
