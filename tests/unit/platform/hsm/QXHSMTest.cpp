// The driverless HSM layer: no filter driver, no stub objects, a real mount table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hsm/QXHSM.h"

TEST(QXHSMTest, NoDriverAndNoStubPackageMeanDriverlessMode) {
  EXPECT_FALSE(IsFSDMInstalled());
  QXHSMServiceHelper::setUseCache(true);
  EXPECT_FALSE(QXHSMServiceHelper::IsFSFDriverLoaded());
  // The count is read after the first query, so whatever that query cost is already in it. If the
  // second query probed again, the two counts would differ.
  const int probes = QXHSMServiceHelper::probeCount();
  // With the cache on, the driver is probed once.
  EXPECT_FALSE(QXHSMServiceHelper::IsFSFDriverLoaded());
  EXPECT_EQ(QXHSMServiceHelper::probeCount(), probes);
}

TEST(QXHSMTest, ContextKeepsItsModeAndDriverNumber) {
  QXHSMLowLevelCtx context(2);
  // The one constructor argument seeds both getters; the setter then replaces the driver number
  // without a new context.
  EXPECT_EQ(context.getMode(), 2);
  EXPECT_EQ(context.getuseDriver(), 2);
  context.setuseDriver(5);
  EXPECT_EQ(context.getuseDriver(), 5);
  // No path has a stub object here.
  EXPECT_EQ(context.getByFileName("/"), nullptr);
  EXPECT_EQ(context.getByFileName("/tmp/anything"), nullptr);
}

TEST(QXHSMTest, PerFileOperationsFailWithAReason) {
  QXHSMLowLevelDriverless object;
  EXPECT_LT(object.isStub("/a"), 0);
  EXPECT_EQ(object.getLastErrno(), ENOTSUP);
  EXPECT_NE(object.getLastError().find("isStub"), std::string::npos);
  // The vector starts with two values so that finding it empty proves the failing call cleared it.
  std::vector<int64_t> values = {1, 2};
  EXPECT_NE(object.finish("/a", true, values), 0);
  EXPECT_TRUE(values.empty());
  EXPECT_LT(object.writeFileTrans("x", 1, 0), 0);
  EXPECT_EQ(object.isDMRFSforInPlaceRestore("/a/"), 0);
  EXPECT_EQ(object.getNonXATTRmountPoints(), "");
}

TEST(QXHSMTest, MountTableFindsTheLongestContainingMountPoint) {
  QXHSMMntTab::Entry root;
  ASSERT_TRUE(QXHSMMntTab::find("/", root));
  EXPECT_EQ(root.mountPoint, "/");
  QXHSMMntTab::Entry proc;
  // Both "/" and "/proc" contain this path, and the longer one has to win.
  ASSERT_TRUE(QXHSMMntTab::find("/proc/self", proc));
  EXPECT_EQ(proc.mountPoint, "/proc");
  EXPECT_EQ(proc.type, "proc");
  // "/procfoo" is not below "/proc".
  QXHSMMntTab::Entry other;
  ASSERT_TRUE(QXHSMMntTab::find("/procfoo", other));
  EXPECT_NE(other.mountPoint, "/proc");
}

TEST(QXHSMTest, MigratedTreesAreRecordedByWholeComponents) {
  // The record is cleared through a static call, before and after, because trees added by one
  // object could otherwise be seen by another test.
  QXHSMMigratedDirTrees::clearAll();
  QXHSMMigratedDirTrees trees(true, "client");
  trees.addTree("/data/migrated");
  std::string root;
  EXPECT_TRUE(trees.wasDirMigrated("/data/migrated/sub", &root));
  EXPECT_EQ(root, "/data/migrated");
  // "/data/migratedX" shares the characters of the recorded root but not its last component, so a
  // plain prefix comparison would wrongly match.
  EXPECT_FALSE(trees.wasDirMigrated("/data/migratedX", &root));
  EXPECT_TRUE(trees.wasAnySubDirMigrated("/data"));
  // A recorded tree does not count as a subdirectory of itself; only its ancestors, such as
  // "/data", answer true.
  EXPECT_FALSE(trees.wasAnySubDirMigrated("/data/migrated"));
  QXHSMMigratedDirTrees::clearAll();
}
