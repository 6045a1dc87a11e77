// Damaged and forged archives restored end to end by the kyrestore host: each buffer of an item
// damaged in turn, catalogue offsets that are wrong, archives cut at several points, data shorter
// or longer than the item's header says, and buffers of a type the restore does not know. For
// every case: the exit status, one results line for every item the catalogue names, every item
// reported restored equal to the source, and every other item named failed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ArchiveWriter.h"
#include "Catalogue.h"
#include "KyFileText.h"
#include "KyRestoreHost.h"
#include "KyTestEnv.h"
#include "LoopDevice.h"
#include "PipelineBuffer.h"
#include "QXFileHeader.h"
#include "foundation/KyProcessStop.h"
#include "fs/KyItemEntry.h"
#include "fs/KyRestoreFs.h"

namespace {

// A small tmpfs mounted at a folder for a test's full destination, taken off when it goes.
class SmallTmpfs {
 public:
  SmallTmpfs(std::string path, const std::string& size) : m_path(std::move(path)) {
    m_ok =
        ::system(
            ("mount -t tmpfs -o size=" + size + " kytest " + m_path + " 2>/dev/null").c_str()) == 0;
  }
  ~SmallTmpfs() {
    if (!m_ok) return;
    // The process keeps the last job's destination descriptors until the next job: a mount
    // still busy is detached, and goes when they close.
    KyRestoreFs::ConfineBelow("");
    (void)::system(("umount " + m_path + " 2>/dev/null || umount -l " + m_path).c_str());
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  bool ok() const { return m_ok; }

 private:
  std::string m_path;  // the mount point
  bool m_ok = false;   // mounted, so to be taken off
};

// One item of the test archive.
struct Item {
  std::string path;   // as backed up
  uint32_t mode;      // type and permission bits
  std::string data;   // file content or link target
  uint32_t role = 0;  // hard-link role of its pre-header (leader, member)
};

const std::vector<Item>& items() {
  static const std::vector<Item> all = {
      {"/src", 040755, ""},
      {"/src/a", 0100644, std::string(40000, 'a') + std::string(30000, 'A')},
      {"/src/b", 0100600, "bravo"},
      {"/src/link", 0120777, "b"},
      {"/src/c", 0100644, std::string(5000, 'c')},
  };
  return all;
}

// The items with a hard-link group after them: two names of one file, then one more file.
const std::vector<Item>& itemsWithLinks() {
  static const std::vector<Item> all = [] {
    std::vector<Item> v = items();
    v.push_back({"/src/h1", 0100644, "one inode", kybackup::kPreHeaderGroupLeader});
    v.push_back({"/src/h2", 0100644, "one inode", kybackup::kPreHeaderGroupMember});
    v.push_back({"/src/z", 0100644, std::string(3000, 'z')});
    return v;
  }();
  return all;
}

// How a case forges the stream of one item while the archive is written.
struct Forgery {
  std::string item;          // the item forged ("" none)
  int64_t sizeDelta = 0;     // its header's size against its data (short or long data)
  bool unknownType = false;  // a buffer of an unknown type between its two data buffers
  bool hardLinks = false;    // the archive holds itemsWithLinks()
  std::string rename = "";   // the name the stream and the catalogue give `item` ("" its own)
};

// The name the archive gives `path` under `forgery`.
std::string nameIn(const Forgery& forgery, const std::string& path) {
  return path == forgery.item && !forgery.rename.empty() ? forgery.rename : path;
}

const std::vector<Item>& itemsOf(const Forgery& forgery) {
  return forgery.hardLinks ? itemsWithLinks() : items();
}

// Where each buffer of each item lies, as written.
struct Layout {
  std::map<std::string, std::vector<uint64_t>> buffers;  // item path -> buffer offsets
  uint64_t end = 0;                                      // length of the archive file
};

QXFileHeader headerOf(const Item& item, uint64_t size) {
  QXFileHeader h;
  h.h_version = 1;
  h.h_osType = 25;
  h.h_nlink = item.role != 0 ? 2 : 1;
  h.h_mode = item.mode;
  h.h_size = size;
  h.h_mtime = h.h_ctime = h.h_atime = 1600000000;
  h.h_namelen = uint32_t(item.path.size() + 1);
  std::snprintf(h.h_filename, sizeof h.h_filename, "%s", item.path.c_str());
  return h;
}

Layout writeArchive(const std::string& dir, const Forgery& forgery) {
  Layout layout;
  EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0);
  kybackup::ArchiveWriter writer(dir, kybackup::ArchiveWriterOptions());
  for (const Item& item : itemsOf(forgery)) {
    const bool forged = item.path == forgery.item;
    Item named = item;
    named.path = nameIn(forgery, item.path);
    std::vector<uint64_t>& at = layout.buffers[item.path];
    writer.beginItem(named.path, item.mode, item.data.size(), 0, 1600000000,
                     item.role != 0 ? 2 : 1);
    at.push_back(writer.currentOffset());
    writer.appendPreHeader(item.role, item.role != 0 ? 1 : 0, named.path);
    at.push_back(writer.currentOffset());
    const int64_t size = int64_t(item.data.size()) + (forged ? forgery.sizeDelta : 0);
    writer.appendFileHeader(headerOf(named, uint64_t(size)));
    if (!item.data.empty()) {
      // Files of more than one buffer are written in two.
      const std::size_t first = item.data.size() > 40000 ? 40000 : item.data.size();
      at.push_back(writer.currentOffset());
      writer.appendData(item.data.data(), first);
      if (forged && forgery.unknownType) writer.appendBuffer(400, "rest", 4);
      if (first < item.data.size()) {
        at.push_back(writer.currentOffset());
        writer.appendData(item.data.data() + first, item.data.size() - first);
      }
    }
    at.push_back(writer.currentOffset());
    writer.appendEof();
    writer.endItem();
  }
  layout.end = writer.currentOffset();
  writer.finish();
  return layout;
}

// Rewrites the catalogue line of `path` to give `offset`.
void setCatalogueOffset(const std::string& dir, const std::string& path, uint64_t offset) {
  const std::string file = dir + "/catalogue.tsv";
  std::string out;
  for (const std::string& line : KyTestEnv::readLines(file)) {
    kybackup::CatalogueEntry entry;
    std::string why;
    ASSERT_TRUE(kybackup::ParseCatalogueLine(line, entry, why)) << line;
    if (entry.path == path) entry.offset = offset;
    out += kybackup::FormatCatalogueLine(entry) + "\n";
  }
  const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, out.data(), out.size()), ssize_t(out.size()));
  ::close(fd);
}

// One line of the results file: the item it names and its status.
struct ResultLine {
  std::string text;
  int status = -1;
};

std::vector<ResultLine> resultLines(const std::string& file) {
  std::vector<ResultLine> out;
  for (const std::string& line : KyTestEnv::readLines(file)) {
    const std::size_t space = line.find_last_of(' ');
    if (space == std::string::npos) continue;
    ResultLine r;
    r.text = line.substr(0, space);
    r.status = std::atoi(line.c_str() + space + 1);
    out.push_back(r);
  }
  return out;
}

