// The results file and the restore end by application type and mode: begin and end lines, the
// partial-restore file with the statistics' figures, the end sent to the storage side, and the
// job's restore options that reach stand-ins answering "not available".
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ParamsFixture.h"
#include "appsvc/KyPluginLoader.h"

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

using RestoreEndTest = ParamsFixture;

TEST_F(RestoreEndTest, ResultsFileAndEndByApplicationTypeAndMode) {
  const std::string pid = std::to_string(getpid());
  struct Case {
    const char* name;
    unsigned long appType;
    bool distributed;
    unsigned long long options;
    std::vector<std::string> lines;  // the results file at the end
    bool partialFile;                // "PartialRestore.txt" written
    bool storageEnd;                 // FSR_MSG_RESTORE_END sent to the storage side
  };
  const Case cases[] = {
      {"file system",
       29,
       false,
       0x8 | 0x20,
       {"BeginIndexedRestore pid:" + pid, "EndIndexedRestore pid:" + pid},
       false,
       true},
      {"by job",
       22,
       false,
       0x8 | 0x20,
       {"BeginIndexedRestore pid:" + pid, "EndRestoreByJob pid:" + pid + " MediaGrpId"},
       true,
       true},
      {"by job, distributed",
       37,
       true,
       0x8 | 0x20,
       {"BeginIndexedRestore pid:" + pid, "EndDistributedRestore pid:" + pid},
       true,
       true},
      {"distributed",
       45,
       true,
       0x8 | 0x20,
       {"BeginDistributedRestore pid:" + pid, "EndDistributedRestore pid:" + pid},
       false,
       true},
      {"no indexed results", 29, false, 0x8, {"BeginIndexedRestore pid:" + pid}, false, true},
      {"by job without indexed results",
       37,
       false,
       0x8,
       {"BeginIndexedRestore pid:" + pid},
       true,
       true},
      {"application type 11",
       11,
       false,
       0x8 | 0x20,
       {"BeginIndexedRestore pid:" + pid, "EndIndexedRestore pid:" + pid},
       false,
       false},
  };
  long long job = 800;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::clear();
    env.writeJobFile(++job, {{"xmlOptions", jobXml()}});
    FclRestore& s = makeSession(job, c.appType);
    s.m_internal->SetDistributedRestore(c.distributed);
    const size_t endsBefore = storage->countOf(FSR_MSG_RESTORE_END);

    const std::string out = env.path("out");
    FSRSetParams p = params(out.c_str(), c.options, 1);
    ASSERT_TRUE(s.OnMsgSetParams(&p));
    FSRSrcPath source = srcPath(0, "/data");
    ASSERT_TRUE(s.OnMsgSrcPath(&source));
    s.m_stats->bytesSucceeded(4096);
    s.m_stats->bytesCompressedSucceeded(1000);
    s.m_stats->fileSucceeded();
    s.m_stats->fileSucceeded();
    s.m_stats->fileFailed();
    // Storage-side messages go out on the connection itself only while the archive reader is in
    // use; without a wrapper the session sends them there directly, so the peer sees them.
    delete s.m_archive;
    s.m_archive = nullptr;
    EXPECT_TRUE(s.OnMsgRestoreEnd());

    EXPECT_EQ(KyTestEnv::readLines(resultsDir(job) + "/restore.out"), c.lines);
    // The end line closes a raw results file.
    if (c.options & 0x20) {
      EXPECT_EQ(s.m_rawResultsFile, nullptr);
    }
    const std::string partial = env.jobResultsDir() + "/KY_JobResults/" + std::to_string(kOstrel) +
                                "/0/" + std::to_string(job) + "/PartialRestore.txt";
    if (c.partialFile) {
      EXPECT_EQ(KyTestEnv::readFile(partial), "4096 1000 2\n");
    } else {
      EXPECT_FALSE(exists(partial));
    }
    if (c.storageEnd) {
      EXPECT_TRUE(storage->waitForType(FSR_MSG_RESTORE_END, 10000, endsBefore + 1));
    }
    // A distributed restore reports as its total the files it handled.
    EXPECT_TRUE(LogCapture::contains(std::string("File Statistics: Total [") +
                                     (c.distributed ? "3" : "0") +
                                     "], Succeeded [2], Skipped [0] Failed [1]"));
    EXPECT_TRUE(LogCapture::contains("sending FSR_MSG_RESTORE_END to FSRestoreHead"));
    EXPECT_EQ(s.m_receiveTerminate.load(), 1);
    EXPECT_EQ(s.m_processTerminate.load(), 1);
    if (!c.storageEnd) {
      // A message sent behind the end: once it has arrived, an end sent before it would have too.
      const size_t readsBefore = storage->countOf(FSR_MSG_READ_ALL);
      ASSERT_EQ(1, s.sendMsgToRestoreHead(FSR_MSG_READ_ALL));
      ASSERT_TRUE(storage->waitForType(FSR_MSG_READ_ALL, 10000, readsBefore + 1));
      EXPECT_EQ(storage->countOf(FSR_MSG_RESTORE_END), endsBefore);
    }
    session.reset();
    if (!c.storageEnd) {
      // Everything the storage side got for this case came before the end.
      EXPECT_FALSE(storage->waitForType(FSR_MSG_RESTORE_END, 200, endsBefore + 1));
    }
  }
}

