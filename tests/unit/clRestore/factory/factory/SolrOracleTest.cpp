// Solr index restores (the placeholder step of the object choice and the Solr file object) with
// index services of the test, since none is installed here, and the Oracle file-name hook with
// the Oracle library absent.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <memory>
#include <string>
#include <vector>

#include "ClExceptError.h"
#include "FSRestoreSolrDBFile.h"
#include "FactoryTestSupport.h"
#include "FclRestore.h"
#include "FclRestoreUNIX.h"
#include "KyTestEnv.h"
#include "OracleRestoreHandler.h"
#include "appsvc/CSolrIndexApi.h"
#include "log/LogWriter.h"

using factorytest::TableOrder;
using factorytest::TempDir;

namespace {

// The header attributes used below are single bits above the low 32 (bit 40 and bit 45), so they
// need the ULL suffix and a 64-bit field. Narrowed to 32 bits, both would become 0 and the rows
// that depend on them would take the ordinary path.
constexpr unsigned long kFile = 0x81A4;
constexpr unsigned long long kTroubleshooting = 0x10000000000ULL;
constexpr unsigned long long kOracleElement = 0x200000000000ULL;

// How the index services of the tests answer.
struct IndexScript {
  std::string root;                  // resolved paths: root + the placeholder's text after its kind
  bool fail = false;                 // resolutions fail
  bool skip = false;                 // resolutions ask to skip the item
  bool failUpdate = false;           // the metadata update fails
  // Entries pile up until a test clears them, so a test that checks for exact contents or for
  // emptiness has to clear the list after earlier updates.
  std::vector<std::string> updates;  // metadata updates asked for: path and "in place" flag
};

// Resolves below `root` (in place: the script's root; out of place: the destination).
CZuError resolve(IndexScript& script, const std::string& placeholder, const std::string& root,
                 std::string& path, bool& skip) {
  // A failure returns before path and skip are touched, so the caller keeps whatever they held.
  if (script.fail) return CZuError(-5, KY_CODE_LOCATION, "no such placeholder");
  // The prefix takes offsets 0 to 7, so the search starts at the kind. For "/%SOLR%/1/core/x" it
  // finds the '/' at offset 9, and the path becomes root + "/core/x". A placeholder shorter than 8
  // characters, such as "/q", gives npos.
  const size_t kindEnd = placeholder.find('/', 8);  // after "/%SOLR%/"
  // The npos test is needed because substr(npos) would throw. Nothing is normalised here:
  // "/%SOLR%/1/../../etc/x" keeps its ".." parts, and the factory has to notice that the result
  // leaves the destination.
  path = root + (kindEnd == std::string::npos ? "" : placeholder.substr(kindEnd));
  // A skip is reported along with success and a filled path, so only this flag tells the caller to
  // leave the item out.
  skip = script.skip;
  return CZuError::Success();
}

// Stands in for the single-node index. It borrows the fixture's script by pointer and reads it at
// each call, so a test can change the answers after the factory has been made.
class TestSolrIndex : public CSolrIndexApi {
 public:
  explicit TestSolrIndex(IndexScript* script) : m_script(script) {}
  CZuError GetInPlaceRestorePath(const std::string& placeholder, std::string& path,
                                 bool& skip) override {
    return resolve(*m_script, placeholder, m_script->root, path, skip);
  }
  CZuError GetOutOfPlaceRestorePath(const std::string& placeholder, const std::string& destination,
                                    std::string& path, bool& skip) override {
    return resolve(*m_script, placeholder, destination, path, skip);
  }
  CZuError UpdateMetadataFromFile(const std::string& path, bool inPlace) override {
    // The request is recorded before the scripted failure is checked, so a refused update still
    // shows up in the list.
    m_script->updates.push_back(path + (inPlace ? " in place" : " out of place"));
    if (m_script->failUpdate) return CZuError(-5, KY_CODE_LOCATION, "index refused");
    return CZuError::Success();
  }

