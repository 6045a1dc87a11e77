// The whole life of a session as a host drives it, and the two ends finalisation tells apart.
#include <string>
#include <vector>

#include "InitFixture.h"
#include "jobs/KYJobClient.h"
#include "log/LogWriter.h"

using InitLifeTest = InitFixture;

// Drives one session through initialise, receive loop, partial-success report and finalise, and
// checks after each stage what reached the controller and the job journal. The stages build on one
// another, so the preconditions use ASSERT and stop the test.
TEST_F(InitLifeTest, FullLifeRegistersTheJobRepliesSuccessAndFinishesWorkLast) {
  writeJobFile();
  session.reset(new FclRestore());
  ASSERT_EQ(initialize(initData()), 1);

  // Initialisation answered the controller, registered the job and left the process thread
  // waiting for messages.
  ASSERT_TRUE(controller->waitForType(FSR_MSG_SUCCESS, 5000));
  // Comparing the whole list, not just one type, also catches an extra or repeated message.
  EXPECT_EQ(controller->types(), std::vector<unsigned long>{FSR_MSG_SUCCESS});
  ASSERT_NE(session->m_processThread, nullptr);
  EXPECT_TRUE(session->m_processThread->isRunning());
  EXPECT_EQ(session->getJobID(), kJobId);
  EXPECT_EQ(session->m_jobClientReady.load(), 1);
  EXPECT_STREQ(session->m_jobFailureReason, "");
  ASSERT_NE(session->m_archive, nullptr);
  ASSERT_NE(session->m_stats, nullptr);
  ASSERT_NE(session->m_restoreItem, nullptr);
  EXPECT_STREQ(session->m_restoreItem->name, "");
  EXPECT_EQ(session->m_keepAliveInterval, 1800);
  EXPECT_EQ(session->GetMinHoleSize(), -1);

  const auto registered = jobCalls("Init2");
  // The size must be asserted before registered[0] is read, and it also shows that the job is
  // registered exactly once.
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].jobId, static_cast<unsigned long long>(kJobId));
  EXPECT_EQ(registered[0].number("controlFlags"), 4);
  EXPECT_EQ(registered[0].number("platformType"), 4);
  EXPECT_EQ(registered[0].text("text"), "jobctrl-text");
  ASSERT_EQ(jobCalls("init").size(), 1u);
  EXPECT_EQ(jobCalls("init")[0].text("client"), "restore");

  // The restore ends the receive loop; an item along the way succeeded only in part.
  ASSERT_TRUE(runReceiveLoopUntilEnd({FSR_MSG_RESTORE_END}));
  // The restore end stops the process thread as well as the receive loop, so nothing is still
  // processing messages when the session is finalised.
  EXPECT_FALSE(session->m_processThread->isRunning());
  session->reportPartialSuccess();

  session->finalize();
  ASSERT_TRUE(controller->waitForType(FSR_MSG_RESTORE_END, 5000));
  // The partial success goes to the job manager only: the controller's list grows by the restore
  // end and nothing else.
  EXPECT_EQ(controller->types(),
            (std::vector<unsigned long>{FSR_MSG_SUCCESS, FSR_MSG_RESTORE_END}));
  EXPECT_TRUE(LogCapture::contains("Restore successful - sending FSR_MSG_RESTORE_END"));

  const auto jobs = KyJournal::records(KY_JOURNAL_JOBS);
  // Init2, init, complete and finishedWorkWithoutExit make four; the lower bound leaves room for
  // other calls between the first and the last.
  ASSERT_GE(jobs.size(), 4u);
  EXPECT_EQ(jobs.front().call, "Init2");
  const auto completes = jobCalls("complete");
  ASSERT_EQ(completes.size(), 1u);
  EXPECT_EQ(completes[0].number("status"), KY_JOB_STATUS_PARTIAL);
  EXPECT_EQ(completes[0].number("statusFor"), 1);
  EXPECT_EQ(completes[0].id, 0u);
  EXPECT_EQ(jobs.back().call, "finishedWorkWithoutExit");
  EXPECT_EQ(jobs.back().number("timeoutMs"), 120000);
  // The partial status has to be recorded before the work is declared finished.
  EXPECT_LT(completes[0].seq, jobs.back().seq);
  // The journal file on disk holds the same, the last line being the end of the work.
  const auto lines = KyTestEnv::readLines(env.jobJournalPath());
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("\"call\":\"finishedWorkWithoutExit\""), std::string::npos);

  session.reset();  // the destructor frees everything after a whole life
}