TEST_F(RestoreEndTest, NothingRestoredAndSomethingFailedSetsTheCauseForFileSystemTypes) {
  struct Case {
    unsigned long appType;
    int succeeded;
    bool cause;
  };
  const Case cases[] = {{64, 0, true}, {64, 1, false}, {45, 0, false}};
  long long job = 850;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.appType * 10 + c.succeeded);
    env.writeJobFile(++job, {{"xmlOptions", jobXml()}});
    FclRestore& s = makeSession(job, c.appType);
    const size_t before = journal("setPendingCause").size();
    for (int i = 0; i < c.succeeded; ++i) s.m_stats->fileSucceeded();
    for (int i = 0; i < 3; ++i) s.m_stats->fileFailed();
    EXPECT_TRUE(s.OnMsgRestoreEnd());
    const std::vector<std::string> causes = journal("setPendingCause");
    ASSERT_EQ(causes.size(), before + (c.cause ? 1 : 0));
    if (c.cause) {
      EXPECT_NE(causes.back().find("\"idHex\":\"0x17000074\""), std::string::npos);
    }
    session.reset();
  }
}

TEST_F(RestoreEndTest, RestoreOptionsReachTheirStandInsAndTakeTheFailurePaths) {
  // Share mount options carry credentials: only their masked form is logged.
  env.writeJobFile(901, {{"xmlOptions", jobXml()},
                         {"0x40C24F9B", "vers=3.0,username=bob,password=s3cret,sec=ntlmssp"}});
  {
    FclRestore& s = makeSession(901);
    FSRSetParams p = params("/r", 0x8, 1);
    EXPECT_TRUE(s.OnMsgSetParams(&p));
    EXPECT_TRUE(
        LogCapture::contains("MountOptions=[vers=3.0,username=****,password=****,sec=ntlmssp]"));
    for (const KyLogLine& line : LogCapture::lines()) {
      EXPECT_EQ(line.text.find("s3cret"), std::string::npos) << line.text;
    }
    EXPECT_EQ(s.m_internal->GetAutoMountOptions(),
              "vers=3.0,username=bob,password=s3cret,sec=ntlmssp");
    session.reset();
  }
  // The restore-to-VM plug-in is not installed beside the library: the handler ends with a log
  // line only, without a reason, a cause or a stop.
  env.writeJobFile(902, {{"xmlOptions", jobXml({{TMMsg::RestoreOptions::kRestoreToVM, 1},
                                                {TMMsg::RestoreOptions::kDestAppType, 106}})}});
  {
    LogCapture::clear();
    FclRestore& s = makeSession(902);
    FSRSetParams p = params("/r", 0x8, 1);
    EXPECT_FALSE(s.OnMsgSetParams(&p));
    EXPECT_TRUE(LogCapture::contains("libKYVSAgentless.so is not installed."));
    // It was looked for beside the restore library, not beside the program or on the search path.
    const std::string libraryDir = kyDirectoryOfObject(reinterpret_cast<const void*>(&myStrdup));
    ASSERT_FALSE(libraryDir.empty());
    EXPECT_TRUE(LogCapture::contains("Plug-in directory [" + libraryDir + "]: " + libraryDir +
                                     "/libKYVSAgentless.so"));
    EXPECT_EQ(s.m_internal->getDestAppType(), 106u);
    EXPECT_STREQ(s.m_jobFailureReason, "");
    EXPECT_EQ(s.m_jobFailed.load(), 0);
    EXPECT_FALSE(s.IsStopMsgSent());
    // The sparse setting is not reached.
    EXPECT_EQ(s.m_setParams->options, 0x8u);
    session.reset();
  }
  // A Solr cloud restore without a Solr service fails the job.
  env.writeJobFile(903, {{"xmlOptions", jobXml()}});
  {
    LogCapture::clear();
    FclRestore& s = makeSession(903);
    s.m_internal->SetSolrCloudRestore(true);
    s.m_internal->SetSolrCloudClientID(0x123456789ull);
    FSRSetParams p = params("/r", 0x8, 1);
    EXPECT_FALSE(s.OnMsgSetParams(&p));
    EXPECT_TRUE(LogCapture::contains("Solr DB clientID = [4886718345]"));
    EXPECT_TRUE(LogCapture::contains(
        "Failed to initialize solr db restore, Error [Failed to create Solr cloud DB object]"));
    EXPECT_TRUE(s.IsStopMsgSent());
    EXPECT_EQ(s.m_jobFailed.load(), 1);
    session.reset();
  }
  // A single-node Solr restore takes the host's destination client id, a 64-bit number checked
  // whole; without a Solr service the job fails either way.
  struct SolrCase {
    const char* id;
    const char* error;
  };
  const SolrCase solrCases[] = {
      {"18446744073709551615",
       "Solr DB clientID = [18446744073709551615]"},  // the largest id is taken whole
      {"18446744073709551616", "Invalid destination client id [18446744073709551616]"},
      {"-1", "Invalid destination client id [-1]"},
      {"12abc", "Invalid destination client id [12abc]"},
  };
  long long solrJob = 910;
  for (const SolrCase& c : solrCases) {
    SCOPED_TRACE(c.id);
    LogCapture::clear();
    env.writeJobFile(++solrJob, {{"xmlOptions", jobXml()}});
    FclRestore& s = makeSession(solrJob);
    std::string id = c.id;
    s.m_destClientId = &id[0];
    s.m_internal->SetSolrDBRestore(true);
    FSRSetParams p = params("/r", 0x8, 1);
    EXPECT_FALSE(s.OnMsgSetParams(&p));
    EXPECT_TRUE(LogCapture::contains(c.error));
    EXPECT_TRUE(LogCapture::contains("Failed to initialize solr db restore"));
    EXPECT_EQ(s.m_jobFailed.load(), 1);
    s.m_destClientId = nullptr;
    session.reset();
  }

  // Job options that cannot be read end the handler before the sparse setting.
  env.setSetting("FileSystemAgent", "isRestoreAsSparseFile", "y");
  env.writeJobFile(904, {{"120013", "1"}});
  {
    FclRestore& s = makeSession(904);
    FSRSetParams p = params("/r", 0x8, 1);
    EXPECT_FALSE(s.OnMsgSetParams(&p));
    EXPECT_EQ(s.m_setParams->options, 0x8u);
    EXPECT_EQ(s.m_jobFailed.load(), 0);
    session.reset();
  }
}
