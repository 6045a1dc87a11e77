// The session's archive handlers against a real storage server and a recording controller:
// open, close, the failure policies of a failed open, pre-open, snapshot paths and chunks.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ArchiveWriter.h"
#include "FSRMessageTypes.h"
#include "FSRRecords.h"
#include "FclRestore.h"
#include "FclRestoreUNIX.h"
#include "FsRestoreArchive.h"
#include "FsRestoreStatistics.h"
#include "KyPeerEnd.h"
#include "KyStorageFixture.h"
#include "KyTestEnv.h"
#include "events/EvEvent.h"
#include "events/KyJournal.h"
#include "foundation/KyThread.h"
#include "jobs/KYJobClient.h"
#include "jobs/KYJobCtrlClient.h"
#include "log/LogWriter.h"
#include "messaging/CKyListener.h"
#include "messaging/CKyNetwork.h"

namespace {

// Calls the session's archive handlers directly, without a receive loop, on a session assembled by
// hand. The controller sits at the far end of a socket pair and records replies, while the storage
// side is a running storage server, a port where nobody listens or a recorder on a second link.
// After a handler returns, the tests compare the replies, the forwarded messages, the journals and
// the session's own fields. The session keeps bare pointers to the fixture's connections, so it
// has to be gone before they are.
constexpr unsigned long long kJobId = 4711;

class SessionArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    controller = KyPeerEnd::CreatePair<KyControllerPeer>(controllerEnd);
    ASSERT_TRUE(controller);
    // The tests expect exact numbers of journal records, so those of an earlier test must not
    // remain.
    KyJournal::clear();
  }

  // A session as initialisation leaves it for the archive handlers: init data, options word,
  // the wrapper, the statistics and a ready restore job client.
  std::unique_ptr<FclRestore> makeSession(unsigned long long options, int failOnSeekFailure,
                                          unsigned long long copyPrecedence = 3) {
    std::unique_ptr<FclRestore> session(new FclRestore());
    EXPECT_EQ(1, session->setUpForTest(controllerEnd.get(), nullptr, false));
    // The objects and strings allocated here are handed to the session; the fixture keeps no
    // pointer to them and frees none.
    session->m_initData = new FSRInitData();
    session->m_initData->jobId = static_cast<int64_t>(kJobId);
    session->m_initData->copyPrecedence = copyPrecedence;
    // Source and destination differ on purpose: the test of a successful open expects
    // m_crossMachineRestore to be set.
    session->m_initData->sourceMachine = strdup("clientA");
    session->m_initData->destMachine = strdup("clientB");
    session->m_setParams = new FSRSetParams();
    session->m_setParams->options = options;
    session->m_failOnSeekFailure = failOnSeekFailure;
    session->m_archive = new FsRestoreArchive(session->m_jobCtrlClient, nullptr, "clientB");
    session->m_stats = new FsRestoreStatistics(0);
    session->m_event->setJobId(kJobId);
    session->m_jobCtrlClient->Init2(kJobId, "control", 4, 4);
    // The job client counts as ready only when its own initialisation succeeded.
    if (session->m_rstJobClient->init("control", kJobId, 4, false, nullptr)) {
      session->m_jobClientReady = 1;
    }
    return session;
  }

  static FSROpenArchive openRecord(uint64_t archiveFileId) {
    FSROpenArchive record;
    record.ostrelId = 2;
    record.archiveGroup = 5;
    record.archiveFileId = archiveFileId;
    // Starts at 0 so that a copy id found later can only have come from the open; after a failed
    // open it must still be 0.
    record.copyId = 0;
    return record;
  }

  // Points the settings at a port where nothing listens.
  void storageUnreachable() {
    CKyListener probe;
    // Port 0 lets the system pick a free port. Once the listener is closed nothing accepts there,
    // so a connection attempt on the loopback address is refused quickly instead of running into a
    // timeout.
    ASSERT_FALSE(probe.Listen("127.0.0.1", 0).IsError());
    const std::string address = "127.0.0.1:" + std::to_string(probe.GetPort());
    probe.Close();
    env.setSetting("Storage", "sAddress", address);
  }

  // Declared before the links and therefore destroyed after them, so the private environment lasts
  // as long as they do.
  KyTestEnv env;
  std::unique_ptr<CKyNetwork> controllerEnd;     // the session's end of the controller link
  std::unique_ptr<KyControllerPeer> controller;  // records the replies
};