// Runs a whole session per case and changes only the flags that finalisation reads. A failed job
// or a stop each suppress the restore end, while the override outweighs both: the last case has
// all three set and still sends it.
TEST_F(InitLifeTest, OnlyASuccessfulEndSendsRestoreEndToTheController) {
  struct Case {
    const char* name;
    int jobFailed;
    int stopReceived;
    int successOverride;
    bool restoreEndSent;  // FSR_MSG_RESTORE_END reaches the controller
  };
  const Case cases[] = {
      {"success", 0, 0, 0, true},
      {"failed job", 1, 0, 0, false},
      {"stop received", 0, 1, 0, false},
      {"failed but overridden", 1, 1, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework runs SetUp() once per test, not once per case. The count at the end of the
    // pass is compared with 0 or 1 without a baseline, so each pass needs a controller that has
    // received nothing yet.
    SetUp();
    KyJournal::clear();
    // Log checks search everything captured, so a "Restore failed" left by an earlier case would
    // satisfy a later one.
    LogCapture::clear();
    writeJobFile();
    session.reset(new FclRestore());
    session->m_successOverride = c.successOverride;
    ASSERT_EQ(initialize(initData()), 1);
    ASSERT_TRUE(runReceiveLoopUntilEnd({FSR_MSG_RESTORE_END}));
    // Set after initialisation and the receive loop have succeeded, so that the two flags bear on
    // finalisation alone.
    session->m_jobFailed = c.jobFailed;
    session->m_stopReceived = c.stopReceived;
    session->finalize();

    if (c.restoreEndSent) {
      EXPECT_TRUE(controller->waitForType(FSR_MSG_RESTORE_END, 5000));
    } else {
      EXPECT_TRUE(LogCapture::contains("Restore failed"));
    }
    EXPECT_EQ(controller->countOf(FSR_MSG_RESTORE_END), c.restoreEndSent ? 1u : 0u);
    // The work is finished whatever the outcome.
    const auto jobs = KyJournal::records(KY_JOURNAL_JOBS);
    ASSERT_FALSE(jobs.empty());
    EXPECT_EQ(jobs.back().call, "finishedWorkWithoutExit");
    // Ends this session before the next pass calls SetUp(); otherwise it would live on until the
    // reset that creates its successor.
    session.reset();
  }
}

// Here the stop flag is raised by a real message, not set by hand as in the table above.
TEST_F(InitLifeTest, AStopFromTheControllerEndsTheRestoreWithoutRestoreEnd) {
  writeJobFile();
  session.reset(new FclRestore());
  ASSERT_EQ(initialize(initData()), 1);
  // The stop winds the session down through the restore end it is followed by.
  ASSERT_TRUE(runReceiveLoopUntilEnd({FSR_MSG_STOP, FSR_MSG_RESTORE_END}));
  EXPECT_EQ(session->m_stopReceived.load(), 1);
  session->finalize();
  EXPECT_TRUE(LogCapture::contains("[0] [1] [0]"));
  EXPECT_TRUE(LogCapture::contains("Restore failed"));
  EXPECT_EQ(controller->countOf(FSR_MSG_RESTORE_END), 0u);
  EXPECT_EQ(KyJournal::records(KY_JOURNAL_JOBS).back().call, "finishedWorkWithoutExit");
}

// Each case reports a partial success between the receive loop and finalisation, then looks for
// either one complete call or the logged reason for its absence. Type 17 is reported by default;
// the same type with the setting "1" or the distributed option is not.
TEST_F(InitLifeTest, PartialSuccessIsReportedByApplicationType) {
  struct Case {
    const char* name;
    unsigned long appType;
    const char* skipSetting;  // "nSkipJMPartialSuccess", or null
    const char* reserved;     // reserved option string, or null
    bool reported;            // complete(3, 1, 0) reaches the job manager
    const char* line;         // what is logged instead, or null
  };
  const Case cases[] = {
      {"file system", 17, nullptr, nullptr, true, nullptr},
      {"database 22", 22, nullptr, nullptr, false, "PARTIAL SUCCESS encountered for DB restores."},
      {"database 135", 135, nullptr, nullptr, false,
       "PARTIAL SUCCESS encountered for DB restores."},
      {"skip setting", 17, "1", nullptr, false, "Skip PARTIAL SUCCESS message to JM"},
      {"skip setting zero", 17, "0", nullptr, true, nullptr},
      {"distributed", 17, nullptr, "DistributedRestore=1", false,
       "Skip PARTIAL SUCCESS message to JM for Distributed Restore"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    KyJournal::clear();
    LogCapture::clear();
    // The setting's value counts, not its presence: "1" suppresses the report, "0" still lets it
    // through.
    if (c.skipSetting) env.setSetting("Pranix", "nSkipJMPartialSuccess", c.skipSetting);
    writeJobFile();
    session.reset(new FclRestore());
    ASSERT_EQ(initialize(initData(c.appType, c.reserved)), 1);
    ASSERT_TRUE(runReceiveLoopUntilEnd({FSR_MSG_RESTORE_END}));
    session->reportPartialSuccess();
    session->finalize();

    const auto completes = jobCalls("complete");
    // Stops the case on a wrong count, so completes[0] below is read only when it exists.
    ASSERT_EQ(completes.size(), c.reported ? 1u : 0u);
    if (c.reported) {
      EXPECT_EQ(completes[0].number("status"), KY_JOB_STATUS_PARTIAL);
    }
    if (c.line) {
      EXPECT_TRUE(LogCapture::contains(c.line));
    }
    // Partial or not, the end is a success for the controller.
    EXPECT_TRUE(controller->waitForType(FSR_MSG_RESTORE_END, 5000));
    session.reset();
  }
}

// Raises both flags by hand after the receive loop and lets finalisation turn them into pending
// causes. Both give a cause, but only the stubs also raise an event.
TEST_F(InitLifeTest, PendingCausesKeptForTheEndAreSetOnceAndCleared) {
  writeJobFile();
  session.reset(new FclRestore());
  ASSERT_EQ(initialize(initData(29)), 1);
  ASSERT_TRUE(runReceiveLoopUntilEnd({FSR_MSG_RESTORE_END}));
  session->m_aclsNotRestorable = true;
  session->m_stubsNotRestored = true;
  // No set-parameters message was sent, so this relies on initialisation having created
  // m_setParams. The bit is or-ed in to keep options already there.
  session->m_setParams->options |= 0x8;
  // A heap copy, because m_setParams keeps the bare pointer and a string literal could not be
  // freed.
  session->m_setParams->destination = strdup("/restore/here");
  session->finalize();

  const auto causes = jobCalls("setPendingCause");
  ASSERT_EQ(causes.size(), 2u);
  // The order is fixed: the ACL cause comes first, then the one for the stubs, whose id the event
  // below shares.
  EXPECT_EQ(causes[0].id, 0x1700005Fu);
  EXPECT_EQ(causes[1].id, 0x17000072u);
  // Finalisation clears each flag once its cause is set, so the same cause is not pending a second
  // time.
  EXPECT_FALSE(session->m_aclsNotRestorable);
  EXPECT_FALSE(session->m_stubsNotRestored);
  const auto raised = events();
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].id, 0x17000072u);
  EXPECT_EQ(raised[0].severity, "major");
  // The event's single argument is the destination set above, which the log line repeats.
  ASSERT_EQ(raised[0].args.size(), 1u);
  EXPECT_EQ(raised[0].args[0].asText(), "/restore/here");
  EXPECT_TRUE(LogCapture::contains(" Stubs were not restored to mount point(s) /restore/here. "));
}
