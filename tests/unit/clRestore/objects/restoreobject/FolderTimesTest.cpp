// The times a folder's close hands to the session's timestamp handler: how a distributed restore
// adds them (task id; long names through AddLongpath), an access time of 0 recorded as none, and
// whose ids an impersonated restore sets them with.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include "FclRestore.h"
#include "FclRestoreUNIX.h"
#include "FsRestoreDirectory.h"
#include "ObjectFixture.h"
#include "appsvc/CRestoreTimestampHandler.h"
#include "foundation/KyIds.h"

namespace {

class FolderTimesTest : public ObjectFixture {
 protected:
  void SetUp() override {
    ObjectFixture::SetUp();
    factory.reset();
    session.reset(new FclRestore());
    session->m_internal->SetTimestampRestoreEnabled(true);
    FSRSrcPath* table = static_cast<FSRSrcPath*>(std::calloc(1, sizeof(FSRSrcPath)));
    table[0].path = ::strdup("/src");
    char noDestination[] = "";
    factory.reset(
        new FsRestoreUnixObjectsFactory(nullptr, table, 1, noDestination, 0, session.get()));
  }
  void TearDown() override {
    factory.reset();  // before the session it points to
    session.reset();
    ObjectFixture::TearDown();
  }
  // Restores one folder at `path` with access time `atime`.
  void folder(const std::string& path, uint32_t atime) {
    QXFileHeader h = fileHeader(0, 040755, 1600000000);
    h.h_atime = atime;
    factory->setErrCode(0);
    factory->m_fileName = factory->m_fileNameA = path;
    FsRestoreDirectory item(&h, factory.get());
    ASSERT_EQ(item.openObject(), 1);
    ASSERT_EQ(item.closeObject(), 1);
  }
  // A folder name below dest of exactly `length` characters.
  std::string nameOfLength(size_t length) const {
    std::string path = dest;
    while (path.size() + 200 < length) path += "/" + std::string(199, 'n');
    path += "/" + std::string(length - path.size() - 1, 'e');
    return path;
  }
  std::unique_ptr<FclRestore> session;
};

TEST_F(FolderTimesTest, ADistributedRestoreAddsWithItsTaskAndLongNamesApart) {
  session->m_internal->SetDistributedRestore(true);
  session->m_internal->SetMultiNodeTaskId(7);
  const std::string shortName = nameOfLength(1023);
  const std::string longName = nameOfLength(1024);
  folder(shortName, 1600000000);
  folder(longName, 1600000000);
  CRestoreTimestampHandler& handler = *session->GetRestoreTimestampHandler();
  int task = 0;
  bool viaLongPath = true;
  ASSERT_TRUE(handler.HowAdded(shortName, task, viaLongPath));
  EXPECT_EQ(task, 7);
  EXPECT_FALSE(viaLongPath);
  ASSERT_TRUE(handler.HowAdded(longName, task, viaLongPath));
  EXPECT_EQ(task, 7);
  EXPECT_TRUE(viaLongPath);
  // The distributed timestamp phase adds nothing.
  session->m_internal->SetDistributedTimestampRestore(true);
  folder(dest + "/phase", 1600000000);
  EXPECT_FALSE(handler.HowAdded(dest + "/phase", task, viaLongPath));
}

TEST_F(FolderTimesTest, AnAccessTimeOfZeroLeavesTheFoldersOwn) {
  folder(dest + "/none", 0);
  folder(dest + "/given", 1500000000);
  const struct timespec own[2] = {{1234567890, 0}, {UTIME_OMIT, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dest + "/none").c_str(), own, 0), 0);
  ASSERT_FALSE(session->GetRestoreTimestampHandler()->Apply().IsError());
  EXPECT_EQ(lstatOf(dest + "/none").st_atime, 1234567890);
  EXPECT_EQ(lstatOf(dest + "/none").st_mtime, 1600000000);
  EXPECT_EQ(lstatOf(dest + "/given").st_atime, 1500000000);
}

// An impersonated restore's end: each folder's waiting mode and times are set as the restore
// user, so a folder it may not change fails and stays as it is; a folder the service gave its
// kept owner is set with the service's ids through its own descriptor, and only while it still
// belongs to that owner.
TEST_F(FolderTimesTest, AnImpersonatedEndSetsEachFolderAsWhoMadeIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch ids";
  constexpr uid_t kUser = 4321;
  constexpr uid_t kKept = 4322;
  ASSERT_EQ(::chmod(env.dir().c_str(), 0711), 0);
  struct Case {
    const char* name;
    uid_t owner;     // the folder's owner before the end
    bool asService;  // its owner was given with the service's ids
    bool set;        // the end sets its mode and times
  };
  const Case cases[] = {
      {"users", kUser, false, true},
      {"roots", 0, false, false},
      {"kept", kKept, true, true},
      {"renamed-in", 0, true, false},
  };
  CRestoreTimestampHandler handler(0, 0, nullptr, nullptr);
  for (const Case& c : cases) {
    const std::string path = env.path(c.name);
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    ASSERT_EQ(::chown(path.c_str(), c.owner, c.owner), 0);
    CTimestampData record;
    record.path = path;
    record.accessSeconds = record.modifySeconds = 1500000000;
    record.mode = 0500;
    record.asService = c.asService;
    record.serviceOwner = kKept;
    ASSERT_FALSE(handler.Add(record).IsError());
  }
  KyThreadIds user;
  user.euid = kUser;
  user.egid = kUser;
  user.withGroups = true;
  EXPECT_TRUE(handler.Apply(&user).IsError());
  EXPECT_EQ(::geteuid(), 0u) << "the thread did not come back to its own ids";
  std::map<std::string, CTimestampOutcome> outcomes;
  for (const CTimestampOutcome& o : handler.TakeOutcomes()) outcomes[o.path] = o;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = env.path(c.name);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.set ? 0500u : 0755u);
    EXPECT_EQ(st.st_mtime == 1500000000, c.set);
    EXPECT_EQ(outcomes[path].error == 0, c.set) << outcomes[path].reason;
  }
  EXPECT_NE(outcomes[env.path("renamed-in")].reason.find("not the folder this restore made"),
            std::string::npos);
}

}  // namespace
