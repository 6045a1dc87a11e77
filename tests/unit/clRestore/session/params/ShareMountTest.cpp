// Share auto-mounts of the companion, through a mounter the test installs: which switch mounts
// what, per-path failures of source shares, the destination's steps and their messages, the
// unmount order, and that mount options with credentials never reach a log line.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "FSRRecords.h"
#include "FclRestoreUNIX.h"
#include "KyTestEnv.h"
#include "ParamsFixture.h"
#include "appsvc/FileShareAutoMount.h"
#include "events/KyJournal.h"
#include "foundation/FXErrorUtil.h"
#include "jobs/KYJobClient.h"
#include "log/LogWriter.h"

namespace {

// Shares are paths starting with "//"; every call is recorded. `mountFails` paths fail to mount,
// `mountedElsewhere` are found mounted even so, `unmountFails` fail to unmount.
class FakeMounter : public FileShareMounter {
 public:
  // Calls are logged in order as a verb, a volume type for mounts and unmounts, and the path, so
  // tests can compare sequence and arguments as plain text.
  std::vector<std::string> calls;
  std::set<std::string> mountFails, mountedElsewhere, unmountFails, lookupFails;
  // A successful mountPath adds a path here and a successful unmountPath removes it.
  // getMountedShareFromPath answers from this set and from `mountedElsewhere`.
  std::set<std::string> mounted;
  std::string lastOptions;
  bool convertsEverything = false;  // any path converts, as a helper that knows drives might

  // The "scan:" prefix makes a converted path distinguishable from the one sent, so a test can
  // tell which of the two forms a later call was given.
  CZuError convertMountToScanFormat(const std::string& path, std::string& share, std::string&,
                                    bool&) override {
    calls.push_back("convert " + path);
    if (!convertsEverything && path.compare(0, 2, "//") != 0) {
      return FXErrorUtil::ErrorWin32(KY_CODE_LOCATION, 1627, "not a share: %s", path.c_str());
    }
    share = "scan:" + path;
    return CZuError::Success();
  }
  CZuError mountPath(int volumeType, const std::string& path, const std::string& options) override {
    calls.push_back("mount " + std::to_string(volumeType) + " " + path);
    // Stored before the refusal check, so a test can inspect the options even when the mount
    // fails.
    lastOptions = options;
    if (mountFails.count(path)) {
      return FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, 13, "mount %s refused", path.c_str());
    }
    mounted.insert(path);
    return CZuError::Success();
  }
  // Succeeds for a path that was never mounted, because erasing a missing entry does nothing. Only
  // `unmountFails` makes it fail, and the attempt is recorded even then.
  CZuError unmountPath(int volumeType, const std::string& path) override {
    calls.push_back("unmount " + std::to_string(volumeType) + " " + path);
    if (unmountFails.count(path)) {
      return FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, 16, "busy: %s", path.c_str());
    }
    mounted.erase(path);
    return CZuError::Success();
  }
  CZuError getMountedShareFromPath(std::string& share, std::string& location,
                                   const std::string& path) override {
    calls.push_back("lookup " + path);
    // `lookupFails` wins over both mounted sets, which lets a test have a mount succeed and its
    // lookup fail.
    if (lookupFails.count(path) || (!mounted.count(path) && !mountedElsewhere.count(path))) {
      return FXErrorUtil::ErrorErrNo(KY_CODE_LOCATION, 2, "%s is not mounted", path.c_str());
    }
    share = path;
    location = "/mnt/auto" + path.substr(1);
    return CZuError::Success();
  }
  CZuError translatePath(const std::string& sharePath, std::string& local) override {
    calls.push_back("translate " + sharePath);
    local = "/mnt/auto/" + sharePath.substr(sharePath.rfind('/') + 1);
    return CZuError::Success();
  }
};

class ShareMountTest : public ::testing::Test {
 protected:
  // The installed mounter is process-wide and points at a member of this fixture, so TearDown has
  // to put the previous one back before the member is destroyed.
  void SetUp() override { previous = FileShareAutoMount::setMounter(&mounter); }
  void TearDown() override { FileShareAutoMount::setMounter(previous); }

