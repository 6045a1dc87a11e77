// The results-file line of one item, in both results modes, and what each code counts as.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "FclRestoreItemCodes.h"
#include "ReaderFixture.h"
#include "archive/StoreResults.h"

namespace {

constexpr unsigned long long kIndexedResults = 0x20;

struct LineCase {
  const char* name;
  const char* path;  // item path given to the result
  int code;          // item code
  const char* line;  // the results line, "" for none
  int succeeded;     // statistics moved
  int failed;
  int skipped;
};

const LineCase kLineCases[] = {
    {"restored", "/d/a", 0, "/d/a  5", 1, 0, 0},
    {"failedGeneral", "/d/b", 0x1700003E,
     "/d/b  [ Not restored:  The item could not be restored.  ]  3", 0, 1, 0},
    // A busy destination is reported with the general reason.
    {"failedBusy", "/d/b", 0x1700004C,
     "/d/b  [ Not restored:  The item could not be restored.  ]  3", 0, 1, 0},
    {"skippedNewer", "/d/c", 0x17000040,
     "/d/c  [ Skipped: the item on the destination is newer or must not be "
     "overwritten.  ]  4",
     0, 0, 1},
    {"skippedOutsideMapping", "/d/m", 0x1700005B,
     "/d/m  [ Not restored:  The item lies outside the mapping of the mapped restore.  ]  7", 0, 0,
     1},
    {"aclFailure", "/d/acl", 0x1700005F,
     "/d/acl  [ Not restored:  Failed to apply the access control list.  ]  12", 0, 1, 0},
    {"unknownCode", "/d/u", 12345, "/d/u  [ Not restored:  The item could not be restored.  ]  3",
     0, 1, 0},
    {"negativeCode", "/d/n", -5, "/d/n  [ Not restored:  The item could not be restored.  ]  3", 0,
     1, 0},
    {"settledWithoutData", "/d/s", 0x17000076,
     "/d/s  [ Not restored:  The item was handled without restoring its data.  ]  17", 1, 0, 0},
    {"nothingRecorded", "/d/x", 99999, "", 0, 0, 0},
    // Line breaks in a name would start a new results line.
    {"lineBreaksEscaped", "/d/a\r\nb\nc", 0, "/d/a<CR><LF>b<LF>c  5", 1, 0, 0},
    // Other control characters would act on a terminal, at either end of the name too; bytes
    // of other scripts stay as they are.
    {"controlCharactersEscaped", "\x1b[2J/d/\tx\x7f", 0, "<0x1B>[2J/d/<0x09>x<0x7F>  5", 1, 0, 0},
    {"otherScriptsKept", "/d/caf\xc3\xa9\r", 0, "/d/caf\xc3\xa9<CR>  5", 1, 0, 0},
};

enum class Mode { Raw, Store };

class ResultsLineTest : public ReaderFixture,
                        public ::testing::WithParamInterface<std::tuple<LineCase, Mode>> {
 protected:
  std::vector<std::string> writeAndRead(const LineCase& c, Mode mode) {
    session->m_setParams->options |= kIndexedResults;
    std::string path;
    if (mode == Mode::Raw) {
      path = env.path("raw.out");
      session->m_rawResultsMode = 1;
      session->m_rawResultsFile = std::fopen(path.c_str(), "w");
    } else {
      session->m_storeResults = new StoreResults(2, 77, true, nullptr);
      EXPECT_EQ(0, session->m_storeResults->openFile(RESULTS_FILE_RESTORE, true, false));
      path = session->m_storeResults->getFilePath();
    }
    session->HandleRestoreFileUpdate(c.path, c.code, nullptr, std::string());
    if (mode == Mode::Raw) {
      std::fflush(session->m_rawResultsFile);
    } else {
      EXPECT_EQ(0, session->m_storeResults->closeFile());
    }
    return KyTestEnv::readLines(path);
  }
};

TEST_P(ResultsLineTest, WritesTheItemsLineAndMovesItsCounter) {
  const LineCase& c = std::get<0>(GetParam());
  const std::vector<std::string> lines = writeAndRead(c, std::get<1>(GetParam()));
  if (c.line[0]) {
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(c.line, lines[0]);
  } else {
    EXPECT_TRUE(lines.empty());
  }
  EXPECT_EQ(static_cast<unsigned>(c.succeeded), session->m_stats->getNumFilesSucceeded());
  EXPECT_EQ(static_cast<unsigned>(c.failed), session->m_stats->getNumFilesFailed());
  EXPECT_EQ(static_cast<unsigned>(c.skipped), session->m_stats->getNumFilesSkipped());
}

INSTANTIATE_TEST_SUITE_P(Cases, ResultsLineTest,
                         ::testing::Combine(::testing::ValuesIn(kLineCases),
                                            ::testing::Values(Mode::Raw, Mode::Store)),
                         [](const ::testing::TestParamInfo<std::tuple<LineCase, Mode>>& p) {
                           return std::string(std::get<0>(p.param).name) +
                                  (std::get<1>(p.param) == Mode::Raw ? "_raw" : "_store");
                         });

using ResultsFlagsTest = ReaderFixture;

TEST_F(ResultsFlagsTest, SkipStatusFlagHoldsBackOneLineAndSurvivesANoResultCode) {
  session->m_setParams->options |= kIndexedResults;
  const std::string path = env.path("raw.out");
  session->m_rawResultsMode = 1;
  session->m_rawResultsFile = std::fopen(path.c_str(), "w");
  session->SetSkipAddtoRestoreStatus(true);
  session->HandleRestoreFileUpdate("/d/none", 99998, nullptr, std::string());
  EXPECT_TRUE(session->IsSkipAddtoRestoreStatus());
  session->HandleRestoreFileUpdate("/d/held", 0, nullptr, std::string());
  EXPECT_FALSE(session->IsSkipAddtoRestoreStatus());
  session->HandleRestoreFileUpdate("/d/next", 0, nullptr, std::string());
  std::fflush(session->m_rawResultsFile);
  const std::vector<std::string> expected = {"/d/next  5"};
  EXPECT_EQ(expected, KyTestEnv::readLines(path));
  // The held-back item still counted.
  EXPECT_EQ(2u, session->m_stats->getNumFilesSucceeded());
}

TEST_F(ResultsFlagsTest, WithoutIndexedResultsTheStatisticsMoveButNoLineIsWritten) {
  const std::string path = env.path("raw.out");
  session->m_rawResultsMode = 1;
  session->m_rawResultsFile = std::fopen(path.c_str(), "w");
  session->HandleRestoreFileUpdate("/d/a", 0x17000072, nullptr, std::string());
  std::fflush(session->m_rawResultsFile);
  EXPECT_TRUE(KyTestEnv::readLines(path).empty());
  EXPECT_EQ(1u, session->m_stats->getNumFilesFailed());
  EXPECT_TRUE(session->m_stubsNotRestored);
}

// Names are scanned for control characters eight bytes at a time: each byte value, at each
// place of a name long enough for two words and a tail (first, last and middle bytes of a word,
// the tail), comes out as a byte-by-byte reading writes it.
TEST(ResultsLineTranslateTest, EveryByteAtEveryPlaceOfANameIsTranslatedAsItStands) {
  const std::string plain(19, 'a');
  for (int value = 1; value < 256; ++value) {
    const char c = static_cast<char>(value);
    std::string expected;
    if (c == '\r') {
      expected = "<CR>";
    } else if (c == '\n') {
      expected = "<LF>";
    } else if (value < 0x20 || value == 0x7F) {
      char code[8];
      std::snprintf(code, sizeof code, "<0x%02X>", value);
      expected = code;
    } else {
      expected = std::string(1, c);
    }
    for (size_t at = 0; at < plain.size(); ++at) {
      std::string name = plain;
      name[at] = c;
      EXPECT_EQ(plain.substr(0, at) + expected + plain.substr(at + 1),
                FclRestore::restoreOutTranslate(name.c_str()))
          << "byte 0x" << std::hex << value << " at " << std::dec << at;
    }
  }
}

// Bytes of other scripts (0x80 and up) around a control character, and several in one word.
TEST(ResultsLineTranslateTest, ControlCharactersAmongOtherBytesOfOneWord) {
  struct Row {
    const char* name;
    const char* translated;
  };
  const Row rows[] = {
      {"\xff\xfe\x01\x80\xc3\xa9/abcdefgh", "\xff\xfe<0x01>\x80\xc3\xa9/abcdefgh"},
      {"/abcdefg\x7f\x1f\x20\x7e\r\n\x80x", "/abcdefg<0x7F><0x1F> ~<CR><LF>\x80x"},
      {"abcdefgh\x1b", "abcdefgh<0x1B>"},
      {"abcdefgh", "abcdefgh"},
      {"", ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.translated, FclRestore::restoreOutTranslate(row.name)) << row.name;
  }
}

}  // namespace

