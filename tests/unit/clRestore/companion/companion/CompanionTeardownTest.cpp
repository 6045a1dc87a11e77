// The companion's end: what it owns is given back, each through its owner's own way.
#include <gtest/gtest.h>

#include "FclRestore.h"
#include "FclRestoreUNIX.h"
#include "KyTestEnv.h"
#include "appsvc/KYVSAgentlessRestoreToVM.h"

namespace {

// A plug-in object that reports its release.
class ReleasedVm : public KYVSAgentlessRestoreToVM {
 public:
  explicit ReleasedVm(int* releases) : m_releases(releases) {}
  bool initialize(FSRInitData*, FSRInitDataVer2*, FSRSetParams*, KYRstJobClient*, KYJobCtrlClient*,
                  const char*) override {
    return true;
  }
  bool configure(const CNMessageBase&) override { return true; }
  bool itemBegin(const char*) override { return true; }
  bool itemData(const void*, long long) override { return true; }
  bool itemEnd(const char*, unsigned long long, unsigned long long, const QXFileHeader*,
               std::string&, bool&, bool&) override {
    return true;
  }
  bool restoreEnd() override { return true; }
  bool createDestinationAndStagingFolders() override { return true; }
  void release() override {
    ++*m_releases;
    delete this;
  }

 private:
  int* m_releases;  // counts release calls
};

class CompanionTeardownTest : public KyTestEnvTest {};

TEST_F(CompanionTeardownTest, TheRestoreToVmObjectIsReleasedOnceThroughThePlugIn) {
  int releases = 0;
  {
    FclRestore session;
    *session.m_internal->GetRestoreToVMSlot() = new ReleasedVm(&releases);
  }
  EXPECT_EQ(releases, 1);
  // A companion without one releases nothing.
  { FclRestore session; }
  EXPECT_EQ(releases, 1);
}

}  // namespace