 private:
  IndexScript* m_script;
};

// Derives from IDBBackup directly and not from CSolrIndexApi, so it offers no metadata update.
// MetadataNeedsTheSingleNodeIndex relies on that difference.
class TestSolrCloud : public IDBBackup {
 public:
  explicit TestSolrCloud(IndexScript* script) : m_script(script) {}
  std::string kind() const override { return "SolrCloud"; }
  CZuError GetInPlaceRestorePath(const std::string& placeholder, std::string& path,
                                 bool& skip) override {
    return resolve(*m_script, placeholder, m_script->root, path, skip);
  }
  CZuError GetOutOfPlaceRestorePath(const std::string& placeholder, const std::string& destination,
                                    std::string& path, bool& skip) override {
    return resolve(*m_script, placeholder, destination, path, skip);
  }

 private:
  IndexScript* m_script;
};

// Lets a test mark the object as skipped, as its overwrite decision would.
class SkippedSolrFile : public FSRestoreSolrDBFile {
 public:
  using FSRestoreSolrDBFile::FSRestoreSolrDBFile;
  // Sets the inherited flag directly, so the early exit of closeObject can be tested without
  // staging a real overwrite conflict.
  void markSkipped() { _dontRestore = 1; }
};

// Holds what a factory borrows: the session and, through its index object, the script. Tests keep
// their factories as locals, which are destroyed before these members.
class SolrOracleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::clear();
    // This only names the directory. Tests that put files below it must create it first.
    m_script.root = m_tmp.path() + "/index";
  }

  // A factory of a Solr restore (database or cloud) of the session, or without a session.
  std::unique_ptr<FsRestoreUnixObjectsFactory> makeFactory(bool withSession, bool cloud,
                                                           unsigned long options,
                                                           const std::string& dest) {
    // With withSession false, m_session is left as it is, so the factory gets a null session only
    // if no earlier call in the same test made one. The sessionless rows of PlaceholderStep
    // therefore have to come first. With true, the former session is destroyed, so a factory made
    // from it must no longer be in use.
    if (withSession) {
      m_session = std::make_unique<FclRestore>();
      if (cloud) {
        m_session->m_internal->SetSolrCloudRestore(true);
        m_session->SetSolrIndexDB(boost::shared_ptr<IDBBackup>(new TestSolrCloud(&m_script)));
      } else {
        m_session->m_internal->SetSolrDBRestore(true);
        m_session->SetSolrIndexDB(boost::shared_ptr<IDBBackup>(new TestSolrIndex(&m_script)));
      }
    }
    FSRSrcPath* table = factorytest::makeTable({{"/", 0}}, TableOrder::kAsGiven);
    // The constructor is given a pointer into a local, writable copy. For an empty dest,
    // &destCopy[0] still points at the terminating null, so the factory sees an empty C string and
    // not a null pointer.
    std::string destCopy = dest;
    return std::make_unique<FsRestoreUnixObjectsFactory>(nullptr, table, 1, &destCopy[0], options,
                                                         m_session.get());
  }

  TempDir m_tmp;
  KyTestEnv m_env;
  // Declared before m_session and so destroyed after it: the index object held by the session
  // points into this script.
  IndexScript m_script;
  std::unique_ptr<FclRestore> m_session;
};

// One row of PlaceholderStep. The script flags and header fields are inputs, the rest is the
// outcome. A nonzero thrown takes precedence: expected, error and logged are then not looked at.
struct SolrCase {
  const char* name;
  bool withSession;
  bool cloud;
  // The rows use 0x8 for out of place and 0 for in place.
  unsigned long options;
  const char* placeholder;
  unsigned long long attributes;
  bool resolveFails;
  bool skip;
  std::string expected;  // file name after the step ("" with an error or a throw)
  int thrown;            // ClExceptError id, 0 for none
  bool error;            // the step answers an error
  const char* logged;    // a text the log must hold, or null
};

