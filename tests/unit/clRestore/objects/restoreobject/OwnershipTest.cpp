// Owner and mode of restored items, and their order: the owner first, the setuid, setgid and
// sticky bits only after the owner and the data, as root and as an impersonated restore user.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "ObjectFixture.h"

extern uid_t uid_orig;
extern gid_t gid_orig;

namespace {

// An account made for the test and removed afterwards.
class TestUser {
 public:
  TestUser() {
    name_ = "kyfs" + std::to_string(::getpid() % 100000);
    const std::string add = "useradd -M -s /usr/sbin/nologin " + name_ + " >/dev/null 2>&1";
    if (std::system(add.c_str()) != 0) return;
    struct passwd* pw = ::getpwnam(name_.c_str());
    if (pw == nullptr) return;
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    made_ = true;
  }
  ~TestUser() {
    if (!made_) return;
    const std::string del = "userdel " + name_ + " >/dev/null 2>&1";
    (void)std::system(del.c_str());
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

class OwnershipTest : public ObjectFixture {};

TEST_F(OwnershipTest, AsRootTheOwnerComesFirstAndTheSpecialBitsAfterTheData) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  struct Row {
    const char* what;
    unsigned int mode;
  } rows[] = {
      {"setuid", 0104755}, {"setuid and setgid", 0106750}, {"sticky", 0101644}, {"plain", 0100640}};
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string path = dest + "/f" + std::to_string(n++);
    QXFileHeader h = fileHeader(4, row.mode);
    h.h_uid = 1234;
    h.h_gid = 2345;
    std::unique_ptr<FsRestoreFile> item = object(path, h);
    factory->beginItemResult();
    ASSERT_EQ(item->openObject(), 1);
    struct stat st;
    EXPECT_NE(::lstat(path.c_str(), &st), 0) << "nothing at the name before the close";
    ASSERT_EQ(item->writeData(const_cast<char*>("data"), 4), 1);
    ASSERT_EQ(item->closeObject(), 1);
    // A chown after the special bits would have cleared setuid and setgid.
    st = lstatOf(path);
    EXPECT_EQ(st.st_mode & 07777, row.mode & 07777);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 2345u);
    EXPECT_EQ(factory->getErrCode(), 0u);
  }
}

TEST_F(OwnershipTest, AnImpersonatedRestoreGivesEverythingToTheRestoreUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a test user";
  TestUser user;
  if (!user.made()) GTEST_SKIP() << "useradd is not available";
  // The restore user's own destination, private to it.
  const std::string base = env.path("userdest");
  ASSERT_EQ(::mkdir(base.c_str(), 0700), 0);
  ASSERT_EQ(::chown(base.c_str(), user.uid(), user.gid()), 0);
  ASSERT_EQ(::chmod(env.dir().c_str(), 0711), 0);

  uName = user.name();
  uPwd.pw_uid = user.uid();
  uPwd.pw_gid = user.gid();
  g_impersonated = true;
  uid_orig = 0;
  gid_orig = 0;
  struct Row {
    const char* path;
    unsigned int mode;
  } rows[] = {{"new/sub/setid", 0106755}, {"new/plain", 0100600}, {"open", 0100666}};
  Outcome outs[3];
  // Write as the reader thread does: the restore user's effective ids, the real ones kept.
  ASSERT_EQ(::setregid(0, user.gid()), 0);
  ASSERT_EQ(::setreuid(0, user.uid()), 0);
  for (int i = 0; i < 3; ++i) {
    QXFileHeader h = fileHeader(5, rows[i].mode);
    h.h_uid = 1234;  // the backed-up owner does not count while impersonating
    h.h_gid = 2345;
    outs[i] = restore(base + "/" + rows[i].path, h, {bytes("hello")});
  }
  ASSERT_EQ(::setreuid(0, 0), 0);
  ASSERT_EQ(::setregid(0, 0), 0);

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(rows[i].path);
    EXPECT_TRUE(outs[i].restored()) << std::hex << outs[i].code;
    const struct stat st = lstatOf(base + "/" + rows[i].path);
    EXPECT_EQ(st.st_uid, user.uid());
    EXPECT_EQ(st.st_gid, user.gid());
    // The bits a write by the user would clear are there: they went on after the data.
    EXPECT_EQ(st.st_mode & 07777, rows[i].mode & 07777);
    EXPECT_EQ(KyTestEnv::readFile(base + "/" + rows[i].path), "hello");
  }
  // Folders the restore made on the way belong to the user and are open to nobody else.
  for (const char* folder : {"new", "new/sub"}) {
    SCOPED_TRACE(folder);
    const struct stat st = lstatOf(base + "/" + folder);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, user.uid());
    EXPECT_EQ(st.st_mode & 077, 0u);
  }
}

TEST_F(OwnershipTest, KeptOwnershipGivesTheBackedUpOwnerAndItsSpecialBits) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a test user";
  TestUser user;
  if (!user.made()) GTEST_SKIP() << "useradd is not available";
  const std::string base = env.path("keepdest");
  ASSERT_EQ(::mkdir(base.c_str(), 0700), 0);
  ASSERT_EQ(::chown(base.c_str(), user.uid(), user.gid()), 0);
  ASSERT_EQ(::chmod(env.dir().c_str(), 0711), 0);
  // The enforced route: the restore user's ids, no user name; ownership is kept.
  uPwd.pw_uid = user.uid();
  uPwd.pw_gid = user.gid();
  g_impersonated = true;
  g_preserveOwnership = true;
  uid_orig = 0;
  gid_orig = 0;
  QXFileHeader h = fileHeader(5, 0104755);
  h.h_uid = 1234;
  h.h_gid = 2345;
  ASSERT_EQ(::setregid(0, user.gid()), 0);
  ASSERT_EQ(::setreuid(0, user.uid()), 0);
  const Outcome out = restore(base + "/kept", h, {bytes("hello")});
  const uid_t euidAfter = ::geteuid();
  ASSERT_EQ(::setreuid(0, 0), 0);
  ASSERT_EQ(::setregid(0, 0), 0);
  g_preserveOwnership = false;
  EXPECT_TRUE(out.restored()) << std::hex << out.code;
  EXPECT_EQ(euidAfter, user.uid()) << "back to the restore user after each step";
  const struct stat st = lstatOf(base + "/kept");
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 2345u);
  EXPECT_EQ(st.st_mode & 07777, 04755u);
  EXPECT_EQ(KyTestEnv::readFile(base + "/kept"), "hello");
}

TEST_F(OwnershipTest, AnItemTheRestoreUserMayNotReadIsRefused) {
  // Another owner's item (a sync owner here), group-readable in a group the user is not in.
  g_impersonated = true;
  uPwd.pw_uid = 4242;
  uPwd.pw_gid = 4242;
  QXFileHeader h = fileHeader(3, 0100600);
  h.h_uid = 1234;
  h.h_gid = 2345;
  std::unique_ptr<FsRestoreFile> item = object(dest + "/secret", h);
  factory->beginItemResult();
  EXPECT_EQ(item->openObject(), 0);
  EXPECT_EQ(factory->getErrCode(), 0x170000ADu);
  EXPECT_EQ(lstatOf(dest + "/secret").st_mode, 0u);  // the file opened for it is gone again
}

}  // namespace
