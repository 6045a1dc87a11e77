// The set-up the session tests share: a private environment, and the controller and storage-side
// peers over real socketpairs with the session's ends of both links. The pumped harness adds a
// session run by its own process thread and receive loop, as in a restore.
// Header-only: a test folder using it links clRestore and ky_peer_controller itself.
#ifndef KY_TESTS_SUPPORT_KYSESSIONHARNESS_H
#define KY_TESTS_SUPPORT_KYSESSIONHARNESS_H

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include "FclRestore.h"
#include "FsRestoreArchive.h"
#include "FsRestoreStatistics.h"
#include "KyPeerEnd.h"
#include "KyTestEnv.h"
#include "events/EvEvent.h"
#include "jobs/KYJobClient.h"
#include "jobs/KYJobCtrlClient.h"
#include "messaging/CKyNetwork.h"

class KySessionHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    controller = KyPeerEnd::CreatePair<KyControllerPeer>(controllerEnd);
    storage = KyPeerEnd::CreatePair<KyStorageRecorder>(storageEnd);
    ASSERT_TRUE(controller && storage) << "socketpairs could not be made";
  }

  KyTestEnv env;                                 // private settings, journals, log capture
  std::unique_ptr<CKyNetwork> controllerEnd;     // the session's end of the controller link
  std::unique_ptr<CKyNetwork> storageEnd;        // the session's end of the storage link
  std::unique_ptr<KyControllerPeer> controller;  // the controller
  std::unique_ptr<KyStorageRecorder> storage;    // the storage side
};

class KyPumpedSessionHarness : public KySessionHarness {
 protected:
  // Gives the session the job's event source, job clients, statistics and archive-reader
  // wrapper, as initialisation leaves them for job `jobId`.
  static void connectJobClients(FclRestore& s, long long jobId) {
    s.m_event->setJobId(jobId);
    s.m_jobCtrlClient->Init2(jobId, "control", 4, 4);
    if (s.m_rstJobClient->init("control", jobId, 4, false, nullptr)) s.m_jobClientReady = 1;
    s.m_stats = new FsRestoreStatistics(0);
    s.m_stats->switchMultiThreadModeOn();
    s.m_archive = new FsRestoreArchive(s.m_jobCtrlClient, nullptr, "");
  }

  // Starts the process thread and the receive loop: messages from the controller peer reach the
  // handlers as in a restore.
  void startPump() {
    ASSERT_EQ(session->launchProcessRestoreMsgsThread(FclRestore::processRestoreMsgsStatic), 1);
    FclRestore* s = session.get();
    loop = std::async(std::launch::async, [s] { s->receiveRestoreMsgs(); });
  }

  // Ends the pump and waits for it (30 s): afterwards the test may read the session freely.
  // `tick`, when given, is called while waiting (a test with a manual clock moves it, so the
  // process thread's timed waits end).
  void stopPump(const std::function<void()>& tick = nullptr) {
    session->terminateReceiveMsgsThread();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (loop.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the receive loop did not end";
        return;
      }
      if (tick) tick();
    }
    loop.get();
  }

  std::unique_ptr<FclRestore> session;  // the session under test
  std::future<void> loop;               // the receive loop, once started
};

#endif  // KY_TESTS_SUPPORT_KYSESSIONHARNESS_H
