// Rules the item header applies before the factory sees an item: the renames and skips of
// database and application layouts, and the progress reports that go out at item headers.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ReaderFixture.h"
#include "foundation/KyClock.h"
#include "fs/KyRestoreFs.h"
#include "log/LogWriter.h"
#include "messaging/kysDatabuf_v2.h"

namespace {

constexpr unsigned long long kIndexedResults = 0x20;
constexpr unsigned long long kOutOfPlace = 0x8;

class ItemRulesTest : public ReaderFixture {
 protected:
  void SetUp() override {
    ReaderFixture::SetUp();
    if (HasFatalFailure()) return;
    session->m_initData = new FSRInitData();
  }
  // Sends one whole item; the name the factory was asked for, or "" when the item never
  // reached it.
  std::string nameFactorySaw(const std::string& name, uint64_t mode) {
    const std::size_t before = factory->records.size();
    QXFileHeader h = fileHeader(name, 1);
    h.h_mode = mode;
    h.h_nlink = 1;
    h.h_mtime = h.h_ctime = h.h_atime = 1700000000;
    std::vector<MemBuffer> buffers;
    buffers.push_back(makeBuffer(PL_FS_HDR, kybackup::EncodeFileHeader(h)));
    buffers.push_back(makeBuffer(PL_DATA, std::string("x")));
    buffers.push_back(makeBuffer(PL_FS_EOF, nullptr, 0));
    dispatchAll(std::move(buffers));
    return factory->records.size() == before ? std::string() : factory->records.back()->name;
  }

