// Construction and destruction of a session, and the state a new session and companion report.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "KYVIVolumeUnixFactory.h"
#include "KySemaphore.h"
#include "SessionFixture.h"
#include "hsm/QXHSM.h"
#include "log/LogWriter.h"

namespace {

// A failed stat of whatever cause gives false, and symbolic links are followed, so a link whose
// target is gone counts as absent.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

using SessionLifecycleTest = SessionFixture;

TEST_F(SessionLifecycleTest, NewSessionHasThePartsInitialState) {
  // The global is raised before the constructor runs, so the false read after it shows a reset by
  // the construction and not just a start value.
  g_bStubWithNoData = true;  // as another session of the process may have left it
  FclRestore session;
  EXPECT_FALSE(g_bStubWithNoData);
  // Fatal on null, because the mode is read through this pointer next.
  ASSERT_NE(session.m_hsmCtx, nullptr);
  // No filter driver and no stub file-system package here: driverless.
  EXPECT_EQ(session.m_hsmCtx->getMode(), 2);
  EXPECT_EQ(session.m_receiveTerminate.load(), 0);
  EXPECT_EQ(session.m_processTerminate.load(), 0);
  EXPECT_EQ(session.m_readTerminate.load(), 0);
  EXPECT_EQ(session.m_keepAliveInterval, 1800);
  EXPECT_TRUE(session.isCaseSensitive());
  EXPECT_EQ(session.GetMinHoleSize(), -1);
  EXPECT_STREQ(session.m_jobFailureReason, "");
  EXPECT_TRUE(session.m_removePartialFile);
  EXPECT_TRUE(session.m_bIsFileCountable);
  // The getters have to work before any init data arrives: the job id is then -1, the application
  // type 0, and the pointers are null.
  EXPECT_EQ(session.getJobID(), -1);
  EXPECT_EQ(session.getAppType(), 0u);
  EXPECT_EQ(session.getInitData(), nullptr);
  EXPECT_EQ(session.getDestPath(), "");
  EXPECT_EQ(session.GetJobClient(), nullptr);
  EXPECT_FALSE(session.isProxyClientDestination());
  EXPECT_EQ(session.getDestClientId(), nullptr);
  EXPECT_EQ(session.m_fileHeader.h_mode, 0u);
  EXPECT_EQ(session.m_preHeader.flags, 0u);
  // The companion is built along with the session and points back to it. The fatal form keeps the
  // owner check from going through a null pointer.
  ASSERT_NE(session.m_internal, nullptr);
  EXPECT_EQ(session.m_internal->GetOwner(), &session);
}

TEST_F(SessionLifecycleTest, CompanionDefaultsAndCounterTable) {
  FclRestore session;
  FclRestoreUNIX& c = *session.m_internal;
  EXPECT_FALSE(c.IsSyncRestore());
  EXPECT_FALSE(c.IsRefCopyRestore());
  EXPECT_TRUE(c.IsDoCrossPlatformStubCheckFlag());
  EXPECT_EQ(c.GetSourceStubType(), 0);
  EXPECT_TRUE(c.getIsProxyHeaderEntry());
  EXPECT_EQ(c.GetSeeksSent(), 0);
  // With no marker setting in the environment, the allowance is twice the marker interval: 2 *
  // 4096 = 8192.
  EXPECT_EQ(c.GetSeeksAllowed(), 8192);
  EXPECT_EQ(c.GetSeekMarkerInterval(), 4096);
  EXPECT_EQ(c.GetSuspendReasons(), 0);
  EXPECT_EQ(c.GetLustreCopyToolState(), -1);
  EXPECT_FALSE(c.IsStopMsgSent());
  // The batch array is allocated up front with room for 16 entries while its count is still 0, so
  // entries must not be null even when nothing is pending.
  EXPECT_EQ(c.GetPendingSeeksCapacity(), 16);
  EXPECT_EQ(c.GetPendingSeeks().count, 0u);
  ASSERT_NE(c.GetPendingSeeks().entries, nullptr);
  EXPECT_EQ(c.getRestorePathParameterIndex(), 0);
  EXPECT_FALSE(c.isDBRestoreFromMultiplexedBackup());
  EXPECT_TRUE(c.ShouldUnmountShares());
  EXPECT_EQ(c.GetInstanceType(), 0);

  struct Row {
    const char* name;
    int kind;
    bool flag;
    int id;
  };
  // The rows stand in the table's own order and are compared by position, so a counter that is
  // inserted or moved in the companion has to be inserted or moved here as well.
  const Row expected[] = {
      {"recvRestMsgs", 0, false, 8033},     {"sendMsgToRestHead", 0, false, 8034},
      {"NetworkRead", 0, false, 8035},      {"sendMsgToFIR", 0, false, 8036},
      {"RecvData", 0, false, 8004},         {"RecvHole", 1, false, 8037},
      {"RecvEOF", 0, false, 8005},          {"Close AFile", 0, false, 8038},
      {"Hi Water", 0, false, 8039},         {"Lo Water", 0, false, 8040},
      {"Slot Wait", 0, false, 8041},        {"RestQue Msg Wait", 0, false, 8042},
      {"DiskWrite", 1, false, 8001},        {"Read recvRestMsgs", 1, true, 8043},
      {"Send sendMsgToFIR", 1, true, 8044}, {"readPipeline", 1, false, 8024},
      {"sendMsgToRestHead", 1, true, 8045}, {"Open File", 0, false, 8003},
      {"Seek Decision", 0, false, 8046},    {"Write Opt Hdr", 0, false, 8047},
  };
  const auto& table = c.GetRestrePerfCounterInfo();
  // Fatal, because the loop runs to the size of the companion's table and would read past the 20
  // expected rows if that table were longer.
  ASSERT_EQ(table.size(), 20u);
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(table[i].name, expected[i].name);
    EXPECT_EQ(table[i].kind, expected[i].kind);
    EXPECT_EQ(table[i].flag, expected[i].flag);
    EXPECT_EQ(table[i].id, expected[i].id);
  }
}

