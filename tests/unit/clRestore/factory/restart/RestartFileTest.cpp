// The restart file of a restartable restore on its own: where it lives, when the record is
// rewritten, how long names are stored and read back, and what a damaged or unusable file gives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FsRestoreRestart.h"
#include "FsRestoreStatistics.h"
#include "KyTestEnv.h"
#include "log/LogWriter.h"

namespace {

constexpr size_t kRecord = FsRestoreRestart::kRecordSize;

// A record as the file holds it.
std::string record(uint64_t number, const std::string& name, uint64_t reserved = 0) {
  std::string out(kRecord, '\0');
  std::memcpy(&out[0], &number, 8);
  std::memcpy(&out[8], name.data(), std::min<size_t>(name.size(), 1024));
  std::memcpy(&out[1032], &reserved, 8);
  return out;
}

uint64_t numberIn(const std::string& bytes) {
  uint64_t n = 0;
  if (bytes.size() >= 8) std::memcpy(&n, bytes.data(), 8);
  return n;
}

// Moves `files` items of `bytes` each into the statistics' totals.
void restoreItems(FsRestoreStatistics& stats, int files, unsigned long long bytes) {
  for (int i = 0; i < files; ++i) {
    stats.setCurrFileSize(bytes);
    stats.fileSucceeded();
  }
}

class RestartFileTest : public ::testing::Test {
 protected:
  void SetUp() override { LogCapture::clear(); }
  std::string restartPath(unsigned long long domain, long long job) const {
    return m_env.dir() + "/FileSystemAgent/RestoreRestart/" + std::to_string(domain) + "/" +
           std::to_string(job) + "/RestartInfo";
  }
  KyTestEnv m_env;  // agent directory <env>/FileSystemAgent
};

TEST_F(RestartFileTest, RecordIsRewrittenOncePerMebibyteAndKeptForTheNextRun) {
  FsRestoreStatistics stats(0);
  const std::string path = restartPath(2, 12345);
  {
    FsRestoreRestart restart;
    ASSERT_EQ(restart.init(2, 12345, &stats), 1);
    EXPECT_EQ(restart.getPath(), path);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    // A new, empty file: nothing recorded yet.
    EXPECT_EQ(restart.getRestartFileNum(), 0u);
    EXPECT_EQ(restart.getRestartFileName(), nullptr);

    // 1,048,575 bytes since the last write: nothing written. One more: the record is written.
    restoreItems(stats, 1, 0xFFFFF);
    EXPECT_EQ(restart.updateRestartInfo("/data/a"), 1);
    EXPECT_EQ(KyTestEnv::readFile(path).size(), 0u);
    restoreItems(stats, 1, 1);
    EXPECT_EQ(restart.updateRestartInfo("/data/b"), 1);
    EXPECT_EQ(KyTestEnv::readFile(path), record(2, "/data/b"));
    // The interval starts again from the bytes of that write.
    restoreItems(stats, 1, 0xFFFFF);
    EXPECT_EQ(restart.updateRestartInfo("/data/c"), 1);
    EXPECT_EQ(numberIn(KyTestEnv::readFile(path)), 2u);
    restoreItems(stats, 1, 2);
    EXPECT_EQ(restart.updateRestartInfo("/data/d"), 1);
    EXPECT_EQ(KyTestEnv::readFile(path), record(4, "/data/d"));
  }
  // The next run of the same job reads what the earlier one recorded, until it writes itself.
  FsRestoreStatistics fresh(0);
  FsRestoreRestart again;
  ASSERT_EQ(again.init(2, 12345, &fresh), 1);
  EXPECT_EQ(again.getRestartFileNum(), 4u);
  EXPECT_STREQ(again.getRestartFileName(), "/data/d");
}

TEST_F(RestartFileTest, LongNamesFillTheFieldWithoutTerminatorAndReadBackBounded) {
  struct Case {
    size_t length;  // name given
    size_t stored;  // bytes of it in the field
  };
  const std::vector<Case> cases = {{1023, 1023}, {1024, 1024}, {2000, 1024}};
  long long job = 700;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    ++job;
    std::string name(c.length, 'n');
    for (size_t i = 0; i < name.size(); i += 97) name[i] = static_cast<char>('a' + i % 26);
    FsRestoreStatistics stats(0);
    {
      FsRestoreRestart restart;
      ASSERT_EQ(restart.init(1, job, &stats), 1);
      restoreItems(stats, 3, 0x100000);
      ASSERT_EQ(restart.updateRestartInfo(name.c_str()), 1);
    }
    const std::string bytes = KyTestEnv::readFile(restartPath(1, job));
    ASSERT_EQ(bytes.size(), kRecord);
    EXPECT_EQ(bytes.substr(8, c.stored), name.substr(0, c.stored));
    // Padding after a shorter name; none at all for one that fills the field.
    EXPECT_EQ(bytes.substr(8 + c.stored, 1024 - c.stored), std::string(1024 - c.stored, '\0'));
    EXPECT_EQ(bytes.substr(1032), std::string(8, '\0'));

    // The reserved bytes of a file written by another run are not text: a name that fills its
    // field must stop at the field's end, not run into them.
    std::string withReserved = bytes;
    std::memset(&withReserved[1032], 'R', 8);
    m_env.writeFile(restartPath(1, job), withReserved);
    FsRestoreStatistics other(0);
    FsRestoreRestart reader;
    ASSERT_EQ(reader.init(1, job, &other), 1);
    EXPECT_EQ(reader.getRestartFileNum(), 3u);
    const char* read = reader.getRestartFileName();
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(std::string(read), name.substr(0, c.stored));
  }
}

