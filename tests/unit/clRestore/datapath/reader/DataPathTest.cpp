// The item data path beyond plain data, driven by the reader thread over a real storage server
// with archives written by our archive writer: metadata blocks, holes, long paths through index
// headers, and hard-link groups. The factory makes objects that write real files below a
// temporary destination and record every call the session makes on them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ArchiveWriter.h"
#include "ClExceptError.h"
#include "FsRestoreArchive.h"
#include "KyStorageFixture.h"
#include "ReaderFixture.h"
#include "appsvc/FileShareAutoMount.h"
#include "appsvc/KYVSAgentlessRestoreToVM.h"
#include "foundation/KyThread.h"
#include "fs/KyRestoreFs.h"

namespace {

using kybackup::ArchiveWriter;
using kybackup::IndexEntry;
using kybackup::OptHeaderEntry;

constexpr unsigned long long kIndexedResults = 0x20;
constexpr unsigned long long kSparseRestore = 0x2000000;

// One call the session made on an object: data or a hole, at the object's running offset.
struct Op {
  std::string kind;  // "data" or "hole"
  long long offset;
  long long length;
  bool operator==(const Op& o) const {
    return kind == o.kind && offset == o.offset && length == o.length;
  }
};

std::ostream& operator<<(std::ostream& os, const Op& op) {
  return os << op.kind << "@" << op.offset << "+" << op.length;
}

// How an object answers, by item name.
struct DiskScript {
  bool failOpen = false;  // openObject answers 0 with openCode
  unsigned long openCode = 0;
  bool failHole = false;       // makeHole answers 0, no code
  bool failOptHeader = false;  // writeOptHeader answers 0, no code
  std::string dependant;       // what getDependantPath names
};

// What one object was asked to do.
struct DiskRecord {
  std::string name;  // h_filename at creation
  std::string path;  // translated path (after any reset)
  unsigned long version = 0;
  int opens = 0;
  int closes = 0;
  bool deleted = false;
  std::vector<Op> ops;                  // data and holes, in order
  std::vector<std::string> optHeaders;  // metadata blocks as handed over
  std::vector<std::string> resets;      // paths given to resetFilePath
  int opHeadersBeforeOpen = 0;          // blocks handed over before the object was open
};

class DiskFactory;

class DiskObject : public FsRestoreObject {
 public:
  DiskObject(DiskFactory* factory, DiskRecord* record, DiskScript script)
      : m_factory(factory), m_record(record), m_script(std::move(script)) {}
  ~DiskObject() override {
    if (m_fd >= 0) ::close(m_fd);
    m_record->deleted = true;
  }
  int openObject() override;
  int writeData(void* buffer, int length) override {
    if (m_fd < 0) return 0;
    if (::pwrite(m_fd, buffer, static_cast<size_t>(length), m_pos) != length) return 0;
    m_record->ops.push_back({"data", m_pos, length});
    m_pos += length;
    return 1;
  }
  int makeHole(int length) override {
    if (m_script.failHole || m_fd < 0) return 0;
    m_record->ops.push_back({"hole", m_pos, length});
    m_pos += length;
    return 1;
  }
  int writeOptHeader(void* buffer, int length) override {
    if (m_fd < 0) ++m_record->opHeadersBeforeOpen;
    m_record->optHeaders.emplace_back(static_cast<const char*>(buffer),
                                      static_cast<std::size_t>(length));
    return m_script.failOptHeader ? 0 : 1;
  }
  int closeObject() override {
    ++m_record->closes;
    if (m_fd < 0) return 0;
    const bool ok = ::ftruncate(m_fd, m_pos) == 0;
    ::close(m_fd);
    m_fd = -1;
    return ok ? 1 : 0;
  }
  std::string getTranslatedPathname() override { return m_record->path; }
  const char* getDependantPath() override {
    return m_script.dependant.empty() ? nullptr : m_script.dependant.c_str();
  }
  void resetFilePath(const std::string& path, QXFileHeader*, int) override;

 private:
  DiskFactory* m_factory;
  DiskRecord* m_record;
  DiskScript m_script;
  int m_fd = -1;
  off_t m_pos = 0;
};

// Items restore to <root><item name>.
class DiskFactory : public FsRestoreObjectsFactory {
 public:
  explicit DiskFactory(std::string destination)
      : FsRestoreObjectsFactory(nullptr, 0, const_cast<char*>(destination.c_str()), 0),
        root(std::move(destination)) {}
  FsRestoreObject* createRestoreObject(QXFileHeader* hdr, unsigned long version) override {
    records.push_back(std::make_unique<DiskRecord>());
    DiskRecord* record = records.back().get();
    record->name = hdr->h_filename;
    record->path = root + hdr->h_filename;
    record->version = version;
    auto found = scripts.find(hdr->h_filename);
    return new DiskObject(this, record, found == scripts.end() ? DiskScript() : found->second);
  }
  void translatePathname(std::string& to, const std::string& from, QXFileHeader*,
                         unsigned short) override {
    to = root + from;
  }
  int isReboot() const override { return 0; }
  DiskRecord* recordOf(const std::string& name) {
    for (auto& r : records) {
      if (r->name == name) return r.get();
    }
    return nullptr;
  }

