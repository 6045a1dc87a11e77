// The source-path table of the Unix objects factory, driven from both threads at once: the
// reader switches between Windows and Unix items (each switch re-sorts the table and a Windows
// one makes its texts anew) while the seek decision translates paths on the process thread. The
// rounds repeat so that a ThreadSanitizer build sees the threads overlap.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "ClExceptError.h"
#include "FSRRecords.h"
#include "FactoryTestSupport.h"
#include "FclRestore.h"
#include "FclRestoreItemCodes.h"

using factorytest::TableOrder;

namespace {

constexpr unsigned int kUnix = 0;
constexpr unsigned int kWindows = 2;
constexpr unsigned long kOutOfPlace = 0x8;
constexpr unsigned long kKeepTree = 0x10;
constexpr unsigned short kFileMode = 0x8000;

}  // namespace

TEST(SourceTableThreads, TheSeekDecisionsTranslationSeesOneWholeTableWhileTheReaderReSortsIt) {
  FclRestore session;
  session.m_setParams = new FSRSetParams();
  // Sorted with case, "/B" comes before "/a"; without case after it: every switch moves entries.
  session.m_setParams->numSrcPaths = 3;
  FSRSrcPath* table =
      factorytest::makeTable({{"/a", 1}, {"/B", 1}, {"/c", 2}}, TableOrder::kFactoryOrder);
  char dest[] = "/dest";
  FsRestoreUnixObjectsFactory factory(nullptr, table, 3, dest, kOutOfPlace | kKeepTree, &session);

  constexpr int kSwitches = 400;
  std::atomic<bool> readerDone{false};
  std::thread reader([&] {
    g_fclOnReaderThread = true;
    for (int i = 0; i < kSwitches; ++i) {
      factory.isWindowsCrossRestore(i % 2 == 0 ? kWindows : kUnix);
    }
    readerDone = true;
  });
  // The process thread: the seek decision's translations, as long as the reader switches.
  int translations = 0;
  int wrong = 0;
  do {
    std::string to;
    try {
      factory.translatePathname(to, "/a/x/f", nullptr, kFileMode);
    } catch (const ClExceptError&) {
      to = "<refused>";
    }
    if (to != "/dest/x/f") ++wrong;
    ++translations;
  } while (!readerDone.load());
  reader.join();
  EXPECT_EQ(wrong, 0) << "of " << translations << " translations, some lost their destination";
}
