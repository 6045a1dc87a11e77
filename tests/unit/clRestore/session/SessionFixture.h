// Shared set-up of the session tests: a private environment, the controller and storage-side
// peers over real socketpairs, and helpers to run the receive loop with a deadline.
#ifndef KY_TESTS_SESSION_SESSIONFIXTURE_H
#define KY_TESTS_SESSION_SESSIONFIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <queue>
#include <thread>
#include <vector>

#include "FSRMessageTypes.h"
#include "FSRRecords.h"
#include "FclRestore.h"
#include "FclRestoreMsg.h"
#include "FclRestoreUNIX.h"
#include "KyPeerEnd.h"
#include "KyTestEnv.h"
#include "KyWait.h"
#include "messaging/CKyNetwork.h"

class SessionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    controller = KyPeerEnd::CreatePair<KyControllerPeer>(controllerEnd);
    storage = KyPeerEnd::CreatePair<KyStorageRecorder>(storageEnd);
    ASSERT_TRUE(controller && storage) << "socketpairs could not be made";
  }

  // Starts the receive loop on a thread of its own.
  void startReceiveLoop(FclRestore& session) {
    loop = std::async(std::launch::async, [&session] { session.receiveRestoreMsgs(); });
  }
  // Whether the receive loop returned within the deadline.
  bool receiveLoopEnded(int seconds = 30) {
    return loop.valid() &&
           loop.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready;
  }

  // The types waiting in the session's queue, front first (only while no thread uses it).
  static std::vector<unsigned long> queuedTypes(FclRestore& session) {
    std::vector<unsigned long> out;
    std::queue<FclRestoreMsg*> copy = *session.m_msgQueue;
    while (!copy.empty()) {
      out.push_back(copy.front()->type);
      copy.pop();
    }
    return out;
  }

  KyTestEnv env;                                // private settings, journals, log capture
  std::unique_ptr<CKyNetwork> controllerEnd;    // the session's end of the controller link
  std::unique_ptr<CKyNetwork> storageEnd;       // the session's end of the storage link
  std::unique_ptr<KyControllerPeer> controller; // the controller
  std::unique_ptr<KyStorageRecorder> storage;   // the storage side
  std::future<void> loop;                       // the receive loop, once started
};

#endif  // KY_TESTS_SESSION_SESSIONFIXTURE_H
