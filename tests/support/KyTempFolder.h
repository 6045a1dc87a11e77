// A test with a private folder under /tmp: made before each test, removed with everything in it
// afterwards, so a test leaves nothing behind and never sees another test's files.
#ifndef KY_TESTS_SUPPORT_KYTEMPFOLDER_H
#define KY_TESTS_SUPPORT_KYTEMPFOLDER_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

class KyTempFolderTest : public ::testing::Test {
 protected:
  // `prefix` names the folder ("/tmp/<prefix>XXXXXX"), so a left-over one shows its test.
  explicit KyTempFolderTest(const char* prefix) : m_prefix(prefix) {}

  void SetUp() override {
    std::string tmpl = std::string("/tmp/") + m_prefix + "XXXXXX";
    ASSERT_NE(::mkdtemp(&tmpl[0]), nullptr);
    m_dir = tmpl;
  }
  void TearDown() override {
    const std::string cmd = "rm -rf '" + m_dir + "'";
    (void)std::system(cmd.c_str());
  }
  std::string path(const std::string& name) const { return m_dir + "/" + name; }

  std::string m_dir;  // the fixture folder

 private:
  const char* m_prefix;  // start of the folder's name
};

#endif  // KY_TESTS_SUPPORT_KYTEMPFOLDER_H
