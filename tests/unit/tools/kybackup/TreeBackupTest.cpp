// Tree backups: every item of a small tree with every kind of entry is in the catalogue at the
// offset of its first buffer, and its buffers decode to the item as the reader thread expects it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ArchiveWriter.h"
#include "KyarcTestReader.h"
#include "TreeBackup.h"
#include "fs/KyACL.h"

using kybackup::ArchiveWriter;
using kybackup::ArchiveWriterOptions;
using kybackup::CatalogueEntry;
using kybackup::TreeBackup;
using kybackup::TreeBackupResult;
using kybackup_test::ReadArchiveFile;
using kybackup_test::ReadBuffer;
using kybackup_test::TempDir;
using kybackup_test::WriteFile;

namespace {

// One item as read back: its buffers from the catalogue offset up to its end of file.
struct Item {
  CatalogueEntry entry;
  std::vector<ReadBuffer> buffers;

  std::vector<uint32_t> types() const {
    std::vector<uint32_t> t;
    for (const ReadBuffer& b : buffers) t.push_back(b.header.type);
    return t;
  }
  const ReadBuffer* first(uint32_t type) const {
    for (const ReadBuffer& b : buffers) {
      if (b.header.type == type) return &b;
    }
    return nullptr;
  }
  // Data with holes as zeros, in stream order.
  std::string content() const {
    std::string out;
    for (const ReadBuffer& b : buffers) {
      if (b.header.type == PL_DATA) out.append(b.payload.begin(), b.payload.end());
      if (b.header.type == PL_HOLE) out.append(PlGetU32(b.payload.data()), '\0');
    }
    return out;
  }
};

// Reads the catalogue and every item; checks on the way that every buffer of every file decodes
// with a right CRC and names its own offset, and that each item runs from its catalogue offset to
// an end-of-file buffer inside one archive file.
std::map<std::string, Item> ReadItems(const std::string& dir, std::vector<CatalogueEntry>* order) {
  std::vector<CatalogueEntry> catalogue;
  std::string error;
  EXPECT_TRUE(kybackup::ReadCatalogue(dir, catalogue, error)) << error;
  std::map<uint32_t, std::vector<ReadBuffer>> files;
  std::map<std::string, Item> items;
  for (const CatalogueEntry& e : catalogue) {
    if (!files.count(e.archiveFileId)) {
      std::string path = dir + "/" + std::to_string(e.archiveFileId) + ".kyarc";
      std::vector<ReadBuffer> buffers = ReadArchiveFile(path, &error);
      EXPECT_EQ(error, "") << path;
      for (const ReadBuffer& b : buffers) {
        EXPECT_TRUE(b.crcOk) << path << " at " << b.fileOffset;
        EXPECT_EQ(b.header.offset, b.fileOffset) << path;
        EXPECT_EQ(b.header.compressedSize, b.header.length) << path;
      }
      files[e.archiveFileId] = std::move(buffers);
    }
    const std::vector<ReadBuffer>& buffers = files[e.archiveFileId];
    Item item;
    item.entry = e;
    size_t at = 0;
    while (at < buffers.size() && buffers[at].fileOffset != e.offset) ++at;
    EXPECT_LT(at, buffers.size()) << "no buffer at the catalogue offset of " << e.path;
    for (; at < buffers.size(); ++at) {
      item.buffers.push_back(buffers[at]);
      if (buffers[at].header.type == PL_FS_EOF) break;
    }
    EXPECT_FALSE(item.buffers.empty());
    if (!item.buffers.empty()) {
      EXPECT_EQ(item.buffers.back().header.type, PL_FS_EOF) << e.path;
    }
    items[e.path] = item;
  }
  if (order) *order = catalogue;
  return items;
}

// Entries of an optional-header payload: prefix, "KYOH", version 1, then kind/name/value.
std::vector<kybackup::OptHeaderEntry> ParseOptHeader(const std::vector<uint8_t>& p) {
  std::vector<kybackup::OptHeaderEntry> out;
  EXPECT_GE(p.size(), 24u);
  if (p.size() < 24) return out;
  EXPECT_EQ(PlGetU32(p.data()), p.size() - 16);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.data() + 16), 4), "KYOH");
  EXPECT_EQ(PlGetU32(p.data() + 20), 1u);
  size_t at = 24;
  while (at + 8 <= p.size()) {
    kybackup::OptHeaderEntry e;
    e.kind = PlGetU32(p.data() + at);
    uint32_t n = PlGetU32(p.data() + at + 4);
    e.name.assign(reinterpret_cast<const char*>(p.data() + at + 8), n);
    at += 8 + n;
    uint32_t v = PlGetU32(p.data() + at);
    e.value.assign(reinterpret_cast<const char*>(p.data() + at + 4), v);
    at += 4 + v;
    out.push_back(e);
  }
  EXPECT_EQ(at, p.size());
  EXPECT_EQ(PlGetU32(p.data() + 4), out.size());
  return out;
}

class TreeBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = tmp_.sub("src");
    out_ = tmp_.sub("out");
    ASSERT_EQ(mkdir(src_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(out_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((src_ + "/d").c_str(), 0750), 0);
    WriteFile(src_ + "/regular", "hello, world\n");
    WriteFile(src_ + "/empty", "");
    // Sparse: 4 KiB of data, a hole, 4 KiB of data at 1 MiB, a hole to the end at 2 MiB.
    WriteFile(src_ + "/sparse", std::string(4096, 'A'));
    WriteFile(src_ + "/sparse", std::string(4096, 'B'), 1 << 20);
    ASSERT_EQ(truncate((src_ + "/sparse").c_str(), 2 << 20), 0);
    WriteFile(src_ + "/h1", "linked data");
    ASSERT_EQ(link((src_ + "/h1").c_str(), (src_ + "/d/h2").c_str()), 0);
    ASSERT_EQ(link((src_ + "/h1").c_str(), (src_ + "/z_h3").c_str()), 0);
    ASSERT_EQ(symlink("regular", (src_ + "/sym").c_str()), 0);
    ASSERT_EQ(mkfifo((src_ + "/fifo").c_str(), 0640), 0);
    ASSERT_EQ(setxattr((src_ + "/regular").c_str(), "user.colour", "blue", 4, 0), 0);
    acl_t acl = acl_from_text("u::rw-,u:1234:r--,g::r--,m::r--,o::r--");
    ASSERT_NE(acl, nullptr);
    ASSERT_EQ(acl_set_file((src_ + "/regular").c_str(), ACL_TYPE_ACCESS, acl), 0);
    acl_free(acl);
    acl = acl_from_text("u::rwx,u:4321:r-x,g::r-x,m::r-x,o::---");
    ASSERT_EQ(acl_set_file((src_ + "/d").c_str(), ACL_TYPE_DEFAULT, acl), 0);
    acl_free(acl);
  }

  TreeBackupResult Backup(uint64_t maxArchiveBytes = 0) {
    ArchiveWriterOptions options;
    options.maxArchiveBytes = maxArchiveBytes;
    ArchiveWriter writer(out_, options);
    TreeBackup backup(writer, diagnostics_);
    TreeBackupResult r = backup.run(src_);
    writer.finish();
    archiveFiles_ = writer.archiveFileIds().size();
    return r;
  }

  TempDir tmp_;
  std::string src_;                 // the tree
  std::string out_;                 // the archive folder
  std::ostringstream diagnostics_;  // problem lines of the backup
  size_t archiveFiles_ = 0;         // archive files written
};

