// The control-message pump over real sockets: the receive loop, the bounded queue, the stop
// handling and the process thread's dispatch.
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "FclRestoreMsg.h"
#include "FsRestoreArchive.h"
#include "KySemaphore.h"
#include "SessionFixture.h"
#include "events/KyJournal.h"
#include "foundation/KyClock.h"
#include "log/LogWriter.h"
#include "messaging/kysDatabuf_v2.h"

namespace {

// A session whose handlers record which one ran, on which thread, in which order.
class RecordingSession : public FclRestore {
 public:
  struct Call {
    std::string handler;     // handler name
    std::thread::id thread;  // thread it ran on
  };

  std::vector<Call> calls() {
    std::lock_guard<std::mutex> hold(m_callsLock);
    return m_calls;
  }
  size_t callCount() {
    std::lock_guard<std::mutex> hold(m_callsLock);
    return m_calls.size();
  }

  using FclRestore::HandleRestoreFileUpdate;
  bool OnMsgSetParams(FSRSetParams*) override { return note("SetParams"); }
  bool OnMsgSrcPath(FSRSrcPath*) override { return note("SrcPath"); }
  bool OnMsgDestPath(FSRDestPath*) override { return note("DestPath"); }
  bool OnMsgOpenArchive(FSROpenArchive*) override { return note("OpenArchive"); }
  bool OnMsgSeekToOffset(FSRSeekArchiveArray*) override { return note("SeekToOffset"); }
  bool OnMsgSeekToOffset10(FSRSeekArchiveArray_10*) override { return note("SeekToOffset10"); }
  bool OnMsgSeekToOffset10V2(FSRSeekArchiveArray_10_V2*) override {
    return note("SeekToOffset10V2");
  }
  bool OnMsgCloseArchive() override { return note("CloseArchive"); }
  bool OnMsgRestartInfo() override { return note("RestartInfo"); }
  bool OnMsgArchiveId(FSRArchiveId*) override { return note("ArchiveId"); }
  bool OnMsgNasSeekArchive(FSRNasSeekArchiveArray*) override { return note("NasSeekArchive"); }
  bool OnMsgPreOpenArchive(FSRPreOpenArchive*) override { return note("PreOpenArchive"); }
  bool OnMsgSnapSrc(FSRSnapSrcPath*) override { return note("SnapSrc"); }
  bool OnMsgSnapSrcArray(FSRSnapSrcPathArray*) override { return note("SnapSrcArray"); }
  bool OnMsgGetMetaDataFolder(FSRMetaDataFolder* r) override {
    note("GetMetaDataFolder");
    return FclRestore::OnMsgGetMetaDataFolder(r);
  }
  bool OnMsgJobStart(kysDatabuf_v2* m) override {
    note("JobStart");
    return FclRestore::OnMsgJobStart(m);
  }
  bool OnMsgJobEnd(kysDatabuf_v2* m) override {
    note("JobEnd");
    return FclRestore::OnMsgJobEnd(m);
  }
  bool OnMsgVSRestoreEnd(FSRVirtualServerRestoreEnd*) override { return note("VSRestoreEnd"); }
  bool OnMsgVSRestoreInfo(FSRVirtualServerRestoreInfo* r) override {
    note("VSRestoreInfo");
    return FclRestore::OnMsgVSRestoreInfo(r);
  }
  bool OnMsgStartVMReplication() override { return note("StartVMReplication"); }
  bool OnMsgInitDataVer2(FSRInitDataVer2*) override { return note("InitDataVer2"); }
  bool OnMsgOpenChunk(FSROpenChunk*) override { return note("OpenChunk"); }
  bool OnMsgArchFilesEndingInChunk(FSRArchFileIdArray*) override {
    return note("ArchFilesEndingInChunk");
  }
  bool OnMsgRestoreEnd() override {
    note("RestoreEnd");
    return FclRestore::OnMsgRestoreEnd();
  }
  void HandleRestoreFileUpdate(const char* path, int code, FsRestoreObject*,
                               const std::string&) override {
    note("FileUpdate " + std::string(path) + " " + std::to_string(code));
  }

 private:
  bool note(const std::string& name) {
    std::lock_guard<std::mutex> hold(m_callsLock);
    m_calls.push_back({name, std::this_thread::get_id()});
    return true;
  }

