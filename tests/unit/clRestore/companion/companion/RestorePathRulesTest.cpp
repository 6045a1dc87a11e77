// The companion's path rules: mapped and translated restore paths, reference-copy paths named
// by client GUID, iPhoto SmartContent paths and their free names, and the suffix, version and
// stat helpers the seek decision uses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "ClExceptError.h"
#include "FSRRecords.h"
#include "FclRestore.h"
#include "FclRestoreUNIX.h"
#include "FsRestoreObjectsFactory.h"
#include "KyTestEnv.h"
#include "foundation/CZuError.h"
#include "log/LogWriter.h"

namespace {

// A factory with a restore map and a translation that prefixes the path.
class PathFactory : public FsRestoreObjectsFactory {
 public:
  // The base gets a null pointer, 0 and an empty string; only the option bits vary, so each test
  // row steers the path choice through them and the public fields below.
  explicit PathFactory(unsigned long options)
      : FsRestoreObjectsFactory(nullptr, 0, const_cast<char*>(""), options) {}
  FsRestoreObject* createRestoreObject(QXFileHeader*, unsigned long) override { return nullptr; }
  int isReboot() const override { return 0; }
  bool isFileMappingEnabled() override { return mapping; }
  void convertWindowsPathToUnixPath(const char* path, std::string& out) override { out = path; }
  // The target comes first and the source second. A hit returns 1 even when the mapped path is
  // empty, and a miss returns 0 with the target untouched, which lets the caller report the two
  // cases with different codes.
  int getMappingPath(std::string& to, std::string& from) override {
    auto found = map.find(from);
    if (found == map.end()) return 0;
    to = found->second;
    return 1;
  }
  void translatePathname(std::string& to, const std::string& from, QXFileHeader*,
                         unsigned short mode) override {
    // The throw comes before the mode is stored, so a failed translation leaves lastMode at 0,
    // just as if no translation had been asked for.
    if (throwOnTranslate) throw ClExceptError(0x17000099);
    // One fixed path translates to nothing, to reach the empty-result error; any other gets a
    // prefix, so "/a/b" becomes "/dest/a/b".
    to = from == "/untranslatable" ? std::string() : "/dest" + from;
    lastMode = mode;
  }
  bool mapping = false;
  bool throwOnTranslate = false;
  std::map<std::string, std::string> map;
  unsigned short lastMode = 0;
};

using RestorePathRulesTest = KyTestEnvTest;

TEST_F(RestorePathRulesTest, TranslatePathMapsOrTranslatesByOptions) {
  struct Row {
    const char* what;
    unsigned long options;
    bool mapping;
    bool throwOnTranslate;
    const char* path;
    bool isDir;
    // Expected return value: 0 on success, otherwise an error code, and each row with an error
    // code also expects an empty output path.
    int code;
    const char* out;
    unsigned short mode;  // the translation type asked for (0: none)
  };
  const std::vector<Row> rows = {
      {"out of place, a file", 0x8, false, false, "/a/b", false, 0, "/dest/a/b", 0x8000},
      {"out of place, a folder", 0x8, false, false, "/a", true, 0, "/dest/a", 0x4000},
      {"0x200 keeps the path even with 0x8", 0x208, false, false, "/a/b", false, 0, "/a/b", 0},
      {"in place keeps the path", 0, false, false, "/a/b", false, 0, "/a/b", 0},
      {"an empty translation", 0x8, false, false, "/untranslatable", false, 0x1700002D, "", 0x8000},
      {"a translation that throws", 0x8, false, true, "/a", false, 0x1700002E, "", 0},
      {"mapped", 0x8, true, false, "/m/in", false, 0, "/mapped/out", 0},
      {"mapped to an empty path: no fallback", 0x8, true, false, "/m/empty", false, 0x1700005C, "",
       0},
      {"not in the map", 0x8, true, false, "/m/none", false, 0x1700005B, "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Session and factory are new for each row, so lastMode starts at 0. In the mapping rows a
    // mode of 0 therefore shows that no translation was tried after the map lookup, even though
    // option 0x8 is set.
    FclRestore session;
    PathFactory factory(row.options);
    factory.mapping = row.mapping;
    factory.throwOnTranslate = row.throwOnTranslate;
    factory.map["/m/in"] = "/mapped/out";
    factory.map["/m/empty"] = "";
    std::string out;
    EXPECT_EQ(session.m_internal->TranslatePath(&factory, row.path, row.isDir, out), row.code);
    EXPECT_EQ(out, row.out);
    EXPECT_EQ(factory.lastMode, row.mode);
  }
  FclRestore session;
  std::string out;
  // Without a factory the call fails with the same code as an empty translation.
  EXPECT_EQ(session.m_internal->TranslatePath(nullptr, "/a", false, out), 0x1700002D);
}

// A reference copy names its client by GUID; the path is rewritten to the client's short name,
// and a GUID that cannot be named is looked up only once.
TEST_F(RestorePathRulesTest, ReferenceCopyPathsNameTheClientByShortName) {
  env.setSetting("Client:refclient", "nClientId", "12");
  env.setSetting("Client:refclient", "sGUID", "0A1B");
  env.setSetting("Client:refclient", "sShortName", "cli");
  // This short name is longer than its two-character GUID, unlike "cli", which fits within the
  // four characters of "0A1B". It exercises the cut, "toolong" to "to".
  env.setSetting("Client:longname", "nClientId", "13");
  env.setSetting("Client:longname", "sGUID", "G2");
  env.setSetting("Client:longname", "sShortName", "toolong");
  FclRestore session;
  // The calls below share one companion because it remembers GUIDs that failed; a new session per
  // call would lose that memory.
  FclRestoreUNIX& c = *session.m_internal;
  std::string out;
  EXPECT_EQ(c.GetRefCopyPath("/0A1B/rest/file", out), 0);
  EXPECT_EQ(out, "/cli/rest/file");
  EXPECT_EQ(c.GetRefCopyPath("/0A1B", out), 0);
  EXPECT_EQ(out, "/cli");
  EXPECT_EQ(c.GetRefCopyPath("/G2/x", out), 0);
  EXPECT_EQ(out, "/to/x");  // cut to the GUID's length
  // A marker value shows that an empty path returns before the output is written, whereas an
  // unknown GUID hands the input path back.
  out = "unchanged";
  EXPECT_EQ(c.GetRefCopyPath("", out), -1);
  EXPECT_EQ(out, "unchanged");
  EXPECT_EQ(c.GetRefCopyPath("/FFFF/x", out), -2);
  EXPECT_EQ(out, "/FFFF/x");
  // The rest of the path differs but the GUID is the same, so -3 instead of -2 shows that the
  // failure is remembered per GUID. The single log line confirms it across both calls.
  EXPECT_EQ(c.GetRefCopyPath("/FFFF/y", out), -3);
  EXPECT_EQ(LogCapture::count("error [4097] mapping guid [FFFF]"), 1u);
}

// Whether the restore is one of a reference copy comes from the source client's catalogue entry;
// a source the catalogue does not know is an error that leaves the mode as it was.
TEST_F(RestorePathRulesTest, AReferenceCopyRestoreIsTheSourceClientsSetting) {
  env.setSetting("Client:refsource", "nClientId", "21");
  env.setSetting("Client:refsource", "bReferenceCopy", "1");
  env.setSetting("Client:plainsource", "nClientId", "22");
  env.setSetting("Client:plainsource", "bReferenceCopy", "0");
  struct Row {
    const char* source;
    int result;
    bool refCopy;
  };
  const std::vector<Row> rows = {
      {"refsource", 0, true}, {"plainsource", 0, false}, {"nosuchclient", -1, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.source);
    FclRestore session;
    FclRestoreUNIX& c = *session.m_internal;
    FSRInitData init;
    // The init data holds a pointer into this string, so the string has to stay alive and
    // unmodified until the check has run.
    std::string source = row.source;
    init.sourceMachine = &source[0];
    EXPECT_EQ(c.CheckIfRefCopyRestore(&init), row.result);
    EXPECT_EQ(c.IsRefCopyRestore(), row.refCopy);
  }
}

// A destination is on Gluster only below a Gluster mount: none of this machine's mounts is one,
// so no destination is, whatever mount holds it.
TEST_F(RestorePathRulesTest, ADestinationIsGlusterOnlyBelowAGlusterMount) {
  for (const std::string& dest : {env.dir(), std::string("/"), std::string("/proc/self")}) {
    SCOPED_TRACE(dest);
    FclRestore session;
    FclRestoreUNIX& c = *session.m_internal;
    c.CheckIfDestinationIsGluster(dest);
    EXPECT_FALSE(c.IsDestinationGluster());
  }
}

TEST_F(RestorePathRulesTest, IphotoSmartContentPaths) {
  const std::string prefix = "/{20d03aa2-7726-42d8-8381-fdda7a8a1c47}/SmartContent";
  struct Row {
    std::string path;
    bool result;
    const char* link;
    bool deep;
  };
  // The link is what remains after removing the prefix and the "%Photo%" component: "/u/%Photo%/a"
  // gives "/u/a". A component must stand before "%Photo%", so the third row is refused. One
  // component after it is not deep, three are.
  const std::vector<Row> rows = {
      {prefix + "/u/%Photo%/a/b/c", true, "/u/a/b/c", true},
      {prefix + "/u/%Photo%/a", true, "/u/a", false},
      {prefix + "/%Photo%/u", false, "", false},
      {"/elsewhere/u/%Photo%/a", false, "", false},
      {"", false, "", false},
  };
  FclRestore session;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    std::string link;
    bool deep = false;
    EXPECT_EQ(session.m_internal->IsIphotoSmartContent(row.path, link, deep), row.result);
    EXPECT_EQ(link, row.link);
    EXPECT_EQ(deep, row.deep);
  }
}

// An iPhoto image goes to the first free name below the destination.
TEST_F(RestorePathRulesTest, IphotoImagesGetAFreeName) {
  FclRestore session;
  const std::string dest = env.path("dest");
  std::string out;
  // Until a current link name is set the call must fail, so these checks come before the first
  // SetIphotoCurrentLinkName.
  EXPECT_TRUE(session.TranslateIphotoPath(out, "", dest).IsError());
  EXPECT_EQ(session.TranslateIphotoPath(out, "", dest).GetMessage(),
            "IphotoCurrentLinkName not set");
  session.m_internal->SetIphotoCurrentLinkName("/Masters/2014/img.jpg");
  ASSERT_FALSE(session.TranslateIphotoPath(out, "", dest).IsError());
  EXPECT_EQ(out, dest + "/Masters/2014/img.jpg");
  // With the plain name and " (1)" both taken on disk, the search moves on to " (2)", placing the
  // number before the extension.
  env.writeFile(dest + "/Masters/2014/img.jpg", "x");
  env.writeFile(dest + "/Masters/2014/img (1).jpg", "x");
  ASSERT_FALSE(session.TranslateIphotoPath(out, "", dest).IsError());
  EXPECT_EQ(out, dest + "/Masters/2014/img (2).jpg");
  // A name without an extension gets the number at its very end.
  session.m_internal->SetIphotoCurrentLinkName("/Masters/raw");
  env.writeFile(dest + "/Masters/raw", "x");
  ASSERT_FALSE(session.TranslateIphotoPath(out, "", dest).IsError());
  EXPECT_EQ(out, dest + "/Masters/raw (1)");
}

TEST_F(RestorePathRulesTest, SuffixVersionAndStatHelpers) {
  FclRestore session;
  std::string path = "/a/b";
  session.UpdatePathBasedOnFileVersion(7, path);  // no init data: application type 0
  EXPECT_EQ(path, "/a/b,7");
  session.m_initData = new FSRInitData();
  // For these application types the version is not added. The path is reset in each pass so that
  // one result cannot hide another.
  for (unsigned long type : {37ul, 62ul, 103ul, 128ul}) {
    session.m_initData->appType = type;
    path = "/a/b";
    session.UpdatePathBasedOnFileVersion(7, path);
    EXPECT_EQ(path, "/a/b");
  }
  // Type 33 is outside the four just tried, so this step is about the version: 0 adds no suffix.
  session.m_initData->appType = 33;
  path = "/a/b";
  session.UpdatePathBasedOnFileVersion(0, path);
  EXPECT_EQ(path, "/a/b");
  // An empty path stays empty and does not become ",7".
  path.clear();
  session.UpdatePathBasedOnFileVersion(7, path);
  EXPECT_EQ(path, "");

  path = "/a/b";
  session.UpdatePathBasedOnRestoreSuffix(path);
  EXPECT_EQ(path, "/a/b");
  // With neither field set the path was left alone; once both are set the extension is appended as
  // it stands, dot included.
  session.m_initData->tag = strdup("for clrestore file extension");
  session.m_initData->fileExtension = strdup(".old");
  session.UpdatePathBasedOnRestoreSuffix(path);
  EXPECT_EQ(path, "/a/b.old");

  struct stat st;
  EXPECT_EQ(session.GetStatResult(env.dir().c_str(), &st), 0);
  EXPECT_EQ(session.GetStatResult(nullptr, &st), -1);
  EXPECT_EQ(session.GetStatResult(env.path("missing").c_str(), &st), -1);
  // The same directory returned 0 above, so the Hadoop mode alone causes the -1. The flag stays
  // set on the session, which is why this check comes last.
  session.m_internal->SetHadoopRestore(true);
  EXPECT_EQ(session.GetStatResult(env.dir().c_str(), &st), -1);
}

}  // namespace
