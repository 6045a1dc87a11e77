// The process thread honours the message arbiter's verdict that a message is already handled: an
// open or pre-open is acknowledged with the success reply and not dispatched; any other handled
// message is neither answered nor dispatched.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "FsRestoreArchive.h"
#include "SessionFixture.h"
#include "log/LogWriter.h"
#include "messaging/RestoreArbiter.h"

namespace {

// Marks the types it is given as handled and passes everything else.
class HandlingArbiter : public RestoreArbiter {
 public:
  explicit HandlingArbiter(std::vector<unsigned long> handledTypes)
      : RestoreArbiter(nullptr, nullptr, nullptr), m_handledTypes(std::move(handledTypes)) {}
  int messageHandler(FSRInitData*, FSRSetParams*, FSRSrcPath*, FclRestoreMsg* msg,
                     bool* handled) override {
    *handled = false;
    for (unsigned long type : m_handledTypes) {
      if (msg->type == type) *handled = true;
    }
    return 0;
  }

 private:
  std::vector<unsigned long> m_handledTypes;  // types this arbiter takes over
};

// Records which handlers ran.
class HandlerLog : public FclRestore {
 public:
  bool OnMsgOpenArchive(FSROpenArchive*) override { return note("OpenArchive"); }
  bool OnMsgPreOpenArchive(FSRPreOpenArchive*) override { return note("PreOpenArchive"); }
  bool OnMsgRestartInfo() override { return note("RestartInfo"); }
  bool OnMsgCloseArchive() override { return note("CloseArchive"); }
  bool OnMsgRestoreEnd() override {
    note("RestoreEnd");
    return FclRestore::OnMsgRestoreEnd();
  }
  std::vector<std::string> names() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_names;
  }

 private:
  bool note(const std::string& name) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_names.push_back(name);
    return true;
  }
  std::mutex m_lock;                 // guards m_names
  std::vector<std::string> m_names;  // handlers run so far
};

}  // namespace

using SessionArbiterTest = SessionFixture;

TEST_F(SessionArbiterTest, HandledOpenAndPreOpenAreAcknowledgedAndNotDispatched) {
  HandlerLog session;
  ASSERT_EQ(session.setUpForTest(controllerEnd.get(), storageEnd.get(), false), 1);
  session.m_archive = new FsRestoreArchive(session.m_jobCtrlClient, nullptr, "");
  delete session.m_arbiter;
  session.m_arbiter =
      new HandlingArbiter({FSR_MSG_OPEN_ARCHIVE, FSR_MSG_PRE_OPEN_ARCHIVE, FSR_MSG_RESTART_INFO});
  ASSERT_EQ(session.launchProcessRestoreMsgsThread(FclRestore::processRestoreMsgsStatic), 1);
  startReceiveLoop(session);

  FSROpenArchive open;
  open.archiveFileId = 3;
  FSRPreOpenArchive preOpen;
  ASSERT_TRUE(controller->sendRecord(FSR_MSG_OPEN_ARCHIVE, open));
  ASSERT_TRUE(controller->sendRecord(FSR_MSG_PRE_OPEN_ARCHIVE, preOpen));
  ASSERT_TRUE(controller->sendEmpty(FSR_MSG_RESTART_INFO));
  ASSERT_TRUE(controller->sendEmpty(FSR_MSG_CLOSE_ARCHIVE));
  ASSERT_TRUE(controller->sendEmpty(FSR_MSG_RESTORE_END));
  ASSERT_TRUE(receiveLoopEnded());

  // Only the messages the arbiter left alone reached their handlers.
  EXPECT_EQ(session.names(), (std::vector<std::string>{"CloseArchive", "RestoreEnd"}));
  // One success reply for each handled open and pre-open, none for the handled restart info.
  ASSERT_TRUE(controller->waitForCount(2, 5000));
  EXPECT_EQ(controller->types(), (std::vector<unsigned long>{FSR_MSG_SUCCESS, FSR_MSG_SUCCESS}));
  EXPECT_EQ(session.m_jobFailed.load(), 0);
  EXPECT_FALSE(LogCapture::contains("Processing FSR_MSG_OPEN_ARCHIVE"));
}
