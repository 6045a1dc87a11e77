// Silo source paths: the markers of a path, and the translation through the mount-path plug-in
// built beside the restore library (it answers from the settings), with its cache per mount path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "FactoryTestSupport.h"
#include "FclRestore.h"
#include "KyTestEnv.h"
#include "log/LogWriter.h"

using factorytest::TableOrder;

namespace {

class SiloPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_env.setSetting("Base", "nClientId", "17");
    m_env.setSetting("SiloMountPaths", "sMountPath12", "/mnt/a");
    m_session.m_siloJob = true;
    m_session.m_initData = new FSRInitData();
    m_session.m_initData->destMachine = strdup(KyTestEnv::clientName());
    FSRSrcPath* table = factorytest::makeTable({{"/", 0}}, TableOrder::kAsGiven);
    std::string dest;
    m_factory =
        std::make_unique<FsRestoreUnixObjectsFactory>(nullptr, table, 1, &dest[0], 0, &m_session);
    LogCapture::clear();
  }

  bool translate(const std::string& from, std::string& to) {
    return m_factory->translateSiloPathname(to, from);
  }

  KyTestEnv m_env;
  FclRestore m_session;
  std::unique_ptr<FsRestoreUnixObjectsFactory> m_factory;
};

TEST_F(SiloPathTest, MarkersOfAPath) {
  struct Case {
    const char* path;
    unsigned long long mountPathId;
    const char* rest;  // null: not set
    unsigned long long volume;
    const char* guid;
  };
  const std::vector<Case> cases = {
      {"/x/MPATHID_12/V_7/OSTREL_abc/f", 12, "V_7/OSTREL_abc/f", 7, "abc"},
      {"/MPATHID_5/OSTREL_g/V_9", 5, "OSTREL_g/V_9", 9, "g"},
      // The first occurrence of each marker counts, wherever it stands.
      {"/V_3/MPATHID_1/V_4/OSTREL_a/OSTREL_b", 1, "V_4/OSTREL_a/OSTREL_b", 3, "a"},
      {"/no/markers", 0, nullptr, 0, ""},
      {"/MPATHID_12", 0, nullptr, 0, ""},  // no '/' after the id: no rest
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    char* rest = nullptr;
    EXPECT_EQ(FsRestoreUnixObjectsFactory::getMountPathId(c.path, rest), c.mountPathId);
    if (c.rest == nullptr) {
      EXPECT_EQ(rest, nullptr);
    } else {
      ASSERT_NE(rest, nullptr);
      EXPECT_STREQ(rest, c.rest);
    }
    std::free(rest);
    EXPECT_EQ(FsRestoreUnixObjectsFactory::getVolumeId(c.path), c.volume);
    EXPECT_EQ(FsRestoreUnixObjectsFactory::getOstrelGUID(c.path), c.guid);
  }
}

TEST_F(SiloPathTest, PluginAnswersAreCachedPerMountPath) {
  std::string to;
  ASSERT_TRUE(translate("/x/MPATHID_12/V_7/OSTREL_abc/f", to));
  EXPECT_EQ(to, "/mnt/a/KY_MAGNETIC/V_7/OSTREL_abc/f");
  // Backslashes become '/' before the markers are searched, and the answer comes from the cache:
  // the plug-in would now answer another path.
  m_env.setSetting("SiloMountPaths", "sMountPath12", "/mnt/changed");
  ASSERT_TRUE(translate("\\y\\MPATHID_12\\V_7\\g\\h", to));
  EXPECT_EQ(to, "/mnt/a/KY_MAGNETIC/V_7/g/h");
  EXPECT_TRUE(LogCapture::contains("Silo restore: cached mountPathId 12"));

  // The path translation uses it for silo items (rule 3), and the item name preparation too.
  to.clear();
  m_factory->translatePathname(to, "/x/MPATHID_12/V_7/z", nullptr, 0x81A4);
  EXPECT_EQ(to, "/mnt/a/KY_MAGNETIC/V_7/z");
}

TEST_F(SiloPathTest, FailuresLeaveTheOutputAndAreNotCached) {
  std::string to = "kept";
  // No answer for mount path 13: a failure, not remembered.
  EXPECT_FALSE(translate("/MPATHID_13/V_1/f", to));
  EXPECT_EQ(to, "kept");
  EXPECT_TRUE(
      LogCapture::contains("getMMClientApiMountPathInfo22 failed for path [/MPATHID_13/V_1/f]"));
  m_env.setSetting("SiloMountPaths", "sMountPath13", "/mnt/b");
  EXPECT_TRUE(translate("/MPATHID_13/V_1/f", to));
  EXPECT_EQ(to, "/mnt/b/KY_MAGNETIC/V_1/f");
  // An empty answer is a failure too.
  m_env.setSetting("SiloMountPaths", "sMountPath14", "");
  EXPECT_FALSE(translate("/MPATHID_14/f", to));

  // The destination machine must be a known client.
  std::free(m_session.m_initData->destMachine);
  m_session.m_initData->destMachine = strdup("nosuchclient");
  EXPECT_FALSE(translate("/MPATHID_12/f", to));
  EXPECT_TRUE(LogCapture::contains("Error in getting the client id"));

  // Through the translation: the item gets no destination and the refusal is logged.
  to = "x";
  m_factory->translatePathname(to, "/MPATHID_15/f", nullptr, 0x81A4);
  EXPECT_EQ(to, "");
  EXPECT_TRUE(
      LogCapture::contains("Could not translate path name /MPATHID_15/f for silo restore!"));
}

}  // namespace
