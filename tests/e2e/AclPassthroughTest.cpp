// ACL pass-through turned off for an impersonated restore, end to end: with the agent setting
// on, the session reads it at start-up, delays every item's open to its optional header, and
// the companion lets an item through only when its ACL shows the restore user may restore it
// (an extended ACL on a file of another owner is refused and fails the job, named with its
// reason); the items let through are restored with their ACLs. And the owners an impersonated
// restore that keeps ownership gives the folders it makes.
#include <acl/libacl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "ArchiveWriter.h"
#include "KyRestoreHost.h"
#include "KyTestEnv.h"
#include "QXFileHeader.h"

namespace {

// An account made for the test (no password, no home) and removed afterwards.
class TestUser {
 public:
  TestUser() {
    name_ = "kyacl" + std::to_string(::getpid() % 100000);
    if (std::system(("useradd -M -s /usr/sbin/nologin " + name_ + " >/dev/null 2>&1").c_str()) !=
        0) {
      return;
    }
    const struct passwd* pw = ::getpwnam(name_.c_str());
    if (pw == nullptr) return;
    uid_ = pw->pw_uid;
    made_ = true;
  }
  ~TestUser() {
    if (made_) (void)std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str());
  }
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;
  bool made() const { return made_; }
  uid_t uid() const { return uid_; }

 private:
  std::string name_;   // account name
  uid_t uid_ = 0;      // its user id
  bool made_ = false;  // the account exists
};

struct AclItem {
  std::string path;
  uint32_t mode;
  uid_t owner;
  std::string acl;  // access ACL, acl(5) long text form
};

void writeStream(const std::string& dir, const std::vector<AclItem>& items) {
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  kybackup::ArchiveWriter writer(dir, kybackup::ArchiveWriterOptions());
  for (const AclItem& item : items) {
    const std::string data = S_ISREG(item.mode) ? "data of " + item.path : "";
    QXFileHeader h;
    h.h_version = 1;
    h.h_osType = 25;
    h.h_nlink = S_ISDIR(item.mode) ? 2 : 1;
    h.h_mode = item.mode;
    h.h_uid = item.owner;
    h.h_gid = item.owner;
    h.h_size = data.size();
    h.h_mtime = h.h_ctime = h.h_atime = 1600000000;
    h.h_attributes = kybackup::kAttributeNetworkAcl;
    h.h_namelen = static_cast<uint32_t>(item.path.size() + 1);
    std::snprintf(h.h_filename, sizeof h.h_filename, "%s", item.path.c_str());
    writer.beginItem(item.path, item.mode, data.size(), 0, 1600000000, 1);
    writer.appendFileHeader(h);
    writer.appendOptHeader({{kybackup::kOptAccessAcl, "", item.acl}});
    if (!data.empty()) writer.appendData(data.data(), data.size());
    writer.appendEof();
    writer.endItem();
  }
  writer.finish();
}

std::string aclText(const std::string& path) {
  acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (acl == nullptr) return "<none>";
  char* text = acl_to_any_text(acl, nullptr, ',', 0);
  std::string out = text ? text : "";
  acl_free(text);
  acl_free(acl);
  return out;
}

// Makes the restore user's destination below the test folder: the folder is reachable by that
// user and the destination is the user's own (nothing else of the test's); the agent enforces
// the user's permissions.
void makeUserDestination(KyTestEnv& env, const TestUser& user, std::string* dest) {
  char buffer[PATH_MAX];
  const std::string base = ::realpath(env.dir().c_str(), buffer) ? buffer : env.dir();
  ASSERT_EQ(::chmod(base.c_str(), 0711), 0);
  *dest = base + "/restored";
  ASSERT_EQ(::mkdir(dest->c_str(), 0700), 0);
  ASSERT_EQ(::chown(dest->c_str(), user.uid(), user.uid()), 0);
  env.setSetting("GlobalParams", "EnforceUnixUserPermissionsOnRestore", "1");
}

// Restores the stream in the test's archives folder to dest, impersonating the user.
KyRestoreHostResult restoreAsUser(KyTestEnv& env, const std::string& dest, const TestUser& user,
                                  uint32_t jobId) {
  KyRestoreHostOptions o;
  o.archives = env.path("archives");
  o.dest = dest;
  o.workDir = env.path("run");
  o.progress = 0;
  o.jobId = jobId;
  o.options = 0x20 | 0x80;
  KyRestoreHost host(o);
  host.onRequest = [&](KyRestoreRequest& request) {
    request.jobOptions.push_back({"120010", std::to_string(user.uid())});
  };
  return host.run(nullptr, nullptr);
}