  std::mutex m_callsLock;     // guards m_calls
  std::vector<Call> m_calls;  // handlers run so far
};

class SessionPumpTest : public SessionFixture {
 protected:
  // Frees a queue entry the way the process thread does.
  void freeEntry(FclRestoreMsg* entry) {
    if (entry->payload) {
      controllerEnd->FreeReceivedMessage(entry->type, entry->payload);
      delete[] entry->payload->getExternalBuffer();
      delete entry->payload;
    }
    delete entry;
  }

  // Ends a receive loop that is still receiving and waits for it.
  void endReceiveLoop(FclRestore& session) {
    session.terminateReceiveMsgsThread();
    ASSERT_TRUE(receiveLoopEnded());
  }

  // The archive-reader wrapper that initialisation makes; the process thread needs one.
  static void giveArchive(FclRestore& session) {
    session.m_archive = new FsRestoreArchive(session.m_jobCtrlClient, nullptr, "");
  }
};

}  // namespace

TEST_F(SessionPumpTest, KeepAliveIsNeverQueuedAndAtMost256MessagesWait) {
  ManualClock clock;
  ScopedKyClock useClock(&clock);
  FclRestore session;
  ASSERT_EQ(session.setUpForTest(controllerEnd.get(), storageEnd.get(), false), 1);
  // One use of the storage side, then more than the interval of silence.
  ASSERT_EQ(session.sendMsgToRestoreHead(FSR_MSG_READ_ALL), 1);
  clock.advance(1801 * 1000LL);
  startReceiveLoop(session);

  for (int i = 0; i < 256; ++i) ASSERT_TRUE(controller->sendEmpty(FSR_MSG_RESTART_INFO));
  ASSERT_TRUE(controller->sendEmpty(FSR_MSG_KEEPALIVE));
  // Answered on the receiving thread, with every slot taken.
  ASSERT_TRUE(storage->waitForType(FSR_MSG_KEEPALIVE, 10000));
  // The keep-alive counts as a use once the sender has recorded it.
  ASSERT_TRUE(
      kyEventually([&] { return session.m_restoreHeadLastUse.load() == clock.nowSeconds(); }));
  ASSERT_TRUE(kyEventually([&] { return session.m_queuedMsgs->count() == 256; }));
  EXPECT_EQ(session.m_freeSlots->count(), 0);

  // The 257th message waits for a slot; the keep-alive behind it waits with it.
  ASSERT_TRUE(controller->sendEmpty(FSR_MSG_START_VM_REPLICATION));
  clock.advance(1802 * 1000LL);
  ASSERT_TRUE(controller->sendEmpty(FSR_MSG_KEEPALIVE));

  // Free one slot as the process thread would.
  ASSERT_EQ(session.m_queueLock.lock(), 0);
  FclRestoreMsg* front = session.m_msgQueue->front();
  session.m_msgQueue->pop();
  ASSERT_EQ(session.m_queueLock.unlock(), 0);
  ASSERT_TRUE(session.m_queuedMsgs->wait(0));
  session.m_freeSlots->release(1);
  freeEntry(front);

  ASSERT_TRUE(storage->waitForType(FSR_MSG_KEEPALIVE, 10000, 2));
  endReceiveLoop(session);
  const std::vector<unsigned long> queued = queuedTypes(session);
  ASSERT_EQ(queued.size(), 256u);
  EXPECT_EQ(queued.back(), FSR_MSG_START_VM_REPLICATION);
  for (unsigned long type : queued) EXPECT_NE(type, FSR_MSG_KEEPALIVE);
}

// A session that does not name the items it asks for (the volume-image session's way).
class UntrackedItemsSession : public FclRestore {
 public:
  bool tracksAskedItems() const override { return false; }
};

