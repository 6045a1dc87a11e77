// Every item a file restore does not bring back says why, in words, on the terminal and in its
// results line: a forged archive holds one item per cause, and the kyrestore host restores it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ArchiveWriter.h"
#include "KyRestoreHost.h"
#include "KyStorageServer.h"
#include "KyTestEnv.h"
#include "KyWait.h"
#include "QXFileHeader.h"

namespace {

constexpr uint64_t kWhen = 1600000000;
// Header flag: the name field holds a stand-in, the index header the item's real path.
constexpr uint32_t kLongPathFlag = 0x20;

// One item of the forged stream.
struct Item {
  Item(std::string n, uint32_t m = 0100644, std::string d = std::string(),
       std::string l = std::string(), uint32_t r = 0, std::vector<kybackup::OptHeaderEntry> o = {})
      : name(std::move(n)),
        mode(m),
        data(std::move(d)),
        longPath(std::move(l)),
        role(r),
        options(std::move(o)) {}
  std::string name;                               // the header's name (the catalogue's path)
  uint32_t mode;                                  // type and permission bits
  std::string data;                               // file content or link target
  std::string longPath;                           // an index header's real path ("" none)
  uint32_t role;                                  // hard-link role of its pre-header
  std::vector<kybackup::OptHeaderEntry> options;  // ACLs and attributes
};

void writeStream(const std::string& dir, const std::vector<Item>& items) {
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  kybackup::ArchiveWriter writer(dir, kybackup::ArchiveWriterOptions());
  for (const Item& item : items) {
    QXFileHeader h;
    h.h_version = 1;
    h.h_osType = 25;
    h.h_nlink = item.role != 0 ? 2 : 1;
    h.h_mode = item.mode;
    h.h_size = item.data.size();
    h.h_mtime = h.h_ctime = h.h_atime = kWhen;
    h.h_inodeLow = item.role != 0 ? 4242 : 0;
    if (!item.longPath.empty()) h.h_flags |= kLongPathFlag;
    if (!item.options.empty()) h.h_attributes |= kybackup::kAttributeNetworkAcl;
    h.h_namelen = uint32_t(item.name.size() + 1);
    std::snprintf(h.h_filename, sizeof h.h_filename, "%s", item.name.c_str());
    writer.beginItem(item.name, item.mode, h.h_size, 0, kWhen, h.h_nlink);
    if (item.role != 0) writer.appendPreHeader(item.role, 1, item.name);
    writer.appendFileHeader(h);
    if (!item.options.empty()) writer.appendOptHeader(item.options);
    if (!item.longPath.empty()) {
      writer.appendIndexHeader({{kybackup::kIdxLongPath, item.longPath}});
    }
    if (!item.data.empty()) writer.appendData(item.data.data(), item.data.size());
    writer.appendEof();
    writer.endItem();
  }
  writer.finish();
}

class ItemCausesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (owners of the restored items)";
    char buffer[PATH_MAX];
    base = ::realpath(env.dir().c_str(), buffer) ? std::string(buffer) : env.dir();
  }
  // Restores the archive folder into `dest`; `stderrText` gets what the run printed there.
  KyRestoreHostResult restore(const std::string& archives, const std::string& dest,
                              std::string& stderrText, int run = 0,
                              const std::function<void(KyRestoreHost&)>& hooks = nullptr) {
    KyRestoreHostOptions o;
    o.archives = archives;
    o.dest = dest;
    o.workDir = env.path("run" + std::to_string(run));
    o.progress = 0;
    o.jobId = 7800 + run;
    o.options = 0x20 | 0x80;
    std::FILE* err = std::tmpfile();
    KyRestoreHost host(o);
    if (hooks) hooks(host);
    KyRestoreHostResult result = host.run(nullptr, err);
    std::rewind(err);
    stderrText.clear();
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, err)) > 0;) stderrText.append(chunk, n);
    std::fclose(err);
    return result;
  }

  KyTestEnv env{0};
  std::string base;
};