TEST_F(SessionArchiveTest, OpenAndCloseAgainstTheStorageServer) {
  KyStorageFixture storage(env);
  kybackup::ArchiveWriterOptions options;
  // The id ties the parts together: the archive path read below and the record passed to the
  // handler both use 21.
  options.firstArchiveFileId = 21;
  kybackup::ArchiveWriter writer(storage.dir(), options);
  for (int i = 0; i < 40; ++i) {
    // Each item is written in a fixed sequence: begin, file header, data, end of file, end of
    // item. The 3 announced here is the length of the data appended.
    writer.beginItem("/f" + std::to_string(i), 0100644, 3);
    QXFileHeader h;
    h.h_mode = 0100644;
    std::snprintf(h.h_filename, sizeof h.h_filename, "/f%d", i);
    writer.appendFileHeader(h);
    writer.appendData("abc", 3);
    writer.appendEof();
    writer.endItem();
  }
  writer.finish();
  // Counted from the finished file, before the server starts, as the reference for the number of
  // buffers the session must read.
  const std::size_t stored = KyReadArchiveFile(storage.archivePath(21)).size();
  ASSERT_TRUE(storage.start());

  std::unique_ptr<FclRestore> session = makeSession(0, 0, 3);
  FSROpenArchive record = openRecord(21);
  ASSERT_TRUE(session->OnMsgOpenArchive(&record));

  // The copy the reader opened is written into the record before it is forwarded.
  EXPECT_EQ(3u, record.copyId);
  EXPECT_TRUE(storage.server().waitFor(
      [](const std::vector<KyStorageRecord>& r) {
        // The first open message recorded decides. Copy 3 in it shows that the record was
        // forwarded after the reader's copy had been filled in, since the test passed it with 0.
        for (const KyStorageRecord& x : r) {
          if (x.type == FSR_MSG_OPEN_ARCHIVE) return x.archiveFileId == 21 && x.copyId == 3;
        }
        return false;
      },
      10000));
  ASSERT_TRUE(controller->waitForType(FSR_MSG_SUCCESS, 10000));
  EXPECT_EQ(1, session->m_archiveOpen);
  EXPECT_TRUE(session->m_crossMachineRestore);
  EXPECT_NE(nullptr, session->m_restoreHeadSession);
  EXPECT_EQ(0u, session->m_archFileAppType);

  // The close ends the reader thread once the storage side has sent PL_FS_CLOSE_AFILE.
  EXPECT_TRUE(session->OnMsgCloseArchive());
  // The handler has already cleared the running flag, but the thread may still be draining
  // buffers. The wait below has to come before the records and the buffer counts are examined.
  EXPECT_EQ(0, int(session->m_readerRunning));
  ASSERT_NE(nullptr, session->m_readerThread);
  EXPECT_TRUE(session->m_readerThread->wait(10000));
  EXPECT_EQ(0, session->m_readerThread->exitCode());
  std::vector<KyStorageRecord> records = storage.server().records();
  ASSERT_FALSE(records.empty());
  bool closeSent = false;
  for (const KyStorageRecord& r : records) {
    if (r.kind == KyStorageRecord::Sent && r.type == PL_FS_CLOSE_AFILE) closeSent = true;
  }
  EXPECT_TRUE(closeSent);
  // Every buffer was read (the open's answer by the open, the rest by the reader thread) and
  // given back.
  KYArchive* reader = session->m_archive->reader();
  ASSERT_NE(nullptr, reader);
  // The two on top of the stored buffers are the answer to the open and the closing
  // PL_FS_CLOSE_AFILE.
  EXPECT_EQ(stored + 2, reader->buffersRead());
  EXPECT_EQ(0u, reader->outstandingBuffers());
  EXPECT_TRUE(LogCapture::contains("Exiting the readPipeline thread..."));
  EXPECT_EQ(0, session->m_jobFailed.load());
  // The archive-open flag stays set after a close.
  EXPECT_EQ(1, session->m_archiveOpen);
  // The only success reply belongs to the open; the close sends none to the controller.
  EXPECT_EQ(1u, controller->countOf(FSR_MSG_SUCCESS));
}

