/*
 * Checks reading, writing and deleting settings in a text file of section headings followed by
 * lines of a key and its value. Calls return true on success; a failed read leaves its output
 * untouched, and getLastError gives the reason. Reads follow the file as it stands now, so changes
 * made to it by other means show at once. Writes replace the file by way of a temporary one beside
 * it and keep comments and permissions. The tests use env to touch the file directly, so that what
 * info reads or writes is compared with the real text.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "KyTestEnv.h"
#include "settings/KYPI_Focus.h"
#include "settings/KYPlatformInfo.h"
#include "settings/KySettingsStore.h"

namespace {

class KYPlatformInfoTest : public KyTestEnvTest {
 protected:
  KYPlatformInfo info;  // the object under test
};

TEST_F(KYPlatformInfoTest, WrittenValuesAreReadBackAndCommentsSurviveTheRewrite) {
  env.writeFile(env.settingsPath(), "# kept\n[FileSystemAgent]\n; also kept\nnOld 5\n");
  ASSERT_TRUE(info.setString("FileSystemAgent", "isRestoreAsSparseFile", "yes please"));
  ASSERT_TRUE(info.setNumber("Pranix", "nBlockSize", 4096));
  // The fourth argument limits the length: of yesterday only the first 3 characters are stored.
  ASSERT_TRUE(info.setString("FileSystemAgent", "sSyncRestoreInProgress", "yesterday", 3));

  std::string text;
  EXPECT_TRUE(info.getString("FileSystemAgent", "isRestoreAsSparseFile", text));
  EXPECT_EQ("yes please", text);
  EXPECT_TRUE(info.getString("FileSystemAgent", "sSyncRestoreInProgress", text));
  EXPECT_EQ("yes", text);
  unsigned int block = 0;
  EXPECT_TRUE(info.getNumber("Pranix", "nBlockSize", &block));
  EXPECT_EQ(4096u, block);
  unsigned int old = 0;
  EXPECT_TRUE(info.getNumber("FileSystemAgent", "nOld", &old));
  EXPECT_EQ(5u, old);

  // A new key goes to the end of its section and a new section to the end of the file. That is why
  // sSyncRestoreInProgress stands above [Pranix], although it was written after it.
  EXPECT_EQ(
      "# kept\n[FileSystemAgent]\n; also kept\nnOld 5\nisRestoreAsSparseFile yes please\n"
      "sSyncRestoreInProgress yes\n[Pranix]\nnBlockSize 4096\n",
      KyTestEnv::readFile(env.settingsPath()));
}

TEST_F(KYPlatformInfoTest, AnEditOfTheFileIsSeenByTheNextRead) {
  env.writeFile(env.settingsPath(), "[FileSystemAgent]\nnSeekMarkerBatchSize 11\n");
  unsigned long value = 0;
  // This read loads the 11, so a stale copy would show in the reads that follow the edits.
  ASSERT_TRUE(info.getNumber("FileSystemAgent", "nSeekMarkerBatchSize", &value));
  EXPECT_EQ(11u, value);
  // Same size, written at once: a cache keyed on a coarse time stamp alone would miss it.
  env.writeFile(env.settingsPath(), "[FileSystemAgent]\nnSeekMarkerBatchSize 42\n");
  ASSERT_TRUE(info.getNumber("FileSystemAgent", "nSeekMarkerBatchSize", &value));
  EXPECT_EQ(42u, value);
  // Replaced by another file (new inode), as an editor saving through rename does.
  env.writeFile(env.path("other"), "[FileSystemAgent]\n");
  ASSERT_EQ(0, ::rename(env.path("other").c_str(), env.settingsPath().c_str()));
  value = 7;
  // The new file has the section but not the key. The read must fail instead of answering 42 from
  // the replaced file, and the 7 stays.
  EXPECT_FALSE(info.getNumber("FileSystemAgent", "nSeekMarkerBatchSize", &value));
  EXPECT_EQ(7u, value);
}

TEST_F(KYPlatformInfoTest, MissingKeysSectionsAndFilesLeaveTheOutputUntouched) {
  // The three outputs start with values that no failed read would plausibly write. They are
  // checked once at the end, which covers all the reads in between.
  unsigned int number = 77;
  std::string text = "unchanged";
  bool flag = true;
  EXPECT_FALSE(info.getNumber("FileSystemAgent", "nNoSuchKey", &number));
  EXPECT_EQ(KYPI_ERR_NOT_FOUND, info.getLastError());
  EXPECT_FALSE(info.getString("NoSuchSection", "sKey", text));
  EXPECT_FALSE(info.getBoolean("FileSystemAgent", "bNoSuchKey", flag));
  // An empty key name is never found (a timeout keyed so stays unset).
  EXPECT_FALSE(info.getNumber("FileSystemAgent", "", &number));
  // Without the file, even a setting that was there before is reported as missing, and the delete
  // below fails too.
  ASSERT_EQ(0, ::unlink(env.settingsPath().c_str()));
  EXPECT_FALSE(info.getString("Base", "sCLIENTNAME", text));
  EXPECT_EQ(77u, number);
  EXPECT_EQ("unchanged", text);
  EXPECT_TRUE(flag);
  EXPECT_FALSE(info.delRegField("FileSystemAgent", "nNoSuchKey"));
}

TEST_F(KYPlatformInfoTest, NumbersAreParsedWholeAndCutToTheWidthAsked) {
  struct Row {
    const char* text;   // the stored value
    bool read;          // whether getNumber succeeds
    unsigned int as32;  // the unsigned int result when read
    long long as64;     // the long long result when read
  };
  // A value may lie between -2^63 and 2^64 - 1, and the narrow result keeps its low 32 bits:
  // 4294967297 is 2^32 + 1 and gives 1, while the smallest value has only zeros there and gives 0.
  // Above 2^63 - 1 the long long wraps, so 2^64 - 1 reads as -1. Text that is not a number as a
  // whole is refused, as in 12abc.
  const Row rows[] = {
      {"12", true, 12u, 12},
      {"  0x1F  ", true, 31u, 31},
      {"007", true, 7u, 7},  // leading zeros are decimal, not octal
      {"-1", true, 0xFFFFFFFFu, -1},
      {"4294967297", true, 1u, 4294967297LL},  // cut to 32 bits, as the registry reader does
      {"-9223372036854775808", true, 0u, LLONG_MIN},
      {"18446744073709551615", true, 0xFFFFFFFFu, -1},
      {"18446744073709551616", false, 0, 0},  // does not fit 64 bits
      {"-9223372036854775809", false, 0, 0},
      {"12abc", false, 0, 0},
      {"", false, 0, 0},
      {"0x", false, 0, 0},
      {"--5", false, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    env.setSetting("Kyd", "nValue", row.text);
    unsigned int narrow = 99;
    long long wide = 99;
    // The type of the output picks the width. Both overloads must agree on whether the text is a
    // number, even when it does not fit the narrow one.
    EXPECT_EQ(row.read, info.getNumber("Kyd", "nValue", &narrow));
    EXPECT_EQ(row.read, info.getNumber("Kyd", "nValue", wide));
    EXPECT_EQ(row.read ? row.as32 : 99u, narrow);
    EXPECT_EQ(row.read ? row.as64 : 99, wide);
    if (!row.read) {
      EXPECT_EQ(KYPI_ERR_BAD_VALUE, info.getLastError());
    }
  }
}

TEST_F(KYPlatformInfoTest, FlagsAndBufferReads) {
  // Flags are accepted as words in either case or as numbers, and 2 shows that true is not limited
  // to 1. Words outside the known ones and an empty value are failures, not false.
  const struct {
    const char* text;
    bool read;
    bool value;
  } rows[] = {{"1", true, true},    {"Y", true, true},  {"yes", true, true},
              {"TRUE", true, true}, {"0", true, false}, {"n", true, false},
              {"off", true, false}, {"2", true, true},  {"maybe", false, false},
              {"", false, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    env.setSetting("FileSystemAgent", "nReplicateHadoopExtentsAfterConcat", row.text);
    // Starts as the opposite of the expected flag, so a read that reports success without writing
    // is caught.
    bool value = !row.value;
    EXPECT_EQ(row.read,
              info.getBoolean("FileSystemAgent", "nReplicateHadoopExtentsAfterConcat", value));
    if (row.read) {
      EXPECT_EQ(row.value, value);
    }
  }

  env.setSetting("Base", "sCSHOSTNAME", "central.example.com");
  char small[8];
  // The filling leaves no terminator in the buffer, so the comparison below relies on the call to
  // write one. Of 8 bytes, 7 are left for text: central.example.com comes back as central, and the
  // read still counts as successful.
  std::memset(small, 'x', sizeof small);
  EXPECT_TRUE(info.getHelvaneBVHostName(small, sizeof small));
  EXPECT_STREQ("central", small);
  EXPECT_TRUE(info.getString("Base", "sCSHOSTNAME", small, sizeof small));
  EXPECT_STREQ("central", small);
}

TEST_F(KYPlatformInfoTest, DeleteByFullKeyAndValuesThatCannotBeStored) {
  // The last part of the full key names the section, so deleting by it must remove the value that
  // was stored under the short name.
  const std::string fullKey = "Merovia/" + KYPI_Focus::getFocus() + "/FileSystemAgent";
  ASSERT_TRUE(info.setString("FileSystemAgent", "sSyncRestoreInProgress", "yes"));
  EXPECT_TRUE(info.delRegField(fullKey, "sSyncRestoreInProgress"));
  std::string text;
  EXPECT_FALSE(info.getString("FileSystemAgent", "sSyncRestoreInProgress", text));

  const std::string before = KyTestEnv::readFile(env.settingsPath());
  // A line break would turn the rest of the value into a line of its own, and a blank would end
  // the key early. Both are refused, as is an empty key, and the file stays the same byte for
  // byte.
  EXPECT_FALSE(info.setString("FileSystemAgent", "sKey", "two\nlines"));
  EXPECT_EQ(KYPI_ERR_WRITE, info.getLastError());
  EXPECT_FALSE(info.setString("FileSystemAgent", "s Key", "x"));
  EXPECT_FALSE(info.setString("FileSystemAgent", "", "x"));
  EXPECT_EQ(before, KyTestEnv::readFile(env.settingsPath()));
}

TEST_F(KYPlatformInfoTest, ValuesSetTogetherAreAllWrittenOrNoneIs) {
  env.writeFile(env.settingsPath(), "# kept\n[Base]\ndJOBRESULTSDIR /old\n");
  // Short names and a full key may be mixed in one batch. The full key ends in Base, so dTMP joins
  // the existing [Base] section; dJOBRESULTSDIR is replaced where it stands, and the blanks around
  // 4 are dropped.
  ASSERT_TRUE(info.setStrings({{"Base", "dJOBRESULTSDIR", "/new"},
                               {"FileSystemAgent", "nSeekMarkerBatchSize", " 4 "},
                               {"Merovia/" + KYPI_Focus::getFocus() + "/Base", "dTMP", "/t"}}));
  EXPECT_EQ(
      "# kept\n[Base]\ndJOBRESULTSDIR /new\ndTMP /t\n[FileSystemAgent]\nnSeekMarkerBatchSize 4\n",
      KyTestEnv::readFile(env.settingsPath()));

  // One value that cannot be stored stops the batch before anything is written.
  const std::string whole = KyTestEnv::readFile(env.settingsPath());
  // The good value comes first, so writing entry by entry would leave /other in the file before
  // the bad key is met.
  EXPECT_FALSE(info.setStrings({{"Base", "dJOBRESULTSDIR", "/other"}, {"Base", "s Key", "x"}}));
  EXPECT_EQ(KYPI_ERR_WRITE, info.getLastError());
  EXPECT_FALSE(info.setStrings({{"Base", "dJOBRESULTSDIR", "/other"}, {"Base", "sK", "a\nb"}}));
  EXPECT_EQ(whole, KyTestEnv::readFile(env.settingsPath()));
}

TEST_F(KYPlatformInfoTest, RewriteNeverWritesThroughAPlantedTemporaryName) {
  // A mode is set here so that the check below can tell whether the rewritten file takes it over.
  ASSERT_EQ(0, ::chmod(env.settingsPath().c_str(), 0640));
  // A link at the first temporary name this process would pick must be left alone.
  const std::string victim = env.path("victim");
  env.writeFile(victim, "precious\n");
  // This has to match the name the writer builds, or the link would not be in its way and the test
  // would show nothing.
  const std::string planted = env.dir() + "/.settings.tmp." + std::to_string(::getpid()) + ".0";
  ASSERT_EQ(0, ::symlink(victim.c_str(), planted.c_str()));

  ASSERT_TRUE(info.setString("Kyd", "nKEEPALIVEINTERVAL", "10"));
  // Writing through the link would have replaced this text with the settings.
  EXPECT_EQ("precious\n", KyTestEnv::readFile(victim));
  struct stat st;
  ASSERT_EQ(0, ::stat(env.settingsPath().c_str(), &st));
  // The mask removes the file type that st_mode also holds and leaves the permission bits to
  // compare with 0640.
  EXPECT_EQ(0640u, st.st_mode & 07777);
  unsigned int minutes = 0;
  EXPECT_TRUE(info.getNumber("Kyd", "nKEEPALIVEINTERVAL", &minutes));
  EXPECT_EQ(10u, minutes);
}

TEST_F(KYPlatformInfoTest, FocusAndNames) {
  EXPECT_EQ("Instance001", KYPI_Focus::getFocus());
  EXPECT_EQ(KyTestEnv::clientName(), KYPI_Focus::getFocusClientName(true));
  // Choosing the instance already in use succeeds, while an unknown one is refused with an error
  // code of its own.
  EXPECT_TRUE(info.setFocus(KYPI_Focus::getFocus()));
  EXPECT_FALSE(info.setFocus("Instance009"));
  EXPECT_EQ(KYPI_ERR_NO_INSTANCE, info.getLastError());
  EXPECT_EQ(KyTestEnv::clientName(), info.getClientNameFromHostName("kytesthost"));
  // An unknown host gives an empty name until ClientHostNames has an entry for it, with the host
  // as key and the client as value.
  EXPECT_EQ("", info.getClientNameFromHostName("elsewhere"));
  env.setSetting("ClientHostNames", "elsewhere", "otherclient");
  EXPECT_EQ("otherclient", info.getClientNameFromHostName("elsewhere"));
  EXPECT_EQ(KyTestEnv::clientName(), info.getPhysicalMachine());
}

}  // namespace