// Whether `dest` + the item's path holds the item as backed up.
bool equalsSource(const std::string& dest, const Item& item) {
  const std::string path = dest + item.path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || (st.st_mode & S_IFMT) != (item.mode & S_IFMT)) {
    return false;
  }
  if (S_ISREG(st.st_mode)) return kySlurp(path) == item.data && st.st_mtime == 1600000000;
  if (S_ISLNK(st.st_mode)) {
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    return n >= 0 && std::string(target, std::size_t(n)) == item.data;
  }
  return true;
}

struct Case {
  const char* what;
  Forgery forgery;
  // Damage done to the written archive (file path, layout), may be empty.
  std::function<void(const std::string&, const std::string&, const Layout&)> damage;
  std::vector<std::string> failed;  // the items that must be named failed
  std::string cause;                // a text the results give for the first of them
  // Planted in the destination before the restore (may be empty), with a folder outside it
  // that must stay empty.
  std::function<void(const std::string& dest, const std::string& outside)> plant = nullptr;
  // A text of the one archive line the run gives ("": no archive line is checked).
  std::string archiveSays = "";
};

// Flips the first byte of the buffer header at `offset` (its magic): the storage side finds the
// buffer damaged.
void damageBufferAt(const std::string& archive, uint64_t offset) {
  const int fd = ::open(archive.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char byte = 0;
  ASSERT_EQ(::pread(fd, &byte, 1, off_t(offset)), 1);
  byte = char(byte ^ 0x5A);
  ASSERT_EQ(::pwrite(fd, &byte, 1, off_t(offset)), 1);
  ::close(fd);
}

// Changes the type of the buffer at `offset` (the low byte of its type field, which no checksum
// covers) to one the restore does not know.
void damageTypeAt(const std::string& archive, uint64_t offset) {
  const int fd = ::open(archive.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char byte = 0;
  ASSERT_EQ(::pread(fd, &byte, 1, off_t(offset + 7)), 1);
  byte = char(byte ^ 0xff);
  ASSERT_EQ(::pwrite(fd, &byte, 1, off_t(offset + 7)), 1);
  ::close(fd);
}

void cutAt(const std::string& archive, uint64_t length) {
  ASSERT_EQ(::truncate(archive.c_str(), off_t(length)), 0);
}

class DamagedArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (owners of the restored items)";
  }
  std::string realPath(const std::string& path) const {
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : path;
  }
  // The host's options for one run: the run folder `run` of the test's folder, no progress line.
  KyRestoreHostOptions hostOptions(const std::string& archives, const std::string& dest,
                                   const std::string& run, long long jobId) const {
    KyRestoreHostOptions o;
    o.archives = archives;
    o.dest = dest;
    o.workDir = env.path(run);
    o.progress = 0;
    o.jobId = jobId;
    return o;
  }
  // Runs the host as `o` gives, with what it says on stderr in `said`.
  static KyRestoreHostResult runSaying(const KyRestoreHostOptions& o, std::string& said) {
    std::FILE* err = std::tmpfile();
    if (err == nullptr) {
      ADD_FAILURE() << "no temporary file for stderr";
      return KyRestoreHost(o).run(nullptr, nullptr);
    }
    KyRestoreHostResult result = KyRestoreHost(o).run(nullptr, err);
    std::rewind(err);
    said.clear();
    for (int ch; (ch = std::fgetc(err)) != EOF;) said += char(ch);
    std::fclose(err);
    return result;
  }
  KyTestEnv env{3};
};

