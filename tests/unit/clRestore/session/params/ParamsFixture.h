// Shared set-up of the set-parameters, source-path, overwrite and restore-end tests: a private
// environment, the controller and storage-side peers over real socketpairs, and a session wired
// to them as initialisation would leave it (init data, statistics, archive-reader wrapper, a
// ready restore job client).
#ifndef KY_TESTS_PARAMS_PARAMSFIXTURE_H
#define KY_TESTS_PARAMS_PARAMSFIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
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
#include "FsRestoreArchive.h"
#include "FsRestoreStatistics.h"
#include "KySessionHarness.h"
#include "KyTestEnv.h"
#include "KyWait.h"
#include "appsvc/TMMsgJobOption.h"
#include "archive/StoreResults.h"
#include "events/EvEvent.h"
#include "jobs/KYJobClient.h"
#include "jobs/KYJobCtrlClient.h"
#include "log/LogWriter.h"
#include "messaging/CKyNetwork.h"

class ParamsFixture : public KyPumpedSessionHarness {
 protected:
  static constexpr unsigned long kOstrel = 2;

  void TearDown() override {
    if (loop.valid()) {
      if (session) session->terminateReceiveMsgsThread();
      EXPECT_EQ(loop.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }
    session.reset();
  }

  // A session connected to both peers, for job `jobId` of application type `appType`.
  FclRestore& makeSession(long long jobId, unsigned long appType = 29) {
    session.reset(new FclRestore());
    FclRestore& s = *session;
    EXPECT_EQ(s.setUpForTest(controllerEnd.get(), storageEnd.get(), false), 1);
    s.m_initData = new FSRInitData();
    s.m_initData->jobId = jobId;
    s.m_initData->ostrelNumber = kOstrel;
    s.m_initData->appType = appType;
    s.m_initData->destMachine = strdup("destclient");
    s.m_initData->subclientName = strdup("default");
    connectJobClients(s, jobId);
    return s;
  }

  static bool logged(const std::string& text, int timeoutMs = 10000) {
    return kyEventually([&] { return LogCapture::contains(text); }, timeoutMs);
  }

  // The job's XML options with a restore-options part (numbers by field id).
  static std::string jobXml(const std::vector<std::pair<int, long long>>& fields = {}) {
    TMMsg::RestoreOptions restore;
    for (const auto& field : fields) restore.setint64(0, field.first, field.second);
    TMMsg::JobOption option;
    option.setobject(0, TMMsg::JobOption::kRestoreOptions, restore);
    std::string text;
    option.serialize(text);
    return text;
  }

  // The job's results directory as the results store makes it.
  static std::string resultsDir(long long jobId) {
    StoreResults store(kOstrel, jobId, true, nullptr);
    return store.getDirectory();
  }

  // Job-manager journal lines of one call.
  std::vector<std::string> journal(const std::string& call) const {
    return KyTestEnv::callLines(env.jobJournalPath(), call);
  }

  static FSRSetParams params(const char* destination, unsigned long long options,
                             unsigned long long count) {
    FSRSetParams p;
    p.destination = const_cast<char*>(destination);
    p.options = options;
    p.numSrcPaths = count;
    return p;
  }
  static FSRSrcPath srcPath(unsigned long long index, const char* path,
                            unsigned long long strip = 0) {
    FSRSrcPath p;
    p.index = index;
    p.stripLevel = strip;
    p.path = const_cast<char*>(path);
    return p;
  }
};

#endif  // KY_TESTS_PARAMS_PARAMSFIXTURE_H
