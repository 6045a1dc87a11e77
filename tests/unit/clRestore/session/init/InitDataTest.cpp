// The init-data handlers and the reserved option string of the init data.
#include <errno.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "InitFixture.h"
#include "foundation/CZuError.h"
#include "foundation/FXErrorUtil.h"
#include "log/LogWriter.h"
#include "msgfw/CNMessageBase.h"

using InitDataTest = InitFixture;

namespace {

// A session with the records that initialisation makes before the init data arrives.
struct BareSession {
  // The handlers are called directly in these tests, without initialize, so the two records they
  // work on have to be in place first.
  BareSession() {
    session.m_initData = new FSRInitData();
    session.m_setParams = new FSRSetParams();
  }
  FclRestore session;
};

}  // namespace

// The record makes the whole trip: sent by the controller peer, received during initialize and
// copied into the session. The numbers compared below that are not set here come from the
// fixture's initData.
TEST_F(InitDataTest, InitDataReachesTheSessionOverTheControllerLink) {
  writeJobFile();
  FSRInitData record = initData(29, "DistributedRestore=1");
  // The message fields are plain char pointers. The literals behind them must not be written to,
  // so the casts serve reading only.
  record.text13 = const_cast<char*>("thirteen");
  record.tag = const_cast<char*>("for clrestore file extension");
  record.fileExtension = const_cast<char*>(".bak");
  ASSERT_EQ(initialize(record), 1);

  const FSRInitData* mine = session->getInitData();
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(mine->ostrelNumber, 2u);
  EXPECT_EQ(mine->appNumber, 17u);
  EXPECT_EQ(mine->appType, 29u);
  EXPECT_EQ(mine->copyPrecedence, 1u);
  EXPECT_EQ(mine->sequenceNumber, 9u);
  EXPECT_EQ(mine->jobId, kJobId);
  EXPECT_EQ(mine->numFiles, 3u);
  EXPECT_STREQ(mine->sourceMachine, "srchost");
  EXPECT_STREQ(mine->destMachine, "desthost");
  EXPECT_STREQ(mine->subclientName, "default");
  EXPECT_STREQ(mine->text13, "thirteen");
  EXPECT_STREQ(mine->reserved, "DistributedRestore=1");
  // The reserved text is both kept as it came and parsed into modes.
  EXPECT_TRUE(session->isDistributedRestore());
  EXPECT_TRUE(LogCapture::contains("SourceMachine:[srchost], DestinationMachine[desthost]"));
  EXPECT_TRUE(LogCapture::contains("Restore file name extension provided [.bak]"));
  EXPECT_TRUE(LogCapture::contains("This restore is not a SYNC_RESTORE"));
}

// A missing text is a null pointer, and most stay null in the session's copy. text13 and text14
// become empty strings, so their readers need no null check. The log lines must print placeholders
// instead of passing null to a format.
TEST_F(InitDataTest, MissingTextsStayMissingExceptTheTwoKeptOnes) {
  BareSession bare;
  FSRInitData record;  // every word 0, every text missing
  record.jobId = kJobId;
  // A nonzero value is needed to show that the word is not copied; with 0 the check below would
  // pass either way.
  record.word5 = 5;  // words the session does not copy
  ASSERT_TRUE(bare.session.OnMsgInitData(&record));
  const FSRInitData* mine = bare.session.getInitData();
  EXPECT_STREQ(mine->text13, "");
  EXPECT_STREQ(mine->text14, "");
  EXPECT_EQ(mine->sourceMachine, nullptr);
  EXPECT_EQ(mine->destMachine, nullptr);
  EXPECT_EQ(mine->subclientName, nullptr);
  EXPECT_EQ(mine->tag, nullptr);
  EXPECT_EQ(mine->fileExtension, nullptr);
  EXPECT_EQ(mine->reserved, nullptr);
  EXPECT_EQ(mine->word5, 0u);
  EXPECT_TRUE(LogCapture::contains("SourceMachine:[N/A], DestinationMachine[N/A]"));
  EXPECT_TRUE(LogCapture::contains("destMach:[NULL]"));
}