// Some rows show rules the script does not cause. "C:\logs\a.txt" fails to resolve, loses its
// "C:\" and lands in Troubleshooting with its later backslash kept; "C:\../../etc/x" would climb
// from there out of dest and is refused. The cloud row "/%SOLR%/1s/x" is skipped although the
// script's skip flag is false, so that decision comes from the placeholder's own text.
TEST_F(SolrOracleTest, PlaceholderStep) {
  const std::string dest = m_tmp.path() + "/dest";
  const std::string root = m_script.root;
  const std::vector<SolrCase> cases = {
      {"no session", false, false, 0x8, "/%SOLR%/1/a", 0, false, false, "", 0, true, nullptr},
      {"no session in place", false, false, 0, "/%SOLR%/1/a", 0, false, false, "", 0, true,
       nullptr},
      {"out of place, cloud: names of the ordinary preparation", true, true, 0x8, "/%SOLR%/1/a", 0,
       false, false, dest + "/a", 0, false, nullptr},
      {"out of place, resolved", true, false, 0x8, "/%SOLR%/1/core/x", 0, false, false,
       dest + "/core/x", 0, false, nullptr},
      {"out of place, resolved outside the destination", true, false, 0x8, "/%SOLR%/1/../../etc/x",
       0, false, false, "", 0x1700002E, false, nullptr},
      {"out of place, drive path goes to Troubleshooting", true, false, 0x8, "C:\\logs\\a.txt", 0,
       true, false, dest + "/Troubleshooting/logs\\a.txt", 0, false, nullptr},
      {"out of place, drive path that climbs out", true, false, 0x8, "C:\\../../etc/x", 0, true,
       false, "", 0x1700002E, false, nullptr},
      {"out of place, unresolvable", true, false, 0x8, "/q", 0, true, false, "", 0, true, nullptr},
      {"out of place, skipped", true, false, 0x8, "/%SOLR%/1/dest/x", 0, false, true, "",
       0x1700005B, false, nullptr},
      {"in place, resolved", true, false, 0, "/%SOLR%/1/core/x", 0, false, false, root + "/core/x",
       0, false, "Actual Solr path"},
      {"in place, troubleshooting content keeps its own name", true, false, 0, "/logs/t.txt",
       kTroubleshooting, true, false, "/logs/t.txt", 0, false, "is a troubleshooting content"},
      {"in place, unresolvable", true, false, 0, "/q", 0, true, false, "", 0, true,
       "Failed to parse the dummy path [/q]"},
      {"in place, skipped", true, false, 0, "/%SOLR%/1/x", 0, false, true, "", 0x1700005B, false,
       nullptr},
      {"in place cloud, placeholder the cloud cannot parse", true, true, 0, "/other/1/x", 0, false,
       false, "", 0, true, "Failed to parse the dummy path [/other/1/x]"},
      {"in place cloud, detail asks to skip", true, true, 0, "/%SOLR%/1s/x", 0, false, false, "",
       0x1700005B, false, nullptr},
      {"in place cloud", true, true, 0, "/%SOLR%/4/x", 0, false, false, root + "/x", 0, false,
       nullptr},
  };
  for (const SolrCase& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::clear();
    // Both flags are set anew for every row, so no answer carries over from the row before.
    m_script.fail = c.resolveFails;
    m_script.skip = c.skip;
    auto factory = makeFactory(c.withSession, c.cloud, c.options, dest);
    QXFileHeader header = factorytest::makeHeader(c.placeholder, kFile, 0);
    header.h_attributes = c.attributes;
    // The ordinary preparation first, as the object choice does.
    try {
      // An exception from this step is dropped because the row judges only
      // processSolrDBFileHeader. The call still matters: the out-of-place cloud row expects the
      // names prepared here to stand.
      factory->preapreFileName(header.h_filename, factory->m_fileName, factory->m_fileNameA,
                               &header);
    } catch (const ClExceptError&) {
    }
    if (c.thrown != 0) {
      try {
        factory->processSolrDBFileHeader(header);
        // Without this, a step that returned normally would pass a row that expects an exception.
        ADD_FAILURE() << "no exception";
      } catch (const ClExceptError& e) {
        EXPECT_EQ(e.getErrCode(), c.thrown);
      }
      continue;
    }
    CZuError result;
    try {
      result = factory->processSolrDBFileHeader(header);
    } catch (const ClExceptError& e) {
      // An unexpected exception fails this row only, and the loop goes on with the others.
      ADD_FAILURE() << "thrown " << std::hex << e.getErrCode();
      continue;
    }
    EXPECT_EQ(result.IsError(), c.error) << result.AsString().c_str();
    // The names are compared only after success, and the two forms must agree.
    if (!c.error) {
      EXPECT_EQ(factory->getFilename(), c.expected);
      EXPECT_EQ(factory->getFilenameA(), c.expected);
    }
    if (c.logged != nullptr) {
      EXPECT_TRUE(LogCapture::contains(c.logged)) << c.logged;
    }
  }
}