// A stop puts a restore end behind a wait for the archive's close. The waiting seeks stay for
// the process thread, which names their items as not reached, in a session that names every
// item it asks for; one that does not drops them.
TEST_F(SessionPumpTest, StopKeepsOrPurgesSeeksAndPutsRestoreEndBehindWaitArchiveClosed) {
  for (const bool tracked : {true, false}) {
    SCOPED_TRACE(tracked ? "items named" : "items not named");
    LogCapture::clear();
    std::unique_ptr<FclRestore> owned(tracked ? new FclRestore() : new UntrackedItemsSession());
    FclRestore& session = *owned;
    ASSERT_EQ(session.setUpForTest(controllerEnd.get(), storageEnd.get(), false), 1);
    startReceiveLoop(session);

    FSRSeekArchiveArray seeks;
    FSROpenArchive open;
    open.archiveFileId = 7;
    const std::size_t stopsBefore = storage->countOf(FSR_MSG_STOP);
    ASSERT_TRUE(controller->sendRecord(FSR_MSG_SEEK_TO_OFFSET, seeks));
    ASSERT_TRUE(controller->sendEmpty(FSR_MSG_WAIT_ARCHIVE_CLOSED));
    ASSERT_TRUE(controller->sendRecord(FSR_MSG_OPEN_ARCHIVE, open));
    ASSERT_TRUE(controller->sendRecord(FSR_MSG_SEEK_TO_OFFSET, seeks));
    ASSERT_TRUE(kyEventually([&] { return session.m_queuedMsgs->count() == 4; }));
    ASSERT_TRUE(controller->sendEmpty(FSR_MSG_STOP));

    // The echo goes out once the queue is rearranged.
    ASSERT_TRUE(storage->waitForType(FSR_MSG_STOP, 10000, stopsBefore + 1));
    ASSERT_TRUE(kyEventually([&] { return session.m_queuedMsgs->count() == 6; }));
    endReceiveLoop(session);

    EXPECT_EQ(session.m_stopReceived.load(), 1);
    EXPECT_TRUE(session.IsStopMsgSent());
    const std::vector<unsigned long> expected =
        tracked ? std::vector<unsigned long>{FSR_MSG_SEEK_TO_OFFSET, FSR_MSG_WAIT_ARCHIVE_CLOSED,
                                             FSR_MSG_RESTORE_END,    FSR_MSG_OPEN_ARCHIVE,
                                             FSR_MSG_SEEK_TO_OFFSET, FSR_MSG_STOP}
                : std::vector<unsigned long>{FSR_MSG_WAIT_ARCHIVE_CLOSED, FSR_MSG_RESTORE_END,
                                             FSR_MSG_OPEN_ARCHIVE, FSR_MSG_STOP};
    EXPECT_EQ(queuedTypes(session), expected);
    // Five slots taken, two returned by a purge; the added restore end takes none.
    EXPECT_EQ(session.m_freeSlots->count(), tracked ? 251 : 253);
    EXPECT_EQ(storage->countOf(FSR_MSG_STOP), stopsBefore + 1);
    EXPECT_TRUE(LogCapture::contains("Received FSR_MSG_STOP"));
    EXPECT_TRUE(LogCapture::contains("Removing messages from the queue..."));
  }
}

TEST_F(SessionPumpTest, StopWithAnEmptyQueueOnlyMarksTheStop) {
  FclRestore session;
  ASSERT_EQ(session.setUpForTest(controllerEnd.get(), storageEnd.get(), false), 1);
  ASSERT_EQ(session.processStopMsg(), 1);
  EXPECT_EQ(session.m_stopReceived.load(), 1);
  EXPECT_TRUE(queuedTypes(session).empty());
  EXPECT_EQ(session.m_freeSlots->count(), 256);
  EXPECT_EQ(session.m_queuedMsgs->count(), 0);
}

TEST_F(SessionPumpTest, ProcessThreadThatDiesEndsTheJobThroughTheFatalPath) {
  // Without an archive-reader wrapper the process thread ends at once on an error.
  FclRestore session;
  ASSERT_EQ(session.setUpForTest(controllerEnd.get(), storageEnd.get(), true), 1);
  ASSERT_TRUE(storage->waitForType(FSR_MSG_STOP, 10000));
  startReceiveLoop(session);
  ASSERT_TRUE(receiveLoopEnded());
  EXPECT_TRUE(LogCapture::contains("Archive object is not allocated in processRestoreMsgs"));
  EXPECT_EQ(session.m_jobFailed.load(), 1);
  EXPECT_STREQ(session.m_jobFailureReason,
               "Restore: the control-message processor ended on an error");
  EXPECT_TRUE(LogCapture::contains(
      "Restore: Job Failure reason is Restore: the control-message processor ended on an error."));
  EXPECT_EQ(session.m_receiveTerminate.load(), 1);
  EXPECT_EQ(session.m_processTerminate.load(), 1);
  EXPECT_EQ(session.m_readTerminate.load(), 1);
  EXPECT_EQ(storage->countOf(FSR_MSG_STOP), 1u);
  // An error end clears the running flag too, so a wait for the thread does not take its whole
  // time.
  EXPECT_EQ(int(session.m_processRunning), 0);
  EXPECT_TRUE(session.waitForPRThreadToDie());
}

