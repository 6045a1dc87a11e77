// The owner that restores to a workstation or a Vallow drive give their items: the destination
// folder's, or that of its nearest existing ancestor, cached per folder text. And the two
// helpers that give the restore user access, called directly.
#include <acl/libacl.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "FclRestore.h"
#include "KyTestEnv.h"
#include "foundation/CZuError.h"

namespace {

class DestinationOwnerTest : public KyTestEnvTest {};

TEST_F(DestinationOwnerTest, TheNearestExistingAncestorGivesTheOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders other owners";
  const std::string data = env.path("data");
  ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
  ASSERT_EQ(::chown(data.c_str(), 1201, 1202), 0);
  FclRestore session;
  struct Row {
    const char* what;
    std::string dir;
    unsigned long long uid, gid;
  } rows[] = {
      {"the folder itself", data, 1201, 1202},
      {"two missing levels below it", data + "/new/sub", 1201, 1202},
      {"nothing of it exists", "/no-such-top-kyfs/a/b", 0, 0},  // "/" answers
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    unsigned long long uid = 77, gid = 77;
    session.PickUIDGIDFromDestDir(row.dir, uid, gid);
    EXPECT_EQ(uid, row.uid);
    EXPECT_EQ(gid, row.gid);
  }
  // The cache answers a folder asked before without looking again; another spelling is another
  // entry.
  unsigned long long uid = 0, gid = 0;
  session.GetUIDGIDForDestDir(data, uid, gid);
  EXPECT_EQ(uid, 1201u);
  ASSERT_EQ(::chown(data.c_str(), 1301, 1302), 0);
  session.GetUIDGIDForDestDir(data, uid, gid);
  EXPECT_EQ(uid, 1201u);
  session.GetUIDGIDForDestDir(data + "/", uid, gid);
  EXPECT_EQ(uid, 1301u);
  EXPECT_EQ(gid, 1302u);
}

// The restore user's ACL permissions on `path`, -1 without an entry.
int userPerms(const std::string& path, uid_t uid) {
  acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (acl == nullptr) return -1;
  int perms = -1;
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1;
       which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0 || tag != ACL_USER) continue;
    uid_t* q = static_cast<uid_t*>(acl_get_qualifier(entry));
    if (q && *q == uid) {
      acl_permset_t set;
      acl_get_permset(entry, &set);
      perms = (acl_get_perm(set, ACL_READ) == 1 ? 4 : 0) |
              (acl_get_perm(set, ACL_WRITE) == 1 ? 2 : 0) |
              (acl_get_perm(set, ACL_EXECUTE) == 1 ? 1 : 0);
    }
    if (q) acl_free(q);
  }
  acl_free(acl);
  return perms;
}

TEST_F(DestinationOwnerTest, TheWalkerGivesFoldersAndFilesTheirBitsForTheRestoreUserOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string dir = env.path("walk");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0700), 0);
  env.writeFile(dir + "/f", "x");
  ASSERT_EQ(::chmod((dir + "/f").c_str(), 0600), 0);
  {
    acl_t probe = acl_from_text("u::rw-,g::---,o::---,u:4444:r--,m::r--");
    const bool supported = probe && acl_set_file((dir + "/f").c_str(), ACL_TYPE_ACCESS, probe) == 0;
    if (probe) acl_free(probe);
    if (!supported) GTEST_SKIP() << "no POSIX ACLs here";
  }
  const passwd saved = uPwd;
  uPwd.pw_uid = 4321;
  struct Row {
    const char* what;
    bool withContext;
    int dirPerms, filePerms;
  } rows[] = {{"no context", false, 1, 4}, {"folders 0777, files 0666", true, 7, 6}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    mode_t bits[2] = {0777, 0666};
    FclRestore::FolderWalkerCallBack(dir.c_str(), "sub", true, row.withContext ? bits : nullptr);
    FclRestore::FolderWalkerCallBack(dir.c_str(), "f", false, row.withContext ? bits : nullptr);
    EXPECT_EQ(userPerms(dir + "/sub", 4321), row.dirPerms);
    EXPECT_EQ(userPerms(dir + "/f", 4321), row.filePerms);
    struct stat st;
    ASSERT_EQ(::stat((dir + "/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07, 0u);  // nothing for everyone
  }
  EXPECT_EQ(userPerms(dir + "/f", 4444), 4);                   // the other user's entry as it was
  FclRestore::SetPermissionForOthers("", 0777);                // nothing to do
  FclRestore::SetPermissionForOthers(dir + "/missing", 0777);  // nothing there
  uPwd = saved;
}

}  // namespace