  // Every message of `type` the controller got, decoded.
  template <class Record>
  std::vector<Record> sent(unsigned long type, std::vector<std::string>* names = nullptr) {
    const std::size_t marks = controller->countOf(FSR_MSG_REBOOT_NEEDED);
    EXPECT_EQ(session->sendMsgToFIR(FSR_MSG_REBOOT_NEEDED), 1);
    EXPECT_TRUE(controller->waitForType(FSR_MSG_REBOOT_NEEDED, 10000, marks + 1));
    std::vector<Record> out;
    for (const KyRecordedMessage& m : controller->messages()) {
      if (m.type != type) continue;
      kysDatabuf_v2 buffer;
      EXPECT_FALSE(
          CKyNetwork::DecodeMessage(m.type, m.body.data(), m.body.size(), &buffer).IsError());
      out.push_back(*reinterpret_cast<const Record*>(buffer.getDataBuffer()));
      if (names) names->push_back(nameOf(out.back()));
      controllerEnd->FreeReceivedMessage(m.type, &buffer);
    }
    return out;
  }
  static std::string nameOf(const FSRRestoreItem& r) { return r.name ? r.name : ""; }
  static std::string nameOf(const FSRProgressReport_5_9&) { return ""; }
};

// One row per rule and outcome: the application type, what the job's options say, the item,
// and the name the factory gets ("" when the item is skipped: no object, no result).
TEST_F(ItemRulesTest, ApplicationRulesRenameOrSkipItemsByApplicationType) {
  struct Row {
    const char* what;
    unsigned long appType;
    bool outOfPlace;
    std::function<void(FclRestoreUNIX&)> setUp;
    uint64_t mode;
    std::string in;
    std::string out;
  };
  const uint64_t file = 0100644;
  const uint64_t dir = 040755;
  auto none = [](FclRestoreUNIX&) {};
  const std::vector<Row> rows = {
      {"postgres drops /data", 125, false, none, file, "/data/base/1", "/base/1"},
      {"postgres skips the pid file", 125, false, none, file, "/data/postmaster.pid", ""},
      {"postgres keeps /data with indexing v2", 125, false,
       [](FclRestoreUNIX& c) { c.SetIndexingV2(true); }, file, "/data/base/1", "/data/base/1"},
      {"postgres drops /data of the WAL directory", 125, false,
       [](FclRestoreUNIX& c) { c.SetPgSrcWalDir("/wal"); }, file, "/data/wal/0001", "/wal/0001"},
      {"postgres keeps other /data with a WAL directory", 125, false,
       [](FclRestoreUNIX& c) { c.SetPgSrcWalDir("/wal"); }, file, "/data/base/1", "/data/base/1"},
      {"type 128 in place drops two components", 128, false, none, file, "/a/b/c/d", "/c/d"},
      {"type 128 out of place keeps the name", 128, true, none, file, "/a/b/c/d", "/a/b/c/d"},
      {"type 128 keeps a short name", 128, false, none, file, "/a/b", "/a/b"},
      {"sybase decodes its device name", 5, false, none, file,
       "/db~KY_SYB_DEVICES~/~dev~sybase~master.dat", "/dev/sybase/master.dat"},
      {"type 22 skips its marker folder", 22, false, none, file,
       "/x/{20d03aa2-7726-42d8-8381-fdda7a8a1c47}/y", ""},
      {"greenplum keeps from db_dumps on", 29, false,
       [](FclRestoreUNIX& c) { c.setGreenplumRestoreOption(2); }, file, "/gp/seg1/db_dumps/d1",
       "/db_dumps/d1"},
      {"greenplum without db_dumps keeps the name", 29, false,
       [](FclRestoreUNIX& c) { c.setGreenplumRestoreOption(2); }, file, "/gp/seg1/x", "/gp/seg1/x"},
      {"cassandra maps node and table", 0, false,
       [](FclRestoreUNIX& c) {
         c.SetCassandraRestore(true);
         c.GetCassandraDataDirs()["n1"] = "/var/lib/c";
         c.GetCassandraMeta()["ks:tb"] = "ks/tb-123";
       },
       file, "/c/x/n1/ks/tb/f.db", "/var/lib/c/ks/tb-123/f.db"},
      {"cassandra skips a shallow directory", 0, false,
       [](FclRestoreUNIX& c) { c.SetCassandraRestore(true); }, dir, "/c/x/n1/ks", ""},
      {"cassandra staged commit log", 0, false,
       [](FclRestoreUNIX& c) {
         c.SetCassandraStagedRestore(true);
         c.GetCassandraStagingLocs()["n1"] = "/stage";
       },
       file, "/c/x/n1/#COMMITLOG#/log1", "/stage/#COMMITLOG#/log1"},
      {"cassandra staged data", 0, false,
       [](FclRestoreUNIX& c) {
         c.SetCassandraStagedRestore(true);
         c.GetCassandraStagingLocs()["n1"] = "/stage";
       },
       file, "/c/x/n1/ks/f", "/stage/c/x/n1/ks/f"},
      {"mongodb skips the replica set folder", 0, false,
       [](FclRestoreUNIX& c) { c.SetMongoDbRestore(true); }, dir, "/rs0", ""},
      {"mongodb drops the replica set", 0, false,
       [](FclRestoreUNIX& c) { c.SetMongoDbRestore(true); }, file, "/rs0/db/c", "/db/c"},
      {"mongodb log restore", 0, false,
       [](FclRestoreUNIX& c) {
         c.SetMongoDbRestore(true);
         c.SetMongoDbLogRestore("/logs");
       },
       file, "/rs0/oplog/o.bson", "/logs/local/o.bson"},
      {"splunk skips two levels", 0, false, [](FclRestoreUNIX& c) { c.SetSplunkRestore(true); },
       dir, "/a/b", ""},
      {"splunk drops two components", 0, false, [](FclRestoreUNIX& c) { c.SetSplunkRestore(true); },
       file, "/a/b/c/d", "/c/d"},
      {"file system skips a fake folder", 29, false, none, 0x4000, "/fake", ""},
      {"file system keeps a real folder", 29, false, none, 040755, "/real", "/real"},
      {"other application types keep every name", 33, false, none, file, "/data/base/1",
       "/data/base/1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A fresh companion for every row: the options of one row must not reach the next.
    delete session->m_internal;
    session->m_internal = new FclRestoreUNIX(session.get());
    row.setUp(*session->m_internal);
    session->m_initData->appType = row.appType;
    session->m_setParams->options = row.outOfPlace ? kOutOfPlace : 0;
    const unsigned long long filesBefore = session->m_stats->getNumFiles();
    EXPECT_EQ(row.out, nameFactorySaw(row.in, row.mode));
    // A skipped item has no result of its own.
    EXPECT_EQ(filesBefore + (row.out.empty() ? 0 : 1), session->m_stats->getNumFiles());
  }
}

// A copy of a stub whose paths cannot be translated (no stub support here) fails with one result,
// never silently.
TEST_F(ItemRulesTest, AStubCopyThatCannotBeMadeFailsOnce) {
  session->m_setParams->options = kIndexedResults;
  auto pre = [](uint32_t flags, const std::string& name) {
    return makeBuffer(PL_FS_PREHDR, kybackup::EncodePreHeader(flags, 0, name));
  };
  std::vector<MemBuffer> buffers;
  buffers.push_back(pre(0xC, "/src/stub"));
  for (MemBuffer& b : itemBuffers("/src/stub", "s")) buffers.push_back(std::move(b));
  buffers.push_back(pre(0x8, "/src/copy"));
  dispatchAll(std::move(buffers));
  EXPECT_EQ(1u, session->m_stats->getNumFilesSucceeded());
  EXPECT_EQ(1u, session->m_stats->getNumFilesFailed());
  EXPECT_EQ(2u, session->m_stats->getNumFiles());
}

// An iPhoto image named by a pre-header of the SmartContent layout is copied below the
// destination only: a name that climbs out with ".." fails as every such item path does, and
// one through a link that this restore made fails as well. Nothing outside changes.
TEST_F(ItemRulesTest, IphotoImagesStayBelowTheDestination) {
  const std::string prefix = "/{20d03aa2-7726-42d8-8381-fdda7a8a1c47}/SmartContent";
  const std::string dest = env.path("dest");
  const std::string outside = env.path("outside");
  env.writeFile(dest + "/u/Masters/img.jpg", "image");
  env.writeFile(outside + "/victim.jpg", "victim");
  // A link the restore made earlier in the stream, to the folder outside.
  ASSERT_EQ(KyRestoreFs::symlink(outside.c_str(), (dest + "/u/linked").c_str()), 0);
  factory->m_options = kOutOfPlace | kIndexedResults;
  factory->setDestDir(const_cast<char*>(dest.c_str()));
  session->m_setParams->options = kOutOfPlace | kIndexedResults;
  struct Row {
    const char* what;
    std::string name;  // the copy's pre-header name
    unsigned long code;
  };
  const std::vector<Row> rows = {
      {"a name that climbs out", prefix + "/u/%Photo%/../../outside/new/x.jpg", 0x1700002E},
      {"a name over the victim", prefix + "/u/%Photo%/../../outside/victim.jpg", 0x1700002E},
      {"a name through a link the restore made", prefix + "/u/%Photo%/linked/x.jpg", 0x1700003E},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    LogCapture::clear();
    const unsigned long long failed = session->m_stats->getNumFilesFailed();
    session->SetIphotoPreviousImagePath(dest + "/u/Masters/img.jpg");
    std::vector<MemBuffer> buffers;
    buffers.push_back(makeBuffer(
        PL_FS_PREHDR, kybackup::EncodePreHeader(0x4, 0, prefix + "/u/%Photo%/Masters/img.jpg")));
    buffers.push_back(makeBuffer(PL_FS_PREHDR, kybackup::EncodePreHeader(0x2, 0, row.name)));
    dispatchAll(std::move(buffers));
    EXPECT_EQ(failed + 1, session->m_stats->getNumFilesFailed());
    EXPECT_TRUE(LogCapture::contains("ErrCode=" + std::to_string(row.code)));
    EXPECT_EQ(KyTestEnv::folderNames(outside), std::vector<std::string>{"victim.jpg"});
    EXPECT_EQ(KyTestEnv::readFile(outside + "/victim.jpg"), "victim");
  }
}

// The current item and the progress go to the controller at item headers only with indexed
// results: the first report at once, later ones once the update interval has passed.
TEST_F(ItemRulesTest, ItemHeadersReportProgressOnlyWithIndexedResults) {
  ManualClock clock;
  ScopedKyClock useClock(&clock);
  session->m_restoreItem = new FSRRestoreItem();
  session->m_restoreItem->name = new char[1024];
  session->m_restoreItem->name[0] = '\0';
  session->m_initData->numFiles = 3;

  dispatchAll(itemBuffers("/src/a", "a"));
  dispatchAll(itemBuffers("/src/b", "b"));
  EXPECT_TRUE(sent<FSRRestoreItem>(FSR_MSG_RESTORE_ITEM).empty());
  EXPECT_TRUE(sent<FSRProgressReport_5_9>(FSR_MSG_PROGRESS_REPORT).empty());

  session->m_setParams->options = kIndexedResults;
  struct Step {
    long long advanceSeconds;
    const char* item;
    std::size_t reports;  // progress reports in all afterwards
  };
  const std::vector<Step> steps = {
      // The first header reports at once; neither its data nor its result report again.
      {0, "/src/c", 1},
      {10, "/src/d", 1},
      {290, "/src/e", 2},
      {299, "/src/f", 2},
  };
  for (const Step& step : steps) {
    clock.advance(step.advanceSeconds * 1000);
    dispatchAll(itemBuffers(step.item, "z"));
    EXPECT_EQ(step.reports, sent<FSRProgressReport_5_9>(FSR_MSG_PROGRESS_REPORT).size())
        << step.item;
  }
  std::vector<std::string> names;
  const auto items = sent<FSRRestoreItem>(FSR_MSG_RESTORE_ITEM, &names);
  EXPECT_EQ((std::vector<std::string>{"/src/c", "/src/e"}), names);
  const auto reports = sent<FSRProgressReport_5_9>(FSR_MSG_PROGRESS_REPORT);
  ASSERT_EQ(2u, reports.size());
  EXPECT_EQ(3u, reports[0].filesToRestore);
  EXPECT_EQ(2u, reports[0].filesSucceeded);
  EXPECT_EQ(0u, reports[1].filesToRestore);
  EXPECT_EQ(4u, reports[1].filesSucceeded);
}

}  // namespace
