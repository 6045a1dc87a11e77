// Mapped restores: the mapping file and the path-map records of the job loaded into the factory,
// the lookup of items in the mapping, and the destinations that the file-name preparation gives
// mapped and unmapped items (a mapped item never leaves its mapping destination).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ClExceptError.h"
#include "FactoryTestSupport.h"
#include "KyTestEnv.h"
#include "log/LogWriter.h"
#include "msgfw/TMMsgMapFilePath.h"

using factorytest::SourcePath;
using factorytest::TableOrder;

namespace {

constexpr long long kJob = 4242;
constexpr unsigned long kFile = 0x81A4;
constexpr int kOutsideMapping = 0x1700005B;
constexpr int kNoDestination = 0x1700005C;

std::string pathMapRecord(const std::string& source, const std::string& destination) {
  TMMsg::MapFilePath record;
  record.setstring(1, TMMsg::MapFilePath::kSourcePath, source);
  record.setstring(2, TMMsg::MapFilePath::kDestinationPath, destination);
  std::string text;
  record.serialize(text);
  return text;
}

class MappedRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fileRangeMap.clear();
    LogCapture::clear();
  }
  void TearDown() override { fileRangeMap.clear(); }

  std::unique_ptr<FsRestoreUnixObjectsFactory> makeFactory(const std::string& dest = "",
                                                           unsigned long options = 0) {
    FSRSrcPath* table = factorytest::makeTable({{"/", 0}}, TableOrder::kAsGiven);
    std::string destCopy = dest;
    return std::make_unique<FsRestoreUnixObjectsFactory>(nullptr, table, 1, &destCopy[0], options,
                                                         nullptr);
  }

  // Writes the mapping file and the job file (task options 1 and 2, path maps) and loads them.
  int load(FsRestoreUnixObjectsFactory& factory, const std::string& mappingText,
           const std::vector<std::string>& pathMaps = {}, bool restoreUnmapped = false) {
    const std::string mapping = m_env.path("mapping.txt");
    m_env.writeFile(mapping, mappingText);
    std::vector<std::pair<std::string, std::string>> options = {
        {"T7.1", mapping}, {"T7.2", restoreUnmapped ? "1" : "0"}};
    for (const std::string& record : pathMaps) {
      options.emplace_back("0x5E93EA78", record);
    }
    m_env.writeJobFile(kJob, options);
    return factory.InitializeForMappedRestores(kJob);
  }

  std::string prepare(FsRestoreUnixObjectsFactory& factory, const std::string& item) {
    QXFileHeader header = factorytest::makeHeader(item, kFile, 0);
    std::string path;
    std::string translated;
    factory.preapreFileName(item.c_str(), path, translated, &header);
    return path;
  }

  int refusalOf(FsRestoreUnixObjectsFactory& factory, const std::string& item) {
    try {
      prepare(factory, item);
    } catch (const ClExceptError& e) {
      return e.getErrCode();
    }
    return 0;
  }

  KyTestEnv m_env;  // job file, mapping file and log capture
};

// One line of a mapping file and what it leaves in the two maps.
struct LineCase {
  const char* name;
  std::string line;         // the line, without its '\n'
  bool kept;                // an entry was made
  std::string source;       // its source
  std::string destination;  // its destination
  bool ranged;              // a byte range was recorded
  long long start;
  long long end;
  const char* logged;  // a text the log must hold, or null
};