// The whole short name has to match, with or without .exe. "tolbex.exe1" rules out a prefix
// comparison and "tolbey" a comparison by length. An empty name counts as a match.
TEST_F(InitDataTest, TheVirtualServerProcessIsKnownByItsShortName) {
  struct Case {
    const char* name;  // the process's short name
    bool sibling;
  };
  const Case cases[] = {
      {"tolbex.exe", true},   {"tolbex", true},  {"", true},
      {"tolbex.exe1", false}, {"tolbey", false}, {"init_tests", false},
  };
  char* const original = program_invocation_short_name;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The C library's variable is a writable char pointer, so the name is copied into a buffer.
    // The + 1 takes the terminating zero along.
    std::vector<char> name(c.name, c.name + std::strlen(c.name) + 1);
    program_invocation_short_name = name.data();
    BareSession bare;
    FSRInitData record;
    EXPECT_TRUE(bare.session.OnMsgInitData(&record));
    // Put back before the buffer goes out of scope, or the variable would dangle. The query below
    // therefore runs under the original name and must answer from what was stored earlier.
    program_invocation_short_name = original;
    EXPECT_EQ(bare.session.m_internal->IsSiblingProcess(), c.sibling);
  }
}

// For type 106 the backup types 0, 1 and 2 add 0x2000, 0x4000 and 0x8000, one bit each; type 3
// adds nothing, and neither does another application type.
TEST_F(InitDataTest, VersionTwoAddsBackupTypeBitsOnlyForItsApplicationType) {
  struct Case {
    unsigned long appType;
    unsigned long backupType;
    unsigned long long bits;  // added to the options word
  };
  const Case cases[] = {
      {106, 0, 0x2000}, {106, 1, 0x4000}, {106, 2, 0x8000}, {106, 3, 0}, {29, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.appType << "/" << c.backupType);
    BareSession bare;
    // The version-two record carries no application type. The handler has to take it from the
    // first record, which is why that one must be filled before the call.
    bare.session.m_initData->appType = c.appType;
    // A bit that is already set shows that the handler adds to the options and does not overwrite
    // them: type 1 must give 0x1 | 0x4000 = 0x4001.
    bare.session.m_setParams->options = 0x1;
    FSRInitDataVer2 record;
    record.srcClientId = 11;
    record.destClientId = 12;
    record.word2 = 99;  // not copied
    record.word3 = 13;
    record.backupType = c.backupType;
    ASSERT_TRUE(bare.session.OnMsgInitDataVer2(&record));
    EXPECT_EQ(bare.session.m_setParams->options, 0x1 | c.bits);
    const FSRInitDataVer2* mine = bare.session.getInitDataVer2();
    ASSERT_NE(mine, nullptr);
    // The session keeps a copy of its own, so the sender's record may go away after the call.
    EXPECT_NE(mine, &record);
    EXPECT_EQ(mine->srcClientId, 11u);
    EXPECT_EQ(mine->destClientId, 12u);
    EXPECT_EQ(mine->word2, 0u);
    EXPECT_EQ(mine->word3, 13u);
    EXPECT_EQ(mine->backupType, c.backupType);
  }
}

// A second record replaces the first as a whole. Were the fields merged, snapRestore = 1 would
// survive from the first message and the restore would still be taken for a snap restore.
TEST_F(InitDataTest, VersionTwoReplacesTheEarlierRecordAndNamesSnapRestores) {
  BareSession bare;
  FSRInitDataVer2 snap;
  snap.snapRestore = 1;
  snap.backupType = 2;
  snap.restoreType = 0;
  ASSERT_TRUE(bare.session.OnMsgInitDataVer2(&snap));
  EXPECT_TRUE(LogCapture::contains("This is file level snap restore from disk backup."));
  FSRInitDataVer2 other;
  other.restoreType = 4;
  // Drops the lines of the first record, so the search below can match only the second.
  LogCapture::clear();
  ASSERT_TRUE(bare.session.OnMsgInitDataVer2(&other));
  EXPECT_EQ(bare.session.getInitDataVer2()->restoreType, 4u);
  EXPECT_EQ(bare.session.getInitDataVer2()->snapRestore, 0u);
  EXPECT_TRUE(LogCapture::contains(
      "This is not a file level snap restore from disk backup SnapRestore=[0] bkpType=[0] "
      "rstType=[4]"));
}

