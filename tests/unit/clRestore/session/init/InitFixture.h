// Shared set-up of the initialisation and finalisation tests: a private environment, the
// controller peer over a real socketpair, a session, and builders of init-data records.
#ifndef KY_TESTS_INIT_INITFIXTURE_H
#define KY_TESTS_INIT_INITFIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FSRMessageTypes.h"
#include "FSRRecords.h"
#include "FclRestore.h"
#include "FclRestoreUNIX.h"
#include "KyPeerEnd.h"
#include "KyTestEnv.h"
#include "events/KyJournal.h"
#include "foundation/KyThread.h"
#include "messaging/CKyNetwork.h"

class InitFixture : public ::testing::Test {
 public:
  static constexpr long long kJobId = 4711;

  void SetUp() override {
    controller = KyPeerEnd::CreatePair<KyControllerPeer>(controllerEnd);
    ASSERT_TRUE(controller) << "socketpair could not be made";
    g_impersonated = false;
    uPwd = passwd();
    uName.clear();
  }

  void TearDown() override {
    session.reset();
    g_impersonated = false;
    uPwd = passwd();
    uName.clear();
  }

  // An init-data record of the job with the texts a controller sends; `reserved` may be null.
  FSRInitData initData(unsigned long type = 29, const char* options = nullptr) {
    FSRInitData r;
    r.ostrelNumber = 2;
    r.appNumber = 17;
    r.appType = type;
    r.copyPrecedence = 1;
    r.sequenceNumber = 9;
    r.jobId = kJobId;
    r.numFiles = 3;
    r.sourceMachine = const_cast<char*>("srchost");
    r.destMachine = const_cast<char*>("desthost");
    r.subclientName = const_cast<char*>("default");
    r.reserved = const_cast<char*>(options);
    return r;
  }

  // Writes the job file so that the job's restore task exists.
  void writeJobFile(const std::vector<std::pair<std::string, std::string>>& options = {}) {
    env.writeJobFile(kJobId, options);
  }

  // Makes the session (if none yet), sends `first` as the controller's first message (or
  // nothing when `type` is 0) and runs initialize.
  int initializeWith(unsigned long type, const FSRInitData& record) {
    if (!session) session.reset(new FclRestore());
    if (type == FSR_MSG_INIT_DATA) {
      EXPECT_TRUE(controller->sendRecord(type, record));
    } else if (type != 0) {
      EXPECT_TRUE(controller->sendEmpty(type));
    }
    char text[] = "jobctrl-text";
    return session->initialize(controllerEnd.get(), text, nullptr);
  }
  int initialize(const FSRInitData& record) { return initializeWith(FSR_MSG_INIT_DATA, record); }

  // Runs the receive loop on a thread of its own; true when it returned within the deadline.
  bool runReceiveLoopUntilEnd(const std::vector<unsigned long>& script, int seconds = 30) {
    auto loop = std::async(std::launch::async, [this] { session->receiveRestoreMsgs(); });
    for (unsigned long type : script) EXPECT_TRUE(controller->sendEmpty(type));
    return loop.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready;
  }

  // The job-manager records of one call.
  static std::vector<KyJournalRecord> jobCalls(const std::string& call) {
    return KyJournal::recordsOf(KY_JOURNAL_JOBS, call);
  }
  static std::vector<KyJournalRecord> events() {
    return KyJournal::recordsOf(KY_JOURNAL_EVENTS, "event");
  }

  // The types the controller received, waiting briefly for `count` of them.
  std::vector<unsigned long> repliesAfter(std::size_t count) {
    controller->waitForCount(count, 5000);
    return controller->types();
  }

  KyTestEnv env;                                 // private settings, journals, log capture
  std::unique_ptr<CKyNetwork> controllerEnd;     // the session's end of the controller link
  std::unique_ptr<KyControllerPeer> controller;  // the controller
  std::unique_ptr<FclRestore> session;           // the session under test
  unsigned long appType = 29;                    // application type of a table row's init data
  const char* reserved = nullptr;                // reserved string of a table row's init data
};

#endif  // KY_TESTS_INIT_INITFIXTURE_H