TEST_F(TreeBackupTest, EveryItemDecodesAsTheReaderExpectsIt) {
  TreeBackupResult r = Backup();
  EXPECT_EQ(diagnostics_.str(), "");
  EXPECT_EQ(r.problems, 0u);
  EXPECT_EQ(r.items, 10u);
  std::vector<CatalogueEntry> order;
  std::map<std::string, Item> items = ReadItems(out_, &order);

  // Directories first, then their entries in byte order.
  std::vector<std::string> names;
  for (const CatalogueEntry& e : order) names.push_back(e.path.substr(src_.size()));
  EXPECT_EQ(names, (std::vector<std::string>{"", "/d", "/d/h2", "/empty", "/fifo", "/h1",
                                             "/regular", "/sparse", "/sym", "/z_h3"}));

  using T = std::vector<uint32_t>;
  struct Case {
    std::string name;  // below the source
    T types;           // buffer types of the item, in order
    uint32_t preFlags;
    std::string content;  // data with holes as zeros
  };
  std::string sparse(2 << 20, '\0');
  sparse.replace(0, 4096, std::string(4096, 'A'));
  sparse.replace(1 << 20, 4096, std::string(4096, 'B'));
  const std::vector<Case> cases = {
      {"", {PL_FS_PREHDR, PL_FS_HDR, PL_FS_EOF}, 0, ""},
      {"/d", {PL_FS_PREHDR, PL_FS_HDR, PL_FS_OPT_HDR, PL_FS_EOF}, 0, ""},
      {"/d/h2", {PL_FS_PREHDR, PL_FS_HDR, PL_DATA, PL_FS_EOF}, 0x6, "linked data"},
      {"/empty", {PL_FS_PREHDR, PL_FS_HDR, PL_FS_EOF}, 0, ""},
      {"/fifo", {PL_FS_PREHDR, PL_FS_HDR, PL_FS_EOF}, 0, ""},
      // Later names away from their group: no role (linked by inode at the restore).
      {"/h1", {PL_FS_PREHDR, PL_FS_HDR, PL_DATA, PL_FS_EOF}, 0, "linked data"},
      {"/regular",
       {PL_FS_PREHDR, PL_FS_HDR, PL_FS_OPT_HDR, PL_DATA, PL_FS_EOF},
       0,
       "hello, world\n"},
      {"/sparse",
       {PL_FS_PREHDR, PL_FS_HDR, PL_DATA, PL_HOLE, PL_DATA, PL_HOLE, PL_FS_EOF},
       0,
       sparse},
      {"/sym", {PL_FS_PREHDR, PL_FS_HDR, PL_DATA, PL_FS_EOF}, 0, "regular"},
      {"/z_h3", {PL_FS_PREHDR, PL_FS_HDR, PL_DATA, PL_FS_EOF}, 0, "linked data"},
  };
  uint32_t groupId = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = src_ + c.name;
    ASSERT_EQ(items.count(path), 1u);
    const Item& item = items[path];
    EXPECT_EQ(item.types(), c.types);
    EXPECT_EQ(item.content(), c.content);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(item.entry.mode, st.st_mode);
    uint64_t size = S_ISREG(st.st_mode) || S_ISLNK(st.st_mode) ? st.st_size : 0;
    EXPECT_EQ(item.entry.size, size);
    // The catalogue carries what a controller needs to let a restore skip unchanged items.
    EXPECT_EQ(item.entry.mtime, std::optional<int64_t>(st.st_mtime));
    EXPECT_EQ(item.entry.links, st.st_nlink);

    const std::vector<uint8_t>& pre = item.buffers[0].payload;
    EXPECT_EQ(PlGetU32(pre.data()), c.preFlags);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pre.data() + 8)), path);
    EXPECT_EQ(pre.size(), 8 + path.size() + 1);
    uint32_t linkId = PlGetU32(pre.data() + 4);
    if (c.preFlags == 0) {
      EXPECT_EQ(linkId, 0u);
    } else {
      if (groupId == 0) groupId = linkId;
      EXPECT_EQ(linkId, groupId);  // one group for the three names
      EXPECT_NE(linkId, 0u);
    }

    const ReadBuffer* hdr = item.first(PL_FS_HDR);
    ASSERT_NE(hdr, nullptr);
    const uint8_t* h = hdr->payload.data();
    ASSERT_EQ(hdr->payload.size(), 1160u);
    EXPECT_EQ(PlGetU32(h + 8), st.st_nlink);
    EXPECT_EQ(PlGetU32(h + 12), path.size() + 1);
    EXPECT_EQ(PlGetU64(h + 16), st.st_mode);
    EXPECT_EQ(PlGetU64(h + 24), st.st_uid);
    EXPECT_EQ(PlGetU64(h + 32), st.st_gid);
    EXPECT_EQ(PlGetU32(h + 44), static_cast<uint32_t>(st.st_dev));
    EXPECT_EQ(PlGetU64(h + 56), size);
    EXPECT_EQ(PlGetU64(h + 64), static_cast<uint64_t>(st.st_mtime));
    EXPECT_EQ(PlGetU64(h + 72), static_cast<uint64_t>(st.st_ctime));
    EXPECT_EQ((uint64_t(PlGetU32(h + 104)) << 32) | PlGetU32(h + 116), st.st_ino);
    EXPECT_EQ(PlGetU32(h + 128), 25u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h + 132)), path);
    bool hasOpt = item.first(PL_FS_OPT_HDR) != nullptr;
    EXPECT_EQ((PlGetU64(h + 48) >> 56) & 1, hasOpt ? 1u : 0u);

    for (const ReadBuffer& b : item.buffers) {
      if (b.header.type == PL_DATA) {
        EXPECT_LE(b.payload.size(), 65536u);
      } else if (b.header.type == PL_HOLE) {
        EXPECT_EQ(b.payload.size(), 4u);
      } else if (b.header.type == PL_FS_EOF) {
        EXPECT_TRUE(b.payload.empty());
      }
    }
  }

  std::vector<kybackup::OptHeaderEntry> regular =
      ParseOptHeader(items[src_ + "/regular"].first(PL_FS_OPT_HDR)->payload);
  ASSERT_EQ(regular.size(), 2u);
  EXPECT_EQ(regular[0].kind, kybackup::kOptAccessAcl);
  EXPECT_EQ(regular[0].name, "");
  EXPECT_EQ(regular[0].value, "user::rw-\nuser:1234:r--\ngroup::r--\nmask::r--\nother::r--");
  EXPECT_EQ(regular[1].kind, kybackup::kOptXattr);
  EXPECT_EQ(regular[1].name, "user.colour");
  EXPECT_EQ(regular[1].value, "blue");
  std::vector<kybackup::OptHeaderEntry> dir =
      ParseOptHeader(items[src_ + "/d"].first(PL_FS_OPT_HDR)->payload);
  ASSERT_EQ(dir.size(), 1u);
  EXPECT_EQ(dir[0].kind, kybackup::kOptDefaultAcl);
  EXPECT_EQ(dir[0].value, "user::rwx\nuser:4321:r-x\ngroup::r-x\nmask::r-x\nother::---");
}

