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
#include "KySessionHarness.h"
#include "KyWait.h"
#include "messaging/CKyNetwork.h"

class SessionFixture : public KySessionHarness {
 protected:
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

  std::future<void> loop;  // the receive loop, once started
};

#endif  // KY_TESTS_SESSION_SESSIONFIXTURE_H