TEST_F(DamagedArchiveTest, EveryItemIsRestoredWholeOrNamedFailed) {
  const char* readError = "The storage side could not read the item";
  std::vector<Case> cases = {
      {"an intact archive", {}, nullptr, {}, ""},
  };
  // Each buffer of /src/a damaged in turn: pre-header, header, both data buffers, end of file.
  const char* bufferNames[] = {"pre-header", "header", "first data", "second data", "end of file"};
  for (int i = 0; i < 5; ++i) {
    cases.push_back({bufferNames[i],
                     {},
                     [i](const std::string& archive, const std::string&, const Layout& l) {
                       damageBufferAt(archive, l.buffers.at("/src/a")[std::size_t(i)]);
                     },
                     {"/src/a"},
                     readError});
  }
  // Refused names say why: a link planted on the way, a name that climbs out.
  cases.push_back({"a symbolic link planted at a folder on the way",
                   {"/src/b", 0, false, false, "/up/b"},
                   nullptr,
                   {"/src/b"},
                   "a symbolic link stands at DEST/up inside the destination",
                   [](const std::string& dest, const std::string& outside) {
                     ASSERT_EQ(::mkdir(dest.c_str(), 0700), 0);
                     ASSERT_EQ(::symlink(outside.c_str(), (dest + "/up").c_str()), 0);
                   }});
  cases.push_back({"a name with '..'",
                   {"/src/b", 0, false, false, "/src/../../b"},
                   nullptr,
                   {"/src/b"},
                   "refused: the name /src/../../b holds '..'"});
  cases.push_back({"a catalogue offset one byte off",
                   {},
                   [](const std::string&, const std::string& dir, const Layout& l) {
                     setCatalogueOffset(dir, "/src/b", l.buffers.at("/src/b")[0] + 1);
                   },
                   {"/src/b"},
                   readError});
  cases.push_back({"a catalogue offset of another item",
                   {},
                   [](const std::string&, const std::string& dir, const Layout& l) {
                     setCatalogueOffset(dir, "/src/b", l.buffers.at("/src/c")[0]);
                   },
                   {"/src/b"},
                   "another item where its catalogue line points"});
  cases.push_back({"cut inside the first data buffer of /src/a",
                   {},
                   [](const std::string& archive, const std::string&, const Layout& l) {
                     cutAt(archive, l.buffers.at("/src/a")[2] + 500);
                   },
                   {"/src/a", "/src/b", "/src/link", "/src/c"},
                   readError});
  cases.push_back({"cut at the start of /src/b",
                   {},
                   [](const std::string& archive, const std::string&, const Layout& l) {
                     cutAt(archive, l.buffers.at("/src/b")[0]);
                   },
                   {"/src/b", "/src/link", "/src/c"},
                   readError,
                   nullptr,
                   // One line for the cut, not one per item beyond it.
                   " bytes; 3 item(s) of the catalogue lie beyond it"});
  cases.push_back({"cut right after the pre-header of /src/c",
                   {},
                   [](const std::string& archive, const std::string&, const Layout& l) {
                     cutAt(archive, l.buffers.at("/src/c")[1]);
                   },
                   {"/src/c"},
                   "The archive did not bring the item"});
  cases.push_back({"cut before the end of file of /src/c",
                   {},
                   [](const std::string& archive, const std::string&, const Layout& l) {
                     cutAt(archive, l.buffers.at("/src/c").back());
                   },
                   {"/src/c"},
                   "Not completely restored"});
  cases.push_back({"data shorter than the header says",
                   {"/src/b", 4},
                   nullptr,
                   {"/src/b"},
                   "not the size its header gives"});
  cases.push_back({"data longer than the header says",
                   {"/src/a", -4},
                   nullptr,
                   {"/src/a"},
                   "not the size its header gives"});
  cases.push_back({"a link target shorter than the header says",
                   {"/src/link", 1},
                   nullptr,
                   {"/src/link"},
                   "not the size its header gives"});
  cases.push_back({"a buffer of an unknown type inside a file",
                   {"/src/a", 0, true},
                   nullptr,
                   {"/src/a"},
                   "a type the restore does not know"});
  // A hard-link member gets its result when it is linked at its pre-header, and its own copy of
  // the data is passed over: damage there leaves it and the item after it whole.
  cases.push_back({"an end of file of an unknown type in a hard-link member",
                   {"", 0, false, true},
                   [](const std::string& archive, const std::string&, const Layout& l) {
                     damageTypeAt(archive, l.buffers.at("/src/h2").back());
                   },
                   {},
                   ""});
  // The first name's end never comes: it is cut, and the member is not linked to the piece.
  cases.push_back({"an end of file of an unknown type in a hard-link group's first name",
                   {"", 0, false, true},
                   [](const std::string& archive, const std::string&, const Layout& l) {
                     damageTypeAt(archive, l.buffers.at("/src/h1").back());
                   },
                   {"/src/h1", "/src/h2"},
                   "a type the restore does not know"});

  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = env.path("archives" + std::to_string(n));
    const std::string dest = realPath(env.dir()) + "/restored" + std::to_string(n);
    const Layout layout = writeArchive(dir, c.forgery);
    if (c.damage) c.damage(dir + "/1.kyarc", dir, layout);
    const std::string outside = env.path("outside" + std::to_string(n));
    ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
    if (c.plant) c.plant(dest, outside);
    if (HasFatalFailure()) return;
    const KyRestoreHostOptions o = hostOptions(dir, dest, "run" + std::to_string(n), 7700 + n);
    ++n;
    const KyRestoreHostResult result = KyRestoreHost(o).run(nullptr, nullptr);
    EXPECT_EQ(result.exitStatus, c.failed.empty() ? 0 : 1) << result.error;
    // A failed job says why on its "reason:" line, also when only its items failed.
    EXPECT_EQ(result.failureReason.empty(), c.failed.empty()) << result.failureReason;
    EXPECT_TRUE(KyTestEnv::folderNames(outside).empty()) << "the restore wrote outside";
    if (!c.archiveSays.empty()) {
      std::string said;
      for (const std::string& a : result.archiveProblems) said += a + "\n";
      EXPECT_EQ(result.archiveProblems.size(), 1u) << said;
      EXPECT_NE(said.find(c.archiveSays), std::string::npos) << said;
    }
    const std::vector<ResultLine> lines = resultLines(result.resultsFile);
    for (const Item& item : itemsOf(c.forgery)) {
      SCOPED_TRACE(item.path);
      // Exactly one line names the item: restored under its destination, or failed under its
      // destination or, when it never got one, its backed-up path.
      std::vector<ResultLine> mine;
      for (const ResultLine& line : lines) {
        if (line.text.rfind(dest + item.path + " ", 0) == 0 ||
            line.text.rfind(nameIn(c.forgery, item.path) + " ", 0) == 0) {
          mine.push_back(line);
        }
      }
      std::string all;
      for (const ResultLine& line : lines)
        all += line.text + " " + std::to_string(line.status) + "\n";
      ASSERT_EQ(mine.size(), 1u) << "results file " << result.resultsFile << ":\n" << all;
      const bool mustFail =
          std::find(c.failed.begin(), c.failed.end(), item.path) != c.failed.end();
      if (mine[0].status == 5) {
        EXPECT_FALSE(mustFail) << "reported restored: " << mine[0].text;
        EXPECT_TRUE(equalsSource(dest, item)) << "reported restored but not the backed-up item";
      } else {
        EXPECT_TRUE(mustFail) << "named failed: " << mine[0].text;
        // 3 failed, 10 the storage side could not read it.
        EXPECT_TRUE(mine[0].status == 3 || mine[0].status == 10) << mine[0].text;
      }
    }
    if (!c.failed.empty()) {
      std::string cause = c.cause;
      const std::size_t placeholder = cause.find("DEST");
      if (placeholder != std::string::npos) cause.replace(placeholder, 4, dest);
      bool causeNamed = false;
      for (const ResultLine& line : lines) {
        const bool first = line.text.rfind(dest + c.failed[0] + " ", 0) == 0 ||
                           line.text.rfind(nameIn(c.forgery, c.failed[0]) + " ", 0) == 0;
        causeNamed = causeNamed || (first && line.text.find(cause) != std::string::npos);
      }
      std::string all;
      for (const ResultLine& line : lines) all += line.text + "\n";
      EXPECT_TRUE(causeNamed) << c.failed[0] << " is not named with \"" << cause << "\":\n" << all;
    }
  }
}

}  // namespace

namespace {

// One item of an archive whose restore fails part way.
struct FailItem {
  std::string path;      // as backed up
  uint32_t mode;         // type and permission bits
  std::string stream;    // what the archive carries for it (a Windows item: its backup stream)
  std::string restored;  // the content the item must have once restored
  uint32_t osType;       // of the client it was backed up on (2: Windows)
};

// The backed-up times of every failing item.
constexpr time_t kBackedUp = 1600000000;

std::string windowsStream(const std::string& data) {
  auto header = [](uint32_t id, uint64_t size) {
    std::string out;
    auto put = [&out](uint64_t value, unsigned bytes) {
      for (unsigned i = 0; i < bytes; ++i) out.push_back(char((value >> (8 * i)) & 0xFF));
    };
    put(id, 4);
    put(0x2, 4);  // attributes
    put(size, 8);
    put(0, 4);  // no stream name
    return out;
  };
  const std::string security(120, 's');
  return header(3, security.size()) + security + header(1, data.size()) + data;
}

// The item at `aclOn` ("" none) carries an ACL that no destination can take.
// `aclOn` carries an ACL no system can apply; `metaOn` a plain ACL and an extended attribute.
void writeFailArchive(const std::string& dir, const std::vector<FailItem>& list,
                      const std::string& aclOn, const std::string& metaOn = "") {
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  kybackup::ArchiveWriter writer(dir, kybackup::ArchiveWriterOptions());
  for (const FailItem& item : list) {
    writer.beginItem(item.path, item.mode, item.stream.size(), 0, kBackedUp, 1);
    writer.appendPreHeader(0, 0, item.path);
    QXFileHeader h = headerOf(Item{item.path, item.mode, item.stream}, item.stream.size());
    h.h_osType = item.osType;
    const bool badAcl = item.path == aclOn;
    const bool meta = item.path == metaOn;
    if (badAcl || meta) h.h_attributes |= (1ull << 56);
    writer.appendFileHeader(h);
    if (meta) {
      writer.appendOptHeader(
          {{1, "", "user::rw-\nuser:root:r--\ngroup::r--\nmask::r--\nother::r--\n"},
           {3, "user.kytest", "value"}});
    }
    if (badAcl) {
      // A named user no system has: the ACL is well framed but cannot be applied.
      writer.appendOptHeader({{1, "",
                               "user::rw-\nuser:no-such-user-kyrestore:r--\ngroup::r--\n"
                               "mask::r--\nother::r--\n"}});
    }
    // In buffers of 64 KiB, so that a stream of 100,000 bytes arrives in two of them.
    for (std::size_t at = 0; at < item.stream.size(); at += 65536) {
      writer.appendData(item.stream.data() + at,
                        std::min<std::size_t>(65536, item.stream.size() - at));
    }
    writer.appendEof();
    writer.endItem();
  }
  writer.finish();
}

// Whether the item stands at `dest` + its path as backed up: content and times.
bool restoredEqual(const std::string& dest, const FailItem& item) {
  const std::string path = dest + item.path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || (st.st_mode & S_IFMT) != (item.mode & S_IFMT) ||
      st.st_mtime != kBackedUp) {
    return false;
  }
  if (S_ISDIR(st.st_mode)) return (st.st_mode & 07777) == (item.mode & 07777);
  return kySlurp(path) == item.restored;
}

