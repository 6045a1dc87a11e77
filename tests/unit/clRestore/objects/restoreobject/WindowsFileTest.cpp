// Files backed up on Windows, restored from their backup streams on a real file system: the file
// holds exactly the data stream however the stream is cut into chunks, the other streams are
// read past, stub data is taken from the stream the source stub type names, the owner and mode
// are root's 0700 whatever the Windows header says, and a malformed, cut or unwritable stream
// fails the item. Also the cache-database file and the parent folders it fixes.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "FclRestore.h"
#include "FclRestoreUNIX.h"
#include "FsRestoreDirectory.h"
#include "FsRestoreUnixCacheFile.h"
#include "FsRestoreWindowsFile.h"
#include "ObjectFixture.h"

namespace {

constexpr unsigned long kWriteError = 0x17000012;
constexpr unsigned long kDiskFull = 0x17000046;
constexpr unsigned long kKept = 0x17000040;

// Stream ids of the Windows backup stream.
enum : uint32_t {
  kData = 1,
  kEaData = 2,
  kSecurity = 3,
  kAlternate = 4,
  kObjectId = 7,
  kReparse = 8,
  kSparse = 9
};

struct Stream {
  uint32_t id;
  std::string name;  // raw bytes (UTF-16 on Windows)
  std::string content;
};

void putLe(std::string& out, uint64_t value, unsigned bytes) {
  for (unsigned i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::string header(uint32_t id, uint64_t size, uint32_t nameSize) {
  std::string out;
  putLe(out, id, 4);
  putLe(out, 0x2, 4);  // attributes: read past
  putLe(out, size, 8);
  putLe(out, nameSize, 4);
  return out;
}

std::string encode(const std::vector<Stream>& streams) {
  std::string out;
  for (const Stream& s : streams) {
    out += header(s.id, s.content.size(), static_cast<uint32_t>(s.name.size()));
    out += s.name + s.content;
  }
  return out;
}

std::string utf16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

// A data stream with zero runs and every byte value, so that nothing is dropped or made a hole.
std::string sampleData() {
  std::string data;
  for (int i = 0; i < 300; ++i) data.push_back(static_cast<char>(i * 7));
  data += std::string(64, '\0') + "end of the Windows file";
  return data;
}

// A backup stream as Windows writes one for a file with a security descriptor, an alternate
// data stream, an empty stream, an object id and a sparse block beside its data.
std::string sampleStream(const std::string& data) {
  return encode({
      {kSecurity, "", std::string(40, '\x5A')},
      {kData, "", data},
      {kAlternate, utf16(":Zone.Identifier:$DATA"), "[ZoneTransfer]\r\nZoneId=3\r\n"},
      {kEaData, "", ""},
      {kObjectId, "", std::string(16, '\x11')},
      {kSparse, "", std::string(8, '\0') + "sparse"},
  });
}

// The Windows-stream file with its collected stub data in view.
class ObservedWindowsFile : public FsRestoreWindowsFile {
 public:
  using FsRestoreWindowsFile::FsRestoreWindowsFile;
  std::string stub() const { return std::string(_stubData.begin(), _stubData.end()); }
};

struct WinOutcome {
  int opened = -1;
  bool wrote = true;  // every chunk was taken
  int closed = -1;
  unsigned long code = 0;
  std::string stub;  // the stub data handed to the close
  bool restored() const { return opened == 1 && wrote && closed == 1; }
};

class WindowsFileTest : public ObjectFixture {
 protected:
  void TearDown() override {
    factory.reset();  // before the session it points to
    session.reset();
    ObjectFixture::TearDown();
  }

  // A factory that belongs to a session (stub types and client kind live there).
  void useSession(unsigned long options = 0) {
    factory.reset();
    session.reset(new FclRestore());
    FSRSrcPath* table = static_cast<FSRSrcPath*>(std::calloc(1, sizeof(FSRSrcPath)));
    table[0].path = ::strdup("/src");
    char noDestination[] = "";
    factory.reset(
        new FsRestoreUnixObjectsFactory(nullptr, table, 1, noDestination, options, session.get()));
  }

  // A header of a Windows file: owner and mode as a Windows client sends them, the file's
  // attributes where a Unix header has its device.
  static QXFileHeader windowsHeader(uint64_t size, uint32_t attributes = 0x20, bool stub = false) {
    QXFileHeader h = fileHeader(size, 0100644, 4000000000ULL);
    h.h_uid = 1234;
    h.h_gid = 5678;
    h.h_dev = attributes;
    if (stub) h.h_flags |= 0x4;
    return h;
  }

  // Runs one item through open, the chunks in order and close.
  WinOutcome restoreWindows(const std::string& path, QXFileHeader h,
                            const std::vector<std::string>& chunks) {
    factory->m_fileName = path;
    factory->m_fileNameA = path;
    factory->beginItemResult();
    ObservedWindowsFile item(&h, factory.get());
    WinOutcome out;
    out.opened = item.openObject();
    if (out.opened == 1) {
      for (const std::string& c : chunks) {
        if (item.writeData(const_cast<char*>(c.data()), static_cast<int>(c.size())) != 1) {
          out.wrote = false;
        }
      }
      out.closed = item.closeObject();
    }
    out.code = factory->getErrCode();
    out.stub = item.stub();
    return out;
  }

  // Every way to cut `stream` in two, and the stream one byte at a time.
  static std::vector<std::vector<std::string>> everyCut(const std::string& stream) {
    std::vector<std::vector<std::string>> cuts;
    for (size_t k = 0; k <= stream.size(); ++k) {
      cuts.push_back({stream.substr(0, k), stream.substr(k)});
    }
    std::vector<std::string> bytes;
    for (char c : stream) bytes.emplace_back(1, c);
    cuts.push_back(bytes);
    return cuts;
  }

  std::unique_ptr<FclRestore> session;
  int serial = 0;
  std::string nextPath() { return dest + "/w" + std::to_string(serial++) + ".txt"; }
};

// Regular files from a Windows client become Windows-stream files, those of a cache-database
// restore cache files, the rest plain regular files; the folders of a cache-database restore
// are cache folders.
TEST_F(WindowsFileTest, TheFactoryChoosesTheWindowsAndCacheFiles) {
  struct Row {
    const char* what;
    unsigned int osType;
    bool cacheDB;
    const std::type_info& kind;
    unsigned long long mode;
  };
  const std::vector<Row> rows = {
      {"a Unix client", 0, false, typeid(FsRestoreFile), 0100644},
      {"a Windows client", 2, false, typeid(FsRestoreWindowsFile), 0100644},
      {"a Windows client in a cache-database restore", 21, true, typeid(FsRestoreWindowsFile),
       0100644},
      {"a cache-database restore", 0, true, typeid(FsRestoreUnixCacheFile), 0100644},
      {"a folder", 0, false, typeid(FsRestoreDirectory), 040755},
      {"a folder of a cache-database restore", 0, true, typeid(FsRestoreUnixCacheDirectory),
       040755},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    useSession();
    session->m_internal->SetCacheDBRestore(row.cacheDB);
    QXFileHeader h = fileHeader(0, row.mode);
    h.h_osType = row.osType;
    std::snprintf(h.h_filename, sizeof h.h_filename, "/src/item");
    std::unique_ptr<FsRestoreObject> object(factory->createRestoreObject(&h, 0));
    ASSERT_NE(object, nullptr);
    const FsRestoreObject& objectRef = *object;
    EXPECT_EQ(typeid(objectRef), row.kind);
  }
}

TEST_F(WindowsFileTest, EveryCutOfTheBackupStreamGivesTheDataStream) {
  const std::string data = sampleData();
  const std::string stream = sampleStream(data);
  for (const std::vector<std::string>& chunks : everyCut(stream)) {
    SCOPED_TRACE("first chunk " + std::to_string(chunks[0].size()) + " of " +
                 std::to_string(chunks.size()));
    const std::string path = nextPath();
    const WinOutcome out = restoreWindows(path, windowsHeader(stream.size()), chunks);
    ASSERT_TRUE(out.restored()) << std::hex << out.code;
    ASSERT_EQ(KyTestEnv::readFile(path), data);
  }
}

// Owner and mode never come from the Windows header.
TEST_F(WindowsFileTest, OwnerIsRootAndModeIs0700Or0777OnAPersonalWorkstation) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to tell the owner step apart";
  useSession();
  struct Row {
    const char* what;
    bool personal;
    unsigned long long mode;
    unsigned expected;
  };
  const std::vector<Row> rows = {
      {"server", false, 0100644, 0700},
      {"server, a mode without owner access", false, 0100007, 0700},
      {"personal workstation", true, 0100600, 0777},
  };
  const std::string stream = encode({{kData, "", "abc"}});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    session->m_personalWorkstation = row.personal;
    QXFileHeader h = windowsHeader(stream.size());
    h.h_mode = row.mode;
    const std::string path = nextPath();
    ASSERT_TRUE(restoreWindows(path, h, {stream}).restored());
    const struct stat st = lstatOf(path);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, row.expected);
    EXPECT_EQ(KyTestEnv::readFile(path), "abc");
  }
}

