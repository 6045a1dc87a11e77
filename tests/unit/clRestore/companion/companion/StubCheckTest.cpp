// The cross-platform stub check: whether the restore's stubs come from a client of another
// platform, and which kind of stub that client made, decided once per restore from the settings,
// the init data and the client catalogue.
#include <gtest/gtest.h>

#include <string>

#include "FSRRecords.h"
#include "FclRestore.h"
#include "FclRestoreUNIX.h"
#include "KyTestEnv.h"
#include "log/LogWriter.h"

namespace {

// Catalogue ids: the destination is this machine's client (id 2, a Unix client with OS id 6).
constexpr unsigned long kSourceId = 10;
constexpr unsigned long kDestId = 2;
constexpr long long kJobId = 4711;

class StubCheckTest : public KyTestEnvTest {
 protected:
  // The source client of the catalogue, with its OS id and NAS flag.
  void catalogueSource(int osId, bool nas, const std::string& cifsPath) {
    env.setSetting("Client:src", "nClientId", std::to_string(kSourceId));
    env.setSetting("Client:src", "nOSId", std::to_string(osId));
    env.setSetting("Client:src", "bNAS", nas ? "1" : "0");
    env.setSetting("Client:src", "sCelerraCIFSPath", cifsPath);
  }
};

TEST_F(StubCheckTest, SourcesOfOtherPlatformsAreRecognised) {
  enum class Init { None, V2Only, Both };
  struct Case {
    const char* what;
    bool disabledByKey;    // "nDisableCrossPlatformStubRestoreCheck" 1
    Init init;             // which init data the session holds
    unsigned long srcId;   // the version-2 source client id (0: take the task's)
    unsigned long destId;  // the version-2 destination client id
    int srcOs;             // the source client's OS id in the catalogue
    bool nas;              // the source client is a NAS client
    const char* cifs;      // its Celerra CIFS path
    bool check;            // expected IsDoCrossPlatformStubCheck
    int type;              // expected source stub type
    const char* logged;    // expected log line
  };
  const Case cases[] = {
      {"disabled by the setting, even for a Windows source", true, Init::Both, kSourceId, kDestId,
       1, false, "", false, 0, "Cross platform stub check is disabled via regkey"},
      {"no version-2 init data", false, Init::None, kSourceId, kDestId, 1, false, "", false, 0,
       "No restore init data v2 found"},
      {"no source id and no init data", false, Init::V2Only, 0, kDestId, 1, false, "", false, 0,
       "Cross platform stub check is disabled. No restore init data found"},
      {"same machine", false, Init::Both, kDestId, kDestId, 1, false, "", false, 0,
       "Same machine restore. Cross platform stub check will not be done"},
      {"same operating system", false, Init::Both, kSourceId, kDestId, 6, false, "", false, 0,
       "Source and Destination os id 6 is same. Stub conversion check will not be done"},
      {"source id from the restore task", false, Init::Both, 0, kDestId, 1, false, "", true, 1,
       "Source Client Id=[10], Destination Client Id=[2], SrcOSID=[1], DestOSID=[6]"},
      {"Celerra with a CIFS path", false, Init::Both, kSourceId, kDestId, 17, false, "/cifs", true,
       3, "Source client is Celerra"},
      {"Celerra without a CIFS path", false, Init::Both, kSourceId, kDestId, 17, false, "", true, 4,
       "Source client is Celerra DMNas"},
      {"Bluearc", false, Init::Both, kSourceId, kDestId, 29, false, "", true, 4,
       "Source client is Bluearc"},
      {"NAS", false, Init::Both, kSourceId, kDestId, 16, false, "", true, 4,
       "Source client is NAS"},
      {"Unix 49", false, Init::Both, kSourceId, kDestId, 49, false, "", true, 6,
       "Source client is Unix"},
      {"Unix 30", false, Init::Both, kSourceId, kDestId, 30, false, "", true, 6,
       "Source client is Unix"},
      {"31 is no Unix id", false, Init::Both, kSourceId, kDestId, 31, false, "", true, 1,
       "Source client is Windows"},
      {"Unix 207", false, Init::Both, kSourceId, kDestId, 207, false, "", true, 6,
       "Source client is Unix"},
      {"Unix range end 115", false, Init::Both, kSourceId, kDestId, 115, false, "", true, 6,
       "Source client is Unix"},
      {"84 is no Unix id", false, Init::Both, kSourceId, kDestId, 84, false, "", true, 1,
       "Source client is Windows"},
      {"93 is no Unix id", false, Init::Both, kSourceId, kDestId, 93, false, "", true, 1,
       "Source client is Windows"},
      {"99 is no Unix id, a NAS client", false, Init::Both, kSourceId, kDestId, 99, true, "", true,
       4, "Source client is NAS"},
      {"116 is no Unix id", false, Init::Both, kSourceId, kDestId, 116, false, "", true, 1,
       "Source client is Windows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    env.setSetting("FileSystemAgent", "nDisableCrossPlatformStubRestoreCheck",
                   c.disabledByKey ? "1" : "0");
    catalogueSource(c.srcOs, c.nas, c.cifs);
    env.writeJobFile(kJobId, {{"sourceClientId", std::to_string(kSourceId)}});
    FclRestore session;
    if (c.init == Init::Both) {
      session.m_initData = new FSRInitData();
      session.m_initData->jobId = kJobId;
    }
    if (c.init != Init::None) {
      session.m_initDataVer2 = new FSRInitDataVer2();
      session.m_initDataVer2->srcClientId = c.srcId;
      session.m_initDataVer2->destClientId = c.destId;
    }
    LogCapture::clear();
    EXPECT_EQ(session.IsDoCrossPlatformStubCheck(), c.check);
    EXPECT_EQ(session.GetSourceStubType(), c.type);
    EXPECT_TRUE(LogCapture::contains(c.logged));
    // Decided once: asking again logs nothing more.
    const std::size_t lines = LogCapture::lines().size();
    EXPECT_EQ(session.IsDoCrossPlatformStubCheck(), c.check);
    EXPECT_EQ(LogCapture::lines().size(), lines);
  }
}

TEST_F(StubCheckTest, NoDataMeansNoCheckButTheTypeIsStillDecided) {
  catalogueSource(1, false, "");
  FclRestore session;
  session.m_initDataVer2 = new FSRInitDataVer2();
  session.m_initDataVer2->srcClientId = kSourceId;
  session.m_initDataVer2->destClientId = kDestId;
  session.m_internal->SetDontRestoreData(true);
  EXPECT_FALSE(session.IsDoCrossPlatformStubCheck());
  EXPECT_EQ(session.GetSourceStubType(), 1);
  EXPECT_TRUE(session.m_internal->IsDoCrossPlatformStubCheckFlag());
  // The Windows-stream object may set the type later; the decision does not run again.
  session.SetSourceStubType(2);
  EXPECT_EQ(session.GetSourceStubType(), 2);
}

}  // namespace
