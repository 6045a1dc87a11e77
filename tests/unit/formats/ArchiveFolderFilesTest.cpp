// Files of the archive folder that are not regular files (a FIFO or a folder under the name of
// the catalogue or of an archive file) are refused at once with a clear error: nothing waits in
// open for a writer that never comes. A second thread stands by to open a FIFO for writing should
// the open block after all, so that a regression fails the test instead of hanging it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Catalogue.h"
#include "KyArchiveFile.h"
#include "KyTestEnv.h"

namespace {

struct FolderFileCase {
  const char* name;  // the file of the folder
  bool fifo;         // a FIFO (otherwise a folder)
  std::function<bool(const std::string& dir, std::string& error)> open;  // the reader's open
};

bool openCatalogue(const std::string& dir, std::string& error) {
  std::vector<kybackup::CatalogueEntry> entries;
  return kybackup::ReadCatalogue(dir, entries, error);
}

bool openArchiveFile(const std::string& dir, std::string& error) {
  KyArchiveFile file;
  const bool ok = file.open(dir + "/1.kyarc");
  error = file.error();
  return ok;
}

}  // namespace

TEST(ArchiveFolderFiles, AFileThatIsNotRegularIsRefusedWithoutWaiting) {
  const std::vector<FolderFileCase> cases = {
      {"catalogue.tsv", true, openCatalogue},
      {"catalogue.tsv", false, openCatalogue},
      {"1.kyarc", true, openArchiveFile},
      {"1.kyarc", false, openArchiveFile},
  };
  for (const FolderFileCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.fifo ? " as a FIFO" : " as a folder"));
    KyTestEnv env{0};
    const std::string dir = env.path("archives");
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    const std::string path = dir + "/" + c.name;
    ASSERT_EQ(c.fifo ? ::mkfifo(path.c_str(), 0600) : ::mkdir(path.c_str(), 0700), 0);

    std::mutex lock;
    std::condition_variable wake;
    bool returned = false;
    bool unblocked = false;
    std::thread standBy([&] {
      std::unique_lock<std::mutex> hold(lock);
      if (wake.wait_for(hold, std::chrono::seconds(20), [&] { return returned; })) return;
      // The open still waits: a writer lets it go on, and the test fails below.
      unblocked = true;
      const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    });
    std::string error;
    const bool ok = c.open(dir, error);
    {
      std::lock_guard<std::mutex> hold(lock);
      returned = true;
    }
    wake.notify_all();
    standBy.join();
    EXPECT_FALSE(unblocked) << "the open waited for a writer";
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "open(" + path + "): not a regular file");
  }
}