TEST_F(SessionPumpTest, ARecordThatCannotBeDecodedIsLoggedAndTheLoopGoesOn) {
  FclRestore session;
  ASSERT_EQ(session.setUpForTest(controllerEnd.get(), storageEnd.get(), false), 1);
  startReceiveLoop(session);
  // A whole frame of set parameters whose record stops after the destination text.
  const unsigned char bad[] = {
      0x18, 0x00, 0x00, 0x0E, 0x00, 0x00, 0x00, 0x18,   // type, 24 bytes
      0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05,   // text present, 5
      '/',  'd',  'e',  's',  't',  0x00, 0x00, 0x00,   // "/dest", padding
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02};  // options, then cut
  ASSERT_TRUE(controller->sendBytes(bad, sizeof bad));
  ASSERT_TRUE(controller->sendEmpty(FSR_MSG_RESTART_INFO));
  // The next message is queued: the loop is still receiving.
  ASSERT_TRUE(kyEventually([&] { return session.m_queuedMsgs->count() == 1; }));
  endReceiveLoop(session);
  EXPECT_EQ(queuedTypes(session), std::vector<unsigned long>{FSR_MSG_RESTART_INFO});
  EXPECT_EQ(LogCapture::count("Dropped a control message: "), 1u);
  EXPECT_TRUE(LogCapture::contains("malformed FSR_MSG_SET_PARAMS"));
  EXPECT_EQ(session.m_jobFailed.load(), 0);
}