// The entries of `folder` whose name starts with the restore's private prefix.
std::vector<std::string> privateEntries(const std::string& folder) {
  std::vector<std::string> out;
  for (const std::string& name : KyTestEnv::folderNames(folder)) {
    const std::size_t slash = name.find_last_of('/');
    const std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
    if (leaf.rfind(".kyrestore~", 0) == 0) out.push_back(name);
  }
  return out;
}

// The restore process killed while it writes: the writing thread stops after this many bytes,
// says so through the pipe and waits for the signal.
int g_killPipe = -1;
constexpr unsigned long long kKillAfterBytes = 1u << 20;
void stopWriterForTheKill(unsigned long long written) {
  if (written < kKillAfterBytes || g_killPipe < 0) return;
  const char byte = 'k';
  if (::write(g_killPipe, &byte, 1) != 1) ::_exit(4);
  for (;;) ::pause();
}

// The restore process stopped by SIGINT or SIGTERM while it writes: the writing thread says so
// once through the pipe, then waits for the stop the signal asks and a moment more, so that the
// stop has reached the session before the file's next write.
void holdWriterForTheStop(unsigned long long written) {
  if (written < kKillAfterBytes || g_killPipe < 0) return;
  const char byte = 's';
  if (::write(g_killPipe, &byte, 1) != 1) ::_exit(4);
  g_killPipe = -1;
  for (int i = 0; i < 3000 && !kyProcessStopRequested(); ++i) ::usleep(10000);
  ::usleep(500000);
}