  // The record borrows the caller's pointer and the const is cast away only to fit the field, so
  // the text must outlive the record and must not be written through it.
  static FSRSrcPath src(const char* path) {
    FSRSrcPath p;
    p.path = const_cast<char*>(path);
    return p;
  }
  static FSRSetParams params(const char* dest, unsigned long long options) {
    FSRSetParams p;
    p.destination = const_cast<char*>(dest);
    p.options = options;
    return p;
  }
  // A failed ASSERT here leaves only this helper, not the calling test. Destination mounts need
  // the manager: without one, MountShares refuses them.
  void makeManager(FclRestoreUNIX& c) {
    ASSERT_FALSE(c.CreateAutoMountMgr(2, 7, 41, "/mnt/auto").IsError());
  }
  // Events raised with `id`.
  static size_t events(unsigned id) {
    // The count covers every such event in the journal, so callers compare it with a count taken
    // beforehand.
    size_t n = 0;
    for (const KyJournalRecord& r : KyJournal::records(KY_JOURNAL_EVENTS)) n += r.id == id;
    return n;
  }

  KyTestEnv env;
  FakeMounter mounter;
  FileShareMounter* previous = nullptr;
};

TEST_F(ShareMountTest, DestinationSwitchIsSetOnlyForAnOutOfPlaceShare) {
  struct Case {
    const char* dest;
    unsigned long long options;
    bool set;
    // The default lets rows leave this out. Setting it shows that a drive path is turned down by
    // its form and not because the conversion failed.
    bool convertsEverything = false;  // the mounter would convert the path whatever it is
  };
  const Case cases[] = {
      {"//srv/share/dir", 0x8, true},   // a share the mounter converts
      {"//srv/share/dir", 0x0, false},  // in place: never
      // Windows drive paths never, even where the mounter would convert them.
      {"D:", 0x8, false, true},
      {"d:\\data", 0x8, false, true},
      {"d:data", 0x8, true, true},  // no drive path: a drive letter needs a backslash after it
      {"/local/dir", 0x8, false},   // no share the mounter can convert
      {"", 0x8, false},
  };
  for (const Case& c : cases) {
    mounter.convertsEverything = c.convertsEverything;
    // A new companion for each row keeps a switch set by one row from carrying over to the next.
    FclRestoreUNIX companion(nullptr);
    FSRSetParams p = params(c.dest, c.options);
    companion.SetAutoMountDestShare(&p);
    EXPECT_EQ(companion.ShouldAutoMountDestShare(), c.set) << c.dest << " " << c.options;
  }
  mounter.convertsEverything = false;
  FclRestoreUNIX companion(nullptr);
  companion.SetAutoMountDestShare(nullptr);
  EXPECT_FALSE(companion.ShouldAutoMountDestShare());
}

