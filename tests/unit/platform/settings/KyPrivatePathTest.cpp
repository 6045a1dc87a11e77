// The restore's own folders and files in shared places: a folder is used only when it is ours
// and nobody else may write to it, and a link planted at a file's place is never followed.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>

#include "KyTempFolder.h"
#include "KyTestEnv.h"
#include "settings/KYPI_PlatformBase.h"
#include "settings/KyPrivatePath.h"

namespace {

// Checks private folders and files on the real file system, with real modes, owners and links made
// in the fixture's folder. A table of folder states goes through kyMakePrivateDirectories first;
// the next test meets the same kind of refusal one level up, in getJobResultsDirectory and its
// error text. The last test turns to single files, opened by kyOpenPrivateFile and judged by
// kyIsTrustedMarkerFile. The chown calls hand files to user 4321, so the process needs the right
// to change owners.
class KyPrivatePathTest : public KyTempFolderTest {
 protected:
  KyPrivatePathTest() : KyTempFolderTest("kyprivate") {}
};

// Reads at most 256 bytes. A file that cannot be opened gives the empty text, so a comparison with
// "keep" also fails when the file is gone.
std::string contentOf(const std::string& path) {
  std::string out;
  if (std::FILE* f = std::fopen(path.c_str(), "r")) {
    char buffer[256];
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, f);
    out.assign(buffer, n);
    std::fclose(f);
  }
  return out;
}

}  // namespace

TEST_F(KyPrivatePathTest, AFolderIsUsedOnlyWhenItIsOursAndPrivate) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> prepare;  // what exists before
    bool accepted;
  };
  const Case cases[] = {
      {"made now, with its parents", [](const std::string&) {}, true},
      {"ours already", [](const std::string& d) { ASSERT_EQ(mkdir(d.c_str(), 0700), 0); }, true},
      {"writable by others",
       [](const std::string& d) {
         ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
         ASSERT_EQ(chmod(d.c_str(), 0777), 0);
       },
       false},
      {"another user's",
       [](const std::string& d) {
         ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
         ASSERT_EQ(chown(d.c_str(), 4321, 4321), 0);
       },
       false},
      {"a link to a folder",
       [this](const std::string& d) {
         // The target is our own 0700 folder, so the link itself is the reason for the refusal.
         ASSERT_EQ(mkdir(path("target").c_str(), 0700), 0);
         ASSERT_EQ(symlink(path("target").c_str(), d.c_str()), 0);
       },
       false},
      {"a parent others may change",
       [this](const std::string&) {
         ASSERT_EQ(mkdir(path("open").c_str(), 0700), 0);
         ASSERT_EQ(chmod(path("open").c_str(), 0777), 0);
       },
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter moves only in the second branch: the first five rows get case1 to case5, and the
    // last uses "open", which its own prepare step makes.
    const std::string parent = std::string(c.name) == "a parent others may change"
                                   ? path("open")
                                   : path("case" + std::to_string(++n));
    const std::string dir = parent + "/JobResults";
    if (parent != path("open")) {
      // Only the made-now case leaves the parent to the call.
      if (std::string(c.name) != "made now, with its parents") {
        ASSERT_EQ(mkdir(parent.c_str(), 0700), 0);
      }
    }
    c.prepare(dir);
    std::string why;
    EXPECT_EQ(kyMakePrivateDirectories(dir + "/", &why), c.accepted) << why;
    if (c.accepted) {
      struct stat st {};
      // lstat looks at the entry itself, so a link to a folder would not pass as a folder.
      ASSERT_EQ(lstat(dir.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 077, 0u);
    } else {
      EXPECT_FALSE(why.empty());
    }
  }
}

TEST_F(KyPrivatePathTest, TheJobResultsFolderIsRefusedWhenOthersMayWriteToIt) {
  KyTestEnv env;
  const std::string dir = path("JobResults");
  env.setSetting("Base", "dJOBRESULTSDIR", dir);
  // The test makes no folder itself; the chmod below relies on this call having created it.
  EXPECT_EQ(KYPI_Helvane::getJobResultsDirectory("client"), dir);
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  EXPECT_EQ(KYPI_Helvane::getJobResultsDirectory("client"), "");
  EXPECT_NE(KYPI_PlatformBase::getLastErrorText().find("may be written by others"),
            std::string::npos)
      << KYPI_PlatformBase::getLastErrorText();
}

TEST_F(KyPrivatePathTest, ALinkAtAFilesPlaceIsNeverWrittenThrough) {
  const std::string victim = path("victim");
  {
    std::FILE* f = std::fopen(victim.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("keep", f);
    std::fclose(f);
  }
  for (bool exclusive : {false, true}) {
    SCOPED_TRACE(exclusive ? "new file" : "rewritten file");
    const std::string planted = path(exclusive ? "marker" : "results");
    ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
    // Cleared so that a value left by an earlier call cannot satisfy the errno check.
    errno = 0;
    EXPECT_EQ(kyOpenPrivateFile(planted, exclusive, true), nullptr);
    // An exclusive open reports the link as an existing entry; a rewriting open reports the link
    // itself.
    EXPECT_EQ(errno, exclusive ? EEXIST : ELOOP);
    EXPECT_EQ(contentOf(victim), "keep");
  }
  // A new file is private to its maker.
  std::FILE* f = kyOpenPrivateFile(path("fresh"), true);
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  struct stat st {};
  ASSERT_EQ(stat(path("fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(kyIsTrustedMarkerFile(path("fresh")));
  // Only a marker of ours, a real file, counts.
  EXPECT_FALSE(kyIsTrustedMarkerFile(path("marker")));
  // Only the owner changes here, the mode stays 0600, so the second answer depends on ownership
  // alone.
  ASSERT_EQ(chown(path("fresh").c_str(), 4321, 4321), 0);
  EXPECT_FALSE(kyIsTrustedMarkerFile(path("fresh")));
}