// Items that fail on the way to the disk or part way through it: their owner, data, ACL, close,
// times or commit fail, a Windows item's stream fails in its middle, a folder's deferred times
// or mode fail at the restore's end, the process is killed while it writes a large file. Each
// is named failed with its cause, never stands at its name with the backed-up times, leaves no
// private entry behind once rerun, and the rerun of the same archive into the same folder
// restores every item equal.
TEST_F(DamagedArchiveTest, AFailedItemIsReplacedByTheRerun) {
  struct Fault {
    KyFsOp op;
    int error;
    int skip;   // calls of that kind let through first
    int times;  // calls that fail (-1: every later one)
  };
  // How a case differs from a plain file of its own.
  enum Shape : unsigned {
    kBadAcl = 1,        // the failing item carries an ACL the destination cannot take
    kWindows = 2,       // the file is a Windows item
    kFolder = 4,        // a folder /src/d holds the file
    kFileBeside = 8,    // the folder is there, the file beside it: nothing changes the
                        // folder once it is closed
    kReadOnly = 16,     // the folder's mode is 0555
    kKill = 32,         // the first run is killed (SIGKILL) while it writes the file
    kPrivateName = 64,  // the first run makes files under their private name
    kOldEntry = 128,    // an older version of the file is at its name before
    kMeta = 256,        // the file carries an ACL and an extended attribute
    kInterrupt = 512,   // the first run, the kyrestore program, gets SIGINT while it writes
    kTerminate = 1024,  // ... SIGTERM
  };
  struct FailCase {
    const char* what;
    std::vector<Fault> faults;  // armed for the first run
    const char* failed;         // the item that must be named failed ("" with kKill)
    const char* cause;          // a text its failure line gives ("" none checked)
    unsigned shape;             // Shape bits
  };
  const std::vector<FailCase> cases = {
      {"the owner cannot be set",
       {{KyFsOp::Fchown, EPERM, 0, -1}},
       "/src/f",
       "fchown(DEST/src/f): Operation not permitted",
       0},
      {"the data cannot be written",
       {{KyFsOp::Write, EIO, 0, -1}},
       "/src/f",
       "write(DEST/src/f): Input/output error",
       0},
      {"the ACL cannot be applied",
       {},
       "/src/f",
       "access control list: ACL of DEST/src/f: ",
       kBadAcl},
      // A destination without ACLs or extended attributes (ramfs, some network file systems).
      {"the destination takes no ACL",
       {{KyFsOp::Acl, EOPNOTSUPP, 0, -1}},
       "/src/f",
       "ACL of DEST/src/f: acl_set(fd ",
       kMeta},
      {"the destination takes no extended attribute",
       {{KyFsOp::Xattr, EOPNOTSUPP, 0, -1}},
       "/src/f",
       "Operation not supported",
       kMeta},
      {"the file's close fails", {{KyFsOp::Close, EIO, 0, -1}}, "/src/f", "close(", 0},
      {"the file's close fails over an older version",
       {{KyFsOp::Close, EIO, 0, -1}},
       "/src/f",
       "close(",
       kOldEntry},
      {"the file's times cannot be set", {{KyFsOp::Times, EIO, 0, -1}}, "/src/f", "futimens(", 0},
      {"the file cannot be linked at its name, over an older version",
       {{KyFsOp::Link, EIO, 0, -1}},
       "/src/f",
       "link(",
       kOldEntry},
      {"the file made at its name cannot take its own mode",
       {{KyFsOp::Fchmod, EIO, 0, -1}},
       "/src/f",
       "fchmod(",
       0},
      {"the file cannot be renamed to its name over an older version",
       {{KyFsOp::Rename, EIO, 0, -1}},
       "/src/f",
       "rename(",
       kPrivateName | kOldEntry},
      {"a Windows item's data stream fails in its middle",
       {{KyFsOp::Write, EIO, 1, -1}},
       "/src/f",
       "",
       kWindows},
      {"a folder's owner cannot be set",
       {{KyFsOp::Fchown, EPERM, 0, 1}},
       "/src/d",
       "fchown(",
       kFolder | kFileBeside},
      {"a folder's ACL cannot be applied at its close",
       {},
       "/src/d",
       "",
       kFolder | kFileBeside | kBadAcl},
      {"a folder's times fail at the restore's end",
       {{KyFsOp::Utime, EIO, 0, -1}},
       "/src/d",
       "utimensat(",
       kFolder},
      {"a read-only folder's mode fails at the restore's end",
       {{KyFsOp::Chmod, EIO, 0, -1}},
       "/src/d",
       "chmod(",
       kFolder | kReadOnly},
      {"killed while the file is written", {}, "", "", kKill},
      {"killed while the file is written under its private name, over an older version",
       {},
       "",
       "",
       kKill | kPrivateName | kOldEntry},
      {"stopped by SIGINT while the file is written", {}, "", "", kInterrupt},
      {"stopped by SIGTERM while the file is written over an older version",
       {},
       "",
       "",
       kTerminate | kOldEntry},
  };
  int n = 0;
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The signal that ends the first run while it writes the file (0 none).
    const int signal = c.shape & kKill        ? SIGKILL
                       : c.shape & kInterrupt ? SIGINT
                       : c.shape & kTerminate ? SIGTERM
                                              : 0;
    const bool kill = signal != 0;
    const bool windows = (c.shape & kWindows) != 0;
    const std::string dir = env.path("fail-archives" + std::to_string(n));
    const std::string dest = realPath(env.dir()) + "/fail-restored" + std::to_string(n);
    const bool folder = (c.shape & kFolder) != 0;
    const std::string top = folder && !(c.shape & kFileBeside) ? "/src/d" : "/src";
    // A file large enough for many writes where the restore is killed while it writes; larger
    // where it is stopped, so that the stop comes while much of it is still on its way.
    const std::size_t size = signal == SIGKILL ? 3u << 20
                             : kill            ? 48u << 20
                             : windows         ? 100000u
                                               : 9000u;
    std::string data(size, 'f');
    for (std::size_t i = 0; i < data.size(); i += 4093) data[i] = char('a' + i % 26);
    std::vector<FailItem> list;
    if (folder)
      list.push_back({"/src/d", S_IFDIR | (c.shape & kReadOnly ? 0555u : 0755u), "", "", 1});
    list.push_back(
        {top + "/f", 0100644, windows ? windowsStream(data) : data, data, windows ? 2u : 1u});
    writeFailArchive(dir, list, c.shape & kBadAcl ? c.failed : "", c.shape & kMeta ? c.failed : "");
    if (HasFatalFailure()) return;
    const std::string file = dest + top + "/f";
    if (c.shape & kOldEntry) {
      ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
      ASSERT_EQ(::mkdir((dest + top).c_str(), 0755), 0);
      env.writeFile(file, "the older version");
      const struct timespec old[2] = {{1500000000, 0}, {1500000000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
    }
    KyRestoreHostOptions o = hostOptions(dir, dest, "fail-run" + std::to_string(n), 7800 + 2 * n);
    o.options = 0x20 | 0x80;
    if (kill) {
      int pipeFds[2];
      ASSERT_EQ(::pipe(pipeFds), 0);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(pipeFds[0]);
        g_killPipe = pipeFds[1];
        KyItemEntry::s_noTmpfile = (c.shape & kPrivateName) != 0;
        if (signal == SIGKILL) {
          KyFsFaults::SetWriteHook(stopWriterForTheKill);
          KyRestoreHost(o).run(nullptr, nullptr);
          ::_exit(3);  // never reached when the kill came
        }
        // The program itself, which turns the signal into the job's stop.
        KyFsFaults::SetWriteHook(holdWriterForTheStop);
        const std::string job = std::to_string(o.jobId);
        std::vector<std::string> args = {"kyrestore", "--archives", o.archives, "--dest",
                                         o.dest,      "--work",     o.workDir,  "--job-id",
                                         job,         "--options",  "0xA0",     "--no-progress"};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        ::_exit(KyRestoreMain(int(args.size()), argv.data()));
      }
      ::close(pipeFds[1]);
      char byte = 0;
      const ssize_t got = ::read(pipeFds[0], &byte, 1);
      ::close(pipeFds[0]);
      if (got == 1) ::kill(child, signal);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      if (signal == SIGKILL) {
        ASSERT_TRUE(got == 1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the restore was not killed while it wrote the file: status " << status;
      } else {
        // Stopped on request: 128 + the signal's number.
        ASSERT_TRUE(got == 1 && WIFEXITED(status) && WEXITSTATUS(status) == 128 + signal)
            << "the restore did not stop on the signal while it wrote the file: status " << status;
      }
      if ((c.shape & kPrivateName) != 0) {
        EXPECT_FALSE(privateEntries(dest + top).empty()) << "the killed run wrote no private name";
      }
    } else {
      KyItemEntry::s_noTmpfile = (c.shape & kPrivateName) != 0;
      for (const Fault& f : c.faults) KyFsFaults::Arm(f.op, f.skip, f.error, -1, f.times);
      const KyRestoreHostResult first = KyRestoreHost(o).run(nullptr, nullptr);
      KyFsFaults::Clear();
      KyItemEntry::s_noTmpfile = false;
      EXPECT_EQ(first.exitStatus, 1);
      const std::string failed = dest + c.failed;
      std::string cause = c.cause;
      const std::size_t placeholder = cause.find("DEST");
      if (placeholder != std::string::npos) cause.replace(placeholder, 4, dest);
      std::string listed;
      bool named = false;
      for (const std::string& line : first.failedItems) {
        listed += line + "\n";
        // By its destination, or by its backed-up path when it failed before it had one.
        const bool mine = line.rfind(failed + ":", 0) == 0 || line.rfind(failed + "/:", 0) == 0 ||
                          line.rfind(std::string(c.failed) + ":", 0) == 0;
        named = named || (mine && line.find(cause) != std::string::npos);
      }
      EXPECT_TRUE(named) << c.failed << " is not named failed with \"" << cause << "\":\n"
                         << listed << first.failureReason;
      // The verdict's counts agree with the failure.
      EXPECT_GE(first.itemsFailed, 1u) << listed;
    }
    // Whatever stands at the failed names is not taken for the backed-up items: it does not
    // have their times.
    for (const FailItem& item : list) {
      struct stat st {};
      const bool failed = c.failed == item.path || (kill && S_ISREG(item.mode));
      // A stop may come after the file's last byte arrived: then the file is whole.
      const bool whole = signal != 0 && signal != SIGKILL && restoredEqual(dest, item);
      if (failed && !whole && ::lstat((dest + item.path).c_str(), &st) == 0) {
        EXPECT_NE(st.st_mtime, kBackedUp) << item.path << " failed but keeps the backed-up time";
      }
    }
    const bool stoppedWhole = signal != 0 && signal != SIGKILL && restoredEqual(dest, list.back());
    if ((c.shape & kOldEntry) && !stoppedWhole) {
      EXPECT_TRUE(kySlurp(file) == "the older version") << "the older version did not stay";
    }

    o.workDir = env.path("fail-rerun" + std::to_string(n));
    o.jobId = 7801 + 2 * n;
    o.options = 0x20;  // the rerun without ACLs: the file itself must come back
    // The rerun as the first run made its files (a private name of the killed run is there).
    KyItemEntry::s_noTmpfile = (c.shape & kPrivateName) != 0;
    const KyRestoreHostResult rerun = KyRestoreHost(o).run(nullptr, nullptr);
    KyItemEntry::s_noTmpfile = false;
    EXPECT_EQ(rerun.exitStatus, 0) << "the rerun did not replace the failed item";
    for (const FailItem& item : list) {
      EXPECT_TRUE(restoredEqual(dest, item)) << "the rerun did not restore " << item.path;
    }
    EXPECT_EQ(privateEntries(dest + top), std::vector<std::string>())
        << "a private entry is left beside the item";
    ++n;
  }
}

}  // namespace