// The restore joins a member to the group open at its pre-header: a later name joins its group
// only while that group is the last one written, never the group of another file.
TEST(TreeBackupLinksTest, AMemberJoinsOnlyTheGroupItFollows) {
  TempDir tmp;
  const std::string src = tmp.sub("src");
  const std::string out = tmp.sub("out");
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  // In stream order: a1 leads group 1, a2 and a3 follow it, b1 leads group 2, then b1a3 (group 1
  // after group 2), b1b2 (group 2 after a name without a role), c (no link), d (group 2 after c).
  WriteFile(src + "/a1", "first");
  WriteFile(src + "/b1", "second");
  WriteFile(src + "/c", "plain");
  ASSERT_EQ(link((src + "/a1").c_str(), (src + "/a2").c_str()), 0);
  ASSERT_EQ(link((src + "/a1").c_str(), (src + "/a3").c_str()), 0);
  ASSERT_EQ(link((src + "/a1").c_str(), (src + "/b1a3").c_str()), 0);
  ASSERT_EQ(link((src + "/b1").c_str(), (src + "/b1b2").c_str()), 0);
  ASSERT_EQ(link((src + "/b1").c_str(), (src + "/d").c_str()), 0);
  std::ostringstream diagnostics;
  {
    ArchiveWriter writer(out, ArchiveWriterOptions());
    TreeBackup backup(writer, diagnostics);
    ASSERT_EQ(backup.run(src).problems, 0u);
    writer.finish();
  }
  std::vector<CatalogueEntry> order;
  std::map<std::string, Item> items = ReadItems(out, &order);
  struct Case {
    std::string name;
    uint32_t flags;
    uint32_t linkId;
  };
  const std::vector<Case> cases = {
      {"/a1", 0x6, 1}, {"/a2", 0x2, 1}, {"/a3", 0x2, 1}, {"/b1", 0x6, 2},
      {"/b1a3", 0, 0}, {"/b1b2", 0, 0}, {"/c", 0, 0},    {"/d", 0, 0},
  };
  ASSERT_EQ(order.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(order[i + 1].path, src + cases[i].name);
    const std::vector<uint8_t>& pre = items[src + cases[i].name].buffers[0].payload;
    EXPECT_EQ(PlGetU32(pre.data()), cases[i].flags);
    EXPECT_EQ(PlGetU32(pre.data() + 4), cases[i].linkId);
  }
}

