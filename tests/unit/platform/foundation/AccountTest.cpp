/*
 * Checks two account helpers. Passwords are taken through encrypt, decrypt and wipe, including the
 * exact size limit and malformed input. User lookups by name and by uid are checked for root and
 * for missing users. The lookups read the account database of the machine that runs the tests, so
 * uid 0 must be named root there.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "foundation/KYPassword.h"
#include "foundation/KyPwEnt.h"

TEST(KYPasswordTest, DecryptsWhatEncryptStoresWithinTheCapacity) {
  const std::string stored = KYPassword::encrypt("s3cret!");
  EXPECT_EQ(stored.find("s3cret"), std::string::npos);
  char clear[33];
  size_t length = sizeof clear;
  ASSERT_EQ(KYPassword::decrypt(stored.c_str(), clear, &length), 0);
  EXPECT_STREQ(clear, "s3cret!");
  EXPECT_EQ(length, 7u);
  KYPassword::wipe(clear, sizeof clear);
  EXPECT_EQ(clear[0], '\0');

  // 32 characters fit a capacity of 33; 33 do not, and nothing of them is handed out.
  const std::string fits = KYPassword::encrypt(std::string(32, 'p').c_str());
  const std::string tooLong = KYPassword::encrypt(std::string(33, 'p').c_str());
  // The length goes in as the capacity, terminator included, and comes back as the text length (7
  // for "s3cret!"), so it is set to 33 again before the next call.
  length = 33;
  EXPECT_EQ(KYPassword::decrypt(fits.c_str(), clear, &length), 0);
  length = 33;
  EXPECT_EQ(KYPassword::decrypt(tooLong.c_str(), clear, &length), -1);
  EXPECT_EQ(clear[0], '\0');
  int ilen = 33;
  EXPECT_EQ(KYPassword::decrypt("plain", clear, &ilen), -1);
  EXPECT_EQ(KYPassword::decrypt("ky1:zz", clear, &ilen), -1);
  EXPECT_EQ(KYPassword::decrypt(nullptr, clear, &ilen), -1);
}

TEST(AccountTest, LooksUpRootAndDetectsMissingUsers) {
  char buffer[KY_PWNAM_BUFFER_SIZE];
  std::memset(buffer, 0, sizeof buffer);
  struct passwd* pw = KY_getpwnam("root", buffer);
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(pw->pw_uid, 0u);
  // The entry is built inside the caller's buffer, so the pointer is good only as long as that
  // buffer lives.
  EXPECT_GE(reinterpret_cast<char*>(pw), buffer);
  EXPECT_LT(reinterpret_cast<char*>(pw), buffer + sizeof buffer);
  EXPECT_EQ(KY_getpwnam("no-such-user-ky", buffer), nullptr);
  EXPECT_EQ(KY_getpwnam("", buffer), nullptr);

  KyPwEnt root(static_cast<uid_t>(0));
  EXPECT_TRUE(root.isValid());
  EXPECT_STREQ(root.getName(), "root");
  KyPwEnt missing(static_cast<uid_t>(3999999));
  EXPECT_FALSE(missing.isValid());
  // A failed lookup does not hand back the uid that was asked for.
  EXPECT_NE(missing.getUid(), static_cast<uid_t>(3999999));
  KyPwEnt byName("no-such-user-ky");
  EXPECT_FALSE(byName.isValid());
  EXPECT_TRUE(byName.checkPassword("x").IsError());
}