TEST_F(SolrOracleTest, ACloudConfigurationFileIsNotOverwrittenByAnOlderOne) {
  auto factory = makeFactory(true, true, 0x4, "");
  ASSERT_EQ(::mkdir(m_script.root.c_str(), 0700), 0);
  const std::string existing = m_script.root + "/conf";
  m_env.writeFile(existing, "newer");
  struct utimbuf times = {2000000, 2000000};
  // Set after the write, since writing stamps the file with the current time. The existing file is
  // then at 2000000, between the two backup times tried below: 1000000 is refused, 3000000 is
  // accepted.
  ASSERT_EQ(::utime(existing.c_str(), &times), 0);
  QXFileHeader header = factorytest::makeHeader("/%SOLR%/4/conf", kFile, 0);
  header.h_mtime = 0xFFFFFFFF00000000ULL | 1000000;  // only the low 32 bits count
  try {
    factory->processSolrDBFileHeader(header);
    ADD_FAILURE() << "no exception";
  } catch (const ClExceptError& e) {
    EXPECT_EQ(e.getErrCode(), 0x17000040);
  }
  EXPECT_TRUE(LogCapture::contains("Newer version exists for Solr file " + existing));
  // The backed-up file is newer, or another kind: restored.
  header.h_mtime = 3000000;
  EXPECT_FALSE(factory->processSolrDBFileHeader(header).IsError());
  // Kind 2 resolves to the same existing file, root + "/conf", so only the kind differs from the
  // refused case.
  header = factorytest::makeHeader("/%SOLR%/2/conf", kFile, 0);
  EXPECT_FALSE(factory->processSolrDBFileHeader(header).IsError());
}

