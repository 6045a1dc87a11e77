// The senders and the keep-alive towards the storage side, with an injected clock.
#include <string>
#include <thread>

#include "FsRestoreArchive.h"
#include "SessionFixture.h"
#include "foundation/KyClock.h"
#include "log/LogWriter.h"
#include "messaging/kysDatabuf.h"

namespace {

// A session that notes each progress update it is asked for.
class ProgressSession : public FclRestore {
 public:
  int updateRestoreProgress(int) override {
    ++progressCalls;
    return 1;
  }
  int progressCalls = 0;  // updateRestoreProgress calls
};

}  // namespace

using SessionSendTest = SessionFixture;

TEST_F(SessionSendTest, KeepAliveFollowsTheIntervalOfStorageSideSilence) {
  ManualClock clock;
  ScopedKyClock useClock(&clock);
  FclRestore session;
  ASSERT_EQ(session.setUpForTest(controllerEnd.get(), storageEnd.get(), false), 1);
  ASSERT_EQ(session.m_keepAliveInterval, 1800);

  // Never used: no keep-alive however long the session idles.
  clock.advance(10LL * 3600 * 1000);
  session.KeepAliveRestoreHeadSession();
  ASSERT_EQ(session.sendMsgToRestoreHead(FSR_MSG_READ_ALL), 1);
  ASSERT_TRUE(storage->waitForType(FSR_MSG_READ_ALL, 10000));
  EXPECT_EQ(storage->countOf(FSR_MSG_KEEPALIVE), 0u);

  struct Step {
    long long advanceSeconds;  // silence added before the check
    size_t keepAlives;         // keep-alives sent so far after the check
  };
  const Step steps[] = {
      {1800, 0},  // exactly the interval: not yet
      {1, 1},     // 1801 s of silence: one
      {1800, 1},  // 1800 s since that one: not yet
      {1, 2},     // another 1801 s: the next
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.keepAlives);
    clock.advance(step.advanceSeconds * 1000);
    session.KeepAliveRestoreHeadSession();
    // A marker behind the check: the storage side has everything sent before it.
    ASSERT_EQ(session.m_restoreHeadSession->IsOpen(), true);
    const size_t markers = storage->countOf(FSR_MSG_READ_ALL);
    const long long lastUse = session.m_restoreHeadLastUse.load();
    ASSERT_EQ(session.sendMsgToRestoreHead(FSR_MSG_READ_ALL), 1);
    ASSERT_TRUE(storage->waitForType(FSR_MSG_READ_ALL, 10000, markers + 1));
    EXPECT_EQ(storage->countOf(FSR_MSG_KEEPALIVE), step.keepAlives);
    // The marker counts as a use: put the last use back where the keep-alive left it.
    session.m_restoreHeadLastUse = lastUse;
  }
  EXPECT_EQ(LogCapture::count("Sent Keep Alive Message to FSRestoreHead"), 2u);
}

TEST_F(SessionSendTest, AnIntervalOfZeroSendsNoKeepAlive) {
  ManualClock clock;
  ScopedKyClock useClock(&clock);
  FclRestore session;
  ASSERT_EQ(session.setUpForTest(controllerEnd.get(), storageEnd.get(), false), 1);
  session.m_keepAliveInterval = 0;
  ASSERT_EQ(session.sendMsgToRestoreHead(FSR_MSG_READ_ALL), 1);
  clock.advance(100000 * 1000LL);
  session.KeepAliveRestoreHeadSession();
  ASSERT_EQ(session.sendMsgToRestoreHead(FSR_MSG_CLOSE_ARCHIVE), 1);
  ASSERT_TRUE(storage->waitForType(FSR_MSG_CLOSE_ARCHIVE, 10000));
  EXPECT_EQ(storage->countOf(FSR_MSG_KEEPALIVE), 0u);
}