TEST(AclPassthroughTest, AnImpersonatedRestoreLetsThroughOnlyWhatTheUserMayRestore) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (a test account and impersonation)";
  TestUser user;
  if (!user.made()) GTEST_SKIP() << "useradd is not available";
  KyTestEnv env{4};  // the log keeps the lines of the pass-through decisions
  std::string dest;
  ASSERT_NO_FATAL_FAILURE(makeUserDestination(env, user, &dest));
  env.setSetting("FileSystemAgent", "bDisableACLPassthrough", "1");

  const std::string extended = "user::rw-,user:4321:r--,group::r--,mask::r--,other::---";
  const std::vector<AclItem> items = {
      {"/src", 040755, user.uid(), "user::rwx,group::r-x,other::r-x"},
      {"/src/mine", 0100640, user.uid(), extended},
      {"/src/plain", 0100644, user.uid(), "user::rw-,group::r--,other::r--"},
      {"/src/theirs", 0100640, 0, extended},
  };
  writeStream(env.path("archives"), items);
  const KyRestoreHostResult result = restoreAsUser(env, dest, user, 7601);

  // The refused item fails the job; it is named by its destination with the pass-through
  // reason.
  EXPECT_EQ(result.exitStatus, 1);
  ASSERT_EQ(result.failedItems.size(), 1u);
  EXPECT_EQ(result.failedItems[0].find(dest + "/src/theirs: "), 0u) << result.failedItems[0];
  EXPECT_NE(result.failedItems[0].find("does not let the restore user restore it"),
            std::string::npos)
      << result.failedItems[0];
  struct stat st {};
  EXPECT_NE(::lstat((dest + "/src/theirs").c_str(), &st), 0) << "a refused item was made";
  for (const char* name : {"/src/mine", "/src/plain"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(::lstat((dest + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user.uid());
    EXPECT_EQ(KyTestEnv::readFile(dest + name), std::string("data of ") + name);
  }
  EXPECT_EQ(aclText(dest + "/src/mine"), "user::rw-,user:4321:r--,group::r--,mask::r--,other::---");
  // The setting was read at start-up and each item's open waited for its ACL.
  const std::string log = KyTestEnv::readFile(env.logPath());
  EXPECT_NE(log.find("Registry key bDisableACLPassthrough is set in FileSystemAgent section"),
            std::string::npos);
  EXPECT_NE(log.find("ACL Passthrough is configured. Will delay open"), std::string::npos);
  EXPECT_NE(log.find("ACL passthrough condition not met : Don't restore this file"),
            std::string::npos);
  // The refused item is never opened: not even a file that its failure removes again.
  EXPECT_EQ(log.find("Unlink opened file " + dest + "/src/theirs"), std::string::npos);
  EXPECT_EQ(log.find("openObject() failed for '" + dest + "/src/theirs'"), std::string::npos);
}

// An impersonated restore that keeps ownership ("nPreserveOwnership"): a folder it makes gets its
// backed-up owner, also one owned by another user than the restore user, and counts as restored
// only with it.
TEST(AclPassthroughTest, KeptOwnershipGivesTheFoldersARestoreMakesTheirBackedUpOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (a test account and impersonation)";
  TestUser user;
  if (!user.made()) GTEST_SKIP() << "useradd is not available";
  KyTestEnv env{3};
  std::string dest;
  ASSERT_NO_FATAL_FAILURE(makeUserDestination(env, user, &dest));
  env.setSetting("FileSystemAgent", "nPreserveOwnership", "1");

  const std::string folderAcl = "user::rwx,group::r-x,other::r-x";
  const std::vector<AclItem> items = {
      {"/src", 040755, user.uid(), folderAcl},
      {"/src/mine", 040755, user.uid(), folderAcl},
      {"/src/mine/f", 0100644, user.uid(), "user::rw-,group::r--,other::r--"},
      {"/src/theirs", 040755, 4321, folderAcl},
  };
  writeStream(env.path("archives"), items);
  const KyRestoreHostResult result = restoreAsUser(env, dest, user, 7602);
  EXPECT_EQ(result.exitStatus, 0) << result.failureReason
                                  << (result.failedItems.empty() ? "" : result.failedItems[0]);
  for (const AclItem& item : items) {
    SCOPED_TRACE(item.path);
    struct stat st {};
    ASSERT_EQ(::lstat((dest + item.path).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, item.owner);
    EXPECT_EQ(st.st_gid, item.owner);
    EXPECT_EQ(st.st_mode, item.mode);
  }
  EXPECT_EQ(KyTestEnv::readFile(dest + "/src/mine/f"), "data of /src/mine/f");
}

}  // namespace