TEST_F(TreeBackupTest, SmallArchiveLimitSplitsBetweenItems) {
  TreeBackupResult r = Backup(3000);
  EXPECT_EQ(r.problems, 0u);
  EXPECT_GT(archiveFiles_, 3u);
  std::vector<CatalogueEntry> order;
  std::map<std::string, Item> items = ReadItems(out_, &order);  // checks each item is whole
  ASSERT_EQ(order.size(), 10u);
  EXPECT_EQ(items[src_ + "/sparse"].content().size(), size_t(2) << 20);
  std::map<uint32_t, int> itemsPerFile;
  for (size_t i = 0; i < order.size(); ++i) {
    ++itemsPerFile[order[i].archiveFileId];
    if (i == 0) continue;
    EXPECT_GE(order[i].archiveFileId, order[i - 1].archiveFileId);
    EXPECT_LE(order[i].archiveFileId, order[i - 1].archiveFileId + 1);
  }
  // Each file keeps to the limit, unless it holds a single item that alone is larger.
  for (const auto& kv : itemsPerFile) {
    struct stat st;
    std::string path = out_ + "/" + std::to_string(kv.first) + ".kyarc";
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    if (kv.second > 1) {
      EXPECT_LE(st.st_size, 3000) << path;
    }
  }
}

