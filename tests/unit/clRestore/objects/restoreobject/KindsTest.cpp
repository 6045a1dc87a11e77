// The objects by kind on a real file system: the factory's choice, symbolic links, special files,
// folders, the ACL step and the times of the close.
#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utime.h>

#include <typeinfo>

#include "ArchiveWriter.h"
#include "ClExceptError.h"
#include "FclIdentity.h"
#include "FsRestoreDirectory.h"
#include "FsRestoreNodeObject.h"
#include "FsRestoreSymlink.h"
#include "FsRestoreWindowsFile.h"
#include "ObjectFixture.h"
#include "foundation/KyIds.h"

namespace {

constexpr unsigned long kCodeOpenFailure = 0x17000017;
constexpr unsigned long kCodeNotPresent = 0x17000065;
constexpr unsigned long kOptUnconditional = 0x4;
constexpr unsigned long kOptDestination = 0x8;
constexpr unsigned long kOptAcls = 0x80;

class KindsTest : public ObjectFixture {
 protected:
  // Runs an object of any kind through open, data chunks and close.
  template <class Kind>
  Outcome run(const std::string& path, QXFileHeader h, const std::vector<std::string>& chunks,
              const std::vector<uint8_t>& optHeader = {}) {
    factory->beginItemResult();
    factory->m_fileName = path;
    factory->m_fileNameA = path;
    Kind item(&h, factory.get());
    Outcome out;
    out.opened = item.openObject();
    out.processed = item.isFileProcessed();
    if (out.opened == 1) {
      if (!optHeader.empty()) {
        out.wrote = item.writeOptHeader(const_cast<uint8_t*>(optHeader.data()),
                                        static_cast<int>(optHeader.size()));
      }
      for (const std::string& c : chunks) {
        if (item.writeData(const_cast<char*>(c.data()), static_cast<int>(c.size())) != 1) {
          out.wrote = 0;
        }
      }
      out.closed = item.closeObject();
    }
    out.code = factory->getErrCode();
    return out;
  }
  static std::string linkTarget(const std::string& path) {
    char buffer[4096];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    return n < 0 ? std::string("<none>") : std::string(buffer, static_cast<size_t>(n));
  }
};

TEST_F(KindsTest, TheFactoryChoosesTheObjectByFileType) {
  struct Case {
    unsigned int mode;
    const std::type_info& kind;
  };
  const Case cases[] = {
      {0010644, typeid(FsRestoreSpecial)},   {0140755, typeid(FsRestoreSpecial)},
      {0020600, typeid(FsRestoreSpecial)},   {0060600, typeid(FsRestoreSpecial)},
      {0040755, typeid(FsRestoreDirectory)}, {0100644, typeid(FsRestoreFile)},
      {0120777, typeid(FsRestoreSymlink)},
  };
  for (const Case& c : cases) {
    QXFileHeader h = fileHeader(0, c.mode);
    std::snprintf(h.h_filename, sizeof h.h_filename, "/src/item");
    FsRestoreUnixObject::createHoles(1);
    std::unique_ptr<FsRestoreObject> object(factory->createRestoreObject(&h, 0));
    ASSERT_NE(object, nullptr) << std::oct << c.mode;
    const FsRestoreObject& objectRef = *object;
    EXPECT_EQ(typeid(objectRef), c.kind) << std::oct << c.mode;
    // Device items never punch holes into a device.
    if ((c.mode & 0xF000) == 0x2000 || (c.mode & 0xF000) == 0x6000) {
      EXPECT_EQ(FsRestoreUnixObject::_createHoles, 0) << std::oct << c.mode;
    }
  }
  // A regular file of a Windows client is a Windows-stream file.
  QXFileHeader windows = fileHeader(0, 0100644);
  windows.h_osType = 2;
  std::snprintf(windows.h_filename, sizeof windows.h_filename, "/src/item");
  std::unique_ptr<FsRestoreObject> stream(factory->createRestoreObject(&windows, 0));
  ASSERT_NE(stream, nullptr);
  const FsRestoreObject& streamRef = *stream;
  EXPECT_EQ(typeid(streamRef), typeid(FsRestoreWindowsFile));

  QXFileHeader bad = fileHeader(0, 0170000);
  std::snprintf(bad.h_filename, sizeof bad.h_filename, "/src/odd");
  try {
    delete factory->createRestoreObject(&bad, 0);
    ADD_FAILURE() << "a file type without an object was accepted";
  } catch (const ClExceptError& e) {
    EXPECT_EQ(static_cast<unsigned long>(e.getErrCode()), 0x1700000Fu);
  }
}

TEST_F(KindsTest, LinkTargetsAreJoinedFromTheirChunks) {
  struct Case {
    std::vector<std::string> chunks;
    std::string target;
  };
  const Case cases[] = {
      {{"///device/sda1"}, "sda1"}, {{"///dev/null"}, "///dev/null"}, {{"../a", "/b"}, "../a/b"},
      {{"x", "///device/y"}, "xy"}, {{"///devic"}, "///devic"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = dest + "/link" + std::to_string(n++);
    const Outcome out = run<FsRestoreSymlink>(path, fileHeader(0, 0120777), c.chunks);
    EXPECT_TRUE(out.restored()) << path;
    EXPECT_EQ(linkTarget(path), c.target);
  }
}

TEST_F(KindsTest, LinksReplaceWhatIsInTheWay) {
  // Missing parents are made, a file in the way is replaced; a folder never is, not even with
  // the unconditional-overwrite option. (The backup copies are newer than what is in the way.)
  const unsigned long long later = 2000000000;
  EXPECT_TRUE(
      run<FsRestoreSymlink>(dest + "/new/deeper/l", fileHeader(0, 0120777), {"t"}).restored());
  EXPECT_EQ(linkTarget(dest + "/new/deeper/l"), "t");
  env.writeFile(dest + "/was-file", "x");
  EXPECT_TRUE(
      run<FsRestoreSymlink>(dest + "/was-file", fileHeader(0, 0120777, later), {"t"}).restored());
  EXPECT_EQ(linkTarget(dest + "/was-file"), "t");
  env.writeFile(dest + "/was-dir/inside", "x");
  Outcome kept = run<FsRestoreSymlink>(dest + "/was-dir", fileHeader(0, 0120777, later), {"t"});
  EXPECT_EQ(kept.closed, 0);
  EXPECT_EQ(kept.code, kCodeOpenFailure);
  EXPECT_TRUE(S_ISDIR(lstatOf(dest + "/was-dir").st_mode));
  makeFactory(kOptUnconditional);
  kept = run<FsRestoreSymlink>(dest + "/was-dir", fileHeader(0, 0120777, later), {"t"});
  EXPECT_EQ(kept.code, kCodeOpenFailure);
  EXPECT_EQ(KyTestEnv::readFile(dest + "/was-dir/inside"), "x");
  // A link with nothing to point at is no link.
  Outcome empty = run<FsRestoreSymlink>(dest + "/empty", fileHeader(0, 0120777), {});
  EXPECT_EQ(empty.closed, 0);
  EXPECT_EQ(empty.code, kCodeOpenFailure);
}

TEST_F(KindsTest, SpecialFilesAreMadeOnlyWhereTheSettingsAllow) {
  // Without the setting a missing node is not made and the item fails.
  Outcome refused = run<FsRestoreSpecial>(dest + "/fifo", fileHeader(0, 010640), {});
  EXPECT_EQ(refused.opened, 0);
  EXPECT_EQ(refused.code, kCodeOpenFailure);
  EXPECT_EQ(lstatOf(dest + "/fifo").st_mode, 0u);
  // Sockets are skipped unless asked for.
  Outcome socket = run<FsRestoreSpecial>(dest + "/sock", fileHeader(0, 0140755), {});
  EXPECT_EQ(socket.opened, 1);
  EXPECT_FALSE(socket.processed);
  EXPECT_EQ(socket.code, kCodeNotPresent);

  env.setSetting("FileSystemAgent", "nCreateRawDeviceOnRestore", "1");
  makeFactory(0);
  QXFileHeader fifo = fileHeader(0, 010640, 1234567890);
  EXPECT_TRUE(run<FsRestoreSpecial>(dest + "/parents/fifo", fifo, {}).restored());
  const struct stat made = lstatOf(dest + "/parents/fifo");
  EXPECT_TRUE(S_ISFIFO(made.st_mode));
  EXPECT_EQ(made.st_mode & 07777, 0640u);
  EXPECT_EQ(made.st_mtime, 1234567890);
  if (::geteuid() == 0) {
    QXFileHeader device = fileHeader(0, 020600);
    device.h_rdev = static_cast<uint32_t>(makedev(1, 3));
    EXPECT_TRUE(run<FsRestoreSpecial>(dest + "/null-like", device, {}).restored());
    EXPECT_EQ(lstatOf(dest + "/null-like").st_rdev, makedev(1, 3));
  }
  // Something else in the way: kept and the item failed, unless overwriting is asked for; a
  // link there is never used.
  env.writeFile(dest + "/taken", "file");
  EXPECT_EQ(run<FsRestoreSpecial>(dest + "/taken", fileHeader(0, 010644, 2000000000), {}).code,
            kCodeOpenFailure);
  EXPECT_EQ(KyTestEnv::readFile(dest + "/taken"), "file");
  ASSERT_EQ(::symlink((dest + "/taken").c_str(), (dest + "/linked").c_str()), 0);
  makeFactory(kOptUnconditional);
  EXPECT_TRUE(
      run<FsRestoreSpecial>(dest + "/linked", fileHeader(0, 010644, 2000000000), {}).restored());
  EXPECT_TRUE(S_ISFIFO(lstatOf(dest + "/linked").st_mode));
  EXPECT_TRUE(S_ISREG(lstatOf(dest + "/taken").st_mode));
}

TEST_F(KindsTest, FoldersReplaceALinkAndGetModeAndTimes) {
  const std::string outside = env.path("outside");
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (dest + "/dir").c_str()), 0);
  QXFileHeader h = fileHeader(0, 040750, 1111111111);
  EXPECT_TRUE(run<FsRestoreDirectory>(dest + "/dir/", h, {}).restored());
  const struct stat st = lstatOf(dest + "/dir");
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_mtime, 1111111111);
  EXPECT_TRUE(S_ISDIR(lstatOf(outside).st_mode));
  // A file where the folder goes fails the folder (it stays).
  env.writeFile(dest + "/file", "x");
  EXPECT_EQ(run<FsRestoreDirectory>(dest + "/file/", h, {}).code, kCodeOpenFailure);
}

