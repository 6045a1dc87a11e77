// IBM i library-system path rules of the companion, through the session's exported forwarders.
#include <gtest/gtest.h>

#include <string>

#include "FclRestore.h"
#include "FclRestoreUNIX.h"
#include "KyTestEnv.h"

namespace {

class IbmiPathTest : public KyTestEnvTest {};

TEST_F(IbmiPathTest, LibraryPathsAndPoolPaths) {
  struct Case {
    const char* path;
    bool qsys;  // expected isValidQSYSPath
    bool iasp;  // expected isValidIASPPath
  };
  const Case cases[] = {
      {"/QSYS.LIB", true, false},
      {"/QSYS.LIB/", true, false},  // the trailing '/' is an empty object name
      {"/QSYS.LIB/MYLIB.LIB", true, false},
      {"/QSYS.LIB/MYLIB.LIB/MYFILE.FILE", true, false},
      {"/QSYS.LIB/MYLIB.LIB/MYFILE.FILE/MBR.MBR", true, false},
      {"/QSYS.LIB/MYLIB.LIB/MYFILE.FILE/MBR.MBR/X", false, false},  // below a member
      {"/IASP1/QSYS.LIB/MYLIB.LIB/MYFILE.FILE", true, true},
      {"/IASP1/QSYS.LIB", true, true},
      {"/QSYS.LIB/A.LIB/B.LIB", false, false},  // a library inside a library
      {"/QSYS.LIB/a.lib/b.Lib", false, false},  // suffixes ignore case
      {"/QSYS.LIB/QSYS.LIB", false, true},
      {"/QSYS.LIB/IASP1/QSYS.LIB", false, false},
      {"/QSYS.LIB/OBJ.FILE/MBR.MBR", true, false},
      {"/QSYS.LIB/OBJ.FILE/MBR.MBR/X", false, false},
      {"/qsys.lib/MYLIB.LIB", false, false},  // "QSYS.LIB" matches exactly
      {"QSYS.LIB/MYLIB.LIB", false, false},   // relative: element 0 is "QSYS.LIB"
      {"", false, false},
  };
  FclRestore session;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(session.isValidQSYSPath(c.path), c.qsys);
    EXPECT_EQ(session.isValidIASPPath(c.path), c.iasp);
  }
}

TEST_F(IbmiPathTest, StrippingLevelsKeepsTheLaterComponents) {
  struct Case {
    const char* path;
    int level;
    const char* expected;
  };
  const Case
      cases[] =
          {
              {"/a/b/c", 1, "b/c"},     {"/a/b/c", 0, "a/b/c"}, {"/a/b/c", 2, "c"},
              {"/a/b/c", 3, ""},        {"/a/b/c", 9, ""},      {"/a/b/c", -1, ""},
              {"/a//b///c/", 1, "b/c"},  // empty components from doubled '/' are dropped
          };
  FclRestore session;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " level " + std::to_string(c.level));
    EXPECT_EQ(session.stripPathLevlel(c.path, c.level), c.expected);
  }
}

TEST_F(IbmiPathTest, WithoutACompanionNothingIsALibraryPath) {
  FclRestore session;
  delete session.m_internal;
  session.m_internal = nullptr;
  EXPECT_FALSE(session.isValidQSYSPath("/QSYS.LIB"));
  EXPECT_FALSE(session.isValidIASPPath("/IASP1/QSYS.LIB"));
  EXPECT_EQ(session.stripPathLevlel("/a/b", 1), "");
}

}  // namespace