// A table of reserved strings, each parsed by a new companion object. A row names the expected
// error, one log line and a check of the modes. Several modes exclude each other, so some rows
// combine keys to show which one wins.
TEST_F(InitDataTest, ReservedStringsSetTheModesTheirKeysName) {
  // The mount parameters must be a message that can be read back, so a real one is serialised
  // instead of writing its text by hand.
  CNMessageBase mountInfo(22, 228);
  mountInfo.setint64(0, 1, 5);
  std::string mountText;
  ASSERT_EQ(mountInfo.serialize(mountText), 0);
  // The serialised text may contain characters that separate options, so it goes in as a quoted
  // value. Quotes and backslashes inside get a backslash in front: a"b becomes "a\"b".
  std::string quotedMount = "\"";
  for (char ch : mountText) {
    if (ch == '"' || ch == '\\') quotedMount += '\\';
    quotedMount += ch;
  }
  quotedMount += "\"";
  const std::string liveBlockLevel =
      "fsLiveRestore=1;fsBlockLevelRestore=1;SnapMountXMLParams=" + quotedMount;

  using Check = std::function<void(FclRestoreUNIX&)>;
  struct Case {
    std::string text;    // the reserved string
    int win32Error;      // 0: success expected, else the error's Win32 code
    const char* logged;  // a line that must be logged, or null
    // Runs after a failed parse too, so it must hold for whatever state the error left.
    Check check;         // the modes afterwards
  };
  const std::vector<Case> cases = {
      {"", 0, nullptr,
       [](FclRestoreUNIX& c) {
         EXPECT_FALSE(c.IsDistributedRestore());
         // Unmounting shares is the one mode among these that is on by default; an option has to
         // switch it off.
         EXPECT_TRUE(c.ShouldUnmountShares());
         EXPECT_FALSE(c.IsHadoopRestore());
       }},
      // The Hadoop mode is recognised first, so the endpoint sync check is skipped.
      {"HadoopInstance=7;VallowDriveRestore=1", 0, "Holes will be restored as flat",
       [](FclRestoreUNIX& c) {
         // The sync restore in the same string has no web folder id, which would be an error by
         // itself. Success shows that the Hadoop mode ended the search first.
         EXPECT_TRUE(c.IsHadoopRestore());
         EXPECT_EQ(c.GetHadoopDestinationInstanceID(), 7u);
         EXPECT_FALSE(c.IsReplicateHadoopExtentsAfterConcat());
       }},
      {"VallowDriveRestore=1;VallowWebFolderID=0", 1627, nullptr,
       [](FclRestoreUNIX& c) { EXPECT_EQ(c.GetPgSrcWalDir(), ""); }},
      {"VallowDriveRestore=1;VallowWebFolderID=5;pgSrcWalDir=/wal", 0,
       "This is a Vallow Sync Restore for WebFolder(5)",
       [](FclRestoreUNIX& c) {
         EXPECT_TRUE(c.IsVallowSyncRestore());
         EXPECT_EQ(c.GetVallowWebFolderID(), 5);
         EXPECT_EQ(c.GetPgSrcWalDir(), "/wal");
       }},
      {"TimestampRestoreEnabled=1;SolrIndexRestoreType=2", 0, nullptr,
       [](FclRestoreUNIX& c) {
         // Timestamp and Solr keys count only together with DistributedRestore=1; without it they
         // are ignored and no error is returned.
         EXPECT_FALSE(c.IsTimestampRestoreEnabled());
         EXPECT_FALSE(c.IsSolrCloudRestore());
       }},
      {"DistributedRestore=1;TimestampRestoreEnabled=1;DistributedRestoreTimestampPhase=1;"
       "DistributedMultiNodeRestore=1;DistributedVLRBackupCopyRestore=1;"
       "BackupCopyRawDeviceNameMapping=sda=sdb;BlockDeviceConfigFile=/cfg",
       0, "This is Multi-Stream Volume level Restore from BackupCopy",
       [](FclRestoreUNIX& c) {
         EXPECT_TRUE(c.IsDistributedRestore());
         EXPECT_TRUE(c.IsTimestampRestoreEnabled());
         EXPECT_TRUE(c.IsDistributedTimestampRestore());
         EXPECT_TRUE(c.IsMultiNodeRestore());
         EXPECT_TRUE(c.IsVLRBackupCopyMultiStreamRestore());
         // The value has an equals sign of its own. The pair is split at the first one, so
         // "sda=sdb" stays whole.
         EXPECT_EQ(c.GetBackupCopyRawDeviceNameMapping(), "sda=sdb");
         EXPECT_EQ(c.GetBlockDeviceConfigFile(), "/cfg");
       }},
      {"DistributedRestore=1;SolrIndexRestoreType=2;SolrCloudClientID=", 0,
       "Missing solr cloud client id",
       [](FclRestoreUNIX& c) {
         // An empty client id is only logged. The mode stays on with id 0, so code that uses the
         // id must expect 0.
         EXPECT_TRUE(c.IsSolrCloudRestore());
         EXPECT_FALSE(c.IsSolrDBRestore());
         EXPECT_EQ(c.GetSolrCloudClientID(), 0u);
       }},
      {"DistributedRestore=1;SolrIndexRestoreType=2;SolrCloudClientID=42", 0,
       "This is Solr cloud restore",
       [](FclRestoreUNIX& c) { EXPECT_EQ(c.GetSolrCloudClientID(), 42u); }},
      {"DistributedRestore=1;SolrIndexRestoreType=1", 0, "This is single node Solr restore",
       [](FclRestoreUNIX& c) {
         EXPECT_TRUE(c.IsSolrDBRestore());
         EXPECT_FALSE(c.IsSolrCloudRestore());
       }},
      {"GreenplumExtendedRestoreOption=1", 0,
       "=============================== This is Greenplum Restore option [SEGMENT ] "
       "=======================",
       [](FclRestoreUNIX& c) { EXPECT_EQ(c.getGreenplumRestoreOption(), 1); }},
      {"VallowDriveDownload=1;UseIndexingV2=1;OPT:automountshare=1;OPT:donotunmountshares=1", 0,
       "Automatic mounted shares will not be unmounted, will be done by Controller",
       [](FclRestoreUNIX& c) {
         EXPECT_TRUE(c.IsVallowRestore());
         EXPECT_TRUE(c.IsIndexingV2());
         EXPECT_TRUE(c.ShouldAutoMountShare());
         // Off because of OPT:donotunmountshares=1; the controller does the unmounting then.
         EXPECT_FALSE(c.ShouldUnmountShares());
       }},
      {"ExtentItemRestore=1;ContentIndexingRestore=1;HBaseRestore=1;SplunkRestore=1;"
       "MongoDbRestore=1;MongoDbLogRestore=/mlog",
       0, "MongoDb Log Restore Path: /mlog",
       [](FclRestoreUNIX& c) {
         // Unlike the exclusive modes, these flags can all be on at once.
         EXPECT_TRUE(c.IsExtentItemRestore());
         EXPECT_TRUE(c.IsContentIndexingRestore());
         EXPECT_TRUE(c.IsHBaseRestore());
         EXPECT_TRUE(c.IsSplunkRestore());
         EXPECT_TRUE(c.IsMongoDbRestore());
         EXPECT_EQ(c.GetMongoDbLogRestore(), "/mlog");
       }},
      // A single item without "##" fills nothing; two fill two.
      {"CassandraRestore=1;CassandraRestoreDataDirectory=a:/d1", 0,
       " Cassandra data directory [a:/d1]",
       [](FclRestoreUNIX& c) { EXPECT_TRUE(c.GetCassandraDataDirs().empty()); }},
      {"CassandraRestore=1;CassandraRestoreDataDirectory=a:/d1##b:/d2##bad;"
       "CassandraMeta=x~KEYSPACE~ks~BEGIN~~TABLEMETA~t1~TABLEID~9~TABLEMETA~t2~KEYSPACE~empty~"
       "BEGIN~",
       0, " Cassandra restores [1]",
       [](FclRestoreUNIX& c) {
         // The list is split at "##" and each item at its colon: "a:/d1" gives a and /d1, while
         // "bad" has no colon and is dropped.
         EXPECT_EQ(c.GetCassandraDataDirs(),
                   (std::map<std::string, std::string>{{"a", "/d1"}, {"b", "/d2"}}));
         // The key is keyspace:table and the value a relative folder. Table t1 has the id 9 and
         // becomes ks/t1-9; t2 has none and becomes ks/t2. The keyspace without tables adds no
         // entry.
         EXPECT_EQ(c.GetCassandraMeta(),
                   (std::map<std::string, std::string>{{"ks:t1", "ks/t1-9"}, {"ks:t2", "ks/t2"}}));
       }},
      {"CassandraStagedRestore=1;CassandraStagedRestoreStagingLoc=x:/s1##y:/s2", 0,
       " Cassandra staging directory [x:/s1##y:/s2]",
       [](FclRestoreUNIX& c) {
         EXPECT_TRUE(c.IsCassandraStagedRestore());
         EXPECT_EQ(c.GetCassandraStagingLocs().size(), 2u);
         // Staging locations have the same form as data directories but go into a map of their
         // own.
         EXPECT_TRUE(c.GetCassandraDataDirs().empty());
       }},
      // The mount parameters are read only when both live block-level flags are on.
      {"fsLiveRestore=1;SnapMountXMLParams=" + quotedMount, 0, nullptr,
       [](FclRestoreUNIX& c) { EXPECT_FALSE(c.IsFsBlockLevelLiveRestore()); }},
      {liveBlockLevel, 0, nullptr,
       [](FclRestoreUNIX& c) { EXPECT_TRUE(c.IsFsBlockLevelLiveRestore()); }},
      {"fsLiveRestore=1;fsBlockLevelRestore=1;SnapMountXMLParams=garbage", 0,
       "Failed to unserialize XML string [garbage], though the options of Live Block Level "
       "restores were set, restore may fail!!!",
       [](FclRestoreUNIX& c) { EXPECT_FALSE(c.IsFsBlockLevelLiveRestore()); }},
      {"DBRestoreFromMultiplexedBackup=1", 0, "Restore of DB from multiplexed backup ",
       [](FclRestoreUNIX& c) { EXPECT_TRUE(c.isDBRestoreFromMultiplexedBackup()); }},
      // Once one exclusive mode is recognised the later ones are not looked at.
      {liveBlockLevel + ";DBRestoreFromMultiplexedBackup=1", 0, nullptr,
       [](FclRestoreUNIX& c) {
         // Both modes are asked for and the live block-level one is recognised first, which leaves
         // the multiplexed one off.
         EXPECT_TRUE(c.IsFsBlockLevelLiveRestore());
         EXPECT_FALSE(c.isDBRestoreFromMultiplexedBackup());
       }},
      // Values that are no numbers of their key's type read as 0, with a clear error line.
      {"HadoopInstance=99999999999", 0,
       "Reserved option HadoopInstance has the value [99999999999], which is not a valid number "
       "(number out of range); it is taken as 0",
       [](FclRestoreUNIX& c) {
         // 99999999999 is above 4294967295, the largest 32-bit unsigned number. It becomes 0
         // instead of being cut to some other instance, and instance 0 means no Hadoop restore.
         EXPECT_FALSE(c.IsHadoopRestore());
         EXPECT_EQ(c.GetHadoopDestinationInstanceID(), 0u);
       }},
      {"HadoopInstance=-7", 0,
       "Reserved option HadoopInstance has the value [-7], which is not a valid number "
       "(malformed number); it is taken as 0",
       [](FclRestoreUNIX& c) { EXPECT_FALSE(c.IsHadoopRestore()); }},
      {"DistributedRestore=yes", 0,
       "Reserved option DistributedRestore has the value [yes], which is not a valid number "
       "(malformed number); it is taken as 0",
       [](FclRestoreUNIX& c) { EXPECT_FALSE(c.IsDistributedRestore()); }},
      {"DistributedRestore=2", 0, nullptr,
       [](FclRestoreUNIX& c) { EXPECT_FALSE(c.IsDistributedRestore()); }},
      {"GreenplumExtendedRestoreOption=4294967296", 0,
       "Reserved option GreenplumExtendedRestoreOption has the value [4294967296], which is not a "
       "valid number (number out of range); it is taken as 0",
       [](FclRestoreUNIX& c) { EXPECT_EQ(c.getGreenplumRestoreOption(), 0); }},
      {"DistributedRestore=1;SolrIndexRestoreType=2;SolrCloudClientID=12abc", 0,
       "Reserved option SolrCloudClientID has the value [12abc], which is not a valid number "
       "(malformed number); it is taken as 0",
       [](FclRestoreUNIX& c) {
         // The bad number affects its own key only; the mode was decided by the other two keys.
         // "12abc" is not read as 12.
         EXPECT_TRUE(c.IsSolrCloudRestore());
         EXPECT_EQ(c.GetSolrCloudClientID(), 0u);
       }},
      // A negative client id must not wrap round to the largest unsigned id.
      {"DistributedRestore=1;SolrIndexRestoreType=2;SolrCloudClientID=-1", 0,
       "Reserved option SolrCloudClientID has the negative value -1; it is ignored",
       [](FclRestoreUNIX& c) {
         // -1 is a valid number, so it gets a message different from the malformed ones, with the
         // same result 0.
         EXPECT_TRUE(c.IsSolrCloudRestore());
         EXPECT_EQ(c.GetSolrCloudClientID(), 0u);
       }},
      // A web folder id that is no number is 0: the sync restore then fails the check.
      {"VallowDriveRestore=1;VallowWebFolderID=abc", 1627, nullptr, [](FclRestoreUNIX&) {}},
      {"justakey;DistributedRestore=1;x=\"open", 0,
       "Malformed reserved option skipped: pair 1: missing '='",
       [](FclRestoreUNIX& c) { EXPECT_TRUE(c.IsDistributedRestore()); }},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture::clear();
    // The parser needs no session, so the companion gets a null one. A new object per row keeps
    // modes from carrying over.
    FclRestoreUNIX companion(nullptr);
    CZuError parsed = companion.ParseInitDataReservedString(c.text.c_str());
    if (c.win32Error == 0) {
      EXPECT_FALSE(parsed.IsError()) << parsed.AsString().c_str();
    } else {
      // ASSERT stops here if the parse succeeded, since the two checks below need a real error to
      // look into.
      ASSERT_TRUE(parsed.IsError());
      EXPECT_TRUE(FXErrorUtil::IsWin32(parsed, c.win32Error));
      // The text is compared as the product writes it, spelling included.
      EXPECT_NE(parsed.GetMessage().find("Vallow sync restore recived 0 as WebFolderID"),
                std::string::npos);
    }
    // Rows with null here make no claim about the log.
    if (c.logged) {
      EXPECT_TRUE(LogCapture::contains(c.logged)) << c.logged;
    }
    c.check(companion);
  }
}