// The call as a whole succeeds if at least one path ends up with a mounted share. Refused mounts
// are reported one by one as events and do not stop the loop over the table.
TEST_F(ShareMountTest, SourceSharesMountPathByPath) {
  const char* paths[] = {"//a/1", "//b/2", "//c/3"};
  FSRSrcPath table[] = {src(paths[0]), src(paths[1]), src(paths[2])};
  struct Case {
    const char* what;
    std::set<std::string> mountFails, mountedElsewhere, lookupFails;
    bool ok;
    size_t failureEvents;
  };
  // In the third row all three mounts are refused, giving three events, yet the lookup still finds
  // "//b/2" and the call succeeds. In the last row every mount works, so there are no events, but
  // no lookup succeeds and the call fails.
  const std::vector<Case> cases = {
      {"all mount", {}, {}, {}, true, 0},
      {"only the second mounts", {"//a/1", "//c/3"}, {}, {}, true, 2},
      {"a failed mount already mounted elsewhere counts",
       {"//a/1", "//b/2", "//c/3"},
       {"//b/2"},
       {},
       true,
       3},
      {"no mounted share found for any", {}, {}, {"//a/1", "//b/2", "//c/3"}, false, 0},
  };
  KYRstJobClient client;
  ASSERT_EQ(client.init("cs", 41), 1);
  for (const Case& c : cases) {
    // Assigning a fresh value clears the recorded calls and the sets while the object keeps its
    // address, so the installed pointer stays valid.
    mounter = FakeMounter();
    mounter.mountFails = c.mountFails;
    mounter.mountedElsewhere = c.mountedElsewhere;
    mounter.lookupFails = c.lookupFails;
    const size_t before = events(0x170000B6);
    FclRestoreUNIX companion(nullptr);
    companion.SetAutoMountShare(true);
    makeManager(companion);
    CZuError result = companion.MountShares(table, 3, nullptr, &client);
    EXPECT_EQ(result.IsError(), !c.ok) << c.what;
    if (!c.ok) {
      EXPECT_NE(result.GetMessage().find("AutoMount Manager failed to mount all source paths"),
                std::string::npos);
      EXPECT_TRUE(FXErrorUtil::IsWin32(result, 1627));
    }
    EXPECT_EQ(events(0x170000B6) - before, c.failureEvents) << c.what;
    // Every path is tried, in table order, failed ones included.
    std::vector<std::string> mounts;
    for (const std::string& call : mounter.calls) {
      // Lookups are recorded among the mounts, so they are filtered out. "unmount " does not
      // match, because the comparison starts at the first character.
      if (call.compare(0, 6, "mount ") == 0) mounts.push_back(call);
    }
    EXPECT_EQ(mounts, (std::vector<std::string>{"mount 0 //a/1", "mount 0 //b/2", "mount 0 //c/3"}))
        << c.what;
  }
}

TEST_F(ShareMountTest, BothSwitchesOnTouchOnlyTheSources) {
  FclRestoreUNIX companion(nullptr);
  companion.SetAutoMountShare(true);
  FSRSetParams p = params("//dst/share", 0x8);
  companion.SetAutoMountDestShare(&p);
  // Without this check the test would pass for the wrong reason: a destination switch that is off
  // would also leave the destination untouched.
  ASSERT_TRUE(companion.ShouldAutoMountDestShare());
  makeManager(companion);
  FSRSrcPath table[] = {src("//a/1")};
  // Setting the destination switch asks the mounter to convert "//dst/share", and that recorded
  // call would trip the search below.
  mounter.calls.clear();
  EXPECT_FALSE(companion.MountShares(table, 1, "//dst/share", nullptr).IsError());
  EXPECT_FALSE(companion.UnmountShares(table, 1).IsError());
  for (const std::string& call : mounter.calls)
    EXPECT_EQ(call.find("//dst"), std::string::npos) << call;
}

