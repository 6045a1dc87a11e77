// The times a folder's close hands to the session's timestamp handler: how a distributed restore
// adds them (task id; long names through AddLongpath), and an access time of 0 recorded as none.
#include <fcntl.h>

#include <memory>

#include "FclRestore.h"
#include "FclRestoreUNIX.h"
#include "FsRestoreDirectory.h"
#include "ObjectFixture.h"
#include "appsvc/CRestoreTimestampHandler.h"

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

}  // namespace
