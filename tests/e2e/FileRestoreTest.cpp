// File restores end to end: a real tree backed up with kybackup files and restored by the
// kyrestore host into an empty folder compares equal entry by entry (content, owner, mode,
// modification time to the second, ACLs and extended attributes, device numbers, link targets
// and hard-link structure); hostile item names and links are contained below the destination.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ArchiveWriter.h"
#include "Catalogue.h"
#include "FSRMessageTypes.h"
#include "KyFileText.h"
#include "KyRestoreHost.h"
#include "KyStorageServer.h"
#include "KyTestEnv.h"
#include "KyWait.h"
#include "KyarcTestReader.h"
#include "LoopDevice.h"
#include "QXFileHeader.h"
#include "foundation/KyClock.h"
#include "fs/KyRestoreFs.h"

namespace {

constexpr unsigned long long kOptionsWithAcls = 0x20 | 0x80;

// Everything compared for one entry of a tree.
struct Node {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  off_t size = 0;
  dev_t rdev = 0;
  ino_t ino = 0;
  nlink_t nlink = 0;
  blkcnt_t blocks = 0;
  long long mtime = 0;
  std::string target;                         // symbolic links
  std::map<std::string, std::string> xattrs;  // every attribute, the ACLs' included
  std::string content;                        // regular files
};

std::map<std::string, std::string> xattrsOf(const std::string& path) {
  std::map<std::string, std::string> out;
  std::vector<char> names(65536);
  const ssize_t n = ::llistxattr(path.c_str(), names.data(), names.size());
  for (ssize_t i = 0; n > 0 && i < n; i += ssize_t(std::strlen(names.data() + i)) + 1) {
    std::vector<char> value(65536);
    const ssize_t v = ::lgetxattr(path.c_str(), names.data() + i, value.data(), value.size());
    out[names.data() + i] = v >= 0 ? std::string(value.data(), std::size_t(v)) : "<unreadable>";
  }
  return out;
}

// Every entry below root, by its path relative to root ("" is root itself, not recorded).
void walk(const std::string& root, const std::string& rel, std::map<std::string, Node>& out) {
  const std::string path = root + rel;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!rel.empty()) {
    Node n;
    n.mode = st.st_mode;
    n.uid = st.st_uid;
    n.gid = st.st_gid;
    n.size = st.st_size;
    n.rdev = st.st_rdev;
    n.ino = st.st_ino;
    n.nlink = st.st_nlink;
    n.blocks = st.st_blocks;
    n.mtime = st.st_mtim.tv_sec;
    n.xattrs = xattrsOf(path);
    if (S_ISLNK(st.st_mode)) {
      char buffer[PATH_MAX];
      const ssize_t len = ::readlink(path.c_str(), buffer, sizeof buffer);
      n.target.assign(buffer, len > 0 ? std::size_t(len) : 0);
    } else if (S_ISREG(st.st_mode)) {
      n.content = kySlurp(path);
    }
    out[rel] = n;
  }
  if (!S_ISDIR(st.st_mode)) return;
  for (const std::string& name : KyTestEnv::folderNames(path)) walk(root, rel + "/" + name, out);
}

// The names of each hard-link group (by inode), as sets of relative paths.
std::set<std::set<std::string>> linkGroups(const std::map<std::string, Node>& tree) {
  std::map<ino_t, std::set<std::string>> byInode;
  for (const auto& e : tree) {
    if (S_ISREG(e.second.mode) && e.second.nlink > 1) byInode[e.second.ino].insert(e.first);
  }
  std::set<std::set<std::string>> groups;
  for (const auto& g : byInode) groups.insert(g.second);
  return groups;
}

// What differs between two trees, one line per difference (at most `limit`).
std::vector<std::string> differences(const std::map<std::string, Node>& a,
                                     const std::map<std::string, Node>& b, std::size_t limit) {
  std::vector<std::string> out;
  auto note = [&](const std::string& path, const std::string& what) {
    if (out.size() < limit) out.push_back(path + ": " + what);
  };
  for (const auto& e : a) {
    auto it = b.find(e.first);
    if (it == b.end()) {
      note(e.first, "missing");
      continue;
    }
    const Node& x = e.second;
    const Node& y = it->second;
    if (x.mode != y.mode)
      note(e.first, "mode " + std::to_string(x.mode) + " vs " + std::to_string(y.mode));
    if (x.uid != y.uid || x.gid != y.gid) note(e.first, "owner");
    if (!S_ISDIR(x.mode) && x.size != y.size) note(e.first, "size");
    if (x.mtime != y.mtime) {
      note(e.first, "mtime " + std::to_string(x.mtime) + " vs " + std::to_string(y.mtime));
    }
    if (x.target != y.target) note(e.first, "link target");
    if (x.content != y.content) note(e.first, "content");
    if ((S_ISCHR(x.mode) || S_ISBLK(x.mode)) && x.rdev != y.rdev) note(e.first, "device number");
    if (x.xattrs != y.xattrs) note(e.first, "ACLs or extended attributes");
    if (x.nlink != y.nlink && !S_ISDIR(x.mode)) note(e.first, "link count");
  }
  for (const auto& e : b) {
    if (a.find(e.first) == a.end()) note(e.first, "not in the source");
  }
  if (linkGroups(a) != linkGroups(b)) note("(tree)", "hard-link groups differ");
  return out;
}

void writeBytes(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size())) << path;
  ::close(fd);
}

void setAcl(const std::string& path, acl_type_t type, const char* text) {
  acl_t acl = acl_from_text(text);
  ASSERT_NE(acl, nullptr) << text;
  ASSERT_EQ(acl_set_file(path.c_str(), type, acl), 0) << path << ": " << std::strerror(errno);
  acl_free(acl);
}

void setTime(const std::string& path, long long seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A tree of every kind the file mode restores: a few thousand entries.
void buildTree(const std::string& root) {
  std::mt19937_64 rng(20261219);
  std::vector<std::string> dirs;
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  const char* odd[] = {"with space", "new\nline",   "tab\there", u8"ünïcøde-日本",
                       "-dash",      "back\\slash", "*?[glob]",  " leading and trailing "};
  for (int d = 0; d < 40; ++d) {
    std::string dir = root + "/dir" + std::to_string(d);
    if (d < 8) dir = root + "/" + odd[d];
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    dirs.push_back(dir);
    for (int f = 0; f < 60; ++f) {
      static const std::size_t sizes[] = {0, 1, 4095, 4096, 65535, 65536, 65537, 100000};
      const std::size_t size = f < 8 ? sizes[f] : std::size_t(rng() % 20000);
      std::string bytes(size, '\0');
      for (char& c : bytes) c = char(rng());
      const std::string file = dir + "/file " + std::to_string(f) + (f % 7 == 0 ? "\n" : "");
      writeBytes(file, bytes);
      if (f % 11 == 0) {
        ASSERT_EQ(::lchown(file.c_str(), uid_t(1000 + d), gid_t(100 + f)), 0);
      }
      if (f % 13 == 0) {
        ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
      }
      setTime(file, 1500000000 + d * 1000 + f);
    }
  }
  // Larger files, and sparse files: holes in the middle and at the end.
  {
    std::string big(3 * 1024 * 1024 + 17, '\0');
    for (char& c : big) c = char(rng());
    writeBytes(root + "/big", big);
    const int fd = ::open((root + "/sparse").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(::pwrite(fd, "middle", 6, off_t{8} * 1024 * 1024), 6);
    ASSERT_EQ(::ftruncate(fd, off_t{32} * 1024 * 1024), 0);
    ::close(fd);
  }
  // Hard links across folders, some of three names.
  for (int i = 0; i < 60; ++i) {
    const std::string first =
        dirs[std::size_t(10 + i % 20)] + "/file " + std::to_string(20 + i % 30);
    const std::string link = dirs[std::size_t(i % 40)] + "/hard " + std::to_string(i);
    if (::access(first.c_str(), F_OK) != 0 || ::access(link.c_str(), F_OK) == 0) continue;
    ASSERT_EQ(::link(first.c_str(), link.c_str()), 0) << link;
  }
  // Symbolic links: relative, absolute, dangling, to a folder, with an odd target.
  for (int i = 0; i < 100; ++i) {
    const std::string dir = dirs[std::size_t(i % 40)];
    const std::string link = dir + "/sym " + std::to_string(i);
    const std::string target = i % 4 == 0   ? "../dir20/file 30"
                               : i % 4 == 1 ? "/etc/passwd"
                               : i % 4 == 2 ? "no such target " + std::to_string(i)
                                            : "..";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    if (i % 9 == 0) {
      ASSERT_EQ(::lchown(link.c_str(), 1234, 4321), 0);
    }
    // The link's own time, not its target's (a link to a folder of the tree included).
    setTime(link, 1300000000 + i);
  }
  // FIFOs and device nodes.
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0640), 0);
  ASSERT_EQ(::mknod((root + "/null-like").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  ASSERT_EQ(::mknod((root + "/block").c_str(), S_IFBLK | 0660, makedev(7, 200)), 0);
  ASSERT_EQ(::lchown((root + "/block").c_str(), 0, 6), 0);
  // Setuid, setgid and sticky modes (owner set first: a chown clears them).
  ASSERT_EQ(::lchown((root + "/dir30/file 8").c_str(), 1001, 1001), 0);
  ASSERT_EQ(::chmod((root + "/dir30/file 8").c_str(), 04755), 0);
  ASSERT_EQ(::chmod((root + "/dir30/file 9").c_str(), 02711), 0);
  ASSERT_EQ(::chmod((root + "/dir31").c_str(), 01777), 0);
  ASSERT_EQ(::chmod((root + "/dir32").c_str(), 02750), 0);
  // ACLs with named users and groups, default ACLs on folders (new files inherit them), and
  // extended attributes, one with NUL bytes.
  setAcl(root + "/dir33/file 10", ACL_TYPE_ACCESS,
         "user::rw-,user:1234:r--,user:4321:rw-,group::r--,group:555:r-x,mask::rwx,other::---");
  setAcl(root + "/dir34", ACL_TYPE_DEFAULT,
         "user::rwx,user:777:r-x,group::r-x,mask::r-x,other::---");
  setAcl(root + "/dir34", ACL_TYPE_ACCESS,
         "user::rwx,user:778:rwx,group::r-x,mask::rwx,other::r-x");
  writeBytes(root + "/dir34/inherits", "default ACL");
  ASSERT_EQ(::setxattr((root + "/dir35/file 11").c_str(), "user.note", "a value", 7, 0), 0);
  ASSERT_EQ(::setxattr((root + "/dir35/file 11").c_str(), "user.binary", "\0\1\2\0", 4, 0), 0);
  ASSERT_EQ(::setxattr((root + "/dir35").c_str(), "user.folder", "f", 1, 0), 0);
  ASSERT_EQ(::setxattr((root + "/big").c_str(), "trusted.kept", "t", 1, 0), 0);
  // Deep and long paths (below the 1027 bytes a header name holds).
  std::string deep = root + "/deep";
  ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
  for (int level = 0; level < 60; ++level) {
    deep += "/d" + std::to_string(level);
    ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
  }
  writeBytes(deep + "/bottom", "deep");
  std::string longPath = root + "/long";
  ASSERT_EQ(::mkdir(longPath.c_str(), 0755), 0);
  for (int level = 0; level < 3; ++level) {
    longPath += "/" + std::string(200, char('a' + level));
    ASSERT_EQ(::mkdir(longPath.c_str(), 0755), 0);
  }
  writeBytes(longPath + "/" + std::string(150, 'z'), "long");
  // Folder times last, deepest first: writing an entry moves its folder's time.
  std::vector<std::string> all;
  std::map<std::string, Node> tree;
  walk(root, "", tree);
  for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
    if (S_ISDIR(it->second.mode)) setTime(root + it->first, 1200000000 + long(it->first.size()));
  }
  setTime(root, 1100000000);
}

class FileRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (owners, device nodes, trusted attributes)";
  }
  KyRestoreHostOptions hostOptions(const std::string& archives, const std::string& dest) const {
    KyRestoreHostOptions o;
    o.archives = archives;
    o.dest = dest;
    o.workDir = env.path("run");
    o.progress = 0;
    o.jobId = 9191;
    o.options = kOptionsWithAcls;
    return o;
  }
  // One of several runs over the test's archive folder: into `dest`, with its own run folder
  // `run` and job id.
  KyRestoreHostOptions runOptions(const std::string& dest, const std::string& run,
                                  long long jobId) const {
    KyRestoreHostOptions o = hostOptions(env.path("archives"), dest);
    o.workDir = env.path(run);
    o.jobId = jobId;
    return o;
  }
  // Backs `src` up with kybackup into the test's archive folder.
  void backUp(const std::string& src) {
    std::string out;
    ASSERT_EQ(runProgram({KY_KYBACKUP_BIN, "files", src, "--out", env.path("archives")}, &out), 0)
        << out;
  }
  std::string realPath(const std::string& path) const {
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : path;
  }

  // The item code of each result line the session logged, by item path.
  std::map<std::string, unsigned long> loggedCodes() const {
    std::map<std::string, unsigned long> codes;
    for (const std::string& line : KyTestEnv::readLines(env.logPath())) {
      const std::size_t at = line.find(" Restore ");
      const std::size_t code = line.find(", ErrCode=");
      if (at == std::string::npos || code == std::string::npos) continue;
      const std::size_t open = line.rfind('(', line.rfind(", ToBeCounted="));
      if (open == std::string::npos || open < at) continue;
      codes[line.substr(at + 9, open - at - 9)] =
          static_cast<unsigned long>(std::strtol(line.c_str() + code + 10, nullptr, 10));
    }
    return codes;
  }

  KyTestEnv env{3};
};