// A Windows stub without a stub object of the HSM layer (none on this machine) is restored out of
// place from its data like any file, whatever stream the source stub type names: the file is
// never left empty. The type that the item settles is still kept in the session for the next
// ones.
TEST_F(WindowsFileTest, WithoutAStubLayerAStubKeepsItsDataInTheFile) {
  useSession(0x8);  // a destination given
  struct Row {
    const char* what;
    bool stub;
    int stubType;
    uint32_t attributes;
    std::vector<Stream> streams;
    std::string file;  // the file's content
    std::string stubData;
    int typeAfter;
  };
  const Stream security{kSecurity, "", "SD"};
  const std::vector<Row> rows = {
      {"no stub handling: the data goes to the file",
       true,
       0,
       0x400,
       {security, {kData, "", "D0"}},
       "D0",
       "",
       0},
      {"reparse-point stub",
       true,
       1,
       0x400,
       {security, {kData, "", "D1"}, {kReparse, "", "REPARSE1"}},
       "D1",
       "REPARSE1",
       1},
      {"a data-stub type with the reparse attribute becomes a reparse stub",
       true,
       2,
       0x420,
       {{kData, "", "D2"}, {kReparse, "", "REPARSE2"}},
       "D2",
       "REPARSE2",
       1},
      {"a reparse type without the attribute becomes a data stub, its data in the file",
       true,
       1,
       0x20,
       {security, {kData, "", "STUBDATA"}},
       "STUBDATA",
       "",
       2},
      {"an empty data stream and a sparse block: nothing to take",
       true,
       2,
       0,
       {{kData, "", ""}, {kSparse, "", std::string("\x10\0\0\0\0\0\0\0", 8) + "SPARSESTUB"}},
       "",
       "",
       2},
      {"type 3: the data stream fills the file", true, 3, 0x400, {{kData, "", "S3"}}, "S3", "", 3},
      {"type 4: the data stream fills the file", true, 4, 0, {{kData, "", "S4"}}, "S4", "", 4},
      {"not a stub: nothing is collected", false, 2, 0x400, {{kData, "", "PLAIN"}}, "PLAIN", "", 2},
  };
  for (const Row& row : rows) {
    const std::string stream = encode(row.streams);
    for (const std::vector<std::string>& chunks : everyCut(stream)) {
      SCOPED_TRACE(std::string(row.what) + ", first chunk " + std::to_string(chunks[0].size()));
      session->SetSourceStubType(row.stubType);
      const std::string path = nextPath();
      const WinOutcome out =
          restoreWindows(path, windowsHeader(stream.size(), row.attributes, row.stub), chunks);
      ASSERT_TRUE(out.restored()) << std::hex << out.code;
      ASSERT_EQ(KyTestEnv::readFile(path), row.file);
      ASSERT_EQ(out.stub, row.stubData);
      ASSERT_EQ(session->GetSourceStubType(), row.typeAfter);
    }
  }
}

