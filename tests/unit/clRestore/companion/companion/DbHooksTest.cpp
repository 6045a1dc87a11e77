// Database hooks: the snapshot revert decision and revert, the fetch of a MySQL snapshot
// restore's server files from the job index, and the PostgreSQL log list.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FSRMessageTypes.h"
#include "FSRRecords.h"
#include "FclRestore.h"
#include "FclRestoreItemCodes.h"
#include "FclRestoreUNIX.h"
#include "FsRestoreObjectsFactory.h"
#include "FsRestoreStatistics.h"
#include "KySessionHarness.h"
#include "KyWait.h"
#include "QXFileHeader.h"
#include "appsvc/KYSnapClientAPI.h"
#include "archive/IndexFiles.h"
#include "log/LogWriter.h"
#include "options/KyJobFile.h"

namespace {

constexpr long long kJobId = 812;
constexpr unsigned long kOstrel = 2;
constexpr unsigned long kAppNumber = 55;
const char kRevertOption[] = "0x8E66A87";

// A factory that makes no objects; the hooks read only its options.
class OptionsOnlyFactory : public FsRestoreObjectsFactory {
 public:
  explicit OptionsOnlyFactory(unsigned long options)
      : FsRestoreObjectsFactory(nullptr, 0, const_cast<char*>(""), options) {}
  FsRestoreObject* createRestoreObject(QXFileHeader*, unsigned long) override { return nullptr; }
  int isReboot() const override { return 0; }
};

// A snapshot service of the test: finds the snapshots or not, reverts or not, and records what
// it was asked.
class FakeSnaps : public KYSnapService {
 public:
  FakeSnaps(bool found, bool revertSucceeds) : m_found(found), m_reverts(revertSucceeds) {}
  int getVolumeSnaps(SMVolSnapInfo& info) override {
    asked = info;
    return m_found ? 1 : 0;
  }
  int revertVolumeSnaps(SMVolSnapInfo&) override {
    ++reverts;
    return m_reverts ? 1 : 0;
  }
  SMVolSnapInfo asked;  // the last query
  int reverts = 0;      // revert calls

 private:
  bool m_found;    // snapshots exist
  bool m_reverts;  // the revert succeeds
};

class DbHooksTest : public KyPumpedSessionHarness {
 protected:
  void SetUp() override {
    KyPumpedSessionHarness::SetUp();
    session.reset(new FclRestore());
    ASSERT_EQ(session->setUpForTest(controllerEnd.get(), storageEnd.get(), false), 1);
    connectJobClients(*session, kJobId);
    session->m_initData = new FSRInitData();
    session->m_initData->jobId = kJobId;
    session->m_initData->ostrelNumber = kOstrel;
    session->m_initData->appNumber = kAppNumber;
    session->m_initData->copyPrecedence = 3;
    session->m_initData->numFiles = 17;
    FclRestore::m_ignoreMsgsForRevert = false;
  }
  void TearDown() override {
    KYSnapClientAPI::installService(nullptr);
    FclRestore::m_ignoreMsgsForRevert = false;
  }