  std::string root;
  std::map<std::string, DiskScript> scripts;
  std::vector<std::unique_ptr<DiskRecord>> records;
};

int DiskObject::openObject() {
  ++m_record->opens;
  if (m_script.failOpen) {
    m_factory->setErrCode(m_script.openCode);
    return 0;
  }
  std::filesystem::create_directories(std::filesystem::path(m_record->path).parent_path());
  m_fd = ::open(m_record->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  return m_fd >= 0 ? 1 : 0;
}

void DiskObject::resetFilePath(const std::string& path, QXFileHeader*, int) {
  // A path that translation refuses, as the factory's translation throws it.
  if (path.find("/refused/") != std::string::npos) throw ClExceptError(0x1700002E);
  m_record->resets.push_back(path);
  m_record->path = m_factory->root + path;
}

std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

ino_t inodeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class DataPathTest : public KySessionHarness {
 protected:
  void SetUp() override {
    KySessionHarness::SetUp();
    if (HasFatalFailure()) return;
    session = std::make_unique<FclRestore>();
    ASSERT_EQ(session->setUpForTest(controllerEnd.get(), storageEnd.get(), false), 1);
    root = env.path("dest");
    factory = new DiskFactory(root);
    // An out-of-place job's destination, as the file-system factory sets it.
    KyRestoreFs::ConfineBelow(root);
    session->m_factory = factory;
    session->m_setParams = new FSRSetParams();
    session->m_setParams->options = kIndexedResults;
    session->m_stats = new FsRestoreStatistics(0);
    session->m_rawResultsMode = 1;
    rawPath = env.path("raw-results.out");
    session->m_rawResultsFile = std::fopen(rawPath.c_str(), "w");
    ASSERT_NE(nullptr, session->m_rawResultsFile);
    ASSERT_TRUE(storageServer.start());
  }

  void TearDown() override {
    KyRestoreFs::ConfineBelow("");
    KySessionHarness::TearDown();
  }

  // Writes the next archive file with `write`, streams it through the reader thread to its end.
  void restore(const std::function<void(ArchiveWriter&)>& write) {
    const uint32_t id = ++m_lastArchiveId;
    {
      kybackup::ArchiveWriterOptions options;
      options.writeCatalogue = false;
      options.firstArchiveFileId = id;
      ArchiveWriter writer(storageServer.dir(), options);
      write(writer);
      writer.finish();
    }
    delete session->m_archive;
    session->m_archive = new FsRestoreArchive(nullptr, nullptr, "client");
    OpenArgs_t args;
    args.archiveFileId = id;
    OpenRet_t ret;
    ASSERT_EQ(0, session->m_archive->open(&args, &ret));
    ASSERT_NE(nullptr, ret.headSession);
    FSROpenArchive open;
    open.archiveFileId = id;
    open.copyId = ret.copyId;
    kysDatabuf_v2 body;
    body.setExternalBuffer(reinterpret_cast<char*>(&open), sizeof open);
    bool retryable = false;
    ASSERT_FALSE(
        ret.headSession->SendXDRMessage(FSR_MSG_OPEN_ARCHIVE, &body, 0, -1, retryable).IsError());
    kysDatabuf_v2 empty;
    ASSERT_FALSE(
        ret.headSession->SendXDRMessage(FSR_MSG_CLOSE_ARCHIVE, &empty, 0, -1, retryable).IsError());
    // The close of the previous archive ended its reader through the terminate flag.
    session->m_readTerminate = 0;
    ASSERT_EQ(session->launchReadPipelineThread(FclRestore::readPipelineStatic), 1);
    ASSERT_TRUE(
        kyEventually([&] { return static_cast<int>(session->m_readerRunning) == 0; }, 30000) &&
        session->m_readerThread->wait(30000));
  }

  // A whole plain item: optional pre-header, header, then `body` (optional headers, data,
  // holes), end of file.
  static void item(ArchiveWriter& w, const std::string& name, uint64_t size,
                   const std::function<void()>& body, uint32_t preFlags = 0,
                   bool withPreHeader = false, uint32_t hFlags = 0) {
    w.beginItem(name, 0100644, size);
    if (withPreHeader || preFlags) w.appendPreHeader(preFlags, 1, name);
    QXFileHeader h = fileHeader(name, size);
    h.h_flags = hFlags;
    h.h_mtime = 1700000000;
    w.appendFileHeader(h);
    if (body) body();
    w.appendEof();
    w.endItem();
  }
  // An item whose data is `text` in one buffer.
  static void dataItem(ArchiveWriter& w, const std::string& name, const std::string& text,
                       uint32_t preFlags = 0, bool withPreHeader = false) {
    item(
        w, name, text.size(), [&] { w.appendData(text.data(), text.size()); }, preFlags,
        withPreHeader);
  }

  std::vector<std::string> resultLines() {
    std::fflush(session->m_rawResultsFile);
    return KyTestEnv::readLines(rawPath);
  }
  static std::string ok(const std::string& path) { return path + "  5"; }
  static std::string failedWith(const std::string& path, const std::string& reason, int status) {
    return path + "  [ Not restored:  " + reason + "  ]  " + std::to_string(status);
  }
  // A line whose reason says its own verdict ("Skipped: ...", "Not completely restored: ...").
  static std::string withVerdict(const std::string& path, const std::string& reason, int status) {
    return path + "  [ " + reason + "  ]  " + std::to_string(status);
  }

  std::unique_ptr<FclRestore> session;
  DiskFactory* factory = nullptr;  // owned by the session
  std::string root;                // destination folder
  std::string rawPath;             // raw results file
  KyStorageFixture storageServer{env};
  uint32_t m_lastArchiveId = 0;  // archive files written so far
};

// The two ACL texts and an extended attribute of an item reach its object as one block, exactly as
// written, whether the block came in one buffer or in parts; a damaged block fails only its item,
// with a code, and the restore goes on.
TEST_F(DataPathTest, MetadataBlocksReachTheObjectWholeAndADamagedOneFailsOnlyItsItem) {
  const std::vector<OptHeaderEntry> entries = {
      {kybackup::kOptAccessAcl, "", "user::rw-\nuser:1234:r--\ngroup::r--\nmask::r--\nother::r--"},
      {kybackup::kOptDefaultAcl, "", "user::rwx\ngroup::r-x\nother::---"},
      {kybackup::kOptXattr, "user.origin", std::string("blob\0with\0nul", 13)},
  };
  const std::vector<uint8_t> encoded = kybackup::EncodeOptHeader(entries);
  const std::string whole(encoded.begin(), encoded.end());

  // Damaged blocks, each as the buffers that carry it.
  struct Damage {
    std::string name;
    std::vector<std::string> parts;
  };
  std::string badSignature = whole;
  badSignature[16] = 'X';
  std::string pastEnd = whole;
  pastEnd[16 + 8 + 7] = 0x7F;  // first entry's name length runs past the block
  std::string badCount = whole;
  badCount[7] = 9;  // the prefix announces nine entries
  const std::vector<Damage> damaged = {
      {"/src/cut", {whole.substr(0, 40)}},  // the rest never comes: data follows
      {"/src/sig", {badSignature}},
      {"/src/past", {pastEnd}},
      {"/src/count", {badCount}},
      {"/src/overlong", {whole.substr(0, 30), whole.substr(30) + "extra"}},
  };

  restore([&](ArchiveWriter& w) {
    item(w, "/src/one", 2, [&] {
      w.appendOptHeader(entries);
      w.appendData("ab", 2);
    });
    item(w, "/src/parts", 2, [&] {
      w.appendOptHeader(entries, 37);
      w.appendData("cd", 2);
    });
    for (const Damage& d : damaged) {
      item(w, d.name, 1, [&] {
        for (const std::string& p : d.parts) w.appendBuffer(PL_FS_OPT_HDR, p.data(), p.size());
        w.appendData("x", 1);
      });
      item(w, d.name + "-next", 1, [&] { w.appendData("y", 1); });
    }
  });

  for (const char* name : {"/src/one", "/src/parts"}) {
    DiskRecord* r = factory->recordOf(name);
    ASSERT_NE(nullptr, r) << name;
    ASSERT_EQ(1u, r->optHeaders.size()) << name;
    EXPECT_EQ(whole, r->optHeaders[0]) << name;
  }
  std::vector<std::string> expected = {ok(root + "/src/one"), ok(root + "/src/parts")};
  for (const Damage& d : damaged) {
    EXPECT_TRUE(factory->recordOf(d.name)->optHeaders.empty()) << d.name;
    expected.push_back(failedWith(root + d.name, "Failed to apply the access control list.", 12));
    expected.push_back(ok(root + d.name + "-next"));
  }
  EXPECT_EQ(expected, resultLines());
  EXPECT_EQ(0, session->m_jobFailed.load());
  EXPECT_EQ(damaged.size(), session->m_stats->getNumFilesFailed());
}

// An object that cannot apply a block fails its item even when the data and the close succeed.
TEST_F(DataPathTest, AMetadataBlockTheObjectRefusesFailsTheItem) {
  factory->scripts["/src/refused"].failOptHeader = true;
  restore([&](ArchiveWriter& w) {
    item(w, "/src/refused", 1, [&] {
      w.appendOptHeader({{kybackup::kOptXattr, "user.a", "1"}});
      w.appendData("z", 1);
    });
  });
  EXPECT_EQ(std::vector<std::string>{failedWith(root + "/src/refused",
                                                "Failed to apply the access control list.", 12)},
            resultLines());
}

// Holes reach the object at their offsets, as holes when sparse writing applies and as zeroes
// otherwise; the item's size counts them, and the restored file is whole.
TEST_F(DataPathTest, HolesReachTheObjectAtTheirOffsetsSparseOrFlat) {
  struct Case {
    const char* name;
    int minHoleSize;
    unsigned long long options;
    uint32_t hole;
    bool sparse;
  };
  const std::vector<Case> cases = {
      {"/src/flat-no-holes", -1, 0, 3, false},
      {"/src/sparse-option", -1, kSparseRestore, 3, true},
      {"/src/min-equal", 4096, 0, 4096, true},
      {"/src/min-above", 4096, 0, 4095, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session->m_minHoleSize = c.minHoleSize;
    session->m_setParams->options = kIndexedResults | c.options;
    factory->records.clear();
    restore([&](ArchiveWriter& w) {
      item(w, c.name, 4 + c.hole, [&] {
        w.appendData("ab", 2);
        w.appendHole(c.hole);
        w.appendData("cd", 2);
      });
    });
    DiskRecord* r = factory->recordOf(c.name);
    ASSERT_NE(nullptr, r);
    if (c.sparse) {
      EXPECT_EQ((std::vector<Op>{{"data", 0, 2}, {"hole", 2, c.hole}, {"data", 2 + c.hole, 2}}),
                r->ops);
    } else {
      EXPECT_EQ((std::vector<Op>{{"data", 0, 2}, {"data", 2, c.hole}, {"data", 2 + c.hole, 2}}),
                r->ops);
    }
    EXPECT_EQ("ab" + std::string(c.hole, '\0') + "cd", fileBytes(r->path));
  }
  // Every item counted its whole size, holes included.
  EXPECT_EQ(4u + 3 + 4 + 3 + 4 + 4096 + 4 + 4095, session->m_stats->getNumBytesSucceeded());
}

// A hole longer than the zero buffer is written in pieces; a hole the object refuses fails the
// item, never leaves it restored with the hole missing.
TEST_F(DataPathTest, LongFlatHolesArePiecedAndARefusedHoleFailsTheItem) {
  session->m_minHoleSize = -1;
  factory->scripts["/src/refuses"].failHole = true;
  session->m_setParams->options = kIndexedResults | kSparseRestore;
  restore([&](ArchiveWriter& w) {
    item(w, "/src/refuses", 5, [&] {
      w.appendData("a", 1);
      w.appendHole(3);
      w.appendData("b", 1);
    });
  });
  EXPECT_EQ(std::vector<std::string>{failedWith(root + "/src/refuses",
                                                "The item could not be restored.", 3)},
            resultLines());

  session->m_setParams->options = kIndexedResults;
  restore([&](ArchiveWriter& w) {
    item(w, "/src/long", 65536 * 2 + 7, [&] { w.appendHole(65536 * 2 + 7); });
  });
  DiskRecord* r = factory->recordOf("/src/long");
  ASSERT_NE(nullptr, r);
  EXPECT_EQ((std::vector<Op>{{"data", 0, 65536}, {"data", 65536, 65536}, {"data", 131072, 7}}),
            r->ops);
  EXPECT_EQ(ok(root + "/src/long"), resultLines().back());
}

// A path too long for the header comes in an index header of two parts: the object is reset to
// the whole path, opened only then, and gets the metadata block saved for it; an item whose index
// header never comes is not restored and its data is not written.
TEST_F(DataPathTest, ALongPathFromAnIndexHeaderNamesTheItemWhole) {
  std::string longPath = "/src";
  while (longPath.size() < 2000) longPath += "/" + std::string(60, 'd');
  longPath = longPath.substr(0, 1990) + "/leaf.txt";
  ASSERT_GT(longPath.size(), 1990u);
  const std::vector<OptHeaderEntry> acl = {{kybackup::kOptAccessAcl, "", "user::rw-"}};
  const std::vector<uint8_t> block = kybackup::EncodeOptHeader(acl);

  restore([&](ArchiveWriter& w) {
    item(
        w, "/src/short", 3,
        [&] {
          w.appendOptHeader(acl);
          w.appendIndexHeader({{kybackup::kIdxOwner, "hdfs"}, {kybackup::kIdxLongPath, longPath}},
                              64);
          w.appendData("xyz", 3);
        },
        0, false, 0x20);
    item(
        w, "/src/lost", 3,
        [&] {
          w.appendOptHeader(acl);
          w.appendData("qqq", 3);
        },
        0, false, 0x20);
  });

  DiskRecord* r = factory->recordOf("/src/short");
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(std::vector<std::string>{longPath}, r->resets);
  EXPECT_EQ(1, r->opens);
  ASSERT_EQ(1u, r->optHeaders.size());
  EXPECT_EQ(std::string(block.begin(), block.end()), r->optHeaders[0]);
  EXPECT_EQ(0, r->opHeadersBeforeOpen);
  EXPECT_EQ((std::vector<Op>{{"data", 0, 3}}), r->ops);
  DiskRecord* lost = factory->recordOf("/src/lost");
  ASSERT_NE(nullptr, lost);
  EXPECT_EQ(0, lost->opens);
  EXPECT_TRUE(lost->ops.empty());
  const std::vector<std::string> expected = {
      ok(root + longPath),
      failedWith(root + "/src/lost", "The item could not be restored.", 3),
  };
  EXPECT_EQ(expected, resultLines());
}

// Hard-link groups as our writer marks them: the first name leads (0x6), later names join (0x2),
// each with a whole item of its own, and as a leader followed by member pre-headers alone.
// Members become links to the leader's destination, each recorded once; no member is restored a
// second time from its own copy.
TEST_F(DataPathTest, HardLinkMembersAreLinkedToTheLeadersDestinationOnce) {
  restore([&](ArchiveWriter& w) {
    dataItem(w, "/src/a", "data", kybackup::kPreHeaderGroupLeader);
    dataItem(w, "/src/sub/b", "data", kybackup::kPreHeaderGroupMember);
    dataItem(w, "/src/c", "data", kybackup::kPreHeaderGroupMember);
    dataItem(w, "/src/x", "x", 0, true);
    // The second form: the leader's item, then its members as pre-headers alone.
    dataItem(w, "/src/p", "pp", kybackup::kPreHeaderGroupLeader);
    w.beginItem("/src/q", 0100644, 0);
    w.appendPreHeader(kybackup::kPreHeaderGroupMember, 2, "/src/q");
    w.endItem();
    item(w, "/src/y", 1, [&] { w.appendData("y", 1); });
  });

  const std::vector<std::string> expected = {
      ok(root + "/src/a"), ok(root + "/src/sub/b"), ok(root + "/src/c"), ok(root + "/src/x"),
      ok(root + "/src/p"), ok(root + "/src/q"),     ok(root + "/src/y"),
  };
  EXPECT_EQ(expected, resultLines());
  const ino_t a = inodeOf(root + "/src/a");
  ASSERT_NE(0u, a);
  EXPECT_EQ(a, inodeOf(root + "/src/sub/b"));
  EXPECT_EQ(a, inodeOf(root + "/src/c"));
  EXPECT_NE(a, inodeOf(root + "/src/x"));
  EXPECT_EQ(inodeOf(root + "/src/p"), inodeOf(root + "/src/q"));
  EXPECT_EQ("data", fileBytes(root + "/src/c"));
  // Only the leaders and the plain items were made objects.
  std::vector<std::string> made;
  for (auto& r : factory->records) made.push_back(r->name);
  EXPECT_EQ((std::vector<std::string>{"/src/a", "/src/x", "/src/p", "/src/y"}), made);
  EXPECT_EQ(7u, session->m_stats->getNumFilesSucceeded());
}

// A rerun into a destination that holds the group: the leader is kept (not older than the
// backup), a member that already is its link is kept the same way, and a member that is
// another file of its own (not the backup's copy) is kept and skipped with that cause.
TEST_F(DataPathTest, AMemberThatIsAlreadyTheLeadersLinkIsKeptLikeTheLeader) {
  std::filesystem::create_directories(root + "/src");
  {
    std::ofstream(root + "/src/a") << "data";
    std::ofstream(root + "/src/c") << "data";
  }
  ASSERT_EQ(::link((root + "/src/a").c_str(), (root + "/src/b").c_str()), 0);
  factory->scripts["/src/a"].failOpen = true;
  factory->scripts["/src/a"].openCode = 0x17000040;
  restore([&](ArchiveWriter& w) {
    dataItem(w, "/src/a", "data", kybackup::kPreHeaderGroupLeader);
    dataItem(w, "/src/b", "data", kybackup::kPreHeaderGroupMember);
    dataItem(w, "/src/c", "data", kybackup::kPreHeaderGroupMember);
  });
  const std::string kept =
      "Skipped: the item on the destination is newer or must not be overwritten.";
  const std::vector<std::string> expected = {
      withVerdict("/src/a", kept, 4),  // a failed open is recorded under its backed-up name
      withVerdict(root + "/src/b", kept, 4),
      withVerdict(root + "/src/c", kept, 4),
  };
  EXPECT_EQ(expected, resultLines());
  EXPECT_NE(inodeOf(root + "/src/a"), inodeOf(root + "/src/c"));
}

// A rerun where a further name of a group stands as a file of its own. One that holds the
// backup's own unchanged copy (its size and time) is swapped for a link to the first name,
// whether the first name was made anew or kept as the backup's copy, in both forms of group, so
// the group is one file again. One changed since (a newer time, or other bytes at the backed-up
// time) is never replaced: it stays and is skipped with that cause.
TEST_F(DataPathTest, AFurtherNameHoldingTheBackupsCopyIsLinkedToItsFirstName) {
  const std::string kept =
      "Skipped: the item on the destination is newer or must not be overwritten.";
  const uint64_t backedUp = 1700000000;  // the time item() gives every header
  struct Row {
    const char* what;
    bool phony;          // a phony file with its names, else a leader and a member pre-header
    bool firstStands;    // the first name stands as the backup's copy (kept), else it is missing
    std::string member;  // what the further name holds
    uint64_t time;       // the further name's modification time
    bool linked;         // the further name ends as a name of the first name's file
  };
  const std::vector<Row> rows = {
      {"first made anew, member the backup's copy", false, false, "data", backedUp, true},
      {"first kept, member a separate backup's copy", false, true, "data", backedUp, true},
      {"first made anew, member newer", false, false, "mine", backedUp + 60, false},
      {"first made anew, member other bytes", false, false, "mine!", backedUp, false},
      {"phony first made anew, member the backup's copy", true, false, "data", backedUp, true},
      {"phony first made anew, member newer", true, false, "mine", backedUp + 60, false},
  };
  auto place = [](const std::string& path, const std::string& bytes, uint64_t time) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << bytes;
    const struct timeval times[2] = {{time_t(time), 0}, {time_t(time), 0}};
    EXPECT_EQ(0, ::utimes(path.c_str(), times)) << path;
  };
  std::size_t seen = 0;
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string dir = "/r" + std::to_string(n++);
    const std::string first = dir + "/a";
    const std::string member = dir + "/b";
    if (row.firstStands) {
      place(root + first, "data", backedUp);
      // The object keeps what stands there, as the overwrite rule does.
      factory->scripts[first].failOpen = true;
      factory->scripts[first].openCode = 0x17000040;
    }
    place(root + member, row.member, row.time);
    restore([&](ArchiveWriter& w) {
      if (row.phony) {
        const std::string phony = "/__KYHardLink@-@-Files__/" + std::to_string(n);
        item(w, phony, 4, [&] {
          for (const std::string& name : {first, member}) {
            w.appendBuffer(PL_FS_OPT_HDR2, name.c_str(), name.size() + 1);
          }
          w.appendData("data", 4);
        });
      } else {
        dataItem(w, first, "data", kybackup::kPreHeaderGroupLeader);
        dataItem(w, member, "data", kybackup::kPreHeaderGroupMember);
      }
    });
    const std::vector<std::string> lines = resultLines();
    ASSERT_EQ(lines.size(), seen + 2);
    const std::vector<std::string> expected = {
        row.firstStands ? withVerdict(first, kept, 4) : ok(root + first),
        row.linked ? ok(root + member) : withVerdict(root + member, kept, 4),
    };
    EXPECT_EQ(expected, std::vector<std::string>(lines.begin() + long(seen), lines.end()));
    seen = lines.size();
    struct stat a = {};
    struct stat b = {};
    ASSERT_EQ(0, ::lstat((root + first).c_str(), &a));
    ASSERT_EQ(0, ::lstat((root + member).c_str(), &b));
    EXPECT_EQ(row.linked, a.st_ino == b.st_ino);
    EXPECT_EQ(row.linked ? 2u : 1u, b.st_nlink);
    EXPECT_EQ("data", fileBytes(root + first));
    EXPECT_EQ(row.linked ? "data" : row.member, fileBytes(root + member));
  }
}

// A group whose leader failed: its members fail too, they are neither linked, skipped nor
// restored; the next group is unaffected.
TEST_F(DataPathTest, MembersOfAGroupWhoseLeaderFailedFail) {
  factory->scripts["/src/a"].failOpen = true;
  factory->scripts["/src/a"].openCode = 0x17000017;
  restore([&](ArchiveWriter& w) {
    dataItem(w, "/src/a", "data", kybackup::kPreHeaderGroupLeader);
    dataItem(w, "/src/b", "data", kybackup::kPreHeaderGroupMember);
    dataItem(w, "/src/m", "m", kybackup::kPreHeaderGroupLeader);
    dataItem(w, "/src/n", "m", kybackup::kPreHeaderGroupMember);
  });
  const std::vector<std::string> expected = {
      failedWith("/src/a", "Failed to open or create the destination item.", 3),
      failedWith(
          root + "/src/b",
          "The item could not be restored: its first name " + root + "/src/a was not restored", 3),
      ok(root + "/src/m"),
      ok(root + "/src/n"),
  };
  EXPECT_EQ(expected, resultLines());
  EXPECT_FALSE(std::filesystem::exists(root + "/src/b"));
  EXPECT_EQ(inodeOf(root + "/src/m"), inodeOf(root + "/src/n"));
  EXPECT_EQ(2u, session->m_stats->getNumFilesFailed());
}

// A symbolic link below the destination (restored earlier in the stream, say) never carries a
// member's hard link out of the destination.
TEST_F(DataPathTest, AMemberIsNeverLinkedThroughASymbolicLinkBelowTheDestination) {
  const std::string outside = env.path("outside");
  std::filesystem::create_directories(outside);
  std::filesystem::create_directories(root + "/src");
  std::filesystem::create_directory_symlink(outside, root + "/src/evil");
  restore([&](ArchiveWriter& w) {
    dataItem(w, "/src/a", "data", kybackup::kPreHeaderGroupLeader);
    dataItem(w, "/src/evil/m", "data", kybackup::kPreHeaderGroupMember);
  });
  EXPECT_FALSE(std::filesystem::exists(outside + "/m"));
  const std::vector<std::string> expected = {
      ok(root + "/src/a"),
      failedWith(root + "/src/evil/m",
                 "Failed to open or create the destination item: a symbolic link stands at " +
                     root + "/src/evil inside the destination",
                 3),
  };
  EXPECT_EQ(expected, resultLines());
}

// A phony hard-link file whose data is cut (the next item begins before its end): no name of it
// is recorded restored or linked to the piece; each takes the first name's failure.
TEST_F(DataPathTest, PhonyHardLinkNamesOfACutFileTakeTheFirstNamesFailure) {
  const std::string phony = "/__KYHardLink@-@-Files__/78";
  restore([&](ArchiveWriter& w) {
    w.beginItem(phony, 0100644, 3);
    w.appendFileHeader(fileHeader(phony, 3));
    for (const char* name : {"/src/m1", "/src/m2"}) {
      w.appendBuffer(PL_FS_OPT_HDR2, name, std::strlen(name) + 1);
    }
    w.appendData("ab", 2);
    w.endItem();
    dataItem(w, "/src/next", "z");
  });
  const std::string cut =
      "Not completely restored: the restore ended before the item's last data arrived.";
  const std::vector<std::string> expected = {
      withVerdict(root + "/src/m1",
                  cut.substr(0, cut.size() - 1) + ": the next item began before its end of file",
                  3),
      withVerdict(root + "/src/m2", cut, 3),
      ok(root + "/src/next"),
  };
  EXPECT_EQ(expected, resultLines());
  struct stat st {};
  EXPECT_NE(0, ::lstat((root + "/src/m2").c_str(), &st)) << "m2 was linked to a piece";
}

// An index header whose path translation refuses fails its item, and the items after it are
// restored: the refusal does not end the restore.
TEST_F(DataPathTest, ARefusedIndexHeaderPathFailsItsItemAndTheRestoreGoesOn) {
  restore([&](ArchiveWriter& w) {
    item(
        w, "/src/r", 3,
        [&] {
          w.appendIndexHeader({{kybackup::kIdxLongPath, "/elsewhere/refused/leaf"}}, 64);
          w.appendData("xyz", 3);
        },
        0, false, 0x20);
    dataItem(w, "/src/after", "ok");
  });
  const std::vector<std::string> lines = resultLines();
  ASSERT_EQ(2u, lines.size());
  // Named by the real path it was refused at, not by its header's stand-in.
  EXPECT_EQ(lines[0].rfind("/elsewhere/refused/leaf  [ ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[0].substr(lines[0].size() - 3), "  3") << lines[0];
  EXPECT_EQ(ok(root + "/src/after"), lines[1]);
  EXPECT_EQ("ok", fileBytes(root + "/src/after"));
}

// A file backed up under the phony hard-link directory: its first name gets the data, the
// others become links to it, every name has one result, and the names are recorded only after
// the data was written and the first name's object closed: the first name, then its links.
TEST_F(DataPathTest, PhonyHardLinkFilesGetTheirDataUnderTheFirstNameAndLinksForTheRest) {
  restore([&](ArchiveWriter& w) {
    item(w, "/__KYHardLink@-@-Files__/77", 3, [&] {
      for (const char* name : {"/src/n1", "/src/n2", "/src/sub/n3"}) {
        w.appendBuffer(PL_FS_OPT_HDR2, name, std::strlen(name) + 1);
      }
      w.appendData("abc", 3);
    });
  });
  const std::vector<std::string> expected = {
      ok(root + "/src/n1"),
      ok(root + "/src/n2"),
      ok(root + "/src/sub/n3"),
  };
  EXPECT_EQ(expected, resultLines());
  DiskRecord* first = factory->recordOf("/src/n1");
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(1, first->closes);
  EXPECT_EQ("abc", fileBytes(root + "/src/n1"));
  EXPECT_EQ(inodeOf(root + "/src/n1"), inodeOf(root + "/src/n2"));
  EXPECT_EQ(inodeOf(root + "/src/n1"), inodeOf(root + "/src/sub/n3"));
  EXPECT_EQ(1u, factory->records.size());
}

// Shares below <dest>/mnt are mounted from "//srv/share".
class OneShareMounter : public FileShareMounter {
 public:
  explicit OneShareMounter(std::string mountFolder) : mount(std::move(mountFolder)) {}
  CZuError convertMountToScanFormat(const std::string&, std::string&, std::string&,
                                    bool&) override {
    return CZuError(-1, KY_CODE_LOCATION, "unused");
  }
  CZuError mountPath(int, const std::string&, const std::string&) override {
    return CZuError::Success();
  }
  CZuError unmountPath(int, const std::string&) override { return CZuError::Success(); }
  CZuError getMountedShareFromPath(std::string& share, std::string& location,
                                   const std::string& path) override {
    if (path.compare(0, mount.size() + 1, mount + "/") != 0) {
      return CZuError(-2, KY_CODE_LOCATION, "not on a share");
    }
    share = "//srv/share";
    location = mount;
    return CZuError::Success();
  }
  CZuError translatePath(const std::string&, std::string&) override {
    return CZuError(-1, KY_CODE_LOCATION, "unused");
  }
  std::string mount;
};

// Items restored through a mounted share are reported under the share's name; others keep the
// restored path.
TEST_F(DataPathTest, ResultsOfItemsOnAMountedShareNameTheShare) {
  OneShareMounter mounter(root + "/mnt");
  FileShareMounter* previous = FileShareAutoMount::setMounter(&mounter);
  session->m_internal->SetAutoMountShare(true);
  ASSERT_FALSE(session->m_internal->CreateAutoMountMgr(2, 7, 41, root + "/mnt").IsError());
  restore([&](ArchiveWriter& w) {
    item(w, "/mnt/docs/a", 1, [&] { w.appendData("a", 1); });
    item(w, "/src/b", 1, [&] { w.appendData("b", 1); });
  });
  FileShareAutoMount::setMounter(previous);
  EXPECT_EQ((std::vector<std::string>{ok("//srv/share/docs/a"), ok(root + "/src/b")}),
            resultLines());
}

// A restore-to-VM object decides the result of every restored file; a file it does not take is
// never a success, and how it was not taken gives the item's code.
class FakeVm : public KYVSAgentlessRestoreToVM {
 public:
  bool initialize(FSRInitData*, FSRInitDataVer2*, FSRSetParams*, KYRstJobClient*, KYJobCtrlClient*,
                  const char*) override {
    return true;
  }
  bool configure(const CNMessageBase&) override { return true; }
  bool itemBegin(const char*) override { return true; }
  bool itemData(const void*, long long) override { return true; }
  bool itemEnd(const char* path, unsigned long long size, unsigned long long,
               const QXFileHeader* header, std::string& message, bool& skipped,
               bool& failed) override {
    const std::string name = path;
    ended.push_back(name + " " + std::to_string(size) + " " + (header ? header->h_filename : ""));
    skipped = name.find("skipped") != std::string::npos;
    failed = name.find("failed") != std::string::npos;
    if (skipped || failed) message = "the machine said no";
    return name.find("taken") != std::string::npos;
  }
  bool restoreEnd() override { return true; }
  bool createDestinationAndStagingFolders() override { return true; }
  std::vector<std::string> ended;
};

TEST_F(DataPathTest, TheRestoreToVmObjectDecidesEachFilesResult) {
  FakeVm vm;
  *session->m_internal->GetRestoreToVMSlot() = &vm;
  restore([&](ArchiveWriter& w) {
    item(w, "/src/taken", 1, [&] { w.appendData("t", 1); });
    item(w, "/src/skipped", 2, [&] { w.appendData("sk", 2); });
    item(w, "/src/failed", 1, [&] { w.appendData("f", 1); });
    item(w, "/src/broken", 1, [&] { w.appendData("b", 1); });
  });
  *session->m_internal->GetRestoreToVMSlot() = nullptr;
  // Without the plug-in's object a job that asked for a virtual machine restores nothing there.
  session->m_internal->SetRestoreToVMRequested(true);
  restore([&](ArchiveWriter& w) { item(w, "/src/staged", 1, [&] { w.appendData("s", 1); }); });
  EXPECT_EQ((std::vector<std::string>{
                root + "/src/taken 1 /src/taken", root + "/src/skipped 2 /src/skipped",
                root + "/src/failed 1 /src/failed", root + "/src/broken 1 /src/broken"}),
            vm.ended);
  const std::string notWritten = "Failed to write data to the destination file.";
  const std::vector<std::string> expected = {
      ok(root + "/src/taken"),
      // Not taken by the machine: skipped; placing failed: status 12; the plug-in failed: 3.
      withVerdict(root + "/src/skipped",
                  "Skipped: the item on the destination is newer or must not be overwritten.", 4),
      failedWith(root + "/src/failed", "Failed to apply the access control list.", 12),
      failedWith(root + "/src/broken", notWritten, 3),
      failedWith(root + "/src/staged", notWritten, 3),
  };
  EXPECT_EQ(expected, resultLines());
}

// A dependent path that an object names goes to the controller as a source-path message.
TEST_F(DataPathTest, ADependentPathIsSentToTheController) {
  factory->scripts["/src/a"].dependant = "/src/a.idx";
  restore([&](ArchiveWriter& w) { item(w, "/src/a", 1, [&] { w.appendData("a", 1); }); });
  ASSERT_TRUE(controller->waitForType(FSR_MSG_SRC_PATH, 10000));
  bool found = false;
  for (const KyRecordedMessage& m : controller->messages()) {
    if (m.type != FSR_MSG_SRC_PATH) continue;
    kysDatabuf_v2 buffer;
    ASSERT_FALSE(
        CKyNetwork::DecodeMessage(m.type, m.body.data(), m.body.size(), &buffer).IsError());
    const FSRSrcPath* p = reinterpret_cast<const FSRSrcPath*>(buffer.getDataBuffer());
    found = p->path && std::string(p->path) == "/src/a.idx" && p->index == 0 && p->stripLevel == 0;
    controllerEnd->FreeReceivedMessage(m.type, &buffer);
  }
  EXPECT_TRUE(found);
  session->m_dependantPathsSent.push_back("/Src/A.IDX");
  EXPECT_TRUE(session->DependantPathAlreadySentToFIR("/src/a.idx"));
  EXPECT_FALSE(session->DependantPathAlreadySentToFIR("/src/b.idx"));
}

}  // namespace