// An item that the overwrite decision keeps takes any amount of data, even no backup stream at
// all, and leaves the existing file alone.
TEST_F(WindowsFileTest, AKeptItemDropsItsData) {
  const std::string path = dest + "/kept.txt";
  env.writeFile(path, "existing");
  QXFileHeader h = windowsHeader(1 << 20);
  h.h_mtime = h.h_ctime = 1000;  // older than what is there
  const WinOutcome out =
      restoreWindows(path, h, {std::string(100000, '\xFF'), "not a stream at all"});
  EXPECT_EQ(out.opened, 1);
  EXPECT_TRUE(out.wrote);
  EXPECT_EQ(out.closed, 1);
  EXPECT_EQ(out.code, kKept);
  EXPECT_EQ(KyTestEnv::readFile(path), "existing");
}

// Streams that cannot give the whole file fail the item with a write error: refused at the chunk
// that is malformed, or at the close when the stream stops inside a header, a name or a content.
// Nothing of a failed item stands at its name.
TEST_F(WindowsFileTest, MalformedOrCutStreamsFailTheItem) {
  const std::string whole = encode({{kData, "", "0123456789"}, {kAlternate, utf16(":ads"), "x"}});
  const std::string late = encode({{kData, "", "LATE"}});
  struct Row {
    const char* what;
    std::vector<std::string> chunks;
    bool chunkRefused;  // else only the close fails
    std::string file;   // what the file holds after: nothing, the item failed
  };
  const std::vector<Row> rows = {
      {"a stream id of 10", {header(10, 4, 0) + "abcd"}, true, ""},
      {"a name of 257 bytes", {header(kData, 1, 257) + std::string(258, 'n')}, true, ""},
      {"a chunk after a refused one is not parsed", {header(11, 0, 0), late}, true, ""},
      {"the data stream stops short", {header(kData, 100, 0) + "only this"}, false, ""},
      {"a header stops short", {whole + header(kData, 3, 0).substr(0, 7)}, false, ""},
      {"a name stops short", {whole.substr(0, whole.size() - 4)}, false, ""},
      {"a header after the last stream is garbage", {whole + std::string(20, '\xEE')}, true, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string path = nextPath();
    const WinOutcome out = restoreWindows(path, windowsHeader(1000), row.chunks);
    EXPECT_FALSE(out.restored());
    EXPECT_EQ(out.wrote, !row.chunkRefused);
    EXPECT_EQ(out.closed, row.chunkRefused ? 1 : 0);
    EXPECT_EQ(out.code, kWriteError) << std::hex << out.code;
    EXPECT_EQ(KyTestEnv::readFile(path), row.file);
  }
  // The same stream, whole, restores.
  const std::string path = nextPath();
  EXPECT_TRUE(restoreWindows(path, windowsHeader(whole.size()), {whole}).restored());
  EXPECT_EQ(KyTestEnv::readFile(path), "0123456789");
}

// A full file system under the data stream fails the item as a full disk.
TEST_F(WindowsFileTest, AFullFileSystemFailsTheItemAsDiskFull) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  const std::string small = env.path("small");
  ASSERT_EQ(::mkdir(small.c_str(), 0700), 0);
  if (::mount("tmpfs", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  }
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{small};
  const std::string stream = encode({{kData, "", std::string(std::size_t{512} * 1024, 'z')}});
  std::vector<std::string> chunks;
  for (size_t at = 0; at < stream.size(); at += 65536) chunks.push_back(stream.substr(at, 65536));
  const WinOutcome out = restoreWindows(small + "/big.bin", windowsHeader(stream.size()), chunks);
  EXPECT_FALSE(out.restored());
  EXPECT_FALSE(out.wrote);
  EXPECT_EQ(out.code, kDiskFull) << std::hex << out.code;
}

// The regular file of a cache-database restore: without a cache path it is the regular file;
// with one, the folders that the restore created above it get the file's owner and its mode with
// owner and group execute.
TEST_F(WindowsFileTest, ACacheFileFixesTheFoldersItsRestoreCreated) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders other owners";
  struct Row {
    const char* what;
    bool cachePath;
    unsigned folderMode;  // of the created folder; 0: as the folder creation left it
  };
  const std::vector<Row> rows = {{"no cache path", false, 0}, {"a cache path", true, 0750}};
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Out of place, the tree kept (0x10) less three leading components, as cache layouts are: the
    // destination exists, "b" below it is made by the restore.
    const std::string top = dest + "/c" + std::to_string(n++);
    const std::string source = "/cache/db/a/b/cache.dat";
    const std::string file = top + "/b/cache.dat";
    ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
    factory.reset();
    session.reset(new FclRestore());
    session->m_internal->SetCacheDBRestore(true);
    FSRSrcPath* table = static_cast<FSRSrcPath*>(std::calloc(1, sizeof(FSRSrcPath)));
    table[0].path = ::strdup(source.c_str());
    table[0].stripLevel = 3;
    std::string destination = top;
    factory.reset(
        new FsRestoreUnixObjectsFactory(nullptr, table, 1, &destination[0], 0x18, session.get()));

    QXFileHeader h = fileHeader(4, 0100640);
    h.h_uid = 1234;
    h.h_gid = 5678;
    std::snprintf(h.h_filename, sizeof h.h_filename, "%s", source.c_str());
    factory->beginItemResult();
    factory->preapreFileName(h.h_filename, factory->m_fileName, factory->m_fileNameA, &h);
    ASSERT_EQ(factory->m_fileName, file);
    FsRestoreUnixCacheFile item(&h, factory.get());
    if (row.cachePath) item.resetFilePath(source, &h, 0);
    ASSERT_EQ(item.openObject(), 1);
    ASSERT_EQ(item.writeData(const_cast<char*>("data"), 4), 1);
    ASSERT_EQ(item.closeObject(), 1);

    EXPECT_EQ(KyTestEnv::readFile(file), "data");
    const struct stat f = lstatOf(file);
    EXPECT_EQ(f.st_uid, 1234u);
    EXPECT_EQ(f.st_mode & 07777, 0640u);
    const struct stat folder = lstatOf(top + "/b");
    const struct stat above = lstatOf(top);
    EXPECT_EQ(above.st_uid, 0u);  // existed before the restore
    EXPECT_EQ(above.st_mode & 07777, 0755u);
    if (row.folderMode != 0) {
      EXPECT_EQ(folder.st_mode & 07777, row.folderMode);
      EXPECT_EQ(folder.st_uid, 1234u);
      EXPECT_EQ(folder.st_gid, 5678u);
    } else {
      EXPECT_EQ(folder.st_uid, 0u);
    }
  }
}

}  // namespace