TEST_F(SolrOracleTest, ObjectChoiceAndTheMetadataUpdate) {
  ASSERT_EQ(::mkdir(m_script.root.c_str(), 0700), 0);
  auto factory = makeFactory(true, false, 0, "");
  QXFileHeader header = factorytest::makeHeader("/%SOLR%/3/core/meta", kFile, 0);
  std::unique_ptr<FsRestoreObject> object(factory->createRestoreObject(&header, 0));
  // This is a borrowed view; object keeps the ownership.
  auto* solrFile = dynamic_cast<FSRestoreSolrDBFile*>(object.get());
  ASSERT_NE(solrFile, nullptr);
  const std::string restored = m_script.root + "/core/meta";
  EXPECT_EQ(factory->getFilenameA(), restored);

  // A metadata file restored in place: the index takes it, then it is removed.
  m_env.writeFile(restored, "metadata");
  EXPECT_FALSE(solrFile->CheckAndUpdateMetadata().IsError());
  // Comparing the whole list also proves that the index was asked exactly once.
  EXPECT_EQ(m_script.updates, std::vector<std::string>{restored + " in place"});
  struct stat st {};
  EXPECT_NE(::stat(restored.c_str(), &st), 0);

  // A failed update is the object's failure.
  m_script.failUpdate = true;
  // The file is already gone by now, but the test index never looks at it, so the error comes from
  // the script.
  EXPECT_TRUE(solrFile->CheckAndUpdateMetadata().IsError());

  // Other kinds take no update.
  m_script.updates.clear();
  // failUpdate is still true here, so an update wrongly asked for kind 1 would show both as an
  // error and as an entry in the list.
  QXFileHeader plain = factorytest::makeHeader("/%SOLR%/1/core/data", kFile, 0);
  std::unique_ptr<FsRestoreObject> other(factory->createRestoreObject(&plain, 0));
  auto* plainFile = dynamic_cast<FSRestoreSolrDBFile*>(other.get());
  ASSERT_NE(plainFile, nullptr);
  EXPECT_FALSE(plainFile->CheckAndUpdateMetadata().IsError());
  EXPECT_TRUE(m_script.updates.empty());

  // A failed placeholder step gives no object and no error code.
  m_script.fail = true;
  QXFileHeader bad = factorytest::makeHeader("/q", kFile, 0);
  EXPECT_EQ(factory->createRestoreObject(&bad, 0), nullptr);
  // The caller cannot learn of this failure from the code; it has the null object and the log
  // line.
  EXPECT_EQ(factory->getErrCode(), 0u);
  EXPECT_TRUE(LogCapture::contains(" processSolrDBFileHeader Failed. Error : "));

  // An object that decided to skip its item closes at once.
  m_script.fail = false;
  QXFileHeader skipped = factorytest::makeHeader("/%SOLR%/3/core/meta2", kFile, 0);
  // Run for its effect on the factory, which takes the file name of this item. The probe below is
  // then built directly on that factory.
  std::unique_ptr<FsRestoreObject> prepared(factory->createRestoreObject(&skipped, 0));
  SkippedSolrFile probe(&skipped, factory.get());
  probe.markSkipped();
  // The item is of kind 3 and updates still fail, so an attempted update would have turned this
  // answer into 0 and left an entry.
  EXPECT_EQ(probe.closeObject(), 1);
  EXPECT_TRUE(m_script.updates.empty());
}