// The terminal's form of a word longer than 240 characters: its start and its end.
std::string cutWord(const std::string& word) {
  return word.size() <= 240 ? word : word.substr(0, 118) + "..." + word.substr(word.size() - 118);
}

// One cause: the item's name in its results line (as the terminal shows it, after "  item: "),
// and its reason, the same in both.
struct Cause {
  std::string name;    // the name the result gives the item
  std::string reason;  // what follows the name
  int status;          // the results status
};

TEST_F(ItemCausesTest, EveryItemNotRestoredSaysWhyInWords) {
  std::string deep = "/src/lnk/deep";
  while (deep.size() < 5000) deep += "/" + std::string(99, 'd');
  const std::vector<Item> items = {
      {"/src", 040755},
      {"/src/ok", 0100644, "fine"},
      // A link the restore makes: nothing is ever made or linked through it.
      {"/src/lnk", 0120777, "/"},
      {"/src/dotdot", 0100644, "dots", "/src/../../escape"},
      {"/src/throughlink", 0100644, "via", "/src/lnk/escape"},
      {"/src/deeplink", 0100644, "deep", deep},
      {"/", 0100644, "root"},
      {"/src/sock", 0140755},
      {"/src/h1", 0100644, "one inode", "", kybackup::kPreHeaderGroupLeader},
      {"/src/lnk/h2", 0100644, "one inode", "", kybackup::kPreHeaderGroupMember},
      // The kernel knows no such namespace: the attribute fails, the ACL is not in question.
      {"/src/attr", 0100644, "attr", "", 0, {{kybackup::kOptXattr, "bogus.name", "v"}}},
  };
  writeStream(env.path("archives"), items);
  const std::string dest = base + "/dest";
  std::string err;
  const KyRestoreHostResult r = restore(env.path("archives"), dest, err);
  const std::string link = "a symbolic link stands at " + dest + "/src/lnk inside the destination";
  const std::string openFailed = "Not restored:  Failed to open or create the destination item: ";
  const std::vector<Cause> causes = {
      // Refused for '..': named by the real path its index header gives, not the stand-in.
      {"/src/../../escape",
       "Not restored:  Could not convert the path to the destination format: refused: the name "
       "/src/../../escape holds '..'",
       3},
      // Through a link the restore made, at the real path.
      {dest + "/src/lnk/escape", openFailed + link, 3},
      // A path of about 5 KB: the name is cut, the reason's words are whole.
      {dest + deep, openFailed + link, 3},
      {"/",
       "Not restored:  Could not convert the path to the destination format: refused: the name / "
       "leaves no item below the destination to restore",
       3},
      {dest + "/src/sock",
       "Not restored:  The item was skipped: a socket is not restored (the program that listens "
       "on it makes it; [FileSystemAgent] nRestoreSockets 1 restores it as a node)",
       4},
      // A further name of a hard-link group, refused through the link.
      {dest + "/src/lnk/h2", openFailed + link, 3},
      {dest + "/src/attr",
       "Not restored:  Failed to apply the extended attributes: extended attribute of " + dest +
           "/src/attr: setxattr(fd ",
       12},
  };
  EXPECT_EQ(r.exitStatus, 1) << err;
  EXPECT_NE(err.find("  reason: not every item asked for was restored: 6 failed, 1 skipped\n"),
            std::string::npos)
      << err;
  const std::vector<std::string> lines =
      KyTestEnv::readLines(env.jobResultsDir() + "/0/7800/restore.out");
  for (const Cause& c : causes) {
    SCOPED_TRACE(c.name.substr(0, 80));
    // The terminal: the name (cut when long) and the whole reason.
    std::string shown = "\n  item: " + cutWord(c.name + ":") + " " + c.reason;
    if (c.status != 12) shown += "\n";
    EXPECT_NE(err.find(shown), std::string::npos) << err;
    // The results line: the whole name and the same reason.
    bool found = false;
    for (const std::string& line : lines) {
      if (line.rfind(c.name + "  ", 0) != 0) continue;
      found = true;
      EXPECT_NE(line.find("[ " + c.reason), std::string::npos) << line.substr(0, 400);
      const std::string end = "  ]  " + std::to_string(c.status);
      EXPECT_EQ(line.substr(line.size() - std::min(line.size(), end.size())), end) << line;
    }
    EXPECT_TRUE(found);
  }
  // No cause is made up: the failed attribute raises no ACL cause for the job.
  EXPECT_NE(err.find("\n  pending cause: (none)\n"), std::string::npos) << err;
  // The attribute's cause names the attribute and the system's answer.
  EXPECT_NE(err.find(", bogus.name): Operation not supported\n"), std::string::npos) << err;
  // Nothing went through the link.
  struct stat st {};
  EXPECT_NE(::lstat("/escape", &st), 0);
  EXPECT_NE(::lstat("/h2", &st), 0);
}

