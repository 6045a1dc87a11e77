// Mapped restores end to end: a job whose mapping file cannot be loaded fails before any item
// is placed, with the file named in its reason; with unmapped items to be restored the items go
// where the plain translation puts them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ArchiveWriter.h"
#include "KyRestoreHost.h"
#include "KyTestEnv.h"
#include "QXFileHeader.h"

namespace {

void writeOneFile(const std::string& dir, const std::string& path, const std::string& data) {
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  kybackup::ArchiveWriter writer(dir, kybackup::ArchiveWriterOptions());
  QXFileHeader h;
  h.h_version = 1;
  h.h_osType = 25;
  h.h_nlink = 1;
  h.h_mode = 0100644;
  h.h_size = data.size();
  h.h_mtime = h.h_ctime = h.h_atime = 1600000000;
  h.h_namelen = static_cast<uint32_t>(path.size() + 1);
  std::snprintf(h.h_filename, sizeof h.h_filename, "%s", path.c_str());
  writer.beginItem(path, 0100644, data.size(), 0, 1600000000, 1);
  writer.appendFileHeader(h);
  writer.appendData(data.data(), data.size());
  writer.appendEof();
  writer.endItem();
  writer.finish();
}

// The host's options for a restore of the test's archives folder into base/restored.
KyRestoreHostOptions hostOptions(const KyTestEnv& env, const std::string& base, int jobId) {
  KyRestoreHostOptions o;
  o.archives = env.path("archives");
  o.dest = base + "/restored";
  o.workDir = env.path("run");
  o.progress = 0;
  o.jobId = jobId;
  return o;
}

TEST(MappedRestoreTest, AMappingFileThatCannotBeLoadedFailsTheJob) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (the host restores as root)";
  struct Case {
    const char* what;
    std::string mapText;   // content of the mapping file; "-" none, "/" a folder in its place
    bool restoreUnmapped;  // task option: unmapped items are restored by the plain translation
    bool succeeds;
  };
  const std::vector<Case> cases = {
      {"missing", "-", false, false},
      {"a folder", "/", false, false},
      {"no valid line", "relative,\"/x\"\n\"/src\",\"r\"\n", false, false},
      {"missing, unmapped items restored", "-", true, true},
      // A byte range that is not digits is refused with the file, never read as another range.
      {"a negative range", "\"/src\",\"/r\"\n\"/src/file\",\"/r/file\",-5,3\n", false, false},
      {"a range that is not a number", "\"/src/file\",\"/r/file\",4x\n", false, false},
  };
  int job = 7400;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KyTestEnv env{0};
    char buffer[PATH_MAX];
    const std::string base = ::realpath(env.dir().c_str(), buffer) ? buffer : env.dir();
    writeOneFile(env.path("archives"), "/src/file", "data");
    const std::string map = base + "/map";
    if (c.mapText == "/") {
      ASSERT_EQ(::mkdir(map.c_str(), 0700), 0);
    } else if (c.mapText != "-") {
      env.writeFile(map, c.mapText);
    }
    KyRestoreHost host(hostOptions(env, base, ++job));
    host.onRequest = [&](KyRestoreRequest& request) {
      request.jobOptions.push_back({"T7.1", map});
      if (c.restoreUnmapped) request.jobOptions.push_back({"T7.2", "1"});
    };
    const KyRestoreHostResult result = host.run(nullptr, nullptr);
    struct stat st {};
    const bool restored = ::lstat((base + "/restored/src/file").c_str(), &st) == 0;
    if (c.succeeds) {
      EXPECT_EQ(result.exitStatus, 0) << result.failureReason;
      EXPECT_TRUE(restored);
    } else {
      EXPECT_EQ(result.exitStatus, 1);
      EXPECT_NE(result.failureReason.find("the mapping file '" + map + "' could not be loaded"),
                std::string::npos)
          << result.failureReason;
      EXPECT_FALSE(restored) << "an item was placed without its mapping";
      if (c.mapText.find("/r/file") != std::string::npos) {
        EXPECT_NE(result.failureReason.find("(the byte range '"), std::string::npos)
            << result.failureReason;
        EXPECT_NE(result.failureReason.find("' of the line for /src/file is not START or "
                                            "START,END in decimal digits)"),
                  std::string::npos)
            << result.failureReason;
      }
    }
  }
}

// A failed item of a mapped restore is named where its mapping sent it, on the terminal and in
// the results file, never below --dest: one kept at its destination, and one the archive never
// brought (it is cut short).
TEST(MappedRestoreTest, AFailedItemIsNamedWhereTheMappingSentIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (the host restores as root)";
  struct Case {
    const char* what;
    bool cutArchive;  // the archive file ends before the item
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"kept", false, "Skipped: the item on the destination is newer or must not be overwritten."},
      {"never brought", true, "Not restored:  The storage side could not read the item."},
  };
  int job = 7450;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KyTestEnv env{0};
    char buffer[PATH_MAX];
    const std::string base = ::realpath(env.dir().c_str(), buffer) ? buffer : env.dir();
    writeOneFile(env.path("archives"), "/src/file", "data");
    if (c.cutArchive) {
      ASSERT_EQ(::truncate(env.path("archives/1.kyarc").c_str(), 40), 0);
    }
    const std::string map = base + "/map";
    env.writeFile(map, "\"/src\",\"" + base + "/mapped\"\n");
    // A folder with an entry stands where the file goes: the item is kept there.
    if (!c.cutArchive) env.writeFile(base + "/mapped/file/inside", "kept");
    KyRestoreHost host(hostOptions(env, base, ++job));
    host.onRequest = [&](KyRestoreRequest& request) {
      request.jobOptions.push_back({"T7.1", map});
    };
    std::FILE* err = std::tmpfile();
    const KyRestoreHostResult result = host.run(nullptr, err);
    std::rewind(err);
    std::string text;
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, err)) > 0;) text.append(chunk, n);
    std::fclose(err);
    EXPECT_EQ(result.exitStatus, 1) << text;
    ASSERT_EQ(result.failedItems.size(), 1u) << text;
    EXPECT_EQ(result.failedItems[0].rfind(base + "/mapped/file: " + c.cause, 0), 0u) << text;
    EXPECT_EQ(text.find(base + "/restored/src/file"), std::string::npos) << text;
    bool named = false;
    for (const std::string& line :
         KyTestEnv::readLines(env.jobResultsDir() + "/0/" + std::to_string(job) + "/restore.out")) {
      named = named || line.rfind(base + "/mapped/file  ", 0) == 0;
    }
    EXPECT_TRUE(named);
    if (!c.cutArchive) {
      EXPECT_EQ(KyTestEnv::readFile(base + "/mapped/file/inside"), "kept");
    }
  }
}

}  // namespace