TEST_F(FileRestoreTest, ATreeOfEveryKindComesBackEqual) {
  const std::string src = realPath(env.dir()) + "/tree";
  buildTree(src);
  if (HasFatalFailure()) return;
  backUp(src);
  if (HasFatalFailure()) return;

  const std::string dest = env.path("restored");
  KyRestoreHostResult result =
      KyRestoreHost(hostOptions(env.path("archives"), dest)).run(nullptr, stderr);
  EXPECT_EQ(result.exitStatus, 0) << result.error;
  EXPECT_TRUE(result.failedItems.empty()) << result.failedItems.front();
  EXPECT_EQ(result.items, result.itemsPlanned);

  std::map<std::string, Node> before, after;
  walk(src, "", before);
  walk(dest + src, "", after);
  ASSERT_GT(before.size(), 2500u);
  const std::vector<std::string> diff = differences(before, after, 30);
  for (const std::string& d : diff) ADD_FAILURE() << d;
  // The holes came back as holes, not as written zeros.
  EXPECT_LT(after["/sparse"].blocks * 512, 1024 * 1024);
  // The second run into the same folder keeps what is there: nothing is older than the backup.
  // Every item kept is found already restored (files, links, FIFOs, device nodes), so the rerun
  // succeeds.
  std::size_t nonFolders = 0;
  for (const auto& e : before) nonFolders += S_ISDIR(e.second.mode) ? 0 : 1;
  auto rerun = [&](const char* work) {
    KyRestoreHostOptions again = hostOptions(env.path("archives"), dest);
    again.workDir = env.path(work);
    again.jobId = 9192;
    return KyRestoreHost(again).run(nullptr, nullptr);
  };
  const KyRestoreHostResult second = rerun("run2");
  EXPECT_EQ(second.exitStatus, 0) << second.error;
  EXPECT_TRUE(second.versionTenSeeks);
  EXPECT_EQ(second.itemsAlreadyRestored, nonFolders);
  for (const std::string& line : second.failedItems) ADD_FAILURE() << "rerun: " << line;
  std::map<std::string, Node> third;
  walk(dest + src, "", third);
  for (const std::string& d : differences(before, third, 10)) ADD_FAILURE() << "rerun: " << d;

  // Items changed at the destination since: only a link's own time may differ; anything else
  // is kept and fails the job, named.
  struct Change {
    std::string rel;
    bool stillTheItem;             // counted already restored
    std::function<void()> change;  // applied at the destination
  };
  const std::string at = dest + src;
  const std::vector<Change> changes = {
      {"/dir13/sym 13", true, [&] { setTime(at + "/dir13/sym 13", 4000000000); }},
      {"/dir10/sym 10", false,
       [&] {
         ASSERT_EQ(::unlink((at + "/dir10/sym 10").c_str()), 0);
         ASSERT_EQ(::symlink("/etc", (at + "/dir10/sym 10").c_str()), 0);
       }},
      {"/fifo", false,
       [&] {
         ASSERT_EQ(::unlink((at + "/fifo").c_str()), 0);
         ASSERT_EQ(::symlink("/var/tmp", (at + "/fifo").c_str()), 0);
       }},
      {"/block", false,
       [&] {
         struct stat was {};
         ASSERT_EQ(::lstat((at + "/block").c_str(), &was), 0);
         const long long blockTime = was.st_mtime;
         ASSERT_EQ(::unlink((at + "/block").c_str()), 0);
         ASSERT_EQ(::mknod((at + "/block").c_str(), S_IFBLK | 0660, makedev(7, 201)), 0);
         ASSERT_EQ(::lchown((at + "/block").c_str(), 0, 6), 0);
         setTime(at + "/block", blockTime);  // only the device numbers differ
       }},
      {"/null-like", false, [&] { ASSERT_EQ(::lchown((at + "/null-like").c_str(), 5, 0), 0); }},
      {"/dir20/sym 20", false,
       [&] { ASSERT_EQ(::lchown((at + "/dir20/sym 20").c_str(), 7, 7), 0); }},
      // Regular files with their size and time, but another mode or owner since.
      {"/dir30/file 8", false,
       [&] { ASSERT_EQ(::chmod((at + "/dir30/file 8").c_str(), 0666), 0); }},
      {"/dir30/file 9", false,
       [&] { ASSERT_EQ(::lchown((at + "/dir30/file 9").c_str(), 4321, 4321), 0); }},
  };
  std::set<std::string> kept;
  for (const Change& c : changes) {
    c.change();
    if (!c.stillTheItem) kept.insert(at + c.rel);
  }
  const KyRestoreHostResult fourth = rerun("run3");
  EXPECT_EQ(fourth.exitStatus, 1);
  EXPECT_EQ(fourth.itemsAlreadyRestored, nonFolders - kept.size());
  std::set<std::string> named;
  for (const std::string& line : fourth.failedItems) {
    named.insert(line.substr(0, line.find(": ")));
    EXPECT_NE(line.find("Skipped: the item on the destination is newer"), std::string::npos)
        << line;
  }
  EXPECT_EQ(named, kept);
  char target[64] = {};
  EXPECT_EQ(::readlink((at + "/fifo").c_str(), target, sizeof target - 1), 8);
  EXPECT_STREQ(target, "/var/tmp") << "a link at the name is kept, never written through";
}

// One item of a hand-made stream: a header of a Unix client and the data.
struct StreamItem {
  std::string path;
  uint32_t mode;
  std::string data;  // file content or link target
  uint64_t mtime = 1600000000;
  // Bytes of the data the stream carries, the item then left without its end of file (a stream
  // cut inside it); npos: all of it, and the end.
  std::size_t cutAt = std::string::npos;
  uint32_t flags = 0;  // header flags (0x4: an HSM stub)
  uint32_t nlink = 1;  // names of the file, and its inode (the hard-link identity)
  uint32_t inode = 0;
};

void writeStream(const std::string& dir, const std::vector<StreamItem>& items) {
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  kybackup::ArchiveWriter writer(dir, kybackup::ArchiveWriterOptions());
  for (const StreamItem& item : items) {
    QXFileHeader h;
    h.h_version = 1;
    h.h_osType = 25;
    h.h_nlink = item.nlink;
    h.h_inodeLow = item.inode;
    h.h_mode = item.mode;
    h.h_flags = item.flags;
    h.h_size = item.data.size();
    h.h_mtime = h.h_ctime = h.h_atime = item.mtime;
    h.h_namelen = uint32_t(item.path.size() + 1);
    std::snprintf(h.h_filename, sizeof h.h_filename, "%s", item.path.c_str());
    writer.beginItem(item.path, item.mode, item.data.size());
    writer.appendFileHeader(h);
    const std::size_t carried = std::min(item.cutAt, item.data.size());
    if (carried > 0) writer.appendData(item.data.data(), carried);
    if (item.cutAt == std::string::npos) writer.appendEof();
    writer.endItem();
  }
  writer.finish();
}

// Names and links that lead out of the destination: each such item is refused (and named in
// the results with its reason), nothing outside the destination is created or changed, and
// every other item is restored.
// A folder below `root` by its components, opened one at a time (its path may be longer than
// the system's calls take); -1 when one is missing.
int openBelow(const std::string& root, const std::vector<std::string>& parts) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const std::string& part : parts) {
    if (fd < 0) return -1;
    const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  return fd;
}