// A link of the job that is cut (the controller's, the storage server's) is the job's cause and
// the cause of every item it left out, said as the link said it; nothing is made up.
TEST_F(ItemCausesTest, ACutLinkSaysWhichLinkAndHow) {
  std::vector<Item> items = {{"/src", 040755}};
  for (int i = 0; i < 6; ++i) {
    items.push_back({"/src/f" + std::to_string(i), 0100644, std::string(300000, char('a' + i))});
  }
  writeStream(env.path("archives"), items);
  struct Row {
    const char* what;
    std::function<void(KyRestoreHost&)> cut;
    std::string reason;  // the job's, after "  reason: "
    std::string left;    // what every item left out says after its verdict (and its reason)
  };
  std::thread cutter;  // cuts the controller's link once the stream holds
  const std::vector<Row> rows = {
      {"controller",
       [&](KyRestoreHost& host) {
         // The stream holds part way, and the controller's link is cut while it holds: the
         // items after the hold are still to come.
         host.onStorageStarted = [&](KyStorageServer& server) {
           server.holdAfterBuffers(8);
           cutter = std::thread([&host, &server] {
             if (kyEventually([&] { return server.holding(); }, 120000)) host.cutControllerLink();
           });
         };
       },
       "Restore: the link to the controller was cut: connection closed by the peer",
       ": the link to the controller was cut: connection closed by the peer\n"},
      {"storage server",
       [](KyRestoreHost& host) {
         host.onStorageStarted = [](KyStorageServer& server) { server.cutAfterBuffers(8); };
       },
       // How the cut reached the reader is the system's (an end of stream, a reset when the
       // server left data unread): the words after the link's are the reader's for either.
       "Cause: the link to the storage server failed: ",
       ": the link to the storage server failed: "},
  };
  int run = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::string err;
    const KyRestoreHostResult r =
        restore(env.path("archives"), base + "/dest" + std::to_string(run), err, run, row.cut);
    ++run;
    if (cutter.joinable()) cutter.join();
    EXPECT_EQ(r.exitStatus, 1) << err;
    EXPECT_NE(err.find("  reason: "), std::string::npos) << err;
    EXPECT_NE(err.find(row.reason), std::string::npos) << err;
    // Every item not restored says the link's cause.
    std::size_t said = 0;
    for (std::size_t at = err.find("\n  item: "); at != std::string::npos;
         at = err.find("\n  item: ", at + 1)) {
      const std::size_t end = err.find('\n', at + 1);
      const std::string line = err.substr(at, end + 1 - at);
      EXPECT_NE(line.find(row.left), std::string::npos) << line;
      ++said;
    }
    EXPECT_GT(said, 0u) << err;
    if (std::string(row.what) == "storage server") {
      EXPECT_TRUE(
          err.find(row.reason + "the storage server closed the connection.") != std::string::npos ||
          err.find(row.reason + "reading from the storage server failed.") != std::string::npos)
          << err;
    }
  }
}

}  // namespace