TEST_F(SessionArchiveTest, FailurePoliciesOfAFailedOpen) {
  struct Case {
    const char* name;
    unsigned long long options;  // options word
    int failOnSeekFailure;
    unsigned long reply;  // the reply to the controller
    bool event;           // major event 0x18000032
    bool pendingCause;    // 0x1C0000DD with the failure reason
    bool terminated;
    bool result;  // the handler's answer
  };
  // Two option bits steer the outcome. 0x100 wins: failure reply, pending cause, terminated job
  // and a false result. 0x4000000 gives a plain failure reply, but only while fail-on-seek is 0;
  // with 1 the open is treated as if the bit were not set, with a success reply and a major event.
  const std::vector<Case> cases = {
      {"index reconstruction", 0x4000000, 0, FSR_MSG_FAILURE, false, false, false, true},
      {"job goes on without the archive", 0, 0, FSR_MSG_SUCCESS, true, false, false, true},
      {"fail-on-seek makes index reconstruction fall through", 0x4000000, 1, FSR_MSG_SUCCESS, true,
       false, false, true},
      {"archive open must succeed", 0x100, 0, FSR_MSG_FAILURE, false, true, true, false},
      {"both bits, fail-on-seek set", 0x4000100, 1, FSR_MSG_FAILURE, false, true, true, false},
  };
  storageUnreachable();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case expects at most one event and one pending cause, so the records of the previous
    // case are removed first.
    KyJournal::clear();
    // The controller is shared by all cases and keeps every reply, so the reply of this case is
    // the one at this index.
    const std::size_t repliesBefore = controller->messages().size();
    std::unique_ptr<FclRestore> session = makeSession(c.options, c.failOnSeekFailure);
    FSROpenArchive record = openRecord(8);
    EXPECT_EQ(c.result, session->OnMsgOpenArchive(&record));
    ASSERT_TRUE(controller->waitForCount(repliesBefore + 1, 10000));
    EXPECT_EQ(c.reply, controller->messages()[repliesBefore].type);
    EXPECT_EQ(0, session->m_archiveOpen);
    // A failed open leaves nothing half made: no reader thread, no storage connection and no open
    // flag that a later close could act on.
    EXPECT_EQ(nullptr, session->m_readerThread);
    EXPECT_EQ(nullptr, session->m_restoreHeadSession);
    EXPECT_EQ(0u, record.copyId);

    std::vector<KyJournalRecord> events = KyJournal::recordsOf(KY_JOURNAL_EVENTS, "event");
    std::vector<KyJournalRecord> causes = KyJournal::recordsOf(KY_JOURNAL_JOBS, "setPendingCause");
    if (c.event) {
      ASSERT_EQ(1u, events.size());
      EXPECT_EQ(0x18000032u, events[0].id);
      EXPECT_EQ("major", events[0].severity);
    } else {
      EXPECT_TRUE(events.empty());
    }
    if (c.pendingCause) {
      ASSERT_EQ(1u, causes.size());
      EXPECT_EQ(0x1C0000DDu, causes[0].id);
      // The reason is kept in the session as well as the cause being journalled, and only when the
      // failure ends the job.
      EXPECT_STREQ(
          "Restore: Archive file cannot be opened. Possible causes: Services down on "
          "Bravane, lost network connectivity to Bravane.",
          session->m_jobFailureReason);
    } else {
      EXPECT_TRUE(causes.empty());
      EXPECT_STREQ("", session->m_jobFailureReason);
    }
    // A job that goes on without the archive is not marked failed, even though a major event was
    // raised for it.
    EXPECT_EQ(c.terminated ? 1 : 0, session->m_jobFailed.load());
    EXPECT_EQ(c.terminated ? 1 : 0, session->m_processTerminate.load());
    // Only one reply per open.
    EXPECT_EQ(repliesBefore + 1, controller->messages().size());
  }
}

TEST_F(SessionArchiveTest, CloseWithoutAnOpenArchiveOnlyLogs) {
  std::unique_ptr<FclRestore> session = makeSession(0, 0);
  // A close with nothing open is not a failure: the handler answers true and starts no reader
  // thread.
  EXPECT_TRUE(session->OnMsgCloseArchive());
  EXPECT_TRUE(LogCapture::contains("Ignoring Close messages because no archive file is open."));
  EXPECT_EQ(nullptr, session->m_readerThread);
}

// The session's storage side as a recorder, with the archive counted as open.
class SessionStorageSideTest : public SessionArchiveTest {
 protected:
  void SetUp() override {
    SessionArchiveTest::SetUp();
    recorder = KyPeerEnd::CreatePair<KyStorageRecorder>(storageEnd);
    ASSERT_TRUE(recorder);
    // No storage server runs here, so the state an open would leave is set by hand in the lines
    // that follow.
    session = makeSession(0, 0);
    // As after an open: the reader exists, so storage-side messages go out on the connection.
    FSRPreOpenArchive pre;
    ASSERT_EQ(1, session->m_archive->PreOpenArchiveFile(&pre));
    // The session only borrows this connection; storageEnd keeps ownership.
    session->m_restoreHeadSession = storageEnd.get();
    session->m_archiveOpen = 1;
  }
  // The session goes first, because it still points at the controller and storage connections that
  // the fixture's members own.
  void TearDown() override { session.reset(); }