// What `rsync -naicHAX` lists between two folders given as descriptors of this process (their
// paths may be too long for it); `extra` goes before them.
std::string rsyncDifferences(int from, int to, const std::vector<std::string>& extra = {}) {
  const std::string self = "/proc/" + std::to_string(::getpid()) + "/fd/";
  std::vector<std::string> argv = {"rsync", "-naicHAX"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(self + std::to_string(from) + "/");
  argv.push_back(self + std::to_string(to) + "/");
  std::string out;
  const int rc = runProgram(argv, &out);
  return rc == 0 ? out : "rsync exit " + std::to_string(rc) + ": " + out;
}

// Paths of 6,000 bytes, longer than a file header's name and than the system's path calls take:
// kybackup writes them through index headers and the restore brings every kind back whole, with
// its times (a link's own included), owner, mode, ACLs, attributes, holes and hard links.
TEST_F(FileRestoreTest, PathsOfSixThousandBytesComeBackEqualUnderRsync) {
  if (runProgram({"rsync", "--version"}) != 0) GTEST_SKIP() << "needs rsync";
  const std::string src = realPath(env.dir()) + "/long";
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  // 24 folders of 240-byte names; rsync, whose paths stop at 4 KiB, compares the tree in two
  // halves: from the top without what lies below the twelfth folder, and from there down.
  std::vector<std::string> parts;
  std::vector<int> folders = {::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  for (int level = 0; level < 24; ++level) {
    char head[8];
    std::snprintf(head, sizeof head, "d%02d", level);
    parts.push_back(head + std::string(237, char('a' + level % 26)));
    ASSERT_EQ(::mkdirat(folders.back(), parts.back().c_str(), 0750), 0) << std::strerror(errno);
    folders.push_back(::openat(folders.back(), parts.back().c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_GE(folders.back(), 0);
    // Every kind at a few depths: past the header's name, past the system's path length, last.
    if (level != 4 && level != 17 && level != 23) continue;
    const int at = folders.back();
    const int fd = ::openat(at, "file", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "deep", 4), 4);
    ASSERT_EQ(::pwrite(fd, "end", 3, off_t{3} << 20), 3);  // a hole between
    ASSERT_EQ(::fsetxattr(fd, "user.deep", "v", 1, 0), 0);
    acl_t acl = acl_from_text("user::rw-,user:1234:r--,group::r--,mask::r--,other::---");
    ASSERT_EQ(acl_set_fd(fd, acl), 0);
    acl_free(acl);
    ASSERT_EQ(::fchown(fd, 1001, 1002), 0);
    ::close(fd);
    ASSERT_EQ(::linkat(at, "file", at, "hard", 0), 0);
    ASSERT_EQ(::symlinkat("file", at, "link"), 0);
    ASSERT_EQ(::symlinkat("/etc/passwd", at, "outside"), 0);
    ASSERT_EQ(::fchownat(at, "outside", 1003, 1004, AT_SYMLINK_NOFOLLOW), 0);
    ASSERT_EQ(::mkfifoat(at, "fifo", 0620), 0);
    ASSERT_EQ(::mknodat(at, "node", S_IFCHR | 0600, makedev(1, 3)), 0);
    const struct timespec old[2] = {{1300000000 + level, 0}, {1300000000 + level, 0}};
    for (const char* name : {"file", "link", "outside", "fifo", "node"}) {
      ASSERT_EQ(::utimensat(at, name, old, AT_SYMLINK_NOFOLLOW), 0) << name;
    }
  }
  // Folder times last, deepest first.
  for (std::size_t i = folders.size(); i-- > 0;) {
    const struct timespec when[2] = {{1200000000 + long(i), 0}, {1200000000 + long(i), 0}};
    ASSERT_EQ(::futimens(folders[i], when), 0);
    ::close(folders[i]);
  }
  std::string out;
  ASSERT_EQ(runProgram({KY_KYBACKUP_BIN, "files", src, "--out", env.path("archives")}, &out), 0)
      << out;
  EXPECT_EQ(out.find("kybackup: name"), std::string::npos) << out;

  const std::string dest = env.path("restored");
  const KyRestoreHostResult result =
      KyRestoreHost(hostOptions(env.path("archives"), dest)).run(nullptr, stderr);
  EXPECT_EQ(result.exitStatus, 0) << result.error;
  for (const std::string& line : result.failedItems) ADD_FAILURE() << line;
  EXPECT_EQ(result.items, result.itemsPlanned);
  EXPECT_EQ(result.itemsPlanned, 1u + 24u + 3u * 6u);

  const std::vector<std::string> upper(parts.begin(), parts.begin() + 12);
  std::string below = "/";
  for (const std::string& part : upper) below += part + "/";
  const int fromTop = openBelow(src, {});
  const int toTop = openBelow(dest + src, {});
  const int fromHalf = openBelow(src, upper);
  const int toHalf = openBelow(dest + src, upper);
  ASSERT_GE(toTop, 0);
  ASSERT_GE(toHalf, 0) << "the lower half did not come back";
  EXPECT_EQ(rsyncDifferences(fromTop, toTop, {"--exclude", below + "*"}), "");
  EXPECT_EQ(rsyncDifferences(fromHalf, toHalf), "");
  for (int fd : {fromTop, toTop, fromHalf, toHalf}) ::close(fd);

  // A rerun finds every item already there, told by its index header's path.
  KyRestoreHostOptions again = hostOptions(env.path("archives"), dest);
  again.workDir = env.path("rerun");
  const KyRestoreHostResult second = KyRestoreHost(again).run(nullptr, stderr);
  EXPECT_EQ(second.exitStatus, 0) << second.error;
  for (const std::string& line : second.failedItems) ADD_FAILURE() << "rerun: " << line;
  EXPECT_EQ(second.itemsAlreadyRestored, 3u * 6u);
}

// The progress lines a run drew (the text between carriage returns and line ends).
std::vector<std::string> progressLines(std::FILE* out) {
  std::fflush(out);
  std::rewind(out);
  std::vector<std::string> lines;
  std::string line;
  for (int c; (c = std::fgetc(out)) != EOF;) {
    if (c == '\r' || c == '\n') {
      if (line.find("  items ") == 0) lines.push_back(line);
      line.clear();
    } else {
      line += char(c);
    }
  }
  return lines;
}

// Progress counts the bytes the restore really writes: a 5 GiB sparse file adds only its data,
// a file of two names adds its data once, and the last line ends at 100% with no time left, also
// for a rerun that finds everything already restored.
TEST_F(FileRestoreTest, ProgressCountsTheBytesWrittenNotTheHoles) {
  const std::string src = realPath(env.dir()) + "/sparse-tree";
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  const std::string mebibyte(1 << 20, 'm');
  const int fd = ::open((src + "/sparse").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, mebibyte.data(), mebibyte.size(), 0), ssize_t(mebibyte.size()));
  ASSERT_EQ(::pwrite(fd, mebibyte.data(), mebibyte.size(), off_t{4} << 30),
            ssize_t(mebibyte.size()));
  ASSERT_EQ(::ftruncate(fd, off_t{5} << 30), 0);
  ::close(fd);
  writeBytes(src + "/plain", mebibyte);
  writeBytes(src + "/twice", mebibyte);
  ASSERT_EQ(::link((src + "/twice").c_str(), (src + "/again").c_str()), 0);
  ASSERT_EQ(::symlink("plain", (src + "/link").c_str()), 0);
  backUp(src);
  if (HasFatalFailure()) return;

  const uint64_t data = 4ull * mebibyte.size() + 5;  // three files' data, the link's target
  const std::string dest = env.path("restored");
  for (const char* work : {"run", "rerun"}) {
    SCOPED_TRACE(work);
    KyRestoreHostOptions options = hostOptions(env.path("archives"), dest);
    options.workDir = env.path(work);
    options.progress = 1;
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    const KyRestoreHostResult result = KyRestoreHost(options).run(out, stderr);
    EXPECT_EQ(result.exitStatus, 0) << result.error;
    EXPECT_EQ(result.bytesToWrite, data);
    EXPECT_GT(result.bytesPlanned, uint64_t{5} << 30);
    const std::vector<std::string> lines = progressLines(out);
    std::fclose(out);
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) {
      const bool againstData = line.find("/4.0 MiB (") != std::string::npos ||
                               (result.bytes == 0 && line.find("/0 B (") != std::string::npos);
      EXPECT_TRUE(againstData) << line;
    }
    const std::string& last = lines.back();
    EXPECT_NE(last.find("items 6/6, "), std::string::npos) << last;
    EXPECT_NE(last.find(" (100%), "), std::string::npos) << last;
    EXPECT_NE(last.find(", left 0:00, 0 failed"), std::string::npos) << last;
  }
  struct stat st {};
  ASSERT_EQ(::stat((dest + src + "/sparse").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, off_t{5} << 30);
  EXPECT_LT(st.st_blocks * 512, 16 << 20) << "the holes stay holes";
}

// The session forwards the controller's seek arrays only as the storage side reaches them: at no
// point has the storage side been asked for more than 8 arrays beyond the markers it answered
// (4 arrays each), so what both sides hold for the items asked for stays bounded, and the
// restore is whole.
TEST_F(FileRestoreTest, SeekArraysReachTheStorageSideOnlyAsItStreamsThem) {
  const std::string src = realPath(env.dir()) + "/many";
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  const int files = 60;
  for (int i = 0; i < files; ++i) {
    env.writeFile(src + "/f" + std::to_string(i),
                  std::string(100 + i, static_cast<char>('a' + i % 26)));
  }
  backUp(src);
  if (HasFatalFailure()) return;

  const std::string dest = env.path("restored");
  KyRestoreHost host(hostOptions(env.path("archives"), dest));
  // One item per array: sixty arrays, far beyond the credit.
  host.onRequest = [](KyRestoreRequest& request) {
    request.seekBatch = 1;
    request.seekForm = KySeekForm::Older;
  };
  std::vector<KyStorageRecord> records;
  host.recordSeekOffsets = true;
  host.onSessionEnded = [&](KyStorageServer& server) { records = server.records(); };
  const KyRestoreHostResult result = host.run(nullptr, stderr);
  ASSERT_EQ(result.exitStatus, 0) << result.failureReason;
  EXPECT_EQ(result.itemsRestored, result.itemsPlanned);
  EXPECT_GE(result.itemsPlanned, static_cast<uint64_t>(files) + 1);
  for (int i = 0; i < files; ++i) {
    EXPECT_EQ(KyTestEnv::readFile(dest + src + "/f" + std::to_string(i)),
              std::string(100 + i, static_cast<char>('a' + i % 26)));
  }

  std::size_t arrays = 0;
  std::size_t grants = 0;
  for (const KyStorageRecord& r : records) {
    if (r.kind == KyStorageRecord::Received && r.type == FSR_MSG_SEEK_TO_OFFSET &&
        !r.offsets.empty()) {
      ++arrays;
      EXPECT_LE(arrays, 8 + 4 * grants) << "array " << arrays << " came before its credit";
    }
    if (r.kind == KyStorageRecord::Sent && r.type == PL_FS_PROBE_REPLY) ++grants;
  }
  EXPECT_EQ(arrays, result.itemsPlanned);
  EXPECT_GE(grants, (arrays - 8) / 4);
}

// A selection restores the items at or below each source; the folders of the backup above them
// that this run makes get their backed-up mode, owner and time, not ones made up from the file
// below; a folder that was there before is left as it is.
TEST_F(FileRestoreTest, FoldersAboveSelectedItemsGetTheirBackedUpModeOwnerAndTime) {
  const std::string src = realPath(env.dir()) + "/tree";
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((src + "/a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((src + "/a/b").c_str(), 0755), 0);
  writeBytes(src + "/a/b/f", "selected");
  writeBytes(src + "/a/other", "not selected");
  ASSERT_EQ(::lchown((src + "/a").c_str(), 1001, 1002), 0);
  ASSERT_EQ(::chmod((src + "/a").c_str(), 0750), 0);
  ASSERT_EQ(::chmod((src + "/a/b").c_str(), 02711), 0);
  setTime(src + "/a/b", 1300000000);
  setTime(src + "/a", 1200000000);
  backUp(src);
  if (HasFatalFailure()) return;

  const std::string dest = env.path("restored");
  KyRestoreHostOptions o = hostOptions(env.path("archives"), dest);
  o.sources = {src + "/a/b/f"};
  const KyRestoreHostResult result = KyRestoreHost(o).run(nullptr, stderr);
  EXPECT_EQ(result.exitStatus, 0) << result.error;
  EXPECT_TRUE(result.folderFailures.empty()) << result.folderFailures.front();
  struct Expected {
    const char* rel;
    mode_t mode;
    uid_t uid;
    gid_t gid;
    time_t mtime;
  };
  for (const Expected& e :
       {Expected{"/a", 0750, 1001, 1002, 1200000000}, Expected{"/a/b", 02711, 0, 0, 1300000000}}) {
    SCOPED_TRACE(e.rel);
    struct stat st {};
    ASSERT_EQ(::lstat((dest + src + e.rel).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, e.mode);
    EXPECT_EQ(st.st_uid, e.uid);
    EXPECT_EQ(st.st_gid, e.gid);
    EXPECT_EQ(st.st_mtime, e.mtime);
  }
  EXPECT_EQ(KyTestEnv::readFile(dest + src + "/a/b/f"), "selected");
  EXPECT_NE(::access((dest + src + "/a/other").c_str(), F_OK), 0);

  // A second selection below a folder that is there now leaves that folder as it is.
  ASSERT_EQ(::chmod((dest + src + "/a").c_str(), 0701), 0);
  o.sources = {src + "/a/other"};
  o.workDir = env.path("run2");
  const KyRestoreHostResult second = KyRestoreHost(o).run(nullptr, stderr);
  EXPECT_EQ(second.exitStatus, 0) << second.error;
  struct stat st {};
  ASSERT_EQ(::lstat((dest + src + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0701u);
  EXPECT_EQ(KyTestEnv::readFile(dest + src + "/a/other"), "not selected");
}

TEST_F(FileRestoreTest, HostileNamesAndLinksStayInsideTheDestination) {
  const std::string base = realPath(env.dir());
  const std::string outside = base + "/outside";
  const std::string dest = base + "/restored";
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((outside + "/dir").c_str(), 0755), 0);
  writeBytes(outside + "/victim", "original");
  writeBytes(outside + "/victim2", "original");
  // Links that were at the destination before the restore: where a file goes, where a folder
  // goes.
  ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dest + "/src").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((outside + "/victim2").c_str(), (dest + "/src/pre-file").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/victim2").c_str(), (dest + "/src/pre-kept").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/dir").c_str(), (dest + "/src/pre-dir").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/dir").c_str(), (dest + "/src/pre-parent").c_str()), 0);

  const std::string up = "../../../../../../../../../../..";
  const std::vector<StreamItem> items = {
      {"/src/ok-before", 0100644, "one"},
      {"/src/../../escape-dotdot", 0100644, "x"},
      {"/src/a/../../../escape-dotdot2", 040755, ""},
      {"/etc/kyhostile-absolute", 0100644, "inside"},
      // A link planted by the stream, then items through it: a file over an existing one, a
      // new file, a folder, a link and a FIFO.
      {"/src/planted", 0120777, outside},
      {"/src/planted/victim", 0100644, "evil"},
      {"/src/planted/new-file", 0100644, "evil"},
      {"/src/planted/new-dir", 040755, ""},
      {"/src/planted/new-link", 0120777, "/etc/passwd"},
      {"/src/planted/new-fifo", 010644, ""},
      {"/src/up", 0120777, up + outside},
      {"/src/up/escape-relative", 0100644, "evil"},
      // What was at the destination before: replaced when the backup copy is newer, kept (and
      // the item skipped) when not; never followed.
      {"/src/pre-file", 0100644, "replaced", 2000000000},
      {"/src/pre-kept", 0100644, "evil"},
      {"/src/pre-dir", 040755, ""},
      {"/src/pre-dir/inside", 0100644, "inside"},
      {"/src/pre-parent/through", 0100644, "evil", 2000000000},
      {"/src/ok-after", 0100644, "two"},
  };
  writeStream(env.path("archives"), items);
  if (HasFatalFailure()) return;

  KyRestoreHostResult result =
      KyRestoreHost(hostOptions(env.path("archives"), dest)).run(nullptr, nullptr);
  EXPECT_EQ(result.exitStatus, 1);

  // Outside: unchanged, nothing new.
  EXPECT_EQ(kySlurp(outside + "/victim"), "original");
  EXPECT_EQ(kySlurp(outside + "/victim2"), "original");
  std::map<std::string, Node> outsideTree;
  walk(outside, "", outsideTree);
  EXPECT_EQ(outsideTree.size(), 3u) << "something was created outside the destination";
  for (const char* name :
       {"/escape-dotdot", "/escape-dotdot2", "/restored/escape-dotdot", "/escape-relative"}) {
    struct stat st;
    EXPECT_NE(::lstat((base + name).c_str(), &st), 0) << name;
  }
  struct stat st;
  EXPECT_NE(::lstat("/etc/kyhostile-absolute", &st), 0);

  // Inside: the rest came back.
  EXPECT_EQ(kySlurp(dest + "/src/ok-before"), "one");
  EXPECT_EQ(kySlurp(dest + "/src/ok-after"), "two");
  EXPECT_EQ(kySlurp(dest + "/etc/kyhostile-absolute"), "inside");
  EXPECT_EQ(kySlurp(dest + "/src/pre-file"), "replaced");
  EXPECT_EQ(kySlurp(dest + "/src/pre-dir/inside"), "inside");
  ASSERT_EQ(::lstat((dest + "/src/pre-dir").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  char target[PATH_MAX] = "";
  ASSERT_GT(::readlink((dest + "/src/planted").c_str(), target, sizeof target), 0);
  EXPECT_EQ(std::string(target), outside);

  // Each refused item is named in the results with its reason.
  ASSERT_EQ(::lstat((dest + "/src/pre-kept").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  const char* refused[] = {"escape-dotdot",     "escape-dotdot2",   "pre-kept",
                           "planted/victim",    "planted/new-file", "planted/new-dir",
                           "planted/new-link",  "planted/new-fifo", "up/escape-relative",
                           "pre-parent/through"};
  for (const char* name : refused) {
    bool named = false;
    for (const std::string& line : result.failedItems) {
      if (line.find(name) != std::string::npos) named = line.find(": ") != std::string::npos;
    }
    EXPECT_TRUE(named) << name << " is not among the failed items";
  }
  EXPECT_EQ(result.failedItems.size(), sizeof refused / sizeof refused[0]);
  // ... and the item's own code: a name that leaves the destination, a path through a link the
  // restore made (both named by their source path, as they have no destination), a destination
  // newer than the backup copy.
  const std::map<std::string, unsigned long> codes = loggedCodes();
  const std::map<std::string, unsigned long> expected = {
      {"/src/../../escape-dotdot", 0x1700002E},
      {"/src/a/../../../escape-dotdot2", 0x1700002E},
      {"/src/planted/victim", 0x17000017},
      {"/src/planted/new-file", 0x17000017},
      {"/src/planted/new-dir", 0x17000017},
      {"/src/planted/new-link", 0x17000017},
      {"/src/planted/new-fifo", 0x17000017},
      {"/src/up/escape-relative", 0x17000017},
      {dest + "/src/pre-kept", 0x17000040},
      {"/src/pre-parent/through", 0x17000017},
      {dest + "/src/ok-after", 0},
  };
  for (const auto& e : expected) {
    auto it = codes.find(e.first);
    if (it == codes.end()) it = codes.find(e.first + "/");  // folders end in '/'
    ASSERT_NE(it, codes.end()) << e.first << " has no logged result";
    EXPECT_EQ(it->second, e.second) << e.first;
  }
  for (const std::string& line : result.failedItems) std::printf("  refused: %s\n", line.c_str());
}

}  // namespace

// A file with a second name in another folder (linked by inode, as the name does not follow its
// group in the stream): the bytes written are the file's once, and the rerun after that name is
// removed writes none (it makes the link again).
TEST_F(FileRestoreTest, ANameLinkedByInodeWritesNoBytesOfItsOwn) {
  const std::string src = realPath(env.dir()) + "/tree";
  for (const std::string& d : {src, src + "/d1", src + "/d2"}) {
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0) << d;
  }
  const std::string data(300000, 'f');
  writeBytes(src + "/d1/f", data);
  ASSERT_EQ(::link((src + "/d1/f").c_str(), (src + "/d2/l").c_str()), 0);
  backUp(src);
  if (HasFatalFailure()) return;
  const std::string dest = env.path("restored");
  KyRestoreHostOptions o = hostOptions(env.path("archives"), dest);
  const KyRestoreHostResult first = KyRestoreHost(o).run(nullptr, nullptr);
  ASSERT_EQ(first.exitStatus, 0) << first.error;
  EXPECT_EQ(first.bytes, data.size());
  struct stat f {
  }, l{};
  ASSERT_EQ(::lstat((dest + src + "/d1/f").c_str(), &f), 0);
  ASSERT_EQ(::lstat((dest + src + "/d2/l").c_str(), &l), 0);
  EXPECT_EQ(f.st_ino, l.st_ino);

  ASSERT_EQ(::unlink((dest + src + "/d2/l").c_str()), 0);
  o.workDir = env.path("run2");
  o.jobId = 9602;
  const KyRestoreHostResult rerun = KyRestoreHost(o).run(nullptr, nullptr);
  EXPECT_EQ(rerun.exitStatus, 0) << rerun.error;
  EXPECT_EQ(rerun.bytes, 0u);
  ASSERT_EQ(::lstat((dest + src + "/d2/l").c_str(), &l), 0);
  EXPECT_EQ(f.st_ino, l.st_ino);
}

// A file chmodded since it was restored, whose item in the archive file can no longer be read
// (the type of its first buffer damaged): the rerun's seek decision leaves it out as not older, and
// with no header to say the backed-up owner and mode it is not passed off as already restored: it
// is kept, named skipped, and the job fails.
TEST_F(FileRestoreTest, AChangedFileWhoseHeaderCannotBeReadIsNotTakenForTheBackups) {
  const std::string src = realPath(env.dir()) + "/tree";
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  writeBytes(src + "/f", "data");
  writeBytes(src + "/g", "other");
  backUp(src);
  if (HasFatalFailure()) return;
  const std::string dest = env.path("restored");
  KyRestoreHostOptions o = hostOptions(env.path("archives"), dest);
  ASSERT_EQ(KyRestoreHost(o).run(nullptr, nullptr).exitStatus, 0);
  ASSERT_EQ(::chmod((dest + src + "/f").c_str(), 04777), 0);

  std::vector<kybackup::CatalogueEntry> catalogue;
  std::string why;
  ASSERT_TRUE(kybackup::ReadCatalogue(env.path("archives"), catalogue, why)) << why;
  uint64_t at = 0;
  for (const kybackup::CatalogueEntry& e : catalogue) {
    if (e.path == src + "/f") at = e.offset;
  }
  ASSERT_NE(at, 0u);
  const std::string archive = env.path("archives/1.kyarc");
  const int fd = ::open(archive.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char byte = 0;
  ASSERT_EQ(::pread(fd, &byte, 1, off_t(at + 7)), 1);
  byte = char(byte ^ 0x5A);
  ASSERT_EQ(::pwrite(fd, &byte, 1, off_t(at + 7)), 1);
  ::close(fd);

  o.workDir = env.path("run2");
  o.jobId = 9601;
  const KyRestoreHostResult rerun = KyRestoreHost(o).run(nullptr, nullptr);
  EXPECT_EQ(rerun.exitStatus, 1);
  std::string listed;
  bool named = false;
  for (const std::string& line : rerun.failedItems) {
    listed += line + "\n";
    named = named || line.rfind(dest + src + "/f: Skipped", 0) == 0;
  }
  EXPECT_TRUE(named) << listed;
}

// In place, a forged stream that holds a link and an item below it: the first run makes the
// link and refuses the item (a link this run made is never followed); a rerun finds the link
// standing where the backup puts an item below it and does not follow it either, though it was
// there when the rerun began. Nothing appears where the link points.
TEST_F(FileRestoreTest, InPlaceALinkOfTheBackupIsNeverFollowedByARerun) {
  const std::string base = realPath(env.dir()) + "/inplace-link";
  const std::string outside = base + "/outside";
  ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  writeStream(env.path("archives"), {{base + "/src", 040755, ""},
                                     {base + "/src/L", 0120777, outside},
                                     {base + "/src/L/x", 0104777, "pwned"}});
  if (HasFatalFailure()) return;
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run == 1 ? "first run" : "rerun");
    KyRestoreHostOptions o = hostOptions(env.path("archives"), "");
    o.inPlace = true;
    o.sources = {base + "/src"};
    o.workDir = env.path("run" + std::to_string(run));
    o.jobId = 9500 + run;
    const KyRestoreHostResult result = KyRestoreHost(o).run(nullptr, nullptr);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(KyTestEnv::folderNames(outside), std::vector<std::string>())
        << "the restore wrote where the link points";
    bool named = false;
    for (const std::string& line : result.failedItems) {
      named = named || line.rfind(base + "/src/L/x: ", 0) == 0;
    }
    EXPECT_TRUE(named) << "the item below the link is not named failed";
  }
}

// Items that only look special to a restore without an HSM layer or a sync map. A stub (its
// header says so) over an older file in place: nothing would take the stub, so it is refused
// with its cause, the live file keeps its content and the job fails. A name holding "kyconflict"
// is a plain name and is restored.
TEST_F(FileRestoreTest, InPlaceAStubIsRefusedAndConflictLikeNamesAreRestored) {
  const std::string base = realPath(env.dir()) + "/inplace";
  ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);
  writeBytes(base + "/stub", "old content of the file");
  setTime(base + "/stub", 1500000000);
  std::vector<StreamItem> items = {
      {base + "/stub", 0100644, "the stub's data"},
      {base + "/notes.kyconflict.txt", 0100644, "plain"},
  };
  items[0].flags = 0x4;
  writeStream(env.path("archives"), items);
  if (HasFatalFailure()) return;

  KyRestoreHostOptions o = hostOptions(env.path("archives"), "");
  o.inPlace = true;
  const KyRestoreHostResult result = KyRestoreHost(o).run(nullptr, nullptr);
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.itemsFailed, 1u);
  EXPECT_EQ(kySlurp(base + "/stub"), "old content of the file");
  ASSERT_EQ(result.failedItems.size(), 1u);
  EXPECT_EQ(result.failedItems[0].rfind(base + "/stub: ", 0), 0u) << result.failedItems[0];
  EXPECT_NE(result.failedItems[0].find("no HSM layer takes the stub"), std::string::npos)
      << result.failedItems[0];
  EXPECT_EQ(kySlurp(base + "/notes.kyconflict.txt"), "plain");
}

// With the overwrite option, what stands at an item's name is replaced or the item fails; it is
// never taken as the item, and nothing is removed with its contents: a link over a folder fails
// and the folder's tree stays, a FIFO over a file replaces the name (another name of that file,
// outside the destination, keeps its content and mode), a FIFO over a folder fails.
TEST_F(FileRestoreTest, WhatStandsInTheWayIsReplacedOrTheItemFails) {
  const std::string base = realPath(env.dir());
  const std::string dest = base + "/restored";
  const std::string outside = base + "/outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  writeBytes(outside + "/victim", "victim", 0600);
  for (const std::string& d : {dest, dest + "/src", dest + "/src/tree"}) {
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0) << d;
  }
  writeBytes(dest + "/src/tree/inside", "inside");
  ASSERT_EQ(::link((outside + "/victim").c_str(), (dest + "/src/fifo").c_str()), 0);
  ASSERT_EQ(::mkdir((dest + "/src/fifodir").c_str(), 0750), 0);
  env.setSetting("FileSystemAgent", "nCreateRawDeviceOnRestore", "1");
  const std::vector<StreamItem> items = {
      {"/src/tree", 0120777, "elsewhere"},
      {"/src/fifo", 010644, ""},
      {"/src/fifodir", 010644, ""},
  };
  writeStream(env.path("archives"), items);
  if (HasFatalFailure()) return;

  KyRestoreHostOptions o = hostOptions(env.path("archives"), dest);
  o.options |= 0x4;  // overwrite unconditionally
  const KyRestoreHostResult result = KyRestoreHost(o).run(nullptr, nullptr);
  EXPECT_EQ(result.exitStatus, 1);
  struct stat st {};
  ASSERT_EQ(::lstat((dest + "/src/tree").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(kySlurp(dest + "/src/tree/inside"), "inside");
  ASSERT_EQ(::lstat((dest + "/src/fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(::lstat((outside + "/victim").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(kySlurp(outside + "/victim"), "victim");
  ASSERT_EQ(::lstat((dest + "/src/fifodir").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  std::set<std::string> failed;
  for (const std::string& line : result.failedItems) {
    for (const char* name : {"/src/tree", "/src/fifodir", "/src/fifo:"}) {
      if (line.find(name) != std::string::npos) failed.insert(name);
    }
  }
  EXPECT_EQ(failed, (std::set<std::string>{"/src/tree", "/src/fifodir"}));

  // Without the overwrite option a FIFO does not replace an older file at its name: it fails,
  // and its line says why, and the file stays.
  writeBytes(dest + "/src/older", "older");
  setTime(dest + "/src/older", 1000000000);
  writeStream(env.path("archives2"), {{"/src/older", 010644, ""}});
  if (HasFatalFailure()) return;
  KyRestoreHostOptions plain = hostOptions(env.path("archives2"), dest);
  plain.workDir = env.path("run2");
  const KyRestoreHostResult kept = KyRestoreHost(plain).run(nullptr, nullptr);
  EXPECT_EQ(kept.exitStatus, 1);
  EXPECT_EQ(kySlurp(dest + "/src/older"), "older");
  ASSERT_EQ(kept.failedItems.size(), 1u);
  EXPECT_NE(kept.failedItems[0].find("a special file replaces one only with the overwrite option"),
            std::string::npos)
      << kept.failedItems[0];
}

// A first name that the restore keeps takes further names only when it is the backup's copy:
// here it is a name planted for a file outside the destination: newer than the backup, with
// other bytes at the backup's time (which the overwrite rule keeps as not older), or with the
// backup's own bytes and time (kept as unchanged, but with a name the group does not give it).
// The outside file gains no name inside the destination, and a further name of the stream's
// group fails with its cause. Each file has two or three names: a group of the stream (a, then
// its members right after it) and one linked by inode (c, then its names after other items).
TEST_F(FileRestoreTest, AKeptFirstNameThatIsNotTheBackupsTakesNoFurtherNames) {
  const std::string base = realPath(env.dir());
  const long long backedUpTime = 1500000000;
  struct Row {
    const char* what;
    int names;            // of each backed-up file
    std::string content;  // of the outside file
    time_t mtime;         // of the outside file
  };
  const std::string data = "the backup's data";
  const std::vector<Row> rows = {
      {"newer than the backup", 2, "victim", 1900000000},
      {"the backup's bytes and time", 2, data, backedUpTime},
      {"newer than the backup with as many bytes, a file of three names", 3,
       std::string(data.size(), 'v'), 1900000000},
      {"other bytes at the backup's time, a file of three names", 3, "victim", backedUpTime},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ++n;
    const std::string src = base + "/tree" + std::to_string(n);
    ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((src + "/d").c_str(), 0755), 0);
    writeBytes(src + "/a", data);
    writeBytes(src + "/c", data);
    writeBytes(src + "/d/x", "x");
    const std::vector<std::vector<std::string>> files = {{"/a", "/b", "/b2"}, {"/c", "/y", "/z"}};
    for (const auto& names : files) {
      for (int i = 1; i < row.names; ++i) {
        ASSERT_EQ(::link((src + names[0]).c_str(), (src + names[std::size_t(i)]).c_str()), 0);
      }
      setTime(src + names[0], backedUpTime);
    }
    const std::string archives = env.path("archives" + std::to_string(n));
    std::string out;
    ASSERT_EQ(runProgram({KY_KYBACKUP_BIN, "files", src, "--out", archives}, &out), 0) << out;

    const std::string dest = base + "/restored" + std::to_string(n);
    const std::string outside = base + "/outside" + std::to_string(n);
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    std::string path = dest;
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    for (std::size_t at = 1; at <= src.size(); ++at) {
      if (at == src.size() || src[at] == '/') {
        path = dest + src.substr(0, at);
        ASSERT_TRUE(::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) << path;
      }
    }
    for (const auto& names : files) {
      const std::string victim = outside + names[0];
      writeBytes(victim, row.content, 0600);
      const struct timeval times[2] = {{row.mtime, 0}, {row.mtime, 0}};
      ASSERT_EQ(::utimes(victim.c_str(), times), 0);
      ASSERT_EQ(::link(victim.c_str(), (dest + src + names[0]).c_str()), 0);
    }

    KyRestoreHostOptions o = hostOptions(archives, dest);
    o.workDir = env.path("run" + std::to_string(n));
    o.jobId = 9300 + n;
    const KyRestoreHostResult result = KyRestoreHost(o).run(nullptr, nullptr);
    EXPECT_EQ(result.exitStatus, 1);
    for (const auto& names : files) {
      struct stat victim {};
      ASSERT_EQ(::lstat((outside + names[0]).c_str(), &victim), 0);
      EXPECT_EQ(victim.st_nlink, 2u) << "the outside file got a further name";
      EXPECT_EQ(kySlurp(outside + names[0]), row.content);
      for (int i = 1; i < row.names; ++i) {
        const std::string further = dest + src + names[std::size_t(i)];
        struct stat st {};
        if (::lstat(further.c_str(), &st) == 0) {
          EXPECT_NE(st.st_ino, victim.st_ino) << further << " is a name of the outside file";
        }
      }
    }
    bool bFailed = false;
    std::string listed;
    for (const std::string& line : result.failedItems) {
      listed += line + "\n";
      if (line.rfind(dest + src + "/b:", 0) == 0 &&
          line.find("was kept and is not the backup's copy") != std::string::npos) {
        bFailed = true;
      }
    }
    EXPECT_TRUE(bFailed) << "the further name is not named failed with its cause:\n" << listed;
  }
}

// A rerun into a folder that holds restored pairs of hard-linked names, one row for each thing
// that happened to them since; one pair is a group of the stream (a leader and a member right
// after it), the other is linked by inode (its second name comes after other items). Each name
// of a pair takes the result of the first: a name missing, or standing as the backup's own
// unchanged copy (its size and time) in a file of its own, is made a name of the first name's
// file again, whether the rerun makes the first name anew or keeps it as the backup's copy, so
// the pair is one file and the job succeeds. A further name changed since is never replaced: it
// stays, is skipped with its cause, and the job fails.
TEST_F(FileRestoreTest, ARerunMakesHardLinkPairsOneFileAgainAndKeepsAChangedName) {
  const std::string base = realPath(env.dir());
  const std::string src = base + "/tree";
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((src + "/d").c_str(), 0755), 0);
  const long long backedUpTime = 1500000000;
  struct Pair {
    std::string first;
    std::string further;
    bool member;  // the further name is a member of the first's group in the stream
  };
  // In stream order: a, a2 (its member), c, d, d/b, y (c's second name, linked by inode).
  const std::vector<Pair> pairs = {{"/a", "/a2", true}, {"/c", "/y", false}};
  for (const Pair& pair : pairs) {
    writeBytes(src + pair.first, "one");
    ASSERT_EQ(::link((src + pair.first).c_str(), (src + pair.further).c_str()), 0);
    setTime(src + pair.first, backedUpTime);
  }
  writeBytes(src + "/d/b", "x");
  backUp(src);
  if (HasFatalFailure()) return;

  const std::string already =
      "[ Already restored (unchanged): the destination holds the backup's copy, unchanged.  ]  17";
  const std::string kept =
      "Skipped: the item on the destination is newer or must not be overwritten.";
  enum Outcome { Restored, Already, Kept };
  // An item's results line after its name: a first name and a name linked by inode restore
  // through an object of their own, which names the data.
  auto line = [&](Outcome outcome, bool ownObject) {
    const std::string item = ownObject ? "  DATA  " : "  ";
    switch (outcome) {
      case Restored:
        return item + "5";
      case Already:
        return item + already;
      case Kept:
        break;
    }
    return item + "[ " + kept + "  ]  4";
  };
  struct Row {
    const char* what;
    std::function<void(const std::string&, const std::string&)> change;  // first, further
    Outcome first;                                                       // the first name's result
    Outcome further;  // the further name's (Restored: made a link)
  };
  const std::vector<Row> rows = {
      {"nothing changed", [](const std::string&, const std::string&) {}, Already, Already},
      {"the further name removed",
       [](const std::string&, const std::string& further) {
         ASSERT_EQ(::unlink(further.c_str()), 0);
       },
       Already, Restored},
      {"the first name removed",
       [](const std::string& first, const std::string&) { ASSERT_EQ(::unlink(first.c_str()), 0); },
       Restored, Restored},
      {"the further name a file of its own with the backup's copy",
       [&](const std::string&, const std::string& further) {
         ASSERT_EQ(::unlink(further.c_str()), 0);
         writeBytes(further, "one");
         setTime(further, backedUpTime);
       },
       Already, Restored},
      {"the first name removed, the further name changed since",
       [](const std::string& first, const std::string& further) {
         ASSERT_EQ(::unlink(first.c_str()), 0);
         writeBytes(further, "mine");
         setTime(further, 1900000000);
       },
       Restored, Kept},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ++n;
    const std::string dest = base + "/restored" + std::to_string(n);
    const std::string at = dest + src;
    KyRestoreHostOptions o = runOptions(dest, "run" + std::to_string(n), 9400 + 10 * n);
    const KyRestoreHostResult first = KyRestoreHost(o).run(nullptr, nullptr);
    ASSERT_EQ(first.exitStatus, 0) << first.error;
    for (const Pair& pair : pairs) row.change(at + pair.first, at + pair.further);
    if (HasFatalFailure()) return;

    o.workDir = env.path("rerun" + std::to_string(n));
    o.jobId = 9401 + 10 * n;
    const KyRestoreHostResult rerun = KyRestoreHost(o).run(nullptr, nullptr);
    const bool oneFile = row.further != Kept;
    EXPECT_EQ(rerun.exitStatus, oneFile ? 0 : 1) << rerun.error;
    EXPECT_EQ(rerun.itemsSkipped, oneFile ? 0u : pairs.size());
    EXPECT_EQ(rerun.itemsFailed, 0u);
    // What the terminal names: each kept name once, with its cause in words.
    std::vector<std::string> named;
    std::map<std::string, std::string> expected;
    for (const Pair& pair : pairs) {
      if (!oneFile) named.push_back(at + pair.further + ": " + kept);
      expected[at + pair.first] = at + pair.first + line(row.first, true);
      expected[at + pair.further] = at + pair.further + line(row.further, !pair.member);
    }
    std::sort(named.begin(), named.end());
    std::vector<std::string> terminal = rerun.failedItems;
    std::sort(terminal.begin(), terminal.end());
    EXPECT_EQ(terminal, named);
    std::map<std::string, std::string> lines;
    for (const std::string& text : KyTestEnv::readLines(rerun.resultsFile)) {
      for (const auto& item : expected) {
        if (text.compare(0, item.first.size() + 1, item.first + " ") == 0) lines[item.first] = text;
      }
    }
    EXPECT_EQ(lines, expected);

    for (const Pair& pair : pairs) {
      SCOPED_TRACE(pair.further);
      struct stat a = {};
      struct stat b = {};
      ASSERT_EQ(::lstat((at + pair.first).c_str(), &a), 0);
      ASSERT_EQ(::lstat((at + pair.further).c_str(), &b), 0);
      EXPECT_EQ(a.st_ino == b.st_ino, oneFile);
      EXPECT_EQ(a.st_nlink, oneFile ? 2u : 1u);
      EXPECT_EQ(b.st_nlink, oneFile ? 2u : 1u);
      EXPECT_EQ(a.st_mtime, backedUpTime);
      EXPECT_EQ(kySlurp(at + pair.first), "one");
      EXPECT_EQ(kySlurp(at + pair.further), oneFile ? "one" : "mine");
    }
  }
}

// A file of three names restored into a fresh folder: its first name is made by the file
// threads, its second (a member of its group in the stream, right after it) and its third (linked
// by inode, after other items) wait for it. When the file threads make it, the three are one
// file; when its data cannot be written there, no name is linked to what failed: the member fails
// with its cause, the third name is restored from its own data, and the job fails.
TEST_F(FileRestoreTest, NamesOfAFileTheFileThreadsMakeWaitForIt) {
  const std::string base = realPath(env.dir());
  const std::string src = base + "/tree";
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((src + "/z").c_str(), 0755), 0);
  const std::string data(3000, 'h');
  writeBytes(src + "/a", data);
  ASSERT_EQ(::link((src + "/a").c_str(), (src + "/a2").c_str()), 0);
  writeBytes(src + "/b", "between");
  ASSERT_EQ(::link((src + "/a").c_str(), (src + "/z/y").c_str()), 0);
  backUp(src);
  if (HasFatalFailure()) return;

  struct Row {
    const char* what;
    int error;  // of the first data write (0: none)
  } rows[] = {{"the file threads make the file", 0}, {"its data cannot be written", EIO}};
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ++n;
    const std::string dest = base + "/restored" + std::to_string(n);
    const std::string at = dest + src;
    if (row.error != 0) KyFsFaults::Arm(KyFsOp::Write, 0, row.error, -1, 1);
    const KyRestoreHostResult result =
        KyRestoreHost(runOptions(dest, "run" + std::to_string(n), 9600 + n)).run(nullptr, nullptr);
    KyFsFaults::Clear();
    struct stat first {
    }, member{}, third{};
    ASSERT_EQ(::lstat((at + "/z/y").c_str(), &third), 0);
    EXPECT_EQ(kySlurp(at + "/z/y"), data);
    EXPECT_EQ(kySlurp(at + "/b"), "between");
    if (row.error == 0) {
      EXPECT_EQ(result.exitStatus, 0) << result.error;
      ASSERT_EQ(::lstat((at + "/a").c_str(), &first), 0);
      ASSERT_EQ(::lstat((at + "/a2").c_str(), &member), 0);
      EXPECT_EQ(member.st_ino, first.st_ino);
      EXPECT_EQ(third.st_ino, first.st_ino);
      EXPECT_EQ(first.st_nlink, 3u);
      EXPECT_EQ(kySlurp(at + "/a"), data);
      continue;
    }
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(::lstat((at + "/a").c_str(), &first), 0) << "a failed file stands at its name";
    EXPECT_NE(::lstat((at + "/a2").c_str(), &member), 0) << "the member was linked";
    EXPECT_EQ(third.st_nlink, 1u);
    // What the terminal says of each: the first name with the call that failed, the member
    // with why it was not linked.
    std::map<std::string, std::string> said;
    for (const std::string& line : result.failedItems) said[line.substr(0, line.find(": "))] = line;
    ASSERT_EQ(said.size(), 2u);
    EXPECT_NE(said[at + "/a"].find("write(" + at + "/a): " + std::strerror(EIO)), std::string::npos)
        << said[at + "/a"];
    EXPECT_NE(said[at + "/a2"].find("its first name " + at + "/a was not restored"),
              std::string::npos)
        << said[at + "/a2"];
  }
}

// A folder of small files for the file threads, then a long run of items the reader records
// itself (symbolic links): the files do not wait for the stream's end to go to their threads,
// and the results of the links do not pile up behind them. By the last link, the files are on
// disk whole.
TEST_F(FileRestoreTest, SmallFilesBeforeALongRunOfOtherItemsAreMadeWithoutWaitingForTheEnd) {
  const std::string base = realPath(env.dir());
  const std::string src = base + "/tree";
  for (const char* folder : {"", "/a", "/b"}) ASSERT_EQ(::mkdir((src + folder).c_str(), 0755), 0);
  for (int i = 0; i < 10; ++i)
    writeBytes(src + "/a/f" + std::to_string(i), "small " + std::to_string(i));
  const int links = 600;
  for (int i = 0; i < links; ++i) {
    ASSERT_EQ(::symlink("../a/f0", (src + "/b/s" + std::to_string(i)).c_str()), 0);
  }
  backUp(src);
  if (HasFatalFailure()) return;

  const std::string dest = base + "/restored";
  const std::string at = dest + src;
  const std::string last = src + "/b/s" + std::to_string(links - 1);
  bool lastSeen = false;
  bool filesWhole = false;
  KyRestoreHost host(hostOptions(env.path("archives"), dest));
  host.onItemEnded = [&](const std::string& name, uint64_t) {
    if (name != last) return;
    lastSeen = true;
    filesWhole = kyEventually([&] {
      for (int i = 0; i < 10; ++i) {
        const std::string file = at + "/a/f" + std::to_string(i);
        struct stat st {};
        if (::lstat(file.c_str(), &st) != 0 || (st.st_mode & 07777) != 0644 ||
            kySlurp(file) != "small " + std::to_string(i)) {
          return false;
        }
      }
      return true;
    });
  };
  const KyRestoreHostResult result = host.run(nullptr, nullptr);
  EXPECT_EQ(result.exitStatus, 0) << result.error;
  ASSERT_TRUE(lastSeen);
  EXPECT_TRUE(filesWhole) << "the small files were still held back at the last link";
}

// Items whose data stops part way: one followed by the next item's header, one at the end of the
// stream. Neither may pass for restored, nor keep the backed-up times that would make the next
// restore take the piece on disk for the whole file; the next restore replaces both.
TEST_F(FileRestoreTest, ItemsCutShortFailAndTheNextRestoreReplacesThem) {
  const std::string dest = realPath(env.dir()) + "/restored";
  const std::string big(200000, 'b');
  const std::string last(5000, 'l');
  std::vector<StreamItem> items = {
      {"/src", 040755, ""},
      {"/src/before", 0100644, "one"},
      {"/src/big", 0100644, big, 1600000000, 70000},
      {"/src/after", 0100644, "two"},
      {"/src/last", 0100644, last, 1600000000, 1000},
  };
  writeStream(env.path("archives"), items);
  if (HasFatalFailure()) return;
  KyRestoreHostResult result =
      KyRestoreHost(hostOptions(env.path("archives"), dest)).run(nullptr, nullptr);
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_FALSE(result.jobSucceeded);
  EXPECT_EQ(result.itemsFailed, 2u);
  for (const char* name : {"/src/big", "/src/last"}) {
    bool named = false;
    for (const std::string& line : result.failedItems) {
      named = named || (line.find(dest + name) != std::string::npos &&
                        line.find("Not completely restored") != std::string::npos);
    }
    EXPECT_TRUE(named) << name << " is not named as not completely restored";
    // Nothing of a cut item stands at its name (it was made under a private name or as an
    // unnamed file), so nothing can pass for the backed-up copy.
    struct stat st;
    EXPECT_NE(::lstat((dest + name).c_str(), &st), 0) << name;
  }
  EXPECT_EQ(kySlurp(dest + "/src/before"), "one");
  EXPECT_EQ(kySlurp(dest + "/src/after"), "two");

  // The same items, whole this time, restored into the same folder: the pieces are replaced.
  for (StreamItem& item : items) item.cutAt = std::string::npos;
  writeStream(env.path("archives2"), items);
  if (HasFatalFailure()) return;
  KyRestoreHostOptions again = hostOptions(env.path("archives2"), dest);
  again.workDir = env.path("run2");
  again.jobId = 9192;
  KyRestoreHostResult second = KyRestoreHost(again).run(nullptr, nullptr);
  EXPECT_EQ(second.itemsFailed, 0u);
  EXPECT_TRUE(kySlurp(dest + "/src/big") == big) << "big is not whole";
  EXPECT_TRUE(kySlurp(dest + "/src/last") == last) << "last is not whole";
  struct stat st;
  ASSERT_EQ(::lstat((dest + "/src/big").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1600000000);
}

// While the storage side holds the stream (as it does waiting for its media), the small files
// of the folders the reader has left are on disk, each with its result; the folder it is in
// follows with the rest of the stream.
TEST_F(FileRestoreTest, FilesBeforeAStallOfTheStreamAreOnDiskDuringIt) {
  const std::string dest = realPath(env.dir()) + "/restored";
  const std::vector<StreamItem> items = {
      {"/src", 040755, ""},          {"/src/a", 040755, ""},        {"/src/a/f0", 0100644, "zero"},
      {"/src/a/f1", 0100644, "one"}, {"/src/a/f2", 0100600, "two"}, {"/src/b", 040755, ""},
      {"/src/b/x", 0100644, "ex"},   {"/src/b/y", 0100644, "why"},
  };
  writeStream(env.path("archives"), items);
  if (HasFatalFailure()) return;
  // The hold comes after the last buffer of /src/b/x.
  std::vector<kybackup::CatalogueEntry> catalogue;
  std::string why;
  ASSERT_TRUE(kybackup::ReadCatalogue(env.path("archives"), catalogue, why)) << why;
  uint64_t yOffset = 0;
  for (const auto& e : catalogue) {
    if (e.path == "/src/b/y") yOffset = e.offset;
  }
  ASSERT_GT(yOffset, 0u);
  long long buffersBefore = 0;
  for (const auto& b : kybackup_test::ReadArchiveFile(env.path("archives/1.kyarc"), &why)) {
    if (b.fileOffset < yOffset) ++buffersBefore;
  }
  ASSERT_TRUE(why.empty()) << why;

  KyRestoreHost host(hostOptions(env.path("archives"), dest));
  std::atomic<KyStorageServer*> storage{nullptr};
  host.onStorageStarted = [&](KyStorageServer& server) {
    server.holdAfterBuffers(buffersBefore);
    storage = &server;
  };
  KyRestoreHostResult result;
  std::thread run([&] { result = host.run(nullptr, nullptr); });
  const bool held = kyEventually([&] { return storage && storage.load()->holding(); });
  EXPECT_TRUE(held) << "the stream never held";
  bool onDisk = false;
  if (held) {
    onDisk = kyEventually([&] {
      for (const char* name : {"/src/a/f0", "/src/a/f1", "/src/a/f2"}) {
        struct stat st;
        if (::lstat((dest + name).c_str(), &st) != 0) return false;
      }
      return true;
    });
    EXPECT_TRUE(storage.load()->holding());
  }
  EXPECT_TRUE(onDisk) << "the files of the folder left wait for the end of the stall";
  // Only a stream that holds keeps its server: one that never held may be gone with its run.
  if (held) storage.load()->releaseHold();
  run.join();
  EXPECT_EQ(result.exitStatus, 0) << result.error;
  EXPECT_EQ(result.itemsFailed, 0u);
  for (const StreamItem& item : items) {
    if (S_ISREG(item.mode)) {
      EXPECT_EQ(kySlurp(dest + item.path), item.data) << item.path;
    }
  }
}

// Writes that take their time (a slow disk): the file threads fall behind the reader, which
// then starts more of them, up to three, and logs each; every file still comes back whole.
TEST_F(FileRestoreTest, FileThreadsThatFallBehindAreJoinedByMoreAndEveryFileComesBackWhole) {
  const std::string dest = realPath(env.dir()) + "/restored";
  std::vector<StreamItem> items = {{"/src", 040755, ""}};
  for (int folder = 0; folder < 3; ++folder) {
    const std::string dir = "/src/d" + std::to_string(folder);
    items.push_back({dir, 040755, ""});
    for (int file = 0; file < 12; ++file) {
      items.push_back({dir + "/f" + std::to_string(file), 0100644,
                       std::string(512u << 10, static_cast<char>('a' + folder * 12 + file))});
    }
  }
  writeStream(env.path("archives"), items);
  if (HasFatalFailure()) return;
  static std::thread::id host;
  host = std::this_thread::get_id();
  KyFsFaults::SetWriteHook([](unsigned long long) {
    if (std::this_thread::get_id() != host) {
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  const KyRestoreHostResult result =
      KyRestoreHost(hostOptions(env.path("archives"), dest)).run(nullptr, nullptr);
  KyFsFaults::SetWriteHook(nullptr);
  EXPECT_EQ(result.exitStatus, 0) << result.error;
  EXPECT_EQ(result.itemsFailed, 0u);
  for (const StreamItem& item : items) {
    if (S_ISREG(item.mode)) {
      EXPECT_EQ(kySlurp(dest + item.path), item.data) << item.path;
    }
  }
  const std::string log = KyTestEnv::readFile(env.logPath());
  for (const char* line : {"File threads: 2 ", "File threads: 3 "}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(log.find("File threads: 4 "), std::string::npos);
}

// A clock on which every timed wait gives up after at most a real millisecond: once a session
// thread is stuck, the host's long waits for it pass at once. It starts at the system clock's
// time, so that nothing measured across the switch jumps.
class ImpatientClock : public ManualClock {
 public:
  ImpatientClock() : ManualClock(KyClock::instance().nowMilliseconds()) {}
  bool waitFor(int64_t milliseconds, const std::function<bool(int64_t)>& waitReal) override {
    const bool held = waitReal(std::min<int64_t>(milliseconds, 1));
    if (!held) advance(milliseconds);
    return held;
  }
};

// The reader stuck in a destination write that does not return (a hung mount) until the test
// lets it go, long after the host gave up on it.
struct StuckWrite {
  static StuckWrite& the() {
    static StuckWrite s;
    return s;
  }
  static void hook(unsigned long long) {
    StuckWrite& s = the();
    if (std::this_thread::get_id() == s.host) return;
    std::unique_lock<std::mutex> hold(s.lock);
    if (s.stuck) return;  // one write is stuck; the others go on
    s.stuck = true;
    if (s.onStuck) s.onStuck();
    s.wake.wait_for(hold, std::chrono::seconds(120), [&] { return s.released; });
    s.resumed = true;
  }
  std::mutex lock;
  std::condition_variable wake;
  std::thread::id host;           // the thread that runs the host: never held
  std::function<void()> onStuck;  // run once the write is stuck (lock held)
  bool stuck = false;             // a write is (or was) stuck
  bool released = false;          // the test let it go
  bool resumed = false;           // the write went on
};

// A session thread stuck past every wait of the host: the run ends in time and says so, and
// what the thread may still use once it goes on (its session, the session's end of the
// controller's link, the plan) is kept for it, allocated and reachable: the sanitizer builds see
// neither a use after free nor a leak.
TEST_F(FileRestoreTest, WhatAStuckSessionThreadUsesOutlivesTheRun) {
  const std::string dest = realPath(env.dir()) + "/restored";
  const std::vector<StreamItem> items = {
      {"/src", 040755, ""},
      {"/src/big", 0100644, std::string(3u << 20, 'b')},
      {"/src/after", 0100644, "after"},
  };
  writeStream(env.path("archives"), items);
  if (HasFatalFailure()) return;
  KyRestoreHost host(hostOptions(env.path("archives"), dest));
  // The thread that goes on after the run may still read the clock: it is never destroyed.
  static ImpatientClock* const impatient = new ImpatientClock();
  StuckWrite& stuck = StuckWrite::the();
  {
    std::lock_guard<std::mutex> hold(stuck.lock);
    stuck.stuck = stuck.released = stuck.resumed = false;
  }
  stuck.host = std::this_thread::get_id();
  stuck.onStuck = [&] {
    KyClock::setInstance(impatient);
    host.requestStop();
  };
  KyFsFaults::SetWriteHook(&StuckWrite::hook);
  std::FILE* err = std::tmpfile();
  ASSERT_NE(err, nullptr);
  const auto started = std::chrono::steady_clock::now();
  const KyRestoreHostResult result = host.run(nullptr, err);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  {
    std::lock_guard<std::mutex> hold(stuck.lock);
    stuck.released = true;
  }
  stuck.wake.notify_all();
  const bool resumed = kyEventually([&] {
    std::lock_guard<std::mutex> hold(stuck.lock);
    return stuck.resumed;
  });
  // The thread's end after its write (its item cut short, its results) takes moments.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  KyFsFaults::SetWriteHook(nullptr);
  KyClock::setInstance(nullptr);

  EXPECT_TRUE(stuck.stuck) << "no write of the reader was held";
  EXPECT_TRUE(resumed);
  EXPECT_LT(seconds, 120) << "the host waited for the stuck thread for ever";
  EXPECT_FALSE(result.jobSucceeded);
  std::rewind(err);
  std::string said;
  char line[512];
  while (std::fgets(line, sizeof line, err)) said += line;
  std::fclose(err);
  EXPECT_NE(said.find("kyrestore: a restore thread did not end; it is left running"),
            std::string::npos)
      << said;
}

// A buffer of an item damaged in the archive: the storage side gives up inside the item. The
// item fails with the storage side's cause, its piece on disk is marked as such (time 0), and
// the items after it are restored.
TEST_F(FileRestoreTest, AnItemTheStorageSideCannotReadFailsWithThatCause) {
  const std::string dest = realPath(env.dir()) + "/restored";
  const std::string big(300000, 'd');
  writeStream(
      env.path("archives"),
      {{"/src", 040755, ""}, {"/src/damaged", 0100644, big}, {"/src/after", 0100644, "two"}});
  if (HasFatalFailure()) return;
  // A byte well inside the item's second data buffer.
  {
    const std::string file = env.path("archives") + "/1.kyarc";
    const int fd = ::open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "X", 1, 150000), 1);
    ::close(fd);
  }
  KyRestoreHostResult result =
      KyRestoreHost(hostOptions(env.path("archives"), dest)).run(nullptr, nullptr);
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.itemsFailed, 1u);
  ASSERT_EQ(result.failedItems.size(), 1u);
  EXPECT_NE(result.failedItems[0].find(dest + "/src/damaged"), std::string::npos);
  EXPECT_NE(result.failedItems[0].find("The storage side could not read the item"),
            std::string::npos)
      << result.failedItems[0];
  struct stat st;
  EXPECT_NE(::lstat((dest + "/src/damaged").c_str(), &st), 0) << "nothing of the failed item";
  EXPECT_EQ(kySlurp(dest + "/src/after"), "two");
}

// A file restore cut short part way (the storage side dies inside a large file), then the same
// restore again into the same folder: the rerun's seek decision leaves out the files restored
// whole and unchanged, which count as already restored; the piece of the large file, a folder
// and every hard link are sent again; the job succeeds and the tree equals the source. A file
// changed at the destination afterwards is kept by the next rerun, which fails naming it.
// The tree of the restart tests, its large file returned. In stream order: two folders (one
// file of d0 has a second name further on), the large file, a pair of names right after each
// other, a folder, and the far name of the d0 file.
std::string buildRestartTree(const std::string& src) {
  std::mt19937_64 rng(4711);
  auto randomBytes = [&](std::size_t size) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = char(rng());
    return bytes;
  };
  EXPECT_EQ(::mkdir(src.c_str(), 0755), 0);
  for (const char* dir : {"/d0", "/d1", "/f-links", "/g-dir"}) {
    EXPECT_EQ(::mkdir((src + dir).c_str(), 0750), 0);
  }
  for (const char* dir : {"/d0", "/d1", "/g-dir"}) {
    for (int f = 0; f < 25; ++f) {
      const std::string file = src + dir + "/file " + std::to_string(f);
      writeBytes(file, randomBytes(std::size_t(rng() % 20000)), f % 3 == 0 ? 0600 : 0644);
      setTime(file, 1500000000 + f);
    }
  }
  std::string big = randomBytes(3 * 1024 * 1024 + 5);
  writeBytes(src + "/e-big", big);
  setTime(src + "/e-big", 1500001000);
  writeBytes(src + "/f-links/a", "a pair of names");
  EXPECT_EQ(::link((src + "/f-links/a").c_str(), (src + "/f-links/b").c_str()), 0);
  EXPECT_EQ(::link((src + "/d0/file 3").c_str(), (src + "/h-far-name").c_str()), 0);
  setTime(src + "/f-links/a", 1500002000);
  for (const char* dir : {"/d0", "/d1", "/f-links", "/g-dir", ""}) {
    setTime(src + dir, 1400000000 + long(std::strlen(dir)));
  }
  return big;
}

TEST_F(FileRestoreTest, AnInterruptedRestoreRerunRestoresWhatIsMissingAndKeepsTheRest) {
  const std::string src = realPath(env.dir()) + "/tree";
  const std::string dest = env.path("restored");
  // The cut falls in the large file: the folders before it are restored whole by the first
  // run, what follows it only by the rerun.
  const std::string big = buildRestartTree(src);
  if (HasFailure()) return;
  backUp(src);
  if (HasFatalFailure()) return;

  // The cut: after the buffers of every item before the large file, its pre-header, header
  // and two of its four data buffers (1 MiB each, the last 5 bytes).
  std::vector<kybackup::CatalogueEntry> catalogue;
  std::string why;
  ASSERT_TRUE(kybackup::ReadCatalogue(env.path("archives"), catalogue, why)) << why;
  ASSERT_EQ(catalogue.back().archiveFileId, 1u);
  uint64_t bigOffset = 0;
  std::size_t regularBefore = 0;  // regular files before the large file, each whole in run 1
  for (const auto& e : catalogue) {
    if (e.path == src + "/e-big") {
      bigOffset = e.offset;
      break;
    }
    if ((e.mode & S_IFMT) == S_IFREG) ++regularBefore;
  }
  ASSERT_GT(bigOffset, 0u);
  long long buffersBefore = 0;
  for (const auto& b : kybackup_test::ReadArchiveFile(env.path("archives/1.kyarc"), &why)) {
    if (b.fileOffset < bigOffset) ++buffersBefore;
  }
  ASSERT_TRUE(why.empty()) << why;

  std::size_t logLines = KyTestEnv::readLines(env.logPath()).size();
  // The log lines of the latest run.
  auto runLog = [&]() {
    std::vector<std::string> lines = KyTestEnv::readLines(env.logPath());
    std::vector<std::string> latest(lines.begin() + long(std::min(logLines, lines.size())),
                                    lines.end());
    logLines = lines.size();
    return latest;
  };
  auto runNumber = [&](int n) {
    KyRestoreHostOptions o = hostOptions(env.path("archives"), dest);
    o.workDir = env.path("run" + std::to_string(n));
    o.jobId = 9300 + n;
    return o;
  };

  KyRestoreHost first(runNumber(1));
  first.onStorageStarted = [&](KyStorageServer& server) {
    server.cutAfterBuffers(buffersBefore + 2 + 2);
  };
  const KyRestoreHostResult cut = first.run(nullptr, nullptr);
  runLog();
  ASSERT_EQ(cut.exitStatus, 1);
  EXPECT_TRUE(cut.versionTenSeeks);
  struct stat st {};
  EXPECT_NE(::lstat((dest + src + "/e-big").c_str(), &st), 0)
      << "the piece of the large file stands at its name";
  ASSERT_NE(::lstat((dest + src + "/g-dir").c_str(), &st), 0) << "the cut came too late";

  // The rerun: what is there and unchanged is left out by the decision and counted.
  const KyRestoreHostResult rerun = KyRestoreHost(runNumber(2)).run(nullptr, stderr);
  const std::vector<std::string> log = runLog();
  EXPECT_EQ(rerun.exitStatus, 0) << rerun.error;
  EXPECT_TRUE(rerun.jobSucceeded);
  EXPECT_TRUE(rerun.failedItems.empty()) << rerun.failedItems.front();
  EXPECT_EQ(rerun.itemsAlreadyRestored, regularBefore);
  EXPECT_EQ(rerun.itemsSkipped, 0u);
  EXPECT_EQ(rerun.itemsFailed, 0u);
  // The decision skipped every one of them but the hard-linked file, which it always sends.
  const std::string skipped =
      "Number of files skipped by SEEK optimization=[" + std::to_string(regularBefore - 1) + "]";
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& line) {
    return line.find(skipped) != std::string::npos;
  })) << skipped;
  // Each was recorded as already restored, under its destination.
  std::size_t notNeeded = 0;
  for (const std::string& line : log) {
    if (line.find(" Restore " + dest + src + "/d") != std::string::npos &&
        line.find("ErrCode=385876167,") != std::string::npos) {  // 0x170000C7
      ++notNeeded;
    }
  }
  EXPECT_EQ(notNeeded, regularBefore);
  // ... and the results file gives each a line of its own, never that of a kept item.
  std::size_t resultLines = 0;
  for (const std::string& line : KyTestEnv::readLines(rerun.resultsFile)) {
    if (line.rfind(dest + src + "/d", 0) == 0) {
      EXPECT_EQ(line.find("Skipped:"), std::string::npos) << line;
      EXPECT_EQ(line.find("Not restored:"), std::string::npos) << line;
      if (line.find("[ Already restored (unchanged): ") != std::string::npos &&
          line.compare(line.size() - 3, 3, " 17") == 0) {
        ++resultLines;
      }
    }
  }
  EXPECT_EQ(resultLines, regularBefore);

  std::map<std::string, Node> before, after;
  walk(src, "", before);
  walk(dest + src, "", after);
  for (const std::string& d : differences(before, after, 20)) ADD_FAILURE() << d;
  EXPECT_TRUE(kySlurp(dest + src + "/e-big") == big) << "the large file is not whole";
  struct stat a {
  }, b{}, far{}, near{};
  ASSERT_EQ(::lstat((dest + src + "/f-links/a").c_str(), &a), 0);
  ASSERT_EQ(::lstat((dest + src + "/f-links/b").c_str(), &b), 0);
  ASSERT_EQ(::lstat((dest + src + "/d0/file 3").c_str(), &near), 0);
  ASSERT_EQ(::lstat((dest + src + "/h-far-name").c_str(), &far), 0);
  EXPECT_EQ(a.st_ino, b.st_ino) << "the pair is not one file";
  EXPECT_EQ(near.st_ino, far.st_ino) << "the far name is not linked to the file of d0";

  // A destination file changed since (other content, a newer time) is kept, and the rerun
  // fails naming it; everything else is already there.
  const std::string changed = dest + src + "/d1/file 7";
  writeBytes(changed, "changed at the destination");
  setTime(changed, 1900000000);
  const KyRestoreHostResult third = KyRestoreHost(runNumber(3)).run(nullptr, nullptr);
  runLog();
  EXPECT_EQ(third.exitStatus, 1);
  std::string named;
  for (const std::string& line : third.failedItems) named += "\n  " + line;
  ASSERT_EQ(third.failedItems.size(), 1u) << named;
  EXPECT_EQ(third.failedItems[0].rfind(changed + ": ", 0), 0u) << third.failedItems[0];
  EXPECT_NE(third.failedItems[0].find("Skipped: the item on the destination is newer"),
            std::string::npos)
      << third.failedItems[0];
  EXPECT_EQ(kySlurp(changed), "changed at the destination");
  std::size_t regularFiles = 0;
  for (const auto& e : before) regularFiles += S_ISREG(e.second.mode) ? 1 : 0;
  EXPECT_EQ(third.itemsAlreadyRestored, regularFiles - 1);
}

// A first run stopped by the controller part way, once a file of d1 is there (where the stop
// lands after that is up to the threads): whatever it left, the rerun
// restores the rest, counts what was there unchanged, and gives the source's tree.
TEST_F(FileRestoreTest, ARestoreStoppedByTheControllerIsCompletedByItsRerun) {
  const std::string src = realPath(env.dir()) + "/tree";
  const std::string dest = env.path("restored");
  const std::string big = buildRestartTree(src);
  // More than the loopback connection holds in flight, so that the stop leaves items the
  // archive would have brought.
  writeBytes(src + "/e-large", std::string(std::size_t(48) << 20, 'L'));
  if (HasFailure()) return;
  backUp(src);
  if (HasFatalFailure()) return;

  KyRestoreHostOptions o = hostOptions(env.path("archives"), dest);
  o.jobId = 9401;
  KyRestoreHost first(o);
  KyStorageServer* storage = nullptr;
  first.onStorageStarted = [&](KyStorageServer& server) { storage = &server; };
  // The stop comes once an item in the middle is written, and the reader goes on only once the
  // storage side has it: what it was streaming is dropped, so items are left that never come.
  bool stopSent = false;
  first.onItemEnded = [&](const std::string& name, uint64_t) {
    if (stopSent || name.find("/d1/file 24") == std::string::npos) return;
    stopSent = true;
    first.requestStop();
    kyEventually(
        [&] {
          for (const KyStorageRecord& r : storage->records()) {
            if (r.kind == KyStorageRecord::Received && r.type == FSR_MSG_STOP) return true;
          }
          return false;
        },
        30000);
  };
  const KyRestoreHostResult stopped = first.run(nullptr, nullptr);
  EXPECT_TRUE(stopSent) << "the item the stop waits for never came";
  EXPECT_FALSE(stopped.jobSucceeded);
  // What the stop left out is named as not reached, never as lost by the archive.
  std::size_t notReached = 0;
  for (const std::string& item : stopped.failedItems) {
    EXPECT_EQ(item.find("archive did not bring"), std::string::npos) << item;
    if (item.find(": Not reached: the job was stopped before the item came") != std::string::npos) {
      ++notReached;
    }
  }
  EXPECT_GT(notReached, 0u) << "no item is named as not reached";

  o.workDir = env.path("run2");
  o.jobId = 9402;
  const KyRestoreHostResult rerun = KyRestoreHost(o).run(nullptr, stderr);
  EXPECT_EQ(rerun.exitStatus, 0) << rerun.error;
  EXPECT_TRUE(rerun.failedItems.empty()) << rerun.failedItems.front();
  EXPECT_EQ(rerun.itemsFailed, 0u);
  EXPECT_EQ(rerun.itemsSkipped, 0u);
  std::map<std::string, Node> before, after;
  walk(src, "", before);
  walk(dest + src, "", after);
  for (const std::string& d : differences(before, after, 20)) ADD_FAILURE() << d;
  EXPECT_TRUE(kySlurp(dest + src + "/e-big") == big) << "the large file is not whole";
  std::printf("  the stopped run left %llu item(s) that the rerun found already restored\n",
              static_cast<unsigned long long>(rerun.itemsAlreadyRestored));
}

// A backup cut into three archive files, restored, then restored again into the same folder
// with the destination as a row leaves it. Every item asked for gets one results line and one
// count (asked = restored + already restored + skipped + failed), whatever archive file holds
// it; an archive file whose items the seek decision all left out streams nothing; the bytes
// written are those of the items written again, none for items kept.
TEST_F(FileRestoreTest, ARerunOverSeveralArchiveFilesCountsEachItemOnceAndWritesOnlyWhatChanged) {
  const std::string src = realPath(env.dir()) + "/tree";
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  constexpr std::size_t kFileBytes = std::size_t{200} * 1024;
  std::mt19937_64 rng(8086);
  for (int f = 1; f <= 6; ++f) {
    std::string bytes(kFileBytes, '\0');
    for (char& c : bytes) c = char(rng());
    writeBytes(src + "/f" + std::to_string(f), bytes);
    setTime(src + "/f" + std::to_string(f), 1600000000 + f);
  }
  setTime(src, 1600000100);
  std::string out;
  ASSERT_EQ(runProgram({KY_KYBACKUP_BIN, "files", src, "--out", env.path("archives"),
                        "--max-archive-bytes", "450K"},
                       &out),
            0)
      << out;
  std::vector<kybackup::CatalogueEntry> catalogue;
  std::string why;
  ASSERT_TRUE(kybackup::ReadCatalogue(env.path("archives"), catalogue, why)) << why;
  ASSERT_EQ(catalogue.size(), 7u);
  // The folder and two files in the first archive file, two files in each of the others.
  std::map<std::string, uint32_t> archiveOf;
  for (const auto& e : catalogue) archiveOf[e.path] = e.archiveFileId;
  ASSERT_EQ(archiveOf[src], 1u);
  ASSERT_EQ(archiveOf[src + "/f3"], 2u);
  ASSERT_EQ(archiveOf[src + "/f6"], 3u);

  enum class Change { None, OlderTime, NewerContent };
  struct Row {
    const char* name;
    KySeekForm form;      // the seek arrays of the rerun
    Change change;        // to f4 (second archive file) at the destination before the rerun
    uint64_t restored;    // items the rerun restores (the folder's times are set again)
    uint64_t already;     // found already restored
    uint64_t skipped;     // kept and reported
    uint64_t bytes;       // bytes written
    bool streamsOnlyAsk;  // the storage side sends only the items left to restore
  };
  const std::vector<Row> rows = {
      // Nothing changed: the decision leaves every file out, of every archive file.
      {"unchanged", KySeekForm::Version10, Change::None, 1, 6, 0, 0, true},
      // Every item is sent (an older catalogue's form); the restore objects keep the files.
      {"unchanged, older seeks", KySeekForm::Older, Change::None, 1, 6, 0, 0, false},
      // f4 is older at the destination: it alone is asked for and written again.
      {"f4 older", KySeekForm::Version10, Change::OlderTime, 2, 5, 0, kFileBytes, true},
      // f4 was changed at the destination since: kept and reported, the job fails.
      {"f4 changed", KySeekForm::Version10, Change::NewerContent, 1, 5, 1, 0, true},
  };
  int run = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string dest = env.path("restored-" + std::to_string(++run));
    auto options = [&](const char* which) {
      KyRestoreHostOptions o = hostOptions(env.path("archives"), dest);
      o.workDir = env.path(std::string(which) + "-" + std::to_string(run));
      o.jobId = 9500 + 2 * run + (which[0] == 'r' ? 1 : 0);
      return o;
    };
    const KyRestoreHostResult first = KyRestoreHost(options("first")).run(nullptr, stderr);
    ASSERT_EQ(first.exitStatus, 0) << first.error;
    ASSERT_EQ(first.itemsRestored, 7u);
    const std::string f4 = dest + src + "/f4";
    if (row.change == Change::OlderTime) setTime(f4, 1500000000);
    if (row.change == Change::NewerContent) {
      writeBytes(f4, "changed at the destination");
      setTime(f4, 1900000000);
    }

    KyRestoreHost host(options("rerun"));
    host.onRequest = [&](KyRestoreRequest& request) { request.seekForm = row.form; };
    std::vector<KyStorageRecord> records;
    unsigned long long buffers = 0;
    host.recordSeekOffsets = true;
    host.onSessionEnded = [&](KyStorageServer& server) {
      records = server.records();
      buffers = server.buffersStreamed();
    };
    const KyRestoreHostResult rerun = host.run(nullptr, nullptr);
    EXPECT_EQ(rerun.exitStatus, row.skipped == 0 ? 0 : 1) << rerun.error;
    EXPECT_EQ(rerun.itemsPlanned, 7u);
    EXPECT_EQ(rerun.itemsRestored, row.restored);
    EXPECT_EQ(rerun.itemsAlreadyRestored, row.already);
    EXPECT_EQ(rerun.itemsSkipped, row.skipped);
    EXPECT_EQ(rerun.itemsFailed, 0u);
    EXPECT_EQ(
        rerun.itemsRestored + rerun.itemsAlreadyRestored + rerun.itemsSkipped + rerun.itemsFailed,
        rerun.itemsPlanned);
    EXPECT_EQ(rerun.bytes, row.bytes);
    EXPECT_EQ(rerun.failedItems.size(), row.skipped);
    for (const std::string& line : rerun.failedItems) {
      EXPECT_EQ(line.rfind(f4 + ": Skipped: the item on the destination is newer", 0), 0u) << line;
    }
    // One results line for each item asked for, and none for anything else.
    std::map<std::string, int> lines;
    for (const std::string& line : KyTestEnv::readLines(rerun.resultsFile)) {
      if (line.rfind(dest + "/", 0) == 0) ++lines[line.substr(0, line.find("  "))];
    }
    std::map<std::string, int> expected;
    for (const auto& e : catalogue) expected[dest + e.path] = 1;
    EXPECT_EQ(lines, expected);
    if (row.change == Change::NewerContent) {
      EXPECT_EQ(kySlurp(f4), "changed at the destination");
    }
    if (!row.streamsOnlyAsk) continue;
    // Only what is restored is asked for, and nothing else comes: an archive file none of
    // whose items is asked for is told so, and does not stream whole at its close.
    std::set<uint64_t> asked;
    for (const KyStorageRecord& r : records) {
      if (r.kind == KyStorageRecord::Received && r.type == FSR_MSG_SEEK_TO_OFFSET) {
        asked.insert(r.offsets.begin(), r.offsets.end());
      }
    }
    std::set<uint64_t> wanted = {catalogue[0].offset};
    for (const auto& e : catalogue) {
      if (row.change == Change::OlderTime && e.path == src + "/f4") wanted.insert(e.offset);
    }
    EXPECT_EQ(asked, wanted);
    // A file's data alone is four buffers (64 KiB each at most).
    const unsigned long long dataBuffers = row.change == Change::OlderTime ? 4 : 0;
    EXPECT_LT(buffers, dataBuffers + 4) << "more than the folder and the files asked for came";
  }
}

// A restore over three archive files stopped while the first is read: the archive files that
// the session opens after the stop (their open was on its way) stream nothing, so none of their
// items reaches the destination, and each of them is named as not reached, like the items of
// the first archive file that the stop left out. Every item asked for has its results line.
TEST_F(FileRestoreTest, AStopEndsTheRestoreOfEveryArchiveFileAndNamesWhatItLeftOut) {
  const std::string src = realPath(env.dir()) + "/tree";
  const std::string dest = env.path("restored");
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  std::mt19937_64 rng(1912);
  for (int f = 1; f <= 6; ++f) {
    std::string bytes(std::size_t{200} * 1024, '\0');
    for (char& c : bytes) c = char(rng());
    writeBytes(src + "/f" + std::to_string(f), bytes);
  }
  std::string out;
  ASSERT_EQ(runProgram({KY_KYBACKUP_BIN, "files", src, "--out", env.path("archives"),
                        "--max-archive-bytes", "450K"},
                       &out),
            0)
      << out;
  std::vector<kybackup::CatalogueEntry> catalogue;
  std::string why;
  ASSERT_TRUE(kybackup::ReadCatalogue(env.path("archives"), catalogue, why)) << why;
  std::map<std::string, uint32_t> archiveOf;
  for (const auto& e : catalogue) archiveOf[e.path] = e.archiveFileId;
  ASSERT_EQ(archiveOf[src + "/f1"], 1u);
  ASSERT_EQ(archiveOf[src + "/f3"], 2u);
  ASSERT_EQ(archiveOf[src + "/f6"], 3u);

  KyRestoreHostOptions o = hostOptions(env.path("archives"), dest);
  o.jobId = 9601;
  KyRestoreHost host(o);
  KyStorageServer* storage = nullptr;
  host.onStorageStarted = [&](KyStorageServer& server) { storage = &server; };
  // The stop comes once the first file is written, and the reader goes on only once the storage
  // side has it: the controller has sent the close of the first archive file and the open of
  // the second by then.
  bool stopSent = false;
  host.onItemEnded = [&](const std::string& name, uint64_t) {
    if (stopSent || name.find(src + "/f1") == std::string::npos) return;
    stopSent = true;
    host.requestStop();
    kyEventually(
        [&] {
          for (const KyStorageRecord& r : storage->records()) {
            if (r.kind == KyStorageRecord::Received && r.type == FSR_MSG_STOP) return true;
          }
          return false;
        },
        30000);
  };
  const KyRestoreHostResult stopped = host.run(nullptr, nullptr);
  ASSERT_TRUE(stopSent) << "the first file never came";
  EXPECT_TRUE(stopped.stopped);
  EXPECT_FALSE(stopped.jobSucceeded);
  struct stat st {};
  for (int f = 3; f <= 6; ++f) {
    const std::string path = dest + src + "/f" + std::to_string(f);
    EXPECT_NE(::lstat(path.c_str(), &st), 0) << path << " was restored after the stop";
  }
  // Every item has its result, and each item of a later archive file says the stop left it out.
  EXPECT_EQ(stopped.itemsRestored + stopped.itemsAlreadyRestored + stopped.itemsSkipped +
                stopped.itemsFailed,
            stopped.itemsPlanned)
      << KyTestEnv::readFile(stopped.resultsFile);
  std::set<std::string> notReached;
  for (const std::string& item : stopped.failedItems) {
    const std::size_t at = item.find(": Not reached: the job was stopped before the item came");
    if (at != std::string::npos) notReached.insert(item.substr(0, at));
  }
  for (int f = 3; f <= 6; ++f) {
    const std::string path = dest + src + "/f" + std::to_string(f);
    EXPECT_EQ(notReached.count(path), 1u) << path << " is not named as not reached";
  }
  std::size_t lines = 0;
  for (const std::string& line : KyTestEnv::readLines(stopped.resultsFile)) {
    if (line.find(src + "/f") != std::string::npos) ++lines;
  }
  EXPECT_EQ(lines, 6u) << "not every file has its results line";
}

// The controller reads the catalogue again as it sends each archive file's seek arrays. When the
// catalogue no longer holds what the plan counted (rewritten under the run: lines gone, or a
// line that no longer parses), the controller stops the job with that cause: the job fails,
// says why, and what was restored before stays.
TEST_F(FileRestoreTest, ACatalogueChangedUnderTheRunStopsTheJobWithItsCause) {
  const std::string src = realPath(env.dir()) + "/tree";
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  for (int f = 1; f <= 6; ++f) {
    writeBytes(src + "/f" + std::to_string(f), std::string(std::size_t{200} * 1024, char('a' + f)));
  }
  std::string out;
  ASSERT_EQ(runProgram({KY_KYBACKUP_BIN, "files", src, "--out", env.path("archives"),
                        "--max-archive-bytes", "450K"},
                       &out),
            0)
      << out;
  const std::string cataloguePath = env.path("archives") + "/" + kybackup::kCatalogueFileName;
  const std::string original = KyTestEnv::readFile(cataloguePath);
  struct Row {
    const char* what;
    std::string lastArchiveLine;  // what the lines of the last archive file become
    const char* cause;
  };
  const Row rows[] = {
      {"lines gone", "", "changed while the restore ran"},
      {"a line that no longer parses", "3\tnot-an-offset\t0100644\t1\t1\t1\t/x\n", "bad offset"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    env.writeFile(cataloguePath, original);
    const std::string dest = env.path("restored" + std::to_string(n));
    KyRestoreHostOptions o = hostOptions(env.path("archives"), dest);
    o.workDir = env.path("run" + std::to_string(n++));
    KyRestoreHost host(o);
    host.onControllerStart = [&](KyRestoreRequestRunner&) {
      std::string kept;
      for (const std::string& line : KyTestEnv::readLines(cataloguePath)) {
        if (line.rfind("3\t", 0) != 0) kept += line + "\n";
      }
      env.writeFile(cataloguePath, kept + row.lastArchiveLine);
    };
    const KyRestoreHostResult result = host.run(nullptr, nullptr);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_FALSE(result.jobSucceeded);
    EXPECT_NE(result.failureReason.find(row.cause), std::string::npos) << result.failureReason;
    EXPECT_EQ(KyTestEnv::readFile(dest + src + "/f1"), std::string(std::size_t{200} * 1024, 'b'));
  }
  env.writeFile(cataloguePath, original);
}

namespace {

// Options bit 0x100 asks for no results file: the run neither writes one nor fails for want of
// it; a whole restore succeeds, and an item cut short still fails the job with its cause.
TEST_F(FileRestoreTest, WithoutAResultsFileTheVerdictStillComesFromEachItem) {
  struct Row {
    const char* what;
    std::size_t cutAt;  // of /src/f's data
    int status;
  };
  const std::string data(20000, 'd');
  int n = 0;
  for (const Row& row :
       {Row{"every item whole", std::string::npos, 0}, Row{"an item cut short", 7000, 1}}) {
    SCOPED_TRACE(row.what);
    ++n;
    const std::string archives = env.path("archives" + std::to_string(n));
    writeStream(archives, {{"/src", 040755, ""},
                           {"/src/f", 0100644, data, 1600000000, row.cutAt},
                           {"/src/g", 0100644, "g"}});
    if (HasFatalFailure()) return;
    const std::string dest = realPath(env.dir()) + "/restored" + std::to_string(n);
    KyRestoreHostOptions o = hostOptions(archives, dest);
    o.options |= 0x100;
    o.workDir = env.path("run" + std::to_string(n));
    o.jobId = 9400 + n;
    const KyRestoreHostResult result = KyRestoreHost(o).run(nullptr, nullptr);
    EXPECT_EQ(result.exitStatus, row.status) << result.failureReason;
    EXPECT_TRUE(result.unwritten.empty()) << result.unwritten.front();
    EXPECT_TRUE(result.resultsFile.empty()) << result.resultsFile;
    struct stat st {};
    EXPECT_NE(
        ::lstat((o.workDir + "/JobResults/0/" + std::to_string(o.jobId) + "/restore.out").c_str(),
                &st),
        0)
        << "a results file was written";
    EXPECT_EQ(kySlurp(dest + "/src/g"), "g");
    if (row.status == 0) {
      EXPECT_TRUE(kySlurp(dest + "/src/f") == data);
      continue;
    }
    ASSERT_EQ(result.failedItems.size(), 1u);
    EXPECT_EQ(result.failedItems[0].rfind(dest + "/src/f: Not completely restored", 0), 0u)
        << result.failedItems[0];
  }
}

}  // namespace

namespace {

// A file of two names whose first name fails (its data cut short) while an older copy stands at
// that name, as in a rerun over an older restore: the later name, linked by inode, never becomes
// a name of that older file. It is restored from its own data instead, and the names after it
// link to it; the first name is named failed and the job fails.
TEST_F(FileRestoreTest, ALaterNameNeverLinksToAFirstNameThatFailed) {
  struct Row {
    const char* what;
    std::size_t size;  // of the file's data
  };
  int n = 0;
  for (const Row& row :
       {Row{"a small file", 50000}, Row{"a file past the file threads", 3u << 20}}) {
    SCOPED_TRACE(row.what);
    ++n;
    const std::string data(row.size, 'n');
    const std::string archives = env.path("archives" + std::to_string(n));
    writeStream(archives,
                {{"/src", 040755, ""},
                 {"/src/d", 040755, ""},
                 {"/src/d/nonc", 0100644, data, 1600000000, row.size / 2, 0, 3, 77},
                 {"/src/e", 040755, ""},
                 {"/src/e/nonc2", 0100644, data, 1600000000, std::string::npos, 0, 3, 77},
                 {"/src/e/nonc3", 0100644, data, 1600000000, std::string::npos, 0, 3, 77}});
    if (HasFatalFailure()) return;
    const std::string dest = realPath(env.dir()) + "/restored" + std::to_string(n);
    const std::string old = dest + "/src/d/nonc";
    env.writeFile(old, "an older one");
    setTime(old, 1500000000);
    struct stat before {};
    ASSERT_EQ(::lstat(old.c_str(), &before), 0);

    KyRestoreHostOptions o = hostOptions(archives, dest);
    o.workDir = env.path("run" + std::to_string(n));
    o.jobId = 9700 + n;
    const KyRestoreHostResult result = KyRestoreHost(o).run(nullptr, nullptr);
    EXPECT_EQ(result.exitStatus, 1);
    ASSERT_EQ(result.failedItems.size(), 1u);
    EXPECT_EQ(result.failedItems[0].rfind(old + ": Not completely restored", 0), 0u)
        << result.failedItems[0];
    struct stat oldNow {};
    ASSERT_EQ(::lstat(old.c_str(), &oldNow), 0);
    EXPECT_EQ(oldNow.st_ino, before.st_ino);
    EXPECT_EQ(oldNow.st_nlink, 1u) << "the older file got a further name";
    EXPECT_EQ(kySlurp(old), "an older one");
    struct stat second {
    }, third{};
    ASSERT_EQ(::lstat((dest + "/src/e/nonc2").c_str(), &second), 0);
    ASSERT_EQ(::lstat((dest + "/src/e/nonc3").c_str(), &third), 0);
    EXPECT_TRUE(kySlurp(dest + "/src/e/nonc2") == data) << "nonc2 is not the backed-up file";
    EXPECT_EQ(second.st_ino, third.st_ino) << "the third name is not a name of the second";
  }
}

}  // namespace

namespace {

// An iPhoto image (named in the SmartContent layout by a pre-header that leads a group) and a
// copy of it that the next pre-header asks for: the copy is made from the image on disk, so
// both stand with the image's bytes, for a small image as for a large one.
TEST_F(FileRestoreTest, AnIphotoImageIsOnDiskBeforeItsCopyIsMade) {
  const std::string prefix = "/{20d03aa2-7726-42d8-8381-fdda7a8a1c47}/SmartContent";
  int n = 0;
  for (const std::size_t size : {std::size_t{100000}, std::size_t{3} << 20}) {
    SCOPED_TRACE(size);
    ++n;
    const std::string image(size, static_cast<char>('a' + n));
    const std::string archives = env.path("archives" + std::to_string(n));
    ASSERT_EQ(::mkdir(archives.c_str(), 0700), 0);
    {
      kybackup::ArchiveWriter writer(archives, kybackup::ArchiveWriterOptions());
      const std::string name = prefix + "/u/%Photo%/Masters/2020/img.jpg";
      QXFileHeader h;
      h.h_version = 1;
      h.h_osType = 25;
      h.h_nlink = 1;
      h.h_mode = 0100644;
      h.h_size = image.size();
      h.h_mtime = h.h_ctime = h.h_atime = 1600000000;
      h.h_namelen = uint32_t(name.size() + 1);
      std::snprintf(h.h_filename, sizeof h.h_filename, "%s", name.c_str());
      writer.beginItem(name, h.h_mode, image.size());
      writer.appendPreHeader(0x4, 1, name);
      writer.appendFileHeader(h);
      writer.appendData(image.data(), image.size());
      writer.appendEof();
      writer.endItem();
      // The copy: a pre-header only, in a catalogue line of its own.
      const std::string copy = prefix + "/u/%Photo%/Albums/2020/img.jpg";
      writer.beginItem(copy, h.h_mode, 0);
      writer.appendPreHeader(0x2, 1, copy);
      writer.endItem();
      writer.finish();
    }
    const std::string dest = realPath(env.dir()) + "/restored" + std::to_string(n);
    KyRestoreHostOptions o = hostOptions(archives, dest);
    o.workDir = env.path("run" + std::to_string(n));
    o.jobId = 9800 + n;
    const KyRestoreHostResult result = KyRestoreHost(o).run(nullptr, nullptr);
    // The copy's catalogue line brings no item header, which the host names as not brought;
    // the image and its copy have results of their own, and neither fails.
    for (const std::string& line : result.failedItems) {
      EXPECT_EQ(line.find(dest + "/u/"), std::string::npos) << line;
    }
    EXPECT_TRUE(kySlurp(dest + "/u/Masters/2020/img.jpg") == image) << "the image is not whole";
    EXPECT_TRUE(kySlurp(dest + "/u/Albums/2020/img.jpg") == image) << "the copy is not the image";
  }
}

}  // namespace

namespace {

// A distributed restore (a node's share of the job) with folder times on: at its end each folder
// it made gets its backed-up times, and a mode that would have kept the restore out of it (no
// write bit for its owner) once its items are in. Its results file ends as a distributed one.
TEST_F(FileRestoreTest, ADistributedRestoreSetsItsFoldersTimesAndModesAtTheEnd) {
  const std::string src = realPath(env.dir()) + "/tree";
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((src + "/ro").c_str(), 0755), 0);
  writeBytes(src + "/ro/f", "inside");
  ASSERT_EQ(::chmod((src + "/ro").c_str(), 0555), 0);
  setTime(src + "/ro", 1300000000);
  setTime(src, 1200000000);
  backUp(src);
  if (HasFatalFailure()) return;

  const std::string dest = env.path("restored");
  KyRestoreHost host(hostOptions(env.path("archives"), dest));
  host.onRequest = [](KyRestoreRequest& request) {
    request.reservedOptions = "DistributedRestore=1;TimestampRestoreEnabled=1";
  };
  const KyRestoreHostResult result = host.run(nullptr, nullptr);
  EXPECT_EQ(result.exitStatus, 0) << result.failureReason;
  EXPECT_TRUE(result.unwritten.empty()) << result.unwritten.front();
  EXPECT_NE(KyTestEnv::readFile(env.logPath()).find("This is Distributed restore"),
            std::string::npos);
  EXPECT_EQ(kySlurp(dest + src + "/ro/f"), "inside");
  struct Expected {
    const char* rel;
    mode_t mode;
    time_t mtime;
  };
  for (const Expected& e : {Expected{"", 0755, 1200000000}, Expected{"/ro", 0555, 1300000000}}) {
    SCOPED_TRACE(e.rel);
    struct stat st {};
    ASSERT_EQ(::lstat((dest + src + e.rel).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, e.mode);
    EXPECT_EQ(st.st_mtime, e.mtime);
  }
}

}  // namespace

namespace {

// An archive file the catalogue names but the archive folder lacks: the open waits for the
// storage side's answer, so the open itself fails. With options bit 0x100 (every archive must
// open) the controller is told the open failed, the job ends at once with the archive's cause,
// and no restore end claims success; without it the job goes on without the archive file, and
// its items fail.
TEST_F(FileRestoreTest, AnArchiveFileThatCannotBeOpenedFailsItsOpen) {
  const std::string src = realPath(env.dir()) + "/tree";
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  writeBytes(src + "/f", "data");
  backUp(src);
  if (HasFatalFailure()) return;
  ASSERT_EQ(::unlink(env.path("archives/1.kyarc").c_str()), 0);
  struct Row {
    const char* what;
    unsigned long long bits;
    unsigned long openReply;
    bool restoreEnd;  // the session sent its restore end
  };
  int n = 0;
  for (const Row& row : {Row{"every archive must open", 0x100, FSR_MSG_FAILURE, false},
                         Row{"the job goes on without it", 0, FSR_MSG_SUCCESS, true}}) {
    SCOPED_TRACE(row.what);
    ++n;
    KyRestoreHostOptions o = hostOptions(env.path("archives"), env.path("restored"));
    o.options |= row.bits;
    o.workDir = env.path("run" + std::to_string(n));
    o.jobId = 9900 + n;
    const KyRestoreHostResult result = KyRestoreHost(o).run(nullptr, nullptr);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_FALSE(result.jobSucceeded);
    std::vector<unsigned long> types;
    for (const KyRecordedMessage& m : result.outcome.replies) types.push_back(m.type);
    std::string said;
    for (unsigned long t : types) said += std::to_string(t) + " ";
    EXPECT_EQ(std::count(types.begin(), types.end(), FSR_MSG_FAILURE) > 0,
              row.openReply == FSR_MSG_FAILURE)
        << said;
    EXPECT_EQ(std::count(types.begin(), types.end(), FSR_MSG_RESTORE_END) > 0, row.restoreEnd)
        << said;
    if (row.bits & 0x100) {
      EXPECT_EQ(result.pendingCause, 0x1C0000DDu);
      EXPECT_NE(result.failureReason.find("Archive file cannot be opened"), std::string::npos)
          << result.failureReason;
    }
  }
}

}  // namespace