// What one item may make the restore hold in memory is bounded, by setting or by default: the
// reparse data of a Windows item. An item past its bound fails with a write error, and nothing of
// it is held beyond the bound.
TEST_F(WindowsFileTest, AnItemPastItsMemoryBoundFails) {
  struct Row {
    const char* what;
    const char* key;    // setting given ("": the default applies)
    const char* value;  // its value
    std::size_t bytes;  // size of its reparse data
  };
  const std::vector<Row> rows = {
      {"reparse data one byte past the setting", "nMaxReparseDataBytes", "16", 17},
      {"reparse data one byte past the default", "", "", (64u << 10) + 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    useSession();
    if (*row.key) env.setSetting("FileSystemAgent", row.key, row.value);
    const std::string path = nextPath();
    const std::string stream =
        encode({{kData, "", "D"}, {kReparse, "", std::string(row.bytes, 'R')}});
    const WinOutcome out = restoreWindows(path, windowsHeader(stream.size(), 0x400), {stream});
    EXPECT_FALSE(out.restored());
    EXPECT_LE(out.stub.size(), row.bytes - 1);
    EXPECT_EQ(out.code, kWriteError) << std::hex << out.code;
    if (*row.key) env.setSetting("FileSystemAgent", row.key, "");
  }
  EXPECT_GE(LogCapture::count("holds more than nMaxReparseDataBytes allows"), 2u);
}
