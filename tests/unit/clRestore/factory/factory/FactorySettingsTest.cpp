// What the Unix factory's constructor reads from the settings and the job: raw-device creation,
// preserved ownership of impersonated restores and the label-check option.
#include <gtest/gtest.h>

#include <string>

#include "FactoryTestSupport.h"
#include "FclRestore.h"
#include "KyTestEnv.h"
#include "log/LogWriter.h"

namespace {

class FactorySettingsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    g_impersonated = false;
    g_preserveOwnership = false;
  }

  std::unique_ptr<FsRestoreUnixObjectsFactory> makeFactory(FclRestore* owner) {
    char dest[] = "/dest";
    return std::make_unique<FsRestoreUnixObjectsFactory>(nullptr, nullptr, 0, dest, 0x8, owner);
  }

  KyTestEnv m_env;  // settings file, job files and log capture of the test
};

TEST_F(FactorySettingsTest, RawDeviceCreation) {
  EXPECT_FALSE(makeFactory(nullptr)->ShouldCreateRawDeviceOnRestore());
  EXPECT_TRUE(
      LogCapture::contains("Raw devices will not be restored if required as per restore options"));

  m_env.setSetting("FileSystemAgent", "nCreateRawDeviceOnRestore", "0");
  LogCapture::clear();
  EXPECT_FALSE(makeFactory(nullptr)->ShouldCreateRawDeviceOnRestore());
  EXPECT_TRUE(
      LogCapture::contains("Raw devices will not be restored if required as per restore options"));

  m_env.setSetting("FileSystemAgent", "nCreateRawDeviceOnRestore", "5");
  LogCapture::clear();
  EXPECT_TRUE(makeFactory(nullptr)->ShouldCreateRawDeviceOnRestore());
  EXPECT_TRUE(
      LogCapture::contains("Registry key 'nCreateRawDeviceOnRestore' is set in "
                           "FileSystemAgent section of registry with value 5"));
  EXPECT_TRUE(
      LogCapture::contains("Raw devices will  be restored if required as per restore options"));
}

TEST_F(FactorySettingsTest, PreservedOwnershipOnlyForImpersonatedRestores) {
  m_env.setSetting("FileSystemAgent", "nPreserveOwnership", "1");
  makeFactory(nullptr);
  EXPECT_FALSE(g_preserveOwnership);  // not impersonated: the setting is not read

  g_impersonated = true;
  LogCapture::clear();
  makeFactory(nullptr);
  EXPECT_TRUE(g_preserveOwnership);
  EXPECT_TRUE(LogCapture::contains("nPreserveOwnership is enabled"));

  // A later factory of the same process never sets it back.
  m_env.setSetting("FileSystemAgent", "nPreserveOwnership", "0");
  makeFactory(nullptr);
  EXPECT_TRUE(g_preserveOwnership);
}

TEST_F(FactorySettingsTest, LabelCheckOptionNeedsASessionWithAJob) {
  FclRestore session;
  // No init data: job id -1, the option is not read.
  EXPECT_FALSE(makeFactory(&session)->GetGUIFlagForTsolLLabelCheck());

  session.m_initData = new FSRInitData();
  session.m_initData->jobId = 77;
  LogCapture::clear();
  EXPECT_FALSE(makeFactory(&session)->GetGUIFlagForTsolLLabelCheck());
  EXPECT_TRUE(LogCapture::contains(
      "Could not get GUI option value indicating whether Trusted solaris label check is to be "
      "enforced or not.Would be enforced by default"));

  m_env.writeJobFile(77, {{"T5.76", "false"}});
  EXPECT_TRUE(makeFactory(&session)->GetGUIFlagForTsolLLabelCheck());
  m_env.writeJobFile(77, {{"T5.76", "true"}});
  EXPECT_FALSE(makeFactory(&session)->GetGUIFlagForTsolLLabelCheck());
  // Without a session the job's option has no effect.
  EXPECT_FALSE(makeFactory(nullptr)->GetGUIFlagForTsolLLabelCheck());
}

}  // namespace