TEST_F(MappedRestoreTest, MappingFileLines) {
  const std::vector<LineCase> cases = {
      {"plain entry", "\"/data\",\"/restore\"", true, "/data", "/restore", false, 0, 0, nullptr},
      {"range start and end", "\"/data/f\",\"/r/f\",100,200", true, "/data/f", "/r/f", true, 100,
       200, nullptr},
      {"end before start runs to the end", "\"/data/f\",\"/r/f\",300,200", true, "/data/f", "/r/f",
       true, 300, -1, "Start position 300 ahead of end 200"},
      {"start only", "\"/data/f\",\"/r/f\",100", true, "/data/f", "/r/f", true, 100, -1, nullptr},
      {"blanks and a sign in the range", "\"/data/f\",\"/r/f\", +7, 9", true, "/data/f", "/r/f",
       true, 7, 9, nullptr},
      {"start -1 records no range", "\"/data/f\",\"/r/f\",-1,5", true, "/data/f", "/r/f", false, 0,
       0, nullptr},
      {"trailing separators dropped", "\"/data/\",\"/restore/\"", true, "/data", "/restore", false,
       0, 0, nullptr},
      {"Windows separator dropped", "\"/data\\\",\"/restore\"", true, "/data", "/restore", false, 0,
       0, nullptr},
      {"empty destination kept", "\"/a\",\"\"", true, "/a", "", false, 0, 0,
       "destTemp is empty, will not restore"},
      {"relative source rejected", "\"data\",\"/r\"", false, "", "", false, 0, 0,
       "Specify absolute path for source.Ignoring line"},
      {"relative destination rejected", "\"/a\",\"r\"", false, "", "", false, 0, 0,
       "Specify absolute path for destination.Ignoring line"},
      {"empty source rejected", "\"\",\"/r\"", false, "", "", false, 0, 0,
       "Source cannot be empty.Ignoring line"},
      {"the root as source is empty", "\"/\",\"/r\"", false, "", "", false, 0, 0,
       "Source cannot be empty"},
      {"no separator skipped", "/data /restore", false, "", "", false, 0, 0, nullptr},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    fileRangeMap.clear();
    LogCapture::clear();
    auto factory = makeFactory();
    // A second, valid line keeps the file loadable when the line under test is refused.
    const int rc = load(*factory, c.line + "\n\"/zz\",\"/zz\"\n");
    EXPECT_EQ(rc, 0);
    const auto& mapping = factory->m_mapping;
    EXPECT_EQ(mapping.size(), c.kept ? 2u : 1u);
    if (c.kept) {
      ASSERT_EQ(mapping.count(c.source), 1u);
      EXPECT_EQ(mapping.at(c.source), c.destination);
      EXPECT_GE(factory->m_longestSource, static_cast<int>(c.source.size()));
    }
    EXPECT_EQ(fileRangeMap.count(c.source), c.ranged ? 1u : 0u);
    if (c.ranged && fileRangeMap.count(c.source)) {
      EXPECT_EQ(fileRangeMap.at(c.source).start, c.start);
      EXPECT_EQ(fileRangeMap.at(c.source).end, c.end);
    }
    if (c.logged != nullptr) {
      EXPECT_TRUE(LogCapture::contains(c.logged)) << c.logged;
    }
  }
}

// A byte range that is not a number refuses the whole file (the job fails before any item is
// placed), and the line is named: read as a number it would restore other bytes than asked.
TEST_F(MappedRestoreTest, ARangeThatIsNotANumberRefusesTheFile) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // {the line, the range as the refusal names it}
      {"\"/data/f\",\"/r/f\",-5,3", "-5,3"},
      {"\"/data/f\",\"/r/f\",5,-3", "5,-3"},
      {"\"/data/f\",\"/r/f\",7x", "7x"},
      {"\"/data/f\",\"/r/f\",", ""},
      // The last quote and comma start the range: a destination holding them has a word there.
      {"\"/data/f\",\"/d\",x\"", "x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    fileRangeMap.clear();
    auto factory = makeFactory();
    EXPECT_EQ(load(*factory, "\"/zz\",\"/zz\"\n" + c.first + "\n"), -1);
    EXPECT_EQ(factory->getMappingProblem(), "the byte range '" + c.second +
                                                "' of the line for /data/f is not START or "
                                                "START,END in decimal digits");
    EXPECT_EQ(fileRangeMap.count("/data/f"), 0u);
  }
}