// A link gets its times on itself: its target keeps its own.
TEST_F(KindsTest, TheCloseSetsTimesAfterTheDataAndALinksOnTheLinkItself) {
  QXFileHeader h = fileHeader(5, 0100640, 1300000000);
  h.h_atime = 1300000005;
  EXPECT_TRUE(restore(dest + "/f", h, {bytes("hello")}).restored());
  const struct stat st = lstatOf(dest + "/f");
  EXPECT_EQ(st.st_mtime, 1300000000);
  EXPECT_EQ(st.st_atime, 1300000005);
  QXFileHeader link = fileHeader(0, 0120777, 1400000000);
  link.h_atime = 1400000005;
  EXPECT_TRUE(run<FsRestoreSymlink>(dest + "/l", link, {"f"}).restored());
  EXPECT_EQ(lstatOf(dest + "/l").st_mtime, 1400000000);
  EXPECT_EQ(lstatOf(dest + "/l").st_atime, 1400000005);
  EXPECT_EQ(lstatOf(dest + "/f").st_mtime, 1300000000);
  EXPECT_EQ(lstatOf(dest + "/f").st_atime, 1300000005);
}

TEST_F(KindsTest, AclsAndAttributesFollowTheOptionsWord) {
  const std::vector<uint8_t> block = kybackup::EncodeOptHeader({
      {kybackup::kOptAccessAcl, "", "user::rw-\nuser:1234:r--\ngroup::r--\nmask::r--\nother::---"},
      {3, "user.note", "value"},
  });
  QXFileHeader h = fileHeader(2, 0100640);
  h.h_osType = 25;
  // Without the ACL option the block is taken and nothing is applied.
  EXPECT_TRUE(run<FsRestoreFile>(dest + "/plain", h, {"ab"}, block).restored());
  EXPECT_LT(::lgetxattr((dest + "/plain").c_str(), "user.note", nullptr, 0), 0);
  makeFactory(kOptAcls);
  EXPECT_TRUE(run<FsRestoreFile>(dest + "/with", h, {"ab"}, block).restored());
  char value[16] = "";
  EXPECT_EQ(::lgetxattr((dest + "/with").c_str(), "user.note", value, sizeof value), 5);
  EXPECT_EQ(std::string(value, 5), "value");
  acl_t acl = acl_get_file((dest + "/with").c_str(), ACL_TYPE_ACCESS);
  ASSERT_NE(acl, nullptr);
  char* text = acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
  EXPECT_STREQ(text, "user::rw-,user:1234:r--,group::r--,mask::r--,other::---");
  acl_free(text);
  acl_free(acl);
  // A folder's default ACL is not handed to an item whose stream has no ACL.
  acl_t inherit = acl_from_text("user::rwx,user:4321:rwx,group::r-x,mask::rwx,other::---");
  ASSERT_EQ(::mkdir((dest + "/inherits").c_str(), 0755), 0);
  ASSERT_EQ(acl_set_file((dest + "/inherits").c_str(), ACL_TYPE_DEFAULT, inherit), 0);
  acl_free(inherit);
  EXPECT_TRUE(run<FsRestoreFile>(dest + "/inherits/f", h, {"ab"}).restored());
  EXPECT_LT(::lgetxattr((dest + "/inherits/f").c_str(), "system.posix_acl_access", nullptr, 0), 0);
  EXPECT_EQ(lstatOf(dest + "/inherits/f").st_mode & 07777, 0640u);
  // Nor to a node, which has its private name until the close (as in an in-place restore into a
  // folder that keeps its default ACL).
  env.setSetting("FileSystemAgent", "nCreateRawDeviceOnRestore", "1");
  makeFactory(kOptAcls);
  QXFileHeader fifo = fileHeader(0, 010640);
  fifo.h_osType = 25;
  EXPECT_TRUE(run<FsRestoreSpecial>(dest + "/inherits/fifo", fifo, {}).restored());
  EXPECT_LT(::lgetxattr((dest + "/inherits/fifo").c_str(), "system.posix_acl_access", nullptr, 0),
            0);
}

