/*
 * Checks which log lines are written, at which level and where, by logging through the macros and
 * the two debug helper classes and reading the result back. Each test builds a KyTestEnv first,
 * which sets the starting level and the log file; the lines then pass through the global writer.
 * The captured lines keep the text as formatted, while the file holds it in its written form, so
 * some tests compare both. Changed settings take effect once the writer is reloaded.
 */
#include "KyTestEnv.h"
#include "log/EvDebug.h"
#include "log/LogWriter.h"
#include "log/TDebuggable.h"

namespace {

// The cast yields null when the global writer is of another type, so the first test asserts on it
// before using it.
KyLogWriter* writer() { return dynamic_cast<KyLogWriter*>(g_ptrLogWriter.get()); }

// A named function of its own gives the lines a known signature to look for in the function field.
void logFromHere(int level) { KY_LOG(level, 4711, "line at level %d", level); }

TEST(LogWriterTest, LinesPassOnlyUpToTheCurrentLevelAndErrorsAlways) {
  KyTestEnv env(2);
  ASSERT_NE(nullptr, writer());
  EXPECT_EQ(2, g_ptrLogWriter->getCurrentLevel());
  for (int level = -1; level <= 4; ++level) logFromHere(level);
  // -5 lies below the error level of -1, so a plain level comparison would drop the next line.
  writer()->setCurrentLevel(-5);
  KY_LOG_ERROR(0, "error at a very low level %s", "still written");

  const std::vector<KyLogLine> lines = LogCapture::lines();
  ASSERT_EQ(5u, lines.size());  // levels -1 to 2, then the error
  EXPECT_EQ(-1, lines[0].level);
  EXPECT_EQ("line at level 2", lines[3].text);
  EXPECT_EQ("error at a very low level still written", lines.back().text);
  EXPECT_EQ(4711u, lines[0].jobId);
  EXPECT_NE(std::string::npos, lines[0].function.find("logFromHere(int)"));
  EXPECT_GT(lines[0].line, 0);
  EXPECT_FALSE(LogCapture::contains("line at level 3"));

  const std::string file = KyTestEnv::readFile(env.logPath());
  EXPECT_NE(std::string::npos, file.find(" 4711 ERR void {anonymous}::logFromHere(int):"));
  EXPECT_NE(std::string::npos, file.find("line at level 2\n"));
  EXPECT_EQ(std::string::npos, file.find("line at level 3"));
}

TEST(LogWriterTest, LevelComesFromTheSettingsOnReload) {
  KyTestEnv env(0);
  env.setSetting("EventManager", "nDebugLevel", "7");
  writer()->reload();
  EXPECT_EQ(7, g_ptrLogWriter->getCurrentLevel());
  env.setSetting("EventManager", "nDebugLevel", "not a number");
  writer()->reload();
  // An unreadable level gives 0; the 7 from the previous reload is not kept.
  EXPECT_EQ(0, g_ptrLogWriter->getCurrentLevel());
}

TEST(LogWriterTest, LogDirectoryFromTheSettingsWhenNoFileIsForced) {
  KyTestEnv env(3);
  env.setSetting("EventManager", "dEVLOGDIR", env.dir());
  ::unsetenv("KY_LOG_FILE");
  // With KY_LOG_FILE out of the environment, the path is built from the directory setting plus a
  // fixed file name.
  writer()->reload();
  EXPECT_EQ(env.dir() + "/clRestore.log", writer()->getFilePath());
  env.setSetting("EventManager", "dEVLOGDIR", env.path("missing/dir"));
  writer()->reload();
  EXPECT_EQ("", writer()->getFilePath());  // stderr, never a lost line
}

class Parser : public TDebuggable {
 public:
  Parser() { setDebugPrefix("WINSTREAMPARSER"); }
};

TEST(LogWriterTest, EvDebugAndTDebuggableLines) {
  KyTestEnv env(1);
  EvDebug channel;
  channel.setDebugJobId(99);
  channel.Debug("KYVIVolumeUnixFactory :: DoSizeCheck", "size %llu", 10ULL);
  channel.Error("KYVIVolumeUnixFactory :: DoSizeCheck", "failed %d", 5);
  channel.debug("plain %s", "text");
  Parser parser;
  parser.debug(1, "%s: stream id %d", "parse", 3);
  parser.debug(2, "dropped");
  parser.debug(1, "percent %% stays %s", "literal");

  const std::vector<KyLogLine> lines = LogCapture::lines();
  // Six lines were sent at a current level of 1; the one at level 2 is missing.
  ASSERT_EQ(5u, lines.size());
  EXPECT_EQ("KYVIVolumeUnixFactory :: DoSizeCheck", lines[0].function);
  EXPECT_EQ(99u, lines[0].jobId);
  EXPECT_EQ(1, lines[0].level);
  EXPECT_EQ("size 10", lines[0].text);
  EXPECT_EQ(-1, lines[1].level);
  EXPECT_EQ("plain text", lines[2].text);
  EXPECT_EQ("WINSTREAMPARSER: parse: stream id 3", lines[3].text);
  EXPECT_EQ("WINSTREAMPARSER: percent % stays literal", lines[4].text);
}

TEST(LogWriterTest, LongLinesAreWrittenWholeAndLineBreaksCannotForgeLines) {
  KyTestEnv env(0);
  const std::string big(5000, 'a');
  KY_LOG(0, 0, "%s|", big.c_str());
  // The text holds a line break in the middle and one at the end. The final one is dropped, the
  // inner one stays in the captured text.
  KY_LOG(0, 0, "restored [%s]\n", "evil\n12/18 00:00:00.000 1 1 0 ERR forged:1 text");
  const std::vector<KyLogLine> lines = LogCapture::lines();
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(big + "|", lines[0].text);
  EXPECT_EQ("restored [evil\n12/18 00:00:00.000 1 1 0 ERR forged:1 text]", lines[1].text);
  const std::vector<std::string> file = KyTestEnv::readLines(env.logPath());
  // Two calls must give two file lines: the inner break is written as a backslash and an n, so the
  // rest of the text cannot start a line of its own.
  ASSERT_EQ(2u, file.size());
  EXPECT_NE(std::string::npos, file[1].find("restored [evil\\n12/18"));
}

}  // namespace