// The optional header is what the restore objects' ACL helper loads after the 16-byte prefix:
// applied to fresh items it gives back the same ACLs and attributes.
TEST_F(TreeBackupTest, OptionalHeaderLoadsIntoTheRestoreAclHelper) {
  ASSERT_EQ(Backup().problems, 0u);
  std::map<std::string, Item> items = ReadItems(out_, nullptr);
  struct Case {
    std::string name;  // item below the source
    bool directory;    // make the fresh item as a folder
    acl_type_t type;   // the ACL to compare
  };
  const std::vector<Case> cases = {{"/regular", false, ACL_TYPE_ACCESS},
                                   {"/d", true, ACL_TYPE_DEFAULT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadBuffer* opt = items[src_ + c.name].first(PL_FS_OPT_HDR);
    ASSERT_NE(opt, nullptr);
    std::unique_ptr<KyACL::Helper> helper(KyACL::Helper::getInstance(19));
    ASSERT_EQ(
        helper->fromNetworkBuffer(
            opt->payload.data() + kybackup::kOptHeaderPrefixBytes,
            static_cast<int>(opt->payload.size() - kybackup::kOptHeaderPrefixBytes), 1ull << 56),
        0)
        << helper->getLastError();
    EXPECT_EQ(helper->hasExtendedACL(), 1);
    std::string fresh = tmp_.sub("fresh" + c.name.substr(1));
    if (c.directory) {
      ASSERT_EQ(mkdir(fresh.c_str(), 0750), 0);
    } else {
      WriteFile(fresh, "x");
    }
    ASSERT_EQ(helper->setBeforeData(fresh.c_str(), false), 0) << helper->getLastError();
    ASSERT_EQ(helper->setAfterData(fresh.c_str(), false), 0) << helper->getLastError();
    acl_t want = acl_get_file((src_ + c.name).c_str(), c.type);
    acl_t got = acl_get_file(fresh.c_str(), c.type);
    ASSERT_NE(want, nullptr);
    ASSERT_NE(got, nullptr);
    char* wantText = acl_to_text(want, nullptr);
    char* gotText = acl_to_text(got, nullptr);
    EXPECT_STREQ(gotText, wantText);
    acl_free(wantText);
    acl_free(gotText);
    acl_free(want);
    acl_free(got);
    if (!c.directory) {
      char value[16] = {};
      EXPECT_EQ(getxattr(fresh.c_str(), "user.colour", value, sizeof value), 4);
      EXPECT_STREQ(value, "blue");
    }
  }
}

// A path that does not fit the header is written whole in an index header after it: the header
// and pre-header hold the longest folder above it that fits, and the header says a long path
// follows. Nothing is reported or left out.
TEST_F(TreeBackupTest, NameTooLongForTheHeaderGoesWholeIntoAnIndexHeader) {
  std::string deep = src_ + "/d";
  std::string part(200, 'n');
  while (deep.size() < 1100) {
    deep += "/" + part;
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  }
  WriteFile(deep + "/leaf", "long");
  TreeBackupResult r = Backup();
  EXPECT_EQ(r.problems, 0u) << diagnostics_.str();
  std::map<std::string, Item> items = ReadItems(out_, nullptr);
  ASSERT_EQ(items.count(deep + "/leaf"), 1u);
  EXPECT_EQ(items.count(src_ + "/z_h3"), 1u);
  std::size_t longOnes = 0;
  for (const auto& kv : items) {
    SCOPED_TRACE(kv.first.size());
    const Item& item = kv.second;
    const ReadBuffer* header = item.first(PL_FS_HDR);
    const ReadBuffer* pre = item.first(PL_FS_PREHDR);
    ASSERT_NE(header, nullptr);
    ASSERT_NE(pre, nullptr);
    const std::string name(reinterpret_cast<const char*>(header->payload.data()) +
                           QX_FILE_HEADER_NAME_OFFSET);
    const std::string preName(reinterpret_cast<const char*>(pre->payload.data()) + 8);
    const uint32_t flags = PlGetU32(header->payload.data() + offsetof(QXFileHeader, h_flags));
    if (kv.first.size() <= 1027) {
      EXPECT_EQ(name, kv.first);
      EXPECT_EQ(flags, 0u);
      EXPECT_EQ(item.first(PL_FS_INDEX_HDR), nullptr);
      continue;
    }
    ++longOnes;
    EXPECT_EQ(flags, 0x20u);
    EXPECT_EQ(preName, name);
    EXPECT_LE(name.size(), 1024u);
    EXPECT_EQ(kv.first.compare(0, name.size() + 1, name + "/"), 0) << name;
    std::vector<uint32_t> types = item.types();
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types[2], uint32_t(PL_FS_INDEX_HDR));
    const std::vector<uint8_t>& index = item.buffers[2].payload;
    ASSERT_EQ(index.size(), 16 + kv.first.size());
    EXPECT_EQ(std::string(index.begin(), index.begin() + 4), "IDX1");
    EXPECT_EQ(PlGetU32(index.data() + 4), 0u);
    EXPECT_EQ(PlGetU32(index.data() + 8), 0x65FEF27Du);
    EXPECT_EQ(PlGetU32(index.data() + 12), kv.first.size());
    EXPECT_EQ(std::string(index.begin() + 16, index.end()), kv.first);
  }
  EXPECT_GE(longOnes, 2u);  // the deepest folder and its file at least
}

}  // namespace
