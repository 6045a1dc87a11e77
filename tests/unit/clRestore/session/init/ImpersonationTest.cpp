// Impersonation set-up at initialisation, with accounts made for the test: the enforced route by
// user id, the restore-as-user route with a password, and both failing closed. Also that the
// restore user's access entries change nobody else's rights.
#include <acl/libacl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "InitFixture.h"
#include "foundation/KYPassword.h"
#include "log/LogWriter.h"

namespace {

// Goes between single quotes into a shell command below, so it must not contain a single quote
// itself.
const char kPassword[] = "Fs-core-7!secret";

// An account made for the test (with a password) and removed afterwards.
class TestUser {
 public:
  // Hashes the password with openssl, passes the hash to useradd and reads the new ids back. A
  // step that fails returns early with made_ still false, which the tests turn into a skip. The
  // process id keeps names of parallel runs apart: tag "enf" in process 123456 gives "kyenf23456".
  explicit TestUser(const char* tag) {
    name_ = std::string("ky") + tag + std::to_string(::getpid() % 100000);
    std::string hash;
    FILE* p = ::popen((std::string("openssl passwd -6 '") + kPassword + "'").c_str(), "r");
    if (p != nullptr) {
      char line[256] = {};
      if (std::fgets(line, sizeof line, p)) hash = line;
      ::pclose(p);
    }
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    // popen starts a shell, so it succeeds even where openssl is not installed; the missing output
    // is what shows the failure.
    if (hash.empty()) return;
    // A crypt hash of this kind contains dollar signs. The single quotes keep the shell from
    // expanding them, which would store a different hash and make the right password fail.
    const std::string add =
        "useradd -M -s /usr/sbin/nologin -p '" + hash + "' " + name_ + " >/dev/null 2>&1";
    if (std::system(add.c_str()) != 0) return;
    // getpwnam returns a record in static storage that a later lookup may overwrite, so the ids
    // are copied out at once.
    struct passwd* pw = ::getpwnam(name_.c_str());
    if (pw == nullptr) return;
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    made_ = true;
  }
  ~TestUser() {
    // Runs on the early returns of GTEST_SKIP and ASSERT too, so a test that stops halfway still
    // removes its account.
    if (made_) (void)std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str());
  }
  bool made() const { return made_; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_;   // account name
  uid_t uid_ = 0;      // its user id
  gid_t gid_ = 0;      // its primary group
  bool made_ = false;  // the account exists
};

class ImpersonationTest : public InitFixture {
 protected:
  void SetUp() override {
    InitFixture::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make test users";
  }
  // Also runs when SetUp skipped the test. Without root setgroups then fails, and its result is
  // deliberately dropped.
  void TearDown() override {
    // initgroups changed the test process's groups: give root back its own.
    (void)::setgroups(0, nullptr);
    InitFixture::TearDown();
  }
};

// Each row is a complete initialisation. The last row is the odd one: id 0 succeeds, yet nothing
// is impersonated because the agent already runs under that id.
TEST_F(ImpersonationTest, EnforcedImpersonationTakesTheUserIdAndFailsClosed) {
  TestUser user("enf");
  if (!user.made()) GTEST_SKIP() << "useradd is not available";
  env.setSetting("GlobalParams", "EnforceUnixUserPermissionsOnRestore", "1");
  struct Row {
    const char* what;
    std::string option;  // job option 120010, "" for none
    int result;          // of initialize
    bool impersonated;
  } rows[] = {
      {"a user id with a group after the colon", std::to_string(user.uid()) + ":staff", 1, true},
      {"an id without an account", "3999998", 0, false},
      {"no user id at all", "", 0, false},
      {"a text that is no id", "-5", 0, false},
      {"the agent's own id", "0", 1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The old session goes first, then the globals it may have set. They outlive a session, so the
    // true left by the first row would otherwise spoil the false expected in the second.
    session.reset();
    g_impersonated = false;
    uPwd = passwd();
    KyJournal::clear();
    // For the row without an id the option is left out of the job file altogether, which is a
    // different case from an option with an empty value.
    if (row.option.empty()) {
      writeJobFile();
    } else {
      writeJobFile({{"120010", row.option}});
    }
    EXPECT_EQ(initialize(initData(29)), row.result);
    EXPECT_EQ(g_impersonated, row.impersonated);
    if (row.impersonated) {
      EXPECT_EQ(uPwd.pw_uid, user.uid());
      EXPECT_EQ(uPwd.pw_gid, user.gid());
      EXPECT_TRUE(LogCapture::contains("User ID [" + std::to_string(user.uid()) + "] is set"));
    }
    // A refused impersonation must be visible outside the process: one event, no more, and a
    // failure reason on the job.
    if (row.result == 0) {
      const auto raised = events();
      ASSERT_EQ(raised.size(), 1u);
      EXPECT_EQ(raised[0].id, 0x17000073u);
      EXPECT_STREQ(session->m_jobFailureReason, "Restore: Error impersonating as user. ");
    }
    // Gives the next row a new controller link; both ends are replaced together.
    controller = KyPeerEnd::CreatePair<KyControllerPeer>(controllerEnd);
  }
  // Without the enforcement setting the option is not looked at.
  env.setSetting("GlobalParams", "EnforceUnixUserPermissionsOnRestore", "0");
  // The id is the one that was impersonated in the first row, so the setting alone accounts for
  // the different outcome.
  session.reset();
  g_impersonated = false;
  writeJobFile({{"120010", std::to_string(user.uid())}});
  EXPECT_EQ(initialize(initData(29)), 1);
  EXPECT_FALSE(g_impersonated);
  EXPECT_TRUE(LogCapture::contains("impersonation is not enforced"));
}

TEST_F(ImpersonationTest, TheRestoreAsUserNeedsItsPasswordWhichIsNeverKept) {
  TestUser user("pw");
  if (!user.made()) GTEST_SKIP() << "useradd or openssl is not available";
  struct Row {
    const char* what;
    std::string name;
    std::string password;
    int result;
  } rows[] = {
      {"the right password", user.name(), kPassword, 1},
      {"a wrong password", user.name(), "not-the-password", 0},
      {"no such user", "nosuchuser-kyfs", kPassword, 0},
      {"no user name", "", kPassword, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    session.reset();
    g_impersonated = false;
    uPwd = passwd();
    // The log checks at the end of the loop must see this row's lines only.
    LogCapture::clear();
    KyJournal::clear();
    writeJobFile({{"0x3DC4AF91", "1"},
                  {"0x4322B07D", row.name},
                  {"0x646E91DE", KYPassword::encrypt(row.password.c_str())}});
    EXPECT_EQ(initialize(initData(29)), row.result);
    // Fail closed: a failed initialisation must not leave the impersonation flag set.
    EXPECT_EQ(g_impersonated, row.result == 1);
    if (row.result == 1) {
      EXPECT_EQ(uPwd.pw_uid, user.uid());
    }
    // The clear text reaches no log line.
    EXPECT_FALSE(LogCapture::contains(row.password));
    // In the second row row.password is the wrong text, so the real password is searched for
    // separately.
    EXPECT_FALSE(LogCapture::contains(kPassword));
    controller = KyPeerEnd::CreatePair<KyControllerPeer>(controllerEnd);
  }
}

// The perms of one entry of the access ACL: tag (and uid for a named user), or -1 when absent.
int entryPerms(const std::string& path, acl_tag_t wanted, uid_t who = 0) {
  acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (acl == nullptr) return -1;
  int perms = -1;
  acl_entry_t entry;
  // acl_get_entry returns 1 while there is an entry, 0 at the end and -1 on error; the last two
  // both end the loop.
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1;
       which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0 || tag != wanted) continue;
    // `who` is compared for named users alone. For other tags the last entry with the wanted tag
    // gives the result, which is enough for an ACL with one named group.
    if (tag == ACL_USER) {
      uid_t* q = static_cast<uid_t*>(acl_get_qualifier(entry));
      const bool match = q && *q == who;
      // The qualifier is an allocated copy, so the comparison has to come before this free.
      if (q) acl_free(q);
      if (!match) continue;
    }
    acl_permset_t set;
    acl_get_permset(entry, &set);
    // Same digits as in chmod: an entry rw- gives 4 | 2 | 0 = 6.
    perms = (acl_get_perm(set, ACL_READ) == 1 ? 4 : 0) |
            (acl_get_perm(set, ACL_WRITE) == 1 ? 2 : 0) |
            (acl_get_perm(set, ACL_EXECUTE) == 1 ? 1 : 0);
  }
  acl_free(acl);
  return perms;
}

// The mask caps named users, named groups and the owning group. Giving the restore user rwx under
// a mask of r-- needs a wider mask, and that alone would raise user 4321 from r-- to rwx. The test
// demands that the others keep what they had in effect.
TEST_F(ImpersonationTest, TheRestoreUsersEntryWidensNobodyElse) {
  struct passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "needs the account 'nobody'";
  const std::string temp = env.path("tmp");
  ASSERT_EQ(::mkdir(temp.c_str(), 0700), 0);
  // Another named user and the owning group hold more than the mask lets through.
  acl_t acl = acl_from_text("u::rwx,g::rwx,o::---,u:4321:rwx,g:4322:rw-,m::r--");
  const bool supported = acl && acl_set_file(temp.c_str(), ACL_TYPE_ACCESS, acl) == 0;
  if (acl) acl_free(acl);
  if (!supported) GTEST_SKIP() << "the test folder's file system has no POSIX ACLs";
  env.setSetting("Base", "dMEROVIATEMPDIR", temp);
  writeJobFile();
  // Set by hand, so initialisation finds an impersonation already in force and the job file needs
  // no user option.
  g_impersonated = true;
  uPwd.pw_uid = nobody->pw_uid;
  uPwd.pw_gid = nobody->pw_gid;
  ASSERT_EQ(initialize(initData(29)), 1);

  const int mask = entryPerms(temp, ACL_MASK);
  // What the kernel grants is entry AND mask. At the start user 4321 has 7 & 4 = 4 and group 4322
  // has 6 & 4 = 4. Comparing these results leaves open whether the entries were trimmed or the
  // mask was kept.
  auto effective = [&](int perms) { return perms & mask; };
  EXPECT_EQ(entryPerms(temp, ACL_USER, nobody->pw_uid), 7);   // the restore user: rwx
  EXPECT_EQ(effective(entryPerms(temp, ACL_USER, 4321)), 4);  // still r-- in effect
  EXPECT_EQ(effective(entryPerms(temp, ACL_GROUP_OBJ)), 4);
  EXPECT_EQ(effective(entryPerms(temp, ACL_GROUP, 4322)), 4);
  // The entry for others is not subject to the mask, so it is compared directly.
  EXPECT_EQ(entryPerms(temp, ACL_OTHER), 0);
}

}  // namespace
