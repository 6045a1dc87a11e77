/*
 * Builds metadata blocks in memory, loads them into an ACL helper and checks what the helper then
 * puts on real files in a temporary folder. A block must be loaded first; the helper then says
 * whether it has to be applied after the file data, and the setters act on what was last loaded.
 * ACL entries are expected after the data and user attributes before it. Parsing failures and
 * failures to apply are both read back through the helper's last errno and message.
 */
#include <acl/libacl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "KyTempFolder.h"
#include "fs/KyACL.h"

namespace {

// Most significant byte first, whatever the host order: 1 becomes 00 00 00 01.
void putU32(std::string& out, uint32_t v) {
  const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  out.append(b, 4);
}

// A metadata block as the backup side writes it (after the 16-byte prefix).
std::string block(const std::vector<std::tuple<uint32_t, std::string, std::string>>& entries) {
  // Layout: signature, version 1, then per entry its kind, name length, name, value length and
  // value. Lengths are in bytes with no terminator, so names may be empty and values may hold
  // NULs.
  std::string out = "KYOH";
  putU32(out, 1);
  for (const auto& e : entries) {
    putU32(out, std::get<0>(e));
    putU32(out, static_cast<uint32_t>(std::get<1>(e).size()));
    out += std::get<1>(e);
    putU32(out, static_cast<uint32_t>(std::get<2>(e).size()));
    out += std::get<2>(e);
  }
  return out;
}

// The named user is what makes this ACL extended, and a named entry requires a mask. A numeric id
// needs no such account on the test machine.
const char kExtended[] = "user::rw-\nuser:1234:r--\ngroup::r--\nmask::r--\nother::---\n";

// Gives an empty string when the ACL cannot be read, so a search for an entry then finds nothing.
std::string aclText(const std::string& path) {
  acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (!acl) return "";
  // Numeric ids keep the text as "user:1234" even where that uid has a name.
  char* text = acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
  std::string out = text ? text : "";
  acl_free(text);
  acl_free(acl);
  return out;
}

class KyACLFixture : public KyTempFolderTest {
 protected:
  KyACLFixture() : KyTempFolderTest("kyacl") {}
  void SetUp() override {
    KyTempFolderTest::SetUp();
    // A fatal failure in the base SetUp only returns from that call, so it has to be checked here
    // before going on.
    if (HasFatalFailure()) return;
    m_helper.reset(KyACL::Helper::getInstance(19));
  }
  std::unique_ptr<KyACL::Helper> m_helper;  // helper under test
};

}  // namespace

