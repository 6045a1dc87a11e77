// The reader's item handling with real regular-file objects writing to disk: a fault under one
// item fails that item with its code and the restore goes on with the next.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "FSRRecords.h"
#include "FsRestoreFile.h"
#include "FsRestoreUnixObjectsFactory.h"
#include "ReaderFixture.h"
#include "fs/KyRestoreFs.h"

namespace {

constexpr unsigned long long kIndexedResults = 0x20;

// A regular file below a root folder: a new name (from an index header) lands below it too.
class RootedFile : public FsRestoreFile {
 public:
  RootedFile(QXFileHeader* hdr, FsRestoreUnixObjectsFactory* factory, std::string root)
      : FsRestoreFile(hdr, factory), m_root(std::move(root)) {}
  void resetFilePath(const std::string& path, QXFileHeader*, int) override {
    _filename = m_root + path;
    _realName = _filename;
  }

 private:
  std::string m_root;  // the destination folder
};

// A Unix factory that restores every item as a regular file below `root`.
class FileFactory : public FsRestoreUnixObjectsFactory {
 public:
  FileFactory(FSRSrcPath* table, const std::string& root)
      : FsRestoreUnixObjectsFactory(nullptr, table, 1, const_cast<char*>(""), 0x4, nullptr),
        m_root(root) {}
  FsRestoreObject* createRestoreObject(QXFileHeader* hdr, unsigned long version) override {
    beginItemResult();
    setVersion(version);
    m_fileName = m_root + hdr->h_filename;
    m_fileNameA = m_fileName;
    return new RootedFile(hdr, this, m_root);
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
  EXPECT_NE(lines[1].find("Failed to write data to the destination file."), std::string::npos)
      << lines[1];
  EXPECT_EQ(lines[2].find(root + "/src/after  "), 0u) << lines[2];
}

TEST_F(RealObjectsTest, HoleRecordsBecomeHolesOrZerosAsTheOptionsSay) {
  struct Row {
    const char* what;
    bool sparse;     // the sparse-restore option
    bool allocated;  // the hole's bytes take blocks on disk
  } rows[] = {{"sparse restore", true, false}, {"holes written flat", false, true}};
  const uint32_t hole = 1 << 20;
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.sparse) {
      session->m_setParams->options |= 0x2000000;
    } else {
      session->m_setParams->options &= ~0x2000000ULL;
    }
    session->m_minHoleSize = -1;
    const std::string name = "/src/sparse" + std::to_string(n++);
    const uint64_t size = 4 + hole + 2;
    MemBuffer itemHeader =
        makeBuffer(PL_FS_HDR, kybackup::EncodeFileHeader(fileHeader(name, size)));
    dispatch(itemHeader);
    MemBuffer head = makeBuffer(PL_DATA, std::string("abcd"));
    dispatch(head);
    const unsigned char length[4] = {
        static_cast<unsigned char>(hole >> 24), static_cast<unsigned char>(hole >> 16),
        static_cast<unsigned char>(hole >> 8), static_cast<unsigned char>(hole)};
    MemBuffer gap = makeBuffer(PL_HOLE, length, sizeof length);
    session->m_bufferLength = static_cast<std::size_t>(gap.length());
    session->OnBufferPlHole(gap.bytes.data());
    session->m_bufferLength = 0;
    MemBuffer tail = makeBuffer(PL_DATA, std::string("yz"));
    dispatch(tail);
    MemBuffer end = makeBuffer(PL_FS_EOF, nullptr, 0);
    dispatch(end);

    const std::string path = root + name;
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), size);
    const std::string content = KyTestEnv::readFile(path);
    EXPECT_EQ(content.substr(0, 4), "abcd");
    EXPECT_EQ(content.substr(content.size() - 2), "yz");
    EXPECT_EQ(content.find_first_not_of('\0', 4), content.size() - 2);
    const long long blocks = static_cast<long long>(st.st_blocks) * 512;
    if (row.allocated) {
      EXPECT_GE(blocks, static_cast<long long>(hole));
    } else {
      EXPECT_LT(blocks, static_cast<long long>(hole) / 2);
      const int fd = ::open(path.c_str(), O_RDONLY);
      EXPECT_LT(::lseek(fd, 0, SEEK_HOLE), static_cast<off_t>(size));
      ::close(fd);
    }
  }
  EXPECT_EQ(2u, session->m_stats->getNumFilesSucceeded());
}

// A path too long for the item's header arrives in an index header: the object is renamed to
// it, opened only then, and the file lands at the whole path, made one component at a time.
TEST_F(RealObjectsTest, A2000BytePathFromAnIndexHeaderIsRestoredWhole) {
  std::string longPath = "/src";
  while (longPath.size() < 2000) longPath += "/" + std::string(60, 'd');
  longPath += "/leaf.txt";

  QXFileHeader short_ = fileHeader("/src/short", 3);
  short_.h_flags = 0x20;  // the real name follows in an index header
  MemBuffer itemHeader = makeBuffer(PL_FS_HDR, kybackup::EncodeFileHeader(short_));
  dispatch(itemHeader);
  MemBuffer index = makeBuffer(
      PL_FS_INDEX_HDR, kybackup::EncodeIndexHeader({{kybackup::kIdxLongPath, longPath}}, 0));
  session->m_bufferLength = static_cast<std::size_t>(index.length());
  session->OnBufferPlFsIndexHdr(index.bytes.data(), index.length());
  session->m_bufferLength = 0;
  MemBuffer payload = makeBuffer(PL_DATA, std::string("xyz"));
  dispatch(payload);
  MemBuffer end = makeBuffer(PL_FS_EOF, nullptr, 0);
  dispatch(end);

  const std::string path = root + longPath;
  ASSERT_GT(path.size(), 2000u);
  struct stat st;
  ASSERT_EQ(KyRestoreFs::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 3);
  const int fd = KyRestoreFs::open(path.c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  char bytes[8] = {};
  EXPECT_EQ(::read(fd, bytes, sizeof bytes), 3);
  ::close(fd);
  EXPECT_STREQ(bytes, "xyz");
  EXPECT_EQ(1u, session->m_stats->getNumFilesSucceeded());
  EXPECT_EQ(0u, session->m_stats->getNumFilesFailed());
}

TEST_F(RealObjectsTest, AFullDestinationEndsTheJobWithTheItemFailed) {
  for (int error : {ENOSPC, EDQUOT}) {
    SCOPED_TRACE(error);
    const std::string name = "/src/full" + std::to_string(error);
    const uint64_t failedBefore = session->m_stats->getNumFilesFailed();
    KyFsFaults::Arm(KyFsOp::Write, 0, error);
    // The rest of the item (its end of file) still comes: it records nothing more.
    dispatchAll(itemBuffers(name, "data"));
    KyFsFaults::Clear();
    EXPECT_TRUE(session->destinationFull());
    EXPECT_EQ(session->m_jobFailed.load(), 1);
    EXPECT_EQ(session->destinationFullAt(), root + name);
    EXPECT_EQ(session->m_stats->getNumFilesFailed(), failedBefore + 1);
    EXPECT_EQ(session->m_stats->getNumFilesSucceeded(), 0u);
    struct stat st;
    EXPECT_NE(KyRestoreFs::lstat((root + name).c_str(), &st), 0) << "the partial file stays";
  }
}

}  // namespace
