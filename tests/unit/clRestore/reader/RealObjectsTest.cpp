// The reader's item handling with real regular-file objects writing to disk: a fault under one
// item fails that item with its code and the restore goes on with the next.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "FSRRecords.h"
#include "FsRestoreFile.h"
#include "FsRestoreUnixObjectsFactory.h"
#include "ReaderFixture.h"
#include "foundation/KyClock.h"
#include "fs/KyRestoreFs.h"

namespace {

constexpr unsigned long long kIndexedResults = 0x20;

// A Unix factory that restores every item as a regular file below `root`.
class FileFactory : public FsRestoreUnixObjectsFactory {
 public:
  FileFactory(FSRSrcPath* table, const std::string& root)
      : FsRestoreUnixObjectsFactory(nullptr, table, 1, const_cast<char*>(""), 0x4, nullptr),
        m_root(root) {}
  FsRestoreObject* createRestoreObject(QXFileHeader* hdr, unsigned long version) override {
    setErrCode(0);
    setVersion(version);
    m_fileName = m_root + hdr->h_filename;
    m_fileNameA = m_fileName;
    return new FsRestoreFile(hdr, this);
  }
  int initializeThread() override { return 1; }
  void terminateThread() override {}

 private:
  std::string m_root;  // where items land
};

class RealObjectsTest : public ReaderFixture {
 protected:
  void SetUp() override {
    ReaderFixture::SetUp();
    if (HasFatalFailure()) return;
    root = env.path("restored");
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    FSRSrcPath* table = static_cast<FSRSrcPath*>(std::calloc(1, sizeof(FSRSrcPath)));
    table[0].path = ::strdup("/src");
    delete session->m_factory;
    session->m_factory = new FileFactory(table, root);
    factory = nullptr;
    session->m_setParams->options |= kIndexedResults;
    session->m_rawResultsMode = 1;
    rawPath = env.path("raw-results.out");
    session->m_rawResultsFile = std::fopen(rawPath.c_str(), "w");
    ASSERT_NE(nullptr, session->m_rawResultsFile);
    KyFsFaults::Clear();
  }
  void TearDown() override {
    KyFsFaults::Clear();
    ReaderFixture::TearDown();
  }
  std::vector<std::string> rawLines() {
    std::fflush(session->m_rawResultsFile);
    return KyTestEnv::readLines(rawPath);
  }

  std::string root;     // the destination
  std::string rawPath;  // the raw results file
};

TEST_F(RealObjectsTest, AWriteErrorFailsItsItemAndTheRestoreGoesOn) {
  dispatchAll(itemBuffers("/src/before", "one"));
  KyFsFaults::Arm(KyFsOp::Write, 0, EIO);
  dispatchAll(itemBuffers("/src/broken", "two"));
  dispatchAll(itemBuffers("/src/after", "three"));

  EXPECT_EQ(KyTestEnv::readFile(root + "/src/before"), "one");
  EXPECT_EQ(KyTestEnv::readFile(root + "/src/after"), "three");
  EXPECT_EQ(1u, session->m_stats->getNumFilesFailed());
  EXPECT_EQ(2u, session->m_stats->getNumFilesSucceeded());
  const std::vector<std::string> lines = rawLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].find(root + "/src/broken"), 0u);
  // The session reports the item's write failure with its own status.
  EXPECT_NE(lines[1].find("Message 0x1700003E"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2].find(root + "/src/after  "), 0u) << lines[2];
}

TEST_F(RealObjectsTest, AFullDestinationEndsTheRestoreProcess) {
  for (int error : {ENOSPC, EDQUOT}) {
    SCOPED_TRACE(error);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child stands for the restore process; the disk-full pause passes at once.
      ManualClock clock;
      ScopedKyClock useClock(&clock);
      KyFsFaults::Arm(KyFsOp::Write, 0, error);
      dispatchAll(itemBuffers("/src/full" + std::to_string(error), "data"));
      ::_exit(99);  // the disk-full path never comes back
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
  }
}

}  // namespace
