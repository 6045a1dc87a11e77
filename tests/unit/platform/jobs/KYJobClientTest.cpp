/*
 * Drives the job clients through their public calls and then reads back what those calls left in
 * the in-memory journal and in the journal file. A client has to be initialised with a job id
 * before it reports anything; arguments streamed into it wait for the next reporting call, which
 * uses them up. Progress and XML blobs are kept per job rather than per client, so a second client
 * or a static call can read them. Faults registered by method name make a chosen call return 0,
 * the same value a refused call gives.
 */
#include "KyTestEnv.h"
#include "events/KyJournal.h"
#include "jobs/JobManager.h"
#include "jobs/KYJobClient.h"
#include "jobs/KYJobCtrlClient.h"
#include "jobs/KyJobFaults.h"

namespace {

class KYJobClientTest : public KyTestEnvTest {
 protected:
  KYRstJobClient client;  // the restore job client under test
};

TEST_F(KYJobClientTest, PendingCausesCarryTheirArgumentsIntoBothJournals) {
  ASSERT_EQ(1, client.init("jobctl", 4711, 4, false, nullptr));
  client << "/src/path"
         << "hostA";
  // This call takes both queued texts with it. The next one therefore starts from an empty list
  // and carries just the 13.
  EXPECT_EQ(1, client.setPendingCause(0x17000046, nullptr, false, 300, 0, 0, 0, false, 0, 0, 0, 0));
  client << 13;
  EXPECT_EQ(1, client.setPendingCauseAndEvent(0x170000B5, 9));

  const std::vector<KyJournalRecord> causes =
      KyJournal::recordsOf(KY_JOURNAL_JOBS, "setPendingCause");
  ASSERT_EQ(1u, causes.size());
  EXPECT_EQ(0x17000046u, causes[0].id);
  EXPECT_EQ(4711u, causes[0].jobId);
  EXPECT_EQ(300, causes[0].number("messageType"));
  const std::vector<KyEventArgument> texts = {kyTextArgument("/src/path"), kyTextArgument("hostA")};
  EXPECT_EQ(texts, causes[0].args);

  // The combined call is checked in two places: one record under its own name among the jobs and
  // one among the events, both tied to job 4711.
  const std::vector<KyJournalRecord> both =
      KyJournal::recordsOf(KY_JOURNAL_JOBS, "setPendingCauseAndEvent");
  ASSERT_EQ(1u, both.size());
  EXPECT_EQ(9, both[0].number("eventLevel"));
  const std::vector<KyJournalRecord> events = KyJournal::records(KY_JOURNAL_EVENTS);
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(0x170000B5u, events[0].id);
  EXPECT_EQ(4711u, events[0].jobId);
  EXPECT_EQ(std::vector<KyEventArgument>{kyIntArgument(13)}, events[0].args);

  const std::vector<std::string> lines = KyTestEnv::readLines(env.jobJournalPath());
  ASSERT_EQ(3u, lines.size());  // init, the two causes
  // The file line holds the id in both forms: 0x17000046 is 385876038 in decimal.
  EXPECT_NE(std::string::npos, lines[1].find("\"call\":\"setPendingCause\",\"jobId\":4711,"
                                             "\"id\":385876038,\"idHex\":\"0x17000046\""));
  EXPECT_NE(std::string::npos, lines[1].find("{\"kind\":11,\"text\":\"hostA\"}"));
}

TEST_F(KYJobClientTest, NothingIsReportedBeforeInitOrWhenInitIsMadeToFail) {
  client << "dropped";
  EXPECT_EQ(0, client.setPendingCause(0x1700000A));
  EXPECT_EQ(0, client.addJobProgress(20));
  EXPECT_TRUE(client.arguments().empty());  // a refused call does not leave them for the next

  // With a count of 1 the fault is used up by the next init, so the refusal after it comes from
  // the job id 0 alone.
  KyJobFaults::fail("KYRstJobClient::init", 1);
  EXPECT_EQ(0, client.init("jobctl", 4711));
  EXPECT_FALSE(client.isInitialized());
  EXPECT_EQ(0, client.init("jobctl", 0));  // no job id
  EXPECT_TRUE(KyJournal::records().empty());
  EXPECT_EQ(1, client.init("jobctl", 4711));  // the fault was for one call only
  // Without a count the fault stays active, which is why two calls in a row fail.
  KyJobFaults::fail("KYJobClient::setPendingCause");
  EXPECT_EQ(0, client.setPendingCause(0x1700000A));
  EXPECT_EQ(0, client.setPendingCause(0x1700000A));
  EXPECT_TRUE(KyJournal::recordsOf(KY_JOURNAL_JOBS, "setPendingCause").empty());
}

TEST_F(KYJobClientTest, ProgressAddsUpToOneHundredAndCompleteIsRecorded) {
  ASSERT_EQ(1, client.init("jobctl", 12));
  EXPECT_EQ(1, client.addJobProgress(20));
  // 20 + 90 would be 110; the sum is capped at 100 and the call still succeeds.
  EXPECT_EQ(1, client.addJobProgress(90));
  EXPECT_EQ(100, KYJobClient::getJobProgress(12));
  // Out-of-range values are refused, not clamped, and leave the progress as it was. An update
  // within range sets the value outright and may lower it, here from 100 to 40.
  EXPECT_EQ(0, client.addJobProgress(-1));
  EXPECT_EQ(0, client.updateJobProgress(101));
  EXPECT_EQ(1, client.updateJobProgress(40));
  EXPECT_EQ(40, KYJobClient::getJobProgress(12));
  EXPECT_EQ(1, client.complete(KY_JOB_STATUS_PARTIAL, 1, 0));

  const std::vector<KyJournalRecord> adds = KyJournal::recordsOf(KY_JOURNAL_JOBS, "addJobProgress");
  // The refused add of -1 leaves no record, so the second entry is the capped one.
  ASSERT_EQ(2u, adds.size());
  EXPECT_EQ(100, adds[1].number("progress"));
  const std::vector<KyJournalRecord> done = KyJournal::recordsOf(KY_JOURNAL_JOBS, "complete");
  ASSERT_EQ(1u, done.size());
  EXPECT_EQ(3, done[0].number("status"));
  EXPECT_EQ(1, done[0].number("statusFor"));
}

TEST_F(KYJobClientTest, XmlBlobsRoundTripBetweenClientsOfTheSameJob) {
  KYBkpJobClient backup;
  ASSERT_EQ(1, backup.init("central", 77, 1, 4, false, nullptr));
  std::string blob;
  EXPECT_EQ(0, backup.getXmlBlob(blob, 2));
  EXPECT_TRUE(blob.empty());

  ASSERT_EQ(1, client.init("central", 88));
  // The client was initialised for job 88, so without this switch the blob would not be stored for
  // job 77, where the backup client looks.
  client.setJobID(77);
  ASSERT_EQ(1, client.setXmlBlob("<BkpJobDetails a=\"1\"/>", 0));
  backup.setJobID(77);
  ASSERT_EQ(1, backup.getXmlBlob(blob, 2));
  EXPECT_EQ("<BkpJobDetails a=\"1\"/>", blob);
  EXPECT_EQ(1, client.updateInfo(false, nullptr));
  EXPECT_EQ(1, JobManager::RegisterSubsystem());
  EXPECT_TRUE(JobManager::IsSubsystemRegistered());
}

TEST_F(KYJobClientTest, JobControlRegistersAndFinishes) {
  KYJobCtrlClient control(0);
  EXPECT_EQ(0, control.finishedWorkWithoutExit(120000));
  ASSERT_EQ(1, control.Init2(4711, "jobctl", 4, 4, nullptr, nullptr));
  EXPECT_EQ(4711u, control.GetJobID());
  EXPECT_EQ(1, control.finishedWorkWithoutExit(120000));
  const std::vector<KyJournalRecord> finished =
      KyJournal::recordsOf(KY_JOURNAL_JOBS, "finishedWorkWithoutExit");
  // The call made before Init2 returned 0 and was not journaled; one record remains from the two
  // calls.
  ASSERT_EQ(1u, finished.size());
  EXPECT_EQ(120000, finished[0].number("timeoutMs"));
  KyJobFaults::fail("KYJobCtrlClient::Init2");
  KYJobCtrlClient other(0);
  EXPECT_EQ(0, other.Init2(4712, "jobctl", 7, 4, nullptr, nullptr));
}

}  // namespace