TEST_F(MappedRestoreTest, FirstLineForASourceWinsAndTheLastLineNeedsItsLineEnd) {
  auto factory = makeFactory();
  ASSERT_EQ(load(*factory,
                 "\"/d\",\"/first\",10,20\n"
                 "\"/d\",\"/second\",30,40\n"
                 "\"/cut\",\"/never\""),  // no '\n': possibly cut short, not read
            0);
  EXPECT_EQ(factory->m_mapping.at("/d"), "/first");
  EXPECT_EQ(fileRangeMap.at("/d").start, 10);
  EXPECT_EQ(fileRangeMap.at("/d").end, 20);
  EXPECT_EQ(factory->m_mapping.count("/cut"), 0u);
  EXPECT_TRUE(LogCapture::contains("last line has no line end and is not read"));
}

TEST_F(MappedRestoreTest, LoadResults) {
  struct Case {
    const char* name;
    std::string text;      // mapping file
    bool restoreUnmapped;  // task option 2
    int expected;          // InitializeForMappedRestores
  };
  const std::vector<Case> cases = {
      {"no entry, unmapped not restored", "\"data\",\"/r\"\n", false, -1},
      {"no entry, unmapped restored", "\"data\",\"/r\"\n", true, 0},
      {"empty file", "", false, -1},
      {"one entry", "\"/a\",\"/b\"\n", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto factory = makeFactory();
    EXPECT_EQ(load(*factory, c.text, {}, c.restoreUnmapped), c.expected);
    EXPECT_EQ(factory->m_restoreUnmapped, c.restoreUnmapped ? 1 : 0);
  }

  // A mapping file that is not a regular file, or is missing.
  auto factory = makeFactory();
  m_env.writeJobFile(kJob, {{"T7.1", m_env.dir()}});
  EXPECT_EQ(factory->InitializeForMappedRestores(kJob), -1);
  EXPECT_TRUE(LogCapture::contains("is not a file"));
  m_env.writeJobFile(kJob, {{"T7.1", m_env.path("missing")}});
  EXPECT_EQ(factory->InitializeForMappedRestores(kJob), -1);
  EXPECT_TRUE(LogCapture::contains("does not exists"));
  // A name too long for the factory's field is refused, never cut.
  m_env.writeJobFile(kJob, {{"T7.1", "/" + std::string(1100, 'm')}, {"T7.2", "1"}});
  EXPECT_EQ(factory->InitializeForMappedRestores(kJob), -1);
  EXPECT_TRUE(LogCapture::contains("is longer than 1023 bytes"));
  // No mapping file and no path map: nothing is mapped and the restore runs as usual.
  m_env.writeJobFile(kJob, {});
  EXPECT_EQ(factory->InitializeForMappedRestores(kJob), 0);
  EXPECT_FALSE(factory->isFileMappingEnabled());
}

TEST_F(MappedRestoreTest, PathMapRecords) {
  auto factory = makeFactory();
  ASSERT_EQ(
      load(*factory, "",
           {pathMapRecord("/pm/a/", "/to/a/"), pathMapRecord("/pm/nl", "/to/nl\n"),
            pathMapRecord("/pm/empty", ""), pathMapRecord("pm/rel", "/x"),
            pathMapRecord("/pm/reld", "x"), "not a record", pathMapRecord("/pm/a", "/second")},
           true),
      0);
  const auto& mapping = factory->m_mapping;
  EXPECT_EQ(mapping.size(), 2u);
  EXPECT_EQ(mapping.at("/pm/a"), "/to/a");
  EXPECT_EQ(mapping.at("/pm/nl"), "/to/nl");
  EXPECT_TRUE(LogCapture::contains("Invalid Format.Ignoring map /pm/empty"));
  EXPECT_TRUE(LogCapture::contains("Specify absolute path for source.Ignoring map pm/rel"));
  EXPECT_TRUE(LogCapture::contains("Specify absolute path for destination.Ignoring map /pm/reld"));
  EXPECT_TRUE(LogCapture::contains("initialization of TMMsg::MapFilePath failed"));
  // Records carry no byte range.
  EXPECT_TRUE(fileRangeMap.empty());
}

TEST_F(MappedRestoreTest, LookupGoesByWholeComponentsFromTheLongestPrefix) {
  auto factory = makeFactory();
  ASSERT_EQ(load(*factory,
                 "\"/a\",\"/x\"\n"
                 "\"/a/b\",\"/y\"\n"
                 "\"/data/f\",\"/r/f\",100,200\n"
                 "\"/e\",\"\"\n"),
            0);
  struct Case {
    std::string from;
    int found;
    std::string to;
    long long start;
    long long end;
  };
  const std::vector<Case> cases = {
      {"/a/b/c", 1, "/y/c", 0, -1},     {"/a/bc", 1, "/x/bc", 0, -1},
      {"/a/b", 1, "/y", 0, -1},         {"/a", 1, "/x", 0, -1},
      {"/a/", 1, "/x", 0, -1},          {"/q", 0, "", 0, -1},
      {"/data/f", 1, "/r/f", 100, 200}, {"/data/f/g/h/i/j/k", 1, "/r/f/g/h/i/j/k", 100, 200},
      {"/e/x", 1, "", 0, -1},           {"", 0, "", 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    std::string to;
    std::string from = c.from;
    // The side-effect-free look-up (the seek decision's, beside the reader thread) gives the
    // same answer and leaves the current item's range alone.
    fileRange = fileRange_t(5, 6);
    std::string peeked;
    EXPECT_EQ(factory->findMappingPath(peeked, from), c.found);
    if (c.found) {
      EXPECT_EQ(peeked, c.to);
    }
    EXPECT_EQ(fileRange.start, 5);
    EXPECT_EQ(fileRange.end, 6);
    EXPECT_EQ(factory->getMappingPath(to, from), c.found);
    if (c.found) {
      EXPECT_EQ(to, c.to);
    }
    EXPECT_EQ(fileRange.start, c.start);
    EXPECT_EQ(fileRange.end, c.end);
  }
}

TEST_F(MappedRestoreTest, MappedItemsStayBelowTheirMappingDestination) {
  auto factory = makeFactory("/elsewhere", 0x8);
  ASSERT_EQ(load(*factory, "\"/data\",\"/restore\"\n\"/e\",\"\"\n"), 0);
  EXPECT_EQ(prepare(*factory, "/data/x/y"), "/restore/x/y");
  EXPECT_EQ(factory->m_mappedItem, 1);
  EXPECT_EQ(prepare(*factory, "/data"), "/restore");
  // Items that climb out of the mapping destination, outside the mapping, or mapped to nothing.
  EXPECT_EQ(refusalOf(*factory, "/data/../etc/passwd"), kOutsideMapping);
  EXPECT_EQ(refusalOf(*factory, "/data/x/../../../etc"), kOutsideMapping);
  EXPECT_EQ(refusalOf(*factory, "/other/f"), kOutsideMapping);
  EXPECT_EQ(refusalOf(*factory, "/e/f"), kNoDestination);
}

TEST_F(MappedRestoreTest, UnmappedItemsRestoreNormallyWhenAsked) {
  auto factory = makeFactory("/elsewhere", 0x8);
  ASSERT_EQ(load(*factory, "\"/data\",\"/restore\"\n", {}, true), 0);
  EXPECT_EQ(prepare(*factory, "/data/f"), "/restore/f");
  // Unmapped: the ordinary out-of-place translation, under the destination folder.
  EXPECT_EQ(prepare(*factory, "/other/f"), "/elsewhere/f");
  EXPECT_EQ(factory->m_mappedItem, 0);
}

}  // namespace