TEST_F(RestartFileTest, DamagedFilesAreRefusedAndNeverTrusted) {
  struct Case {
    const char* name;
    std::string contents;
    const char* logged;
  };
  std::string holes = record(9, "/data/x");
  holes[8 + 20] = 'Z';  // text after the name's padding began
  const std::vector<Case> cases = {
      {"short file", record(9, "/data/x").substr(0, 500), "less than a record"},
      {"longer than a record", record(9, "/data/x") + "trailing",
       "damaged (longer than one record)"},
      {"bytes after the padding began", holes, "damaged (bytes after the name's end)"},
  };
  long long job = 900;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::clear();
    ++job;
    m_env.writeFile(restartPath(3, job), c.contents);
    FsRestoreStatistics stats(0);
    FsRestoreRestart restart;
    ASSERT_EQ(restart.init(3, job, &stats), 1);
    // Not trusted: the restore starts from the first file.
    EXPECT_EQ(restart.getRestartFileNum(), 0u);
    EXPECT_EQ(restart.getRestartFileName(), nullptr);
    EXPECT_TRUE(LogCapture::contains(c.logged)) << c.logged;

    // The first write replaces what was there with one sound record.
    restoreItems(stats, 2, 0x100000);
    ASSERT_EQ(restart.updateRestartInfo("/data/new"), 1);
    EXPECT_EQ(KyTestEnv::readFile(restartPath(3, job)), record(2, "/data/new"));
    EXPECT_EQ(restart.getRestartFileNum(), 2u);
    FsRestoreStatistics later(0);
    FsRestoreRestart next;
    ASSERT_EQ(next.init(3, job, &later), 1);
    EXPECT_EQ(next.getRestartFileNum(), 2u);
    EXPECT_STREQ(next.getRestartFileName(), "/data/new");
  }
}

TEST_F(RestartFileTest, InitFailuresAreReportedAndNothingIsWritten) {
  FsRestoreStatistics stats(0);
  // A link in place of the file is not followed.
  const std::string target = m_env.path("elsewhere");
  m_env.writeFile(target, "keep");
  const std::string path = restartPath(4, 1);
  m_env.writeFile(path, "");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  {
    FsRestoreRestart restart;
    EXPECT_EQ(restart.init(4, 1, &stats), 0);
    EXPECT_TRUE(LogCapture::contains("while creating [" + path + "]"));
    EXPECT_EQ(restart.getFailure(), "open(" + path + ") failed: " + std::strerror(ELOOP));
    EXPECT_EQ(restart.updateRestartInfo("x"), 1);  // below the interval: nothing to do
    restoreItems(stats, 1, 0x200000);
    EXPECT_EQ(restart.updateRestartInfo("x"), 0);
    EXPECT_EQ(restart.flush(), 0);
    EXPECT_EQ(restart.getRestartFileNum(), 0u);
  }
  EXPECT_EQ(KyTestEnv::readFile(target), "keep");

  // A client that is not a file-system agent has no agent directory.
  m_env.setSetting("FileSystemAgent", "bFileSystemAgent", "false");
  FsRestoreRestart notAgent;
  EXPECT_EQ(notAgent.init(4, 2, &stats), 0);
  EXPECT_TRUE(LogCapture::contains("when obtaining filesystem agent directory"));
}