namespace {

// A destination that fills up while a file is written: the job ends through its normal end with
// the full disk's status, the items restored before it stay whole, and the results file names
// the full disk as the cause for the item being written and the items after it.
TEST_F(DamagedArchiveTest, AFullDestinationEndsTheJobWithItsOwnStatus) {
  const std::string full = realPath(env.dir()) + "/full";
  ASSERT_EQ(::mkdir(full.c_str(), 0700), 0);
  SmallTmpfs mounted(full, "2m");
  if (!mounted.ok()) GTEST_SKIP() << "cannot mount a small tmpfs (needs root and tmpfs)";

  const std::vector<Item> all = {
      {"/src", 040755, ""},
      {"/src/a", 0100644, std::string(5000, 'a')},
      {"/src/b", 0100600, "bravo"},
      {"/src/big", 0100644, std::string(3 << 20, 'B')},
      {"/src/c", 0100644, std::string(5000, 'c')},
  };
  const std::string dir = env.path("full-archives");
  {
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    kybackup::ArchiveWriter writer(dir, kybackup::ArchiveWriterOptions());
    for (const Item& item : all) {
      writer.beginItem(item.path, item.mode, item.data.size(), 0, 1600000000, 1);
      writer.appendPreHeader(0, 0, item.path);
      writer.appendFileHeader(headerOf(item, item.data.size()));
      if (!item.data.empty()) writer.appendData(item.data.data(), item.data.size());
      writer.appendEof();
      writer.endItem();
    }
    writer.finish();
  }
  // Each way a file is made: unnamed until it is whole, or under its private name.
  for (const bool privateName : {false, true}) {
    SCOPED_TRACE(privateName ? "private name" : "unnamed");
    const std::string dest = full + (privateName ? "/dest-named" : "/dest");
    const long long job = privateName ? 7901 : 7900;
    std::string stderrText;
    KyItemEntry::s_noTmpfile = privateName;
    const KyRestoreHostResult result = runSaying(
        hostOptions(dir, dest, privateName ? "full-run-named" : "full-run", job), stderrText);
    KyItemEntry::s_noTmpfile = false;

    EXPECT_EQ(result.exitStatus, 3) << stderrText;
    EXPECT_NE(stderrText.find("kyrestore: job " + std::to_string(job) +
                              " failed: the destination is full writing " + dest + "/src/big;"),
              std::string::npos)
        << stderrText;
    // The cause names the destination that is full, not the backed-up path asked for.
    EXPECT_NE(stderrText.find("pending cause: 0x17000046 The destination [" + dest + "] on ["),
              std::string::npos)
        << stderrText;
    const std::vector<ResultLine> lines = resultLines(result.resultsFile);
    std::string listed;
    for (const ResultLine& line : lines)
      listed += line.text + " " + std::to_string(line.status) + "\n";
    for (const Item& item : all) {
      SCOPED_TRACE(item.path);
      std::vector<ResultLine> mine;
      for (const ResultLine& line : lines) {
        if (line.text.rfind(dest + item.path + " ", 0) == 0 ||
            line.text.rfind(item.path + " ", 0) == 0) {
          mine.push_back(line);
        }
      }
      ASSERT_EQ(mine.size(), 1u) << listed;
      if (item.path == "/src/big" || item.path == "/src/c") {
        EXPECT_NE(mine[0].status, 5) << mine[0].text;
        const std::size_t cause = mine[0].text.find(" [ ");
        ASSERT_NE(cause, std::string::npos) << mine[0].text;
        EXPECT_NE(mine[0].text.find("full", cause), std::string::npos) << mine[0].text;
      } else if (item.path != "/src") {
        // The folder's line comes at the end, with its times; the files before the full disk
        // are whole.
        EXPECT_EQ(mine[0].status, 5) << mine[0].text;
        EXPECT_TRUE(equalsSource(dest, item));
      }
    }
    struct stat st {};
    EXPECT_NE(::lstat((dest + "/src/big").c_str(), &st), 0) << "the partial file was left";
    EXPECT_EQ(privateEntries(dest + "/src"), std::vector<std::string>())
        << "the partial file was left under its private name";
  }
}

}  // namespace

namespace {

// A full destination part way through a job of several archive files (kybackup split them):
// every item the job asked for has its one results line, those of the archive files never
// opened included, and the figure said as written is what was kept on disk.
TEST_F(DamagedArchiveTest, AFullDestinationGivesEveryItemALineAndSaysWhatWasKept) {
  const std::string full = realPath(env.dir()) + "/full";
  ASSERT_EQ(::mkdir(full.c_str(), 0700), 0);
  SmallTmpfs mounted(full, "8m");
  if (!mounted.ok()) GTEST_SKIP() << "cannot mount a small tmpfs (needs root and tmpfs)";

  const std::string src = realPath(env.dir()) + "/src";
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  constexpr int kFiles = 8;
  const std::size_t size = (std::size_t{3} << 20) + 11;
  for (int i = 0; i < kFiles; ++i) {
    env.writeFile(src + "/f" + std::to_string(i), std::string(size, static_cast<char>('a' + i)));
  }
  const std::string dir = env.path("split-archives");
  std::string out;
  ASSERT_EQ(
      runProgram({KY_KYBACKUP_BIN, "files", src, "--out", dir, "--max-archive-bytes", "4M"}, &out),
      0)
      << out;
  const std::string dest = full + "/dest";
  std::string stderrText;
  const KyRestoreHostResult result =
      runSaying(hostOptions(dir, dest, "split-run", 7950), stderrText);
  EXPECT_EQ(result.exitStatus, 3) << stderrText;
  ASSERT_TRUE(result.destinationFull);

  const std::vector<ResultLine> lines = resultLines(result.resultsFile);
  std::string listed;
  for (const ResultLine& line : lines)
    listed += line.text + " " + std::to_string(line.status) + "\n";
  uint64_t kept = 0;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "/f" + std::to_string(i);
    SCOPED_TRACE(name);
    std::vector<ResultLine> mine;
    for (const ResultLine& line : lines) {
      if (line.text.rfind(dest + src + name + " ", 0) == 0 ||
          line.text.rfind(src + name + " ", 0) == 0) {
        mine.push_back(line);
      }
    }
    ASSERT_EQ(mine.size(), 1u) << listed;
    struct stat st {};
    const bool there = ::lstat((dest + src + name).c_str(), &st) == 0;
    if (mine[0].status == 5) {
      EXPECT_TRUE(there && static_cast<std::size_t>(st.st_size) == size);
      kept += size;
    } else {
      EXPECT_FALSE(there) << "a file not restored stands at its name";
    }
  }
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, kFiles * size);
  EXPECT_EQ(result.bytes, kept);
  EXPECT_EQ(stderrText.find("without a result"), std::string::npos) << stderrText;
}

}  // namespace