TEST_F(ShareMountTest, DestinationStepsFailWithTheirOwnMessages) {
  struct Case {
    const char* what;
    std::set<std::string> mountFails, lookupFails;
    const char* message;  // "" for success
  };
  // The destination is converted, mounted and then looked up, each step using the previous one's
  // result. The failing paths therefore carry the "scan:" prefix, and the last message names both
  // forms.
  const std::vector<Case> cases = {
      {"mounted and found", {}, {}, ""},
      {"mount refused",
       {"scan://dst/share"},
       {},
       "Error in mounting the destDir [scan://dst/share]"},
      {"mounted, not found",
       {},
       {"scan://dst/share"},
       "Successfully Mounted destDir [//dst/share][scan://dst/share] but failed to retrieve"},
  };
  for (const Case& c : cases) {
    mounter = FakeMounter();
    mounter.mountFails = c.mountFails;
    mounter.lookupFails = c.lookupFails;
    FclRestoreUNIX companion(nullptr);
    FSRSetParams p = params("//dst/share", 0x8);
    companion.SetAutoMountDestShare(&p);
    makeManager(companion);
    CZuError result = companion.MountShares(nullptr, 0, "//dst/share", nullptr);
    if (c.message[0] == '\0') {
      EXPECT_FALSE(result.IsError()) << c.what << ": " << result.GetMessage();
    } else {
      ASSERT_TRUE(result.IsError()) << c.what;
      EXPECT_NE(result.GetMessage().find(c.message), std::string::npos) << result.GetMessage();
    }
  }
  // No manager: the fixed refusal, whatever the switch.
  FclRestoreUNIX companion(nullptr);
  FSRSetParams p = params("//dst/share", 0x8);
  companion.SetAutoMountDestShare(&p);
  CZuError result = companion.MountShares(nullptr, 0, "//dst/share", nullptr);
  ASSERT_TRUE(result.IsError());
  EXPECT_NE(result.GetMessage().find("AutoMount Manager has not been instantiated"),
            std::string::npos);
  // A destination switch alone ignores a call without a destination (the source-path handler).
  FclRestoreUNIX other(nullptr);
  other.SetAutoMountDestShare(&p);
  makeManager(other);
  // Drops the conversion made while setting the switch, so the empty list below proves that
  // MountShares itself made no mounter call.
  mounter.calls.clear();
  EXPECT_FALSE(other.MountShares(nullptr, 0, nullptr, nullptr).IsError());
  EXPECT_TRUE(mounter.calls.empty());
}

TEST_F(ShareMountTest, UnmountGoesOnAfterAFailureAndReturnsTheFirst) {
  FclRestoreUNIX companion(nullptr);
  companion.SetAutoMountShare(true);
  makeManager(companion);
  FSRSrcPath table[] = {src("//a/1"), src("//b/2")};
  // Nothing was mounted beforehand: the unmount follows the table it is given, not a record of
  // earlier mounts. The first path's errno 16 is kept while the second path is still tried.
  mounter.unmountFails = {"//a/1"};
  CZuError result = companion.UnmountShares(table, 2);
  ASSERT_TRUE(result.IsError());
  EXPECT_TRUE(FXErrorUtil::IsErrNo(result, 16));
  EXPECT_EQ(mounter.calls, (std::vector<std::string>{"unmount 0 //a/1", "unmount 0 //b/2"}));

  // The destination is unmounted under the name it was sent with, not its mounted location.
  FclRestoreUNIX dest(nullptr);
  FSRSetParams p = params("//dst/share", 0x8);
  dest.SetAutoMountDestShare(&p);
  makeManager(dest);
  ASSERT_FALSE(dest.MountShares(nullptr, 0, "//dst/share", nullptr).IsError());
  // The companion takes the name to unmount from here. MountShares does not receive it for that
  // purpose, so a direct caller sets it, as the session does for its own destination.
  dest.SetDestDirOrig("//dst/share");
  mounter.calls.clear();
  EXPECT_FALSE(dest.UnmountShares(nullptr, 0).IsError());
  // The sent name goes through conversion and lookup again, and the unmount then uses the share
  // that the lookup returned.
  EXPECT_EQ(mounter.calls,
            (std::vector<std::string>{"convert //dst/share", "lookup scan://dst/share",
                                      "unmount 0 scan://dst/share"}));
}

TEST_F(ShareMountTest, CredentialsInMountOptionsNeverReachTheLog) {
  LogCapture::clear();
  FclRestoreUNIX companion(nullptr);
  companion.SetAutoMountOptions("vers=3.0,username=alice,password=S3cr3t!,ro");
  companion.SetAutoMountShare(true);
  makeManager(companion);
  FSRSrcPath table[] = {src("//a/1")};
  // A refused mount brings the error path's log lines under the check as well.
  mounter.mountFails = {"//a/1"};
  (void)companion.MountShares(table, 1, nullptr, nullptr);
  // The mounter gets the options whole; the log only their masked form.
  EXPECT_EQ(mounter.lastOptions, "vers=3.0,username=alice,password=S3cr3t!,ro");
  // Only the values of the user name and password are masked; the keys and the harmless options
  // stay readable.
  EXPECT_TRUE(LogCapture::contains("sAutoMountOptions [vers=3.0,username=****,password=****,ro]"));
  // Every captured line is searched, since the masked line alone would not show that another line
  // leaves the values out.
  for (const KyLogLine& line : LogCapture::lines()) {
    EXPECT_EQ(line.text.find("S3cr3t"), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find("alice"), std::string::npos) << line.text;
  }
  // Options set once the manager exists reach it.
  companion.SetAutoMountOptions("vers=2.1");
  EXPECT_EQ(companion.GetAutoMountManager()->getMountOptions(), "vers=2.1");
}

