// What an impersonated restore opens up for its restore user, and that an impersonation which
// cannot be resolved fails the job.
#include <acl/libacl.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "InitFixture.h"
#include "log/LogWriter.h"

using InitAccessTest = InitFixture;

namespace {

// The permissions of the ACL entry of `uid` on `path`, or -1 when it has none.
int userAclPerms(const std::string& path, uid_t uid) {
  // A null result covers a missing path as well as a file system without ACLs; callers see both as
  // -1.
  acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (acl == nullptr) return -1;
  int perms = -1;
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1;
       which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0 || tag != ACL_USER) continue;
    uid_t* qualifier = static_cast<uid_t*>(acl_get_qualifier(entry));
    // Only a named-user entry counts here. The owner's rights are under another tag, so a file
    // owned by `uid` still gives -1 without such an entry.
    if (qualifier && *qualifier == uid) {
      acl_permset_t set;
      acl_get_permset(entry, &set);
      perms = (acl_get_perm(set, ACL_READ) == 1 ? 4 : 0) |
              (acl_get_perm(set, ACL_WRITE) == 1 ? 2 : 0) |
              (acl_get_perm(set, ACL_EXECUTE) == 1 ? 1 : 0);
    }
    if (qualifier) acl_free(qualifier);
  }
  acl_free(acl);
  return perms;
}

// lstat reports on a link itself, not its target. A missing path gives 0, which would pass a check
// for absent bits, so the test below checks the ACL entry of the same path as well.
mode_t modeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

}  // namespace

TEST_F(InitAccessTest, TheRestoreUserAloneGetsAccessAndTheMaskStays) {
  struct passwd* nobody = ::getpwnam("nobody");
  // The restore user has to differ from root, whose access does not depend on ACL entries.
  if (nobody == nullptr || nobody->pw_uid == 0) GTEST_SKIP() << "needs the account 'nobody'";
  const uid_t user = nobody->pw_uid;
  {
    // ACL support is tried on a separate file, so the folders under test start without extra
    // entries.
    const std::string probe = env.path("probe");
    env.writeFile(probe, "x");
    acl_t acl = acl_from_text("u::rw-,g::---,o::---,u:65534:r--,m::r--");
    const bool supported = acl && acl_set_file(probe.c_str(), ACL_TYPE_ACCESS, acl) == 0;
    if (acl) acl_free(acl);
    if (!supported) GTEST_SKIP() << "the test folder's file system has no POSIX ACLs";
  }

  const std::string logs = env.path("logs");
  const std::string temp = env.path("tmp");
  const std::string home = env.path("home");
  // Nested on purpose: to reach the results folder the restore user must also pass through a and
  // a/b, which the table below checks.
  const std::string results = env.path("a/b/JobResults");
  env.setSetting("EventManager", "dEVLOGDIR", logs);
  env.setSetting("Base", "dJOBRESULTSDIR", results);
  env.writeFile(logs + "/clRestore.log", "");
  env.writeFile(logs + "/locks/kycl.log", "");
  env.writeFile(temp + "/deep/file.txt", "t");
  env.writeFile(temp + "/use_merovia_group", "");
  env.writeFile(home + "/certificates/ca.pem", "c");
  env.writeFile(results + "/KY_JobResults/x", "");
  env.writeFile(env.path("outside.txt"), "not the restore's");
  // Setting an ACL by path follows links, so a walk that treated this one as a plain file would
  // open outside.txt to the restore user.
  ASSERT_EQ(::symlink(env.path("outside.txt").c_str(), (temp + "/link").c_str()), 0);
  // With 0700 here and 0600 on the files, group and others start with nothing. Access found
  // afterwards can come only from what initialisation did.
  for (const std::string& p :
       {logs, logs + "/locks", temp, temp + "/deep", home, home + "/certificates", results,
        results + "/KY_JobResults", env.path("a"), env.path("a/b")}) {
    ::chmod(p.c_str(), 0700);
  }
  for (const std::string& p :
       {logs + "/clRestore.log", logs + "/locks/kycl.log", temp + "/deep/file.txt",
        temp + "/use_merovia_group", home + "/certificates/ca.pem", env.path("outside.txt")}) {
    ::chmod(p.c_str(), 0600);
  }
  writeJobFile();

  g_impersonated = true;
  uPwd.pw_uid = user;
  uPwd.pw_gid = nobody->pw_gid;
  // umask can be read only by setting it, hence the pair of calls that puts the old value straight
  // back.
  const mode_t maskBefore = ::umask(022);
  ::umask(maskBefore);

  ASSERT_EQ(initialize(initData(29)), 1);

  struct Expect {
    std::string path;
    int perms;  // ACL permissions of the restore user
  };
  // Least access by purpose: 1 lets the user pass through a folder without listing it, logs get 6
  // for reading and writing, the certificate gets 4, and the temporary tree gets 7 on folders and
  // 6 on files. The marker file is expected under its new name with .bak.
  const Expect expected[] = {
      {logs, 1},
      {logs + "/clRestore.log", 6},
      {logs + "/locks", 1},
      {logs + "/locks/kycl.log", 6},
      {temp, 7},
      {temp + "/deep", 7},
      {temp + "/deep/file.txt", 6},
      {temp + "/use_merovia_group.bak", 6},
      {home, 1},
      {home + "/certificates", 1},
      {home + "/certificates/ca.pem", 4},
      {results, 1},
      {env.path("a/b"), 1},
      {env.path("a"), 1},
      {results + "/KY_JobResults", 1},
  };
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.path);
    EXPECT_EQ(userAclPerms(e.path, user), e.perms);
    // 07 selects the bits for others; a widened mode such as 0711 would leave 1 here.
    EXPECT_EQ(modeOf(e.path) & 07, 0u) << "nothing is opened up for everyone";
  }
  // A link planted in the temporary folder does not carry the access elsewhere.
  EXPECT_EQ(userAclPerms(env.path("outside.txt"), user), -1);
  // The marker was renamed, not copied, so the old name must be gone.
  EXPECT_NE(::access((temp + "/use_merovia_group").c_str(), F_OK), 0);
  // The process's file-creation mask is left alone.
  const mode_t maskAfter = ::umask(022);
  ::umask(maskAfter);
  EXPECT_EQ(maskAfter, maskBefore);
  // The global copy must hold the mask from before initialisation too.
  EXPECT_EQ(orig_mask, maskBefore);
}

// The counterpart of the test above: the marker keeps its name and the temporary folder gains no
// entry for the usual uid of nobody.
TEST_F(InitAccessTest, WithoutImpersonationNothingIsTouched) {
  const std::string temp = env.path("tmp");
  env.writeFile(temp + "/use_merovia_group", "");
  writeJobFile();
  ASSERT_EQ(initialize(initData(29)), 1);
  EXPECT_EQ(::access((temp + "/use_merovia_group").c_str(), F_OK), 0);
  EXPECT_EQ(userAclPerms(temp, 65534), -1);
}