// The setting is read while a companion is constructed, so each case builds a new one after its
// setting is in place. The allowance follows from the interval: 1000 gives 2000.
TEST_F(SessionLifecycleTest, SeekMarkerSettingSetsIntervalAndAllowance) {
  struct Case {
    const char* value;  // the setting, or null for none
    int interval;       // expected marker interval
    int allowed;        // expected allowance
    bool registryLine;  // whether the "Registry key" line is logged
  };
  // The absent case has to come first: the loop sets values but does not remove them, so after the
  // second row the setting exists for the rest of the test.
  const Case cases[] = {
      {nullptr, 4096, 8192, false},  // absent: the defaults
      {"1000", 1000, 2000, true},    // set: interval and twice it
      {"0", 4096, 8192, false},      // zero counts as absent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "absent");
    if (c.value) env.setSetting("FileSystemAgent", "nSeekMarkerBatchSize", c.value);
    // Cleared right before the construction, so that the count of exactly one line below belongs
    // to this companion and not to the case before it.
    LogCapture::clear();
    // Built without an owner, which shows that the constructor takes its interval and allowance
    // from the setting without needing a session.
    FclRestoreUNIX companion(nullptr);
    EXPECT_EQ(companion.GetSeekMarkerInterval(), c.interval);
    EXPECT_EQ(companion.GetSeeksAllowed(), c.allowed);
    char line[128];
    std::snprintf(line, sizeof line, "Seek marker will be sent every %d msgs, Allowed=%d msgs",
                  c.interval, c.allowed);
    EXPECT_EQ(LogCapture::count(line), 1u);
    EXPECT_EQ(LogCapture::contains(
                  "Registry key nSeekMarkerBatchSize exists in FileSystemAgent section with value"),
              c.registryLine);
  }
}

// The session is never set up and has no connections, only a recorded destination. Its destructor
// has to cope with that and must leave the destination's files alone.
TEST_F(SessionLifecycleTest, DestroyingAnUninitialisedSessionRemovesNothing) {
  const std::string dest = env.path("dest");
  env.writeFile(dest + "/keep.txt", "kept");
  {
    FclRestore session;
    // A destination as the set-parameters handler would record it.
    session.m_setParams = new FSRSetParams();
    // Allocated with strdup because the parameters own the string from here on; the test does not
    // free it.
    session.m_setParams->destination = strdup(dest.c_str());
    session.m_setParams->options = 0x8;
  }
  // Checked after the inner scope has closed, when the destructor has already run.
  EXPECT_TRUE(exists(dest + "/keep.txt"));
}

TEST_F(SessionLifecycleTest, DestroyingASessionAfterSetUpFreesEverything) {
  const std::string dest = env.path("dest");
  env.writeFile(dest + "/keep.txt", "kept");
  {
    FclRestore session;
    ASSERT_EQ(session.setUpForTest(controllerEnd.get(), storageEnd.get(), false), 1);
    // From here on each record and string is on the heap and handed to the session. The test frees
    // none of them, so one that the destructor forgot would show as a leak.
    session.m_initData = new FSRInitData();
    session.m_initData->jobId = 42;
    session.m_initData->tag = strdup("tag");
    session.m_initData->reserved = strdup("DistributedRestore=0");
    session.m_setParams = new FSRSetParams();
    session.m_setParams->destination = strdup(dest.c_str());
    session.m_restoreItem = new FSRRestoreItem();
    session.m_restoreItem->name = new char[1024];
    session.m_clientHostName = strdup("host");
    session.m_jobResultsDir = strdup(env.jobResultsDir().c_str());
    // Messages left in the queue when the session ends are freed with it (the sanitizer build
    // reports any leak).
    controller->sendEmpty(FSR_MSG_RESTART_INFO);
    FSRSrcPath path;
    path.path = const_cast<char*>("/src");
    controller->sendRecord(FSR_MSG_SRC_PATH, path);
    startReceiveLoop(session);
    // Both messages have to be in the queue before the loop is told to stop, or it could end with
    // fewer. No process thread was started, so nothing takes them out again.
    ASSERT_TRUE(kyEventually([&] { return session.m_queuedMsgs->count() == 2; }));
    session.terminateReceiveMsgsThread();
    ASSERT_TRUE(receiveLoopEnded());
    // The queue is copied without a lock, which is allowed only now that the receive loop has
    // returned.
    EXPECT_EQ(queuedTypes(session).size(), 2u);
  }
  EXPECT_TRUE(exists(dest + "/keep.txt"));
}

TEST_F(SessionLifecycleTest, TheDefaultFactoryHookBuildsTheVolumeImageFactory) {
  FclRestore session;
  // calloc leaves the fields other than path zeroed.
  FSRSrcPath* table = static_cast<FSRSrcPath*>(std::calloc(1, sizeof(FSRSrcPath)));
  table[0].path = strdup("/dev/sdb1");
  std::map<unsigned long, std::string> destinations = {{0, "/dev/loop9"}};
  // The hook returns a raw pointer that the caller must release, hence the unique_ptr.
  std::unique_ptr<FsRestoreObjectsFactory> factory(
      session.createObjectsFactory(table, 1, "/restore", 0x8, destinations));
  ASSERT_NE(factory, nullptr);
  // The hook's return type is the base class, so the cast is what shows which factory was built.
  EXPECT_NE(dynamic_cast<KYVIVolumeUnixFactory*>(factory.get()), nullptr);
  EXPECT_EQ(factory->getOptions(), 0x8u);
}
