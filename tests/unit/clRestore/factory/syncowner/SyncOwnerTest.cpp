// Items of a sync restore written on disk under the destinations of the sync map: each gets the
// owner that the map recorded for its destination (the destination's own owner, root for a
// destination that did not exist, the user of a moniker source's folder), not the owner in its
// header; an item outside every mapped source is not restored anywhere.
//
// The owner and mode step reads its settings once per process, at the first item: every test of
// this program is a sync restore, so that first item is always one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CSyncRestorePathMapper.h"
#include "ClExceptError.h"
#include "FSRRecords.h"
#include "FclRestore.h"
#include "FclRestoreCodes.h"
#include "FclRestoreUNIX.h"
#include "FsRestoreFile.h"
#include "FsRestoreUnixObjectsFactory.h"
#include "KyTestEnv.h"
#include "QXFileHeader.h"
#include "msgfw/TMMsgMapFilePath.h"
#include "options/KyJobFile.h"

namespace {

constexpr unsigned long kJob = 6161;
const char kMonikerPrefix[] = "/{20d03aa2-7726-42d8-8381-fdda7a8a1c47}/SmartContent/";

std::string element(const std::string& source, const std::string& destination) {
  TMMsg::MapFilePath record;
  record.setstring(0, TMMsg::MapFilePath::kSourcePath, source);
  record.setstring(1, TMMsg::MapFilePath::kDestinationPath, destination);
  std::string text;
  record.serialize(text);
  return text;
}

class SyncOwnerTest : public KyTestEnvTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files other owners";
  }

  // The session of a sync restore with these map elements, and its objects factory with the
  // mapped paths in place. `sources` are the source paths as the controller sends them.
  void startSyncRestore(const std::vector<std::string>& elements,
                        const std::vector<std::string>& sources) {
    std::vector<std::pair<std::string, std::string>> options = {
        {KyJobFile::jobOptionKey(CSyncRestorePathMapper::kOptSyncRestore), "1"},
        {KyJobFile::jobOptionKey(CSyncRestorePathMapper::kOptPreserveModified), "0"}};
    for (const std::string& e : elements) {
      options.emplace_back(KyJobFile::jobOptionKey(kJobOptionPathMaps), e);
    }
    env.writeJobFile(kJob, options);
    session.reset(new FclRestore());
    ASSERT_FALSE(session->m_internal->CreateSyncPathMapper(kJob).IsError());
    ASSERT_TRUE(session->IsSyncRestore());
    for (const std::string& s : sources) (void)session->GetSyncPathMapper()->InitSrcPath(s);

    FSRSrcPath* table = static_cast<FSRSrcPath*>(std::calloc(1, sizeof(FSRSrcPath)));
    table[0].path = ::strdup("/src");
    char noDestination[] = "";
    factory.reset(
        new FsRestoreUnixObjectsFactory(nullptr, table, 1, noDestination, 0, session.get()));
    ASSERT_EQ(factory->InitializeForMappedRestores(static_cast<long long>(kJob)), 0);
  }

  // Restores the regular file `source` (header owner 4321:8765) where the factory places it.
  // Returns the destination path, or empty when the factory refused the item (`code` its reason).
  std::string restore(const std::string& source, unsigned long& code) {
    QXFileHeader h;
    h.h_mode = 0100640;
    h.h_size = 4;
    h.h_mtime = h.h_ctime = 1700000000;
    h.h_uid = 4321;
    h.h_gid = 8765;
    h.h_nlink = 1;
    std::snprintf(h.h_filename, sizeof h.h_filename, "%s", source.c_str());
    code = 0;
    factory->beginItemResult();
    try {
      factory->preapreFileName(h.h_filename, factory->m_fileName, factory->m_fileNameA, &h);
    } catch (const ClExceptError& e) {
      code = static_cast<unsigned long>(e.getErrCode());
      return std::string();
    }
    FsRestoreFile item(&h, factory.get());
    const int opened = item.openObject();
    const int wrote = opened == 1 ? item.writeData(const_cast<char*>("data"), 4) : 0;
    const int closed = opened == 1 ? item.closeObject() : 0;
    code = factory->getErrCode();
    EXPECT_EQ(opened, 1) << source;
    EXPECT_EQ(wrote, 1) << source;
    EXPECT_EQ(closed, 1) << source;
    return factory->m_fileName;
  }

  std::string makeDir(const std::string& relative, uid_t uid, gid_t gid) {
    std::string p = env.path(relative);
    EXPECT_EQ(::mkdir(p.c_str(), 0755), 0) << p;
    EXPECT_EQ(::chown(p.c_str(), uid, gid), 0) << p;
    return p;
  }

  std::unique_ptr<FclRestore> session;
  std::unique_ptr<FsRestoreUnixObjectsFactory> factory;
};

TEST_F(SyncOwnerTest, ItemsTakeTheOwnerOfTheirMappedDestination) {
  const std::string owned = makeDir("owned", 1234, 5678);
  const std::string docs = makeDir("docs", 2222, 3333);
  const std::string fresh = env.path("fresh");  // made by the restore
  startSyncRestore(
      {
          element("/src/owned/", owned), element("\\src\\fresh", fresh + "\n"),
          element("!#22!bob|%Docs%", docs),  // a source named by its moniker
      },
      {std::string(kMonikerPrefix) + "bob/%Docs%|/src/docs"});

  struct Row {
    const char* source;
    std::string path;                     // where it lands; empty: refused
    std::pair<unsigned, unsigned> owner;  // on disk
  };
  const std::vector<Row> rows = {
      {"/src/owned/a.txt", owned + "/a.txt", {1234, 5678}},
      {"/src/owned/deeper/b.txt", owned + "/deeper/b.txt", {1234, 5678}},
      {"/src/fresh/c.txt", fresh + "/c.txt", {0, 0}},
      {"/src/docs/d.txt", docs + "/d.txt", {2222, 3333}},
      {"/src/unmapped/e.txt", "", {0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.source);
    unsigned long code = 0;
    const std::string landed = restore(row.source, code);
    EXPECT_EQ(landed, row.path);
    if (row.path.empty()) {
      EXPECT_EQ(code, 0x1700005Bu) << std::hex << code;
      continue;
    }
    struct stat st;
    ASSERT_EQ(::lstat(row.path.c_str(), &st), 0);
    EXPECT_EQ(std::make_pair(static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid)),
              row.owner);
    EXPECT_EQ(KyTestEnv::readFile(row.path), "data");
  }
  struct stat st;
  EXPECT_NE(::lstat(env.path("unmapped").c_str(), &st), 0);
}

// A destination moniker that this machine cannot expand leaves its items unrestored, never
// written under a relative path.
TEST_F(SyncOwnerTest, ItemsOfAnUnknownUsersFolderAreNotRestored) {
  const std::string owned = makeDir("owned", 1234, 5678);
  startSyncRestore(
      {element("/src/owned", owned), element("/src/theirs", "!#22!nosuchuser-ky|%Documents%")}, {});
  unsigned long code = 0;
  EXPECT_EQ(restore("/src/theirs/x.txt", code), "");
  EXPECT_NE(code, 0u);
  EXPECT_EQ(restore("/src/owned/y.txt", code), owned + "/y.txt");
}

}  // namespace
