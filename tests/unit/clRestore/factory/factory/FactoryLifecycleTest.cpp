// Construction, state and teardown of the objects factories (run under the sanitizer build for
// leaks and double frees).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ClExceptError.h"
#include "FactoryTestSupport.h"
#include "FclRestore.h"

using factorytest::TableOrder;

namespace {

TEST(FactoryLifecycle, BuiltAndDestroyedWithoutASession) {
  FSRSrcPath* table =
      factorytest::makeTable({{"/b", 1}, {nullptr, 0}, {"/a", 0}}, TableOrder::kAsGiven);
  char dest[] = "/dest";
  auto factory =
      std::make_unique<FsRestoreUnixObjectsFactory>(nullptr, table, 3, dest, 0x8, nullptr);
  EXPECT_EQ(factory->m_owner, nullptr);
  EXPECT_EQ(factory->getSrcPaths(), table);  // taken over, not copied
  EXPECT_EQ(factory->getNumSrcPaths(), 3);
  EXPECT_STREQ(factory->getDestDir(), "/dest");
  EXPECT_NE(factory->getDestDir(), dest);  // a copy of its own
  EXPECT_EQ(factory->getOptions(), 0x8u);
  EXPECT_EQ(factory->getErrCode(), 0u);
  EXPECT_EQ(factory->getVersion(), 0u);
  EXPECT_EQ(factory->isReboot(), 0);
  EXPECT_FALSE(factory->getOpenSpecialFileFlag());
  EXPECT_FALSE(factory->GetGUIFlagForTsolLLabelCheck());  // label check enforced
  EXPECT_EQ(factory->m_siloCache, nullptr);
  EXPECT_FALSE(factory->isFileMappingEnabled());
  EXPECT_EQ(factory->m_mkdirLevels.size(), 3u);
  EXPECT_EQ(factory->m_topLevelDestPaths.size(), 3u);
  EXPECT_EQ(factory->getFilename(), "");
  // The job-option flags stay false until the host reads the job's options.
  EXPECT_FALSE(factory->getOverwriteStubsOnlyOption());
  EXPECT_FALSE(factory->getRestoreOnlyIfExistsOption());
  EXPECT_FALSE(factory->getDoNotOverwriteOption());
  EXPECT_FALSE(factory->getSkipAppleForkOption());
  EXPECT_FALSE(factory->getRestoreDataNotStubOption());
  EXPECT_FALSE(factory->getValidateOnlyOption());
  // The data-handler pass-through without a handler.
  EXPECT_FALSE(factory->isSpecialHandlingRequired());
  EXPECT_FALSE(factory->finalizeFile(false));
  EXPECT_TRUE(factory->finalizeFile(true));
  // Destroyed through the base, as the session holds it.
  std::unique_ptr<FsRestoreObjectsFactory> base(factory.release());
  base.reset();
}

TEST(FactoryLifecycle, BuiltAndDestroyedWithASession) {
  // A silo session makes the factory build its mount-path cache, which it frees again; the
  // session outlives the factory, as when the session deletes its factory.
  FclRestore session;
  session.m_siloJob = true;
  for (int round = 0; round < 2; ++round) {
    FSRSrcPath* table = factorytest::makeTable({{"/a", 1}, {"/b", 0}}, TableOrder::kFactoryOrder);
    char dest[] = "/dest";
    std::unique_ptr<FsRestoreObjectsFactory> factory(
        new FsRestoreUnixObjectsFactory(nullptr, table, 2, dest, 0x8, &session));
    auto* unix = static_cast<FsRestoreUnixObjectsFactory*>(factory.get());
    EXPECT_EQ(unix->m_owner, &session);
    EXPECT_NE(unix->m_siloCache, nullptr);
    // Without init data the job id is -1: the label check stays enforced.
    EXPECT_FALSE(unix->GetGUIFlagForTsolLLabelCheck());
    // A Windows item re-sorts the session's table once and converts its paths in place.
    EXPECT_TRUE(unix->isWindowsCrossRestore(2));
    EXPECT_FALSE(session.isCaseSensitive());
    EXPECT_FALSE(unix->isWindowsCrossRestore(0));
    EXPECT_TRUE(session.isCaseSensitive());
    factory.reset();
  }
  session.m_siloJob = false;
  FSRSrcPath* table = factorytest::makeTable({{"/a", 1}}, TableOrder::kFactoryOrder);
  char dest[] = "/dest";
  FsRestoreUnixObjectsFactory plain(nullptr, table, 1, dest, 0x8, &session);
  EXPECT_EQ(plain.m_siloCache, nullptr);
}

TEST(FactoryLifecycle, AConstructorThatThrowsFreesTheTable) {
  // A source path that cannot be converted stops the construction; the table the factory took
  // over is freed with the base part (the sanitizer build reports a leak otherwise).
  const std::string tooLong = "C:\\" + std::string(1100, 'x');
  FSRSrcPath* table = factorytest::makeTable({{tooLong.c_str(), 0}}, TableOrder::kAsGiven);
  char dest[] = "/dest";
  try {
    FsRestoreUnixObjectsFactory factory(nullptr, table, 1, dest, 0x8, nullptr);
    ADD_FAILURE() << "the factory was built";
  } catch (const ClExceptError& e) {
    EXPECT_EQ(e.getErrCode(), 0x1700002E);
  }
}

TEST(FactoryLifecycle, EmptyTableAndDestination) {
  char dest[] = "";
  FsRestoreUnixObjectsFactory factory(nullptr, nullptr, 0, dest, 0, nullptr);
  EXPECT_STREQ(factory.getDestDir(), "");
  EXPECT_TRUE(factory.m_mkdirLevels.empty());
}

TEST(FactoryBase, DestinationChangesAndValidationSkips) {
  char dest[] = "/dest";
  FsRestoreUnixObjectsFactory factory(nullptr, nullptr, 0, dest, 0, nullptr);
  struct Row {
    const char* given;
    const char* kept;
  };
  const Row rows[] = {
      {"\\dir", "dir"},                      // one backslash is left out
      {"\\\\srv\\share", "\\\\srv\\share"},  // a UNC name is kept whole
      {"", "\\\\srv\\share"},                // an empty text changes nothing
      {"/new", "/new"},
  };
  for (const Row& row : rows) {
    std::string given = row.given;
    EXPECT_EQ(factory.setDestDir(&given[0]), 0);
    EXPECT_STREQ(factory.getDestDir(), row.kept) << row.given;
  }
  EXPECT_EQ(factory.setDestDir(nullptr), 0);
  EXPECT_STREQ(factory.getDestDir(), "/new");

  EXPECT_FALSE(FsRestoreObjectsFactory::IsValidationSkippedForFile(nullptr));
  QXFileHeader header;
  EXPECT_FALSE(FsRestoreObjectsFactory::IsValidationSkippedForFile(&header));
  header.h_flags = 0x6000;
  EXPECT_TRUE(FsRestoreObjectsFactory::IsValidationSkippedForFile(&header));
  header.h_flags = 0x4000;
  EXPECT_TRUE(FsRestoreObjectsFactory::IsValidationSkippedForFile(&header));
}

TEST(FactoryBase, InsertIntoString) {
  char text[16] = "abef";
  char insert[] = "cd";
  EXPECT_EQ(insertIntoString(text, insert, 2), 1);
  EXPECT_STREQ(text, "abcdef");
  char tail[] = "!";
  EXPECT_EQ(insertIntoString(text, tail, 6), 1);
  EXPECT_STREQ(text, "abcdef!");
}

TEST(FactoryBase, SourceKindsAndFileRange) {
  char dest[] = "/dest";
  FsRestoreUnixObjectsFactory factory(nullptr, nullptr, 0, dest, 0x8, nullptr);
  EXPECT_TRUE(factory.isWindowsCrossRestore(2));
  EXPECT_FALSE(factory.m_srcCompareCaseSensitive);
  EXPECT_TRUE(factory.isWindowsCrossRestore(213));
  EXPECT_FALSE(factory.isWindowsCrossRestore(1));
  EXPECT_TRUE(factory.m_srcCompareCaseSensitive);
  EXPECT_TRUE(factory.isNovellCrossRestore(99));
  EXPECT_FALSE(factory.isNovellCrossRestore(2));
  EXPECT_TRUE(factory.isUfsDumpFile(0x21));
  EXPECT_FALSE(factory.isUfsDumpFile(0x20));
  EXPECT_EQ(FsRestoreUnixObjectsFactory::getBasename("/a/b"), "b");
  EXPECT_EQ(FsRestoreUnixObjectsFactory::getBasename("b"), "");

  // Every preparation starts the item's byte range afresh.
  fileRange = fileRange_t(100, 200);
  fileRange.passed = 50;
  std::string path;
  std::string translated;
  QXFileHeader header = factorytest::makeHeader("/x", 0x81A4, 0);
  EXPECT_TRUE(factory.preapreFileName("/x", path, translated, &header));
  EXPECT_EQ(fileRange.start, 0);
  EXPECT_EQ(fileRange.end, -1);
  EXPECT_EQ(fileRange.passed, 0);
  EXPECT_EQ(factory.m_mappedItem, 0);
}

}  // namespace