TEST_F(SessionSendTest, WithoutAStorageConnectionTheSendFailsByName) {
  FclRestore session;
  ASSERT_EQ(session.setUpForTest(controllerEnd.get(), nullptr, false), 1);
  EXPECT_EQ(session.sendMsgToRestoreHead(FSR_MSG_STOP), 0);
  EXPECT_TRUE(LogCapture::contains("Could not send"));
  EXPECT_TRUE(LogCapture::contains("to Restore Head - not connected!"));
  EXPECT_EQ(session.m_restoreHeadLastUse.load(), 0);
}

TEST_F(SessionSendTest, ASendWithoutAConnectionLeavesTheSendLockFree) {
  FclRestore session;
  ASSERT_EQ(session.setUpForTest(controllerEnd.get(), nullptr, false), 1);
  EXPECT_EQ(session.sendMsgToRestoreHead(FSR_MSG_STOP), 0);
  // The lock is free again: another thread can take it at once.
  int taken = -1;
  std::thread other([&] {
    taken = session.m_restoreHeadSendLock.trylock();
    if (taken == 0) session.m_restoreHeadSendLock.unlock();
  });
  other.join();
  EXPECT_EQ(taken, 0);
  // Once an open has put the connection in place, sends go out.
  session.m_restoreHeadSession = storageEnd.get();
  EXPECT_EQ(session.sendMsgToRestoreHead(FSR_MSG_READ_ALL), 1);
  ASSERT_TRUE(storage->waitForType(FSR_MSG_READ_ALL, 10000));
}

TEST_F(SessionSendTest, DistributedRestoreReportsProgressBeforeEachWaitArchiveClosedReply) {
  struct Case {
    bool distributed;  // the restore is one node of a distributed restore
    int progress;      // progress updates expected before the replies
  };
  for (const Case c : {Case{false, 0}, Case{true, 2}}) {
    SCOPED_TRACE(c.distributed);
    ProgressSession session;
    ASSERT_EQ(session.setUpForTest(controllerEnd.get(), storageEnd.get(), false), 1);
    session.m_internal->SetDistributedRestore(c.distributed);
    const size_t before = controller->countOf(FSR_MSG_WAIT_ARCHIVE_CLOSED);
    EXPECT_EQ(session.sendMsgToFIR(FSR_MSG_WAIT_ARCHIVE_CLOSED), 1);
    EXPECT_EQ(session.sendMsgToFIR(FSR_MSG_WAIT_ARCHIVE_CLOSED), 1);
    EXPECT_EQ(session.sendMsgToFIR(FSR_MSG_SUCCESS), 1);
    EXPECT_EQ(session.progressCalls, c.progress);
    EXPECT_TRUE(controller->waitForType(FSR_MSG_WAIT_ARCHIVE_CLOSED, 10000, before + 2));
  }
}

TEST_F(SessionSendTest, AFailedControllerSendReturnsZero) {
  FclRestore session;
  ASSERT_EQ(session.setUpForTest(controllerEnd.get(), storageEnd.get(), false), 1);
  controller->disconnect();
  ASSERT_TRUE(kyEventually([&] { return controller->sawClose(); }));
  // Sends on a link the peer has shut down fail.
  int sent = 1;
  ASSERT_TRUE(kyEventually([&] { return (sent = session.sendMsgToFIR(FSR_MSG_SUCCESS)) == 0; }));
  EXPECT_TRUE(LogCapture::contains("CKyNetwork::SendXDRMessage() returned error ["));
  // The lock was given back: a further send fails the same way instead of hanging.
  EXPECT_EQ(session.sendMsgToFIR(FSR_MSG_FAILURE), 0);
}

TEST_F(SessionSendTest, AReaderOtherThanTheSuitesTakesStorageSideMessagesItself) {
  FclRestore session;
  ASSERT_EQ(session.setUpForTest(controllerEnd.get(), nullptr, false), 1);
  // Before any archive is open the wrapper has no reader of the suite's own in use.
  session.m_archive = new FsRestoreArchive(session.m_jobCtrlClient, nullptr, "");
  ASSERT_FALSE(session.m_archive->isKYArchive());
  EXPECT_EQ(session.sendMsgToRestoreHead(FSR_MSG_STOP), 1);
  EXPECT_FALSE(LogCapture::contains("not connected!"));
  EXPECT_EQ(session.m_jobFailed.load(), 0);
}