// Out of place, no link below the destination is followed on the way to an item, whoever made it.
TEST_F(KindsTest, AnOutOfPlaceRestoreFollowsNoLinkBelowItsDestination) {
  const std::string outside = env.path("elsewhere");
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (dest + "/pre").c_str()), 0);
  FSRSrcPath* table = static_cast<FSRSrcPath*>(std::calloc(1, sizeof(FSRSrcPath)));
  table[0].path = ::strdup("/src");
  factory.reset(
      new FsRestoreUnixObjectsFactory(nullptr, table, 1, &dest[0], kOptDestination, nullptr));
  const Outcome out = restore(dest + "/pre/f", fileHeader(1), {bytes("x")});
  EXPECT_EQ(out.opened, 0);
  EXPECT_EQ(out.code, kCodeOpenFailure);
  EXPECT_EQ(lstatOf(outside + "/f").st_mode, 0u);
  // In place, a link that was there is followed.
  makeFactory(0);
  EXPECT_TRUE(restore(dest + "/pre/f", fileHeader(1), {bytes("x")}).restored());
  EXPECT_EQ(KyTestEnv::readFile(outside + "/f"), "x");
}

}  // namespace

namespace {

// The ACL step of an impersonated restore that keeps owners takes the agent's ids for a new item
// and gives them back: the item's thread is the restore user again afterwards, and the ACL is on.
TEST_F(KindsTest, TheImpersonatedAclStepComesBackToTheRestoreUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch ids";
  makeFactory(kOptAcls);
  const std::string base = dest + "/user";
  ASSERT_EQ(::mkdir(base.c_str(), 0700), 0);
  ASSERT_EQ(::chown(base.c_str(), 4321, 4322), 0);
  ASSERT_EQ(::chmod(env.dir().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(dest.c_str(), 0711), 0);
  const std::vector<uint8_t> block = kybackup::EncodeOptHeader(
      {{kybackup::kOptAccessAcl, "", "user::rw-\nuser:99:r--\ngroup::r--\nmask::r--\nother::---"}});
  uPwd.pw_uid = 4321;
  uPwd.pw_gid = 4322;
  uid_orig = 0;
  gid_orig = 0;
  g_impersonated = true;
  g_preserveOwnership = true;
  QXFileHeader h = fileHeader(2, 0100640);
  h.h_osType = 25;
  h.h_uid = 4321;
  h.h_gid = 4322;
  KyThreadIds user;
  user.egid = 4322;
  user.euid = 4321;
  KyThreadIds after;
  bool restored = false;
  {
    // As the reader writes: the restore user's effective ids on this thread.
    KyScopedThreadIds reader(user);
    ASSERT_EQ(reader.error(), 0);
    restored = run<FsRestoreFile>(base + "/f", h, {"ab"}, block).restored();
    after = kyCurrentThreadIds();
  }
  g_preserveOwnership = false;
  EXPECT_TRUE(restored);
  EXPECT_EQ(after.euid, 4321u) << "the ACL step left the thread with the agent's ids";
  EXPECT_EQ(after.egid, 4322u);
  acl_t acl = acl_get_file((base + "/f").c_str(), ACL_TYPE_ACCESS);
  ASSERT_NE(acl, nullptr);
  char* text = acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
  EXPECT_STREQ(text, "user::rw-,user:99:r--,group::r--,mask::r--,other::---");
  acl_free(text);
  acl_free(acl);
}

// With ACL pass-through off, an impersonated restore takes an item with an extended ACL only
// from its owner; folders and plain modes always pass.
TEST_F(KindsTest, AclPassThroughLetsOnlyTheOwnerRestoreAnExtendedAcl) {
  makeFactory(kOptAcls);
  const std::vector<uint8_t> extended = kybackup::EncodeOptHeader(
      {{kybackup::kOptAccessAcl, "", "user::rw-\nuser:99:r--\ngroup::r--\nmask::r--\nother::---"}});
  const std::vector<uint8_t> plain = kybackup::EncodeOptHeader(
      {{kybackup::kOptAccessAcl, "", "user::rw-\ngroup::r--\nother::---"}});
  uPwd.pw_uid = 4242;
  struct Case {
    unsigned int mode;
    unsigned long long owner;
    const std::vector<uint8_t>* block;
    bool allowed;
  };
  const Case cases[] = {
      {0100640, 1000, &extended, false},
      {0100640, 4242, &extended, true},
      {0100640, 1000, &plain, true},
      {040750, 1000, &extended, true},
  };
  for (const Case& c : cases) {
    QXFileHeader h = fileHeader(0, c.mode);
    h.h_osType = 25;
    h.h_uid = c.owner;
    factory->beginItemResult();
    factory->m_fileName = dest + "/item";
    FsRestoreFile item(&h, factory.get());
    EXPECT_EQ(item.ShouldRestoreFileBasedOnACL(const_cast<uint8_t*>(c.block->data()),
                                               static_cast<int>(c.block->size())),
              c.allowed)
        << std::oct << c.mode << " owner " << std::dec << c.owner;
    EXPECT_EQ(factory->getErrCode(), c.allowed ? 0u : 0x170000A7u);
  }
}

}  // namespace