TEST_F(SessionPumpTest, EachTypeReachesItsHandlerOnTheProcessThreadInArrivalOrder) {
  RecordingSession session;
  ASSERT_EQ(session.setUpForTest(controllerEnd.get(), storageEnd.get(), false), 1);
  giveArchive(session);
  ASSERT_EQ(session.launchProcessRestoreMsgsThread(FclRestore::processRestoreMsgsStatic), 1);
  startReceiveLoop(session);

  FSRSetParams params;
  FSRSrcPath src;
  src.path = const_cast<char*>("/data");
  FSRDestPath dest;
  dest.path = const_cast<char*>("/restore");
  FSROpenArchive open;
  FSRSeekArchiveArray seeks;
  FSRSeekArchiveArray_10 seeks10;
  FSRSeekArchiveArray_10_V2 seeks10v2;
  FSRArchiveId archiveId;
  FSRNasSeekArchiveArray nasSeeks;
  FSRPreOpenArchive preOpen;
  FSRSnapSrcPath snap;
  FSRSnapSrcPathArray snaps;
  FSRMetaDataFolder folder;
  FSRVirtualServerRestoreEnd vsEnd;
  FSRVirtualServerRestoreInfo vsInfo;
  FSRInitDataVer2 v2;
  FSRArchFileIdArray chunkFiles;
  const int taskId = 7;
  const char jobBytes[] = "job";

  ASSERT_TRUE(controller->sendRecord(FSR_MSG_SET_PARAMS, params));
  ASSERT_TRUE(controller->sendRecord(FSR_MSG_SRC_PATH, src));
  ASSERT_TRUE(controller->sendRecord(FSR_MSG_DEST_PATH, dest));
  ASSERT_TRUE(controller->sendRecord(FSR_MSG_OPEN_ARCHIVE, open));
  ASSERT_TRUE(controller->sendRecord(FSR_MSG_SEEK_TO_OFFSET, seeks));
  ASSERT_TRUE(controller->sendRecord(FSR_MSG_SEEK_TO_OFFSET_10, seeks10));
  ASSERT_TRUE(controller->sendRecord(FSR_MSG_SEEK_TO_OFFSET_10_V2, seeks10v2));
  ASSERT_TRUE(controller->sendEmpty(FSR_MSG_CLOSE_ARCHIVE));
  ASSERT_TRUE(controller->sendEmpty(FSR_MSG_RESTART_INFO));
  ASSERT_TRUE(controller->sendRecord(FSR_MSG_ARCHIVE_ID, archiveId));
  ASSERT_TRUE(controller->sendRecord(FSR_MSG_NAS_SEEK_TO_OFFSET, nasSeeks));
  ASSERT_TRUE(controller->sendRecord(FSR_MSG_PRE_OPEN_ARCHIVE, preOpen));
  ASSERT_TRUE(controller->sendRecord(FSR_MSG_SNAP_SRC_PATH, snap));
  ASSERT_TRUE(controller->sendRecord(FSR_MSG_SNAP_SRC_PATH_ARRAY, snaps));
  ASSERT_TRUE(controller->sendRecord(FSR_GET_META_DATA_FOLDER, folder));
  ASSERT_TRUE(controller->send(FSR_JOB_START, jobBytes, sizeof jobBytes));
  ASSERT_TRUE(controller->send(FSR_JOB_END, jobBytes, sizeof jobBytes));
  ASSERT_TRUE(controller->sendRecord(FSR_MSG_RESTORE_VSRESTORE_END, vsEnd));
  ASSERT_TRUE(controller->sendRecord(FSR_MSG_RESTORE_VSRESTOREINFO2, vsInfo));
  ASSERT_TRUE(controller->sendEmpty(FSR_MSG_START_VM_REPLICATION));
  ASSERT_TRUE(controller->sendRecord(FSR_MSG_INIT_DATA_VER2, v2));
  ASSERT_TRUE(controller->sendRecord(FSR_MSG_ARCHFILES_ENDING_IN_CHUNK, chunkFiles));
  ASSERT_TRUE(controller->sendRecord(FSR_MSG_DISTRIBUTED_TASKID, taskId));
  ASSERT_TRUE(controller->sendEmpty(FSR_MSG_RESTORE_END));

  ASSERT_TRUE(receiveLoopEnded());
  const std::vector<std::string> expected = {"SetParams",
                                             "SrcPath",
                                             "DestPath",
                                             "OpenArchive",
                                             "SeekToOffset",
                                             "SeekToOffset10",
                                             "SeekToOffset10V2",
                                             "CloseArchive",
                                             "RestartInfo",
                                             "ArchiveId",
                                             "NasSeekArchive",
                                             "PreOpenArchive",
                                             "SnapSrc",
                                             "SnapSrcArray",
                                             "GetMetaDataFolder",
                                             "JobStart",
                                             "JobEnd",
                                             "VSRestoreEnd",
                                             "VSRestoreInfo",
                                             "StartVMReplication",
                                             "InitDataVer2",
                                             "ArchFilesEndingInChunk",
                                             "RestoreEnd"};
  const auto calls = session.calls();
  std::vector<std::string> names;
  for (const auto& call : calls) names.push_back(call.handler);
  EXPECT_EQ(names, expected);
  const std::thread::id processThread = calls.empty() ? std::thread::id() : calls[0].thread;
  EXPECT_NE(processThread, std::this_thread::get_id());
  for (const auto& call : calls) EXPECT_EQ(call.thread, processThread) << call.handler;
  // The plain handler of the task id.
  EXPECT_EQ(session.GetMultiNodeTaskId(), 7);
  // Replies the handlers sent, in order.
  const std::vector<unsigned long> replies = {FSR_GET_META_DATA_FOLDER_REPLY, FSR_MSG_SUCCESS};
  // The loop ends as soon as the end is handled; the replies may still be on their way.
  EXPECT_TRUE(controller->waitForCount(replies.size(), 30000));
  EXPECT_EQ(controller->types(), replies);
  EXPECT_TRUE(LogCapture::contains("Processing FSR_MSG_OPEN_ARCHIVE"));
  EXPECT_TRUE(LogCapture::contains("nothing to be done here."));
}