TEST_F(InitDataTest, HadoopReadsItsReplicationSetting) {
  // Has to be written before the parse, because the setting is read when HadoopInstance is met.
  env.setSetting("FileSystemAgent", "nReplicateHadoopExtentsAfterConcat", "1");
  FclRestoreUNIX companion(nullptr);
  ASSERT_FALSE(companion.ParseInitDataReservedString("HadoopInstance=3").IsError());
  EXPECT_TRUE(companion.IsReplicateHadoopExtentsAfterConcat());
  EXPECT_TRUE(LogCapture::contains("Hadoop largefile extents will be replicated after concat"));
  // Without a Hadoop instance the setting is not read.
  FclRestoreUNIX plain(nullptr);
  // The setting is still 1 at this point, so the false below shows that it was not consulted.
  ASSERT_FALSE(plain.ParseInitDataReservedString("DistributedRestore=1").IsError());
  EXPECT_FALSE(plain.IsReplicateHadoopExtentsAfterConcat());
}

// The same parsing, this time through a full initialisation, to show that the session passes its
// queries on to the companion and that the modes change the session's own flags. The web folder id
// is 3 because 0 would fail the job.
TEST_F(InitDataTest, TheSessionsModeQueriesAnswerFromTheReservedString) {
  writeJobFile();
  ASSERT_EQ(initialize(initData(64,
                                "GreenplumExtendedRestoreOption=2;VallowDriveRestore=1;"
                                "VallowWebFolderID=3;DistributedRestore=1")),
            1);
  EXPECT_EQ(session->getGreenplumRestoreOption(), 2);
  EXPECT_TRUE(session->IsVallowSyncRestore());
  EXPECT_TRUE(session->isDistributedRestore());
  // A Greenplum application restore counts as a database restore; an endpoint sync restore
  // never fails on seek errors.
  EXPECT_EQ(session->restoreDataInRawDev, 1);
  // Comes from VallowDriveRestore=1, and the log line below gives the reason to whoever reads the
  // job's log.
  EXPECT_EQ(session->m_failOnSeekFailure, 0);
  EXPECT_TRUE(LogCapture::contains("Vallow Sync restore will not fail on seek errors"));
  // Option 2 is printed as JOBRESULTS, while option 1 in the table above is printed as SEGMENT.
  EXPECT_TRUE(LogCapture::contains(
      "=============================== This is Greenplum Restore option [JOBRESULTS] "
      "======================="));
}
