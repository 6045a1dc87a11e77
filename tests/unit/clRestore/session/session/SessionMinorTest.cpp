// The minor control handlers and the mode accessors.
#include <arpa/inet.h>
#include <endian.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "FsRestoreObject.h"
#include "FsRestoreObjectsFactory.h"
#include "FsRestoreStatistics.h"
#include "SessionFixture.h"
#include "log/LogWriter.h"
#include "messaging/kysDatabuf_v2.h"

using SessionMinorTest = SessionFixture;

// Only the last backslash separates: a\b\c gives the domain a\b and the user c. A name without a
// backslash gets the domain "." and is kept whole as the user.
TEST_F(SessionMinorTest, ParseUserNameSplitsAtTheLastBackslash) {
  struct Case {
    const char* full;    // the full user name
    const char* domain;  // expected domain
    const char* user;    // expected user
  };
  const Case cases[] = {
      {"DOM\\user", "DOM", "user"},
      {"a\\b\\c", "a\\b", "c"},
      {"plain", ".", "plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.full);
    // The function takes writable character pointers, so the literal is copied into an array
    // first. Each array must hold the longest part plus its terminating null.
    char full[64], domain[64], user[64];
    std::strcpy(full, c.full);
    FclRestore::parseUserName(full, domain, user);
    EXPECT_STREQ(domain, c.domain);
    EXPECT_STREQ(user, c.user);
  }
}

TEST_F(SessionMinorTest, MetadataFolderReplyEchoesTheWordsWithAnEmptyFolder) {
  FclRestore session;
  ASSERT_EQ(session.setUpForTest(controllerEnd.get(), storageEnd.get(), false), 1);
  FSRMetaDataFolder request;
  // Eight different bytes, so that a swapped half, a reversed order or a cut to 32 bits on the way
  // would change the value.
  request.word0 = 0x1122334455667788ULL;
  request.word1 = 42;
  // A non-empty folder in the request, so that the empty one in the reply is seen to be set by the
  // handler and not copied over.
  request.folder = const_cast<char*>("/ignored");
  EXPECT_TRUE(session.OnMsgGetMetaDataFolder(&request));
  ASSERT_TRUE(controller->waitForType(FSR_GET_META_DATA_FOLDER_REPLY, 10000));
  const KyRecordedMessage reply = controller->messages().back();
  // The recorded body is still in wire form. Decoding fills this buffer with a record whose folder
  // string is released by FreeReceivedMessage below, so the record must not be used after that
  // call.
  kysDatabuf_v2 decoded;
  ASSERT_FALSE(CKyNetwork::DecodeMessage(reply.type, reply.body.data(), reply.body.size(), &decoded)
                   .IsError());
  const auto* folder = reinterpret_cast<const FSRMetaDataFolder*>(decoded.getDataBuffer());
  EXPECT_EQ(folder->word0, 0x1122334455667788ULL);
  EXPECT_EQ(folder->word1, 42u);
  ASSERT_NE(folder->folder, nullptr);
  EXPECT_STREQ(folder->folder, "");
  controllerEnd->FreeReceivedMessage(reply.type, &decoded);

  // A reply that cannot be sent answers false.
  controller->disconnect();
  // Each try sends a new reply. Repeating until one fails keeps the check from depending on the
  // first send after the disconnect being refused.
  ASSERT_TRUE(kyEventually([&] { return !session.OnMsgGetMetaDataFolder(&request); }));
}

TEST_F(SessionMinorTest, SmallHandlersAnswerAsTheProtocolSays) {
  FclRestore session;
  ASSERT_EQ(session.setUpForTest(controllerEnd.get(), storageEnd.get(), false), 1);
  // The handlers that take a record are given null here and must answer without reading it.
  EXPECT_TRUE(session.OnMsgArchiveId(nullptr));
  EXPECT_TRUE(session.OnMsgNasSeekArchive(nullptr));
  EXPECT_TRUE(session.OnMsgRestartInfo());
  EXPECT_TRUE(session.OnMsgVSRestoreEnd(nullptr));
  EXPECT_TRUE(session.OnMsgStartVMReplication());
  EXPECT_TRUE(session.OnMsgVSRestoreInfo(nullptr));
  // This asks for at least one success reply from the calls above; it does not tell which of them
  // sent it.
  EXPECT_TRUE(controller->waitForType(FSR_MSG_SUCCESS, 10000));

  // A null id is refused with 0. A valid one is stored, and a later one replaces it, as 7 followed
  // by 9 shows.
  EXPECT_EQ(session.OnMsgDistributedTaskId(nullptr), 0);
  int id = 7;
  EXPECT_EQ(session.OnMsgDistributedTaskId(&id), 1);
  EXPECT_EQ(session.GetMultiNodeTaskId(), 7);
  id = 9;
  EXPECT_EQ(session.OnMsgDistributedTaskId(&id), 1);
  EXPECT_EQ(session.GetMultiNodeTaskId(), 9);

  EXPECT_EQ(session.setVtHostname("storage-1"), 0);
  EXPECT_EQ(FclRestore::m_vtHostName, "storage-1");
  // The host name is a static member and outlives the session, so it is cleared to keep later
  // tests in the process from seeing it.
  FclRestore::m_vtHostName.clear();
}

// The answers are the same for both application types, false for the start and true for the end;
// only the logging differs. Type 33 logs one line from each call, which makes 2, and type 104 logs
// none.
TEST_F(SessionMinorTest, JobStartAndEndLogExceptForMySql) {
  struct Case {
    unsigned long appType;  // application type of the init data
    size_t lines;           // "nothing to be done here." lines for start and end
  };
  for (const Case c : {Case{104, 0}, Case{33, 2}}) {
    SCOPED_TRACE(c.appType);
    FclRestore session;
    session.m_initData = new FSRInitData();
    session.m_initData->appType = c.appType;
    LogCapture::clear();
    EXPECT_FALSE(session.OnMsgJobStart(nullptr));
    EXPECT_TRUE(session.OnMsgJobEnd(nullptr));
    EXPECT_EQ(LogCapture::count("nothing to be done here."), c.lines);
  }
}

TEST_F(SessionMinorTest, AccessorsWithoutACompanionAnswerFalse) {
  FclRestore session;
  delete session.m_internal;
  // Set to null after the delete, because the accessors test the pointer and the session's
  // destructor would otherwise meet a companion that is already freed.
  session.m_internal = nullptr;
  EXPECT_FALSE(session.isDistributedRestore());
  EXPECT_FALSE(session.IsStopMsgSent());
  EXPECT_FALSE(session.IsQuellorRestore());
  EXPECT_FALSE(session.IsAutoScaleIndexRestore());
  EXPECT_EQ(session.GetSourceStubType(), 0);
  EXPECT_FALSE(session.IsDoCrossPlatformStubCheck());
  EXPECT_FALSE(session.IsHlinkBaseFile());
  // The setters must also do without a companion: the value is dropped, and the getter still
  // answers false afterwards.
  session.SetQuellorRestore(true);
  session.SetAutoScaleIndexRestore(true);
  EXPECT_FALSE(session.IsQuellorRestore());
}

TEST_F(SessionMinorTest, ModeAccessorsReadTheCompanion) {
  FclRestore session;
  session.SetQuellorRestore(true);
  EXPECT_TRUE(session.IsQuellorRestore());
  // Set on the companion directly and read through the session, which shows that the session keeps
  // no copy of its own.
  session.m_internal->SetHadoopRestore(true);
  EXPECT_TRUE(session.IsHadoopRestore());
  session.SetSkipAddtoRestoreStatus(true);
  EXPECT_TRUE(session.IsSkipAddtoRestoreStatus());
  EXPECT_FALSE(session.IsSpannerInstance());
  // The stub check: decided at the first question (without version-2 init data: off); a check
  // that is on is still off while no data is restored.
  EXPECT_FALSE(session.IsDoCrossPlatformStubCheck());
  session.m_internal->SetDoCrossPlatformStubCheckFlag(true);
  EXPECT_TRUE(session.IsDoCrossPlatformStubCheck());
  session.m_internal->SetDontRestoreData(true);
  EXPECT_FALSE(session.IsDoCrossPlatformStubCheck());

  // The answer for a path is remembered, including a negative one, so asking leaves an entry with
  // false in the map.
  EXPECT_FALSE(session.isStubRestoreSupported("/never/seen"));
  // Must precede the lookup below and be fatal: operator[] inserts a false entry for a missing
  // key, and the next check would then pass without anything having been remembered.
  ASSERT_EQ(session.m_stubSupportByPath.count("/never/seen"), 1u);
  EXPECT_FALSE(session.m_stubSupportByPath["/never/seen"]);
  EXPECT_FALSE(session.IsFileExtentItem("/x"));
  session.reportPartialSuccess();
  EXPECT_EQ(session.m_partialSuccess, 1);
}

TEST_F(SessionMinorTest, LustreCopyToolSettingIsReadOnce) {
  struct Case {
    const char* value;  // the setting
    bool enabled;       // the answer, kept after the setting changes
  };
  // Only "1" of these two values enables the tool; "2" does not, although it is not zero.
  for (const Case c : {Case{"2", false}, Case{"1", true}}) {
    SCOPED_TRACE(c.value);
    env.setSetting("FileSystemAgent", "bEnableLustreCopyTool", c.value);
    // A new session for each case, since the answer is kept from the first question on and would
    // carry over from "2" to "1".
    FclRestore session;
    EXPECT_EQ(session.IsLustreCopyToolEnabled(), c.enabled);
    // The setting is turned to the opposite of the answer already given, so a second read of it
    // would show as a changed result.
    env.setSetting("FileSystemAgent", "bEnableLustreCopyTool", c.enabled ? "0" : "1");
    EXPECT_EQ(session.IsLustreCopyToolEnabled(), c.enabled);
  }
}

TEST_F(SessionMinorTest, EndpointSyncObjectsAreEmptyWithoutAVersionTag) {
  FclRestore session;
  FclRestoreUNIX& c = *session.m_internal;
  // A GUID and a path alone are not enough: with an empty version tag the objects still count as
  // empty.
  c.SetVallowSyncObjects("guid", "/path", "", false);
  EXPECT_TRUE(c.EmptyVallowSyncRestoreObjects());
  // The last argument marks the last file. It adds "for LAST FILE" to the log line, and the reset
  // below has to clear it along with the objects.
  c.SetVallowSyncObjects("guid", "/path", "v1", true);
  EXPECT_FALSE(c.EmptyVallowSyncRestoreObjects());
  EXPECT_TRUE(LogCapture::contains("Recived GUID=[guid], Path=[/path], VTag=[v1] for LAST FILE"));
  c.ResetVallowObjects();
  EXPECT_TRUE(c.EmptyVallowSyncRestoreObjects());
  EXPECT_FALSE(c.IsVallowLastFile());
}

TEST_F(SessionMinorTest, ErrorReportByteOrderConvertsTheLow32BitsOfTheCountedWords) {
  FSRErrorReport report;
  // Each word as it arrives: its low 32 bits in network order.
  report.nodeNumLow = htonl(0x01020304u);
  report.secondWord = htonl(5u);
  report.archiveFileId.id1 = 0xAAAAAAAAull;  // words 2 and 3 are not converted
  report.archiveFileId.id2 = 0xBBBBBBBBull;
  report.archiveFileId.id3 = htonl(6u);
  // The word is 64 bits wide, but only its low half is converted and kept: 0xFFFFFFFF above a
  // network-order 7 comes out as plain 7.
  report.archiveFileId.id4 = 0xFFFFFFFF00000000ull | htonl(7u);  // high half is dropped
  report.archiveFileId.archiveId = htonl(8u);
  // Unlike the other words, the offset is converted over its full 64 bits; treating it like them
  // would lose the upper half, 0x01020304.
  report.offset = htobe64(0x0102030405060708ull);
  report.nodeNumHigh = htonl(9u);
  FclRestore::convertErrReportByteOrder(&report);
  EXPECT_EQ(report.nodeNumLow, 0x01020304u);
  EXPECT_EQ(report.secondWord, 5u);
  EXPECT_EQ(report.archiveFileId.id1, 0xAAAAAAAAull);
  EXPECT_EQ(report.archiveFileId.id2, 0xBBBBBBBBull);
  EXPECT_EQ(report.archiveFileId.id3, 6u);
  EXPECT_EQ(report.archiveFileId.id4, 7u);
  EXPECT_EQ(report.archiveFileId.archiveId, 8u);
  EXPECT_EQ(report.offset, 0x0102030405060708ull);
  EXPECT_EQ(report.nodeNumHigh, 9u);
}

TEST_F(SessionMinorTest, MissingEndOfFileClosesTheOpenItemUnlessExempt) {
  // The item reports through pointers to the test's variables, because the session drops a closed
  // item and its own fields could not be relied on afterwards.
  class OpenItem : public FsRestoreObject {
   public:
    OpenItem(int* closes, bool* marked) : m_closes(closes), m_marked(marked) {}
    int closeObject() override {
      ++*m_closes;
      return 1;
    }
    void markIncomplete() override { *m_marked = true; }
    std::string getTranslatedPathname() override { return "/restore/a"; }

   private:
    int* m_closes;   // counts closeObject calls
    bool* m_marked;  // set by markIncomplete
  };
  struct Case {
    unsigned long appType;       // application type of the init data
    unsigned long long options;  // set-parameters options word
    bool closed;                 // whether the open item is closed
  };
  // Type 106 is exempt only while option bit 0x200 is clear: with options 0 the item stays open,
  // with 0x200 it is closed just like the item of type 33.
  const Case cases[] = {{33, 0, true}, {106, 0, false}, {106, 0x200, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.appType);
    FclRestore session;
    ASSERT_EQ(session.setUpForTest(controllerEnd.get(), storageEnd.get(), false), 1);
    session.m_initData = new FSRInitData();
    session.m_initData->appType = c.appType;
    session.m_setParams = new FSRSetParams();
    session.m_setParams->options = c.options;
    FSRSrcPath* table = static_cast<FSRSrcPath*>(std::calloc(1, sizeof(FSRSrcPath)));
    std::map<unsigned long, std::string> none;
    session.m_factory = session.createObjectsFactory(table, 0, "/restore", 0, none);
    int closes = 0;
    bool marked = false;
    session.m_restoreObject = new OpenItem(&closes, &marked);
    session.m_restoreObjectOpen = true;
    session.m_stats = new FsRestoreStatistics(1);
    // Cleared after the set-up, so that the log checks below see only what ProcessMissingEOF
    // writes.
    LogCapture::clear();
    session.ProcessMissingEOF();
    EXPECT_EQ(closes, c.closed ? 1 : 0);
    // A closed item is also taken out of the session, while an exempt one stays in place.
    EXPECT_EQ(session.m_restoreObject == nullptr, c.closed);
    EXPECT_EQ(LogCapture::contains("Missing EOF for /restore/a. Closing..."), c.closed);
    // A closed item got only part of its data: it must neither keep the backed-up times (a
    // rerun would take it for whole) nor pass as restored.
    EXPECT_EQ(marked, c.closed);
    // The statistics start at zero, so a closed item counts as exactly one failed file and an
    // exempt one leaves the count alone.
    EXPECT_EQ(session.m_stats->getNumFilesFailed(), c.closed ? 1u : 0u);
    EXPECT_EQ(LogCapture::contains("'/restore/a' is not completely restored"), c.closed);
  }
}