  template <class Record>
  Record decodeLast(unsigned long type, std::size_t count) {
    // The recorder keeps all messages, so callers pass how many of this type should have arrived
    // by now. Waiting for that number makes sure the last one is the newest.
    EXPECT_TRUE(recorder->waitForType(type, 10000, count));
    Record out;
    for (const KyRecordedMessage& m : recorder->messages()) {
      if (m.type != type) continue;
      kysDatabuf_v2 buffer;
      CZuError e = CKyNetwork::DecodeMessage(type, m.body.data(), m.body.size(), &buffer);
      EXPECT_FALSE(e.IsError());
      if (!e.IsError()) {
        // Only the record itself is copied. Pointers inside it lead into memory given back by
        // FreeReceivedMessage below, so callers may use its plain fields only, and the path text
        // is saved in lastTexts before that.
        out = *reinterpret_cast<Record*>(buffer.getDataBuffer());
        lastTexts.clear();
        if (type == FSR_MSG_SNAP_SRC_PATH) {
          const char* p = reinterpret_cast<FSRSnapSrcPath*>(buffer.getDataBuffer())->path;
          // A missing path gets a text of its own so that it can be told from an empty one.
          lastTexts.push_back(p ? p : "<null>");
        }
        storageEnd->FreeReceivedMessage(type, &buffer);
      }
    }
    return out;
  }

  std::unique_ptr<CKyNetwork> storageEnd;
  std::unique_ptr<KyStorageRecorder> recorder;
  std::unique_ptr<FclRestore> session;
  std::vector<std::string> lastTexts;  // texts of the last decoded record
};

TEST_F(SessionStorageSideTest, SnapshotPathsLoseTheirLeadingBackslashes) {
  struct Case {
    const char* path;      // null: no path
    const char* expected;  // as forwarded
  };
  const std::vector<Case> cases = {
      {"\\\\server\\share\\a", "server\\share\\a"},
      {"\\single", "single"},
      {"/plain/path", "/plain/path"},
      {nullptr, "<null>"},
  };
  std::size_t count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    std::vector<char> path;
    FSRSnapSrcPath record;
    if (c.path) {
      // The copy includes the terminating zero and is writable, as the record's path is not const.
      path.assign(c.path, c.path + std::strlen(c.path) + 1);
      record.path = path.data();
    }
    EXPECT_TRUE(session->OnMsgSnapSrc(&record));
    // The handler marks the received record as forwarded, but the backslashes are removed only
    // from what is sent.
    EXPECT_EQ(1u, record.forwarded);
    // The received record itself keeps its path.
    if (c.path) {
      EXPECT_STREQ(c.path, record.path);
    }
    FSRSnapSrcPath sent = decodeLast<FSRSnapSrcPath>(FSR_MSG_SNAP_SRC_PATH, ++count);
    EXPECT_EQ(1u, sent.forwarded);
    ASSERT_EQ(1u, lastTexts.size());
    EXPECT_EQ(c.expected, lastTexts[0]);
  }
  // Each forwarded path counts as a file, the one without a path included.
  EXPECT_EQ(4, session->m_curFileNum);
}

TEST_F(SessionStorageSideTest, SnapshotPathsWithoutAnOpenArchiveCountAsFailedFiles) {
  for (int failOnSeek : {0, 1}) {
    SCOPED_TRACE(failOnSeek);
    // A session of its own, without the archive-open flag that the fixture's session has. It still
    // gets the storage connection, so a path forwarded by mistake would show up in the recorder.
    std::unique_ptr<FclRestore> s = makeSession(0, failOnSeek);
    s->m_restoreHeadSession = storageEnd.get();
    FSRSnapSrcPath one;
    EXPECT_TRUE(s->OnMsgSnapSrc(&one));
    std::vector<FSRSnapSrcPath> paths(3);
    FSRSnapSrcPathArray array;
    array.count = 3;
    array.paths = paths.data();
    EXPECT_TRUE(s->OnMsgSnapSrcArray(&array));
    // One single path and an array of three make four failed files. An array counts by its
    // entries, and the current file number does not move.
    EXPECT_EQ(4u, s->m_stats->getNumFilesFailed());
    EXPECT_EQ(0, s->m_curFileNum);
    // The failed paths alone do not fail the job; they do so only when fail-on-seek is 1.
    EXPECT_EQ(failOnSeek, s->m_jobFailed.load());
  }
  EXPECT_EQ(0u, recorder->countOf(FSR_MSG_SNAP_SRC_PATH));
  EXPECT_EQ(0u, recorder->countOf(FSR_MSG_SNAP_SRC_PATH_ARRAY));
}