namespace {

// The restore's first write waits a moment: the file it belongs to is still on its way to the
// disk while the items after it are decided.
std::atomic<bool> g_slowFirstWrite{false};
void slowFirstWrite(unsigned long long) {
  if (g_slowFirstWrite.exchange(false)) ::usleep(300000);
}

// Small files are written beside the reader, many at once: the results file still names every
// item once, in the archive's order; a file whose write fails is named failed with the call that
// failed and leaves nothing at its name; a full destination ends the job as a full destination
// does, every item with its line and each item either whole or named failed.
TEST_F(DamagedArchiveTest, FilesWrittenBesideTheReaderKeepTheArchivesOrderAndTheirCauses) {
  struct Row {
    const char* what;
    int error;  // of the armed write fault, 0 none
    int times;  // how many writes fail (-1 every later one)
    int exitStatus;
    bool big;  // a file too large to be written beside the reader comes in the middle
  } rows[] = {
      {"every file comes back", 0, 0, 0, true},
      {"one file's data cannot be written", EIO, 1, 1, true},
      {"the destination is full", ENOSPC, -1, 3, true},
      {"the destination is full, small files only", ENOSPC, -1, 3, false},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Folders of small files, perhaps a large file in the middle, and more folders after it.
    std::vector<FailItem> list = {{"/src", S_IFDIR | 0755u, "", "", 1}};
    for (int folder = 0; folder < 4; ++folder) {
      const std::string dir = "/src/d" + std::to_string(folder);
      list.push_back({dir, S_IFDIR | 0750u, "", "", 1});
      for (int file = 0; file < 12; ++file) {
        const std::string data(std::size_t(3000 + 500 * file), char('a' + file));
        list.push_back({dir + "/f" + std::to_string(file), 0100640, data, data, 1});
      }
      if (folder == 1 && row.big) {
        const std::string big(std::size_t(3) << 19, 'B');
        list.push_back({dir + "/big", 0100644, big, big, 1});
      }
    }
    const std::string dir = env.path("beside-archives" + std::to_string(n));
    const std::string dest = realPath(env.dir()) + "/beside-restored" + std::to_string(n);
    writeFailArchive(dir, list, "");
    if (HasFatalFailure()) return;
    if (row.error != 0) KyFsFaults::Arm(KyFsOp::Write, 7, row.error, -1, row.times);
    const KyRestoreHostResult result =
        KyRestoreHost(hostOptions(dir, dest, "beside-run" + std::to_string(n), 7960 + n))
            .run(nullptr, nullptr);
    KyFsFaults::Clear();
    ++n;
    EXPECT_EQ(result.exitStatus, row.exitStatus)
        << result.failureReason << " full=" << result.destinationFull
        << " stopped=" << result.stopped;

    const std::vector<ResultLine> lines = resultLines(result.resultsFile);
    std::string listed;
    for (const ResultLine& line : lines)
      listed += line.text + " " + std::to_string(line.status) + "\n";
    // A line names an item by its destination, or by its backed-up path when it was not
    // reached.
    auto names = [&](const ResultLine& line, const FailItem& item) {
      for (const std::string& name : {dest + item.path, item.path}) {
        if (line.text.rfind(name + " ", 0) == 0 || line.text.rfind(name + "/ ", 0) == 0) {
          return true;
        }
      }
      return false;
    };
    std::vector<std::string> filesInOrder;  // the files' lines, as the results file has them
    std::size_t failed = 0;                 // files named failed
    std::size_t notRestored = 0;            // items, the folders not reached included
    for (const FailItem& item : list) {
      SCOPED_TRACE(item.path);
      std::vector<ResultLine> mine;
      for (const ResultLine& line : lines) {
        if (names(line, item)) mine.push_back(line);
      }
      ASSERT_EQ(mine.size(), 1u) << listed;
      if (mine[0].status != 5) ++notRestored;
      if (S_ISDIR(item.mode)) continue;
      if (mine[0].status == 5) {
        EXPECT_TRUE(restoredEqual(dest, item)) << "reported restored but not whole";
        continue;
      }
      ++failed;
      struct stat st {};
      EXPECT_NE(::lstat((dest + item.path).c_str(), &st), 0) << "a failed file stands at its name";
      const std::string expected = row.error == EIO ? "write(" + dest + item.path : "full";
      EXPECT_NE(mine[0].text.find(expected), std::string::npos) << mine[0].text;
    }
    for (const ResultLine& line : lines) {
      for (const FailItem& item : list) {
        if (!S_ISDIR(item.mode) && names(line, item)) filesInOrder.push_back(item.path);
      }
    }
    std::vector<std::string> archiveOrder;
    for (const FailItem& item : list) {
      if (!S_ISDIR(item.mode)) archiveOrder.push_back(item.path);
    }
    EXPECT_EQ(filesInOrder, archiveOrder) << listed;
    if (row.error == ENOSPC) {
      EXPECT_GE(failed, 1u) << listed;
    } else {
      EXPECT_EQ(failed, row.error == 0 ? 0u : 1u) << listed;
    }
    EXPECT_EQ(result.itemsFailed, notRestored) << listed;
    for (int folder = 0; folder < 4; ++folder) {
      EXPECT_EQ(privateEntries(dest + "/src/d" + std::to_string(folder)),
                std::vector<std::string>());
    }
  }
}

// An item whose name a file still on its way to the disk has: its look at the name finds that
// file (the overwrite rule keeps it, as it is not older), never an empty name.
TEST_F(DamagedArchiveTest, AnItemOfTheSameNameAsAFileOnItsWayFindsThatFile) {
  const std::vector<FailItem> list = {{"/src", S_IFDIR | 0755u, "", "", 1},
                                      {"/src/x", 0100644, "the first", "the first", 1},
                                      {"/src/x", 0100644, "the second", "the second", 1}};
  const std::string dir = env.path("twice-archives");
  writeFailArchive(dir, list, "");
  if (HasFatalFailure()) return;
  const std::string dest = realPath(env.dir()) + "/twice-restored";
  g_slowFirstWrite = true;
  KyFsFaults::SetWriteHook(slowFirstWrite);
  const KyRestoreHostResult result =
      KyRestoreHost(hostOptions(dir, dest, "twice-run", 7970)).run(nullptr, nullptr);
  KyFsFaults::SetWriteHook(nullptr);
  g_slowFirstWrite = false;
  EXPECT_EQ(kySlurp(dest + "/src/x"), "the first");
  std::size_t restored = 0;
  std::string listed;
  for (const ResultLine& line : resultLines(result.resultsFile)) {
    listed += line.text + " " + std::to_string(line.status) + "\n";
    if (line.text.rfind(dest + "/src/x ", 0) == 0 && line.status == 5) ++restored;
  }
  EXPECT_EQ(restored, 1u) << listed;
}

// An archive cut after its folder: each of its 25 files is named failed in the results file, the
// terminal shows the first 20 of them, each cut to a line's length, and counts the rest.
TEST_F(DamagedArchiveTest, ATerminalShowsTwentyFailedItemsAndCountsTheRest) {
  const std::string dir = env.path("many-archives");
  std::vector<FailItem> list = {{"/src", S_IFDIR | 0755u, "", "", 1}};
  // Long names: the terminal cuts each line, the results file keeps the whole name. The first
  // three start with what a terminal must show escaped: an escape sequence, a backslash before
  // a 't' (which must not read as a TAB) and a TAB.
  const std::string longName(200, 'n');
  const std::vector<std::string> starts = {"esc\x1b[2J", "back\\tslash", "tab\there"};
  for (int i = 0; i < 25; ++i) {
    const std::string start = i < 3 ? starts[std::size_t(i)] : std::string();
    const std::string name = "/src/" + start + longName + std::to_string(100 + i);
    list.push_back({name, 0100644, "data", "data", 1});
  }
  writeFailArchive(dir, list, "");
  if (HasFatalFailure()) return;
  std::vector<kybackup::CatalogueEntry> catalogue;
  std::string why;
  ASSERT_TRUE(kybackup::ReadCatalogue(dir, catalogue, why)) << why;
  ASSERT_EQ(catalogue.size(), list.size());
  cutAt(dir + "/1.kyarc", catalogue[1].offset);

  std::string stderrText;
  const KyRestoreHostResult result = runSaying(
      hostOptions(dir, realPath(env.dir()) + "/many-restored", "many-run", 7950), stderrText);
  std::vector<std::string> itemLines;
  for (std::size_t at = 0, end; at < stderrText.size(); at = end + 1) {
    end = stderrText.find('\n', at);
    if (end == std::string::npos) end = stderrText.size();
    if (stderrText.compare(at, 8, "  item: ") == 0) {
      itemLines.push_back(stderrText.substr(at, end - at + 1));
    }
  }

  EXPECT_EQ(result.exitStatus, 1) << stderrText;
  EXPECT_EQ(result.failedItems.size(), 25u) << stderrText;
  EXPECT_EQ(itemLines.size(), 20u) << stderrText;
  EXPECT_NE(stderrText.find("\n  ... and 5 more in the results file\n"), std::string::npos)
      << stderrText;
  // A long name is cut in its middle; the reason after it is whole.
  const std::string reason = " Not restored:  The storage side could not read the item.\n";
  for (const std::string& line : itemLines) {
    EXPECT_LE(line.size(), 8u + 240u + reason.size()) << line;
    EXPECT_NE(line.find("..."), std::string::npos) << "a long name is not cut: " << line;
    EXPECT_EQ(line.substr(line.size() - std::min(line.size(), reason.size())), reason) << line;
  }
  EXPECT_EQ(stderrText.find('\x1b'), std::string::npos) << "an escape reached the terminal";
  for (const char* shown : {"/src/esc\\x1B[2J", "/src/back\\\\tslash", "/src/tab\\there"}) {
    EXPECT_NE(stderrText.find(shown), std::string::npos) << shown << " is not shown:\n"
                                                         << stderrText;
  }
  // The results file names every one of them with its whole name.
  std::size_t named = 0;
  for (const ResultLine& line : resultLines(result.resultsFile)) {
    named += line.text.find(longName) != std::string::npos && line.status != 5 ? 1 : 0;
  }
  EXPECT_EQ(named, 25u);
}

}  // namespace