TEST_F(KyACLFixture, MalformedBlocksAreRefusedWithoutReadingPastThem) {
  // 76 bytes: 8 of header, 12 for kind and two lengths, 56 of ACL text. Cut to 75, the value is
  // one byte short of its stated length; cut to 13, only 5 bytes of the entry remain; cut to 6,
  // even the header is incomplete.
  const std::string good = block({{1, "", kExtended}});
  struct Row {
    std::string data;
    const char* why;
  } rows[] = {
      {"KYOX" + good.substr(4), "no KYOH signature"},
      {good.substr(0, 6), "no KYOH signature"},
      {good.substr(0, good.size() - 1), "value past the end"},
      {good.substr(0, 13), "truncated entry"},
      {block({{3, "", "v"}}), "attribute without a usable name"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(m_helper->fromNetworkBuffer(row.data.data(), static_cast<int>(row.data.size()), 0),
              -1);
    EXPECT_EQ(m_helper->getLastErrno(), EINVAL);
    EXPECT_EQ(std::string(m_helper->getLastError()), std::string("metadata block: ") + row.why);
  }
  std::string v2 = good;
  // Byte 7 is the low byte of the version, so the block now claims version 2.
  v2[7] = 2;
  EXPECT_EQ(m_helper->fromNetworkBuffer(v2.data(), static_cast<int>(v2.size()), 0), -1);
  EXPECT_EQ(m_helper->fromNetworkBuffer(good.data(), -4, 0), -1);
  // Empty: nothing loaded, nothing to do.
  EXPECT_EQ(m_helper->fromNetworkBuffer(good.data(), 0, 0), 0);
  EXPECT_FALSE(m_helper->mustSetAfterData());
  EXPECT_EQ(m_helper->hasExtendedACL(), 0);
  // Unknown kinds are skipped.
  const std::string odd = block({{9, "x", "y"}});
  EXPECT_EQ(m_helper->fromNetworkBuffer(odd.data(), static_cast<int>(odd.size()), 0), 0);
  EXPECT_FALSE(m_helper->mustSetAfterData());
}

TEST_F(KyACLFixture, ExtendedAclIsSetAfterTheDataByDescriptorOrPath) {
  ASSERT_TRUE(KyACL::Helper::isAclSupported());
  const std::string b = block({{1, "", kExtended}});
  ASSERT_EQ(m_helper->fromNetworkBuffer(b.data(), static_cast<int>(b.size()), 0), 0);
  EXPECT_EQ(m_helper->hasExtendedACL(), 1);
  EXPECT_TRUE(m_helper->mustSetAfterData());
  EXPECT_TRUE(m_helper->supportsDescriptor());

  const std::string file = m_dir + "/f";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(m_helper->setBeforeData(fd), 0);  // nothing of it belongs before the data
  EXPECT_EQ(aclText(file).find("user:1234"), std::string::npos);
  // The result is kept so that the descriptor is closed before a skip or a failed assertion leaves
  // the test.
  const int rc = m_helper->setAfterData(fd);
  ::close(fd);
  if (rc != 0 && m_helper->getLastErrno() == EOPNOTSUPP)
    GTEST_SKIP() << "no ACLs here: " << m_helper->getLastError();
  ASSERT_EQ(rc, 0) << m_helper->getLastError();
  EXPECT_NE(aclText(file).find("user:1234:r--"), std::string::npos) << aclText(file);

  const std::string second = m_dir + "/g";
  ::close(::open(second.c_str(), O_WRONLY | O_CREAT, 0600));
  // The same loaded block serves a second file, this time by path.
  EXPECT_EQ(m_helper->setAfterData(second.c_str(), false), 0);
  EXPECT_NE(aclText(second).find("user:1234:r--"), std::string::npos);

  // A link gets no ACL and its target is left alone.
  const std::string link = m_dir + "/l";
  const std::string third = m_dir + "/h";
  ::close(::open(third.c_str(), O_WRONLY | O_CREAT, 0600));
  ASSERT_EQ(::symlink(third.c_str(), link.c_str()), 0);
  EXPECT_EQ(m_helper->setAfterData(link.c_str(), true), 0);
  EXPECT_EQ(aclText(third).find("user:1234"), std::string::npos);

  EXPECT_EQ(m_helper->setAfterData(nullptr, false), -1);
  EXPECT_EQ(m_helper->getLastErrno(), EINVAL);
}

TEST_F(KyACLFixture, AttributesGoBeforeTheDataAndBadAclTextIsFatal) {
  // The explicit length keeps the NUL inside the value; a plain C string would end after "v".
  const std::string b = block({{3, "user.ky.test", std::string("v\0w", 3)}});
  ASSERT_EQ(m_helper->fromNetworkBuffer(b.data(), static_cast<int>(b.size()), 0), 0);
  EXPECT_FALSE(m_helper->mustSetAfterData());
  const std::string file = m_dir + "/f";
  ::close(::open(file.c_str(), O_WRONLY | O_CREAT, 0600));
  if (m_helper->setBeforeData(file.c_str(), false) != 0) {
    EXPECT_TRUE(m_helper->isFailureFatal());
    GTEST_SKIP() << "no user attributes here: " << m_helper->getLastError();
  }
  char value[8] = {};
  EXPECT_EQ(m_helper->getXattr(file.c_str(), "user.ky.test", value, sizeof value), 3);
  EXPECT_EQ(std::string(value, 3), std::string("v\0w", 3));
  EXPECT_LT(m_helper->getXattr(file.c_str(), "lustre.lov", value, sizeof value), 0);

  const std::string bad = block({{1, "", "this is not an acl"}});
  // Loading succeeds because the block itself is well formed; the bad ACL text is only reported
  // when it is applied.
  ASSERT_EQ(m_helper->fromNetworkBuffer(bad.data(), static_cast<int>(bad.size()), 0), 0);
  EXPECT_EQ(m_helper->setAfterData(file.c_str(), false), -1);
  EXPECT_EQ(m_helper->getLastErrno(), EINVAL);
  EXPECT_TRUE(m_helper->isFailureFatal());
}

TEST(KyACLOptionsTest, GlusterTurnsDescriptorsOff) {
  // The options are static and outlive this test, so they are put back at the end. The checks
  // between are non-fatal, which lets the restore run even if one fails.
  const unsigned saved = KyACL::Helper::GetOptions();
  KyACL::Helper::SetOptions(KyACL::Helper::GetOptions() | 1u);
  EXPECT_EQ(KyACL::Helper::GetOptions() & 1u, 1u);
  // Set before the helper is created, so the new instance is made with the option in force.
  KyACL::Helper::SetOptions(KyACL::OPTION_GLUSTER);
  std::unique_ptr<KyACL::Helper> helper(KyACL::Helper::getInstance(17));
  EXPECT_EQ(helper->getType(), 17);
  EXPECT_FALSE(helper->supportsDescriptor());
  KyACL::Helper::SetOptions(saved);
}