  // Every captured log line that contains `needle`.
  static std::vector<std::string> logged(const std::string& needle) {
    std::vector<std::string> out;
    for (const KyLogLine& line : LogCapture::lines()) {
      if (line.text.find(needle) != std::string::npos) out.push_back(line.text);
    }
    return out;
  }
};

TEST_F(DbHooksTest, RevertIsDecidedByTheJobAndDoneThroughTheSnapshotService) {
  enum class Snaps { None, FoundReverts, FoundFails };
  struct Case {
    const char* what;
    unsigned long appType;
    long factoryOptions;       // options of the session's factory, -1: no factory
    const char* revertOption;  // value of the revert option in the job file, null: absent
    Snaps snaps;
    int result;           // expected result
    bool reverted;        // expected out flag
    unsigned long reply;  // expected reply to the controller, 0: none
    bool fatal;           // the job failed through the fatal path
    const char* logLine;  // a line that must be logged
  };
  const Case cases[] = {
      {"not a database type", 33, -1, "1", Snaps::FoundReverts, 0, false, 0, false, "Enter."},
      {"a PostgreSQL log restore never reverts", 125, 0x1000000, "1", Snaps::FoundReverts, 0, false,
       0, false, "PostgreSQL Log Restore job"},
      {"PostgreSQL without a factory counts as a log restore", 125, -1, "1", Snaps::FoundReverts, 0,
       false, 0, false, "PostgreSQL Log Restore job"},
      {"the revert option unreadable: no revert", 104, -1, nullptr, Snaps::FoundReverts, 0, false,
       0, false,
       "Error retrieving option ER_EX_REVERT_RESTORE option. Will assume non-revert restore"},
      {"the revert option off", 104, -1, "0", Snaps::FoundReverts, 0, false, 0, false,
       "revert option is not set taskId = 812"},
      {"reverted", 104, -1, "1", Snaps::FoundReverts, 0, true, FSR_MSG_SUCCESS, false,
       "Attempting revert ..."},
      {"PostgreSQL snapshot reverted", 125, 0, "true", Snaps::FoundReverts, 0, true,
       FSR_MSG_SUCCESS, false, "revert option is set taskId = 812"},
      {"the revert fails", 104, -1, "1", Snaps::FoundFails, -1, false, FSR_MSG_FAILURE, true,
       "Failed to revert snapshot for ArchFile"},
      {"no snapshot", 104, -1, "1", Snaps::None, -1, false, 0, true,
       "The snapshot is not available for revert restore"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    session->m_initData->appType = c.appType;
    if (c.factoryOptions >= 0) {
      session->m_factory = new OptionsOnlyFactory(static_cast<unsigned long>(c.factoryOptions));
    }
    std::vector<std::pair<std::string, std::string>> options;
    if (c.revertOption) options.push_back({kRevertOption, c.revertOption});
    env.writeJobFile(kJobId, options);
    std::shared_ptr<FakeSnaps> snaps;
    if (c.snaps != Snaps::None) {
      snaps = std::make_shared<FakeSnaps>(true, c.snaps == Snaps::FoundReverts);
      KYSnapClientAPI::installService(snaps);
    } else {
      KYSnapClientAPI::installService(nullptr);
    }
    FSROpenArchive record;
    record.ostrelId = kOstrel;
    record.archiveGroup = 9;
    record.archiveFileId = 77;
    LogCapture::clear();
    const std::size_t repliesBefore = controller->messages().size();

    bool reverted = false;
    EXPECT_EQ(session->CheckAndDoRevertForDB(&record, reverted), c.result);
    EXPECT_EQ(reverted, c.reverted);
    EXPECT_FALSE(logged(c.logLine).empty()) << c.logLine;
    EXPECT_EQ(session->m_jobFailed.load(), c.fatal ? 1 : 0);
    EXPECT_EQ(FclRestore::m_ignoreMsgsForRevert.load(), c.reverted);
    if (c.reply != 0) {
      ASSERT_TRUE(controller->waitForType(c.reply, 5000));
    } else {
      EXPECT_EQ(controller->messages().size(), repliesBefore);
    }
    if (c.reverted) {
      EXPECT_EQ(session->m_stats->getNumFilesSucceeded(), 17u);
      EXPECT_EQ(snaps->asked.getArchFileId(), 77u);
      EXPECT_EQ(snaps->asked.getOstrelId(), kOstrel);
      EXPECT_EQ(snaps->asked.getCopyParam(), 3u);
      EXPECT_EQ(snaps->asked.getJobId(), kJobId);
      EXPECT_EQ(snaps->asked.getRetrieveValidFlags(), 30);
    }
    if (c.snaps == Snaps::None && c.fatal) {
      bool eventSeen = false;
      for (const std::string& line : KyTestEnv::readLines(env.eventJournalPath())) {
        if (line.find("\"idHex\":\"0x17000075\"") != std::string::npos &&
            line.find("critical") != std::string::npos) {
          eventSeen = true;
        }
      }
      EXPECT_TRUE(eventSeen);
      bool causeSeen = false;
      for (const std::string& line : KyTestEnv::readLines(env.jobJournalPath())) {
        if (line.find("setPendingCause") != std::string::npos &&
            line.find("0x17000075") != std::string::npos) {
          causeSeen = true;
        }
      }
      EXPECT_TRUE(causeSeen);
    }
    session.reset();
  }
}

TEST_F(DbHooksTest, ARevertWithoutARecordFails) {
  bool reverted = false;
  EXPECT_EQ(session->CheckAndDoRevertForDB(nullptr, reverted), -1);
  EXPECT_FALSE(reverted);
}

// The MySQL fetch: the index holds the server files of three backups (and one without a job
// number); the staging folder keeps the newest pair, and no log line carries a credential.
class MySqlFetchTest : public DbHooksTest {
 protected:
  void SetUp() override {
    DbHooksTest::SetUp();
    session->m_initData->appType = 104;
    env.setSetting("Index", "dIndexDir", env.path("index"));
    index = KyIndexFolder(kOstrel, kAppNumber);
    staging = env.path("staging");
  }
  void indexPair(const std::string& id, const std::string& password) {
    env.writeFile(index + "/ky_master_" + id + ".info",
                  "master_host=db" + id + ".example\nmaster_user=repl\nmaster_password=" +
                      password + "\n" + password + "\n4\n");
    env.writeFile(index + "/ky_my_" + id + ".cnf", "[mysqld]\n# server of job " + id +
                                                       "\ndatadir = /var/lib/mysql\npassword = " +
                                                       password + "\nssl-key: /etc/k.pem\n");
  }
  std::string index;    // the application's index folder
  std::string staging;  // where the files are fetched to
};

TEST_F(MySqlFetchTest, TheNewestPairIsKeptAndNoCredentialIsLogged) {
  indexPair("17", "Sec17ret");
  indexPair("42", "Sec42ret");
  indexPair("30", "Sec30ret");
  env.writeFile(index + "/ky_master_.info", "master_password=SecNoneret\n");
  env.writeJobFile(kJobId, {{KyJobFile::jobOptionKey(0x127C15C8), "1"},
                            {KyJobFile::jobOptionKey(0x86F6B98), staging},
                            {"toTime", "0"}});
  LogCapture::clear();
  ASSERT_EQ(session->FetchMySqlIndexMetadata(true), 0);

  std::vector<std::string> names;
  for (const char* name : {"ky_master_17.info", "ky_my_17.cnf", "ky_master_30.info", "ky_my_30.cnf",
                           "ky_master_42.info", "ky_my_42.cnf", "ky_master_.info"}) {
    if (::access((staging + "/" + name).c_str(), F_OK) == 0) names.push_back(name);
  }
  // Job 0 is neither chosen nor deleted.
  EXPECT_EQ(names,
            (std::vector<std::string>{"ky_master_42.info", "ky_my_42.cnf", "ky_master_.info"}));
  EXPECT_EQ(session->m_internal->GetLatestMySqlJobId(), 42u);

  // The files' settings other than credentials are logged; no password reaches any line.
  const std::vector<std::string> master = logged("**** masterInfo = [");
  ASSERT_EQ(master.size(), 1u);
  EXPECT_NE(master[0].find("master_host=db42.example"), std::string::npos) << master[0];
  EXPECT_NE(master[0].find("master_user=repl"), std::string::npos) << master[0];
  const std::vector<std::string> config = logged("**** cnfInfo = [");
  ASSERT_EQ(config.size(), 1u);
  EXPECT_NE(config[0].find("datadir = /var/lib/mysql"), std::string::npos) << config[0];
  EXPECT_NE(config[0].find("[mysqld]"), std::string::npos) << config[0];
  for (const KyLogLine& line : LogCapture::lines()) {
    EXPECT_EQ(line.text.find("Sec"), std::string::npos) << line.text;
  }
  // A point in time of 0 is asked as the current time.
  EXPECT_TRUE(logged(":2:55:0:").empty());
}

// The index is fetched once per process, whichever thread comes first: the snapshot source
// path on the process thread and the first item's renames on the reader ask at the same time.
TEST_F(MySqlFetchTest, BothThreadsAskingAtOnceFetchTheIndexOnce) {
  indexPair("42", "Sec42ret");
  env.writeJobFile(kJobId, {{KyJobFile::jobOptionKey(0x127C15C8), "1"},
                            {KyJobFile::jobOptionKey(0x86F6B98), staging},
                            {"toTime", "0"}});
  LogCapture::clear();
  FclRestore::m_mysqlIndexFetched = false;
  std::atomic<int> ready{0};
  auto start = [&] {
    ++ready;
    while (ready.load() < 2) std::this_thread::yield();
  };
  std::thread reader([&] {
    g_fclOnReaderThread = true;
    QXFileHeader header;
    std::memset(static_cast<void*>(&header), 0, sizeof header);
    std::strcpy(header.h_filename, "/var/lib/mysql/db/t.ibd");
    header.h_namelen = static_cast<uint32_t>(std::strlen(header.h_filename) + 1);
    start();
    session->applyItemRenames(&header);
  });
  FSRSnapSrcPath record;
  record.path = const_cast<char*>("/var/lib/mysql");
  start();
  session->OnMsgSnapSrc(&record);
  reader.join();
  EXPECT_TRUE(FclRestore::m_mysqlIndexFetched);
  EXPECT_EQ(logged("m_mysqlIndexFetched = [FALSE]").size(), 1u) << "the index was fetched twice";
  EXPECT_EQ(logged("**** masterInfo = [").size(), 1u);
  FclRestore::m_mysqlIndexFetched = false;
}

TEST_F(MySqlFetchTest, TheDefaultSubclientsFolderIsTheStagingFolderWithoutALogRestoreType) {
  indexPair("5", "SecFiveret");
  env.setSetting("Subclient:7", "nAppType", "104");
  env.setSetting("Subclient:7", "nBackupSetId", "3");
  env.setSetting("Subclient:7", "sClientName", KyTestEnv::clientName());
  env.setSetting("Subclient:7", "bDefault", "0");
  env.setSetting("Subclient:8", "nAppType", "104");
  env.setSetting("Subclient:8", "nBackupSetId", "3");
  env.setSetting("Subclient:8", "sClientName", KyTestEnv::clientName());
  env.setSetting("Subclient:8", "bDefault", "1");
  env.setSetting("Subclient:8", "dSubclientDir", staging);
  env.setSetting("BackupSet:3", "nAppType", "104");
  env.writeJobFile(kJobId, {{"toTime", "0"}});
  LogCapture::clear();
  ASSERT_EQ(session->FetchMySqlIndexMetadata(false), 0);
  EXPECT_FALSE(logged("default subclient Id = [8]").empty());
  EXPECT_EQ(::access((staging + "/ky_master_5.info").c_str(), F_OK), 0);
  for (const KyLogLine& line : LogCapture::lines()) {
    EXPECT_EQ(line.text.find("SecFiveret"), std::string::npos) << line.text;
  }
}

TEST_F(MySqlFetchTest, FailuresOfTheFetchAnswerMinusOne) {
  struct Case {
    const char* what;
    bool indexFolder;      // the application has an index folder
    bool masterFile;       // it holds a master-information file
    bool withApplication;  // the catalogue lists the MySQL application (no log-restore type)
    const char* logLine;   // the step that failed
  };
  const Case cases[] = {
      {"no master-information file", true, false, false, "ky_master_.info] file got error"},
      {"no index", false, false, false, "Failed to fetch optional Files from index"},
      {"no MySQL application in the catalogue", true, true, true,
       "AppTypeId  lookup failed.errorcode [0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.indexFolder) {
      env.writeFile(index + "/other.txt", "x");
      if (c.masterFile) indexPair("9", "SecNineret");
    }
    if (c.withApplication) {
      env.writeJobFile(kJobId, {{"toTime", "100"}});
    } else {
      env.writeJobFile(kJobId, {{KyJobFile::jobOptionKey(0x127C15C8), "1"},
                                {KyJobFile::jobOptionKey(0x86F6B98), staging + "-" + c.what}});
    }
    LogCapture::clear();
    EXPECT_EQ(session->FetchMySqlIndexMetadata(true), -1);
    EXPECT_FALSE(logged(c.logLine).empty()) << c.logLine;
    std::string cmd = "rm -rf '" + index + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
}

// A point in time or a destination instance that the job gives but that is not a number fails
// the fetch before the index is asked; one the job does not give is taken as 0.
TEST_F(MySqlFetchTest, AMalformedPointInTimeOrInstanceFailsTheFetch) {
  indexPair("3", "SecThreeret");
  struct Case {
    const char* key;
    const char* value;
    const char* logLine;  // "" when the fetch succeeds
  };
  const Case cases[] = {
      {"toTime", "yesterday", "rstTask.getToTime failed"},
      {"destinationInstanceId", "-4x",
       "Failed to get destinationInstanecId value, rstTask.getDestinationInstanceId"},
      {"toTime", "0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    env.writeJobFile(kJobId, {{KyJobFile::jobOptionKey(0x127C15C8), "1"},
                              {KyJobFile::jobOptionKey(0x86F6B98), staging},
                              {c.key, c.value}});
    LogCapture::clear();
    if (c.logLine[0] == '\0') {
      EXPECT_EQ(session->FetchMySqlIndexMetadata(true), 0);
    } else {
      EXPECT_EQ(session->FetchMySqlIndexMetadata(true), -1);
      EXPECT_FALSE(logged(c.logLine).empty()) << c.logLine;
      EXPECT_TRUE(logged("Failed to fetch optional Files from index").empty());
    }
  }
}

TEST_F(DbHooksTest, ThePostgresLogListNamesEveryRestoredLogOnItsOwnLine) {
  auto& list = session->m_internal->GetRestoredLogFilesList();
  list = {"/pg/wal/000000010000000000000001", "/pg/wal/odd\nname", "/pg/wal/back\\slash"};
  ASSERT_EQ(session->m_internal->copyLogFilesList(123), 0);
  const std::string path = env.jobResultsDir() + "/KY_JobResults/2/0/123/postgresLog_123";
  EXPECT_EQ(KyTestEnv::readFile(path),
            "/pg/wal/000000010000000000000001\n/pg/wal/odd\\nname\n/pg/wal/back\\\\slash\n");
  // Written again, the list replaces the file.
  list.resize(1);
  ASSERT_EQ(session->m_internal->copyLogFilesList(123), 0);
  EXPECT_EQ(KyTestEnv::readFile(path), "/pg/wal/000000010000000000000001\n");

  // A link planted at the list's name is not written through.
  const std::string target = env.path("elsewhere");
  env.writeFile(target, "untouched");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  LogCapture::clear();
  EXPECT_EQ(session->m_internal->copyLogFilesList(123), -1);
  EXPECT_FALSE(logged("Failed to open file [" + path + "] for write.").empty());
  EXPECT_EQ(KyTestEnv::readFile(target), "untouched");
}

}  // namespace
