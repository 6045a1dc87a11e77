// The factory's rules for database restores that write device items into existing raw devices
// (and restore links that lead to them in place): every device they use is below the
// destination, or is the item's own source path reached through no link below the destination
// or made by the restore. A link below the destination is not followed, nothing is probed or
// created outside, and an item that would be restored at its source path, outside the destination,
// fails.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ClExceptError.h"
#include "FactoryTestSupport.h"
#include "FclRestore.h"
#include "FsRestoreObject.h"
#include "KyTestEnv.h"
#include "fs/KyRestoreFs.h"

namespace {

constexpr unsigned long kOutOfPlace = 0x8;
constexpr unsigned long kKeepTree = 0x10;  // the tree below the destination
constexpr unsigned long kNoRawDevice = 0x1700002D;

class DeviceLinkRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make device nodes";
    src = env.path("src");
    dest = env.path("dest");
    outside = env.path("outside");
    for (const std::string& d : {src, dest, outside}) ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    session.restoreDataInRawDev = 1;
  }
  void TearDown() override {
    factory.reset();  // before the session it points to
  }
  // A factory of a database restore into `dest` whose items come from below `src`.
  void makeFactory() {
    FSRSrcPath* table =
        factorytest::makeTable({{src.c_str(), 0}}, factorytest::TableOrder::kAsGiven);
    factory.reset(new FsRestoreUnixObjectsFactory(nullptr, table, 1, &dest[0],
                                                  kOutOfPlace | kKeepTree, &session));
  }
  // Where an item of this source path lands.
  std::string landing(const std::string& source, unsigned short mode) {
    std::string to;
    factory->translatePathname(to, source, nullptr, mode);
    return to;
  }
  // The error code the factory throws making the object of an item of this source path and
  // mode; 0 when it makes one.
  unsigned long createError(const std::string& source, unsigned long mode) {
    QXFileHeader h = factorytest::makeHeader(source, mode, 0);
    unsigned long code = 0;
    try {
      std::unique_ptr<FsRestoreObject> object(factory->createRestoreObject(&h, 0));
    } catch (const ClExceptError& e) {
      code = static_cast<unsigned long>(e.getErrCode());
    }
    return code;
  }
  static void makeDevice(const std::string& path) {
    ASSERT_EQ(::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0) << path;
  }
  static void makeFolders(const std::string& path) {
    for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
      ::mkdir(path.substr(0, at).c_str(), 0755);
    }
  }

  KyTestEnv env;
  std::string src, dest, outside;
  FclRestore session;
  std::unique_ptr<FsRestoreUnixObjectsFactory> factory;
};

// Each row: the layout below the destination, the item (a device or a link), and the outcome:
// refused with 0x1700002D, nothing outside created, changed or named as the item's file.
TEST_F(DeviceLinkRulesTest, DevicesAndLinksOutsideTheDestinationAreNeverUsed) {
  struct Row {
    const char* what;
    unsigned long mode;  // the item's type
    const char* item;    // its source path below src
    // Builds the layout; `at` is where the item lands, `out` the folder outside.
    void (*layout)(const std::string& at, const std::string& out, const std::string& destDir);
  };
  const std::vector<Row> rows = {
      {"a device item whose destination is a link to a device outside", 0020600, "/dev1/raw1",
       [](const std::string& at, const std::string& out, const std::string&) {
         makeFolders(at);
         makeDevice(out + "/disk");
         ASSERT_EQ(::symlink((out + "/disk").c_str(), at.c_str()), 0);
       }},
      {"a device item below a folder that is a link to a folder outside", 0020600, "/dev2/raw2",
       [](const std::string& at, const std::string& out, const std::string&) {
         makeFolders(at);
         const std::string folder = at.substr(0, at.rfind('/'));
         ASSERT_EQ(::rmdir(folder.c_str()), 0) << folder << ": " << std::strerror(errno);
         makeDevice(out + "/raw2");
         ASSERT_EQ(::symlink(out.c_str(), folder.c_str()), 0);
       }},
      {"a link item below a link to a folder outside: the probe stays out of it", 0120777,
       "/data/lnk",
       [](const std::string& at, const std::string& out, const std::string&) {
         makeFolders(at);
         const std::string folder = at.substr(0, at.rfind('/'));
         ASSERT_EQ(::rmdir(folder.c_str()), 0) << folder << ": " << std::strerror(errno);
         ASSERT_EQ(::symlink(out.c_str(), folder.c_str()), 0);
       }},
      {"a link item below a device: it would go in place, outside", 0120777, "/node/lnk",
       [](const std::string& at, const std::string&, const std::string&) {
         makeFolders(at);
         const std::string folder = at.substr(0, at.rfind('/'));
         ASSERT_EQ(::rmdir(folder.c_str()), 0) << folder << ": " << std::strerror(errno);
         makeDevice(folder);
       }},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string out = outside + "/" + std::to_string(n++);
    ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
    // The victim: a file where the old probe went, and what the in-place outcome would replace.
    env.writeFile(out + "/.tempfile0", "victim");
    makeFactory();
    const std::string source = src + row.item;
    const std::string at = landing(source, static_cast<unsigned short>(row.mode));
    ASSERT_EQ(at.compare(0, dest.size() + 1, dest + "/"), 0) << at;
    row.layout(at, out, dest);
    if (HasFatalFailure()) return;
    const std::vector<std::string> before = KyTestEnv::folderNames(out);

    EXPECT_EQ(createError(source, row.mode), kNoRawDevice);
    EXPECT_NE(factory->getFilename().compare(0, out.size(), out), 0) << factory->getFilename();
    EXPECT_NE(factory->getFilename(), source);
    EXPECT_EQ(KyTestEnv::folderNames(out), before);
    EXPECT_EQ(KyTestEnv::readFile(out + "/.tempfile0"), "victim");
    EXPECT_EQ(session.rawDevFound, 0);
  }
}

// A link below the destination is never followed, not even to the item's own source path (a
// forged stream plants it there): the item fails and the device at the source path is not used.
TEST_F(DeviceLinkRulesTest, ALinkBelowTheDestinationIsNotFollowedEvenToTheItemsOwnDevice) {
  makeFactory();
  const std::string source = src + "/dev/own";
  makeFolders(source);
  makeDevice(source);
  const std::string at = landing(source, 0020600);
  makeFolders(at);
  ASSERT_EQ(::symlink(source.c_str(), at.c_str()), 0);
  EXPECT_EQ(createError(source, 0020600), kNoRawDevice);
  EXPECT_NE(factory->getFilename(), source);
  EXPECT_EQ(session.rawDevFound, 0);
}

}  // namespace