TEST_F(SessionPumpTest, AMessageWithoutAHandlerRaisesTheMajorEvent) {
  RecordingSession session;
  ASSERT_EQ(session.setUpForTest(controllerEnd.get(), storageEnd.get(), false), 1);
  giveArchive(session);
  ASSERT_EQ(session.launchProcessRestoreMsgsThread(FclRestore::processRestoreMsgsStatic), 1);
  startReceiveLoop(session);
  KyJournal::clear();

  // Init data is received only by initialisation; later it has no handler.
  FSRInitData init;
  controller->addStep(FSR_MSG_INIT_DATA, init);
  controller->addStep(FSR_MSG_RESTORE_END);
  ASSERT_TRUE(controller->runScript());
  ASSERT_TRUE(receiveLoopEnded());

  const auto events = KyJournal::recordsOf(KY_JOURNAL_EVENTS, "event");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].id, 0x1700000Eu);
  EXPECT_EQ(events[0].severity, "major");
  ASSERT_EQ(events[0].args.size(), 1u);
  EXPECT_EQ(events[0].args[0].kind, 10);
  EXPECT_EQ(events[0].args[0].asNumber(), 0x18000001LL);
  EXPECT_TRUE(LogCapture::contains("Unrecognized message [18000001]"));
  ASSERT_EQ(session.calls().size(), 1u);
  EXPECT_EQ(session.calls()[0].handler, "RestoreEnd");
}

TEST_F(SessionPumpTest, AMessageOfATypeNoLayerKnowsReachesTheSessionAndRaisesTheMajorEvent) {
  RecordingSession session;
  ASSERT_EQ(session.setUpForTest(controllerEnd.get(), storageEnd.get(), false), 1);
  giveArchive(session);
  ASSERT_EQ(session.launchProcessRestoreMsgsThread(FclRestore::processRestoreMsgsStatic), 1);
  startReceiveLoop(session);
  KyJournal::clear();

  // A type outside the protocol's table, with a body nobody can decode.
  const uint32_t body = 7;
  ASSERT_TRUE(controller->sendFrame(0x18000003, &body, sizeof body));
  ASSERT_TRUE(controller->sendEmpty(FSR_MSG_RESTORE_END));
  ASSERT_TRUE(receiveLoopEnded());

  const auto events = KyJournal::recordsOf(KY_JOURNAL_EVENTS, "event");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].id, 0x1700000Eu);
  ASSERT_EQ(events[0].args.size(), 1u);
  EXPECT_EQ(events[0].args[0].asNumber(), 0x18000003LL);
  EXPECT_TRUE(LogCapture::contains("Unrecognized message [18000003]"));
  // The restore goes on: the next message is handled.
  ASSERT_EQ(session.calls().size(), 1u);
  EXPECT_EQ(session.calls()[0].handler, "RestoreEnd");
}