// A restart file that someone else could have placed or could change is never trusted: a
// record planted by another user, claiming that 1000 items are done, would make the rerun leave
// them out. Each row plants that record in its own way; the session's restart step then fails,
// the rerun restores every item, and the planted file stays as it was.
TEST_F(RestartFileTest, ARestartFileOthersCouldHavePlacedIsNeverTrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files and folders other owners";
  const uid_t other = 4321;
  const std::string planted = record(1000, "/data/planted");
  struct Row {
    const char* what;
    long long job;
    // Plants the record for `job` (its path given) and answers the file that must not change.
    std::string (*plant)(KyTestEnv& e, const std::string& path, uid_t other,
                         const std::string& bytes);
    const char* cause;  // logged
  };
  const std::vector<Row> rows = {
      {"the job's folder belongs to another user", 1,
       [](KyTestEnv& e, const std::string& path, uid_t who, const std::string& bytes) {
         e.writeFile(path, bytes);
         EXPECT_EQ(::chown(path.c_str(), who, who), 0);
         const std::string folder = path.substr(0, path.rfind('/'));
         EXPECT_EQ(::chown(folder.c_str(), who, who), 0);
         return path;
       },
       "belongs to another user"},
      {"the file belongs to another user", 2,
       [](KyTestEnv& e, const std::string& path, uid_t who, const std::string& bytes) {
         e.writeFile(path, bytes);
         EXPECT_EQ(::chown(path.c_str(), who, who), 0);
         return path;
       },
       "belongs to another user"},
      {"the job's folder may be written by others", 3,
       [](KyTestEnv& e, const std::string& path, uid_t, const std::string& bytes) {
         e.writeFile(path, bytes);
         const std::string folder = path.substr(0, path.rfind('/'));
         EXPECT_EQ(::chmod(folder.c_str(), 0777), 0);
         return path;
       },
       "may be written by others"},
      {"the file is another name of a file outside", 4,
       [](KyTestEnv& e, const std::string& path, uid_t, const std::string& bytes) {
         std::string victim = e.path("victim");
         e.writeFile(victim, bytes);
         e.writeFile(path, "");
         EXPECT_EQ(::unlink(path.c_str()), 0);
         EXPECT_EQ(::link(victim.c_str(), path.c_str()), 0);
         return victim;
       },
       "has another name"},
      {"the job's folder is another user's link to their own folder", 5,
       [](KyTestEnv& e, const std::string& path, uid_t who, const std::string& bytes) {
         const std::string theirs = e.path("theirs");
         e.writeFile(theirs + "/RestartInfo", bytes);
         EXPECT_EQ(::chown(theirs.c_str(), who, who), 0);
         const std::string folder = path.substr(0, path.rfind('/'));
         e.writeFile(folder + "/x", "");
         EXPECT_EQ(::unlink((folder + "/x").c_str()), 0);
         EXPECT_EQ(::rmdir(folder.c_str()), 0);
         EXPECT_EQ(::symlink(theirs.c_str(), folder.c_str()), 0);
         EXPECT_EQ(::lchown(folder.c_str(), who, who), 0);
         return theirs + "/RestartInfo";
       },
       "a link is not followed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FsRestoreStatistics stats(0);
    const std::string victim = row.plant(m_env, restartPath(7, row.job), other, planted);
    {
      FsRestoreRestart restart;
      EXPECT_EQ(restart.init(7, row.job, &stats), 0);
      EXPECT_EQ(restart.getRestartFileNum(), 0u);
      restoreItems(stats, 1, 0x200000);
      EXPECT_EQ(restart.flush(), 0);
    }
    EXPECT_TRUE(LogCapture::contains(row.cause));
    EXPECT_EQ(KyTestEnv::readFile(victim), planted);
  }
}

TEST_F(RestartFileTest, FlushWritesTheLatestStateWhateverWasRestoredSinceTheLastWrite) {
  FsRestoreStatistics stats(0);
  FsRestoreRestart restart;
  ASSERT_EQ(restart.init(5, 1, &stats), 1);
  restoreItems(stats, 1, 0x100000);
  ASSERT_EQ(restart.updateRestartInfo("/d/1"), 1);
  restoreItems(stats, 2, 10);
  ASSERT_EQ(restart.updateRestartInfo("/d/3"), 1);  // below the interval: not written
  EXPECT_EQ(KyTestEnv::readFile(restart.getPath()), record(1, "/d/1"));
  ASSERT_EQ(restart.flush(), 1);
  EXPECT_EQ(KyTestEnv::readFile(restart.getPath()), record(3, "/d/3"));
}

}  // namespace