// The session's set-parameters and source-path handlers with a destination share: the share is
// mounted, the destination becomes its local path, and the sent text is kept for the unmount.
class ShareMountSessionTest : public ParamsFixture {
 protected:
  void SetUp() override {
    ParamsFixture::SetUp();
    previous = FileShareAutoMount::setMounter(&mounter);
  }
  void TearDown() override {
    // The base teardown runs while the fake is still installed, so any mounter call made during it
    // reaches the fake.
    ParamsFixture::TearDown();
    FileShareAutoMount::setMounter(previous);
  }
  FakeMounter mounter;
  FileShareMounter* previous = nullptr;
};

TEST_F(ShareMountSessionTest, DestinationShareBecomesItsMountedLocation) {
  env.writeJobFile(43, {{"xmlOptions", jobXml()}});
  FclRestore& s = makeSession(43);
  startPump();
  // Option 0x8 makes the restore out of place; without it the destination switch stays off and the
  // share is not mounted.
  ASSERT_TRUE(controller->sendRecord(FSR_MSG_SET_PARAMS, params("//srv/data", 0x8 | 0x20, 1)));
  ASSERT_TRUE(controller->sendRecord(FSR_MSG_SRC_PATH, srcPath(0, "/data/a")));
  // The source path was sent second, so its log line shows that the set-parameters record before
  // it has been handled too, and the pump can be stopped.
  ASSERT_TRUE(logged("Strip Level = 0 Source Path = /data/a"));
  stopPump();
  EXPECT_TRUE(LogCapture::contains("Automounted destDir='/mnt/auto/data'"));
  EXPECT_STREQ(s.m_setParams->destination, "/mnt/auto/data");
  EXPECT_EQ(s.m_internal->GetDestDirOrig(), "//srv/data");
  EXPECT_EQ(controller->countOf(FSR_MSG_FAILURE), 0u);
  // The source paths are no shares of this job: nothing more was mounted for them.
  size_t mounts = 0;
  for (const std::string& call : mounter.calls) mounts += call.compare(0, 6, "mount ") == 0;
  EXPECT_EQ(mounts, 1u);
}

TEST_F(ShareMountSessionTest, AShareThatDoesNotMountStopsTheJob) {
  env.writeJobFile(44, {{"xmlOptions", jobXml()}});
  FclRestore& s = makeSession(44);
  // The refusal is keyed by the converted name, because that is what the destination mount
  // receives.
  mounter.mountFails = {"scan://srv/data"};
  startPump();
  ASSERT_TRUE(controller->sendRecord(FSR_MSG_SET_PARAMS, params("//srv/data", 0x8 | 0x20, 1)));
  // No source path is sent here, so the mount error itself is the sign that the handler got far
  // enough to stop the pump.
  ASSERT_TRUE(logged("Error in mounting the destDir [scan://srv/data]"));
  stopPump();
  EXPECT_FALSE(journal("setPendingCauseAndEvent").empty());
  bool causeSet = false;
  for (const std::string& line : journal("setPendingCauseAndEvent")) {
    // The journal writes the id in decimal, so the hexadecimal constant is converted before the
    // search. It differs from 0x170000B6, the event raised for source shares.
    causeSet = causeSet || line.find("\"id\":" + std::to_string(0x170000B7)) != std::string::npos;
  }
  EXPECT_TRUE(causeSet);
  EXPECT_STRNE(s.m_setParams->destination, "/mnt/auto/data");
}

}  // namespace