TEST_F(SessionPumpTest, WaitArchiveClosedIsAnsweredOnceEveryErrorReportIsAnswered) {
  RecordingSession session;
  ASSERT_EQ(session.setUpForTest(controllerEnd.get(), storageEnd.get(), false), 1);
  giveArchive(session);
  // Two error reports sent by the reader thread, which also set the deadline.
  session.m_outstandingErrorReports = 3;
  session.m_errorReplyDeadline = KyClock::instance().nowSeconds() + 180;
  // The third report's item was in progress: the reader recorded it failed already, and its
  // reply must not count it a second time.
  session.m_readErrorItemsRecorded.emplace(1, 4096);
  ASSERT_EQ(session.launchProcessRestoreMsgsThread(FclRestore::processRestoreMsgsStatic), 1);
  startReceiveLoop(session);

  FSRErrorReport reply;
  reply.archiveFileId.archiveId = 1;
  reply.offset = 4096;
  reply.path = const_cast<char*>("/data/in-progress");
  ASSERT_TRUE(controller->sendRecord(FSR_MSG_ERROR_REPORT_7_0, reply));
  reply.offset = 0;
  reply.path = const_cast<char*>("/data/a");
  FSRMetaDataFolder folder;
  ASSERT_TRUE(controller->sendEmpty(FSR_MSG_WAIT_ARCHIVE_CLOSED));
  ASSERT_TRUE(controller->sendRecord(FSR_MSG_ERROR_REPORT_7_0, reply));
  // A round trip behind the first reply: anything sent before it has been recorded.
  ASSERT_TRUE(controller->sendRecord(FSR_GET_META_DATA_FOLDER, folder));
  ASSERT_TRUE(controller->waitForType(FSR_GET_META_DATA_FOLDER_REPLY, 10000));
  EXPECT_EQ(controller->countOf(FSR_MSG_WAIT_ARCHIVE_CLOSED), 0u);

  reply.path = const_cast<char*>("/data/b");
  ASSERT_TRUE(controller->sendRecord(FSR_MSG_ERROR_REPORT_7_0, reply));
  ASSERT_TRUE(controller->waitForType(FSR_MSG_WAIT_ARCHIVE_CLOSED, 10000));
  // With nothing outstanding the next one is answered at once.
  ASSERT_TRUE(controller->sendEmpty(FSR_MSG_WAIT_ARCHIVE_CLOSED));
  ASSERT_TRUE(controller->waitForType(FSR_MSG_WAIT_ARCHIVE_CLOSED, 10000, 2));
  ASSERT_TRUE(controller->sendEmpty(FSR_MSG_RESTORE_END));
  ASSERT_TRUE(receiveLoopEnded());

  std::vector<std::string> updates;
  for (const auto& call : session.calls()) {
    if (call.handler.rfind("FileUpdate", 0) == 0) updates.push_back(call.handler);
  }
  const std::vector<std::string> expected = {"FileUpdate /data/a " + std::to_string(0x1700005E),
                                             "FileUpdate /data/b " + std::to_string(0x1700005E)};
  EXPECT_EQ(updates, expected);
  EXPECT_EQ(int(session.m_outstandingErrorReports), 0);
  EXPECT_TRUE(session.m_readErrorItemsRecorded.empty());
  EXPECT_TRUE(LogCapture::contains("Will wait all (2) reply for FSR_MSG_ERROR_REPORT_7_0."));
  EXPECT_TRUE(
      LogCapture::contains("'/data/in-progress' was recorded failed when its data stopped"));
}

TEST_F(SessionPumpTest, TheArbitersRefusalEndsTheProcessThread) {
  RecordingSession session;
  ASSERT_EQ(session.setUpForTest(controllerEnd.get(), storageEnd.get(), false), 1);
  giveArchive(session);
  // A record-type entry without its record, as no receive would make it.
  ASSERT_TRUE(session.m_freeSlots->wait(0));
  session.m_msgQueue->push(new FclRestoreMsg(FSR_MSG_OPEN_ARCHIVE));
  session.m_queuedMsgs->release(1);
  ASSERT_EQ(session.launchProcessRestoreMsgsThread(FclRestore::processRestoreMsgsStatic), 1);
  ASSERT_TRUE(kyEventually([&] { return session.m_jobFailed.load() == 1; }));
  EXPECT_TRUE(session.calls().empty());
  EXPECT_TRUE(session.IsStopMsgSent());
  EXPECT_EQ(session.m_processTerminate.load(), 1);
}

TEST_F(SessionPumpTest, AHandlerThatThrowsEndsTheJobThroughTheFatalPath) {
  class ThrowingSession : public RecordingSession {
   public:
    bool OnMsgRestartInfo() override { throw std::runtime_error("restart file unreadable"); }
  };
  ThrowingSession session;
  ASSERT_EQ(session.setUpForTest(controllerEnd.get(), storageEnd.get(), false), 1);
  giveArchive(session);
  ASSERT_EQ(session.launchProcessRestoreMsgsThread(FclRestore::processRestoreMsgsStatic), 1);
  startReceiveLoop(session);
  ASSERT_TRUE(controller->sendEmpty(FSR_MSG_RESTART_INFO));
  ASSERT_TRUE(receiveLoopEnded());
  EXPECT_EQ(session.m_jobFailed.load(), 1);
  EXPECT_STREQ(session.m_jobFailureReason,
               "Restore: handling of control message [0x18000007] failed");
  EXPECT_TRUE(
      LogCapture::contains("Handler of message [18000007] failed: restart file unreadable"));
  // The process thread ended in order: its running flag is clear.
  EXPECT_EQ(int(session.m_processRunning), 0);
}