// A folder's results line is held back by the reader (its times are reported later) while the
// process thread records the results of other items (a seek decision's skips): the hold is the
// reader's, for its own item, and neither takes another item's line nor is undone by one. Both
// threads at once, many rounds.
TEST_F(ResultsFlagsTest, AFoldersHeldBackLineIsTheReadersAloneWhileAnotherThreadRecords) {
  session->m_setParams->options |= kIndexedResults;
  session->m_stats->switchMultiThreadModeOn();
  const std::string path = env.path("raw.out");
  session->m_rawResultsMode = 1;
  session->m_rawResultsFile = std::fopen(path.c_str(), "w");
  constexpr int kFolders = 300;
  std::atomic<bool> readerDone{false};
  std::thread reader([&] {
    g_fclOnReaderThread = true;
    for (int i = 0; i < kFolders; ++i) {
      session->SetSkipAddtoRestoreStatus(true);  // as the folder's close does
      // The item's end comes after the close's last steps; meanwhile the other thread records.
      std::string steps;
      for (int k = 0; k < 2000; ++k) steps += std::to_string(k);
      session->HandleRestoreFileUpdate(("/d/folder" + std::to_string(i)).c_str(), 0, nullptr,
                                       std::string());
    }
    readerDone = true;
  });
  // The process thread records as long as the reader holds folders back.
  int recorded = 0;
  do {
    session->UpdateStatistics(("/p/item" + std::to_string(recorded++)).c_str(), 0, 0, 0, nullptr);
  } while (!readerDone.load());
  reader.join();
  std::fflush(session->m_rawResultsFile);
  int folders = 0;
  int items = 0;
  for (const std::string& line : KyTestEnv::readLines(path)) {
    if (line.rfind("/d/folder", 0) == 0) ++folders;
    if (line.rfind("/p/item", 0) == 0) ++items;
  }
  EXPECT_EQ(folders, 0) << "a folder's held-back line was written";
  EXPECT_EQ(items, recorded) << "another thread's item lost its line to the reader's hold";
}