namespace {

// A file backed up under the hard-link folder with three names: the catalogue asks for one item,
// the results name three. The verdict's counts add up whether its names come back or fail.
TEST_F(DamagedArchiveTest, APhonyFileWithThreeNamesIsCountedAsTheItemsItNames) {
  const std::string dir = env.path("phony-archives");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string phony = "/__KYHardLink@-@-Files__/77";
  const std::string data(5000, 'p');
  {
    kybackup::ArchiveWriter writer(dir, kybackup::ArchiveWriterOptions());
    writer.beginItem(phony, 0100644, data.size(), 0, 1600000000, 3);
    writer.appendPreHeader(0, 0, phony);
    writer.appendFileHeader(headerOf({phony, 0100644, data}, data.size()));
    for (const char* name : {"/src/n1", "/src/n2", "/src/sub/n3"}) {
      writer.appendBuffer(PL_FS_OPT_HDR2, name, std::strlen(name) + 1);
    }
    writer.appendData(data.data(), data.size());
    writer.appendEof();
    writer.endItem();
    writer.finish();
  }
  struct Row {
    const char* name;
    bool blockFirst;  // a folder that is not empty stands at the first name
  };
  int n = 0;
  for (const Row row : {Row{"every name comes back", false}, Row{"the first name fails", true}}) {
    SCOPED_TRACE(row.name);
    const std::string dest = env.path("phony-dest" + std::to_string(++n));
    if (row.blockFirst) env.writeFile(dest + "/src/n1/inside", "kept");
    std::string said;
    const KyRestoreHostResult result =
        runSaying(hostOptions(dir, dest, "phony-run" + std::to_string(n), 7960 + n), said);
    const uint64_t named = result.itemsRestored + result.itemsAlreadyRestored +
                           result.itemsSkipped + result.itemsFailed;
    std::string listed;
    for (const ResultLine& line : resultLines(result.resultsFile)) {
      listed += line.text + " " + std::to_string(line.status) + "\n";
    }
    EXPECT_EQ(named, result.itemsPlanned) << said << listed;
    if (row.blockFirst) {
      EXPECT_NE(result.exitStatus, 0);
      EXPECT_NE(said.find("/src/n1: Skipped"), std::string::npos) << said;
    } else {
      EXPECT_EQ(result.exitStatus, 0) << said << result.failureReason;
      // One file, counted once; each of its names has its line.
      EXPECT_EQ(result.itemsRestored, 1u);
      EXPECT_NE(listed.find(dest + "/src/sub/n3  5"), std::string::npos) << listed;
      EXPECT_EQ(KyTestEnv::readFile(dest + "/src/sub/n3"), data);
    }
  }
}

}  // namespace

namespace {

// An archive file that the catalogue names is missing: its items fail with a cause naming it,
// and the archive files after it, intact, are still opened and restored whole (the storage side's
// close of the file that could not be opened is not the next open's answer).
TEST_F(DamagedArchiveTest, TheArchiveFilesAfterAMissingOneAreRestored) {
  const std::string src = realPath(env.dir()) + "/src";
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  constexpr int kFiles = 8;
  const std::size_t size = (std::size_t{1} << 20) + 5;
  for (int i = 0; i < kFiles; ++i) {
    env.writeFile(src + "/f" + std::to_string(i), std::string(size, static_cast<char>('a' + i)));
  }
  const std::string dir = env.path("split-archives");
  std::string out;
  ASSERT_EQ(
      runProgram({KY_KYBACKUP_BIN, "files", src, "--out", dir, "--max-archive-bytes", "2M"}, &out),
      0)
      << out;
  // Which archive file holds each file, from the catalogue's first and last columns.
  std::map<std::string, std::string> fileOf;
  for (const std::string& line : KyTestEnv::readLines(dir + "/catalogue.tsv")) {
    const std::size_t tab = line.find('\t');
    const std::size_t last = line.rfind('\t');
    if (tab == std::string::npos) continue;
    fileOf[line.substr(last + 1)] = line.substr(0, tab);
  }
  ASSERT_EQ(fileOf[src + "/f" + std::to_string(kFiles - 1)] > "2", true) << "too few archive files";
  ASSERT_EQ(::unlink((dir + "/2.kyarc").c_str()), 0);

  const std::string dest = env.path("dest");
  std::string stderrText;
  const KyRestoreHostResult result = runSaying(hostOptions(dir, dest, "run", 7960), stderrText);
  EXPECT_EQ(result.exitStatus, 1) << stderrText;
  EXPECT_NE(stderrText.find("/2.kyarc) that the catalogue names is missing"), std::string::npos)
      << stderrText;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = src + "/f" + std::to_string(i);
    SCOPED_TRACE(name + " in archive file " + fileOf[name]);
    const bool lost = fileOf[name] == "2";
    bool failed = false;
    for (const std::string& item : result.failedItems) {
      if (item.rfind(dest + name + ": ", 0) != 0) continue;
      failed = true;
      // The cause names the archive file that could not be opened.
      EXPECT_NE(item.find("its archive file 2 could not be opened"), std::string::npos) << item;
    }
    EXPECT_EQ(failed, lost) << ::testing::PrintToString(result.failedItems);
    if (!lost) {
      EXPECT_EQ(KyTestEnv::readFile(dest + name), std::string(size, static_cast<char>('a' + i)));
    }
  }
}

}  // namespace