TEST_F(SessionStorageSideTest, ArraysAndChunksAreForwarded) {
  std::vector<FSRSnapSrcPath> paths(2);
  paths[0].path = const_cast<char*>("/a");
  paths[1].path = const_cast<char*>("/b");
  FSRSnapSrcPathArray array;
  array.count = 2;
  array.paths = paths.data();
  EXPECT_TRUE(session->OnMsgSnapSrcArray(&array));
  // The array moves the file number by its two entries, although it travels as one message.
  EXPECT_EQ(2, session->m_curFileNum);
  EXPECT_EQ(2u, decodeLast<FSRSnapSrcPathArray>(FSR_MSG_SNAP_SRC_PATH_ARRAY, 1).count);

  FSROpenChunk chunk;
  chunk.chunkId = 99;
  EXPECT_TRUE(session->OnMsgOpenChunk(&chunk));
  // The chunk id is remembered in the session as well as being forwarded.
  EXPECT_EQ(99, session->m_curChunkId);
  EXPECT_EQ(99, decodeLast<FSROpenChunk>(FSR_MSG_OPEN_CHUNK, 1).chunkId);
  EXPECT_TRUE(LogCapture::contains("FYI the current chunk being restored id 99"));

  // This message is not expected in this class: the handler logs an error and answers false
  // without needing a record.
  EXPECT_FALSE(session->OnMsgArchFilesEndingInChunk(nullptr));
  EXPECT_TRUE(LogCapture::contains("Error: We shouldn't be in this method"));
}

TEST_F(SessionArchiveTest, PreOpenByArchiveFileType) {
  struct Case {
    unsigned int type;
    bool reserved;  // the init data carries a reserved option string
    bool result;
    const char* line;            // logged for the type
    bool snapFlag;               // companion's pre-open (snapshot) flag
    unsigned long long options;  // options stored in the wrapper afterwards
  };
  // Type 1 alone sets the snapshot flag and type 3 alone stores an option, 0x40, logged as 64. An
  // unknown type such as 7 is logged but still succeeds; what makes the handler fail is init data
  // without a reserved string.
  const std::vector<Case> cases = {
      {0, true, true, "PreOpenArchive indicates that this is a Normal Archive File", false, 0},
      {1, true, true, "PreOpenArchive indicates that this is a Snap Archive File", true, 0},
      {3, true, true, "PreOpenArchive indicates that this is VMware Snap Archive File type [3][64]",
       false, 0x40},
      {7, true, true, "Unknown Archive File Type in PreOpenArchive [7]", false, 0},
      {0, false, false, "FS Block Level Volume Restore from snap. _idata->reserved is NULL.", false,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Without this a line logged by an earlier case could satisfy the check of a later one.
    LogCapture::clear();
    std::unique_ptr<FclRestore> session = makeSession(0, 0);
    if (c.reserved) session->m_initData->reserved = strdup("key=value");
    FSRPreOpenArchive record;
    record.archiveFileType = c.type;
    EXPECT_EQ(c.result, session->OnMsgPreOpenArchive(&record));
    EXPECT_TRUE(LogCapture::contains(c.line));
    EXPECT_EQ(c.snapFlag, session->m_internal->IsPreOpenArchiveMsgReceived());
    EXPECT_EQ(c.options, session->m_archive->storedOptions());
    // The received record is not changed; the copy handed on carries the reserved string.
    EXPECT_EQ(nullptr, record.reservedOptions);
    if (c.reserved) {
      EXPECT_TRUE(LogCapture::contains("setting PreOpenArchive Reserved Option=[key=value]"));
      // The pre-open that was handed on has made the reader, although no archive file is open yet.
      EXPECT_NE(nullptr, session->m_archive->reader());
    }
  }
  std::unique_ptr<FclRestore> none = makeSession(0, 0);
  delete none->m_archive;
  // Set to null after the delete so that the handler finds no wrapper and the session does not
  // release it a second time.
  none->m_archive = nullptr;
  FSRPreOpenArchive record;
  EXPECT_FALSE(none->OnMsgPreOpenArchive(&record));
  EXPECT_TRUE(LogCapture::contains("KYArchive is not created for pre-open command."));
}

}  // namespace