// Runs the whole life of an object, open, write and close, where the update is triggered by
// closeObject and not called by the test.
TEST_F(SolrOracleTest, AMetadataFileIsWrittenThenTakenByTheIndexAndRemoved) {
  ASSERT_EQ(::mkdir(m_script.root.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((m_script.root + "/core").c_str(), 0700), 0);
  struct Case {
    const char* name;
    bool failUpdate;
    int closed;        // closeObject's answer
    bool fileRemains;  // the restored file is still there afterwards
  };
  const Case cases[] = {
      {"taken and removed", false, 1, false},
      {"refused by the index", true, 0, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_script.failUpdate = c.failUpdate;
    m_script.updates.clear();
    auto factory = makeFactory(true, false, 0, "");
    // Each case gets its own name, meta1 then meta2, so a file left by one case cannot affect the
    // check of another.
    const std::string name = "meta" + std::to_string(++n);
    QXFileHeader header = factorytest::makeHeader("/%SOLR%/3/core/" + name, kFile, 0);
    // Matches the 8 bytes written below; the array holds a ninth, the terminating null, which is
    // not passed on.
    header.h_size = 8;
    // Declared after the header and the factory, so it is destroyed before both.
    std::unique_ptr<FsRestoreObject> object(factory->createRestoreObject(&header, 0));
    ASSERT_NE(object, nullptr);
    ASSERT_EQ(object->openObject(), 1);
    char data[] = "metadata";
    ASSERT_EQ(object->writeData(data, 8), 1);
    EXPECT_EQ(object->closeObject(), c.closed);
    const std::string restored = m_script.root + "/core/" + name;
    // Expected in both cases, because the test index records a request even when it refuses it.
    EXPECT_EQ(m_script.updates, std::vector<std::string>{restored + " in place"});
    struct stat st {};
    // A refused file stays on disk; removal follows only a successful update.
    EXPECT_EQ(::stat(restored.c_str(), &st) == 0, c.fileRemains);
  }
}

TEST_F(SolrOracleTest, MetadataNeedsTheSingleNodeIndex) {
  // A database restore whose index object is not the single-node one.
  auto factory = makeFactory(true, true, 0, "");
  // The flags are switched after makeFactory has installed the cloud index, which gives a session
  // that claims a database restore but holds an index object without the update call.
  m_session->m_internal->SetSolrCloudRestore(false);
  m_session->m_internal->SetSolrDBRestore(true);
  QXFileHeader header = factorytest::makeHeader("/%SOLR%/3/m", kFile, 0);
  std::unique_ptr<FsRestoreObject> prepared(factory->createRestoreObject(&header, 0));
  FSRestoreSolrDBFile file(&header, factory.get());
  EXPECT_TRUE(file.CheckAndUpdateMetadata().IsError());
  // Troubleshooting content that is no placeholder needs no update.
  QXFileHeader logs = factorytest::makeHeader("/var/log/solr.log", kFile, 0);
  // With the same unsuitable index object still in place, success shows that the index is not
  // needed for this item.
  logs.h_attributes = kTroubleshooting;
  FSRestoreSolrDBFile logFile(&logs, factory.get());
  EXPECT_FALSE(logFile.CheckAndUpdateMetadata().IsError());
}

TEST_F(SolrOracleTest, OracleElementsTakeTheirActualFileName) {
  auto factory = makeFactory(false, false, 0, "");
  QXFileHeader element = factorytest::makeHeader("/ora/backup/piece1", kFile, 0);
  element.h_attributes = kOracleElement;
  // The Oracle library does not know the name: the item gets an empty name and no destination.
  try {
    // The header is changed in place: the hook overwrites h_filename before the exception leaves,
    // which is why the name can be checked afterwards.
    factory->createRestoreObject(&element, 0);
    ADD_FAILURE() << "no exception";
  } catch (const ClExceptError& e) {
    EXPECT_EQ(e.getErrCode(), 0x1700002E);
  }
  EXPECT_STREQ(element.h_filename, "");
  // The handler outlives the exception and stays with the factory until another item replaces or
  // drops it.
  EXPECT_NE(factory->m_dataHandler, nullptr);
  EXPECT_TRUE(LogCapture::contains("Creating OracleRestoreHandler object"));
  // The next plain item drops the handler.
  QXFileHeader plain = factorytest::makeHeader("/a", kFile, 0);
  try {
    // Only the effect on the handler matters here, so a returned object is deleted at once and an
    // exception is ignored.
    delete factory->createRestoreObject(&plain, 0);
  } catch (const ClExceptError&) {
  }
  EXPECT_EQ(factory->m_dataHandler, nullptr);
  // With no handler set, finalizeFile hands back the flag it was given.
  EXPECT_FALSE(factory->finalizeFile(false));
  EXPECT_TRUE(factory->finalizeFile(true));

  OracleRestoreHandler handler(nullptr);
  long long length = 4096;
  int handle = 3;
  void* buffer = nullptr;
  long long& answer = handler.writeToDataHandler(handle, &buffer, length);
  // Comparing addresses shows that the handler returns a reference to the caller's own length, not
  // to a copy, so the caller's variable must outlive the use of the answer.
  EXPECT_EQ(&answer, &length);
  EXPECT_EQ(answer, 4096);
  EXPECT_EQ(handler.finalizeData(handle, &buffer, length), 0);
  EXPECT_TRUE(handler.finalize(true));
  EXPECT_FALSE(handler.finalize(false));
  EXPECT_EQ(handler.getType(), 2);
  EXPECT_FALSE(handler.fromString(element));
  EXPECT_EQ(handler.getActualFileName(), "");
}

}  // namespace
